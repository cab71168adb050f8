/*
 * Splits a PLAIN message at its NUL bytes and checks the password by deriving a SCRAM-SHA-256
 * credential from it with the user's stored salt and iteration count. Step parses, compares the
 * two identities, looks up the user and only then derives, and it sets user_ only once the stored
 * keys match. Malformed messages give a ProtocolError, while refused identities and passwords give
 * AuthFailed.
 */
#include "testcluster/auth/plain.h"

#include "base/bytes.h"
#include "testcluster/auth/auth_errors.h"
#include "testcluster/auth/saslprep.h"

namespace testcluster::auth {

base::Result<PlainMessage> ParsePlainMessage(std::span<const uint8_t> payload) {
  std::string_view text = AsText(payload);
  if (text.size() > kMaxSaslPayload)
    return base::Unexpected(ProtocolError("PLAIN message too long"));
  size_t first = text.find('\0');
  // When the first separator is missing, second becomes npos too, so one test below covers both.
  // For NUL "ada" NUL "pw", first is 0 and second is 4: authzid is empty, authcid is the 3
  // characters from 1, and the password starts at 5.
  size_t second = first == std::string_view::npos ? first : text.find('\0', first + 1);
  if (second == std::string_view::npos || text.find('\0', second + 1) != std::string_view::npos) {
    return base::Unexpected(ProtocolError("Malformed PLAIN message: expected two NUL separators"));
  }
  PlainMessage m;
  m.authzid = std::string(text.substr(0, first));
  m.authcid = std::string(text.substr(first + 1, second - first - 1));
  m.password = std::string(text.substr(second + 1));
  if (m.authcid.empty())
    return base::Unexpected(ProtocolError("Malformed PLAIN message: empty user name"));
  if (!base::ValidUTF8(m.authzid) || !base::ValidUTF8(m.authcid) || !base::ValidUTF8(m.password)) {
    return base::Unexpected(ProtocolError("Malformed PLAIN message: not UTF-8"));
  }
  return m;
}

base::Result<SaslStep> PlainMechanism::Step(std::span<const uint8_t> payload) {
  if (used_) return base::Unexpected(ProtocolError("PLAIN conversation already completed"));
  // Set before parsing, so a failed attempt uses up the conversation as well.
  used_ = true;
  base::Result<PlainMessage> m = ParsePlainMessage(payload);
  if (!m) return base::Unexpected(m.error());
  if (!m->authzid.empty() && m->authzid != m->authcid) return base::Unexpected(AuthFailed());
  base::Result<std::shared_ptr<const User>> user = FindUserFor(users_, db_, m->authcid, kPlain);
  if (!user) return base::Unexpected(user.error());
  const std::optional<ScramCredential>& cred = (*user)->scram_sha256;
  base::Result<std::string> prepared = SaslPrep(m->password);
  if (!cred || !prepared) return base::Unexpected(AuthFailed());
  ScramCredential offered =
      ScramCredential::Derive(Hash::kSha256, *prepared, cred->salt, cred->iterations);
  if (!ConstantTimeEqual(offered.stored_key, cred->stored_key)) {
    return base::Unexpected(AuthFailed());
  }
  user_ = std::move(*user);
  return SaslStep{{}, true};
}

}  // namespace testcluster::auth
