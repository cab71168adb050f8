// TLS on connections to the test cluster, with a test CA and certificates made at test time:
// round trips, refused certificates, stapled statuses, the handshake under a context, and X.509
// authentication over the secured connection.

#include "quarro-driver/driver/topology/tls.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/auth/auth.h"
#include "quarro-driver/driver/auth/handshaker.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/ocsp/cache.h"
#include "quarro-driver/driver/topology/connection.h"
#include "quarro-driver/driver/wire_reply.h"
#include "quarro-driver/driver/wire_request.h"
#include "quarro-driver/quarro/options/tls_files.h"
#include "testcluster/auth/auth_server.h"
#include "testcluster/server.h"
#include "testsupport/pki_for_test.h"
#include "testsupport/x509_for_test.h"

namespace quarro::topology {
namespace tls_test {

namespace wm = driver::wiremessage;
namespace bc = quarro::bsoncore;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// The name goes in first with the value 1, so Command("ping", "admin") builds {ping: 1, $db:
// "admin"}. The offset from AppendDocumentStart must be handed back to AppendDocumentEnd, which
// closes the document begun there.
Bytes Command(std::string_view name, std::string_view db) {
  Bytes b;
  const int32_t at = bc::AppendDocumentStart(b);
  bc::AppendInt32Element(b, name, 1);
  bc::AppendStringElement(b, "$db", db);
  EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
  return b;
}

// An OP_MSG with one body section.
Bytes Msg(std::span<const uint8_t> body) {
  Bytes m;
  const int32_t at = wm::AppendHeaderStart(m, wm::NextRequestID(), 0, wm::OpCode::OpMsg);
  driver::AppendMsgFlagsAndBody(m, 0, body);
  // The message's size is known only once the body is in, so the length is patched last, at the
  // offset saved when the header was started.
  wm::PatchLength(m, at);
  return m;
}

// Sends body over rwc and gives the reply document, or the server's error.
base::Result<Bytes> RoundTrip(const base::Context& ctx, qnet::ReadWriteCloser& rwc,
                              std::span<const uint8_t> body) {
  // A base::Error tests true when it holds a failure. Each step returns early, so the first
  // failure is the one the caller sees.
  if (base::Error err = rwc.Write(ctx, Msg(body))) return base::Unexpected(err);
  auto reply = rwc.Read(ctx);
  if (!reply) return base::Unexpected(reply.error());
  driver::DecodedReply decoded = driver::DecodeReply(std::move(*reply), nullptr);
  if (decoded.error) return base::Unexpected(decoded.error);
  // Copied into a vector of its own, because decoded is a local and the result has to outlive it.
  Bytes doc(decoded.document().begin(), decoded.document().end());
  // A reply that arrives and decodes well can still report a failed command. Turning that into an
  // error here lets a test treat a refusal by the server like any other failure.
  if (base::Error err = driver::ExtractErrorFromServerResponse(doc)) return base::Unexpected(err);
  return doc;
}

// The connection's own stream, behind the interface handshakers and commands use.
class Stream final : public qnet::ReadWriteCloser {
 public:
  // Holds a share of the connection, so the connection lives at least as long as the stream.
  explicit Stream(std::shared_ptr<connection> c) : c_(std::move(c)) {}
  base::Result<Bytes> Read(const base::Context& ctx) override { return c_->readWireMessage(ctx); }
  base::Error Write(const base::Context& ctx, std::span<const uint8_t> m) override {
    return c_->writeWireMessage(ctx, m);
  }
  // Reports success without touching the connection: whoever uses the stream can't end it, and
  // closing stays with the test that made it.
  base::Error Close() override { return nullptr; }

