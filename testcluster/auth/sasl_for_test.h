// Test support for the authentication tests (not part of the library): command documents, a
// small SCRAM client, reply readers and the code of a command error.

#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "testcluster/auth/crypto.h"
#include "testcluster/auth/scram.h"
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
    base::Result<ScramClientStep> step =
        ScramClientRespond(hash, password, First().substr(3), server_first);
    EXPECT_TRUE(step) << server_first;
    if (!step) return "";
    *server_final = step->server_final;
    return step->client_final;
  }
};

}  // namespace testcluster::auth
