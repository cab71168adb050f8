// The built-in OIDC machine callbacks: the Azure and GCP metadata endpoints, and the Kubernetes
// token file. Errors never carry a token or a response body.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/thread_annotations.h"
#include "quarro-driver/driver/auth/oidc.h"
#include "quarro-driver/quarro/options/client_options.h"

namespace quarro::auth {
namespace {

// The link-local metadata address both clouds answer on.
constexpr const char* kMetadataBaseURL = "http://169.254.169.254";
// The fallback when neither environment variable read by k8sOIDCCallback names a file.
constexpr const char* kServiceAccountTokenPath =
    "/var/run/secrets/kubernetes.io/serviceaccount/token";

// One mutex covers both addresses, because a test may replace them while another thread is making
// a callback.
struct MetadataBaseURLs {
  base::Mutex mu;
  std::string azure GUARDED_BY(mu) = kMetadataBaseURL;
  std::string gcp GUARDED_BY(mu) = kMetadataBaseURL;
};
// The static is initialized once even if several threads arrive together. It is never deleted, so
// it stays usable while other statics are destroyed at exit.
MetadataBaseURLs& BaseURLs() {
  static MetadataBaseURLs* urls = new MetadataBaseURLs();
  return *urls;
}

// One GET to a metadata endpoint: the status must be 200; the body is returned. `provider` names
// the endpoint in the error texts.
base::Result<std::string> MetadataGet(const base::Context& ctx, options::HTTPClient* http,
                                      const char* provider, std::string url,
                                      std::vector<httputil::Header> headers) {
  // A missing client becomes an ordinary login error here, before it would be dereferenced below.
  if (http == nullptr) {
    return std::unexpected(
        NewError(base::Sprintf("error creating http request to %s Identity Provider", provider),
                 base::New("no HTTP client")));
  }
  httputil::Request req;
  req.URL = std::move(url);
  req.Headers = std::move(headers);
  base::Result<httputil::Response> resp = http->Do(ctx, req);
  if (!resp) {
    return std::unexpected(
        NewError(base::Sprintf("error getting access token from %s Identity Provider", provider),
                 resp.error()));
  }
  // Any other status fails, including other 2xx codes. The error gives the code only.
  if (resp->StatusCode != 200) {
    return std::unexpected(NewError(
        base::Sprintf("failed to get a valid response from %s Identity Provider, http code: %d",
                      provider, static_cast<int64_t>(resp->StatusCode))));
  }
  return std::move(resp->Body);
}

// The Azure reply's two fields. A field of another type, or an expires_on that is no integer,
// fails; absent fields stay empty. The texts never quote the body.
base::Error ParseAzureReply(const std::string& body, OIDCCredential& out) {
  // With exceptions off, malformed input yields a discarded value, which is tested next.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::New("the body is not valid JSON");
  // A bare JSON null succeeds and leaves out as it was, like an object with neither field.
  if (doc.is_null()) return nullptr;
  if (!doc.is_object()) return base::New("the body is not a JSON object");
  if (auto it = doc.find("access_token"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return base::New("access_token is not a string");
    out.AccessToken = it->get<std::string>();
  }
  if (auto it = doc.find("expires_on"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return base::New("expires_on is not a string");
    const std::string text = it->get<std::string>();
    char* end = nullptr;
    errno = 0;
    long long secs = std::strtoll(text.c_str(), &end, 10);
    // strtoll stops at the first character it cannot use, so "17x" leaves end at "x" and fails.
    // Empty text needs its own test, because end then points at the terminator. errno is cleared
    // beforehand since strtoll sets it on overflow but does not reset it on success.
    if (text.empty() || *end != '\0' || errno == ERANGE) {
      return base::New("expires_on is not an integer");
    }
    out.ExpiresAt = base::Time::Unix(secs, 0);
  }
  return nullptr;
}

}  // namespace

// Auth makes a built-in callback anew whenever it needs one, so an existing authenticator picks up
// the new addresses at its next fetch.
void SetOIDCMetadataBaseURLsForTest(std::string azure, std::string gcp) {
  MetadataBaseURLs& urls = BaseURLs();
  base::MutexLock lock(urls.mu);
  urls.azure = std::move(azure);
  urls.gcp = std::move(gcp);
}

std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned so that those above 127 give valid indexes into kHex. ":" is 0x3A,
  // so its halves 3 and 10 give "%3A"; "a b:c" becomes "a+b%3Ac".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

OIDCCallback getGCPOIDCCallback(std::string resource, std::shared_ptr<options::HTTPClient> http) {
  std::string base_url;
  {
    // The address is copied under the lock and the lock released at the end of the block; the
    // callback then works from its own copy.
    MetadataBaseURLs& urls = BaseURLs();
    base::MutexLock lock(urls.mu);
    base_url = urls.gcp;
  }
  // The captured shared_ptr keeps the HTTP client alive for as long as the callback exists.
  return [resource = std::move(resource), http = std::move(http), base_url](
             const base::Context& ctx,
             const OIDCArgs&) -> base::Result<std::optional<OIDCCredential>> {
    std::string url = base_url + "/computeMetadata/v1/instance/service-accounts/default/identity" +
                      "?audience=" + QueryEscape(resource);
    // The metadata server refuses requests that lack the Metadata-Flavor header.
    base::Result<std::string> body =
        MetadataGet(ctx, http.get(), "GCP", std::move(url), {{"Metadata-Flavor", "Google"}});
    if (!body) return std::unexpected(body.error());
    // The body is the token itself and is passed on unchanged, with no expiry time.
    return OIDCCredential{.AccessToken = std::move(*body)};
  };
}

OIDCCallback getAzureOIDCCallback(std::string user_name, std::string resource,
                                  std::shared_ptr<options::HTTPClient> http) {
  std::string base_url;
  {
    MetadataBaseURLs& urls = BaseURLs();
    base::MutexLock lock(urls.mu);
    base_url = urls.azure;
  }
  // User name, resource and address are captured by value, so the callback depends on nothing its
  // maker holds.
  return [user_name = std::move(user_name), resource = std::move(resource), http = std::move(http),
          base_url](const base::Context& ctx,
                    const OIDCArgs&) -> base::Result<std::optional<OIDCCredential>> {
    std::string url = base_url + "/metadata/identity/oauth2/token?api-version=2018-02-01" +
                      "&resource=" + QueryEscape(resource);
    // The client id is escaped too: as it stands it could add query parameters.
    if (!user_name.empty()) url += "&client_id=" + QueryEscape(user_name);
    // The Metadata header is required by the Azure endpoint. Its reply is a JSON object, unlike
    // the bare token from GCP, and so needs parsing.
    base::Result<std::string> body =
        MetadataGet(ctx, http.get(), "Azure", std::move(url),
                    {{"Metadata", "true"}, {"Accept", "application/json"}});
    if (!body) return std::unexpected(body.error());
    OIDCCredential cred;
    if (base::Error err = ParseAzureReply(*body, cred)) {
      return std::unexpected(NewError("failed parsing result from Azure Identity Provider", err));
    }
    return cred;
  };
}

base::Result<std::optional<OIDCCredential>> k8sOIDCCallback(const base::Context&, const OIDCArgs&) {
  std::string path = kServiceAccountTokenPath;
  // A variable that is set but empty counts as unset. The Azure variable wins if both name a file.
  if (const char* v = std::getenv("AZURE_FEDERATED_TOKEN_FILE"); v != nullptr && *v != '\0') {
    path = v;
  } else if (const char* w = std::getenv("AWS_WEB_IDENTITY_TOKEN_FILE");
             w != nullptr && *w != '\0') {
    path = w;
  }
  // The file is opened again on every run, so a token replaced on disk is picked up at the next
  // fetch. Binary mode keeps the bytes as they are.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    base::Error cause = base::Errorf("open %s: %s", path, std::strerror(errno));
    return std::unexpected(base::Errorf("error reading OIDC token from %q: %w", path, cause));
  }
  std::ostringstream content;
  content << in.rdbuf();
  // Tests the input stream for a read error, so that a partly read file is not taken for a token.
  if (in.bad()) {
    base::Error cause = base::Errorf("read %s: %s", path, std::strerror(errno));
    return std::unexpected(base::Errorf("error reading OIDC token from %q: %w", path, cause));
  }
  return OIDCCredential{.AccessToken = content.str()};
}

OIDCCallback ConvertOIDCCallback(ClientOIDCCallback callback) {
  // Wrapping an empty callback would give a non-empty one, and the tests in Auth and
  // NewOIDCAuthenticator would then believe the application had supplied it.
  if (!callback) return {};
  return [callback = std::move(callback)](
             const base::Context& ctx,
             const OIDCArgs& args) -> base::Result<std::optional<OIDCCredential>> {
    // The client's types are distinct from the mechanism's, so each field is copied across by
    // name; a field added to either has to be added here too.
    options::OIDCArgs client_args;
    client_args.Version = args.Version;
    if (args.IDPInfo) {
      client_args.IDPInfo = options::IDPInfo{.Issuer = args.IDPInfo->Issuer,
                                             .ClientID = args.IDPInfo->ClientID,
                                             .RequestScopes = args.IDPInfo->RequestScopes};
    }
    client_args.RefreshToken = args.RefreshToken;
    base::Result<std::optional<options::OIDCCredential>> cred = callback(ctx, client_args);
    if (!cred) return std::unexpected(cred.error());
    // An absent credential is passed on as such, and getAccessToken decides what it means: a retry
    // after a refresh, otherwise an error.
    if (!*cred) return std::nullopt;
    return OIDCCredential{.AccessToken = (*cred)->AccessToken,
                          .ExpiresAt = (*cred)->ExpiresAt,
                          .RefreshToken = (*cred)->RefreshToken};
  };
}

}  // namespace quarro::auth