 private:
  std::shared_ptr<connection> c_;
};

// The cause inside a bare ConnectionError, failing the test when err is anything else.
const ConnectionError* Bare(const base::Error& err) {
  // Only the outermost error is cast, without unwrapping, so a ConnectionError inside a labelled
  // error gives null and fails the test. The pointer belongs to err, which must stay alive while
  // it is used.
  const auto* ce = dynamic_cast<const ConnectionError*>(err.get());
  EXPECT_NE(ce, nullptr) << "not a bare ConnectionError: " << (err ? err.Message() : "no error");
  return ce;
}

// The ConnectionError inside a labelled network error.
const ConnectionError* Labelled(const base::Error& err) {
  const auto* labelled = dynamic_cast<const driver::Error*>(err.get());
  EXPECT_NE(labelled, nullptr) << "not labelled: " << (err ? err.Message() : "no error");
  if (labelled == nullptr) return nullptr;
  // Compares whole vectors: an extra label, a missing one or a different order fails the test.
  EXPECT_EQ(labelled->labels,
            (std::vector<std::string>{"SystemOverloadedError", "RetryableError", "NetworkError"}));
  // Null when the wrapped error is of another type. That isn't reported here, so callers assert on
  // the result.
  return dynamic_cast<const ConnectionError*>(labelled->wrapped.get());
}

std::string HandshakeText(const std::string& address, const std::string& cause) {
  return "connection() error occurred during connection handshake: failed to configure TLS for " +
         address + ": " + cause;
}

// New builds each connection from tls_, cache_ and address_ as they stand at that moment, so a
// test sets them first and connects afterwards.
class TLSConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test server's handshake writes its session tickets without MSG_NOSIGNAL; a client that
    // refuses the server hangs up before they go out.
    std::signal(SIGPIPE, SIG_IGN);
    pki_ = testsupport::PkiForTest::Get();
    ASSERT_NE(pki_, nullptr);
    // Tests start out trusting the CA that the test server is also given; a test for an untrusted
    // server replaces RootCAs.
    ASSERT_FALSE(options::AddCACertFromFile(tls_, pki_->Path("ca.pem")));
  }

  // A TLS server asking for (but not requiring) client certificates.
  void StartServer(std::string staple_file = "", bool auth = false) {
    testcluster::ServerOptions o;
    o.tls.certificate_key_file = pki_->Path("server.pem");
    o.tls.ca_file = pki_->Path("ca.pem");
    // Most tests connect without a client certificate, and the X.509 test needs one such
    // connection to get through the handshake before its command is refused.
    o.tls.allow_connections_without_certificates = true;
    o.tls.ocsp_response_file = std::move(staple_file);
    o.auth = auth;
    auto s = testcluster::Server::Start(o);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    // The options name no port, so the address can be built only after the start, from the port
    // the server reports.
    address_ = "127.0.0.1:" + std::to_string(server_->port());
  }

  std::shared_ptr<connection> New(std::vector<ConnectionOption> extra = {}) {
    // A copy, shared by the option's closure: later changes to tls_ affect new connections but not
    // those already made.
    auto config = std::make_shared<const options::TLSConfig>(tls_);
    std::vector<ConnectionOption> opts = {
        WithTLSConfig([config](auto) { return config; }),
        WithOCSPCache([cache = cache_](auto) { return cache; }),
    };
    // The caller's options follow the two defaults, in the order given.
    opts.insert(opts.end(), extra.begin(), extra.end());
    return connection::New(address::Address(address_), std::move(opts));
  }

  base::Error Connect(std::vector<ConnectionOption> extra = {}) {
    // The connection is a temporary, released once connect returns; only the error survives. Tests
    // that go on using the connection call New themselves.
    return New(std::move(extra))->connect(base::Context::Background());
  }

  const testsupport::PkiForTest* pki_ = nullptr;
  options::TLSConfig tls_;
  // Shared by the connections of one test. GoogleTest builds a new fixture for each test, so no
  // status carries over from one test to the next.
  std::shared_ptr<ocsp::Cache> cache_ = ocsp::NewCache();
  std::unique_ptr<testcluster::Server> server_;
  std::string address_;
  std::vector<base::CancelFunc> keep_;  // contexts' cancel functions, kept to the test's end
};

