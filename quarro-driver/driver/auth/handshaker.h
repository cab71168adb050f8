// The authenticating handshaker: the handshake of a connection whose client has credentials. Its
// hello asks for the user's SASL mechanisms and carries the authenticator's speculative first
// message; FinishHandshake then completes that conversation from the server's answer, or runs the
// authenticator's full conversation when the server gave none.
//
//   HandshakeOptions o;  o.Authenticator = authenticator;  o.DBUser = "admin.ada";
//   auto h = NewAuthHandshaker(nullptr, std::move(o));   // one per connection
//   connection::New(addr, {WithHandshaker([&](auto) { return h; })});
//
// Thread-safety: one handshaker serves one connection's opening task and is never shared; the
// authenticator and the clock it holds are shared with the client's other connections.

#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quarro-driver/driver/description/server.h"
#include "quarro-driver/driver/handshake/authenticator.h"
#include "quarro-driver/driver/handshake/handshake.h"

namespace quarro::auth {

class SpeculativeConversation;

struct HandshakeOptions {
  std::string AppName;
  std::shared_ptr<auth::Authenticator> Authenticator;  // null: nothing is authenticated
  std::vector<std::string> Compressors;
  // "<source>.<user>" when the credential names no mechanism: the hello then asks the server
  // for the user's mechanisms. Empty otherwise.
  std::string DBUser;
  // Whether a connection to that server is authenticated; unset: every server but an arbiter.
  std::function<bool(const description::Server&)> PerformAuthentication;
  std::shared_ptr<session::ClusterClock> ClusterClock;
  std::shared_ptr<const driver::ServerAPIOptions> ServerAPI;
  bool LoadBalanced = false;
  std::string OuterLibraryName;
  std::string OuterLibraryVersion;
  std::string OuterLibraryPlatform;
};

class authHandshaker final : public driver::Handshaker {
 public:
  // `wrapped` (may be null) replaces the hello: its handshake runs instead, without speculation,
  // and its FinishHandshake follows the authentication.
  authHandshaker(std::shared_ptr<driver::Handshaker> wrapped, HandshakeOptions options);
  ~authHandshaker() override;
  authHandshaker(const authHandshaker&) = delete;
  authHandshaker& operator=(const authHandshaker&) = delete;

  [[nodiscard]] base::Result<driver::HandshakeInformation> GetHandshakeInformation(
      const base::Context& ctx, const address::Address& addr, qnet::Connection& conn) override;
  // REQUIRES: GetHandshakeInformation succeeded on conn, and conn describes the server it found.
  [[nodiscard]] base::Error FinishHandshake(const base::Context& ctx,
                                            qnet::Connection& conn) override;

 private:
  [[nodiscard]] base::Error authenticate(const base::Context& ctx, const AuthConfig& cfg);

  const std::shared_ptr<driver::Handshaker> wrapped_;
  const HandshakeOptions options_;
  driver::HandshakeInformation handshakeInfo_;
  std::unique_ptr<SpeculativeConversation>
      conversation_;  // null: this connection did not speculate
};

std::shared_ptr<driver::Handshaker> NewAuthHandshaker(std::shared_ptr<driver::Handshaker> wrapped,
                                                      HandshakeOptions options);

}  // namespace quarro::auth
