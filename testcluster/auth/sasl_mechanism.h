// The server's side of one SASL conversation: each client payload in, the server's payload out,
// until a step reports done and names the user it authenticated. One object per conversation,
// driven by the connection's AuthSession on that connection's thread (not thread-safe).

#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "testcluster/auth/crypto.h"
#include "testcluster/auth/user_store.h"

namespace testcluster::auth {

// Payloads past this size are refused before any mechanism reads them (Kerberos tickets with
// authorization data are the largest legitimate payloads, a few tens of kilobytes).
inline constexpr size_t kMaxSaslPayload = 64 * 1024;

struct SaslStep {
  Bytes payload;
  bool done = false;
};

class SaslMechanism {
 public:
  virtual ~SaslMechanism() = default;

  // Answers one client payload. An error ends the conversation; no step follows it.
  [[nodiscard]] virtual base::Result<SaslStep> Step(std::span<const uint8_t> payload) = 0;

  // The authenticated user once a step answered done; null before.
  const std::shared_ptr<const User>& user() const { return user_; }

 protected:
  std::shared_ptr<const User> user_;
};

// The user db.name when it exists and may use the mechanism; otherwise AuthFailed, so a client
// cannot tell a missing user from a refused mechanism.
[[nodiscard]] base::Result<std::shared_ptr<const User>> FindUserFor(const UserStore& users,
                                                                    std::string_view db,
                                                                    std::string_view name,
                                                                    std::string_view mechanism);

}  // namespace testcluster::auth
