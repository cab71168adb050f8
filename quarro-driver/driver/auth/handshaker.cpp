// The authenticating handshaker. The speculative conversation started for the hello is kept
// until FinishHandshake: a server that answered it has already taken the first SASL step, so
// only this conversation can go on from there, and a failure of it is final (falling back to a
// full conversation would start a second exchange the server never asked for).

#include "quarro-driver/driver/auth/handshaker.h"

#include "quarro-driver/driver/auth/auth.h"
#include "quarro-driver/driver/description/kind.h"
#include "quarro-driver/driver/operation/hello.h"

namespace quarro::auth {

authHandshaker::authHandshaker(std::shared_ptr<driver::Handshaker> wrapped,
                               HandshakeOptions options)
    : wrapped_(std::move(wrapped)), options_(std::move(options)) {}

authHandshaker::~authHandshaker() = default;

base::Result<driver::HandshakeInformation> authHandshaker::GetHandshakeInformation(
    const base::Context& ctx, const address::Address& addr, qnet::Connection& conn) {
  if (wrapped_) return wrapped_->GetHandshakeInformation(ctx, addr, conn);

  operation::Hello hello;
  hello.AppName(options_.AppName)
      .Compressors(options_.Compressors)
      .SASLSupportedMechs(options_.DBUser)
      .ClusterClock(options_.ClusterClock)
      .ServerAPI(options_.ServerAPI)
      .LoadBalanced(options_.LoadBalanced)
      .OuterLibraryName(options_.OuterLibraryName)
      .OuterLibraryVersion(options_.OuterLibraryVersion)
      .OuterLibraryPlatform(options_.OuterLibraryPlatform);

  if (auto* speculative = dynamic_cast<SpeculativeAuthenticator*>(options_.Authenticator.get())) {
    base::Result<std::unique_ptr<SpeculativeConversation>> conv =
        speculative->CreateSpeculativeConversation();
    if (!conv) return std::unexpected(NewError("failed to create conversation", conv.error()));
    conversation_ = std::move(*conv);
    if (conversation_) {
      base::Result<std::vector<uint8_t>> first = conversation_->FirstMessage();
      if (!first) {
        conversation_.reset();
        return std::unexpected(
            NewError("failed to create speculative authentication message", first.error()));
      }
      hello.SpeculativeAuthenticate(std::move(*first));
    }
  }

  base::Result<driver::HandshakeInformation> info = hello.GetHandshakeInformation(ctx, addr, conn);
  if (!info) {
    conversation_.reset();
    return std::unexpected(NewError("handshake failure", info.error()));
  }
  handshakeInfo_ = *info;
  return info;
}

base::Error authHandshaker::FinishHandshake(const base::Context& ctx, qnet::Connection& conn) {
  const description::Server desc =
      conn.describer() != nullptr ? conn.describer()->Description() : handshakeInfo_.Description;
  const bool perform = options_.PerformAuthentication
                           ? options_.PerformAuthentication(desc)
                           : desc.Kind != description::ServerKindRSArbiter;
  if (perform && options_.Authenticator) {
    AuthConfig cfg;
    cfg.Connection = &conn;
    cfg.ClusterClock = options_.ClusterClock;
    cfg.HandshakeInfo = handshakeInfo_;
    cfg.ServerAPI = options_.ServerAPI;
    if (base::Error err = authenticate(ctx, cfg)) return NewError("auth error", err);
  }
  // A conversation that was not finished (an arbiter's, or one the server did not answer) is
  // dropped here; its client is closed with it.
  conversation_.reset();
  if (wrapped_) return wrapped_->FinishHandshake(ctx, conn);
  return nullptr;
}

base::Error authHandshaker::authenticate(const base::Context& ctx, const AuthConfig& cfg) {
  if (!handshakeInfo_.SpeculativeAuthenticate.empty()) {
    if (!conversation_) {
      return base::New("speculative auth was not attempted but the server included a response");
    }
    std::unique_ptr<SpeculativeConversation> conv = std::move(conversation_);
    return conv->Finish(ctx, cfg, handshakeInfo_.SpeculativeAuthenticate);
  }
  return options_.Authenticator->Auth(ctx, cfg);
}

std::shared_ptr<driver::Handshaker> NewAuthHandshaker(std::shared_ptr<driver::Handshaker> wrapped,
                                                      HandshakeOptions options) {
  return std::make_shared<authHandshaker>(std::move(wrapped), std::move(options));
}

}  // namespace quarro::auth
