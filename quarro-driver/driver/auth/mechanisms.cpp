// The password and certificate mechanisms, the default mechanism and the mechanism table.

#include <openssl/evp.h>
#include <stringprep.h>

#include <atomic>
#include <cctype>

#include "base/bytes.h"
#include "base/format.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/driver/auth/auth.h"
#include "quarro-driver/driver/auth/gssapi.h"
#include "quarro-driver/driver/auth/mechanisms.h"
#include "quarro-driver/driver/auth/oidc.h"
#include "quarro-driver/driver/auth/quarrodb_aws.h"
#include "quarro-driver/driver/auth/sasl.h"
#include "quarro-driver/driver/auth/scram_client.h"

namespace quarro::auth {
namespace {

// The lowest iteration count passed to every ScramClient made here, for SHA-1 and SHA-256 alike.
constexpr int kScramMinIterations = 4096;

// The bound SetScramMaxIterationsForTest set; 0 for kScramMaxIterations.
std::atomic<int> g_scram_max_iterations_for_test{0};

// Read each time a ScramClient is made, so a changed bound applies to later clients and not to
// existing ones. A value of 0 or less selects the default. A single load keeps the tested and the
// returned value the same.
int ScramMaxIterations() {
  const int max = g_scram_max_iterations_for_test.load();
  return max > 0 ? max : kScramMaxIterations;
}

// The document is built once, on first use, and returned by value, so a caller may alter its copy.
std::vector<uint8_t> StartOptions() {
  // {skipEmptyExchange: true}
  static const std::vector<uint8_t> doc = [] {
    std::vector<uint8_t> d;
    int32_t at = bsoncore::AppendDocumentStart(d);
    bsoncore::AppendBooleanElement(d, "skipEmptyExchange", true);
    (void)bsoncore::AppendDocumentEnd(d, at);
    return d;
  }();
  return doc;
}

std::vector<uint8_t> ToBytes(std::string_view s) { return {s.begin(), s.end()}; }

// Joins the text-based ScramConversation to the byte-based SaslClient interface. It owns one
// conversation, whose state advances with each Step, so every authentication needs an adapter of
// its own.
class scramSaslAdapter final : public SaslClient, public ExtraOptionsSaslClient {
 public:
  scramSaslAdapter(std::string mechanism, ScramConversation conversation)
      : mechanism_(std::move(mechanism)), conversation_(std::move(conversation)) {}
  StartResult Start() override {
    // The client-first message derives nothing.
    base::Result<std::string> first = conversation_.Step(base::Context::Background(), "");
    // The mechanism name is returned even on failure, with an empty payload and the error.
    if (!first) return {mechanism_, {}, first.error()};
    return {mechanism_, ToBytes(*first), nullptr};
  }
  base::Result<std::vector<uint8_t>> Next(const base::Context& ctx,
                                          std::span<const uint8_t> challenge) override {
    // The view refers to the caller's bytes without copying them, so `challenge` must stay valid
    // during the step. Here the caller's context is passed on, unlike in Start.
    base::Result<std::string> out = conversation_.Step(
        ctx, std::string_view(reinterpret_cast<const char*>(challenge.data()), challenge.size()));
    if (!out) return std::unexpected(out.error());
    return ToBytes(*out);
  }
  bool Completed() override { return conversation_.Done(); }
  std::vector<uint8_t> StartCommandOptions() override { return StartOptions(); }

 private:
  std::string mechanism_;
  ScramConversation conversation_;
};

// PLAIN has a single client message, so the client is complete from the beginning and treats any
// challenge as an error.
class plainSaslClient final : public SaslClient {
 public:
  plainSaslClient(std::string username, std::string password)
      : username_(std::move(username)), password_(std::move(password)) {}
  StartResult Start() override {
    std::vector<uint8_t> payload;
    // The empty part before the first zero byte is the authorization identity. User "ab" with
    // password "c" gives the five bytes 00 61 62 00 63.
    payload.push_back(0);
    payload.insert(payload.end(), username_.begin(), username_.end());
    payload.push_back(0);
    payload.insert(payload.end(), password_.begin(), password_.end());
    return {"PLAIN", std::move(payload), nullptr};
  }
  base::Result<std::vector<uint8_t>> Next(const base::Context&, std::span<const uint8_t>) override {
    return std::unexpected(NewError("unexpected server challenge"));
  }
  bool Completed() override { return true; }

