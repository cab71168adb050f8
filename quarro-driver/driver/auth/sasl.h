// One SASL exchange (saslStart, then saslContinue until the server reports done), also as the
// speculative conversation whose first message rides in the hello. Lives for one exchange on one
// connection; the client is closed when the exchange ends, whichever way.

#pragma once

#include <memory>
#include <string>

#include "quarro-driver/driver/auth/auth.h"

namespace quarro::auth {

class saslConversation final : public SpeculativeConversation {
 public:
  // Owns the client.
  saslConversation(std::unique_ptr<SaslClient> client, std::string source, bool speculative)
      : owned_(std::move(client)),
        client_(owned_.get()),
        source_(std::move(source)),
        speculative_(speculative) {}
  // Borrows the client, which must outlive the conversation.
  saslConversation(SaslClient& client, std::string source, bool speculative)
      : client_(&client), source_(std::move(source)), speculative_(speculative) {}
  ~saslConversation() override { CloseClient(); }

  base::Result<std::vector<uint8_t>> FirstMessage() override;
  base::Error Finish(const base::Context& ctx, const AuthConfig& cfg,
                     std::span<const uint8_t> first_response) override;

  // The error of this conversation: "unable to authenticate using mechanism \"<name>\"".
  base::Error Fail(base::Error inner = nullptr) const;
  void CloseClient();

 private:
  std::unique_ptr<SaslClient> owned_;
  SaslClient* client_;
  std::string source_;
  std::string mechanism_;
  bool speculative_;
  bool closed_ = false;
};

}  // namespace quarro::auth
