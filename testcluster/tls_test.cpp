// TLS over real handshakes with a CA and certificates made for the test: server authentication,
// client certificates required or optional (and their subjects), and a stapled OCSP response.

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"
#include "testcluster/wire/tls_transport.h"
#include "testsupport/pki_for_test.h"

namespace testcluster {
namespace tls_test {

using testsupport::PkiForTest;

// Each test starts its own server through Start and dials it with options from Client, with key
// and certificate files taken from pki_. The server is a local of the test body, so it is
// destroyed before log_, which it writes to.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = PkiForTest::Get();
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests use pki_
    // without checking it again.
    ASSERT_NE(pki_, nullptr);
  }

  // EXPECT rather than ASSERT, because ASSERT's bare return does not compile in a function that
  // returns a value. A failed start is recorded here and comes back as null, so callers check the
  // pointer before asking for the port.
  std::unique_ptr<Server> Start(TlsOptions tls) {
    ServerOptions o;
    o.tls = std::move(tls);
    o.log = log_.log();
    auto s = Server::Start(o);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  TlsClientOptions Client(bool with_certificate) const {
    TlsClientOptions c;
    c.ca_file = pki_->Path("ca.pem");
    if (with_certificate) c.certificate_key_file = pki_->Path("client.pem");
    return c;
  }

  // A failed connection, a failed command and a reply without ok: 1 all read as false. The tests
  // need that, since a refusal may show at the handshake or not until the first command.
  static bool Pings(base::Result<RawClient>& c) {
    if (!c) return false;
    base::Result<Document> r = c->Command("admin", D({{"ping", I(1)}}));
    return r && r->Get("ok")->dbl == 1;
  }

  const PkiForTest* pki_ = nullptr;
  CapturedLog log_;
};

TEST_F(TlsTest, ServesTlsAndRefusesPlainBytes) {
  TlsOptions tls;
  tls.certificate_key_file = pki_->Path("server.pem");
  std::unique_ptr<Server> server = Start(tls);
  ASSERT_NE(server, nullptr);
  auto c = RawClient::ConnectTls(server->port(), Client(false));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(Pings(c));

  // A client that does not trust the server's CA fails its handshake.
  TlsClientOptions untrusting;
  // The client's own certificate is given as the CA file: it loads, but the server's certificate
  // does not chain to it, so the failure comes from verification and not from a missing file.
  untrusting.ca_file = pki_->Path("client.crt");
  auto refused = RawClient::ConnectTls(server->port(), untrusting);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("certificate verify failed"), std::string::npos)
      << refused.error().Message();

  // Plain wire messages on the TLS port end the connection, with a line in the log.
  auto plain = RawClient::Connect(server->port());
  ASSERT_TRUE(plain);
  // Connecting made no TLS handshake, so it succeeded; the refusal shows once the first plain
  // bytes are sent and no reply comes back.
  EXPECT_FALSE(plain->Command("admin", D({{"ping", I(1)}})));
  // The line is written on the server's side while the client sees its own failure, and nothing
  // orders the two, hence a wait and not one look at the log.
  EXPECT_FALSE(log_.WaitFor("SSLHandshakeFailed").empty());
}

TEST_F(TlsTest, ClientCertificatesRequiredOrOptional) {
  for (bool optional : {false, true}) {
    SCOPED_TRACE(optional ? "optional" : "required");
    TlsOptions tls;
    tls.certificate_key_file = pki_->Path("server.pem");
    // With a CA to check against, the server asks clients for a certificate. The flag below
    // decides what becomes of a client that presents none; the one with a certificate must get
    // through in both rounds.
    tls.ca_file = pki_->Path("ca.pem");
    tls.allow_connections_without_certificates = optional;
    std::unique_ptr<Server> server = Start(tls);
    ASSERT_NE(server, nullptr);
    auto with = RawClient::ConnectTls(server->port(), Client(true));
    EXPECT_TRUE(Pings(with));
    // Without a certificate the handshake may finish on the client's side before the server
    // refuses; the first command shows it.
    auto without = RawClient::ConnectTls(server->port(), Client(false));
    EXPECT_EQ(Pings(without), optional);
  }
}

