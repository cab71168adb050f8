/*
 * Runs the TLS loaders on keys and certificates from a shared test PKI, then checks the contexts
 * built from them, at the end with real handshakes over a socket pair. Loader tests fill a fresh
 * TLSConfig, compare the returned subject or the exact error text, and look at what the
 * configuration then holds. The PKI offers the client's key in plain, encrypted PKCS #8 and
 * legacy-encrypted form, so each decryption path is reached with the same certificate. Tests that
 * need odd files write them through the PKI object.
 */
#include "quarro-driver/quarro/options/tls_files.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "testsupport/pki_for_test.h"

namespace quarro::options {
namespace tls_files_test {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::PkiForTest;

// The client certificate's subject as the loaders return it, in RFC 2253 order.
constexpr const char* kClientSubject = "CN=client,OU=unit,O=org";

TEST(AddCACertFromFile, AddsCertificatesOrFails) {
  const PkiForTest* pki = PkiForTest::Get();
  ASSERT_NE(pki, nullptr);

  TLSConfig config;
  ASSERT_EQ(AddCACertFromFile(config, pki->Path("ca.pem")), nullptr);
  ASSERT_TRUE(config.RootCAs.has_value());
  EXPECT_EQ(config.RootCAs->size(), 1u);
  // A second file adds to the same set.
  ASSERT_EQ(AddCACertFromFile(config, pki->Path("client.crt")), nullptr);
  EXPECT_EQ(config.RootCAs->size(), 2u);

  // A key file is valid PEM but has no certificate block, so it is read without trouble and still
  // refused.
  TLSConfig key_only;
  base::Error err = AddCACertFromFile(key_only, pki->Path("ca.key"));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(), "the specified CA file does not contain any valid certificates");

  // The reason begins in lower case because ReadFile changes the first letter of the system's
  // text.
  base::Error missing = AddCACertFromFile(key_only, pki->Path("absent.pem"));
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing.Message(), "open " + pki->Path("absent.pem") + ": no such file or directory");
}

