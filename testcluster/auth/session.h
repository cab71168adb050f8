// One connection's authentication state, driven by the server's command handlers: the SASL
// conversation in progress (saslStart, saslContinue, or a saslStart carried in hello's
// speculativeAuthenticate), X.509 through the authenticate command, saslSupportedMechs, and the
// user the connection is authenticated as.
//
//   hello:        if (auto spec = session.Speculate(*body.Get("speculativeAuthenticate")))
//                   reply.Append("speculativeAuthenticate", Value::Doc(*spec));
//   saslStart:    return session.SaslStart(request.db, body);    // reply fields without ok
//   any command:  if (auth_on && !session.IsAuthenticated()) fail with 13 Unauthorized
//
// Replies are the fields a handler returns (the dispatcher adds ok); errors are CommandErrors
// (18 AuthenticationFailed, 17 ProtocolError, 334 MechanismUnavailable, 2 BadValue).
// Thread-safety: belongs to one connection's thread; the AuthServer must outlive it.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "testcluster/auth/auth_server.h"
#include "testcluster/auth/x509_subject.h"
#include "testcluster/core/value.h"

namespace testcluster::auth {

class AuthSession {
 public:
  explicit AuthSession(const AuthServer& server) : server_(server) {}

  AuthSession(const AuthSession&) = delete;
  AuthSession& operator=(const AuthSession&) = delete;

  // The verified client certificate's subject (RFC 2253), set by the TLS layer after the
  // handshake; nullopt or no call: the connection has no client certificate.
  void SetPeerSubject(std::optional<std::string> subject) { peer_subject_ = std::move(subject); }
  // The same from the certificate itself (null: none). The certificate is only read.
  [[nodiscard]] base::Error SetPeerCertificate(X509* cert);

  // saslStart {mechanism, payload, options: {skipEmptyExchange}} on db. Replies
  // {conversationId, done, payload}. Replaces any conversation in progress.
  [[nodiscard]] base::Result<Document> SaslStart(std::string_view db, const Document& command);
  // saslContinue {conversationId, payload} on the conversation's db.
  [[nodiscard]] base::Result<Document> SaslContinue(std::string_view db, const Document& command);
  // authenticate {mechanism: "QUARRODB-X509", user (optional)} on $external. Replies
  // {dbname, user}.
  [[nodiscard]] base::Result<Document> Authenticate(std::string_view db, const Document& command);

  // The reply's speculativeAuthenticate for hello's: a saslStart naming its db, or an X.509
  // authenticate. nullopt when it fails or is no such document; the hello then answers without
  // the field and the client authenticates the ordinary way.
  std::optional<Document> Speculate(const Value& speculative);

  // hello's saslSupportedMechs "db.user": the user's mechanisms that the server accepts, or
  // nullopt for an unknown user. A value that is no "db.user" text fails with BadValue.
  [[nodiscard]] base::Result<std::optional<Value>> SupportedMechanisms(const Value& db_user) const;

  // True once a conversation or X.509 succeeded, for as long as the user exists.
  bool IsAuthenticated() const;
  // The authenticated user, or null.
  std::shared_ptr<const User> user() const { return IsAuthenticated() ? user_ : nullptr; }
  // Forgets the authenticated user and any conversation (the logout command).
  void Logout();
  // Authenticates this session as `user` without a conversation: for work the server runs on a
  // user's behalf (a background workload started by that user), on a session of its own.
  void ActAs(std::shared_ptr<const User> user) { user_ = std::move(user); }

 private:
  base::Result<Document> RunStep(std::span<const uint8_t> payload);

  const AuthServer& server_;
  std::optional<std::string> peer_subject_;
  std::shared_ptr<const User> user_;

  // The conversation in progress, with the database it runs on and its id.
  std::unique_ptr<SaslMechanism> conversation_;
  std::string conversation_db_;
  int32_t conversation_id_ = 0;
};

}  // namespace testcluster::auth
