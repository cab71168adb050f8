/*
 * Exercises a client options record through its public surface: applying connection strings,
 * validating combinations of fields, copying in setters and merging records. The larger tests are
 * tables: each row starts from a new Client(), applies a string or a setup step, and compares the
 * text of Validate with the row's error, where an empty text means success. Rows that load
 * certificates take their files from PkiForTest.
 */
#include "quarro-driver/quarro/options/client_options.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/pki_for_test.h"

namespace quarro::options {
namespace client_options_test {

using testsupport::PkiForTest;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Turns a null error into an empty text, so a table needs a single comparison for rows that pass
// and rows that fail.
std::string ErrText(const base::Error& err) { return err ? err.Message() : ""; }

using Check = std::function<void(const ClientOptions&)>;

TEST(ApplyURI, CopiesTheStringsSettings) {
  struct Case {
    std::string query;  // appended to "quarrodb://h1/db"
    // May be left null when the error text is all the row is about.
    Check check{};
    std::string error{};  // of Validate; empty: none
  };
  const Case cases[] = {
      {"?compressors=zstd,zlib",
       [](const ClientOptions& o) {
         // The query names no level, so both 6s come from the listed compressors; the list keeps
         // the string's order.
         EXPECT_EQ(o.Compressors, (std::vector<std::string>{"zstd", "zlib"}));
         EXPECT_EQ(o.ZlibLevel, 6);
         EXPECT_EQ(o.ZstdLevel, 6);
       }},
      {"?compressors=zlib&zlibCompressionLevel=9",
       [](const ClientOptions& o) {
         // The given 9 replaces the 6 that listing zlib sets first, and zstd, not being listed,
         // gets no level.
         EXPECT_EQ(o.ZlibLevel, 9);
         EXPECT_FALSE(o.ZstdLevel.has_value());
       }},
      {"?zlibCompressionLevel=9",
       [](const ClientOptions& o) {
         // A level is stored even when no compressor is listed.
         EXPECT_EQ(o.ZlibLevel, 9);
         EXPECT_FALSE(o.Compressors.has_value());
       }},
      {"?connect=direct", [](const ClientOptions& o) { EXPECT_EQ(o.Direct, true); }},
      {"?directConnection=false", [](const ClientOptions& o) { EXPECT_EQ(o.Direct, false); }},
      {"?readPreference=secondary&maxStalenessSeconds=120&readPreferenceTags=dc:ny",
       [](const ClientOptions& o) {
         // A fatal assertion returns from the lambda only, which keeps a null pointer from being
         // read below while the remaining rows still run.
         ASSERT_NE(o.ReadPreference, nullptr);
         EXPECT_EQ(o.ReadPreference->Mode(), readpref::Mode::SecondaryMode);
         EXPECT_EQ(o.ReadPreference->MaxStaleness(), std::make_pair(base::Duration(120s), true));
         ASSERT_EQ(o.ReadPreference->TagSets().size(), 1u);
         EXPECT_EQ(o.ReadPreference->TagSets()[0], (tag::Set{{"dc", "ny"}}));
       }},
      {"?readPreference=secondary&maxStalenessSeconds=0",
       [](const ClientOptions& o) {
         // 0 seconds is given but not passed on as a bound: the preference exists because of the
         // mode, and its staleness is reported as not set.
         ASSERT_NE(o.ReadPreference, nullptr);
         EXPECT_FALSE(o.ReadPreference->MaxStaleness().second);
       }},
      {"?maxStalenessSeconds=120",
       [](const ClientOptions& o) { EXPECT_EQ(o.ReadPreference, nullptr); },
       "unknown read preference "},
      {"?readPreference=primary&readPreferenceTags=dc:ny", nullptr,
       "can not specify tags, max staleness, or hedge with mode primary"},
      {"?w=majority&journal=true",
       [](const ClientOptions& o) {
         ASSERT_NE(o.WriteConcern, nullptr);
         EXPECT_EQ(*o.WriteConcern,
                   (writeconcern::WriteConcern{.W = std::string("majority"), .Journal = true}));
       }},
      {"?w=2",
       [](const ClientOptions& o) {
         // w=2 is stored as a 64-bit number, not as the text 2; the expected value is built from
         // int64_t for that reason.
         ASSERT_NE(o.WriteConcern, nullptr);
         EXPECT_EQ(o.WriteConcern->W, writeconcern::WValue(int64_t{2}));
       }},
      {"?journal=false",
       [](const ClientOptions& o) {
         // What counts is that journal was given, not its value: false still creates a write
         // concern, with W left empty.
         ASSERT_NE(o.WriteConcern, nullptr);
         EXPECT_EQ(*o.WriteConcern, (writeconcern::WriteConcern{.W = {}, .Journal = false}));
       }},
      {"?appName=app&replicaSet=rs0&readConcernLevel=majority&maxPoolSize=7&minPoolSize=2"
       "&heartbeatFrequencyMS=900&retryWrites=false&timeoutMS=1500&tlsDisableOCSPEndpointCheck="
       "true&tls=true",
       [](const ClientOptions& o) {
         EXPECT_EQ(o.AppName, "app");
         EXPECT_EQ(o.ReplicaSet, "rs0");
         ASSERT_NE(o.ReadConcern, nullptr);
         EXPECT_EQ(o.ReadConcern->Level, "majority");
         EXPECT_EQ(o.MaxPoolSize, 7u);
         EXPECT_EQ(o.MinPoolSize, 2u);
         EXPECT_EQ(o.HeartbeatInterval, base::Duration(900ms));
         EXPECT_EQ(o.RetryWrites, false);
         // Only retryWrites was named, so its sibling stays unset rather than taking a default.
         EXPECT_FALSE(o.RetryReads.has_value());
         EXPECT_EQ(o.Timeout, base::Duration(1500ms));
         EXPECT_EQ(o.DisableOCSPEndpointCheck, true);
         // tls=true alone creates a configuration, with verification on and no root certificates
         // of its own.
         ASSERT_NE(o.TLSConfig, nullptr);
         EXPECT_FALSE(o.TLSConfig->InsecureSkipVerify);
         EXPECT_FALSE(o.TLSConfig->RootCAs.has_value());
         EXPECT_EQ(o.Hosts, (std::vector<std::string>{"h1"}));
         // No user, password, mechanism or mechanism property appears in the string, so no
         // credential is created.
         EXPECT_EQ(o.Auth, nullptr);
       }},
      {"?tls=true&tlsInsecure=true",
       [](const ClientOptions& o) {
         ASSERT_NE(o.TLSConfig, nullptr);
         EXPECT_TRUE(o.TLSConfig->InsecureSkipVerify);
       }},
      {"?authMechanism=QUARRODB-X509",
       [](const ClientOptions& o) {
         ASSERT_NE(o.Auth, nullptr);
         EXPECT_EQ(o.Auth->AuthMechanism, "QUARRODB-X509");
         // Compared with the parsed string instead of a literal, so the row does not depend on
         // which source the parser picks for this mechanism.
         EXPECT_EQ(o.Auth->AuthSource, o.ConnStringForTest()->AuthSource);
         // The user name is taken from a certificate only while TLS is being set up. Without
         // tls=true it stays empty and no configuration appears.
         EXPECT_EQ(o.Auth->Username, "");
         EXPECT_FALSE(o.Auth->PasswordSet);
         EXPECT_EQ(o.TLSConfig, nullptr);
       }},
      {"?tls=true&tlsCAFile=/nonexistent/ca.pem",
       [](const ClientOptions& o) { EXPECT_EQ(o.TLSConfig, nullptr); },
       "open /nonexistent/ca.pem: no such file or directory"},
      {"?replicaSet=rs0&loadBalanced=true", nullptr,
       "error validating uri: loadBalanced cannot be set to true if a replica set name is "
       "specified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto opts = Client();
    opts->ApplyURI("quarrodb://h1/db" + c.query);
    EXPECT_EQ(ErrText(opts->Validate()), c.error);
    // Checks run for failing rows as well, to show which fields the failed application left unset.
    if (c.check) c.check(*opts);
  }
}

TEST(ApplyURI, AuthRefersToTheStringsProperties) {
  auto opts = Client();
  opts->ApplyURI("quarrodb://u:pw@h1/?authMechanism=GSSAPI&authMechanismProperties=SERVICE_NAME:q");
  ASSERT_EQ(opts->Validate(), nullptr);
  ASSERT_NE(opts->Auth, nullptr);
  EXPECT_EQ(opts->Auth->Username, "u");
  EXPECT_EQ(opts->Auth->Password, "pw");
  EXPECT_TRUE(opts->Auth->PasswordSet);
  ASSERT_NE(opts->Auth->AuthMechanismProperties, nullptr);
  // Address equality, not equal content: the credential has to point into the parsed string
  // instead of holding a copy of the map.
  EXPECT_EQ(opts->Auth->AuthMechanismProperties.get(),
            &*opts->ConnStringForTest()->AuthMechanismProperties);
}

TEST(ApplyURI, FailureIsStickyAndSettersStillApply) {
  auto opts = Client();
  // Two hosts with directConnection=true are refused while parsing, so this failure is stored
  // before any field is written.
  opts->ApplyURI("quarrodb://h1,h2/?directConnection=true");
  base::Error first = opts->Validate();
  ASSERT_NE(first, nullptr);
  EXPECT_THAT(first.Message(), StartsWith("error validating uri: "));
  // The string is kept only after it parses, so there is nothing to return.
  EXPECT_EQ(opts->GetURI(), "");

  // The stored failure makes this call do nothing, whatever the new string holds. The chain still
  // returns the record, so the setter after it takes effect.
  opts->ApplyURI("quarrodb://good/?appName=x").SetMaxPoolSize(3);
  EXPECT_EQ(opts->Validate(), first);
  EXPECT_FALSE(opts->AppName.has_value());
  EXPECT_FALSE(opts->Hosts.has_value());
  EXPECT_EQ(opts->MaxPoolSize, 3u);

  // A parse failure does not echo the password.
  auto bad = Client();
  bad->ApplyURI("quarrodb://user:Pa55word-zz@h1/?notakey");
  bad->ApplyURI("quarrodb://user:Pa55word-zz@/");
  ASSERT_NE(bad->Validate(), nullptr);
  EXPECT_THAT(bad->Validate().Message(), Not(HasSubstr("Pa55word-zz")));
}

TEST(ApplyURI, LaterCallsAndSettersLayer) {
  auto opts = Client();
  opts->ApplyURI("quarrodb://h1/?appName=one&replicaSet=rs0").SetAppName("mine");
  // A bracketed IPv6 literal without a port is a host like any other.
  opts->ApplyURI("quarrodb://[::1],h3/?maxPoolSize=4");
  ASSERT_EQ(opts->Validate(), nullptr);
  // The second string has no appName, so the setter's value survives, and rs0 survives from the
  // first string. Hosts is different: each string replaces the list.
  EXPECT_EQ(opts->AppName, "mine");
  EXPECT_EQ(opts->ReplicaSet, "rs0");
  EXPECT_EQ(opts->Hosts, (std::vector<std::string>{"[::1]", "h3"}));
  EXPECT_EQ(opts->MaxPoolSize, 4u);
  // The most recent string is returned as given; the two are not combined.
  EXPECT_EQ(opts->GetURI(), "quarrodb://[::1],h3/?maxPoolSize=4");
}

TEST(ApplyURI, LoadsTLSFilesAndTheX509UserName) {
  const PkiForTest* pki = PkiForTest::Get();
  ASSERT_NE(pki, nullptr);
  // One file holding the certificate followed by its encrypted PKCS#8 key, the form that
  // tlsCertificateKeyFile reads.
  const std::string both =
      pki->Write("uri_both.pem", pki->Read("client.crt") + pki->Read("client_pkcs8_enc.key"));
  const std::string x509 =
      "?authMechanism=QUARRODB-X509&tls=true&tlsCAFile=" + pki->Path("ca.pem") +
      "&tlsCertificateKeyFile=" + both + "&tlsCertificateKeyFilePassword=" + PkiForTest::kPassword;
  struct Case {
    std::string uri;
    std::string user;   // expected user name when it loads
    std::string error;  // expected Validate text
  };
  // The rows cover a name taken from the certificate, a name given in the string that must be
  // kept, a missing password, a wrong password, and certificate and key in separate files.
  const Case cases[] = {
      {"quarrodb://h1/" + x509, "O=org,OU=unit,CN=client", ""},
      {"quarrodb://given@h1/" + x509, "given", ""},
      {"quarrodb://h1/?authMechanism=QUARRODB-X509&tls=true&tlsCertificateKeyFile=" + both, "",
       "no password provided to decrypt private key"},
      {"quarrodb://h1/?tls=true&tlsCertificateKeyFile=" + both +
           "&tlsCertificateKeyFilePassword=Wr0ngPassw0rd",
       "", "private key decryption failed: incorrect password or damaged key"},
      {"quarrodb://h1/?authMechanism=QUARRODB-X509&tls=true&tlsPrivateKeyFile=" +
           pki->Path("client_legacy_enc.key") + "&tlsCertificateFile=" + pki->Path("client.crt") +
           "&tlsCertificateKeyFilePassword=" + PkiForTest::kPassword,
       "O=org,OU=unit,CN=client", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto opts = Client();
    opts->ApplyURI(c.uri);
    base::Error err = opts->Validate();
    EXPECT_EQ(ErrText(err), c.error);
    // The password of the failing row must not turn up in the message.
    EXPECT_THAT(ErrText(err), Not(HasSubstr("Wr0ngPassw0rd")));
    // A failed load leaves TLSConfig null, so the checks below apply only to rows that load.
    if (!c.error.empty()) continue;
    ASSERT_NE(opts->TLSConfig, nullptr);
    EXPECT_EQ(opts->TLSConfig->Certificates.size(), 1u);
    ASSERT_NE(opts->Auth, nullptr);
    EXPECT_EQ(opts->Auth->Username, c.user);
  }
}

TEST(Validate, Rules) {
  using Setup = std::function<void(ClientOptions&)>;
  struct Case {
    std::string name;
    Setup setup;
    std::string error;  // empty: passes
    // When set, Validate has to return this shared error itself, because callers can compare
    // against it; the text alone would not show that.
    base::Error identity = nullptr;
  };
  // Limits are tested from both sides, for example 499ms and 500ms, or a pool minimum of 10
  // against maximums of 5, 10 and 0.
  const Case cases[] = {
      {"empty", [](ClientOptions&) {}, ""},
      {"heartbeat 499ms", [](ClientOptions& o) { o.SetHeartbeatInterval(499ms); },
       "heartbeatFrequencyMS must exceed the minimum heartbeat interval of 500ms, got "
       "heartbeatFrequencyMS=\"499ms\""},
      {"heartbeat 500ms", [](ClientOptions& o) { o.SetHeartbeatInterval(500ms); }, ""},
      {"max pool 0 min 10", [](ClientOptions& o) { o.SetMaxPoolSize(0).SetMinPoolSize(10); }, ""},
      {"max pool 5 min 10", [](ClientOptions& o) { o.SetMaxPoolSize(5).SetMinPoolSize(10); },
       "minPoolSize must be less than or equal to maxPoolSize, got minPoolSize=10 maxPoolSize=5"},
      {"max pool 10 min 10", [](ClientOptions& o) { o.SetMaxPoolSize(10).SetMinPoolSize(10); }, ""},
      {"direct with two hosts",
       [](ClientOptions& o) {
         o.SetDirect(true).SetHosts({"a", "b"});
       },
       "a direct connection cannot be made if multiple hosts are specified"},
      {"direct false with two hosts",
       [](ClientOptions& o) {
         // The same two hosts pass once Direct is false: the rule looks at the value, not at
         // whether the field was set.
         o.SetDirect(false).SetHosts({"a", "b"});
       },
       ""},
      {"server api 2",
       [](ClientOptions& o) {
         o.SetServerAPIOptions(std::make_shared<const ServerAPIOptions>(ServerAPI({"2"})));
       },
       "api version \"2\" not supported; this driver version only supports API version \"1\""},
      {"load balanced, empty replica set name",
       [](ClientOptions& o) { o.SetLoadBalanced(true).SetReplicaSet(""); },
       connstring::ErrLoadBalancedWithReplicaSet.Message(),
       connstring::ErrLoadBalancedWithReplicaSet},
      {"load balanced, two hosts",
       [](ClientOptions& o) {
         o.SetLoadBalanced(true).SetHosts({"a", "b"});
       },
       connstring::ErrLoadBalancedWithMultipleHosts.Message(),
       connstring::ErrLoadBalancedWithMultipleHosts},
      {"load balanced, direct", [](ClientOptions& o) { o.SetLoadBalanced(true).SetDirect(true); },
       connstring::ErrLoadBalancedWithDirectConnection.Message(),
       connstring::ErrLoadBalancedWithDirectConnection},
      {"srv max hosts, replica set",
       [](ClientOptions& o) { o.SetSRVMaxHosts(2).SetReplicaSet("rs"); },
       connstring::ErrSRVMaxHostsWithReplicaSet.Message(),
       connstring::ErrSRVMaxHostsWithReplicaSet},
      {"srv max hosts, load balanced",
       [](ClientOptions& o) { o.SetSRVMaxHosts(2).SetLoadBalanced(true); },
       connstring::ErrSRVMaxHostsWithLoadBalanced.Message(),
       connstring::ErrSRVMaxHostsWithLoadBalanced},
      {"srv max hosts 0, replica set",
       [](ClientOptions& o) { o.SetSRVMaxHosts(0).SetReplicaSet("rs"); }, ""},
      {"monitoring mode Stream", [](ClientOptions& o) { o.SetServerMonitoringMode("Stream"); },
       "invalid server monitoring mode: \"Stream\""},
      {"monitoring mode poll", [](ClientOptions& o) { o.SetServerMonitoringMode("poll"); }, ""},
      {"timeout -1ns", [](ClientOptions& o) { o.SetTimeout(-1ns); },
       "invalid value \"-1ns\" for \"Timeout\": value must be positive"},
      {"timeout 0", [](ClientOptions& o) { o.SetTimeout(0ns); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opts = Client();
    c.setup(*opts);
    base::Error err = opts->Validate();
    EXPECT_EQ(ErrText(err), c.error);
    if (c.identity) {
      EXPECT_EQ(err, c.identity);
    }
  }
}

TEST(Validate, OIDC) {
  // Not called here: Validate only asks whether a callback is present, so an empty result is
  // enough.
  const OIDCCallback cb = [](const base::Context&,
                             const OIDCArgs&) -> base::Result<std::optional<OIDCCredential>> {
    return std::nullopt;
  };
  struct Case {
    std::string name;
    // The exact spelling the checks require; one row overrides it to show that lower case is not
    // checked.
    std::string mechanism = "QUARRODB-OIDC";
    connstring::StringMap props{};
    bool machine = false;
    bool human = false;
    std::string user{};
    std::string password{};
    std::string error{};
  };
  // Designated initializers must follow the declaration order; members left out keep their
  // defaults. Rows are filled so that the rule under test is the first one broken: azure with a
  // machine callback also gives TOKEN_RESOURCE, since its absence would be reported first.
  const Case cases[] = {
      {.name = "nothing",
       .error = "must specify at least one of OIDCMachineCallback, OIDCHumanCallback, or "
                "ENVIRONMENT authMechanismProperty"},
      {.name = "machine callback alone", .machine = true},
      {.name = "human callback alone", .human = true},
      {.name = "lower-case mechanism skips checks", .mechanism = "quarrodb-oidc"},
      {.name = "password",
       .machine = true,
       .password = "x",
       .error = "password must not be set for the QUARRODB-OIDC auth mechanism"},
      {.name = "both callbacks",
       .machine = true,
       .human = true,
       .error =
           "cannot set both OIDCMachineCallback and OIDCHumanCallback, only one may be specified"},
      {.name = "allowed hosts without human",
       .props = {{"ALLOWED_HOSTS", "a"}},
       .machine = true,
       .error = "cannot specify ALLOWED_HOSTS without an OIDCHumanCallback"},
      {.name = "unknown property",
       .props = {{"FOO", "a"}},
       .machine = true,
       .error = "auth mechanism property \"FOO\" is not valid for QUARRODB-OIDC"},
      {.name = "azure without token resource",
       .props = {{"ENVIRONMENT", "azure"}},
       .error = "\"TOKEN_RESOURCE\" must be set for the azure \"ENVIRONMENT\""},
      {.name = "gcp with token resource",
       .props = {{"ENVIRONMENT", "gcp"}, {"TOKEN_RESOURCE", "r"}}},
      {.name = "azure with machine callback",
       .props = {{"ENVIRONMENT", "azure"}, {"TOKEN_RESOURCE", "r"}},
       .machine = true,
       .error = "OIDCMachineCallback cannot be specified with the azure \"ENVIRONMENT\""},
      {.name = "k8s with machine callback",
       .props = {{"ENVIRONMENT", "k8s"}},
       .machine = true,
       .error = "OIDCMachineCallback cannot be specified with the k8s \"ENVIRONMENT\""},
      {.name = "k8s with human callback",
       .props = {{"ENVIRONMENT", "k8s"}},
       .human = true,
       .error = "OIDCHumanCallback cannot be specified with the k8s \"ENVIRONMENT\""},
      {.name = "k8s alone", .props = {{"ENVIRONMENT", "k8s"}}},
      {.name = "test with user",
       .props = {{"ENVIRONMENT", "test"}},
       .user = "u",
       .error = "must not specify username for test \"ENVIRONMENT\""},
      {.name = "test with token resource",
       .props = {{"ENVIRONMENT", "test"}, {"TOKEN_RESOURCE", "r"}},
       .error = "\"TOKEN_RESOURCE\" must not be set for the test \"ENVIRONMENT\""},
      {.name = "test alone", .props = {{"ENVIRONMENT", "test"}}},
      {.name = "aws",
       .props = {{"ENVIRONMENT", "aws"}},
       .error = "the aws \"ENVIRONMENT\" is not supported for QUARRODB-OIDC"},
      {.name = "empty environment with callback",
       .props = {{"ENVIRONMENT", ""}},
       .machine = true,
       .error = "the  \"ENVIRONMENT\" is not supported for QUARRODB-OIDC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Credential cred;
    cred.AuthMechanism = c.mechanism;
    // An empty map is left as a null pointer, so rows without properties also cover a credential
    // that has no map.
    if (!c.props.empty()) {
      cred.AuthMechanismProperties = std::make_shared<const connstring::StringMap>(c.props);
    }
    cred.Username = c.user;
    cred.Password = c.password;
    if (c.machine) cred.OIDCMachineCallback = cb;
    if (c.human) cred.OIDCHumanCallback = cb;
    auto opts = Client();
    opts->SetAuth(cred);
    EXPECT_EQ(ErrText(opts->Validate()), c.error);
  }
}

TEST(Setters, CopyScalarsAndCaptureReferences) {
  auto opts = Client();
  std::string name = "first";
  auto rc = std::make_shared<const readconcern::ReadConcern>(readconcern::ReadConcern{"local"});
  Credential cred;
  cred.Username = "u";
  opts->SetAppName(name).SetReadConcern(rc).SetAuth(cred);
  // Both originals change after the setters ran; the record must still show first and u.
  name = "changed";
  cred.Username = "changed";
  EXPECT_EQ(opts->AppName, "first");
  // Same pointer: the read concern is shared with the caller, unlike the name and the credential.
  EXPECT_EQ(opts->ReadConcern, rc);
  EXPECT_EQ(opts->Auth->Username, "u");
  EXPECT_EQ(opts->HTTPClient, DefaultHTTPClient());
  EXPECT_EQ(Client()->HTTPClient, opts->HTTPClient);
}

TEST(MergeClientOptions, LastSetterWins) {
  auto only = Client();
  // A single record comes back as itself, without a copy; a single null gives a new record.
  EXPECT_EQ(MergeClientOptions({only}), only);
  EXPECT_NE(MergeClientOptions({nullptr}), nullptr);

  auto a = Client();
  a->SetAppName("a").SetHosts({"h1"}).SetCompressors({"zlib"});
  // Custom has no setter, so it is filled directly. It shows that fields without setters are
  // merged too.
  a->Custom.Set("authenticateToAnything", true);
  auto b = Client();
  b->SetAppName("b").SetCompressors({});
  // The null in the middle is skipped. AppName comes from b, the last to set it, while b left
  // Hosts unset and so a's list remains.
  auto merged = MergeClientOptions({a, nullptr, b});
  EXPECT_EQ(merged->AppName, "b");
  EXPECT_EQ(merged->Hosts, (std::vector<std::string>{"h1"}));
  // An empty but set list counts as set.
  EXPECT_EQ(merged->Compressors, std::vector<std::string>{});
  ASSERT_NE(merged->Custom.Get("authenticateToAnything"), nullptr);
  EXPECT_EQ(merged->HTTPClient, DefaultHTTPClient());
  EXPECT_EQ(merged->Validate(), nullptr);
  // Neither record had a string applied, so the result has none.
  EXPECT_EQ(merged->GetURI(), "");

  auto good = Client();
  good->ApplyURI("quarrodb://h9/?appName=uri");
  auto failed = Client();
  // Refused while parsing, so this record adds its failure but no string, and none of the string's
  // settings.
  failed->ApplyURI("quarrodb://h1,h2/?directConnection=true");
  auto with_error = MergeClientOptions({good, failed});
  EXPECT_EQ(with_error->Validate(), failed->Validate());
  // The failure comes from the second record and the string from the first: each is taken over on
  // its own.
  EXPECT_EQ(with_error->GetURI(), "quarrodb://h9/?appName=uri");
  EXPECT_EQ(with_error->AppName, "uri");
}

}  // namespace client_options_test
}  // namespace quarro::options
