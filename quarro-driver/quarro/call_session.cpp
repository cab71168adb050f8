/*
 * Tries the context first and the client's pool second, then checks the owner once after both, so
 * a session from either source passes the same test.
 */
#include "quarro-driver/quarro/call_session.h"

#include "quarro-driver/driver/session/session.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/session.h"

namespace quarro {

void ChosenSession::EndImplicit() {
  if (implicit) closeImplicitSession(session);
  implicit = false;
}

base::Result<ChosenSession> chooseSession(const base::Context& ctx, const Client& client) {
  ChosenSession out;
  if (std::shared_ptr<Session> s = SessionFromContext(ctx)) {
    out.session = s->clientSession();
  } else if (client.sessionPool() != nullptr) {
    out.session = session::NewImplicitClientSession(client.sessionPool(), client.id());
    out.implicit = true;
  }
  // A client without a pool leaves the session null; that skips the check and is returned as
  // success.
  if (out.session && out.session->ClientID != client.id()) {
    out.EndImplicit();
    return base::Unexpected(ErrWrongClient);
  }
  return out;
}

}  // namespace quarro
