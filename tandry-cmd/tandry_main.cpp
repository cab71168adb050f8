// The tandry executable: blocks the stop signals before any thread starts, installs the embedded
// verifier as the coordinator's verifier builder, then runs the application over the process
// arguments.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "internal/tandry/verifier.h"
#include "shared/logger/logger.h"
#include "tandry-cmd/app.h"
#include "tandry-cmd/signals.h"
#include "verifier/verifier.h"

int main(int argc, char** argv) {
  tandry::cmd::BlockProcessSignals();
  // The coordinator builds its embedded verifier through this builder.
  tandry::SetDefaultVerifierBuilder(verifier::Build);
  std::vector<std::string> args(argv, argv + argc);
  quarrogo::cliapp::App app = tandry::cmd::NewApp();
  base::Error err = app.Run(args, std::cout);
  std::cout.flush();
  if (err) {
    shared::logger::NewLogger(shared::logger::DefaultLogWriter(), shared::logger::DefaultLogLevel)
        .Fatal()
        .Stack()
        .Err(err)
        .Msg(
            "An error should not be returned at this point. It should've been logged at the fatal "
            "level already.");
  }
  // Background threads (the timer service, the clients' monitors) may still run here: returning
  // would destroy globals they read, such as the channels' error values. The logs are written
  // without user-space buffers, so only the standard streams are left to flush.
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(0);
}
