// Not part of the client library's interface.
//
// The GSSAPI (Kerberos v5) SASL client: turns mechanism properties into a service principal name,
// owns one conversation's GSSAPI state and drives it step by step through the C layer
// (gss_wrapper.h). One client per authentication of one connection, used by one thread; Close
// releases the state and is called by the conversation on every way out.

#pragma once

#include <map>
#include <memory>
#include <string>

#include "quarro-driver/driver/auth/internal/gssapi/gss_wrapper.h"
#include "quarro-driver/driver/handshake/sasl_client.h"

namespace quarro::auth::gssapi {

class SaslClient final : public auth::SaslClient, public auth::SaslClientCloser {
 public:
  SaslClient(std::string service_principal_name, std::string username, std::string password,
             bool password_set);
  ~SaslClient() override;
  SaslClient(const SaslClient&) = delete;
  SaslClient& operator=(const SaslClient&) = delete;

  StartResult Start() override;
  [[nodiscard]] base::Result<std::vector<uint8_t>> Next(
      const base::Context& ctx, std::span<const uint8_t> challenge) override;
  bool Completed() override { return done; }
  void Close() override;

  const std::string& servicePrincipalName() const { return servicePrincipalName_; }
  const std::string& username() const { return username_; }

  // The state's statuses described: "<prefix>: <description>(<major>,<minor>)", or
  // "<prefix>: (<major>, <minor>)" when they cannot be described.
  base::Error getError(const std::string& prefix) const;

 private:
  std::string servicePrincipalName_;
  std::string username_;  // may be filled from the security context
  std::string password_;
  bool passwordSet_;
  gssapi_client_state state{};
  bool contextComplete = false;
  bool done = false;
  bool closed_ = false;
};

// The client for `target` (the server's host): the properties, by their names in upper case,
// choose the service name ("SERVICE_NAME", default "quarrodb") and replace the target
// ("SERVICE_HOST"); "CANONICALIZE_HOST_NAME" and "SERVICE_REALM" are refused on this platform,
// and any other name is unknown.
[[nodiscard]] base::Result<std::unique_ptr<SaslClient>> New(
    const std::string& target, const std::string& username, const std::string& password,
    bool password_set, const std::map<std::string, std::string>& props);

}  // namespace quarro::auth::gssapi