TEST(AddClientCertFromBytes, LoadsPlainAndEncryptedKeys) {
  const PkiForTest* pki = PkiForTest::Get();
  ASSERT_NE(pki, nullptr);
  const std::string cert = pki->Read("client.crt");
  const std::string ca = pki->Read("ca.pem");
  const std::string key = pki->Read("client.key");
  const std::string pkcs8 = pki->Read("client_pkcs8_enc.key");
  const std::string legacy = pki->Read("client_legacy_enc.key");
  const std::string password = PkiForTest::kPassword;

  struct Case {
    std::string name;
    std::string data;
    std::string password;
    std::string error;  // empty: loads with the client's subject
    // The expected chain length; cases that leave it out expect the leaf alone.
    size_t chain = 1;
  };
  // Order and surrounding text must not matter, except that the first certificate is the leaf: in
  // the two-certificate case the subject stays the client's and the chain has 2 entries. In the
  // last case both blocks parse, and the failure comes from comparing the key with the server's
  // certificate.
  const Case cases[] = {
      {"cert then key", cert + key, "", ""},
      {"key then cert", key + cert, "", ""},
      {"text around blocks", "# bundle\n" + cert + "junk\n" + key + "tail", "", ""},
      {"two certificates, first is the subject", cert + ca + key, "", "", 2},
      {"password ignored for a plain key", cert + key, password, ""},
      {"pkcs8 encrypted, no password", cert + pkcs8, "",
       "no password provided to decrypt private key"},
      {"pkcs8 encrypted, right password", cert + pkcs8, password, ""},
      {"pkcs8 encrypted, wrong password", cert + pkcs8, "wrong-pass",
       "private key decryption failed: incorrect password or damaged key"},
      {"legacy encrypted, no password", legacy + cert, "",
       "no password provided to decrypt private key"},
      {"legacy encrypted, right password", legacy + cert, password, ""},
      {"key without certificate", key, "", "failed to find CERTIFICATE"},
      {"certificate without key", cert + ca, "", "failed to find PRIVATE KEY"},
      {"no PEM at all", "not pem", "", "failed to find CERTIFICATE"},
      {"key of another certificate", pki->Read("server.crt") + key, "",
       "private key does not match the certificate's public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLSConfig config;
    base::Result<std::string> subject = AddClientCertFromBytes(config, c.data, c.password);
    if (c.error.empty()) {
      ASSERT_TRUE(subject.has_value()) << subject.error().Message();
      EXPECT_EQ(*subject, kClientSubject);
      ASSERT_EQ(config.Certificates.size(), 1u);
      EXPECT_EQ(config.Certificates[0].Chain.size(), c.chain);
      EXPECT_NE(config.Certificates[0].Key, nullptr);
    } else {
      ASSERT_FALSE(subject.has_value());
      EXPECT_EQ(subject.error().Message(), c.error);
      // A failed load must not leave a partial entry behind.
      EXPECT_TRUE(config.Certificates.empty());
    }
  }
}

TEST(AddClientCertFromFiles, ReadsOneOrTwoFiles) {
  const PkiForTest* pki = PkiForTest::Get();
  ASSERT_NE(pki, nullptr);
  // The encrypted key stands before the certificate, so decryption runs before a certificate has
  // been seen.
  const std::string both =
      pki->Write("both.pem", pki->Read("client_pkcs8_enc.key") + pki->Read("client.crt"));

  TLSConfig config;
  base::Result<std::string> one =
      AddClientCertFromConcatenatedFile(config, both, PkiForTest::kPassword);
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  EXPECT_EQ(*one, kClientSubject);

  // Uses the same configuration again: loading appends, so the count checked below is 2.
  base::Result<std::string> two = AddClientCertFromSeparateFiles(
      config, pki->Path("client_legacy_enc.key"), pki->Path("client.crt"), PkiForTest::kPassword);
  ASSERT_TRUE(two.has_value()) << two.error().Message();
  EXPECT_EQ(*two, kClientSubject);
  EXPECT_EQ(config.Certificates.size(), 2u);

  base::Result<std::string> missing =
      AddClientCertFromConcatenatedFile(config, pki->Path("nope.pem"), "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), StartsWith("open " + pki->Path("nope.pem")));

  // The key file exists, so the error has to name the certificate file.
  base::Result<std::string> missing_cert =
      AddClientCertFromSeparateFiles(config, pki->Path("client.key"), pki->Path("nope.crt"), "");
  ASSERT_FALSE(missing_cert.has_value());
  EXPECT_THAT(missing_cert.error().Message(), HasSubstr("nope.crt"));
}

// Runs both encrypted forms, since they fail in different OpenSSL calls. The password is an
// unusual string, so finding it in the message could not be chance.
TEST(AddClientCertFromFiles, WrongPasswordNeverAppearsInTheError) {
  const PkiForTest* pki = PkiForTest::Get();
  ASSERT_NE(pki, nullptr);
  for (const char* key : {"client_pkcs8_enc.key", "client_legacy_enc.key"}) {
    SCOPED_TRACE(key);
    TLSConfig config;
    const std::string password = "Hunter2-Very-Distinct";
    base::Result<std::string> r =
        AddClientCertFromSeparateFiles(config, pki->Path(key), pki->Path("client.crt"), password);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), Not(HasSubstr(password)));
    EXPECT_THAT(r.error().Message(), Not(HasSubstr(PkiForTest::kPassword)));
  }
}

