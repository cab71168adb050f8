/*
 * Trades the federated token in a file for an access token with one form POST.
 * AzureManagedIdentityCallback collects the settings through AzureTokenRequestFromEnv and hands
 * them to RequestAzureToken, which checks the tenant, reads the file, sends the request and parses
 * the JSON answer. Nothing is kept between calls, so a token file or variable that has changed
 * takes effect at the next call. Each failing step returns at once with its own message.
 */
#include "quarro-go/clientoptions/azure.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "quarro-driver/internal/httputil/http.h"

namespace quarrogo::clientoptions {
namespace {

// An unset variable and an empty one both come back as the empty string. The name is copied
// because getenv needs a terminated string, which a string_view does not promise.
std::string Env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// application/x-www-form-urlencoded: unreserved characters as they are, the rest as %XX.
std::string FormEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep isalnum within its allowed range and c >> 4 within 0 to 15, also for bytes
  // above 127.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half first: "+" is 0x2B and becomes "%2B", "=" is 0x3D and becomes "%3D". A space
      // becomes "%20", not "+".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A tenant id goes into the request path: only the characters of ids and domain names.
bool ValidTenant(std::string_view t) {
  if (t.empty()) return false;
  for (unsigned char c : t) {
    // "/", "?", "#" and "%" are refused, so "../x?y" fails at its third character.
    if (!std::isalnum(c) && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

AzureTokenRequest AzureTokenRequestFromEnv() {
  AzureTokenRequest r;
  r.authority_host = Env("AZURE_AUTHORITY_HOST");
  if (r.authority_host.empty()) r.authority_host = std::string(kDefaultAzureAuthorityHost);
  if (!r.authority_host.ends_with('/')) r.authority_host += '/';
  r.tenant_id = Env("AZURE_TENANT_ID");
  r.client_id = Env("AZURE_IDENTITY_CLIENT_ID");
  r.token_file = Env("AZURE_FEDERATED_TOKEN_FILE");
  r.scope = base::Sprintf("api://%s/.default", Env("AZURE_APP_CLIENT_ID"));
  return r;
}

base::Result<quarro::options::OIDCCredential> RequestAzureToken(const base::Context& ctx,
                                                                const AzureTokenRequest& req) {
  // Tested before any file or network access, because the id goes into the URL unescaped.
  if (!ValidTenant(req.tenant_id)) {
    return base::Unexpected(base::New("azure token request: invalid tenant id"));
  }
  std::ifstream in(req.token_file);
  if (!in) {
    return base::Unexpected(base::Errorf(
        "azure token request: cannot read the federated token file %q", req.token_file));
  }
  std::stringstream assertion;
  assertion << in.rdbuf();
  // Line ends at the tail of the file are not part of the token: "abc\r\n" is sent as "abc".
  // Without the trim they would be escaped into the assertion.
  std::string token = assertion.str();
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();

  quarro::httputil::Request http;
  http.Method = "POST";
  http.URL = req.authority_host + req.tenant_id + "/oauth2/v2.0/token";
  http.Headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                  {"Accept", "application/json"}};
  // The values that vary are escaped, so an "&" or "=" inside one cannot begin another field.
  http.Body = "client_assertion=" + FormEscape(token) + "&client_assertion_type=" +
              FormEscape("urn:ietf:params:oauth:client-assertion-type:jwt-bearer") +
              "&client_id=" + FormEscape(req.client_id) +
              "&grant_type=client_credentials&scope=" + FormEscape(req.scope);
  base::Clock& clock = ctx.clock();
  // Taken before sending, so the time the request takes counts against the lifetime and ExpiresAt
  // errs on the early side.
  const base::Time sent_at = clock.Now();
  auto resp = quarro::httputil::Do(ctx, http);
  if (!resp) {
    return base::Unexpected(base::Errorf("azure token request failed: %w", resp.error()));
  }
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    return base::Unexpected(
        base::Errorf("azure token request refused with status %s", resp->Status));
  }
  // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
  // ends in the error below.
  nlohmann::json body = nlohmann::json::parse(resp->Body, nullptr, /*allow_exceptions=*/false);
  // The order matters: operator[] throws on most values that are not objects, and on a missing key
  // it would insert a null.
  if (!body.is_object() || !body.contains("access_token") || !body["access_token"].is_string()) {
    return base::Unexpected(base::New("azure token response holds no access token"));
  }
  quarro::options::OIDCCredential cred;
  cred.AccessToken = body["access_token"].get<std::string>();
  int64_t expires_in = 0;
  // The lifetime may come as 3599 or as "3599". Text that is not a number parses as 0, which
  // leaves ExpiresAt unset, as does a missing field.
  if (const auto it = body.find("expires_in"); it != body.end()) {
    if (it->is_number_integer()) {
      expires_in = it->get<int64_t>();
    } else if (it->is_string()) {
      expires_in = std::strtoll(it->get<std::string>().c_str(), nullptr, 10);
    }
  }
  if (expires_in > 0) cred.ExpiresAt = sent_at.Add(std::chrono::seconds(expires_in));
  return cred;
}

base::Result<std::optional<quarro::options::OIDCCredential>> AzureManagedIdentityCallback(
    const base::Context& ctx, const quarro::options::OIDCArgs&) {
  auto cred = RequestAzureToken(ctx, AzureTokenRequestFromEnv());
  if (!cred) return base::Unexpected(cred.error());
  return std::optional<quarro::options::OIDCCredential>(std::move(*cred));
}

}  // namespace quarrogo::clientoptions
