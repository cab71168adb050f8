// CreateEventHandler: what both appliers do with a create event. A new collection is created on
// the destination under the temporary name "tandry.tmp.<source UUID>" with the source's options,
// and the pair of source and destination UUIDs is recorded in the UUID map (persisted, then
// cached); a view is created under its own name. Only the DDL applier renames the temporary
// collection afterwards.
//
// A create event reaches the DDL applier and one CRUD applier of every CRUD stream, so several
// handlers may work on one collection at once. They meet only on the destination and in the UUID
// map: one create of the temporary name wins (the others see NamespaceExists), one insert of the
// persisted entry wins (the others start over and read it), and a rename by the DDL applier shows
// as a missing temporary collection, after which a CRUD handler finds the entry it recorded.
// Every handler thus ends with the same destination UUID.
//
//   CreateEventHandler h = NewCreateEventHandler({.RetrySettings = settings, .DstClient = dst,
//                                                 .UUIDMap = map, .ApplierName = name});
//   auto [dst_uuid, err] = h.ApplyCreateCollectionEvent(ctx, applier, dst->Database(db), event);
//
// Thread-safety: a handler holds only its configuration; each applier owns one and calls it from
// its own thread, and handlers of different appliers may run at the same time.

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "internal/tandry/cea/change_event_applier.h"
#include "internal/tandry/cea/types/parsed_event.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::dbtypes {
class DestinationClient;
class DestinationDatabase;
}  // namespace tandry::util::dbtypes

namespace tandry::globalstate {
class GlobalUUIDMap;
class UUIDEntry;
class UUIDMapStore;
}  // namespace tandry::globalstate

namespace tandry::cea {

using shared::labelederror::LabeledError;

// "tandry.tmp." followed by the UUID's canonical text.
std::string TempCollectionName(const quarrogo::uuid::UUID& src_uuid);

// How long the DDL handler waits before its second look for a temporary collection it created.
inline constexpr base::Duration kDDLTempCollectionRetryWait = std::chrono::seconds(10);
// The DatabaseDifferCase answer of the DDL handler's temporary create that ends its retries.
inline constexpr int kMaxDatabaseDifferCaseResponses = 5;

struct CreateEventHandlerOptions {
  retry::Settings RetrySettings;
  std::shared_ptr<const util::dbtypes::DestinationClient> DstClient;
  std::shared_ptr<globalstate::GlobalUUIDMap> UUIDMap;
  std::string ApplierName;
  bool ForDDLApplier = false;
  bool HandleCappedCollections = false;
};

class CreateEventHandler {
 public:
  // REQUIRES: DstClient and UUIDMap are not null.
  explicit CreateEventHandler(CreateEventHandlerOptions opts);

  // The destination UUID of the event's collection, creating the temporary collection and the
  // UUID map entry unless an entry exists. applier only names the caller in the log line; db is
  // the event's database on the destination. REQUIRES: the event carries a collection UUID.
  [[nodiscard]] std::pair<quarrogo::uuid::UUID, LabeledError> ApplyCreateCollectionEvent(
      const tdcontext::C& ctx, const ChangeEventApplier& applier,
      const util::dbtypes::DestinationDatabase& db, const types::ParsedEvent& event) const;

  // Creates the view of a create event; an existing one counts as created.
  // REQUIRES: the event carries no collection UUID.
  [[nodiscard]] LabeledError ApplyCreateViewEvent(const tdcontext::C& ctx,
                                                  const util::dbtypes::DestinationDatabase& db,
                                                  const types::ParsedEvent& event) const;

  // Test support: called right before each look-up of the temporary collection's UUID, so a
  // test can play another applier at that point. REQUIRES: set before the handler is used.
  // Test support: the clock of the DDL handler's wait before its second look (the context's
  // clock otherwise). REQUIRES: set before the handler is used; clock outlives the handler.
  void SetWaitClockForTest(base::Clock* clock) { waitClockForTest_ = clock; }
  void SetBeforeUUIDLookupForTest(std::function<void()> fn) {
    beforeUUIDLookupForTest_ = std::move(fn);
  }

 private:
  struct HelperResult {
    quarrogo::uuid::UUID dstUUID;
    // Set when the UUID map had the collection already: its destination name.
    std::optional<std::string> existingDstCollName;
  };
  [[nodiscard]] std::pair<HelperResult, LabeledError> applyCreateCollectionEventHelper(
      const tdcontext::C& ctx, const util::dbtypes::DestinationDatabase& db,
      const types::ParsedEvent& event, bool isDDLApplierRetrying) const;
  // The cached entry, else the persisted one (then cached too); null when there is none.
  [[nodiscard]] std::pair<std::shared_ptr<const globalstate::UUIDEntry>, LabeledError>
  getEntryFromUUIDMap(const tdcontext::C& ctx, const quarrogo::uuid::UUID& src_uuid) const;
  [[nodiscard]] LabeledError createCollectionWithTempName(
      const tdcontext::C& ctx, const util::dbtypes::DestinationDatabase& db,
      const std::string& coll_name, const quarro::bson::Raw& coll_opts) const;
  [[nodiscard]] std::pair<std::optional<quarrogo::uuid::UUID>, LabeledError>
  getUUIDOfCollectionWithTempName(const tdcontext::C& ctx,
                                  const util::dbtypes::DestinationDatabase& db,
                                  const std::string& coll_name) const;
  tdcontext::C ctxWithNewSublogger(const tdcontext::C& ctx) const;

  const retry::Settings retrySettings_;
  const std::shared_ptr<const util::dbtypes::DestinationClient> dstClient_;
  const std::shared_ptr<globalstate::GlobalUUIDMap> uuidMap_;
  const std::shared_ptr<const globalstate::UUIDMapStore> uuidMapStore_;  // over dstClient_
  const std::string applierName_;
  const bool forDDLApplier_;
  const bool handleCappedCollections_;
  std::function<void()> beforeUUIDLookupForTest_;
  base::Clock* waitClockForTest_ = nullptr;
};

CreateEventHandler NewCreateEventHandler(CreateEventHandlerOptions opts);

}  // namespace tandry::cea
