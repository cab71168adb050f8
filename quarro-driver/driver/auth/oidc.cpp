// The OIDC authenticator: the token cache with its generations, the machine and human flows, and
// the two SASL clients.

#include "quarro-driver/driver/auth/oidc.h"

// Logs connections in with an access token taken from a shared cache or from a callback. Auth
// tries the cached token first; if that fails it invalidates it, pauses, and turns to the human
// flow, the application's machine callback or a built-in provider, in that order. Both flows get
// tokens through getAccessToken, which fills the cache under mu and stamps the connection with the
// new token's generation. invalidateAccessToken compares that stamp with the current generation,
// so a late rejection of an old token leaves its replacement alone. The width must be defined
// before pcre2.h is included, because it selects the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cctype>
#include <chrono>

#include "base/clock.h"
#include "base/format.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/auth/sasl.h"

namespace quarro::auth {
namespace {

// Bounds the human flow as a whole: doAuthHuman runs both the callback and the SASL exchange under
// it.
constexpr auto humanCallbackTimeout = std::chrono::seconds(300);
constexpr auto machineCallbackTimeout = std::chrono::seconds(60);
// Auth waits this long between dropping a failed token and asking for another.
constexpr auto invalidateSleepTimeout = std::chrono::milliseconds(100);
constexpr int apiVersion = 1;

// The hosts the human flow may send tokens to when ALLOWED_HOSTS is not given. The IPv6 loopback
// also matches in the bracketed form addresses take when they carry a port.
const char* const kDefaultAllowedHosts[] = {
    R"(^.*[.]quarrodb[.]net(:\d+)?$)",
    R"(^.*[.]quarrodb-qa[.]net(:\d+)?$)",
    R"(^.*[.]quarrodb-dev[.]net(:\d+)?$)",
    R"(^.*[.]quarrodbgov[.]net(:\d+)?$)",
    R"(^localhost(:\d+)?$)",
    R"(^127[.]0[.]0[.]1(:\d+)?$)",
    R"(^(::1|\[::1\](:\d+)?)$)",
    R"(^.*[.]quarrodb[.]com(:\d+)?$)",
};

// Yields 0 when there is no connection or describer. The first fetched token gets generation 1, so
// 0 stands for "unknown".
uint64_t GenOf(qnet::Connection* conn) {
  return conn != nullptr && conn->describer() != nullptr ? conn->describer()->OIDCTokenGenID() : 0;
}
// Does nothing without a describer, so a token can still be fetched; GenOf then reports 0 for that
// connection.
void SetGen(qnet::Connection* conn, uint64_t gen) {
  if (conn != nullptr && conn->describer() != nullptr) conn->describer()->SetOIDCTokenGenID(gen);
}

// Puts the token in the first message, so the server has nothing left to ask. It serves cached
// tokens, freshly fetched ones and speculative logins alike.
class oidcOneStep final : public SaslClient {
 public:
  oidcOneStep(std::string user_name, std::string access_token)
      : userName(std::move(user_name)), accessToken(std::move(access_token)) {}
  StartResult Start() override { return {kOIDCMechanism, jwtStepRequest(accessToken), nullptr}; }
  // A challenge that needs an answer does not belong to the one-message exchange, so it ends the
  // login with an error.
  base::Result<std::vector<uint8_t>> Next(const base::Context&, std::span<const uint8_t>) override {
    return std::unexpected(NewError("unexpected step in OIDC authentication"));
  }
  bool Completed() override { return true; }

 private:
  std::string userName;
  std::string accessToken;
};

// The human flow uses this while the identity provider is still unknown: Start sends the user
// name, the server replies with the provider's details, and Next hands them to the callback and
// answers with the token. The authenticator and callback are held by reference and must outlive
// the conversation.
class oidcTwoStep final : public SaslClient {
 public:
  oidcTwoStep(qnet::Connection* conn, OIDCAuthenticator& oa, const OIDCCallback& callback)
      : conn(conn), oa(oa), callback_(callback) {}
  StartResult Start() override {
    return {kOIDCMechanism, principalStepRequest(oa.userName()), nullptr};
  }
  base::Result<std::vector<uint8_t>> Next(const base::Context& ctx,
                                          std::span<const uint8_t> challenge) override {
    base::Result<IDPInfo> info = DecodeIDPInfo(challenge);
    if (!info)
      return std::unexpected(base::Errorf("error unmarshaling BSON document: %w", info.error()));
    // With no refresh token in the arguments, getAccessToken goes straight to a full callback run.
    // If another connection has cached a token in the meantime, that one is returned and these
    // details go unused.
    OIDCArgs args{.Version = apiVersion, .IDPInfo = *info, .RefreshToken = std::nullopt};
    base::Result<std::string> token = oa.getAccessToken(ctx, conn, std::move(args), callback_);
    if (!token) return std::unexpected(token.error());
    return jwtStepRequest(*token);
  }
  bool Completed() override { return true; }

