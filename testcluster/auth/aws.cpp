/*
 * Drives the server side of a two-message exchange as a small state machine: Step sends the first
 * payload to First and the second to Final. First keeps the client's flag and the combined nonce,
 * and Final feeds them into the recomputed signature. Both steps set state_ to kDone on entry and
 * only a successful First moves it to kFinal, so a failed message ends the conversation. Users and
 * options are held by reference and are read during Final.
 */
#include "testcluster/auth/aws.h"

#include <algorithm>

#include "base/bytes.h"
#include "testcluster/auth/auth_errors.h"
#include "testcluster/auth/aws_signature.h"

namespace testcluster::auth {
namespace {

// The size limit comes before the parse, so an oversized payload never reaches the BSON parser.
// The parser's own error is replaced by a text made from `what`.
base::Result<Document> ParsePayload(std::span<const uint8_t> payload, std::string_view what) {
  if (payload.size() > kMaxSaslPayload) {
    return base::Unexpected(ProtocolError(std::string(what) + " is too long"));
  }
  base::Result<Document> doc = ParseDocument(payload);
  if (!doc) return base::Unexpected(ProtocolError(std::string(what) + " is not a BSON document"));
  return doc;
}

// An optional string field; a field of another type is malformed.
base::Result<std::optional<std::string>> StringField(const Document& doc, std::string_view key,
                                                     std::string_view what) {
  const Value* v = doc.Get(key);
  // Absence is a success holding an empty optional, so callers test twice: `!a` for a wrong type,
  // then `!*a` for a missing field.
  if (v == nullptr) return std::optional<std::string>();
  if (v->type != Type::kString) {
    return base::Unexpected(
        ProtocolError(std::string(what) + " field '" + std::string(key) + "' must be a string"));
  }
  return std::optional<std::string>(v->str);
}

// YYYYMMDDTHHMMSSZ
bool ValidAmzDate(std::string_view d) {
  // The length test comes first because d[8] and d[15] are read right after it.
  if (d.size() != 16 || d[8] != 'T' || d[15] != 'Z') return false;
  for (size_t i = 0; i < 15; ++i) {
    if (i == 8) continue;
    if (d[i] < '0' || d[i] > '9') return false;
  }
  return true;
}

Bytes DefaultAwsNonce() { return RandomBytes(kAwsServerNonceSize - kAwsClientNonceSize); }

}  // namespace

base::Result<AwsClientFirst> ParseAwsClientFirst(std::span<const uint8_t> payload) {
  constexpr std::string_view kWhat = "AWS client first message";
  base::Result<Document> doc = ParsePayload(payload, kWhat);
  if (!doc) return base::Unexpected(doc.error());
  const Value* p = doc->Get("p");
  const Value* r = doc->Get("r");
  int64_t flag = 0;
  if (p == nullptr || !p->IsNumber() || !p->AsInt64(&flag)) {
    return base::Unexpected(ProtocolError("AWS client first message needs an integer 'p'"));
  }
  AwsClientFirst out;
  // The full 64-bit number is compared before it is narrowed to char; otherwise 366 (256 + 110)
  // could pass as 'n'.
  if (flag == 'n' || flag == 'y') {
    out.gs2_cb_flag = static_cast<char>(flag);
  } else if (flag == 'p') {
    return base::Unexpected(ProtocolError("AWS channel binding is not supported"));
  } else {
    return base::Unexpected(ProtocolError("AWS client first message has an unknown 'p'"));
  }
  if (r == nullptr || r->type != Type::kBinary || r->subtype != 0 ||
      r->str.size() != kAwsClientNonceSize) {
    return base::Unexpected(
        ProtocolError("AWS client first message needs a 32-byte binary nonce 'r' of subtype 0"));
  }
  out.nonce.assign(r->str.begin(), r->str.end());
  return out;
}

base::Result<AwsClientFinal> ParseAwsClientFinal(std::span<const uint8_t> payload) {
  constexpr std::string_view kWhat = "AWS client final message";
  base::Result<Document> doc = ParsePayload(payload, kWhat);
  if (!doc) return base::Unexpected(doc.error());
  base::Result<std::optional<std::string>> a = StringField(*doc, "a", kWhat);
  if (!a) return base::Unexpected(a.error());
  base::Result<std::optional<std::string>> d = StringField(*doc, "d", kWhat);
  if (!d) return base::Unexpected(d.error());
  base::Result<std::optional<std::string>> t = StringField(*doc, "t", kWhat);
  if (!t) return base::Unexpected(t.error());
  // This tests presence, not content. An empty 'a' gets through and is refused later by
  // ParseAwsAuthorization.
  if (!*a || !*d) {
    return base::Unexpected(ProtocolError("AWS client final message needs 'a' and 'd'"));
  }
  if (!ValidAmzDate(**d)) {
    return base::Unexpected(ProtocolError("AWS client final message has a malformed date 'd'"));
  }
  // AwsSignedRequest uses an empty token to mean "no token header", so a token that is present but
  // empty would be ambiguous.
  if (*t && (*t)->empty()) {
    return base::Unexpected(ProtocolError("AWS client final message has an empty token 't'"));
  }
  return AwsClientFinal{std::move(**a), std::move(**d), std::move(*t)};
}

AwsMechanism::AwsMechanism(const UserStore& users, const AwsOptions& options, std::string region,
                           std::function<Bytes()> nonce_source)
    : users_(users),
      options_(options),
      region_(std::move(region)),
      nonce_source_(nonce_source ? std::move(nonce_source) : DefaultAwsNonce) {}

base::Result<SaslStep> AwsMechanism::Step(std::span<const uint8_t> payload) {
  switch (state_) {
    case State::kFirst:
      return First(payload);
    case State::kFinal:
      return Final(payload);
    case State::kDone:
      break;
  }
  return base::Unexpected(ProtocolError("AWS conversation already completed"));
}

base::Result<SaslStep> AwsMechanism::First(std::span<const uint8_t> payload) {
  state_ = State::kDone;
  base::Result<AwsClientFirst> first = ParseAwsClientFirst(payload);
  if (!first) return base::Unexpected(first.error());
  Bytes extra = nonce_source_();
  // A source passed to the constructor may return any length, but the reply needs 64 - 32 = 32
  // bytes here.
  if (extra.size() != kAwsServerNonceSize - kAwsClientNonceSize) {
    return base::Unexpected(ProtocolError("AWS server nonce has the wrong length"));
  }
  gs2_cb_flag_ = first->gs2_cb_flag;
  // The client's 32 bytes come first and the server's 32 follow, so the client can find its own
  // nonce as the prefix of 's'.
  server_nonce_ = std::move(first->nonce);
  server_nonce_.insert(server_nonce_.end(), extra.begin(), extra.end());

  Document reply;
  reply.Append("s", Value::Binary(0, server_nonce_));
  reply.Append("h", Value::String(options_.sts_host));
  state_ = State::kFinal;
  return SaslStep{EncodeDocument(reply), false};
}

base::Result<SaslStep> AwsMechanism::Final(std::span<const uint8_t> payload) {
  state_ = State::kDone;
  base::Result<AwsClientFinal> final = ParseAwsClientFinal(payload);
  if (!final) return base::Unexpected(final.error());
  base::Result<AwsAuthorization> auth = ParseAwsAuthorization(final->authorization);
  if (!auth) return base::Unexpected(auth.error());
  // The scope must agree with the values the server signs with: date 20240102T030405Z needs scope
  // date 20240102. ParseAwsClientFinal has already checked the date's shape. The header's own
  // region and service are only compared, never used in the recomputation.
  if (auth->date != std::string_view(final->amz_date).substr(0, 8) || auth->service != "sts" ||
      auth->region != region_) {
    return base::Unexpected(AuthFailed());
  }
  const std::vector<std::string>& names = auth->signed_headers;
  auto has = [&](std::string_view n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  bool has_token = final->security_token.has_value();
  // Only signed headers are bound to the signature. Without the nonce among them, a signature
  // would not be tied to this conversation. The token header must be signed exactly when 't' was
  // sent, so both a token left out of the list and a listed token that was not sent are refused.
  if (!has("host") || !has("x-amz-date") || !has("x-quarrodb-gs2-cb-flag") ||
      !has("x-quarrodb-server-nonce") || has("x-amz-security-token") != has_token) {
    return base::Unexpected(
        ProtocolError("AWS request does not sign the headers the server needs"));
  }

  const AwsKey* key = nullptr;
  // There is no early exit, so the last entry wins if an id is configured twice. The pointer
  // refers into options_, which outlives the conversation.
  for (const AwsKey& k : options_.keys) {
    if (k.access_key_id == auth->access_key_id) key = &k;
  }
  if (key == nullptr) return base::Unexpected(AuthFailed());
  // A key without a configured session token refuses any token; one with a session token needs
  // exactly that one. The `||` makes sure security_token is read only when it is present.
  if (key->session_token.empty()
          ? has_token
          : !has_token ||
                !ConstantTimeEqual(AsBytes(key->session_token), AsBytes(*final->security_token))) {
    return base::Unexpected(AuthFailed());
  }

  // Host, nonce and flag come from the server's own state, so a client that signed other values
  // gets a different signature. Date and token are the client's, as their signed values must be
  // reproduced.
  AwsSignedRequest request;
  request.host = options_.sts_host;
  request.amz_date = final->amz_date;
  request.security_token = has_token ? *final->security_token : "";
  // The header carries the nonce as Base64 text: 64 bytes become 88 characters.
  request.server_nonce_b64 = base::Base64Encode(server_nonce_);
  request.gs2_cb_flag = std::string(1, gs2_cb_flag_);
  base::Result<std::string> expected =
      AwsSignature(request, names, key->secret_access_key, region_);
  if (!expected) return base::Unexpected(expected.error());
  if (!ConstantTimeEqual(AsBytes(*expected), AsBytes(auth->signature))) {
    return base::Unexpected(AuthFailed());
  }
  // The lookup comes after the comparison, so only a client holding the key's secret gets this
  // far. The name is the one configured for the key, not one the client claims.
  base::Result<std::shared_ptr<const User>> user =
      FindUserFor(users_, kExternalDb, key->user, kAws);
  if (!user) return base::Unexpected(user.error());
  user_ = std::move(*user);
  return SaslStep{{}, true};
}

}  // namespace testcluster::auth