TEST_F(TlsTest, AcceptReportsTheClientCertificateSubject) {
  TlsOptions tls;
  tls.certificate_key_file = pki_->Path("server.pem");
  tls.ca_file = pki_->Path("ca.pem");
  base::Result<std::shared_ptr<TlsServerContext>> ctx = TlsServerContext::Create(tls);
  ASSERT_TRUE(ctx) << ctx.error().Message();
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  base::Result<TlsClientSession> client;
  // Both ends of a handshake wait for each other's messages, so the client needs a thread of its
  // own while Accept blocks this one.
  std::thread dialing([&] { client = TlsConnect(fds[0], Client(true)); });
  base::Result<TlsServerContext::Accepted> accepted = (*ctx)->Accept(fds[1]);
  // Join comes before the first ASSERT: client is written by that thread, and an early return with
  // the thread still joinable would end the process.
  dialing.join();
  ASSERT_TRUE(accepted) << accepted.error().Message();
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ(accepted->peer_subject, "CN=client,OU=unit,O=org");
  // The transports go first, while their descriptors are still open, so that nothing they do on
  // destruction meets a closed or reused descriptor number.
  accepted->transport.reset();
  client->transport.reset();
  close(fds[0]);
  close(fds[1]);
}

TEST_F(TlsTest, StaplesTheOcspResponseToClientsThatAsk) {
  // The result is the path of a response file; an empty one means it could not be made.
  std::string response = pki_->OcspResponse(false);
  ASSERT_FALSE(response.empty());
  TlsOptions tls;
  tls.certificate_key_file = pki_->Path("server.pem");
  tls.ocsp_response_file = response;
  std::unique_ptr<Server> server = Start(tls);
  ASSERT_NE(server, nullptr);
  std::ifstream in(response, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration; {} is the
  // end-of-stream iterator.
  std::vector<uint8_t> der((std::istreambuf_iterator<char>(in)), {});

  TlsClientOptions asking = Client(false);
  asking.request_ocsp = true;
  auto c = RawClient::ConnectTls(server->port(), asking);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->stapled_ocsp(), der);
  EXPECT_TRUE(Pings(c));

  // The same server, asked without the status request, must staple nothing: a TLS server may send
  // a response just to clients that asked for one.
  auto quiet = RawClient::ConnectTls(server->port(), Client(false));
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->stapled_ocsp().empty());
}

// A batch of stored documents leaves a TLS session copied into writes of a fixed size, each
// document's bytes possibly split over two of them: the client reads the reply whole.
TEST_F(TlsTest, ABatchOfStoredDocumentsArrivesWholeOverTls) {
  TlsOptions tls;
  tls.certificate_key_file = pki_->Path("server.pem");
  std::unique_ptr<Server> server = Start(tls);
  ASSERT_NE(server, nullptr);
  auto c = RawClient::ConnectTls(server->port(), Client(false));
  ASSERT_TRUE(c) << c.error().Message();
  std::vector<Document> docs;
  std::vector<Value> items;
  for (int i = 0; i < 300; ++i) {
    // The pads grow by 7 bytes, from 3000 to 5093, so document boundaries fall at shifting offsets
    // against writes of a fixed size. Together they come to 1,213,950 bytes of padding.
    docs.push_back(D({{"_id", I(i)}, {"pad", S(std::string(3000 + i * 7, 'p'))}}));
    items.push_back(Value::Doc(docs.back()));
  }
  base::Result<Document> inserted =
      c->Command("db", D({{"insert", S("c")}, {"documents", Value::Array(std::move(items))}}));
  ASSERT_TRUE(inserted) << inserted.error().Message();
  ASSERT_EQ(inserted->Get("n")->num, 300) << ToDebugString(*inserted);

  // The batch size equals the number of documents, so one reply has to carry them all and no
  // getMore is needed.
  base::Result<std::vector<uint8_t>> body =
      c->CommandBytes("db", D({{"find", S("c")}, {"batchSize", I(300)}}));
  ASSERT_TRUE(body) << body.error().Message();
  base::Result<Document> reply = ParseDocument(*body);
  ASSERT_TRUE(reply) << reply.error().Message();
  // Encoding the parsed reply again must give the very bytes received, which also covers the
  // fields around the batch.
  EXPECT_EQ(EncodeDocument(*reply), *body);
  std::vector<const Value*> batch = reply->Get("cursor")->doc.Get("firstBatch")->Items();
  ASSERT_EQ(batch.size(), docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    ASSERT_EQ(EncodeDocument(batch[i]->doc), EncodeDocument(docs[i])) << i;
  }
}

}  // namespace tls_test
}  // namespace testcluster