TEST_F(TLSConnection, RoundTripsOverTLS) {
  StartServer(pki_->OcspResponse(/*revoked=*/false));
  struct Case {
    const char* name;
    std::string server_name;
  } cases[] = {
      {"the address's host, an IP literal", ""},
      {"a configured name", "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tls_.ServerName = c.server_name;
    // Made after ServerName is set, since New takes its copy of tls_ here.
    auto conn = New();
    ASSERT_FALSE(conn->connect(base::Context::Background()));
    Stream stream(conn);
    auto reply = RoundTrip(base::Context::Background(), stream, Command("ping", "admin"));
    ASSERT_TRUE(reply) << reply.error().Message();
    // RoundTrip has already turned a server error into a failure; this checks the reply's own
    // success field as well.
    EXPECT_EQ(bc::Document(*reply).Lookup("ok").AsFloat64(), 1.0);
    EXPECT_FALSE(conn->close());
  }
}

TEST_F(TLSConnection, ReadTimeoutBeforeAReplyKeepsTheSessionUsable) {
  StartServer();
  auto conn = New();
  ASSERT_FALSE(conn->connect(base::Context::Background()));
  {
    // No command has been sent, so there is no reply to wait for and the read can end only with
    // the 50ms deadline.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
    auto nothing = conn->readWireMessage(ctx);
    ASSERT_FALSE(nothing);
    // Nothing of a message had been read when the deadline passed, so the stream still stands at a
    // message boundary and no rest of a reply has to be drained.
    EXPECT_EQ(conn->awaitRemainingBytes(), 0);
    EXPECT_TRUE(conn->alive());
  }
  Stream stream(conn);
  // The same connection must now carry a full exchange, which shows that the timed-out read did
  // not spoil the TLS session.
  auto reply = RoundTrip(base::Context::Background(), stream, Command("ping", "admin"));
  EXPECT_TRUE(reply) << reply.error().Message();
}

// Answers every connection with an HTTP error, as a web server on the wrong port would.
class NotTLSPeer {
 public:
  NotTLSPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // Loopback only. The port stays zero from the initializer, which makes bind pick a free one,
    // so tests don't compete for a fixed port.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    // Reads back the port that bind chose. It comes in network byte order, hence the ntohs below.
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    port_ = ntohs(sa.sin_port);
  }
  ~NotTLSPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  // Starts answering; with answer false the peer accepts TCP and stays silent forever.
  void Serve(bool answer) {
    if (!answer) return;  // the kernel completes the TCP handshake from the backlog
    // The thread works on its own copy of the descriptor. The lambda takes no stop token, so a
    // jthread stop request doesn't end it; the loop leaves only when accept fails.
    thread_ = std::jthread([fd = fd_] {
      for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        // The size sent is one less than the array's, leaving out the string's terminating NUL.
        // The bytes start with "HTTP", which is no TLS record header.
        const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
        (void)!::send(c, reply, sizeof(reply) - 1, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  // Stays empty after Serve(false). Otherwise its destructor joins the thread, after the body of
  // ~NotTLSPeer has run.
  std::jthread thread_;
};

TEST_F(TLSConnection, RefusedCertificatesAndNonTLSPeersStayBare) {
  StartServer();
  // A CA other than the one in ca.pem. Trusting it alone leaves the server's certificate without a
  // known root.
  const testsupport::CertAndKey other_ca = testsupport::MakeCertificate("other-ca", nullptr, 1);
  NotTLSPeer http;
  http.Serve(true);
  struct Case {
    const char* name;
    std::function<void(options::TLSConfig&)> change;
    std::string address;  // empty: the test server
    const char* cause;
  } cases[] = {
      {"a host name the certificate does not list",
       [](options::TLSConfig& c) { c.ServerName = "wrong.example"; }, "",
       "x509: certificate is valid for localhost, not wrong.example"},
      {"an address the certificate does not list",
       [](options::TLSConfig& c) { c.ServerName = "127.0.0.2"; }, "",
       "x509: certificate is valid for 127.0.0.1, not 127.0.0.2"},
      {"a CA the client does not trust",
       [&](options::TLSConfig& c) { c.RootCAs = std::vector<options::X509Ref>{other_ca.cert}; }, "",
       "x509: certificate signed by unknown authority"},
      {"a peer that does not speak TLS", [](options::TLSConfig&) {}, http.address(),
       "tls: first record does not look like a TLS handshake"},
  };
  // The loop overwrites tls_ and address_, so the good values are kept here to restore.
  const options::TLSConfig base_config = tls_;
  const std::string server_address = address_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting again from the good settings means each case fails through its own change and not
    // one left by the case before.
    tls_ = base_config;
    c.change(tls_);
    address_ = c.address.empty() ? server_address : c.address;
    const base::Error err = Connect();
    const ConnectionError* ce = Bare(err);
    ASSERT_NE(ce, nullptr);
    EXPECT_TRUE(ce->init);
    EXPECT_EQ(ce->Message(), HandshakeText(address_, c.cause));
    // Given the outer error, not the cause, so the check has to find the certificate or record
    // failure further down the chain.
    EXPECT_TRUE(IsTLSCertificateOrRecordError(err));
  }
  // Skipping verification accepts the untrusted certificate and the wrong name.
  tls_ = base_config;
  // This root and the wrong name below were each refused on their own in the cases above; together
  // they pass only because verification is skipped.
  tls_.RootCAs = std::vector<options::X509Ref>{other_ca.cert};
  tls_.ServerName = "wrong.example";
  tls_.InsecureSkipVerify = true;
  address_ = server_address;
  EXPECT_FALSE(Connect());
}

TEST_F(TLSConnection, StapledStatusIsAskedForAndChecked) {
  StartServer(pki_->OcspResponse(/*revoked=*/true));
  const base::Error revoked = Connect();
  // Unlike the refused certificates in the test above, a revoked status comes back with the
  // network error labels.
  const ConnectionError* ce = Labelled(revoked);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Message(),
            HandshakeText(address_, "OCSP verification failed: certificate is revoked"));
  // As searches the chain, so the OCSP error must still be reachable beneath the labels and the
  // ConnectionError.
  EXPECT_NE(base::As<ocsp::Error>(revoked), nullptr);

  // Turning off the responders leaves the staple checked.
  const base::Error endpoints_off =
      Connect({WithDisableOCSPEndpointCheck([](bool) { return true; })});
  EXPECT_NE(base::As<ocsp::Error>(endpoints_off), nullptr);

  // Skipping certificate verification skips the status check with it.
  tls_.InsecureSkipVerify = true;
  // With a fresh cache, this connect can't depend on a status kept from the two before it.
  cache_ = ocsp::NewCache();
  EXPECT_FALSE(Connect());
}

TEST_F(TLSConnection, HandshakeEndsWithItsContext) {
  NotTLSPeer silent;
  // TCP connects, but nobody answers the client's first TLS message, so the handshake blocks until
  // one of the cases ends it.
  silent.Serve(false);
  address_ = silent.address();
  struct Case {
    const char* name;
    base::Error want;
    // Starts the end of the handshake; returns the context to connect with.
    std::function<base::Context(connection&, std::vector<std::jthread>&)> arrange;
  } cases[] = {
      {"deadline", base::ErrDeadlineExceeded,
       [this](connection&, std::vector<std::jthread>&) {
         auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
         keep_.push_back(cancel);
         return ctx;
       }},
      {"cancellation", base::ErrCanceled,
       [this](connection&, std::vector<std::jthread>& threads) {
         auto [ctx, cancel] = base::WithCancel(base::Context::Background());
         keep_.push_back(cancel);
         threads.emplace_back([cancel] {
           std::this_thread::sleep_for(200ms);
           cancel();
         });
         return ctx;
       }},
      {"closing the connection", base::ErrCanceled,
       [](connection& conn, std::vector<std::jthread>& threads) {
         // The context returned here is never cancelled, so the expected ErrCanceled can come only
         // from close, called while connect is blocked on the test's thread.
         threads.emplace_back([&conn] {
           std::this_thread::sleep_for(200ms);
           (void)conn.close();
         });
         return base::Context::Background();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = New();
    // Declared after conn and so destroyed first: the threads are joined while the connection that
    // one of them refers to still exists.
    std::vector<std::jthread> threads;
    const base::Context ctx = c.arrange(*conn, threads);
    const auto start = std::chrono::steady_clock::now();
    const base::Error err = conn->connect(ctx);
    // The handshake is ended after about 200ms. The wide limit tolerates a slow machine yet still
    // catches a connect that ignores its context.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    const ConnectionError* ce = Labelled(err);
    ASSERT_NE(ce, nullptr);
    // The sentinel is looked for below the ConnectionError; the next check wants its text in the
    // message too.
    EXPECT_TRUE(base::Is(ce->Wrapped, c.want)) << ce->Message();
    EXPECT_EQ(ce->Message(), HandshakeText(address_, c.want.Message()));
    EXPECT_EQ(conn->state(), connection::connDisconnected);
  }
}

TEST_F(TLSConnection, AuthenticatesByClientCertificate) {
  StartServer("", /*auth=*/true);
  auto& users = server_->StateForTest().auth.users();
  // Added directly to the running server's state, before any client connects.
  ASSERT_FALSE(users.Create({.db = "$external", .name = "CN=client,OU=unit,O=org"}));

  const base::Context ctx = base::Context::Background();
  auto list = [&](const std::shared_ptr<connection>& conn) {
    Stream stream(conn);
    return RoundTrip(ctx, stream, Command("listDatabases", "admin"));
  };

  // Without a handshake the server refuses the command.
  auto anonymous = New();
  // Connecting succeeds without a certificate or a handshaker. The refusal comes only with the
  // command.
  ASSERT_FALSE(anonymous->connect(ctx));
  auto refused = list(anonymous);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("requires authentication"), std::string::npos)
      << refused.error().Message();

  // Only connections made from here on present the certificate; the anonymous one keeps its
  // earlier copy of the settings.
  ASSERT_TRUE(options::AddClientCertFromConcatenatedFile(tls_, pki_->Path("client.pem"), ""));
  // The client library's authenticating handshaker: X.509 rides in the hello.
  auto authenticator = auth::CreateAuthenticator("QUARRODB-X509", auth::Cred{}, nullptr);
  ASSERT_TRUE(authenticator) << authenticator.error().Message();
  auto conn = New({WithHandshaker([&](auto) {
    auth::HandshakeOptions o;
    // Read through a reference to the local authenticator, which outlives the connect call below.
    o.Authenticator = *authenticator;
    return auth::NewAuthHandshaker(nullptr, std::move(o));
  })});
  const base::Error err = conn->connect(ctx);
  ASSERT_FALSE(err) << err.Message();
  auto listed = list(conn);
  EXPECT_TRUE(listed) << listed.error().Message();
}

TEST(ServerNameOf, IsTheAddressUpToItsLastColon) {
  EXPECT_EQ(ServerNameOf(address::Address("db.example:27017")), "db.example");
  // Of the several colons only the last one splits off the port, and the brackets stay part of the
  // name.
  EXPECT_EQ(ServerNameOf(address::Address("[::1]:27017")), "[::1]");
  // A socket path has no colon, so the whole text is returned.
  EXPECT_EQ(ServerNameOf(address::Address("/tmp/quarro-27017.sock")), "/tmp/quarro-27017.sock");
}

}  // namespace tls_test
}  // namespace quarro::topology
