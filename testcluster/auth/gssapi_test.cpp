// GSSAPI against a real Kerberos realm: the test makes a realm in a temporary directory with
// kdb5_util and kadmin.local, runs krb5kdc on a free loopback port, and acts as the client with
// the GSSAPI library directly (a password-acquired ticket, gss_init_sec_context, gss_wrap).

#include "testcluster/auth/gssapi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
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
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testcluster/auth/sasl_for_test.h"
#include "testcluster/auth/session.h"

extern char** environ;

namespace testcluster::auth {
namespace {

constexpr const char* kRealm = "TANDRY.TEST";

std::string Hex(size_t n) { return base::HexEncode(RandomBytes(n)); }

// A port no one listens on now, for TCP and UDP alike.
uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool Listening(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::string Tool(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/"}) {
    std::string p = std::string(dir) + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Starts a program with its output in `log`; returns its pid or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

bool Run(const std::vector<std::string>& argv, const std::string& log) {
  pid_t pid = Spawn(argv, log);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// One realm with a KDC for the whole test program; principals alice and bob (passwords below)
// and the service quarrodb/localhost, whose key is in `keytab`.
class KerberosRealm {
 public:
  static KerberosRealm& Get() {
    static KerberosRealm* realm = new KerberosRealm();  // the KDC lives until the process ends
    return *realm;
  }

  std::string error;  // why the realm could not be made; empty once it runs
  std::string dir;
  std::string keytab;
  const std::string alice_password = Hex(12);
  const std::string bob_password = Hex(12);

 private:
  KerberosRealm() {
    char tmpl[] = "/tmp/tandry-krb5-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      error = "mkdtemp failed";
      return;
    }
    dir = tmpl;
    keytab = dir + "/service.keytab";
    std::string log = dir + "/tools.log";
    WriteConfig(FreePort());
    std::ofstream(dir + "/kadm5.acl") << "";
    setenv("KRB5_CONFIG", (dir + "/krb5.conf").c_str(), 1);
    setenv("KRB5_KDC_PROFILE", (dir + "/kdc.conf").c_str(), 1);
    setenv("KRB5RCACHEDIR", dir.c_str(), 1);
    setenv("KRB5CCNAME", ("FILE:" + dir + "/ccache").c_str(), 1);

    std::string kdb5_util = Tool("kdb5_util"), kadmin = Tool("kadmin.local"),
                krb5kdc = Tool("krb5kdc");
    if (kdb5_util.empty() || kadmin.empty() || krb5kdc.empty()) {
      error = "the Kerberos server tools are missing (scripts/install-deps installs them)";
      return;
    }
    if (!Run({kdb5_util, "-r", kRealm, "create", "-s", "-P", Hex(16)}, log)) {
      error = "kdb5_util create failed; see " + log;
      return;
    }
    for (const std::string& q :
         {"addprinc -pw " + alice_password + " alice", "addprinc -pw " + bob_password + " bob",
          std::string("addprinc -randkey quarrodb/localhost"),
          "ktadd -k " + keytab + " quarrodb/localhost"}) {
      if (!Run({kadmin, "-r", kRealm, "-q", q}, log)) {
        error = "kadmin.local failed; see " + log;
        return;
      }
    }
    // Another program may take the port between our probe and the KDC's bind: then the KDC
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

// The client's side, with the GSSAPI library directly.
class KerberosClient {
 public:
  KerberosClient(const std::string& principal, const std::string& password) {
    gss_name_t name = Import(principal, GSS_C_NT_USER_NAME);
    gss_buffer_desc pw{password.size(), const_cast<char*>(password.data())};
    OM_uint32 minor = 0;
    major_ = gss_acquire_cred_with_password(&minor, name, &pw, GSS_C_INDEFINITE, GSS_C_NO_OID_SET,
                                            GSS_C_INITIATE, &cred_, nullptr, nullptr);
    gss_release_name(&minor, &name);
    target_ = Import("quarrodb@localhost", GSS_C_NT_HOSTBASED_SERVICE);
  }
  ~KerberosClient() {
    OM_uint32 minor = 0;
    if (ctx_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx_, GSS_C_NO_BUFFER);
    if (cred_ != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred_);
    if (target_ != GSS_C_NO_NAME) gss_release_name(&minor, &target_);
  }

  bool has_credential() const { return !GSS_ERROR(major_); }
  bool complete() const { return complete_; }

  // The next context token, answering `input` (empty for the first).
  std::string Negotiate(const std::string& input) {
    gss_buffer_desc in{input.size(), const_cast<char*>(input.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    OM_uint32 minor = 0;
    OM_uint32 major = gss_init_sec_context(
        &minor, cred_, &ctx_, target_, GSS_C_NO_OID, GSS_C_MUTUAL_FLAG | GSS_C_SEQUENCE_FLAG, 0,
        GSS_C_NO_CHANNEL_BINDINGS, &in, nullptr, &out, nullptr, nullptr);
    EXPECT_FALSE(GSS_ERROR(major)) << "gss_init_sec_context " << major << "/" << minor;
    complete_ = major == GSS_S_COMPLETE;
    return Take(out);
  }

  std::string Unwrap(const std::string& wrapped) {
    gss_buffer_desc in{wrapped.size(), const_cast<char*>(wrapped.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    OM_uint32 minor = 0;
    EXPECT_FALSE(GSS_ERROR(gss_unwrap(&minor, ctx_, &in, &out, nullptr, nullptr)));
    return Take(out);
  }

  std::string Wrap(const std::string& message) {
    gss_buffer_desc in{message.size(), const_cast<char*>(message.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    OM_uint32 minor = 0;
    EXPECT_FALSE(GSS_ERROR(gss_wrap(&minor, ctx_, 0, GSS_C_QOP_DEFAULT, &in, nullptr, &out)));
    return Take(out);
  }

 private:
  static gss_name_t Import(const std::string& text, gss_OID type) {
    gss_buffer_desc b{text.size(), const_cast<char*>(text.data())};
    gss_name_t name = GSS_C_NO_NAME;
    OM_uint32 minor = 0;
    EXPECT_FALSE(GSS_ERROR(gss_import_name(&minor, &b, type, &name)));
    return name;
  }
  static std::string Take(gss_buffer_desc& b) {
    std::string s(static_cast<const char*>(b.value), b.length);
    OM_uint32 minor = 0;
    gss_release_buffer(&minor, &b);
    return s;
  }

  OM_uint32 major_ = 0;
  gss_cred_id_t cred_ = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t ctx_ = GSS_C_NO_CONTEXT;
  gss_name_t target_ = GSS_C_NO_NAME;
  bool complete_ = false;
};

class GssapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KerberosRealm& realm = KerberosRealm::Get();
    ASSERT_EQ(realm.error, "");
    AuthOptions o;
    o.gssapi = GssapiOptions{realm.keytab};
    auto s = AuthServer::Create(o);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    ASSERT_FALSE(server_->users().Create({.db = "$external", .name = "alice@TANDRY.TEST"}));
  }

  // Runs the exchange as the client does: context tokens until the context is established,
  // then the wrapped answer to the server's security-layer offer, built by `answer` from the
  // unwrapped offer. Returns the last reply.
  base::Result<Document> Run(AuthSession& session, KerberosClient& client,
                             const std::function<std::string(const std::string&)>& answer) {
    auto reply = session.SaslStart("$external", SaslStartCommand(kGssapi, client.Negotiate("")));
    for (int round = 0; reply && !DoneOf(reply) && round < 10; ++round) {
      std::string payload = PayloadOf(reply);
      std::string response;
      if (!client.complete()) {
        response = client.Negotiate(payload);
      } else {
        response = client.Wrap(answer(client.Unwrap(payload)));
      }
      int32_t id = static_cast<int32_t>(reply->Get("conversationId")->num);
      reply = session.SaslContinue("$external", SaslContinueCommand(id, response));
    }
    return reply;
  }

  std::unique_ptr<AuthServer> server_;
};

std::string Answer(std::string_view offer, std::string_view authz, uint8_t layer = 1) {
  EXPECT_EQ(offer, std::string("\x01\x00\x00\x00", 4));
  std::string m(1, static_cast<char>(layer));
  m += std::string("\x00\x00\x00", 3);
  m += authz;
  return m;
}

TEST_F(GssapiTest, AuthenticatesTheTicketsPrincipal) {
  KerberosClient client("alice@TANDRY.TEST", KerberosRealm::Get().alice_password);
  ASSERT_TRUE(client.has_credential());
  AuthSession session(*server_);
  auto done = Run(session, client,
                  [](const std::string& offer) { return Answer(offer, "alice@TANDRY.TEST"); });
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_TRUE(DoneOf(done));
  ASSERT_TRUE(session.IsAuthenticated());
  EXPECT_EQ(session.user()->name, "alice@TANDRY.TEST");
  EXPECT_EQ(session.user()->db, "$external");
}

TEST_F(GssapiTest, RefusesWhatTheContextDoesNotVouchFor) {
  struct Case {
    const char* name;
    const char* principal;
    const char* authz;
    uint8_t layer;
    int32_t code;
  };
  const Case cases[] = {
      {"empty authorization identity", "alice", "", 1, 0},
      {"authorization identity of another user", "alice", "bob@TANDRY.TEST", 1, 18},
      {"principal without a user", "bob", "bob@TANDRY.TEST", 1, 18},
      {"a security layer the server did not offer", "alice", "alice@TANDRY.TEST", 4, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string principal = std::string(c.principal) + "@TANDRY.TEST";
    KerberosClient client(principal, c.principal == std::string("alice")
                                         ? KerberosRealm::Get().alice_password
                                         : KerberosRealm::Get().bob_password);
    ASSERT_TRUE(client.has_credential());
    AuthSession session(*server_);
    auto r = Run(session, client,
                 [&](const std::string& offer) { return Answer(offer, c.authz, c.layer); });
    EXPECT_EQ(CodeOf(r), c.code) << (r ? "accepted" : r.error().Message());
    EXPECT_EQ(session.IsAuthenticated(), c.code == 0);
  }

  // A token that is no Kerberos token, and a wrapped answer that was never wrapped.
  AuthSession session(*server_);
  EXPECT_EQ(CodeOf(session.SaslStart("$external", SaslStartCommand(kGssapi, "not a token"))), 18);
  KerberosClient client("alice@TANDRY.TEST", KerberosRealm::Get().alice_password);
  auto reply = session.SaslStart("$external", SaslStartCommand(kGssapi, client.Negotiate("")));
  ASSERT_TRUE(reply) << reply.error().Message();
  client.Negotiate(PayloadOf(reply));
  ASSERT_TRUE(client.complete());
  auto offer = session.SaslContinue("$external", SaslContinueCommand(2, ""));
  ASSERT_TRUE(offer) << offer.error().Message();
  EXPECT_EQ(CodeOf(session.SaslContinue(
                "$external", SaslContinueCommand(2, std::string("\x01\x00\x00\x00", 4)))),
            18);
}

TEST(GssapiSettings, AKeytabWithoutKeysIsRefusedAtStart) {
  AuthOptions o;
  o.gssapi = GssapiOptions{"/nonexistent/service.keytab"};
  EXPECT_FALSE(AuthServer::Create(o));
}

}  // namespace
}  // namespace testcluster::auth
