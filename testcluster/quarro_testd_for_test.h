// Test-only: the quarro-testd binary as a child process: started with the given flags, its ready
// line read from its standard output, stopped with SIGTERM. For one test's thread.

#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace testcluster {

struct QuarroTestdChild {
  pid_t pid = -1;
  std::string ready_line;  // empty when the process printed none before it ended
};

// Starts `path` with args (argv[0] is "quarro-testd") and waits for its ready line.
inline QuarroTestdChild StartQuarroTestd(const char* path, std::vector<std::string> args) {
  QuarroTestdChild child;
  int out[2];
  if (pipe(out) != 0) return child;
  child.pid = fork();
  if (child.pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv = {const_cast<char*>("quarro-testd")};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(path, argv.data());
    _exit(127);
  }
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[4096] = {};
  if (child.pid > 0 && fgets(line, sizeof(line), f) != nullptr) child.ready_line = line;
  fclose(f);
  return child;
}

// SIGTERM, then the exit status (-1 when it did not exit normally or could not be waited for).
inline int StopQuarroTestd(pid_t pid) {
  if (pid <= 0 || kill(pid, SIGTERM) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testcluster
