/*
 * Splits a client's Authorization header into fields and recomputes the signature it should carry;
 * comparing the two is left to the caller. The signed-header list links the halves: the parser
 * enforces its order, and AwsSignature walks the same list to build the canonical request. Region
 * derivation from the host serves setups that configure no region. No state is kept between calls.
 */
#include "testcluster/auth/aws_signature.h"

#include "base/bytes.h"
#include "testcluster/auth/auth_errors.h"
#include "testcluster/auth/crypto.h"

namespace testcluster::auth {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
// Both the length (43 bytes) and the hash of this text enter the signature, so changing one byte
// makes every client's signature mismatch.
constexpr std::string_view kBody = "Action=GetCallerIdentity&Version=2011-06-15";
constexpr size_t kMaxHostLength = 255;

base::Error MalformedAuthorization() { return ProtocolError("Malformed AWS Authorization header"); }

// An empty string is not digits, whereas IsLowerHex accepts one; its caller checks the length
// first.
bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Empty parts are kept, so n separators give n + 1 parts: "a;;b" gives "a", "" and "b", and ""
// gives one empty part. Callers rely on this to detect empty fields. The views point into `s`,
// which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

base::Result<AwsAuthorization> ParseAwsAuthorization(std::string_view header) {
  // After starts_with the header has at least the 16 characters of the name, so substr cannot
  // throw; when nothing follows it yields "", which is not a space.
  if (header.size() > 4096 || !header.starts_with(kAlgorithm) ||
      header.substr(kAlgorithm.size(), 1) != " ") {
    return base::Unexpected(MalformedAuthorization());
  }
  std::vector<std::string_view> parts = Split(header.substr(kAlgorithm.size() + 1), ',');
  if (parts.size() != 3) return base::Unexpected(MalformedAuthorization());
  // Exactly one space is removed after each comma. With none the test fails here, and with two the
  // label comparison below fails.
  for (size_t i = 1; i < parts.size(); ++i) {
    if (!parts[i].starts_with(" ")) return base::Unexpected(MalformedAuthorization());
    parts[i].remove_prefix(1);
  }
  constexpr std::string_view kCred = "Credential=", kSigned = "SignedHeaders=", kSig = "Signature=";
  if (!parts[0].starts_with(kCred) || !parts[1].starts_with(kSigned) ||
      !parts[2].starts_with(kSig)) {
    return base::Unexpected(MalformedAuthorization());
  }
  AwsAuthorization out;
  // "AKID/20240102/us-east-1/sts/aws4_request" gives the five parts. A slash inside the key id
  // would give six and is refused.
  std::vector<std::string_view> scope = Split(parts[0].substr(kCred.size()), '/');
  if (scope.size() != 5 || scope[0].empty() || scope[1].size() != 8 || !IsDigits(scope[1]) ||
      scope[2].empty() || scope[3].empty() || scope[4] != "aws4_request") {
    return base::Unexpected(MalformedAuthorization());
  }
  out.access_key_id = std::string(scope[0]);
  out.date = std::string(scope[1]);
  out.region = std::string(scope[2]);
  out.service = std::string(scope[3]);
  // An empty list splits into one empty name, so a successful parse has at least one signed
  // header.
  for (std::string_view name : Split(parts[1].substr(kSigned.size()), ';')) {
    if (name.empty()) return base::Unexpected(MalformedAuthorization());
    for (char c : name) {
      if (c >= 'A' && c <= 'Z') return base::Unexpected(MalformedAuthorization());
    }
    // Sorted and unique, as the signer lists them.
    if (!out.signed_headers.empty() && !(out.signed_headers.back() < name)) {
      return base::Unexpected(MalformedAuthorization());
    }
    out.signed_headers.emplace_back(name);
  }
  std::string_view sig = parts[2].substr(kSig.size());
  // An HMAC-SHA256 is 32 bytes, thus 64 hex digits. Upper case is refused because the signature is
  // later compared as text with lower-case output.
  if (sig.size() != 64 || !IsLowerHex(sig)) return base::Unexpected(MalformedAuthorization());
  out.signature = std::string(sig);
  return out;
}

base::Result<std::string> AwsRegionOfHost(std::string_view host) {
  if (host.empty()) return base::Unexpected(base::New("invalid STS host: empty"));
  if (host.size() > kMaxHostLength)
    return base::Unexpected(base::New("invalid STS host: too large"));
  // The global endpoint signs for the first region; its second label is no region.
  if (host == "sts.amazonaws.com") return std::string("us-east-1");
  std::vector<std::string_view> labels = Split(host, '.');
  // Every label is checked before one is picked, so "a.b." fails on its empty last label although
  // labels[1] is usable.
  for (std::string_view l : labels) {
    if (l.empty()) return base::Unexpected(base::New("invalid STS host: empty part"));
  }
  if (labels.size() < 2) return std::string("us-east-1");
  return std::string(labels[1]);
}

base::Result<std::string> AwsSignature(const AwsSignedRequest& request,
                                       const std::vector<std::string>& signed_headers,
                                       std::string_view secret_access_key,
                                       std::string_view region) {
  // Canonical request: method, path, (empty) query, one "name:value" line per signed header,
  // a blank line, the signed-header list and the hex SHA-256 of the body, joined by newlines.
  std::string canonical = "POST\n/\n\n";
  // Built in the same loop as the header lines, so the names and the lines cannot differ in order.
  std::string list;
  for (const std::string& name : signed_headers) {
    std::string value;
    if (name == "content-length") {
      value = std::to_string(kBody.size());
    } else if (name == "content-type") {
      value = "application/x-www-form-urlencoded";
    } else if (name == "host") {
      value = request.host;
    } else if (name == "x-amz-date") {
      value = request.amz_date;
    } else if (name == "x-amz-security-token" && !request.security_token.empty()) {
      // Reached only with a non-empty token; a signed token header without a token ends in the
      // error branch.
      value = request.security_token;
    } else if (name == "x-quarrodb-gs2-cb-flag") {
      value = request.gs2_cb_flag;
    } else if (name == "x-quarrodb-server-nonce") {
      value = request.server_nonce_b64;
    } else {
      // An unknown value cannot be rebuilt, so a signed User-Agent, for example, is reported as a
      // protocol error and not as a wrong signature.
      return base::Unexpected(ProtocolError("AWS request signs a header the server cannot check"));
    }
    canonical += name + ":" + value + "\n";
    if (!list.empty()) list += ";";
    list += name;
  }
  // Each header line already ends in a newline, so this leading one makes the blank line:
  // "host:h\n" is followed by "\nhost\n" and the body hash.
  canonical += "\n" + list + "\n" + Sha256Hex(AsBytes(kBody));

  // The caller has to pass a date of the checked 16-character form; its first eight characters are
  // the day used in both the scope and the key.
  std::string short_date = request.amz_date.substr(0, 8);
  std::string scope = short_date + "/" + std::string(region) + "/sts/aws4_request";
  std::string to_sign = std::string(kAlgorithm) + "\n" + request.amz_date + "\n" + scope + "\n" +
                        Sha256Hex(AsBytes(canonical));

  std::string first_key = "AWS4" + std::string(secret_access_key);
  // Each HMAC result is the key of the next, in the order day, region, service, terminator. The
  // order must match the scope text, and the string to sign comes last as the message.
  Bytes key = Hmac(Hash::kSha256, AsBytes(first_key), AsBytes(short_date));
  key = Hmac(Hash::kSha256, key, AsBytes(region));
  key = Hmac(Hash::kSha256, key, AsBytes("sts"));
  key = Hmac(Hash::kSha256, key, AsBytes("aws4_request"));
  return base::HexEncode(Hmac(Hash::kSha256, key, AsBytes(to_sign)));
}

}  // namespace testcluster::auth
