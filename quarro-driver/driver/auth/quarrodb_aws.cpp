// QUARRODB-AWS. Messages (BSON inside the SASL payloads):
//   client first  {p: int32 110 ('n'), r: binary(0) 32-byte client nonce}
//   server first  {s: binary(0) 64-byte nonce starting with the client's, h: STS host}
//   client final  {a: Authorization, d: X-Amz-Date, t: session token (only when there is one)}

#include "quarro-driver/driver/auth/quarrodb_aws.h"

#include <openssl/rand.h>

#include <algorithm>

#include "base/bytes.h"
#include "base/format.h"
#include "base/panic.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/auth/creds/awscreds.h"
#include "quarro-driver/internal/aws/body.h"
#include "quarro-driver/internal/aws/request.h"
#include "quarro-driver/internal/aws/signer/v4/v4.h"
#include "quarro-driver/internal/credproviders/providers.h"

namespace quarro::auth {
namespace {

constexpr size_t kClientNonceLength = 32;
// finalMsg checks this length before it compares prefixes, so comparing the 32 bytes of nonce_
// cannot run past the end of the server's nonce.
constexpr size_t responceNonceLength = 64;
constexpr size_t maxHostLength = 255;
constexpr std::string_view kDefaultRegion = "us-east-1";
constexpr std::string_view kDefaultSTSHost = "sts.amazonaws.com";
// These exact bytes go into the signature, and Content-Length is taken from their size. The body
// itself is not part of the client final message, so the server has to hash the same text to reach
// the same signature.
constexpr std::string_view kBody = "Action=GetCallerIdentity&Version=2011-06-15";
static_assert(kBody.size() == 43);

// Fits the conversation to the SaslClient interface: Start is the first Step with an empty
// challenge, and Next is each later one. It holds only a reference, so the conversation must
// outlive it; Auth keeps both as locals in that order.
class awsSaslAdapter final : public SaslClient {
 public:
  explicit awsSaslAdapter(awsConversation& c) : conversation_(c) {}
  StartResult Start() override {
    base::Result<std::vector<uint8_t>> first = conversation_.Step({});
    if (!first) return {kQuarroDBAWS, {}, first.error()};
    return {kQuarroDBAWS, std::move(*first), nullptr};
  }
  base::Result<std::vector<uint8_t>> Next(const base::Context&,
                                          std::span<const uint8_t> challenge) override {
    return conversation_.Step(challenge);
  }
  // Turns true only after the third Step, so the SASL loop calls Next once more after the signed
  // message has gone out.
  bool Completed() override { return conversation_.Done(); }

