// The QUARRODB-OIDC mechanism: an OpenID Connect access token from a callback (the application's
// machine or human callback, or a built-in one for Azure, GCP or Kubernetes chosen by the
// "ENVIRONMENT" property) handed to the server against "$external". One authenticator serves
// every connection of a client and caches the last token; a rejected or reauthentication-demanded
// token is invalidated and a new one fetched. Safe to use from many connections at once: the cache
// is guarded by one mutex, held across a callback so at most one callback runs per client.
//
//   auto a = NewOIDCAuthenticator(cred, http);
//   base::Error err = (*a)->Auth(ctx, cfg);

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "quarro-driver/driver/auth/auth.h"

namespace quarro::options {
struct OIDCArgs;
struct OIDCCredential;
}  // namespace quarro::options

namespace quarro::auth {

inline constexpr const char* kOIDCMechanism = "QUARRODB-OIDC";

// One compiled ALLOWED_HOSTS expression (PCRE2) with its pattern text. Immutable; safe to match
// from many threads (each match uses its own match data).
class HostPattern {
 public:
  // The compiler's error text on failure.
  [[nodiscard]] static base::Result<std::shared_ptr<const HostPattern>> Compile(
      const std::string& pattern);
  ~HostPattern();
  HostPattern(const HostPattern&) = delete;
  HostPattern& operator=(const HostPattern&) = delete;

  bool Match(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  HostPattern(std::string pattern, void* code) : pattern_(std::move(pattern)), code_(code) {}
  std::string pattern_;
  void* code_;  // pcre2_code_8*, owned
};

// Each glob as an anchored expression: "." -> "[.]", then "*" -> ".*", then "^" ... "(:\d+)?$".
[[nodiscard]] base::Result<std::vector<std::shared_ptr<const HostPattern>>> createPatternsForGlobs(
    const std::vector<std::string>& globs);

class OIDCAuthenticator final : public Authenticator, public SpeculativeAuthenticator {
 public:
  OIDCAuthenticator(std::string user_name, std::shared_ptr<options::HTTPClient> http,
                    std::map<std::string, std::string> props, OIDCCallback machine,
                    OIDCCallback human);

  base::Error Auth(const base::Context& ctx, const AuthConfig& cfg) override;
  base::Error Reauth(const base::Context& ctx, const AuthConfig& cfg) override;
  base::Result<std::unique_ptr<SpeculativeConversation>> CreateSpeculativeConversation() override;

  // Stores token in the cache; the generation is not changed.
  void SetAccessToken(std::string token) EXCLUDES(mu);

  // Reads of the cache, for tests.
  std::string AccessTokenForTest() EXCLUDES(mu);
  uint64_t TokenGenIDForTest() EXCLUDES(mu);

  // Under mu_, with the callback run while it is held: the cached token, else a new one.
  [[nodiscard]] base::Result<std::string> getAccessToken(const base::Context& ctx,
                                                         qnet::Connection* conn, OIDCArgs args,
                                                         const OIDCCallback& callback) EXCLUDES(mu);
  // Clears the cached token unless a newer one was fetched since conn's.
  void invalidateAccessToken(qnet::Connection* conn) EXCLUDES(mu);
  [[nodiscard]] base::Error validateConnectionAddressWithAllowedHosts(qnet::Connection* conn) const;
  // The built-in machine callback named by "ENVIRONMENT"; an empty callback when none is named.
  [[nodiscard]] base::Result<OIDCCallback> providerCallback() const;
  [[nodiscard]] base::Error setAllowedHosts();

  const std::string& userName() const { return userName_; }

 private:
  base::Error doAuthHuman(const base::Context& ctx, const AuthConfig& cfg,
                          const OIDCCallback& callback, std::optional<IDPInfo> idp_info,
                          std::optional<std::string> refresh_token);
  base::Error doAuthMachine(const base::Context& ctx, const AuthConfig& cfg,
                            const OIDCCallback& callback);

  // Constant after construction.
  const std::map<std::string, std::string> AuthMechanismProperties;
  const OIDCCallback OIDCMachineCallback;
  const OIDCCallback OIDCHumanCallback;
  std::vector<std::shared_ptr<const HostPattern>> allowedHosts;  // set once by the factory
  const std::string userName_;
  const std::shared_ptr<options::HTTPClient> httpClient;

  base::Mutex mu;
  std::string accessToken GUARDED_BY(mu);  // empty: none cached
  std::optional<std::string> refreshToken GUARDED_BY(mu);
  std::optional<IDPInfo> idpInfo GUARDED_BY(mu);
  uint64_t tokenGenID GUARDED_BY(mu) = 0;
};

// The factory of the "QUARRODB-OIDC" table entry.
[[nodiscard]] base::Result<std::shared_ptr<OIDCAuthenticator>> NewOIDCAuthenticator(
    const Cred& cred, std::shared_ptr<options::HTTPClient> http);

// The server's reply to the principal step: issuer, clientId and requestScopes of the identity
// provider; other keys are ignored. Fails for a document that does not validate or a field of the
// wrong type.
[[nodiscard]] base::Result<IDPInfo> DecodeIDPInfo(std::span<const uint8_t> payload);

// The payloads: {jwt: token}, and {n: user} ({} for an empty user).
std::vector<uint8_t> jwtStepRequest(std::string_view token);
std::vector<uint8_t> principalStepRequest(std::string_view user_name);

// The built-in callbacks. Azure and GCP ask their metadata endpoint over plain HTTP.
OIDCCallback getAzureOIDCCallback(std::string user_name, std::string resource,
                                  std::shared_ptr<options::HTTPClient> http);
OIDCCallback getGCPOIDCCallback(std::string resource, std::shared_ptr<options::HTTPClient> http);
base::Result<std::optional<OIDCCredential>> k8sOIDCCallback(const base::Context& ctx,
                                                            const OIDCArgs& args);

// Where the Azure and GCP callbacks send their requests: "http://host:port" without a path.
// Both default to the link-local metadata address. Tests point them at loopback servers; a
// callback reads them when it is made.
void SetOIDCMetadataBaseURLsForTest(std::string azure, std::string gcp);

// Query-component escaping: letters, digits and "-_.~" kept, blank as "+", all else %XX.
std::string QueryEscape(std::string_view s);

// The client's OIDC callback as the mechanism calls it: the same context, the same three
// arguments, and its credential and error unchanged. An empty callback stays empty.
using ClientOIDCCallback = std::function<base::Result<std::optional<options::OIDCCredential>>(
    const base::Context&, const options::OIDCArgs&)>;
OIDCCallback ConvertOIDCCallback(ClientOIDCCallback callback);

}  // namespace quarro::auth
