// Session: an explicit client session with transaction control (start, commit, abort), the
// transaction runner WithTransaction (bounded, backed-off retries), and the session's cluster,
// operation and snapshot times. A session reaches calls through the context: NewSessionContext
// attaches it, SessionFromContext finds it.
//
//   auto s = client->StartSession();
//   auto r = (*s)->WithTransaction(ctx, [&](const base::Context& tctx) -> TransactionResult {
//     ... calls with tctx ...
//     return {std::any(), nullptr};
//   });
//   (*s)->EndSession(ctx);
//
// Time: WithTransaction's limit and back-off sleeps run on the context's clock (base::WithClock
// in tests); the back-off factor comes from the client's `jitter`.
//
// Thread-safety: a session and its transaction are used by one task at a time.

#pragma once

#include <any>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "quarro-driver/quarro/options/session_options.h"

namespace quarro::driver {
class Deployment;
}
namespace quarro::session {
class Client;
struct Timestamp;
}  // namespace quarro::session

namespace quarro {

class Client;

inline constexpr base::Duration withTransactionTimeout = std::chrono::seconds(120);
inline constexpr base::Duration backoffInitial = std::chrono::milliseconds(5);
inline constexpr base::Duration backoffMax = std::chrono::milliseconds(500);

struct TransactionResult {
  std::any value;
  base::Error err;
};
using TransactionCallback = std::function<TransactionResult(const base::Context&)>;
using TransactionBuilders = std::vector<const options::Lister<options::TransactionOptions>*>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<session::Client> cs, std::shared_ptr<quarro::Client> client,
          std::shared_ptr<driver::Deployment> deployment)
      : clientSession_(std::move(cs)),
        client_(std::move(client)),
        deployment_(std::move(deployment)) {}

  // The logical session id document ({"id": UUID}); empty when no server session is held.
  std::vector<uint8_t> ID() const;
  // Aborts a transaction in progress (not one only starting), then ends the driver session.
  void EndSession(const base::Context& ctx);

  [[nodiscard]] base::Error StartTransaction(TransactionBuilders opts = {});
  // Local only when nothing was sent; otherwise abortTransaction, whose failure is ignored.
  [[nodiscard]] base::Error AbortTransaction(const base::Context& ctx);
  // Local only when nothing was sent; a commit that reached the server makes later commits use
  // w "majority" with a 10 s timeout. A timed-out commit changes nothing.
  [[nodiscard]] base::Error CommitTransaction(const base::Context& ctx);
  // Runs fn in a transaction, retrying transient failures and unknown commit results within the
  // client timeout (when set, 0 included) or 120 s.
  TransactionResult WithTransaction(const base::Context& ctx, const TransactionCallback& fn,
                                    TransactionBuilders opts = {});

  const std::vector<uint8_t>& ClusterTime() const;
  [[nodiscard]] base::Error AdvanceClusterTime(std::span<const uint8_t> ct);
  std::optional<session::Timestamp> OperationTime() const;
  [[nodiscard]] base::Error AdvanceOperationTime(session::Timestamp ts);
  session::Timestamp SnapshotTime() const;
  const std::shared_ptr<quarro::Client>& Client() const { return client_; }
  bool TransactionRunning() const;

  const std::shared_ptr<session::Client>& clientSession() const { return clientSession_; }

 private:
  [[nodiscard]] base::Error runEndTransaction(const base::Context& ctx, bool commit);

  std::shared_ptr<session::Client> clientSession_;
  std::shared_ptr<quarro::Client> client_;
  std::shared_ptr<driver::Deployment> deployment_;
  bool didCommitAfterStart_ = false;
};

// A child of ctx that carries s.
base::Context NewSessionContext(const base::Context& ctx, std::shared_ptr<Session> s);
// The session ctx carries, or null.
std::shared_ptr<Session> SessionFromContext(const base::Context& ctx);

// Ends s when it is present and implicit.
void closeImplicitSession(const std::shared_ptr<session::Client>& s);

}  // namespace quarro