 private:
  qnet::Connection* conn;
  OIDCAuthenticator& oa;
  const OIDCCallback& callback_;
};

base::Error RunOneStep(const base::Context& ctx, const AuthConfig& cfg, const std::string& user,
                       const std::string& token) {
  oidcOneStep client(user, token);
  return ConductSaslConversation(ctx, cfg, kSourceExternal, client);
}

}  // namespace

// Missing keys are no error and leave their fields at the defaults. If issuer or clientId is
// repeated the last value wins, while a repeated requestScopes adds to the list.
base::Result<IDPInfo> DecodeIDPInfo(std::span<const uint8_t> payload) {
  bsoncore::Document doc(payload);
  if (base::Error err = doc.Validate()) return std::unexpected(err);
  base::Result<std::vector<bsoncore::Element>> elements = doc.Elements();
  if (!elements) return std::unexpected(elements.error());
  IDPInfo info;
  for (const bsoncore::Element& el : *elements) {
    std::string key = el.Key();
    bsoncore::Value v = el.Value();
    if (key == "issuer" || key == "clientId") {
      std::optional<std::string> s = v.StringValueOK();
      if (!s) return std::unexpected(base::Errorf("cannot decode %s as a string", key));
      (key == "issuer" ? info.Issuer : info.ClientID) = *s;
    } else if (key == "requestScopes") {
      std::optional<bsoncore::Array> arr = v.ArrayOK();
      if (!arr) return std::unexpected(base::New("cannot decode requestScopes as an array"));
      base::Result<std::vector<bsoncore::Value>> values = arr->Values();
      if (!values) return std::unexpected(values.error());
      for (const bsoncore::Value& sv : *values) {
        std::optional<std::string> s = sv.StringValueOK();
        if (!s) return std::unexpected(base::New("cannot decode requestScopes as strings"));
        info.RequestScopes.push_back(*s);
      }
    }
  }
  return info;
}

base::Result<std::shared_ptr<const HostPattern>> HostPattern::Compile(const std::string& pattern) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  // Without PCRE2_DOLLAR_ENDONLY a "$" also matches before a final newline, so "localhost\n" would
  // pass the localhost pattern.
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 PCRE2_DOLLAR_ENDONLY | PCRE2_UTF, &code, &offset, nullptr);
  if (re == nullptr) {
    PCRE2_UCHAR text[256];
    pcre2_get_error_message(code, text, sizeof text);
    return std::unexpected(base::Errorf("error parsing regexp: %s at offset %d: `%s`",
                                        reinterpret_cast<const char*>(text),
                                        static_cast<int64_t>(offset), pattern));
  }
  // The constructor is private, which rules out make_shared. The new object owns re from here on
  // and its destructor frees it.
  return std::shared_ptr<const HostPattern>(new HostPattern(pattern, re));
}

HostPattern::~HostPattern() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

bool HostPattern::Match(std::string_view text) const {
  auto* re = static_cast<pcre2_code*>(code_);
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  int rc =
      pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, nullptr);
  pcre2_match_data_free(md);
  // Negative codes cover errors as well as a plain mismatch, for example a text that is not valid
  // UTF-8, so an error counts as no match.
  return rc >= 0;
}

