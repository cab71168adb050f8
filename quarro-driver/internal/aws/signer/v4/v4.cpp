/*
 * Turns a request into its canonical text, hashes that and signs the hash with a key derived from
 * the secret. Sign parses and sorts the query, picks the time, gets the credentials and settles
 * the host and token headers; signingCtx::build then fills the context's fields one after the
 * other, each from those before it. The order matters: whatever is to be signed must be in the
 * request before the canonical headers are built, and Authorization is written last because it
 * carries the result. The request is edited along the way, so that what is sent matches what was
 * signed.
 */
#include "quarro-driver/internal/aws/signer/v4/v4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "base/bytes.h"
#include "base/format.h"

namespace quarro::v4 {
namespace {

constexpr std::string_view kAuthorizationHeader = "Authorization";
constexpr std::string_view kAuthHeaderSignatureElem = "Signature=";
constexpr std::string_view kAuthHeaderPrefix = "AWS4-HMAC-SHA256";
constexpr std::string_view kEmptyStringSHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Which headers are signed: a rule over the header's name as it stands in the map.
class rule {
 public:
  virtual ~rule() = default;
  virtual bool IsValid(const std::string& name) const = 0;
};
class mapRule final : public rule {
 public:
  explicit mapRule(std::vector<std::string> names) : names_(std::move(names)) {}
  // An exact, case-sensitive comparison, so the listed names must have the canonical spelling that
  // SetHeader gives the map's keys.
  bool IsValid(const std::string& name) const override {
    return std::find(names_.begin(), names_.end(), name) != names_.end();
  }

 private:
  std::vector<std::string> names_;
};
class excludeList final : public rule {
 public:
  explicit excludeList(std::unique_ptr<rule> r) : r_(std::move(r)) {}
  bool IsValid(const std::string& name) const override { return !r_->IsValid(name); }

 private:
  std::unique_ptr<rule> r_;
};
class rules final : public rule {
 public:
  explicit rules(std::vector<std::unique_ptr<rule>> list) : list_(std::move(list)) {}
  // One accepting rule is enough, and an empty list accepts nothing.
  bool IsValid(const std::string& name) const override {
    for (const auto& r : list_) {
      if (r->IsValid(name)) return true;
    }
    return false;
  }

 private:
  std::vector<std::unique_ptr<rule>> list_;
};

const rule& ignoredHeaders() {
  // Built once, on first use, which the language makes thread-safe. It is never freed, so it stays
  // usable while other statics are being destroyed.
  static const rules* r = [] {
    std::vector<std::unique_ptr<rule>> list;
    list.push_back(std::make_unique<excludeList>(std::make_unique<mapRule>(
        std::vector<std::string>{"Authorization", "User-Agent", "X-Amzn-Trace-Id"})));
    return new rules(std::move(list));
  }();
  return *r;
}

// The unreserved characters, worked out at compile time and shared by QueryEscape and EscapePath,
// so the two cannot drift apart.
constexpr std::array<bool, 256> kNoEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
  }
  return t;
}();

std::string Sha256Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return base::HexEncode(std::span<const uint8_t>(out, n));
}

// Returns the 32 raw bytes, not hex, because build feeds each result in as the key of the next
// call.
std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string HexOf(std::string_view raw) {
  return base::HexEncode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
}

std::string formatShortTime(base::Time t) {
  return base::Sprintf("%04d%02d%02d", t.Year(), t.Month(), t.Day());
}
// 2 January 2024, 03:04:05 gives "20240102T030405Z". The first eight characters must equal the
// date in the credential string, and both come from formatShortTime.
std::string formatTime(base::Time t) {
  return formatShortTime(t) + base::Sprintf("T%02d%02d%02dZ", t.Hour(), t.Minute(), t.Second());
}

