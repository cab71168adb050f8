// The server's GSSAPI conversation (RFC 4752) over MIT Kerberos' acceptor: client tokens go to
// gss_accept_sec_context until the security context is established, then the server offers the
// wrapped four-byte security-layer message (no security layer) and checks the client's wrapped
// answer, whose authorization identity must be empty or the context's client principal. The
// acceptor credential comes from the configured keytab. One conversation per connection's
// thread; separate conversations may run at once.

#pragma once

#include <memory>
#include <string>

#include "testcluster/auth/auth_options.h"
#include "testcluster/auth/sasl_mechanism.h"

namespace testcluster::auth {

// Fails when the keytab yields no acceptor credential (a missing or unreadable file).
[[nodiscard]] base::Error CheckGssapiKeytab(const GssapiOptions& options);

class GssapiMechanism final : public SaslMechanism {
 public:
  // `users` and `options` must outlive the conversation.
  GssapiMechanism(const UserStore& users, const GssapiOptions& options);
  ~GssapiMechanism() override;

  GssapiMechanism(const GssapiMechanism&) = delete;
  GssapiMechanism& operator=(const GssapiMechanism&) = delete;

  [[nodiscard]] base::Result<SaslStep> Step(std::span<const uint8_t> payload) override;

 private:
  struct Gss;  // the library's handles, kept out of this header
  enum class State { kContext, kOffer, kAnswer, kDone };

  base::Result<SaslStep> Accept(std::span<const uint8_t> token);
  base::Result<SaslStep> Offer();
  base::Result<SaslStep> Answer(std::span<const uint8_t> wrapped);

  const UserStore& users_;
  const GssapiOptions& options_;
  std::unique_ptr<Gss> gss_;
  State state_ = State::kContext;
  std::string principal_;  // the client principal, once the context is established
};

}  // namespace testcluster::auth