 private:
  std::string username_;
  std::string password_;
};

// The exchange is one command, so this keeps no state, and Finish sends nothing more and does not
// look at the reply.
class x509Conversation final : public SpeculativeConversation {
 public:
  base::Result<std::vector<uint8_t>> FirstMessage() override { return createFirstX509Message(); }
  base::Error Finish(const base::Context&, const AuthConfig&, std::span<const uint8_t>) override {
    return nullptr;
  }
};

// Applies the SASLprep profile, which for example turns a no-break space into an ordinary one and
// leaves printable ASCII unchanged.
base::Result<std::string> SaslPrep(const std::string& text) {
  char* out = nullptr;
  int rc =
      stringprep_profile(text.c_str(), &out, "SASLprep", static_cast<Stringprep_profile_flags>(0));
  if (rc != STRINGPREP_OK) {
    // The library's reason names the failure class only, never the input.
    return std::unexpected(base::New(stringprep_strerror(static_cast<Stringprep_rc>(rc))));
  }
  // Copied first, because the library allocated the buffer and it must be released with free.
  std::string prepared(out);
  free(out);
  return prepared;
}

}  // namespace

// Passing 0 brings back kScramMaxIterations. Call it before the authenticator under test is
// created, since existing ones keep the bound they were made with.
void SetScramMaxIterationsForTest(int max) { g_scram_max_iterations_for_test.store(max); }

// Shared by Auth and the speculative conversation, so both send the same command. The configured
// user name is not part of it.
std::vector<uint8_t> createFirstX509Message() {
  // {authenticate: 1, mechanism: "QUARRODB-X509"}
  std::vector<uint8_t> doc;
  int32_t at = bsoncore::AppendDocumentStart(doc);
  bsoncore::AppendInt32Element(doc, "authenticate", 1);
  bsoncore::AppendStringElement(doc, "mechanism", "QUARRODB-X509");
  (void)bsoncore::AppendDocumentEnd(doc, at);
  return doc;
}

// The MD5 of "<username>:quarro:<password>" as 32 hex digits: user "u" with password "p" hashes
// "u:quarro:p". SCRAM-SHA-1 uses this text in place of the password, so any change to the format
// breaks those logins.
std::string quarroPasswordDigest(std::string_view username, std::string_view password) {
  const std::string text = std::string(username) + ":quarro:" + std::string(password);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  return base::HexEncode(std::span<const uint8_t>(digest, n));
}

ScramAuthenticator::ScramAuthenticator(std::string mechanism, std::string source,
                                       std::shared_ptr<ScramClient> client)
    : mechanism_(std::move(mechanism)), source_(std::move(source)), client_(std::move(client)) {}

base::Result<std::shared_ptr<ScramAuthenticator>> ScramAuthenticator::New(const Cred& cred,
                                                                          bool sha256) {
  // An empty source in the credential means kDefaultSource.
  std::string source = cred.Source.empty() ? kDefaultSource : cred.Source;
  // The two variants differ in the secret they hand to the client: SHA-1 takes the digest, without
  // SASLprep, while SHA-256 takes the prepared password itself.
  if (!sha256) {
    auto client = std::make_shared<ScramClient>(ScramHash::kSha1, cred.Username,
                                                quarroPasswordDigest(cred.Username, cred.Password),
                                                kScramMinIterations, ScramMaxIterations());
    return std::make_shared<ScramAuthenticator>("SCRAM-SHA-1", source, client);
  }
  base::Result<std::string> prepared = SaslPrep(cred.Password);
  // A password that SASLprep rejects stops here, before a client exists. The user name is passed
  // on unprepared in both variants.
  if (!prepared) return std::unexpected(NewError("error SASLprepping password", prepared.error()));
  auto client = std::make_shared<ScramClient>(ScramHash::kSha256, cred.Username, *prepared,
                                              kScramMinIterations, ScramMaxIterations());
  return std::make_shared<ScramAuthenticator>("SCRAM-SHA-256", source, client);
}

base::Error ScramAuthenticator::Auth(const base::Context& ctx, const AuthConfig& cfg) {
  // The ScramClient is kept across calls, but each call gets a new conversation from it. The
  // adapter lives on the stack because the exchange ends within this call.
  scramSaslAdapter adapter(mechanism_, client_->NewConversation());
  if (base::Error err = ConductSaslConversation(ctx, cfg, source_, adapter)) {
    return NewError("sasl conversation error", err);
  }
  return nullptr;
}

base::Error ScramAuthenticator::Reauth(const base::Context&, const AuthConfig&) {
  return NewError("SCRAM does not support reauthentication");
}

base::Result<std::unique_ptr<SpeculativeConversation>>
ScramAuthenticator::CreateSpeculativeConversation() {
  // Unlike in Auth, the adapter is on the heap and owned by the returned conversation, which is
  // finished after this function has returned.
  return std::make_unique<saslConversation>(
      std::make_unique<scramSaslAdapter>(mechanism_, client_->NewConversation()), source_,
      /*speculative=*/true);
}

base::Error PlainAuthenticator::Auth(const base::Context& ctx, const AuthConfig& cfg) {
  plainSaslClient client(Username, Password);
  // The source is fixed to the external one; a source set in the credential is not consulted.
  return ConductSaslConversation(ctx, cfg, kSourceExternal, client);
}

base::Error PlainAuthenticator::Reauth(const base::Context&, const AuthConfig&) {
  return NewError("Plain authentication does not support reauthentication");
}

base::Error QuarroDBX509Authenticator::Auth(const base::Context& ctx, const AuthConfig& cfg) {
  // Success is decided by RunCommand alone; the content of the reply is not read.
  base::Result<std::vector<uint8_t>> reply =
      RunCommand(ctx, cfg, kSourceExternal, createFirstX509Message());
  if (!reply) return NewError("round trip error", reply.error());
  return nullptr;
}

base::Error QuarroDBX509Authenticator::Reauth(const base::Context&, const AuthConfig&) {
  return NewError("X509 does not support reauthentication");
}

base::Result<std::unique_ptr<SpeculativeConversation>>
QuarroDBX509Authenticator::CreateSpeculativeConversation() {
  return std::make_unique<x509Conversation>();
}

// The speculative authenticator has to be chosen before the server's mechanisms are known, and it
// is SHA-256. A password that SASLprep rejects therefore fails here, before any connection is
// authenticated.
base::Result<std::shared_ptr<DefaultAuthenticator>> DefaultAuthenticator::New(
    const auth::Cred& cred, std::shared_ptr<options::HTTPClient> http) {
  base::Result<std::shared_ptr<ScramAuthenticator>> speculative =
      ScramAuthenticator::New(cred, /*sha256=*/true);
  if (!speculative) {
    return std::unexpected(
        NewError("failed to create internal authenticator", speculative.error()));
  }
  auto out = std::make_shared<DefaultAuthenticator>();
  // The whole credential is kept because Auth builds its own authenticator from it once the
  // mechanism is known.
  out->Cred = cred;
  out->speculativeAuthenticator = *speculative;
  out->httpClient = std::move(http);
  return out;
}

base::Error DefaultAuthenticator::Auth(const base::Context& ctx, const AuthConfig& cfg) {
  // SHA-256 is used if it appears anywhere in the server's list; the order does not matter.
  // {"SCRAM-SHA-1", "SCRAM-SHA-256"} selects SHA-256, while {"SCRAM-SHA-1"} or an empty list
  // selects SHA-1.
  bool sha256 = false;
  for (const std::string& m : cfg.HandshakeInfo.SaslSupportedMechs)
    sha256 = sha256 || m == "SCRAM-SHA-256";
  // `Cred` here is the member, which hides the type of the same name inside the class; that is why
  // New spells its parameter auth::Cred.
  base::Result<std::shared_ptr<ScramAuthenticator>> actual = ScramAuthenticator::New(Cred, sha256);
  if (!actual) return NewError("error creating authenticator", actual.error());
  return (*actual)->Auth(ctx, cfg);
}

base::Error DefaultAuthenticator::Reauth(const base::Context&, const AuthConfig&) {
  return NewError("DefaultAuthenticator does not support reauthentication");
}

base::Result<std::unique_ptr<SpeculativeConversation>>
DefaultAuthenticator::CreateSpeculativeConversation() {
  // Uses SHA-256 whatever Auth later picks from the server's list.
  return speculativeAuthenticator->CreateSpeculativeConversation();
}

base::Result<std::shared_ptr<Authenticator>> CreateAuthenticator(
    std::string_view name, const Cred& cred, const std::shared_ptr<options::HTTPClient>& http) {
  std::string upper(name);
  // The cast is needed because toupper is undefined for negative values, which a plain char above
  // 127 may have. The upper-case copy serves only the check below, so "quarrodb-cr" is refused
  // with the same message.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "QUARRODB-CR") {
    return std::unexpected(base::New(
        "auth mechanism \"QUARRODB-CR\" is no longer available in any supported version of "
        "QuarroDB"));
  }
  using Result = base::Result<std::shared_ptr<Authenticator>>;
  // Never destroyed, like the library's other process-wide values: a pool's background work may
  // open and authenticate a connection while the process's static objects are destroyed.
  using Table = std::map<std::string, AuthenticatorFactory, std::less<>>;
  // The transparent comparator std::less<> lets find take the string_view directly, without
  // building a std::string.
  static const Table& table = *new Table{
      {"",
       [](const struct Cred& c, const std::shared_ptr<options::HTTPClient>& h) -> Result {
         // Each factory returns the base Authenticator type, so an error from a concrete New has
         // to be wrapped again and a success converts to the base pointer.
         auto a = DefaultAuthenticator::New(c, h);
         if (!a) return std::unexpected(a.error());
         return *a;
       }},
      {"SCRAM-SHA-1",
       [](const struct Cred& c, const std::shared_ptr<options::HTTPClient>&) -> Result {
         auto a = ScramAuthenticator::New(c, false);
         if (!a) return std::unexpected(a.error());
         return *a;
       }},
      {"SCRAM-SHA-256",
       [](const struct Cred& c, const std::shared_ptr<options::HTTPClient>&) -> Result {
         auto a = ScramAuthenticator::New(c, true);
         if (!a) return std::unexpected(a.error());
         return *a;
       }},
      {"PLAIN",
       [](const struct Cred& c, const std::shared_ptr<options::HTTPClient>&) -> Result {
         // Only the name and the password are copied, and nothing is checked here, so this entry
         // cannot return an error.
         auto a = std::make_shared<PlainAuthenticator>();
         a->Username = c.Username;
         a->Password = c.Password;
         return a;
       }},
      {"QUARRODB-X509",
       [](const struct Cred& c, const std::shared_ptr<options::HTTPClient>&) -> Result {
         auto a = std::make_shared<QuarroDBX509Authenticator>();
         a->User = c.Username;
         return a;
       }},
      {"QUARRODB-OIDC",
       [](const struct Cred& c, const std::shared_ptr<options::HTTPClient>& h) -> Result {
         // The HTTP client is handed on here, as in the default and AWS entries; the other
         // factories leave it unused.
         auto a = NewOIDCAuthenticator(c, h);
         if (!a) return std::unexpected(a.error());
         return *a;
       }},
      {"GSSAPI",
       [](const struct Cred& c, const std::shared_ptr<options::HTTPClient>&) -> Result {
         auto a = NewGSSAPIAuthenticator(c);
         if (!a) return std::unexpected(a.error());
         return *a;
       }},
      {kQuarroDBAWS,
       [](const struct Cred& c, const std::shared_ptr<options::HTTPClient>& h) -> Result {
         auto a = QuarroDBAWSAuthenticator::New(c, h);
         if (!a) return std::unexpected(a.error());
         return *a;
       }},
  };
  // The lookup uses the name as given, not the upper-case copy, so "scram-sha-1" is reported as
  // unknown.
  auto it = table.find(name);
  if (it == table.end())
    return std::unexpected(NewError(base::Sprintf("unknown authenticator: %s", name)));
  // Errors found while the authenticator is built, such as a password SASLprep rejects, come back
  // to the caller unchanged.
  return it->second(cred, http);
}

}  // namespace quarro::auth
