/*
 * Runs the server's SCRAM exchange as a small state machine and also holds the client's half. Step
 * passes each payload to the handler for the current state: First parses the client's opening,
 * finds the user and issues the salt and combined nonce, and Final checks the proof against the
 * stored key and answers with the server signature. Between the two, the object keeps the exact
 * text of the earlier messages, because both signatures are computed over it. The user stays in
 * candidate_ and moves to user_ only when the conversation completes.
 */
#include "testcluster/auth/scram.h"

#include <charconv>

#include <fmt/format.h>

#include "base/bytes.h"
#include "testcluster/auth/auth_errors.h"

namespace testcluster::auth {
namespace {

// The comma is left out because it separates attributes; a nonce holding one would be split in
// two.
bool IsNonceChar(char c) { return c >= 0x21 && c <= 0x7e && c != ','; }

bool ValidNonce(std::string_view nonce) {
  if (nonce.empty()) return false;
  for (char c : nonce) {
    if (!IsNonceChar(c)) return false;
  }
  return true;
}

// RFC 5802 saslname: UTF-8 without NUL, ',' or '=', except "=2C" for ',' and "=3D" for '='.
std::optional<std::string> DecodeSaslName(std::string_view text) {
  if (text.empty() || !base::ValidUTF8(text)) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\0' || c == ',') return std::nullopt;
    if (c != '=') {
      out.push_back(c);
      continue;
    }
    // For "a=2Cb" the escape starts at i = 1: a comma is added, i moves to 3, and the loop's own
    // step goes on to "b". A cut-off escape such as "a=2" gives a shorter piece and is refused,
    // and so is lower-case "2c".
    std::string_view esc = text.substr(i + 1, 2);
    if (esc == "2C") {
      out.push_back(',');
    } else if (esc == "3D") {
      out.push_back('=');
    } else {
      return std::nullopt;
    }
    i += 2;
  }
  return out;
}

// Splits at ',' into attribute-value pairs "x=..." and checks each has a one-letter name.
bool SplitAttributes(std::string_view text, std::vector<std::string_view>* parts) {
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view part =
        text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    // An empty text, a doubled comma or a trailing comma yields an empty part and fails here.
    // After success there is thus at least one part, and callers may read attrs[0][0] without a
    // size check. An empty value such as "r=" passes and is left to the caller.
    if (part.size() < 2 || part[1] != '=') return false;
    char name = part[0];
    if (!((name >= 'a' && name <= 'z') || (name >= 'A' && name <= 'Z'))) return false;
    parts->push_back(part);
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

base::Error MalformedScram(std::string_view what) {
  return ProtocolError(fmt::format("Malformed SCRAM {}", what));
}

// 24 bytes encode to 32 base64 characters without padding, all of which ValidNonce accepts.
std::string DefaultScramNonce() { return base::Base64Encode(RandomBytes(24)); }

// Reads as many bytes of b as a has, so b must not be shorter; Final checks the proof's size
// before it calls this.
Bytes Xor(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Bytes out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ b[i];
  return out;
}

}  // namespace

base::Result<ScramClientFirst> ParseScramClientFirst(std::string_view message) {
  if (message.size() > kMaxScramMessage)
    return base::Unexpected(MalformedScram("client-first message: too long"));
  ScramClientFirst out;
  // gs2-header: cbind-flag "," [authzid] ","
  size_t c1 = message.find(',');
  if (c1 == std::string_view::npos)
    return base::Unexpected(MalformedScram("client-first message: no GS2 header"));
  std::string_view flag = message.substr(0, c1);
  if (flag.starts_with("p=")) {
    return base::Unexpected(ProtocolError("SCRAM channel binding is not supported"));
  }
  if (flag != "n" && flag != "y")
    return base::Unexpected(MalformedScram("client-first message: bad channel binding flag"));
  // For "n,,n=ada,r=abc", c1 is 1 and c2 is 2, so the authorization identity is empty, the header
  // is "n,," and the bare message is "n=ada,r=abc".
  size_t c2 = message.find(',', c1 + 1);
  if (c2 == std::string_view::npos)
    return base::Unexpected(MalformedScram("client-first message: no GS2 header"));
  std::string_view authz = message.substr(c1 + 1, c2 - c1 - 1);
  if (!authz.empty()) {
    if (!authz.starts_with("a="))
      return base::Unexpected(MalformedScram("client-first message: bad authorization identity"));
    std::optional<std::string> decoded = DecodeSaslName(authz.substr(2));
    if (!decoded)
      return base::Unexpected(MalformedScram("client-first message: bad authorization identity"));
    out.authzid = std::move(*decoded);
  }
  // Kept verbatim with both commas, because Final compares it with the decoded c= value of the
  // client's last message.
  out.gs2_header = std::string(message.substr(0, c2 + 1));
  out.bare = std::string(message.substr(c2 + 1));

  std::vector<std::string_view> attrs;
  if (!SplitAttributes(out.bare, &attrs))
    return base::Unexpected(MalformedScram("client-first message"));
  // Tested before the order check below, so that a leading m= gets its own error and not the one
  // about missing n= and r=.
  if (attrs[0][0] == 'm')
    return base::Unexpected(ProtocolError("SCRAM mandatory extensions are not supported"));
  // Attributes after r= are accepted and not interpreted, but they stay in bare and are therefore
  // covered by the signatures.
  if (attrs.size() < 2 || attrs[0][0] != 'n' || attrs[1][0] != 'r') {
    return base::Unexpected(MalformedScram("client-first message: expected n= and r="));
  }
  std::optional<std::string> user = DecodeSaslName(attrs[0].substr(2));
  if (!user) return base::Unexpected(MalformedScram("client-first message: bad user name"));
  out.user = std::move(*user);
  std::string_view nonce = attrs[1].substr(2);
  if (!ValidNonce(nonce))
    return base::Unexpected(MalformedScram("client-first message: bad nonce"));
  out.nonce = std::string(nonce);
  return out;
}

base::Result<ScramClientFinal> ParseScramClientFinal(std::string_view message) {
  if (message.size() > kMaxScramMessage)
    return base::Unexpected(MalformedScram("client-final message: too long"));
  std::vector<std::string_view> attrs;
  // Three parts are the minimum; with more, those between r= and p= are ignored here but remain in
  // without_proof. The proof must come last, as everything before it is signed.
  if (!SplitAttributes(message, &attrs) || attrs.size() < 3) {
    return base::Unexpected(MalformedScram("client-final message"));
  }
  if (attrs[0][0] != 'c' || attrs[1][0] != 'r' || attrs.back()[0] != 'p') {
    return base::Unexpected(MalformedScram("client-final message: expected c=, r= and p="));
  }
  ScramClientFinal out;
  base::Result<std::vector<uint8_t>> cb = base::Base64Decode(attrs[0].substr(2));
  if (!cb) return base::Unexpected(MalformedScram("client-final message: bad channel binding"));
  out.channel_binding = std::string(AsText(*cb));
  std::string_view nonce = attrs[1].substr(2);
  if (!ValidNonce(nonce))
    return base::Unexpected(MalformedScram("client-final message: bad nonce"));
  out.nonce = std::string(nonce);
  base::Result<std::vector<uint8_t>> proof = base::Base64Decode(attrs.back().substr(2));
  if (!proof) return base::Unexpected(MalformedScram("client-final message: bad proof"));
  out.proof = std::move(*proof);
  // The extra 1 removes the comma before the proof. In "c=biws,r=ab,p=xy", 16 - 4 - 1 leaves the
  // 11 characters "c=biws,r=ab".
  out.without_proof = std::string(message.substr(0, message.size() - attrs.back().size() - 1));
  return out;
}

ScramMechanism::ScramMechanism(Hash hash, const UserStore& users, std::string db,
                               bool skip_empty_exchange, std::function<std::string()> nonce_source)
    : hash_(hash),
      users_(users),
      db_(std::move(db)),
      skip_empty_exchange_(skip_empty_exchange),
      nonce_source_(nonce_source ? std::move(nonce_source) : DefaultScramNonce) {}

base::Result<SaslStep> ScramMechanism::Step(std::span<const uint8_t> payload) {
  std::string_view message = AsText(payload);
  switch (state_) {
    case State::kFirst:
      return First(message);
    case State::kFinal:
      return Final(message);
    case State::kEmpty:
      // The state changes before the check, so a non-empty message here ends the conversation with
      // user_ still null.
      state_ = State::kDone;
      if (!message.empty()) return base::Unexpected(MalformedScram("final message: expected none"));
      user_ = std::move(candidate_);
      return SaslStep{{}, true};
    case State::kDone:
      break;
  }
  return base::Unexpected(ProtocolError("SCRAM conversation already completed"));
}

base::Result<SaslStep> ScramMechanism::First(std::string_view message) {
  state_ = State::kDone;  // until this step succeeds, nothing may follow
  base::Result<ScramClientFirst> first = ParseScramClientFirst(message);
  if (!first) return base::Unexpected(first.error());
  // A client may name an authorization identity only if it equals the user name; both are compared
  // in decoded form.
  if (!first->authzid.empty() && first->authzid != first->user) {
    return base::Unexpected(AuthFailed());
  }
  std::string_view mechanism = hash_ == Hash::kSha1 ? kScramSha1 : kScramSha256;
  base::Result<std::shared_ptr<const User>> user = FindUserFor(users_, db_, first->user, mechanism);
  if (!user) return base::Unexpected(user.error());
  const std::optional<ScramCredential>& cred =
      hash_ == Hash::kSha1 ? (*user)->scram_sha1 : (*user)->scram_sha256;
  if (!cred) return base::Unexpected(AuthFailed());

  std::string server_nonce = nonce_source_();
  // The nonce source can come from the caller, and a comma in its result would break the r=
  // attribute of the server-first message.
  if (!ValidNonce(server_nonce)) {
    return base::Unexpected(ProtocolError("SCRAM server nonce is not printable"));
  }
  // Moving the pointer leaves the User object where it is, so cred, which refers into that object,
  // can still be read below.
  candidate_ = std::move(*user);
  gs2_header_ = std::move(first->gs2_header);
  // With client part "abc" and server part "XYZ" this is "abcXYZ", and the client must send back
  // the whole of it.
  nonce_ = first->nonce + server_nonce;
  client_first_bare_ = std::move(first->bare);
  server_first_ =
      fmt::format("r={},s={},i={}", nonce_, base::Base64Encode(cred->salt), cred->iterations);
  state_ = State::kFinal;
  return SaslStep{Bytes(server_first_.begin(), server_first_.end()), false};
}

base::Result<SaslStep> ScramMechanism::Final(std::string_view message) {
  // Set first so that no failure below allows a second guess in the same conversation; only a good
  // proof can move on to kEmpty.
  state_ = State::kDone;
  base::Result<ScramClientFinal> final = ParseScramClientFinal(message);
  if (!final) return base::Unexpected(final.error());
  // The header sent at the start must come back unchanged: "c=biws" decodes to "n,,". The nonce
  // must match in full, which ties this message to this exchange.
  if (final->channel_binding != gs2_header_ || final->nonce != nonce_) {
    return base::Unexpected(AuthFailed());
  }
  // The credential is present because First checked it for the same hash before it set candidate_.
  const ScramCredential& cred =
      hash_ == Hash::kSha1 ? *candidate_->scram_sha1 : *candidate_->scram_sha256;
  if (final->proof.size() != DigestSize(hash_)) return base::Unexpected(AuthFailed());

  std::string auth_message = client_first_bare_ + "," + server_first_ + "," + final->without_proof;
  Bytes client_signature = Hmac(hash_, cred.stored_key, AsBytes(auth_message));
  // The client made the proof as its key XOR this signature, so a second XOR gives the key back.
  // Its digest must equal the stored key, which shows knowledge of the password without sending
  // it.
  Bytes client_key = Xor(final->proof, client_signature);
  if (!ConstantTimeEqual(Digest(hash_, client_key), cred.stored_key)) {
    return base::Unexpected(AuthFailed());
  }
  // Lets the client check in turn that the server holds the user's server key.
  Bytes server_signature = Hmac(hash_, cred.server_key, AsBytes(auth_message));
  std::string reply = "v=" + base::Base64Encode(server_signature);
  if (skip_empty_exchange_) {
    user_ = std::move(candidate_);
    return SaslStep{Bytes(reply.begin(), reply.end()), true};
  }
  // The proof is already accepted, but user_ stays null until the client sends its empty message.
  state_ = State::kEmpty;
  return SaslStep{Bytes(reply.begin(), reply.end()), false};
}

base::Result<ScramClientStep> ScramClientRespond(Hash hash, std::string_view password,
                                                 std::string_view client_first_bare,
                                                 std::string_view server_first) {
  std::string_view client_nonce;
  // In "n=ada,r=abc" the match is at 5, so the nonce starts 3 further on, at 8. Without a match it
  // stays empty and is refused below.
  if (size_t r = client_first_bare.find(",r="); r != std::string_view::npos) {
    client_nonce = client_first_bare.substr(r + 3);
  }
  std::string_view nonce, salt_b64;
  int32_t iterations = 0;
  // Attributes may come in any order and unknown ones are skipped; if one is repeated, the last
  // wins.
  for (std::string_view rest = server_first; !rest.empty();) {
    size_t comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    if (part.starts_with("r=")) nonce = part.substr(2);
    if (part.starts_with("s=")) salt_b64 = part.substr(2);
    if (part.starts_with("i=")) {
      std::string_view n = part.substr(2);
      auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), iterations);
      // The whole value must be a number that fits. "4096x" stops before the end and is set to 0,
      // which the check on iterations below refuses.
      if (ec != std::errc() || p != n.data() + n.size()) iterations = 0;
    }
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  base::Result<std::vector<uint8_t>> salt = base::Base64Decode(salt_b64);
  // The server must add a part of its own, so a nonce equal to the client's is refused as well as
  // one that does not begin with it.
  if (client_nonce.empty() || !nonce.starts_with(client_nonce) || nonce == client_nonce || !salt ||
      iterations < 1) {
    return base::Unexpected(base::New("the server's first SCRAM message is malformed"));
  }
  Bytes salted = Pbkdf2(hash, password, *salt, iterations);
  Bytes client_key = Hmac(hash, salted, AsBytes("Client Key"));
  Bytes stored_key = Digest(hash, client_key);
  // "biws" is the base64 form of "n,,", so the client-first message must have been sent with
  // exactly that header.
  std::string without_proof = "c=biws,r=" + std::string(nonce);
  std::string auth_message =
      fmt::format("{},{},{}", client_first_bare, server_first, without_proof);
  Bytes signature = Hmac(hash, stored_key, AsBytes(auth_message));
  Bytes proof(client_key.size());
  for (size_t i = 0; i < proof.size(); ++i) proof[i] = client_key[i] ^ signature[i];
  Bytes server_key = Hmac(hash, salted, AsBytes("Server Key"));
  // The expected server-final is computed here because it needs the salted password; the caller
  // compares it with the server's real answer.
  return ScramClientStep{
      .client_final = without_proof + ",p=" + base::Base64Encode(proof),
      .server_final = "v=" + base::Base64Encode(Hmac(hash, server_key, AsBytes(auth_message)))};
}

}  // namespace testcluster::auth