 private:
  awsConversation& conversation_;
};

// Gives the 16-character form, for example 20240305T070809Z for 5 March 2024, 07:08:09. The Z is
// literal text and no zone is converted here, so the parts of t have to be in UTC.
std::string AmzDate(base::Time t) {
  return base::Sprintf("%04d%02d%02dT%02d%02d%02dZ", t.Year(), t.Month(), t.Day(), t.Hour(),
                       t.Minute(), t.Second());
}

}  // namespace

// Picks the second dot-separated label: "sts.us-west-2.amazonaws.com" gives "us-west-2". A host
// with no dot, such as "localhost", gets the default region.
base::Result<std::string> getRegion(std::string_view host) {
  if (host.empty()) return std::unexpected(base::New("invalid STS host: empty"));
  if (host.size() > maxHostLength) return std::unexpected(base::New("invalid STS host: too large"));
  // Must come before the label rule, which would turn "sts.amazonaws.com" into the region
  // "amazonaws".
  if (host == kDefaultSTSHost) return std::string(kDefaultRegion);
  // With empty labels refused here, the label cut out below has at least one character.
  if (host.starts_with(".") || host.ends_with(".") || host.find("..") != std::string_view::npos) {
    return std::unexpected(base::New("invalid STS host: empty part"));
  }
  size_t first_dot = host.find('.');
  if (first_dot == std::string_view::npos) return std::string(kDefaultRegion);
  std::string_view rest = host.substr(first_dot + 1);
  // With no second dot, find returns npos and substr keeps the whole rest: "first.second" gives
  // "second".
  return std::string(rest.substr(0, rest.find('.')));
}

// The state moves on before the message is built, so a step that fails is used up and cannot be
// repeated on the same conversation.
base::Result<std::vector<uint8_t>> awsConversation::Step(std::span<const uint8_t> challenge) {
  switch (state_) {
    case clientState::clientStarting:
      state_ = clientState::clientFirst;
      return firstMsg();
    case clientState::clientFirst:
      state_ = clientState::clientFinal;
      return finalMsg(challenge);
    case clientState::clientFinal:
      // The challenge is not read at this step. The empty payload only lets the exchange end;
      // success or failure comes from the code and done fields that saslConversation::Finish
      // reads.
      state_ = clientState::clientDone;
      valid_ = true;
      return std::vector<uint8_t>{};
    case clientState::clientDone:
      break;
  }
  return std::unexpected(base::New("conversation already completed"));
}

base::Result<std::vector<uint8_t>> awsConversation::firstMsg() {
  // RAND_bytes returns 1 on success. Any other result stops here, so a predictable nonce is never
  // sent.
  if (RAND_bytes(nonce_.data(), static_cast<int>(nonce_.size())) != 1) {
    base::Panic("cannot read random bytes for an AWS nonce");
  }
  std::vector<uint8_t> doc;
  int32_t at = bsoncore::AppendDocumentStart(doc);
  bsoncore::AppendInt32Element(doc, "p", 110);
  bsoncore::AppendBinaryElement(doc, "r", 0x00, nonce_);
  if (base::Error err = bsoncore::AppendDocumentEnd(doc, at)) return std::unexpected(err);
  return doc;
}

base::Result<std::vector<uint8_t>> awsConversation::finalMsg(std::span<const uint8_t> challenge) {
  // The server's first message: "s" and "h"; other elements are ignored.
  bsoncore::Document doc(challenge);
  if (base::Error err = doc.Validate()) return std::unexpected(err);
  // The defaults carry missing fields to a later check: without "s" the subtype passes as 0 and
  // the length check fails on 0 bytes, and without "h" getRegion refuses the empty host. If a key
  // is repeated, the last one wins.
  uint8_t subtype = 0;
  std::vector<uint8_t> server_nonce;
  std::string host;
  base::Result<std::vector<bsoncore::Element>> elements = doc.Elements();
  if (!elements) return std::unexpected(elements.error());
  for (const bsoncore::Element& el : *elements) {
    if (el.Key() == "s") {
      std::optional<bsoncore::BinaryParts> bin = el.Value().BinaryOK();
      if (!bin) return std::unexpected(base::New("cannot decode s as binary"));
      subtype = bin->subtype;
      server_nonce.assign(bin->data.begin(), bin->data.end());
    } else if (el.Key() == "h") {
      std::optional<std::string> h = el.Value().StringValueOK();
      if (!h) return std::unexpected(base::New("cannot decode h as a string"));
      host = std::move(*h);
    }
  }
  if (subtype != 0x00) {
    return std::unexpected(base::New("server reply contained unexpected binary subtype"));
  }
  if (server_nonce.size() != responceNonceLength) {
    return std::unexpected(
        base::Errorf("server reply nonce was not %v bytes", static_cast<int>(responceNonceLength)));
  }
  if (!std::equal(nonce_.begin(), nonce_.end(), server_nonce.begin())) {
    return std::unexpected(base::New("server nonce did not extend client nonce"));
  }
  // The host is checked before any credentials are fetched, so a malformed server message costs no
  // provider lookup.
  base::Result<std::string> region = getRegion(host);
  if (!region) return std::unexpected(region.error());
  base::Result<credentials::Value> creds = credentials_->GetWithContext(base::Context());
  if (!creds) return std::unexpected(creds.error());

  // One clock reading serves both the X-Amz-Date header and the signer, so the date in the
  // credential scope cannot differ from the header, even around midnight.
  const base::Time now = clock_->Now();
  aws::Request req;
  req.Method = "POST";
  req.URL.Path = "/";
  req.Host = host;
  req.Body = std::make_shared<aws::BytesReader>(std::string(kBody));
  req.SetHeader("Content-Type", "application/x-www-form-urlencoded");
  req.SetHeader("Content-Length", std::to_string(kBody.size()));
  req.SetHeader("X-Amz-Date", AmzDate(now));
  // Has to be set before Sign so that the token is among the signed headers. It is sent again as
  // "t" below under the same condition.
  if (!creds->SessionToken.empty()) req.SetHeader("X-Amz-Security-Token", creds->SessionToken);
  req.SetHeader("X-QuarroDB-Server-Nonce", base::Base64Encode(server_nonce));
  req.SetHeader("X-QuarroDB-GS2-CB-Flag", "n");

  v4::Signer signer(credentials_);
  // Sign writes the Authorization header into req, from which it is read back below. It gets its
  // own reader over the same body bytes.
  base::Result<v4::SignedHeaders> signed_headers =
      signer.Sign(req, std::make_shared<aws::BytesReader>(std::string(kBody)), "sts", *region, now);
  if (!signed_headers) return std::unexpected(signed_headers.error());

  std::vector<uint8_t> out;
  int32_t at = bsoncore::AppendDocumentStart(out);
  bsoncore::AppendStringElement(out, "a", req.GetHeader("Authorization"));
  bsoncore::AppendStringElement(out, "d", req.GetHeader("X-Amz-Date"));
  if (!creds->SessionToken.empty()) bsoncore::AppendStringElement(out, "t", creds->SessionToken);
  if (base::Error err = bsoncore::AppendDocumentEnd(out, at)) return std::unexpected(err);
  return out;
}

base::Result<std::shared_ptr<QuarroDBAWSAuthenticator>> QuarroDBAWSAuthenticator::New(
    const Cred& cred, std::shared_ptr<options::HTTPClient> http) {
  if (!cred.Source.empty() && cred.Source != kSourceExternal) {
    return std::unexpected(NewError("QUARRODB-AWS source must be empty or $external"));
  }
  if (http == nullptr) return std::unexpected(base::New("httpClient must not be nil"));
  std::string token;
  // Without the property the token stays empty, and finalMsg then leaves out both the token header
  // and "t".
  if (auto it = cred.Props.find("AWS_SESSION_TOKEN"); it != cred.Props.end()) token = it->second;
  auto out = std::make_shared<QuarroDBAWSAuthenticator>();
  out->credentials = std::make_shared<credproviders::StaticProvider>(credentials::Value{
      .AccessKeyID = cred.Username, .SecretAccessKey = cred.Password, .SessionToken = token});
  out->httpClient = std::move(http);
  return out;
}

// Provider, conversation and adapter are locals of this call, so parallel calls share no
// conversation state. The conversation takes its keys from the provider's Cred, and the adapter
// borrows the conversation until ConductSaslConversation returns.
base::Error QuarroDBAWSAuthenticator::Auth(const base::Context& ctx, const AuthConfig& cfg) {
  creds::AWSCredentialProvider provider =
      creds::NewAWSCredentialProvider(httpClient, {credentials}, *clock);
  awsConversation conversation(provider.Cred, *clock);
  awsSaslAdapter adapter(conversation);
  if (base::Error err = ConductSaslConversation(ctx, cfg, kSourceExternal, adapter)) {
    return NewError("sasl conversation error", err);
  }
  return nullptr;
}

base::Error QuarroDBAWSAuthenticator::Reauth(const base::Context&, const AuthConfig&) {
  return NewError("AWS authentication does not support reauthentication");
}

}  // namespace quarro::auth
