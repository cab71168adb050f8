// The session a database or collection call runs in: the one the call's context carries, else an
// implicit one from the client's pool, which the call ends on every way out (or hands to the
// cursor it returns). Not part of the public interface.
//
//   auto chosen = chooseSession(ctx, client);          // ErrWrongClient for another client's
//   if (!chosen) return chosen.error();
//   ImplicitSessionGuard end{*chosen};                  // ends an implicit session at scope exit
//
// A ChosenSession belongs to the one call that made it.

#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace quarro::session {
class Client;
}

namespace quarro {

class Client;

struct ChosenSession {
  std::shared_ptr<session::Client> session;  // null when the client keeps no session pool
  bool implicit = false;
  // Ends the session when it is implicit; a second call does nothing.
  void EndImplicit();
};

// The context's session, else a new implicit one when the client has a pool. A session whose
// client id is not the client's fails with ErrWrongClient (an implicit one is ended first).
[[nodiscard]] base::Result<ChosenSession> chooseSession(const base::Context& ctx,
                                                        const Client& client);

// Ends an implicit session when the scope ends, unless Release was called.
class ImplicitSessionGuard {
 public:
  explicit ImplicitSessionGuard(ChosenSession& s) : s_(&s) {}
  ~ImplicitSessionGuard() {
    if (s_ != nullptr) s_->EndImplicit();
  }
  ImplicitSessionGuard(const ImplicitSessionGuard&) = delete;
  ImplicitSessionGuard& operator=(const ImplicitSessionGuard&) = delete;
  // The session now belongs to someone else (a cursor).
  void Release() { s_ = nullptr; }

 private:
  ChosenSession* s_;  // the caller's; outlives the guard
};

}  // namespace quarro
