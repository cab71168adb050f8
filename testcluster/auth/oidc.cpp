/*
 * Runs the server side of an OIDC login over BSON payloads. Step parses each message and either
 * answers a principal step with the identity provider's details or resolves a JWT through the
 * shared OidcTokens table and then looks up the user. A conversation takes at most two steps, and
 * any failure ends it.
 */
#include "testcluster/auth/oidc.h"

#include "base/bytes.h"
#include "testcluster/auth/auth_errors.h"

namespace testcluster::auth {

base::Result<OidcClientMessage> ParseOidcClientMessage(std::span<const uint8_t> payload) {
  if (payload.size() > kMaxSaslPayload) {
    return base::Unexpected(ProtocolError("OIDC message is too long"));
  }
  base::Result<Document> doc = ParseDocument(payload);
  if (!doc) return base::Unexpected(ProtocolError("OIDC message is not a BSON document"));
  OidcClientMessage out;
  // Strict by design of the checks: an unknown key, a non-string value or a repeated key fails the
  // whole message. An empty document passes with both fields unset, which Step treats as a
  // principal step.
  for (const Field& f : doc->fields()) {
    if (f.key != "n" && f.key != "jwt") {
      return base::Unexpected(ProtocolError("OIDC message has an unknown field"));
    }
    if (f.value.type != Type::kString) {
      return base::Unexpected(ProtocolError("OIDC message fields must be strings"));
    }
    std::optional<std::string>& slot = f.key == "n" ? out.principal : out.jwt;
    // A filled slot means the key was seen before, so {n: "a", n: "b"} fails at its second field
    // instead of letting the last value win.
    if (slot) return base::Unexpected(ProtocolError("OIDC message repeats a field"));
    slot = f.value.str;
  }
  if (out.principal && out.jwt) {
    return base::Unexpected(ProtocolError("OIDC message mixes the principal and JWT steps"));
  }
  return out;
}

OidcTokens::OidcTokens(const OidcOptions& options) {
  for (const OidcToken& t : options.tokens) {
    entries_.push_back({Digest(Hash::kSha256, AsBytes(t.token)), t.user});
  }
}

std::optional<std::string> OidcTokens::UserOf(std::string_view token) const {
  // Digests of equal length compared in constant time: how far a guess matches stays hidden.
  Bytes digest = Digest(Hash::kSha256, AsBytes(token));
  std::optional<std::string> user;
  // The loop has no early exit, and the comparison stands before the !user test so that it runs
  // for every entry. If a token is configured twice, the first entry's user wins.
  for (const Entry& e : entries_) {
    if (ConstantTimeEqual(digest, e.digest) && !user) user = e.user;
  }
  return user;
}

base::Result<SaslStep> OidcMechanism::Step(std::span<const uint8_t> payload) {
  State state = state_;
  // Finished unless proven otherwise: only the principal step below reopens the conversation, by
  // setting kJwt.
  state_ = State::kDone;
  if (state == State::kDone) {
    return base::Unexpected(ProtocolError("OIDC conversation already completed"));
  }
  base::Result<OidcClientMessage> m = ParseOidcClientMessage(payload);
  if (!m) return base::Unexpected(m.error());
  if (!m->jwt) {
    // A principal step is valid only as the first message; a second one is refused, so the
    // provider's details are sent at most once.
    if (state != State::kFirst) {
      return base::Unexpected(ProtocolError("OIDC conversation expected a JWT step"));
    }
    Document info;
    info.Append("issuer", Value::String(options_.issuer));
    info.Append("clientId", Value::String(options_.client_id));
    if (!options_.request_scopes.empty()) {
      std::vector<Value> scopes;
      for (const std::string& s : options_.request_scopes) scopes.push_back(Value::String(s));
      info.Append("requestScopes", Value::Array(std::move(scopes)));
    }
    state_ = State::kJwt;
    return SaslStep{EncodeDocument(info), false};
  }
  // The user comes from the token alone; the name given in a principal step plays no part.
  std::optional<std::string> name = tokens_.UserOf(*m->jwt);
  if (!name) return base::Unexpected(AuthFailed());
  base::Result<std::shared_ptr<const User>> user = FindUserFor(users_, kExternalDb, *name, kOidc);
  if (!user) return base::Unexpected(user.error());
  user_ = std::move(*user);
  return SaslStep{{}, true};
}

}  // namespace testcluster::auth
