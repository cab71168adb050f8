/*
 * Obtains AWS credentials from five kinds of source and turns each answer into a
 * credentials::Value marked with its provider's name. The static and environment providers need no
 * network; the other three build requests from CurrentEndpoints(), pass them through Send and
 * decode the JSON reply. A remote provider assigns its expiration last, after the keys are
 * accepted, so a failed retrieval leaves the earlier expiry untouched. Failures come back as
 * base::Error values, and exceptions from the JSON parser are turned into such values too.
 */
#include "quarro-driver/internal/credproviders/providers.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/format.h"
#include "quarro-driver/internal/credproviders/endpoints.h"
#include "quarro-driver/internal/httputil/http.h"
#include "quarro-driver/internal/uuid/uuid.h"
#include "quarro-driver/quarro/options/client_options.h"

namespace quarro::credproviders {
namespace {

// Limits a single request, not a whole retrieval: EC2Provider sends three requests in a row and
// may therefore take up to three times as long.
constexpr base::Duration kRequestTimeout = std::chrono::seconds(10);

// Every byte outside the unreserved set as %XX, so that a value can neither end its query
// parameter nor leave its path segment.
std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reading the bytes as unsigned char keeps those from 0x80 up non-negative, which the shift and
  // the table index below rely on.
  for (unsigned char c : s) {
    // The ranges are written out instead of calling isalnum, whose answer depends on the locale.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half first: '/' is 0x2F, so the shift gives 2 and the mask gives 15, which makes
      // "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Falls back to the bare number when the reply has no status text, so that an error message still
// names the code.
std::string StatusText(const httputil::Response& resp) {
  return resp.Status.empty() ? std::to_string(resp.StatusCode) : resp.Status;
}

// One request under its own 10-second limit.
base::Result<httputil::Response> Send(const std::shared_ptr<options::HTTPClient>& http,
                                      const base::Context& ctx, const httputil::Request& req) {
  // A missing client becomes an ordinary error here, so the providers need no check of their own
  // before sending.
  if (http == nullptr) return std::unexpected(base::New("no HTTP client"));
  auto [tctx, cancel] = base::WithTimeout(ctx, kRequestTimeout);
  base::Result<httputil::Response> resp = http->Do(tctx, req);
  // Releases the timeout context as soon as Do has returned, whether it succeeded or failed.
  cancel();
  return resp;
}

// Converts the parser's exceptions into an error result, the form in which the providers report
// failure. An empty body is a parse error as well, not an empty document.
base::Result<nlohmann::json> ParseJSON(const std::string& body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(base::New(e.what()));
  }
}

// A string member, empty when absent or null; another type is an error.
base::Result<std::string> StringMember(const nlohmann::json& obj, const char* name) {
  // Valid JSON that is not an object, such as null or a list, gives an empty string rather than an
  // error. The provider then finds no keys and reports that in its own words.
  if (!obj.is_object()) return std::string();
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return std::unexpected(base::Errorf("json: cannot decode %s: not a string", name));
  }
  return it->get<std::string>();
}

// A transport error names the request's URL, which carries the web-identity token: the token is
// a credential and must not travel on into error texts and logs. The causes stay reachable.
base::Error RedactToken(const base::Error& err, const std::string& encoded_token) {
  std::string text = err.Message();
  // The emptiness check has to come first: an empty search text matches at every position, and the
  // loop below would never end.
  if (encoded_token.empty() || text.find(encoded_token) == std::string::npos) return err;
  for (size_t at = text.find(encoded_token); at != std::string::npos;
       at = text.find(encoded_token, at)) {
    text.replace(at, encoded_token.size(), "REDACTED");
  }
  // Wraps the cause of err and not err itself, because err still holds the text with the token in
  // it.
  return base::NewWrapped(std::move(text), err.Unwrap());
}

// What DecodeKeyed hands to the container and instance providers, which copy the three strings
// into a credentials::Value and derive their expiry from Expiration.
struct KeyedCredentials {
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string Token;
  base::Time Expiration;  // zero when absent
};

// {AccessKeyId, SecretAccessKey, Token, Expiration (RFC 3339)}, the container and instance form.
base::Result<KeyedCredentials> DecodeKeyed(const std::string& body) {
  base::Result<nlohmann::json> doc = ParseJSON(body);
  if (!doc) return std::unexpected(doc.error());
  KeyedCredentials out;
  // Each JSON name is paired with the address of its destination, so one loop decodes all three
  // and stops at the first member that is not a string.
  for (auto [name, field] :
       {std::pair{"AccessKeyId", &out.AccessKeyId},
        std::pair{"SecretAccessKey", &out.SecretAccessKey}, std::pair{"Token", &out.Token}}) {
    base::Result<std::string> v = StringMember(*doc, name);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  base::Result<std::string> exp = StringMember(*doc, "Expiration");
  if (!exp) return std::unexpected(exp.error());
  // An absent, null or empty Expiration keeps the zero time: the credentials are still returned,
  // but the provider counts as expired at once. Text that does not parse fails the whole reply.
  if (!exp->empty()) {
    base::Result<base::Time> t = base::Time::ParseRFC3339(*exp);
    if (!t) return std::unexpected(t.error());
    out.Expiration = *t;
  }
  return out;
}

}  // namespace

// Asks the environment at each call, so a variable changed between two retrievals is noticed.
// Unset and set to nothing look the same to the caller. The value is copied because a later change
// to the environment may invalidate getenv's pointer.
std::string EnvVar::Get() const {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// A missing session token is no error, since long-term AWS keys have none. The null error returned
// at the end means that both keys are present.
base::Error verify(const credentials::Value& v) {
  if (v.AccessKeyID.empty() || v.SecretAccessKey.empty()) {
    return base::New("failed to retrieve ACCESS_KEY_ID and SECRET_ACCESS_KEY");
  }
  return nullptr;
}

// call_once makes concurrent first callers wait until the check has finished, so all of them see
// the same err_ and a Value that already bears its ProviderName. The verdict is final: changing
// Value afterwards does not repeat the check.
base::Result<credentials::Value> StaticProvider::Retrieve() {
  std::call_once(once_, [this] {
    err_ = verify(Value);
    Value.ProviderName = "StaticProvider";
    verified_ = true;
  });
  if (err_) return std::unexpected(err_);
  return Value;
}

base::Result<credentials::Value> EnvProvider::Retrieve() {
  // Cleared before anything can fail, so that IsExpired() is true after a failed retrieval even
  // when an earlier one succeeded.
  retrieved_ = false;
  credentials::Value v{.AccessKeyID = AwsAccessKeyIDEnv.Get(),
                       .SecretAccessKey = AwsSecretAccessKeyEnv.Get(),
                       .SessionToken = AwsSessionTokenEnv.Get(),
                       .ProviderName = "EnvProvider"};
  if (base::Error err = verify(v)) return std::unexpected(err);
  retrieved_ = true;
  return v;
}

std::shared_ptr<EnvProvider> NewEnvProvider() { return std::make_shared<EnvProvider>(); }

// Checks the variables, reads the token file, posts to the STS endpoint and walks down the reply
// to its Credentials object. Variables and file are read anew on every call, so a token rotated on
// disk is used at the next retrieval.
base::Result<credentials::Value> AssumeRoleProvider::RetrieveWithContext(const base::Context& ctx) {
  std::string role_arn = AwsRoleArnEnv.Get();
  std::string token_file = AwsWebIdentityTokenFileEnv.Get();
  // Both missing is tested first, because each of the two later messages states that the other
  // variable is set.
  if (role_arn.empty() && token_file.empty()) {
    return std::unexpected(base::New("AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN are missing"));
  }
  if (role_arn.empty()) {
    return std::unexpected(
        base::New("AWS_WEB_IDENTITY_TOKEN_FILE is set, but AWS_ROLE_ARN is missing"));
  }
  if (token_file.empty()) {
    return std::unexpected(
        base::New("AWS_ROLE_ARN is set, but AWS_WEB_IDENTITY_TOKEN_FILE is missing"));
  }
  std::ifstream in(token_file, std::ios::binary);
  if (!in) return std::unexpected(base::Errorf("open %s: %s", token_file, std::strerror(errno)));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::unexpected(base::Errorf("read %s: cannot read the file", token_file));
  // The token is used byte for byte, with nothing trimmed: a trailing newline in the file is sent
  // as %0A.
  const std::string token = content.str();

  std::string session_name = AwsRoleSessionNameEnv.Get();
  if (session_name.empty()) {
    base::Result<uuid::UUID> id = uuid::New();
    if (!id) return std::unexpected(id.error());
    session_name = id->String();
  }

  httputil::Request req;
  req.Method = "POST";
  // The parameters travel in the query string, so each value is encoded first. A role ending in
  // "r&x=1" becomes "r%26x%3D1" and cannot introduce a parameter x.
  req.URL = CurrentEndpoints().STS +
            base::Sprintf(
                "/?Action=AssumeRoleWithWebIdentity&RoleSessionName=%s&RoleArn=%s"
                "&WebIdentityToken=%s&Version=2011-06-15",
                PercentEncode(session_name), PercentEncode(role_arn), PercentEncode(token));
  req.Headers = {{"Accept", "application/json"}};
  base::Result<httputil::Response> resp = Send(httpClient, ctx, req);
  // The URL contains the encoded token, so the redaction has to look for that form; "tok en" would
  // not be found where the text says "tok%20en".
  if (!resp) return std::unexpected(RedactToken(resp.error(), PercentEncode(token)));
  if (resp->StatusCode != 200) {
    return std::unexpected(base::Errorf("response failure: %s", StatusText(*resp)));
  }
  base::Result<nlohmann::json> doc = ParseJSON(resp->Body);
  if (!doc) return std::unexpected(doc.error());
  // Descends one object per level. A reply lacking a level, such as {}, ends at a JSON null, from
  // which StringMember yields empty strings, so the call fails with the missing-keys message
  // below.
  const nlohmann::json* creds = &*doc;
  for (const char* level :
       {"AssumeRoleWithWebIdentityResponse", "AssumeRoleWithWebIdentityResult", "Credentials"}) {
    // Static, because creds still points to it after the loop has ended.
    static const nlohmann::json kNull;
    if (!creds->is_object() || !creds->contains(level)) {
      creds = &kNull;
      break;
    }
    creds = &(*creds)[level];
  }
  credentials::Value v{.ProviderName = "AssumeRoleProvider"};
  for (auto [name, field] :
       {std::pair{"AccessKeyId", &v.AccessKeyID}, std::pair{"SecretAccessKey", &v.SecretAccessKey},
        std::pair{"SessionToken", &v.SessionToken}}) {
    base::Result<std::string> s = StringMember(*creds, name);
    if (!s) return std::unexpected(s.error());
    *field = std::move(*s);
  }
  base::Time expires;
  // Here the expiry is a JSON number of seconds since the Unix epoch, unlike the RFC 3339 text
  // that DecodeKeyed reads. When it is absent or null, expires stays at the zero time and the
  // provider counts as expired at once.
  if (creds->is_object() && creds->contains("Expiration") && !(*creds)["Expiration"].is_null()) {
    const nlohmann::json& e = (*creds)["Expiration"];
    if (!e.is_number()) {
      return std::unexpected(base::New("json: cannot decode Expiration: not a number"));
    }
    // Drops a fraction of a second: 1700000000.75 becomes 1700000000.
    expires = base::Time::Unix(static_cast<int64_t>(std::trunc(e.get<double>())), 0);
  }
  if (!v.HasKeys()) return std::unexpected(base::New("failed to retrieve web identity keys"));
  // Taking the window off makes the refresh start early: with a stated expiry of 12:00 and a
  // window of five minutes, IsExpired() turns true just after 11:55.
  expiration = expires.Add(-expiryWindow);
  return v;
}

// The provider keeps a pointer to the clock, so the clock must outlive it; the same holds for the
// other two factories.
std::shared_ptr<AssumeRoleProvider> NewAssumeRoleProvider(std::shared_ptr<options::HTTPClient> http,
                                                          base::Duration expiry_window,
                                                          base::Clock& clock) {
  return std::make_shared<AssumeRoleProvider>(std::move(http), expiry_window, clock);
}

base::Result<credentials::Value> ECSProvider::RetrieveWithContext(const base::Context& ctx) {
  std::string relative = AwsContainerCredentialsRelativeURIEnv.Get();
  if (relative.empty()) {
    return std::unexpected(base::New("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI is missing"));
  }
  httputil::Request req;
  req.Method = "GET";
  // The variable goes in unencoded, so that a query string within it survives:
  // "v2/credentials/abc?x=1" keeps its "?x=1".
  req.URL = CurrentEndpoints().ECS + "/" + relative;
  req.Headers = {{"Accept", "application/json"}};
  base::Result<httputil::Response> resp = Send(httpClient, ctx, req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->StatusCode != 200) {
    return std::unexpected(base::Errorf("response failure: %s", StatusText(*resp)));
  }
  base::Result<KeyedCredentials> c = DecodeKeyed(resp->Body);
  if (!c) return std::unexpected(c.error());
  credentials::Value v{.AccessKeyID = c->AccessKeyId,
                       .SecretAccessKey = c->SecretAccessKey,
                       .SessionToken = c->Token,
                       .ProviderName = "ECSProvider"};
  if (!v.HasKeys()) return std::unexpected(base::New("failed to retrieve ECS keys"));
  expiration = c->Expiration.Add(-expiryWindow);
  return v;
}

std::shared_ptr<ECSProvider> NewECSProvider(std::shared_ptr<options::HTTPClient> http,
                                            base::Duration expiry_window, base::Clock& clock) {
  return std::make_shared<ECSProvider>(std::move(http), expiry_window, clock);
}

// Runs three dependent steps: PUT for a session token, GET for the role name, GET for that role's
// credentials. The first failure ends the retrieval, and nothing is kept for the next one but the
// expiry.
base::Result<credentials::Value> EC2Provider::RetrieveWithContext(const base::Context& ctx) {
  // Read once, so that all three requests go to the same address even if the endpoints are
  // replaced in between.
  const std::string base_url = CurrentEndpoints().EC2;
  // Sends one request with one header and returns the body of a 200 reply. Any other status
  // becomes an error naming method and URL; the session token is in neither, as it travels in a
  // header.
  auto get = [&](const std::string& method, const std::string& url,
                 httputil::Header header) -> base::Result<std::string> {
    httputil::Request req;
    req.Method = method;
    req.URL = url;
    req.Headers = {std::move(header)};
    base::Result<httputil::Response> resp = Send(httpClient, ctx, req);
    if (!resp) return std::unexpected(resp.error());
    if (resp->StatusCode != 200) {
      return std::unexpected(base::Errorf("%s %s failed: %s", method, url, StatusText(*resp)));
    }
    return std::move(resp->Body);
  };

  // Asks for a token that lives 30 seconds. Each retrieval fetches its own, so none has to be
  // stored or renewed.
  base::Result<std::string> token =
      get("PUT", base_url + "/latest/api/token", {"X-aws-ec2-metadata-token-ttl-seconds", "30"});
  if (!token) return std::unexpected(token.error());
  if (token->empty()) {
    return std::unexpected(base::New("unable to retrieve token from EC2 metadata"));
  }
  const std::string roles_url = base_url + "/latest/meta-data/iam/security-credentials/";
  base::Result<std::string> role = get("GET", roles_url, {"X-aws-ec2-metadata-token", *token});
  if (!role) return std::unexpected(role.error());
  // With an empty name the next URL would equal roles_url, and the role listing would be fetched
  // again and decoded as credentials.
  if (role->empty()) {
    return std::unexpected(base::New("unable to retrieve role_name from EC2 metadata"));
  }
  // The role name is one path segment, kept byte for byte (a trailing newline included).
  base::Result<std::string> body =
      get("GET", roles_url + PercentEncode(*role), {"X-aws-ec2-metadata-token", *token});
  if (!body) return std::unexpected(body.error());
  base::Result<KeyedCredentials> c = DecodeKeyed(*body);
  if (!c) return std::unexpected(c.error());
  credentials::Value v{.AccessKeyID = c->AccessKeyId,
                       .SecretAccessKey = c->SecretAccessKey,
                       .SessionToken = c->Token,
                       .ProviderName = "EC2Provider"};
  if (!v.HasKeys()) return std::unexpected(base::New("failed to retrieve EC2 keys"));
  expiration = c->Expiration.Add(-expiryWindow);
  return v;
}

std::shared_ptr<EC2Provider> NewEC2Provider(std::shared_ptr<options::HTTPClient> http,
                                            base::Duration expiry_window, base::Clock& clock) {
  return std::make_shared<EC2Provider>(std::move(http), expiry_window, clock);
}

}  // namespace quarro::credproviders