// Files past 64 MiB are refused; the key file is judged first. Sparse files keep this cheap.
TEST(AddClientCertFromSeparateFiles, RefusesFilesOver64MiB) {
  const PkiForTest* pki = PkiForTest::Get();
  ASSERT_NE(pki, nullptr);
  // Writes the real PEM text and then grows the file to `size`; the added part reads as zero
  // bytes.
  auto sized = [&](const std::string& name, const std::string& head, size_t size) {
    std::string path = pki->Write(name, head);
    std::filesystem::resize_file(path, size);
    return path;
  };
  const size_t limit = kMaxCertificateFileSize;
  // One byte past the limit is the smallest size that must be refused. Both files begin with valid
  // PEM, so size is the reason for the refusal.
  const std::string big_key = sized("big.key", pki->Read("client.key"), limit + 1);
  const std::string big_cert = sized("big.crt", pki->Read("client.crt"), limit + 1);
  // Exactly the limit: the key block, then zero bytes the PEM reader passes over.
  const std::string full_key = sized("full.key", pki->Read("client.key") + "\n", limit);

  struct Case {
    std::string key, cert, error;
  };
  // The first case makes both files too large, and the key's message must win. The last is exactly
  // 64 MiB and must load, which fixes the limit as inclusive.
  const Case cases[] = {
      {big_key, big_cert, "X.509 key must be less than 64 MiB"},
      {pki->Path("client.key"), big_cert, "X.509 certificate must be less than 64 MiB"},
      {full_key, pki->Path("client.crt"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.cert);
    TLSConfig config;
    base::Result<std::string> r = AddClientCertFromSeparateFiles(config, c.key, c.cert, "");
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(*r, kClientSubject);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(ExtractX509UsernameFromSubject, ReversesUnescapedNames) {
  struct Case {
    std::string subject, user;
  };
  // In the case with three backslashes before the comma, the first two form an escaped backslash
  // and the third escapes the comma, so the name stays whole. Two commas in a row enclose an empty
  // name, which is kept: "CN=a", "" and "O=org" come back as "O=org,,CN=a".
  const Case cases[] = {
      {"CN=client,OU=unit,O=org", "O=org,OU=unit,CN=client"},
      {"", ""},
      {"CN=only", "CN=only"},
      // An escaped comma belongs to its name.
      {R"(CN=a\,b,O=org)", R"(O=org,CN=a\,b)"},
      // An escaped backslash does not escape the comma after it.
      {R"(CN=a\\,O=org)", R"(O=org,CN=a\\)"},
      {R"(CN=a\\\,b,O=org)", R"(O=org,CN=a\\\,b)"},
      {"CN=a,,O=org", "O=org,,CN=a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(ExtractX509UsernameFromSubject(c.subject), c.user);
  }
}

TEST(NewClientContext, CarriesRootsCertificateAndVerification) {
  const PkiForTest* pki = PkiForTest::Get();
  ASSERT_NE(pki, nullptr);
  TLSConfig config;
  ASSERT_EQ(AddCACertFromFile(config, pki->Path("ca.pem")), nullptr);
  // The CA certificate follows the client's, so the chain has a second entry and the loop that
  // adds chain certificates runs.
  ASSERT_TRUE(
      AddClientCertFromBytes(
          config, pki->Read("client.crt") + pki->Read("ca.pem") + pki->Read("client.key"), "")
          .has_value());
  base::Result<SSLContextPtr> ctx = NewClientContext(config);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().Message();
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx->get()), SSL_VERIFY_PEER);
  EXPECT_NE(SSL_CTX_get0_certificate(ctx->get()), nullptr);
  // Asks OpenSSL itself whether the installed key belongs to the installed certificate.
  EXPECT_EQ(SSL_CTX_check_private_key(ctx->get()), 1);

  // The configuration is read anew for each context, so the change shows in the second one and the
  // first keeps its setting.
  config.InsecureSkipVerify = true;
  base::Result<SSLContextPtr> insecure = NewClientContext(config);
  ASSERT_TRUE(insecure.has_value());
  EXPECT_EQ(SSL_CTX_get_verify_mode(insecure->get()), SSL_VERIFY_NONE);
}

// A handshake over a socket pair: the client context trusts the test authority, presents the
// client certificate, and the server (which requires a client certificate signed by the same
// authority) accepts it. A context without the authority refuses the server.
TEST(NewClientContext, HandshakesWithTheLoadedMaterial) {
  const PkiForTest* pki = PkiForTest::Get();
  ASSERT_NE(pki, nullptr);
  std::signal(SIGPIPE, SIG_IGN);  // a refused handshake leaves one side writing to a closed peer
  SSLContextPtr server(SSL_CTX_new(TLS_server_method()));
  ASSERT_EQ(
      SSL_CTX_use_certificate_file(server.get(), pki->Path("server.crt").c_str(), SSL_FILETYPE_PEM),
      1);
  ASSERT_EQ(
      SSL_CTX_use_PrivateKey_file(server.get(), pki->Path("server.key").c_str(), SSL_FILETYPE_PEM),
      1);
  ASSERT_EQ(SSL_CTX_load_verify_locations(server.get(), pki->Path("ca.pem").c_str(), nullptr), 1);
  // Without the second flag the server would accept a client that sends no certificate, and the
  // case without one below would succeed.
  SSL_CTX_set_verify(server.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

  // Runs one handshake between the server context and a context made from `config`, and returns
  // whether both sides accepted it.
  auto handshake = [&](const TLSConfig& config) {
    base::Result<SSLContextPtr> client_ctx = NewClientContext(config);
    EXPECT_TRUE(client_ctx.has_value());
    if (!client_ctx) return false;
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    SSL* s = SSL_new(server.get());
    SSL_set_fd(s, fds[0]);
    bool accepted = false;
    // The sockets block and each side waits for the other's messages, so the server needs its own
    // thread. It owns `s` from here and frees it.
    std::thread server_side([s, &accepted] {
      accepted = SSL_accept(s) == 1;
      SSL_free(s);
    });
    SSL* c = SSL_new(client_ctx->get());
    SSL_set_fd(c, fds[1]);
    // The server's certificate must be valid for this name, or the client refuses it.
    SSL_set1_host(c, "localhost");
    bool connected = SSL_connect(c) == 1 && SSL_get_verify_result(c) == X509_V_OK;
    SSL_free(c);
    // If the client gave up early, the server may still be waiting for data; closing the write
    // side gives it an end of file, so the join below returns.
    shutdown(fds[1], SHUT_WR);
    server_side.join();
    // Both results are needed: in TLS 1.3 the client can finish before the server has judged its
    // certificate. `accepted` is written by the thread, so it is read after the join.
    bool ok = connected && accepted;
    // SSL_set_fd does not hand over the descriptors, so SSL_free has left them open.
    close(fds[0]);
    close(fds[1]);
    // A refused handshake leaves entries in this thread's error queue that could confuse the next
    // call.
    ERR_clear_error();
    return ok;
  };

  TLSConfig config;
  ASSERT_EQ(AddCACertFromFile(config, pki->Path("ca.pem")), nullptr);
  ASSERT_TRUE(AddClientCertFromSeparateFiles(config, pki->Path("client_pkcs8_enc.key"),
                                             pki->Path("client.crt"), PkiForTest::kPassword)
                  .has_value());
  EXPECT_TRUE(handshake(config));

  // Shares the trusted authority, so the client accepts the server and the refusal comes from the
  // server.
  TLSConfig no_client_cert;
  no_client_cert.RootCAs = config.RootCAs;
  EXPECT_FALSE(handshake(no_client_cert));

  TLSConfig untrusting = config;
  // Replaces the copied set with an empty one; `config` keeps its own. The client's certificate is
  // then added as the sole root, and since it did not sign the server's certificate, the client
  // must refuse the server.
  untrusting.RootCAs.emplace();
  ASSERT_EQ(AddCACertFromFile(untrusting, pki->Path("client.crt")), nullptr);
  EXPECT_FALSE(handshake(untrusting));
}

}  // namespace tls_files_test
}  // namespace quarro::options
