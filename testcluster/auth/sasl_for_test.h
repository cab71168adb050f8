// Test support for the authentication tests (not part of the library): command documents, a
// small SCRAM client, reply readers and the code of a command error.

#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "testcluster/auth/crypto.h"
#include "testcluster/core/errors.h"
#include "testcluster/core/value.h"

namespace testcluster::auth {

inline Document SaslStartCommand(std::string_view mechanism, std::string_view payload,
                                 bool skip_empty_exchange = true) {
  Document d;
  d.Append("saslStart", Value::Int32(1));
  d.Append("mechanism", Value::String(mechanism));
  d.Append("payload", Value::Binary(0, AsBytes(payload)));
  if (skip_empty_exchange) {
    Document o;
    o.Append("skipEmptyExchange", Value::Bool(true));
    d.Append("options", Value::Doc(std::move(o)));
  }
  return d;
}

inline Document SaslContinueCommand(int32_t conversation_id, std::string_view payload) {
  Document d;
  d.Append("saslContinue", Value::Int32(1));
  d.Append("conversationId", Value::Int32(conversation_id));
  d.Append("payload", Value::Binary(0, AsBytes(payload)));
  return d;
}

inline std::string BsonText(const Document& doc) {
  std::vector<uint8_t> b = EncodeDocument(doc);
  return std::string(b.begin(), b.end());
}

// The reply's payload as text ("" when the reply has none).
inline std::string PayloadOf(const base::Result<Document>& reply) {
  if (!reply) return "";
  const Value* p = reply->Get("payload");
  return p == nullptr ? "" : p->str;
}

inline bool DoneOf(const base::Result<Document>& reply) {
  const Value* d = reply ? reply->Get("done") : nullptr;
  return d != nullptr && d->type == Type::kBoolean && d->num != 0;
}

// The command error's code, or 0 for success or an error of another kind.
template <class T>
int32_t CodeOf(const base::Result<T>& r) {
  if (r) return 0;
  const CommandError* ce = base::As<CommandError>(r.error());
  return ce == nullptr ? 0 : ce->code();
}

// The client's half of SCRAM, enough to drive the server: it makes the client-first message and,
// from the server-first message, the client-final message and the server-final it expects.
struct ScramClientForTest {
  Hash hash;
  std::string user;
  std::string password;  // the SCRAM password (digest text for SHA-1, prepared for SHA-256)
  std::string client_nonce = "clientnonce0123456789";

  std::string First() const { return "n,,n=" + user + ",r=" + client_nonce; }

  // Returns the client-final message and sets `server_final` to what the server must answer.
  std::string Final(std::string_view server_first, std::string* server_final) const {
    std::string nonce, salt_b64;
    int32_t iterations = 0;
    for (std::string_view rest = server_first; !rest.empty();) {
      size_t comma = rest.find(',');
      std::string_view part = rest.substr(0, comma);
      if (part.starts_with("r=")) nonce = part.substr(2);
      if (part.starts_with("s=")) salt_b64 = part.substr(2);
      if (part.starts_with("i=")) iterations = std::stoi(std::string(part.substr(2)));
      rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    }
    base::Result<std::vector<uint8_t>> salt = base::Base64Decode(salt_b64);
    EXPECT_TRUE(salt) << server_first;
    if (!salt || iterations < 1) return "";
    Bytes salted = Pbkdf2(hash, password, *salt, iterations);
    Bytes client_key = Hmac(hash, salted, AsBytes("Client Key"));
    Bytes stored_key = Digest(hash, client_key);
    std::string without_proof = "c=biws,r=" + nonce;
    std::string auth_message =
        First().substr(3) + "," + std::string(server_first) + "," + without_proof;
    Bytes signature = Hmac(hash, stored_key, AsBytes(auth_message));
    Bytes proof(client_key.size());
    for (size_t i = 0; i < proof.size(); ++i) proof[i] = client_key[i] ^ signature[i];
    Bytes server_key = Hmac(hash, salted, AsBytes("Server Key"));
    *server_final = "v=" + base::Base64Encode(Hmac(hash, server_key, AsBytes(auth_message)));
    return without_proof + ",p=" + base::Base64Encode(proof);
  }
};

}  // namespace testcluster::auth
