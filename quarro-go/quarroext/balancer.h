// The balancer of one sharded cluster as the client library sees it, without the retry engine:
// its status, whether it is off, which of a set of collections still have per-collection
// balancing on, and waits until the balancer's round counter moves (so that a round under way
// when the balancer was switched off is known to be over). The waits tick on the context's
// clock. Stateless; call from any thread.
//
//   if (base::Error err = quarroext::WaitToEnsureBalancerIsOff(ctx, logger, client)) ...

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "eventlog/logger.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-go/uuid/uuid.h"

namespace quarrogo::quarroext {

// The balancerStatus reply; keys match without regard to case.
struct BalancerStatus {
  std::string Mode;  // "off", "full" or another mode the server reports
  bool InBalancerRound = false;
  int64_t NumBalancerRounds = 0;
};

// Longest wait for the round counter to move, the interval between its checks, and the
// collections a BalancerOnForCollectionsError names. Read at each use.
inline base::Duration EnsureBalancerIsOffTimeout = std::chrono::seconds(60);
inline base::Duration waitTick = std::chrono::seconds(1);
inline size_t maxCollectionsToLog = 5;

// "expected balancer to be disabled, but it is not".
extern const base::Error ErrBalancerEnabled;

// Collections whose balancing is still on: UUID -> namespace.
class BalancerOnForCollectionsError final : public base::ErrorImpl {
 public:
  explicit BalancerOnForCollectionsError(std::map<uuid::UUID, std::string> collections)
      : collections_(std::move(collections)) {}
  // Names the first five by namespace in byte order, then "... and %d more".
  std::string Message() const override;
  std::string_view TypeName() const override { return "quarroext.BalancerOnForCollectionsError"; }
  const std::map<uuid::UUID, std::string>& Collections() const { return collections_; }

 private:
  std::map<uuid::UUID, std::string> collections_;
};

// The reply's mode, round flag and round count; a failed command comes back through the decoding.
[[nodiscard]] base::Result<BalancerStatus> DecodeBalancerStatus(std::span<const uint8_t> reply);

[[nodiscard]] base::Result<BalancerStatus> GetBalancerStatus(const base::Context& ctx,
                                                             quarro::Client& client);
// The status and no error for mode "off", the status and ErrBalancerEnabled for any other mode.
[[nodiscard]] std::pair<BalancerStatus, base::Error> CheckBalancerModeIsOff(
    const base::Context& ctx, quarro::Client& client);
// The given collections whose migrations are allowed and that are not unsplittable; empty when
// the balancer is off.
[[nodiscard]] base::Result<std::map<uuid::UUID, std::string>> GetCollectionsWithBalancerEnabled(
    const base::Context& ctx, const eventlog::Logger& logger, quarro::Client& client,
    std::span<const uuid::UUID> uuids);
// A BalancerOnForCollectionsError when any of them has balancing on.
[[nodiscard]] base::Error EnsureBalancerIsDisabledForCollections(const base::Context& ctx,
                                                                 const eventlog::Logger& logger,
                                                                 quarro::Client& client,
                                                                 std::span<const uuid::UUID> uuids);
// Mode "full" fails at once; otherwise waits for the round counter with the mode check.
[[nodiscard]] base::Error WaitToEnsureBalancerIsOff(const base::Context& ctx,
                                                    const eventlog::Logger& logger,
                                                    quarro::Client& client);
[[nodiscard]] base::Error WaitToEnsureBalancerIsOffForCollections(
    const base::Context& ctx, const eventlog::Logger& logger, quarro::Client& client,
    std::span<const uuid::UUID> uuids);
// At each tick (the first one tick after the call): past the deadline fails; then check's error;
// then the status; a count other than initial ends the wait.
[[nodiscard]] base::Error WaitForNumBalancerRoundsToIncrease(
    const base::Context& ctx, const eventlog::Logger& logger, quarro::Client& client,
    int64_t initial, const std::function<base::Error()>& check);

}  // namespace quarrogo::quarroext
