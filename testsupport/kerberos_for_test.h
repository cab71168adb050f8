// A Kerberos realm made for one test program on loopback: kdb5_util creates the database in a
// temporary directory, kadmin.local adds the principals and writes the keytabs, and krb5kdc
// serves the realm on a free 127.0.0.1 port. KRB5_CONFIG, KRB5_KDC_PROFILE and KRB5CCNAME of the
// process point into that directory. Principals: alice and bob (passwords `alice_password` and
// `bob_password`), carol (key in `client_keytab`, for kinit) and the service quarrodb/localhost
// (key in `service_keytab`).
// Get() makes the realm once; the KDC is stopped and the directory removed at exit.

#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace testsupport {

class KerberosRealmForTest {
 public:
  static constexpr const char* kRealm = "TANDRY.TEST";

  static KerberosRealmForTest& Get() {
    static KerberosRealmForTest* realm = new KerberosRealmForTest();  // lives until exit
    return *realm;
  }

  // Puts a ticket for carol into the process's credential cache (KRB5CCNAME).
  bool KinitCarol() {
    std::string kinit = Tool("kinit");
    return !kinit.empty() && Run({kinit, "-k", "-t", client_keytab, "carol@" + std::string(kRealm)},
                                 dir + "/tools.log");
  }
  // Empties the credential cache.
  void Kdestroy() {
    std::string kdestroy = Tool("kdestroy");
    if (!kdestroy.empty()) (void)Run({kdestroy}, dir + "/tools.log");
  }

  std::string error;  // why the realm could not be made; empty once it runs
  std::string dir;
  std::string service_keytab;
  std::string client_keytab;
  const std::string alice_password = RandomHex();
  const std::string bob_password = RandomHex();

 private:
  static std::string RandomHex() {
    std::random_device rd;
    return fmt::format("{:08x}{:08x}{:08x}", rd(), rd(), rd());
  }

  static uint16_t FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
  }

  static bool Listening(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  static std::string Tool(const char* name) {
    for (const char* d : {"/usr/sbin/", "/usr/bin/", "/sbin/"}) {
      std::string p = std::string(d) + name;
      if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
  }

  // Starts a program with its output appended to `log`; its pid or -1.
  static pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  static bool Run(const std::vector<std::string>& argv, const std::string& log) {
    pid_t pid = Spawn(argv, log);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }

  KerberosRealmForTest() {
    char tmpl[] = "/tmp/tandry-krb5-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      error = "mkdtemp failed";
      return;
    }
    dir = tmpl;
    service_keytab = dir + "/service.keytab";
    client_keytab = dir + "/client.keytab";
    const std::string log = dir + "/tools.log";
    WriteConfig(FreePort());
    std::ofstream(dir + "/kadm5.acl") << "";
    setenv("KRB5_CONFIG", (dir + "/krb5.conf").c_str(), 1);
    setenv("KRB5_KDC_PROFILE", (dir + "/kdc.conf").c_str(), 1);
    setenv("KRB5RCACHEDIR", dir.c_str(), 1);
    setenv("KRB5CCNAME", ("FILE:" + dir + "/ccache").c_str(), 1);

    const std::string kdb5_util = Tool("kdb5_util"), kadmin = Tool("kadmin.local"),
                      krb5kdc = Tool("krb5kdc");
    if (kdb5_util.empty() || kadmin.empty() || krb5kdc.empty() || Tool("kinit").empty()) {
      error = "the Kerberos tools are missing (scripts/install-deps installs them)";
      return;
    }
    if (!Run({kdb5_util, "-r", kRealm, "create", "-s", "-P", RandomHex()}, log)) {
      error = "kdb5_util create failed; see " + log;
      return;
    }
    for (const std::string& q :
         {"addprinc -pw " + alice_password + " alice", "addprinc -pw " + bob_password + " bob",
          std::string("addprinc -randkey carol"),
          std::string("addprinc -randkey quarrodb/localhost"),
          "ktadd -k " + service_keytab + " quarrodb/localhost",
          "ktadd -k " + client_keytab + " carol"}) {
      if (!Run({kadmin, "-r", kRealm, "-q", q}, log)) {
        error = "kadmin.local failed; see " + log;
        return;
      }
    }
    // Another program may take the port between the probe and the KDC's bind: the KDC then
    // exits, and a new port is tried.
    for (int attempt = 0; attempt < 5 && kdc_ <= 0; ++attempt) {
      uint16_t port = FreePort();
      WriteConfig(port);
      kdc_ = Spawn({krb5kdc, "-n", "-r", kRealm}, log);
      bool up = false;
      for (int i = 0; i < 200 && kdc_ > 0 && !up; ++i) {
        if (waitpid(kdc_, nullptr, WNOHANG) == kdc_) {
          kdc_ = -1;
          break;
        }
        up = Listening(port);
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!up && kdc_ > 0) Stop(false);
    }
    if (kdc_ <= 0) {
      error = "krb5kdc did not start; see " + log;
      return;
    }
    std::atexit([] { Get().Stop(); });
  }

  // The client's configuration and the KDC's, both naming the KDC's port.
  void WriteConfig(uint16_t port) {
    std::ofstream(dir + "/krb5.conf") << fmt::format(
        "[libdefaults]\n default_realm = {0}\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
        " dns_canonicalize_hostname = false\n rdns = false\n udp_preference_limit = 1\n"
        "[realms]\n {0} = {{\n  kdc = 127.0.0.1:{1}\n }}\n[domain_realm]\n localhost = {0}\n",
        kRealm, port);
    std::ofstream(dir + "/kdc.conf") << fmt::format(
        "[kdcdefaults]\n kdc_listen = 127.0.0.1:{1}\n kdc_tcp_listen = 127.0.0.1:{1}\n"
        "[realms]\n {0} = {{\n  database_name = {2}/principal\n  key_stash_file = {2}/stash\n"
        "  acl_file = {2}/kadm5.acl\n }}\n[logging]\n kdc = FILE:{2}/kdc.log\n",
        kRealm, port, dir);
  }

  void Stop(bool remove = true) {
    if (kdc_ > 0) {
      kill(kdc_, SIGTERM);
      waitpid(kdc_, nullptr, 0);
      kdc_ = -1;
    }
    std::error_code ec;
    if (remove) std::filesystem::remove_all(dir, ec);
  }

  pid_t kdc_ = -1;
};

}  // namespace testsupport
