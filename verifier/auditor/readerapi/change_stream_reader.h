// ChangeStreamReader: what a cluster auditor needs of the reader of its cluster's change stream.
// The reader hands runs of bundles, in stream order, over an unbuffered queue; the auditor
// dispatches each bundle of a run and then keeps that bundle's resume token, in order. A clean end
// closes the queue; a failure leaves it open. After Run has ended the same reader opens the
// post-result guards. EventBundleCh, Finish and LastOpTime may be called from any thread; Run and
// the guards are called from one routine each.

#pragma once

#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-go/uuid/uuid.h"
#include "verifier/csevents/events.h"
#include "verifier/vcontext/vcontext.h"

namespace quarrogo::errgroup {
class Group;
}
namespace verifier::persistence {
class DBClient;
}

namespace verifier::auditor::readerapi {

// Bundles in stream order, handed over together: one hand-off costs a thread wake-up, so the
// reader gathers the bundles of one server batch (at most kMaxBundlesPerRun) before it waits.
using BundleRun = std::vector<csevents::Bundle>;

inline constexpr size_t kMaxBundlesPerRun = 1000;

// What a post-result guard reads of the auditor's state of one collection: its phase text (for
// example "ignored") and the type texts of its skip reasons ("TTLCollectionType", ...).
struct CollectionStateView {
  std::string phase;
  std::vector<std::string> skipReasonTypes;
};

// The auditor's collection states as a guard reads them; safe for concurrent reads.
class CollectionStates {
 public:
  virtual ~CollectionStates() = default;
  // The state of the collection with uuid; the empty state for an unknown collection.
  virtual CollectionStateView Load(const quarrogo::uuid::UUID& uuid) const = 0;
};

class ChangeStreamReader {
 public:
  virtual ~ChangeStreamReader() = default;

  // Opens a guard stream at ts on the watched cluster and watches it in group, under a routine
  // named "<side>.ErrorOnChangeEventsAfterClusterTime"; an error only when opening fails.
  [[nodiscard]] virtual base::Error ErrorOnChangeEventsAfterClusterTime(
      const vcontext::Context& ctx, quarrogo::errgroup::Group& group, quarro::bson::Timestamp ts,
      const CollectionStates& states) = 0;
  // The same over the verifier's metadata database of db_client's side.
  [[nodiscard]] virtual base::Error ErrorOnChangeEventsOnMetadataDB(
      const vcontext::Context& ctx, quarrogo::errgroup::Group& group, quarro::bson::Timestamp ts,
      const persistence::DBClient& db_client) = 0;

  // The receive side of the queue; it lives as long as the reader.
  virtual base::Channel<BundleRun>& EventBundleCh() = 0;
  // Sets the finish time once; later calls change nothing.
  virtual void Finish(quarro::bson::Timestamp ts) = 0;
  // The cluster time of the position handed over last; the zero timestamp before any.
  virtual quarro::bson::Timestamp LastOpTime() const = 0;
  // Reads from start (or after the reader's resume token) until the finish time (closes the
  // queue, no error) or a failure (the queue stays open).
  [[nodiscard]] virtual base::Error Run(const vcontext::Context& ctx,
                                        quarro::bson::Timestamp start) = 0;
};

}  // namespace verifier::auditor::readerapi
