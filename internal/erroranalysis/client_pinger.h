// The fatal-error analysis's view of a real database client: the ping command of quarro::Client.
// The sync's fatal path hands its clients to the analysis through this. Ping may be called from
// any thread, as the client allows.

#pragma once

#include <memory>
#include <string>

#include "internal/erroranalysis/cause.h"
#include "internal/erroranalysis/probes.h"

namespace quarro {
class Client;
}  // namespace quarro

namespace erroranalysis {

class ClientPinger final : public PingableClient {
 public:
  // REQUIRES: client is not null. The pinger shares it.
  explicit ClientPinger(std::shared_ptr<quarro::Client> client);
  // {ping: 1} on "admin" with the client's own read preference.
  base::Error Ping(const base::Context& ctx) override;

 private:
  std::shared_ptr<quarro::Client> client_;
};

// The analysis arguments of one side's client and its connection string.
ClientArgs NewClientArgs(std::shared_ptr<quarro::Client> client, std::string conn_str);

}  // namespace erroranalysis