base::Result<std::vector<std::shared_ptr<const HostPattern>>> createPatternsForGlobs(
    const std::vector<std::string>& globs) {
  std::vector<std::shared_ptr<const HostPattern>> out;
  for (const std::string& glob : globs) {
    std::string dotted;
    // Dots must be replaced before stars: "*.example.com" becomes "*[.]example[.]com" and then
    // ".*[.]example[.]com". In the other order the dot of each ".*" would itself be turned into
    // "[.]".
    for (char c : glob) dotted += c == '.' ? std::string("[.]") : std::string(1, c);
    std::string starred;
    for (char c : dotted) starred += c == '*' ? std::string(".*") : std::string(1, c);
    base::Result<std::shared_ptr<const HostPattern>> p =
        HostPattern::Compile("^" + starred + R"((:\d+)?$)");
    // One glob that does not compile fails the whole list.
    if (!p) return std::unexpected(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

// For the token "abc" the result is 18 bytes: 4 for the document length, 1 for the type, 4 for
// "jwt" and its NUL, 4 for the string length, 4 for "abc" and its NUL, and 1 terminator.
std::vector<uint8_t> jwtStepRequest(std::string_view token) {
  std::vector<uint8_t> doc;
  int32_t at = bsoncore::AppendDocumentStart(doc);
  bsoncore::AppendStringElement(doc, "jwt", token);
  (void)bsoncore::AppendDocumentEnd(doc, at);
  return doc;
}

std::vector<uint8_t> principalStepRequest(std::string_view user_name) {
  std::vector<uint8_t> doc;
  int32_t at = bsoncore::AppendDocumentStart(doc);
  // An empty name leaves the element out instead of sending an empty string; the result is then
  // the five-byte empty document, a length and a terminator.
  if (!user_name.empty()) bsoncore::AppendStringElement(doc, "n", user_name);
  (void)bsoncore::AppendDocumentEnd(doc, at);
  return doc;
}

OIDCAuthenticator::OIDCAuthenticator(std::string user_name,
                                     std::shared_ptr<options::HTTPClient> http,
                                     std::map<std::string, std::string> props, OIDCCallback machine,
                                     OIDCCallback human)
    : AuthMechanismProperties(std::move(props)),
      OIDCMachineCallback(std::move(machine)),
      OIDCHumanCallback(std::move(human)),
      userName_(std::move(user_name)),
      httpClient(std::move(http)) {}

// The factory calls this before the authenticator is shared, which is why allowedHosts needs no
// lock. A given property replaces the default list and does not add to it.
base::Error OIDCAuthenticator::setAllowedHosts() {
  auto it = AuthMechanismProperties.find("ALLOWED_HOSTS");
  if (it == AuthMechanismProperties.end()) {
    allowedHosts.clear();
    for (const char* p : kDefaultAllowedHosts) {
      base::Result<std::shared_ptr<const HostPattern>> re = HostPattern::Compile(p);
      if (!re) return re.error();
      allowedHosts.push_back(std::move(*re));
    }
    return nullptr;
  }
  std::vector<std::string> globs;
  const std::string& value = it->second;
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    // For "a.com,b.com" the first comma is at 5, giving substr(0, 5); start becomes 6, no further
    // comma is found, and the rest of the string is the last glob. Blanks around a comma stay part
    // of the glob.
    globs.push_back(value.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  base::Result<std::vector<std::shared_ptr<const HostPattern>>> patterns =
      createPatternsForGlobs(globs);
  if (!patterns) return patterns.error();
  allowedHosts = std::move(*patterns);
  return nullptr;
}

// One matching pattern is enough, and an empty list refuses every address. The error lists the
// patterns in their expanded form, not the globs as they were given.
base::Error OIDCAuthenticator::validateConnectionAddressWithAllowedHosts(
    qnet::Connection* conn) const {
  std::string address =
      conn != nullptr && conn->describer() != nullptr ? conn->describer()->Address() : "";
  for (const auto& re : allowedHosts) {
    if (re->Match(address)) return nullptr;
  }
  std::string list = "[";
  for (size_t i = 0; i < allowedHosts.size(); ++i) {
    if (i > 0) list += " ";
    list += allowedHosts[i]->pattern();
  }
  list += "]";
  return NewError(
      base::Sprintf("address %q not allowed by %q: %v", address, "ALLOWED_HOSTS", list));
}

void OIDCAuthenticator::SetAccessToken(std::string token) {
  base::MutexLock lock(mu);
  accessToken = std::move(token);
}

std::string OIDCAuthenticator::AccessTokenForTest() {
  base::MutexLock lock(mu);
  return accessToken;
}

uint64_t OIDCAuthenticator::TokenGenIDForTest() {
  base::MutexLock lock(mu);
  return tokenGenID;
}

// The callback runs with mu held, so it must not call methods of this authenticator that take mu.
// Other connections wait at the lock meanwhile.
base::Result<std::string> OIDCAuthenticator::getAccessToken(const base::Context& ctx,
                                                            qnet::Connection* conn, OIDCArgs args,
                                                            const OIDCCallback& callback) {
  base::MutexLock lock(mu);
  // Connections that waited while another one fetched a token return here without a callback run
  // of their own.
  if (!accessToken.empty()) return accessToken;

  // With a refresh token the callback may run twice: first with the token, then without it if that
  // yields an error or no credential. idpInfo is left alone on success, because the refresh was
  // made with the details already known.
  if (args.RefreshToken) {
    base::Result<std::optional<OIDCCredential>> cred = callback(ctx, args);
    if (cred && *cred) {
      accessToken = (*cred)->AccessToken;
      ++tokenGenID;
      SetGen(conn, tokenGenID);
      refreshToken = (*cred)->RefreshToken;
      return accessToken;
    }
    // A refresh that fails is not reported: a full callback run follows.
    refreshToken.reset();
    // The second run must not see the refresh token that just failed, so that the callback obtains
    // a token from scratch.
    args.RefreshToken.reset();
  }

  base::Result<std::optional<OIDCCredential>> cred = callback(ctx, args);
  if (!cred) return std::unexpected(cred.error());
  // A callback can succeed and still give no credential; that has to become an error, since there
  // is no token to send.
  if (!*cred) {
    return std::unexpected(
        NewError("OIDC callback returned nil credential with no specified error"));
  }
  accessToken = (*cred)->AccessToken;
  ++tokenGenID;
  SetGen(conn, tokenGenID);
  refreshToken = (*cred)->RefreshToken;
  // Kept for the next human login, which can then skip the principal step. The machine flow passes
  // no details and so stores none.
  idpInfo = args.IDPInfo;
  return accessToken;
}

void OIDCAuthenticator::invalidateAccessToken(qnet::Connection* conn) {
  base::MutexLock lock(mu);
  uint64_t gen = GenOf(conn);
  // Say two connections logged in with generation 3 and both are rejected. The first finds 3 >= 3
  // and clears the token, and its new fetch makes generation 4. The second finds 3 < 4 and leaves
  // the new token in place. With generation 0 nothing is known about the token's age, so it is
  // cleared.
  if (gen == 0 || gen >= tokenGenID) {
    accessToken.clear();
    SetGen(conn, 0);
  }
}

base::Error OIDCAuthenticator::Auth(const base::Context& ctx, const AuthConfig& cfg) {
  std::string token;
  std::optional<std::string> refresh;
  std::optional<IDPInfo> info;
  {
    // The copies let the lock go before any network traffic. It must be released here anyway,
    // because invalidateAccessToken and getAccessToken take mu themselves.
    base::MutexLock lock(mu);
    token = accessToken;
    refresh = refreshToken;
    info = idpInfo;
  }
  if (!token.empty()) {
    // A rejected cached token is never reported: the callbacks get their turn.
    if (!RunOneStep(ctx, cfg, userName_, token)) return nullptr;
    invalidateAccessToken(cfg.Connection);
    (void)ctx.clock().SleepFor(ctx, invalidateSleepTimeout);
  }
  // A human callback takes precedence over a machine callback, and the built-in provider is
  // consulted only when the application gave neither.
  if (OIDCHumanCallback) {
    return doAuthHuman(ctx, cfg, OIDCHumanCallback, std::move(info), std::move(refresh));
  }
  OIDCCallback machine = OIDCMachineCallback;
  if (!machine) {
    base::Result<OIDCCallback> provider = providerCallback();
    if (!provider)
      return base::Errorf("error getting built-in OIDC provider: %w", provider.error());
    machine = std::move(*provider);
  }
  // Still empty when there is no callback and no ENVIRONMENT property, which leads to the error
  // below.
  if (machine) return doAuthMachine(ctx, cfg, machine);
  return NewError("no OIDC callback provided");
}

base::Error OIDCAuthenticator::Reauth(const base::Context& ctx, const AuthConfig& cfg) {
  // This has to come first, or Auth would offer the same token again. A newer token fetched
  // through another connection survives the call, and Auth then tries that one.
  invalidateAccessToken(cfg.Connection);
  return Auth(ctx, cfg);
}

base::Error OIDCAuthenticator::doAuthHuman(const base::Context& ctx, const AuthConfig& cfg,
                                           const OIDCCallback& callback,
                                           std::optional<IDPInfo> idp_info,
                                           std::optional<std::string> refresh_token) {
  // The check comes before the callback, so this flow asks nobody to log in for a host that is not
  // on the list.
  if (base::Error err = validateConnectionAddressWithAllowedHosts(cfg.Connection)) return err;
  auto [sub, cancel] = base::WithTimeout(ctx, humanCallbackTimeout);
  base::Error result;
  // Known provider details allow the one-message login, with the refresh token if there is one.
  // Otherwise the server has to be asked for them first.
  if (idp_info) {
    OIDCArgs args{.Version = apiVersion,
                  .IDPInfo = std::move(idp_info),
                  .RefreshToken = std::move(refresh_token)};
    base::Result<std::string> token =
        getAccessToken(sub, cfg.Connection, std::move(args), callback);
    result = token ? RunOneStep(sub, cfg, userName_, *token) : token.error();
  } else {
    oidcTwoStep client(cfg.Connection, *this, callback);
    result = ConductSaslConversation(sub, cfg, kSourceExternal, client);
  }
  // Both branches have finished with sub by now; cancelling it earlier would abort the exchange.
  cancel();
  return result;
}

base::Error OIDCAuthenticator::doAuthMachine(const base::Context& ctx, const AuthConfig& cfg,
                                             const OIDCCallback& callback) {
  base::Result<std::string> token;
  {
    // The bound covers the token fetch alone; the exchange runs under the caller's context.
    auto [sub, cancel] = base::WithTimeout(ctx, machineCallbackTimeout);
    // The arguments hold neither provider details nor a refresh token, so the callback runs at
    // most once.
    token = getAccessToken(sub, cfg.Connection, OIDCArgs{.Version = apiVersion}, callback);
    cancel();
  }
  if (!token) return token.error();
  return RunOneStep(ctx, cfg, userName_, *token);
}

base::Result<std::unique_ptr<SpeculativeConversation>>
OIDCAuthenticator::CreateSpeculativeConversation() {
  base::MutexLock lock(mu);
  // A null conversation without an error means there is nothing to send early. No callback is run
  // here to obtain a token.
  if (accessToken.empty()) return nullptr;
  // The conversation gets its own copy of the token, so a later invalidation does not change what
  // it sends.
  return std::make_unique<saslConversation>(std::make_unique<oidcOneStep>(userName_, accessToken),
                                            kSourceExternal, /*speculative=*/true);
}

// Auth asks for the callback at login time, so an unsupported environment is reported then and not
// when the authenticator is made. The names are compared exactly as written in lower case.
base::Result<OIDCCallback> OIDCAuthenticator::providerCallback() const {
  auto env = AuthMechanismProperties.find("ENVIRONMENT");
  if (env == AuthMechanismProperties.end()) return OIDCCallback();
  auto resource = AuthMechanismProperties.find("TOKEN_RESOURCE");
  const bool has_resource = resource != AuthMechanismProperties.end();
  if (env->second == "gcp") {
    if (!has_resource) {
      return std::unexpected(
          NewError(base::Sprintf("%q must be specified for GCP OIDC", "TOKEN_RESOURCE")));
    }
    return getGCPOIDCCallback(resource->second, httpClient);
  }
  if (env->second == "azure") {
    if (!has_resource) {
      return std::unexpected(
          NewError(base::Sprintf("%q must be specified for Azure OIDC", "TOKEN_RESOURCE")));
    }
    return getAzureOIDCCallback(userName_, resource->second, httpClient);
  }
  if (env->second == "k8s") return OIDCCallback(k8sOIDCCallback);
  return std::unexpected(
      base::Errorf("%q %q not supported for QUARRODB-OIDC", "ENVIRONMENT", env->second));
}

base::Result<std::shared_ptr<OIDCAuthenticator>> NewOIDCAuthenticator(
    const Cred& cred, std::shared_ptr<options::HTTPClient> http) {
  if (!cred.Source.empty() && cred.Source != kSourceExternal) {
    return std::unexpected(NewError("QUARRODB-OIDC source must be empty or $external"));
  }
  if (!cred.Password.empty()) {
    return std::unexpected(base::Errorf("password cannot be specified for %q", kOIDCMechanism));
  }
  auto env = cred.Props.find("ENVIRONMENT");
  if (env != cred.Props.end()) {
    std::string lower = env->second;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((lower == "azure" || lower == "gcp") && !cred.Props.contains("TOKEN_RESOURCE")) {
      return std::unexpected(base::Errorf("%q must be specified for %q %q", "TOKEN_RESOURCE",
                                          env->second, "ENVIRONMENT"));
    }
    // Auth prefers an application callback to the built-in one, so giving both would leave the
    // environment without effect; the combination is refused instead.
    if ((lower == "azure" || lower == "gcp" || lower == "k8s" || lower == "test") &&
        (cred.OIDCMachineCallback || cred.OIDCHumanCallback)) {
      return std::unexpected(
          base::Errorf("OIDC callbacks are not allowed for %q %q", env->second, "ENVIRONMENT"));
    }
  }
  auto oa = std::make_shared<OIDCAuthenticator>(cred.Username, std::move(http), cred.Props,
                                                cred.OIDCMachineCallback, cred.OIDCHumanCallback);
  // Compiling the host patterns here makes a malformed ALLOWED_HOSTS fail when the authenticator
  // is created, before any login.
  if (base::Error err = oa->setAllowedHosts()) return std::unexpected(err);
  return oa;
}

}  // namespace quarro::auth