std::string ToLower(std::string s) {
  // The cast keeps bytes above 127 from reaching tolower as negative values, which would be
  // undefined.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The port of a host[:port], or empty.
std::string portOnly(std::string_view host) {
  size_t colon = host.find(':');
  if (colon == std::string_view::npos) return {};
  // An IPv6 host has colons of its own, so the port is looked for after the bracket: "[::1]:443"
  // gives "443".
  if (size_t i = host.find("]:"); i != std::string_view::npos) {
    return std::string(host.substr(i + 2));
  }
  // A bracket with no port behind it: the colons in "[::1]" belong to the address.
  if (host.find(']') != std::string_view::npos) return {};
  return std::string(host.substr(colon + 1));
}

std::string stripPort(std::string_view host) {
  size_t colon = host.find(':');
  if (colon == std::string_view::npos) return std::string(host);
  if (size_t i = host.find(']'); i != std::string_view::npos) {
    std::string_view h = host.substr(0, i);
    if (h.starts_with("[")) h.remove_prefix(1);
    return std::string(h);
  }
  return std::string(host.substr(0, colon));
}

bool isDefaultPort(std::string_view scheme, std::string_view port) {
  if (port.empty()) return true;
  std::string s = ToLower(std::string(scheme));
  // An empty or unknown scheme has no default port, so an explicit port then stays in the host.
  return (s == "http" && port == "80") || (s == "https" && port == "443");
}

void sanitizeHostForHeader(aws::Request& r) {
  std::string host = r.Host.empty() ? r.URL.Host : r.Host;
  std::string port = portOnly(host);
  // The result goes to the override even when the host came from the URL: "example.com:443" over
  // https sets Host to "example.com" and leaves URL.Host alone. buildCanonicalHeaders prefers the
  // override, so this has to run before it.
  if (!port.empty() && isDefaultPort(r.URL.Scheme, port)) r.Host = stripPort(host);
}

// Collapses every run of blanks to one and trims blanks at both ends.
std::string stripExcessSpaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  for (char c : s) {
    if (c == ' ') {
      // A blank is only noted here and written when another character follows, so leading and
      // trailing ones vanish: "  a   b " becomes "a b". Tabs are not touched.
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.push_back(c);
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one name or value; "+" is a blank. A bad escape fails.
bool QueryUnescape(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out->push_back(' ');
    } else if (s[i] == '%') {
      // Both hex digits must lie inside the text: "%41" passes and gives "A", "%4" fails.
      if (i + 2 >= s.size()) return false;
      int hi = FromHex(s[i + 1]);
      int lo = FromHex(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(s[i]);
    }
  }
  return true;
}

// Form encoding: a blank as "+", every other byte outside the unreserved set as %XX.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because the byte is used as an index into the 256-entry table.
  for (unsigned char c : s) {
    if (kNoEscape[c]) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

using Query = std::map<std::string, std::vector<std::string>>;

// The raw query split at "&" into names and values; pairs that do not decode are dropped.
Query ParseQuery(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", and pairs holding a ";" are skipped. Since the query is
    // rebuilt from this map, whatever is dropped here is also missing from the request.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string name, value;
    if (!QueryUnescape(pair.substr(0, eq), &name)) continue;
    // A name without "=" is kept with an empty value, so "acl" comes back from EncodeQuery as
    // "acl=".
    if (eq != std::string_view::npos && !QueryUnescape(pair.substr(eq + 1), &value)) continue;
    q[name].push_back(std::move(value));
  }
  return q;
}

std::string EncodeQuery(const Query& q) {
  std::string out;
  // The map yields names in byte order, which gives the sorted query that the signature needs; the
  // order of values under one name is up to the caller.
  for (const auto& [name, values] : q) {
    for (const std::string& v : values) {
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(name) + "=" + QueryEscape(v);
    }
  }
  return out;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, or the loop would not end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

std::string getURIPath(const aws::URL& u) {
  std::string uri;
  if (!u.Opaque.empty()) {
    // "//host/rest": the parts after the host.
    std::string_view o = u.Opaque;
    size_t slashes = 0, at = 0;
    for (; at < o.size() && slashes < 3; ++at) {
      if (o[at] == '/') ++slashes;
    }
    // For "//host/a/b" the loop stops at 7, just past the third slash, and the result is "/a/b".
    // "//host" has only two slashes and falls through to "/".
    if (slashes == 3) uri = "/" + std::string(o.substr(at));
  } else {
    uri = u.Path;
  }
  if (uri.empty()) uri = "/";
  return uri;
}

struct signingCtx {
  std::string ServiceName;
  std::string Region;
  // Not owned: points at the caller's request, which build changes in place.
  aws::Request* Request = nullptr;
  std::shared_ptr<aws::Reader> Body;
  Query query;
  base::Time Time;
  SignedHeaders SignedHeaderVals;

  credentials::Value credValues;

  std::string bodyDigest;
  std::string signedHeaders;
  std::string canonicalHeaders;
  std::string canonicalString;
  std::string credentialString;
  std::string stringToSign;
  std::string signature;

  base::Error build();
  base::Error buildBodyDigest();
  void buildCanonicalHeaders();
  void buildCanonicalString();
};

// The SHA-256 of the body from its position: SeekerLen bytes when known, else to the end; the
// position is restored afterwards.
base::Result<std::string> makeSha256Reader(aws::Reader& reader) {
  // The result is not checked for null, so callers must first make sure that the reader can seek,
  // as buildBodyDigest does.
  auto* seeker = dynamic_cast<aws::Seeker*>(&reader);
  base::Result<int64_t> start = seeker->Seek(0, aws::Whence::kCurrent);
  if (!start) return std::unexpected(start.error());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  base::Result<int64_t> len = aws::SeekerLen(*seeker);
  // -1 stands for an unknown length and is never counted down, so the loop then runs until a read
  // fails or gives no bytes. With a known 5000 bytes it asks for 4096 and then 904.
  int64_t left = len ? *len : -1;
  std::array<uint8_t, 4096> buf;
  // A read error ends the hash where it stands; only putting the body back can fail the signing.
  while (left != 0) {
    size_t want = left < 0 ? buf.size() : std::min<size_t>(buf.size(), static_cast<size_t>(left));
    base::Result<size_t> n = reader.Read(std::span<uint8_t>(buf.data(), want));
    if (!n || *n == 0) break;
    EVP_DigestUpdate(md, buf.data(), *n);
    if (left > 0) left -= static_cast<int64_t>(*n);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_n = 0;
  EVP_DigestFinal_ex(md, out, &out_n);
  EVP_MD_CTX_free(md);
  // Hashing has consumed the body; without this step the sender would start at its end and send
  // nothing that matches the digest.
  base::Result<int64_t> back = seeker->Seek(*start, aws::Whence::kStart);
  if (!back) return std::unexpected(back.error());
  return base::HexEncode(std::span<const uint8_t>(out, out_n));
}

base::Error signingCtx::buildBodyDigest() {
  std::string hash = Request->GetHeader("X-Amz-Content-Sha256");
  // A digest the caller has already put in the header is taken as it is. The body is then not
  // read, so it need not be seekable.
  if (!hash.empty()) {
    bodyDigest = hash;
    return nullptr;
  }
  if (Body == nullptr) {
    bodyDigest = std::string(kEmptyStringSHA256);
    return nullptr;
  }
  if (!aws::IsReaderSeekable(*Body)) {
    // Through a reference to a polymorphic type, typeid names the actual class of the body and not
    // the Reader interface.
    const aws::Reader& b = *Body;
    return base::Errorf("cannot use unseekable request body %s, for signed request with body",
                        base::DemangledTypeName(typeid(b)));
  }
  base::Result<std::string> h = makeSha256Reader(*Body);
  if (!h) return h.error();
  bodyDigest = *h;
  return nullptr;
}

void signingCtx::buildCanonicalHeaders() {
  // The host comes from the request's own fields and not from the header map, so its name is
  // entered by hand.
  std::vector<std::string> names = {"host"};
  for (const auto& [k, v] : Request->Header) {
    if (!ignoredHeaders().IsValid(k)) continue;
    std::string lower = ToLower(k);
    // Two map keys that differ only in case share one lower-case entry: their values are joined
    // and the name is listed once.
    if (auto it = SignedHeaderVals.find(lower); it != SignedHeaderVals.end()) {
      it->second.insert(it->second.end(), v.begin(), v.end());
      continue;
    }
    names.push_back(lower);
    SignedHeaderVals[lower] = v;
  }
  // The name list and the header lines below both follow this order, and they must agree for the
  // signature to be accepted.
  std::sort(names.begin(), names.end());
  signedHeaders.clear();
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) signedHeaders += ";";
    signedHeaders += names[i];
  }
  canonicalHeaders.clear();
  for (size_t i = 0; i < names.size(); ++i) {
    std::string line;
    if (names[i] == "host") {
      // The host line does not come from SignedHeaderVals, so the map that Sign returns gets no
      // entry from it.
      line = "host:" + (Request->Host.empty() ? Request->URL.Host : Request->Host);
    } else {
      line = names[i] + ":";
      const std::vector<std::string>& values = SignedHeaderVals[names[i]];
      for (size_t j = 0; j < values.size(); ++j) {
        if (j > 0) line += ",";
        // Each value is trimmed before joining: " a " and "b " under x-test give "x-test:a,b".
        line += std::string(TrimSpace(values[j]));
      }
    }
    if (i > 0) canonicalHeaders += "\n";
    canonicalHeaders += stripExcessSpaces(line);
  }
}

void signingCtx::buildCanonicalString() {
  // A literal plus is already "%2B" after encoding, so each "+" still there means a blank.
  // "b=2&a=x+y" becomes "a=x%20y&b=2", and writing it back makes the request carry the very query
  // that is signed.
  Request->URL.RawQuery = ReplaceAll(EncodeQuery(query), "+", "%20");
  // The path is already escaped, so its percent signs are escaped a second time for signing:
  // "/a%20b" is signed as "/a%2520b". URL.Path itself stays as it was.
  std::string uri = EscapePath(getURIPath(Request->URL), false);
  // The last header line has no line end of its own, so the first of the two newlines closes it
  // and the second makes the required blank line.
  canonicalString = Request->Method + "\n" + uri + "\n" + Request->URL.RawQuery + "\n" +
                    canonicalHeaders + "\n\n" + signedHeaders + "\n" + bodyDigest;
}

base::Error signingCtx::build() {
  // Set before the canonical headers are built, so the date is itself signed. The same time must
  // also go into the credential string and the string to sign.
  Request->SetHeader("X-Amz-Date", formatTime(Time));
  credentialString = formatShortTime(Time) + "/" + Region + "/" + ServiceName + "/aws4_request";
  if (base::Error err = buildBodyDigest()) return err;
  buildCanonicalHeaders();
  buildCanonicalString();
  stringToSign = std::string(kAuthHeaderPrefix) + "\n" + formatTime(Time) + "\n" +
                 credentialString + "\n" + Sha256Hex(canonicalString);

  // Each step keys the next with its raw output, which ties the final key to one day, region and
  // service. The order must match that of the credential string.
  std::string key = HmacSha256("AWS4" + credValues.SecretAccessKey, formatShortTime(Time));
  key = HmacSha256(key, Region);
  key = HmacSha256(key, ServiceName);
  key = HmacSha256(key, "aws4_request");
  signature = HexOf(HmacSha256(key, stringToSign));

  // Must stay behind the signature. ignoredHeaders leaves this header out, so an old value in a
  // request signed before does not affect the new signature.
  Request->SetHeader(kAuthorizationHeader,
                     std::string(kAuthHeaderPrefix) + " Credential=" + credValues.AccessKeyID +
                         "/" + credentialString + ", SignedHeaders=" + signedHeaders + ", " +
                         std::string(kAuthHeaderSignatureElem) + signature);
  return nullptr;
}

// Closing the request's payload must not close a body that cannot close.
class NopCloser final : public aws::Reader, public aws::Seeker, public aws::Closer {
 public:
  explicit NopCloser(std::shared_ptr<aws::Reader> r) : r_(std::move(r)) {}
  base::Result<size_t> Read(std::span<uint8_t> b) override { return r_->Read(b); }
  base::Result<int64_t> Seek(int64_t offset, aws::Whence w) override {
    // Seeking still reaches the wrapped reader, so a wrapped body can be rewound if the original
    // could.
    if (auto* s = dynamic_cast<aws::Seeker*>(r_.get())) return s->Seek(offset, w);
    return std::unexpected(base::New("body cannot seek"));
  }
  base::Error Close() override { return nullptr; }

 private:
  std::shared_ptr<aws::Reader> r_;
};

}  // namespace

std::string EscapePath(std::string_view path, bool encode_sep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    // With encode_sep true, "/" is written as "%2F".
    if (kNoEscape[c] || (c == '/' && !encode_sep)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

base::Result<SignedHeaders> Signer::Sign(aws::Request& req, std::shared_ptr<aws::Reader> body,
                                         const std::string& service, const std::string& region,
                                         base::Time sign_time) {
  signingCtx ctx;
  ctx.ServiceName = service;
  ctx.Region = region;
  ctx.Request = &req;
  ctx.Body = body;
  ctx.query = ParseQuery(req.URL.RawQuery);
  // Repeated names need ordered values too: "a=2&a=1" is signed and sent as "a=1&a=2". The
  // comparison is by text, so "10" comes before "9".
  for (auto& [name, values] : ctx.query) std::sort(values.begin(), values.end());
  ctx.Time = sign_time;
  if (req.Header.count(std::string(kAuthorizationHeader)) > 0) ctx.Time = req.Ctx.clock().Now();

  // Fetched before the first change to the request, which is what keeps it untouched when this
  // fails. The request's context bounds the wait.
  base::Result<credentials::Value> creds = Credentials->GetWithContext(req.Ctx);
  if (!creds) return std::unexpected(creds.error());
  ctx.credValues = *creds;

  sanitizeHostForHeader(req);
  if (!ctx.credValues.SessionToken.empty()) {
    // Must come before build, or the token would be sent without being covered by the signature.
    req.SetHeader("X-Amz-Security-Token", ctx.credValues.SessionToken);
  }
  // By now the request may already have a new host override, token and date, so after this error
  // it is no longer as the caller passed it.
  if (base::Error err = ctx.build()) return std::unexpected(err);

  if (body == nullptr) {
    req.Body = nullptr;
  } else if (dynamic_cast<aws::Closer*>(body.get()) != nullptr) {
    // A body that can close is handed over as it is, so closing the payload closes the caller's
    // body.
    req.Body = body;
  } else {
    req.Body = std::make_shared<NopCloser>(body);
  }
  return ctx.SignedHeaderVals;
}

std::shared_ptr<Signer> NewSigner(std::shared_ptr<credentials::Credentials> creds) {
  return std::make_shared<Signer>(std::move(creds));
}

}  // namespace quarro::v4
