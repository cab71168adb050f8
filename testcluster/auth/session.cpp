/*
 * Turns authentication commands into steps of a SASL conversation or a certificate login and keeps
 * the outcome for the connection. saslStart checks the command's fields, asks the server for a
 * conversation and runs its first step; saslContinue checks id and database before running the
 * next. Both end in RunStep, which drops the conversation on failure or completion and takes over
 * the user when done. X.509 needs no conversation, but the peer subject must have been set before.
 * Speculation goes through these same paths and turns errors into silence.
 */
#include "testcluster/auth/session.h"

#include <fmt/format.h>

#include "testcluster/auth/auth_errors.h"
#include "testcluster/core/errors.h"

namespace testcluster::auth {
namespace {

// The longest name still accepted; 65 characters are refused before the name gets as far as the
// mechanism lookup.
constexpr size_t kMaxMechanismName = 64;

// A missing, non-string, empty or overlong name gives the same error.
base::Result<std::string> MechanismField(const Document& command) {
  const Value* m = command.Get("mechanism");
  if (m == nullptr || m->type != Type::kString || m->str.empty() ||
      m->str.size() > kMaxMechanismName) {
    return base::Unexpected(ProtocolError("Authentication needs a 'mechanism' string"));
  }
  return m->str;
}

// The returned span does not own its bytes, so the command must stay alive until the step has run.
// An empty payload is valid and is what the closing empty round sends.
base::Result<std::span<const uint8_t>> PayloadField(const Document& command) {
  const Value* p = command.Get("payload");
  if (p == nullptr || p->type != Type::kBinary || p->subtype != 0) {
    return base::Unexpected(ProtocolError("SASL commands need a binary 'payload' of subtype 0"));
  }
  if (p->str.size() > kMaxSaslPayload) {
    return base::Unexpected(ProtocolError("SASL payload is too long"));
  }
  return AsBytes(p->str);
}

// No options, or options without the field, mean false. Options of another type are an error
// rather than being ignored.
base::Result<bool> SkipEmptyExchange(const Document& command) {
  const Value* o = command.Get("options");
  if (o == nullptr) return false;
  if (o->type != Type::kDocument) {
    return base::Unexpected(ProtocolError("saslStart 'options' must be a document"));
  }
  const Value* skip = o->doc.Get("skipEmptyExchange");
  return skip != nullptr && Truthy(*skip);
}

}  // namespace

base::Error AuthSession::SetPeerCertificate(X509* cert) {
  // Null clears a subject set earlier, after which Authenticate refuses for want of a subject.
  if (cert == nullptr) {
    peer_subject_.reset();
    return nullptr;
  }
  base::Result<std::string> subject = Rfc2253Subject(cert);
  if (!subject) return subject.error();
  peer_subject_ = std::move(*subject);
  return nullptr;
}

base::Result<Document> AuthSession::SaslStart(std::string_view db, const Document& command) {
  // Done before any check, so even a malformed saslStart ends the conversation in progress. The
  // user already authenticated, if any, is left alone.
  conversation_.reset();
  base::Result<std::string> mechanism = MechanismField(command);
  if (!mechanism) return base::Unexpected(mechanism.error());
  base::Result<std::span<const uint8_t>> payload = PayloadField(command);
  if (!payload) return base::Unexpected(payload.error());
  base::Result<bool> skip = SkipEmptyExchange(command);
  if (!skip) return base::Unexpected(skip.error());
  base::Result<std::unique_ptr<SaslMechanism>> conv =
      server_.NewConversation(*mechanism, db, *skip);
  if (!conv) return base::Unexpected(conv.error());
  conversation_ = std::move(*conv);
  conversation_db_ = std::string(db);
  // The first conversation gets id 1. After INT32_MAX the count goes back to 1, which avoids
  // signed overflow and never gives out 0. A start refused before this line uses up no id.
  conversation_id_ = conversation_id_ == INT32_MAX ? 1 : conversation_id_ + 1;
  return RunStep(*payload);
}

base::Result<Document> AuthSession::SaslContinue(std::string_view db, const Document& command) {
  if (conversation_ == nullptr)
    return base::Unexpected(ProtocolError("No SASL session state found"));
  const Value* id = command.Get("conversationId");
  int64_t n = 0;
  // The comparison is made in 64 bits, so 4294967297 is not cut down to 1 and taken for
  // conversation 1.
  if (id == nullptr || !id->IsNumber() || !id->AsInt64(&n) || n != conversation_id_) {
    // Every refusal from here on drops the conversation, so the client must begin again with
    // saslStart.
    conversation_.reset();
    return base::Unexpected(ProtocolError("Mismatched conversation id"));
  }
  if (db != conversation_db_) {
    conversation_.reset();
    return base::Unexpected(
        ProtocolError("Attempt to switch database target during SASL authentication"));
  }
  base::Result<std::span<const uint8_t>> payload = PayloadField(command);
  if (!payload) {
    conversation_.reset();
    return base::Unexpected(payload.error());
  }
  return RunStep(*payload);
}

// Needs a conversation: SaslStart has just set one and SaslContinue has checked for it.
base::Result<Document> AuthSession::RunStep(std::span<const uint8_t> payload) {
  base::Result<SaslStep> step = conversation_->Step(payload);
  if (!step) {
    conversation_.reset();
    return base::Unexpected(step.error());
  }
  if (step->done) {
    // The user has to be fetched before the reset destroys the conversation that holds it. An
    // unfinished or failed step leaves user_ as it was.
    user_ = conversation_->user();
    conversation_.reset();
  }
  Document reply;
  // The id outlives the conversation, so the closing reply still carries it; a later continue
  // fails because conversation_ is null.
  reply.Append("conversationId", Value::Int32(conversation_id_));
  reply.Append("done", Value::Bool(step->done));
  reply.Append("payload", Value::Binary(0, step->payload));
  return reply;
}

// Goes from the command to the connection: mechanism, server setting and database are checked
// first, then the certificate subject, and user_ changes only once the lookup has succeeded.
base::Result<Document> AuthSession::Authenticate(std::string_view db, const Document& command) {
  base::Result<std::string> mechanism = MechanismField(command);
  if (!mechanism) return base::Unexpected(mechanism.error());
  if (*mechanism != kX509) {
    // Only a known mechanism is named in the error; other text from the client is not repeated.
    std::string name = IsKnownMechanism(*mechanism) ? *mechanism : "an unknown mechanism";
    return base::Unexpected(
        CmdError(kBadValue, fmt::format("Unsupported mechanism {} on authenticate command", name)));
  }
  if (!server_.Accepts(kX509)) {
    return base::Unexpected(CmdError(
        kMechanismUnavailable, "Received authentication for QUARRODB-X509 which is not enabled"));
  }
  if (db != kExternalDb) {
    return base::Unexpected(
        ProtocolError("X.509 authentication must always use the $external database."));
  }
  if (!peer_subject_) {
    return base::Unexpected(
        CmdError(kAuthenticationFailed, "No verified subject name available from client"));
  }
  // The field is optional. When sent, it must equal the certificate's subject character for
  // character, so "CN=a, O=b" does not match "CN=a,O=b".
  if (const Value* u = command.Get("user"); u != nullptr) {
    if (u->type != Type::kString) {
      return base::Unexpected(ProtocolError("authenticate 'user' must be a string"));
    }
    if (u->str != *peer_subject_) {
      return base::Unexpected(CmdError(kAuthenticationFailed,
                                       "There is no x.509 client certificate matching the user."));
    }
  }
  // The lookup uses the subject from the certificate, so the client's 'user' can cause a refusal
  // but never choose the account.
  base::Result<std::shared_ptr<const User>> user =
      FindUserFor(server_.users(), kExternalDb, *peer_subject_, kX509);
  if (!user) return base::Unexpected(user.error());
  user_ = std::move(*user);
  Document reply;
  reply.Append("dbname", Value::String(kExternalDb));
  reply.Append("user", Value::String(*peer_subject_));
  return reply;
}

std::optional<Document> AuthSession::Speculate(const Value& speculative) {
  if (speculative.type != Type::kDocument || speculative.doc.empty()) return std::nullopt;
  const Document& doc = speculative.doc;
  // The command is known by the key of the first field, so field order matters. The check for an
  // empty document above makes index 0 valid.
  const std::string& name = doc.fields()[0].key;
  const Value* db = doc.Get("db");
  base::Result<Document> reply;
  if (name == "saslStart") {
    // A saslStart must name its database, whereas authenticate without one falls back to
    // $external, the only database it works on.
    if (db == nullptr || db->type != Type::kString) return std::nullopt;
    reply = SaslStart(db->str, doc);
  } else if (name == "authenticate") {
    if (db != nullptr && db->type != Type::kString) return std::nullopt;
    reply = Authenticate(db != nullptr ? std::string_view(db->str) : kExternalDb, doc);
  } else {
    return std::nullopt;
  }
  // The reason is dropped here; the caller sees only that there is nothing to add to the hello.
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

base::Result<std::optional<Value>> AuthSession::SupportedMechanisms(const Value& db_user) const {
  // Splits at the first dot, so "app.ada" gives "app" and "ada", and later dots stay in the user
  // name. A value that is no string takes the same path as one without a dot.
  size_t dot = db_user.type == Type::kString ? db_user.str.find('.') : std::string::npos;
  // Both sides must be non-empty: ".ada" has its dot at 0, and in "app." the dot at 3 plus 1
  // equals the size 4.
  if (dot == std::string::npos || dot == 0 || dot + 1 == db_user.str.size()) {
    return base::Unexpected(
        CmdError(kBadValue, "UserName must contain a '.' separated database.user pair"));
  }
  std::shared_ptr<const User> user = server_.users().Find(
      std::string_view(db_user.str).substr(0, dot), std::string_view(db_user.str).substr(dot + 1));
  // An unknown user is a success without a value, unlike the array, possibly empty, that a known
  // user gets.
  if (user == nullptr) return std::optional<Value>();
  std::vector<Value> names;
  for (const std::string& m : user->mechanisms) {
    if (server_.Accepts(m)) names.push_back(Value::String(m));
  }
  return std::optional<Value>(Value::Array(std::move(names)));
}

bool AuthSession::IsAuthenticated() const {
  // The user is looked up again on every call, so dropping the account ends the login without the
  // session being told.
  return user_ != nullptr && server_.users().Find(user_->db, user_->name) != nullptr;
}

void AuthSession::Logout() {
  // The peer subject stays, since it belongs to the connection, so an X.509 client can
  // authenticate again after logging out.
  user_.reset();
  conversation_.reset();
}

}  // namespace testcluster::auth
