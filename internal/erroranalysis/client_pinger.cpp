/*
 * Wraps a shared database client so the timeout diagnosis can ping through it.
 */
#include "internal/erroranalysis/client_pinger.h"

#include <utility>

#include "base/panic.h"
#include "quarro-driver/quarro/client.h"

namespace erroranalysis {

ClientPinger::ClientPinger(std::shared_ptr<quarro::Client> client) : client_(std::move(client)) {
  // Checked once here, so Ping dereferences client_ without a test.
  if (client_ == nullptr) base::Panic("erroranalysis::ClientPinger needs a client");
}

base::Error ClientPinger::Ping(const base::Context& ctx) { return client_->Ping(ctx); }

// A null client panics here; it does not become the null ClientArgs::client that Diagnostics
// skips.
ClientArgs NewClientArgs(std::shared_ptr<quarro::Client> client, std::string conn_str) {
  return ClientArgs{.client = std::make_shared<ClientPinger>(std::move(client)),
                    .conn_str = std::move(conn_str)};
}

}  // namespace erroranalysis
