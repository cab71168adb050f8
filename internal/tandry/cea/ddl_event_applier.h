// DDLEventApplier: applies the source's catalog events to the destination, one event at a time:
// collection and view creation, drops, database drops, renames, collection modifications (the
// modify handler, ddl_modify_handler.cpp), index creation and removal (as raised index-correction
// counters, never as destination index builds) and sharding. It keeps no state between events
// beyond what it is built with; the UUID map, the correction catalog and the destination carry
// every lasting effect. Nothing is ever removed from the UUID map.
//
//   std::shared_ptr<DDLEventApplier> a = NewDDLEventApplier(ctx, settings, src, dst, stats, map,
//       build_indexes, ignore_pre_existing, handle_capped, CreateCEAGroupIDAttribute("ddl", 0),
//       search_index_namespaces);
//   LabeledError err = a->ApplyEvent(ctx, payload);
//
// Thread-safety: one routine (the DDL group's single processor) calls ApplyEvent; the applier
// takes no lock of its own. The CRUD appliers may run the same create events at the same time
// through their own create handlers.

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "internal/tandry/cea/change_event_applier.h"
#include "internal/tandry/cea/create_event_handler.h"
#include "internal/tandry/cea/types/parsed_event.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/indexcatalog/index_correction.h"
#include "internal/tandry/metricsdk/attribute.h"
#include "internal/tandry/metricsdk/instrument.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/bson/document.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::dbtypes {
class SourceClient;
class DestinationClient;
class DestinationDatabase;
}  // namespace tandry::util::dbtypes

namespace tandry::util::topologyutil {
class NodeTypeCache;
}  // namespace tandry::util::topologyutil

namespace tandry::util::namespaceset {
class NamespaceSet;
}  // namespace tandry::util::namespaceset

namespace tandry::statistics {
class Stats;
}  // namespace tandry::statistics

namespace tandry::globalstate {
class GlobalUUIDMap;
class UUIDMapStore;
}  // namespace tandry::globalstate

namespace tandry::eventutil {
struct ModifyOpDesc;
}  // namespace tandry::eventutil

namespace tandry::cea {

inline constexpr std::string_view kDDLApplierName = "Change Event Applier (DDL)";
// Triggered, without its log line, after every event the applier has handled.
inline constexpr std::string_view kDDLEventApplicationDoneFailpoint =
    "DDLEventApplicationDoneFailpoint";
inline constexpr std::string_view kTotalDDLEventsAppliedCounterName =
    "tandry_cea_total_ddl_events_applied";
// Whole milliseconds per event, with the attributes error, type and cea_group_id.
inline constexpr std::string_view kDDLEventDurationHistogramName =
    "tandry_cea_ddl_applier_event_duration";
// Where the rename refusal during an index build sends the user.
inline constexpr std::string_view kStartRequestDocsPage = "docs/start-request.md";

// The source collection's clustered state as the TTL checks ask it.
enum class ClusteredAnswer { kNotClustered, kIsClustered, kClusteredGone };

class DDLEventApplier final : public ChangeEventApplier {
 public:
  struct Params {
    retry::Settings retrySettings;
    std::shared_ptr<const util::dbtypes::SourceClient> srcClient;
    std::shared_ptr<const util::dbtypes::DestinationClient> dstClient;
    std::shared_ptr<statistics::Stats> stats;
    std::shared_ptr<globalstate::GlobalUUIDMap> uuidMap;
    std::optional<constants::BuildIndexesEnum> buildIndexesDuringCEA;
    bool ignorePreExistingData = false;
    bool handleCappedCollections = false;
    metricsdk::KeyValue ceaGroupIDAttr;
    // Null or empty when no search index was migrated.
    std::shared_ptr<const util::namespaceset::NamespaceSet> searchIndexNamespaces;
  };
  // REQUIRES: the clients, stats and uuidMap are not null.
  DDLEventApplier(const tdcontext::C& ctx, Params params);
  ~DDLEventApplier() override;

  [[nodiscard]] LabeledError ApplyEvent(const tdcontext::C& ctx,
                                        const ApplyEventPtr& event) override;
  // Never to be called: an invariant failure.
  [[nodiscard]] LabeledError ApplyEventsBatch(const tdcontext::C& ctx,
                                              const std::vector<ApplyEventPtr>& events) override;
  std::string String() const override { return std::string(kDDLApplierName); }

  // Test support: the create handler, so a test can set its hooks. REQUIRES: before use.
  CreateEventHandler& CreateHandlerForTest() { return createHandler_; }

 private:
  using Event = types::ParsedEvent;
  using DstDB = util::dbtypes::DestinationDatabase;

  [[nodiscard]] LabeledError applyEvent(const tdcontext::C& ctx, const DstDB& db,
                                        const Event& event);
  [[nodiscard]] LabeledError dispatch(const tdcontext::C& ctx, const DstDB& db, const Event& event);

  [[nodiscard]] LabeledError onCreateEvent(const tdcontext::C& ctx, const DstDB& db,
                                           const Event& event);
  [[nodiscard]] LabeledError onDropEvent(const tdcontext::C& ctx, const DstDB& db,
                                         const Event& event);
  [[nodiscard]] LabeledError onDropDatabaseEvent(const tdcontext::C& ctx, const DstDB& db,
                                                 const Event& event);
  [[nodiscard]] LabeledError dropAllViews(const tdcontext::C& ctx, const DstDB& db);
  [[nodiscard]] LabeledError onRenameEvent(const tdcontext::C& ctx, const DstDB& db,
                                           const Event& event);
  [[nodiscard]] LabeledError checkSearchIndexRename(const Event& event, const std::string& to_db,
                                                    const std::string& to_coll) const;
  [[nodiscard]] LabeledError onIndexEvent(const tdcontext::C& ctx, const Event& event);
  [[nodiscard]] LabeledError onShardCollectionEvent(const tdcontext::C& ctx, const Event& event);
  [[nodiscard]] LabeledError onMigrateLastChunkEvent(const tdcontext::C& ctx, const Event& event);

  // Whether the event's source collection is clustered, asked on the source.
  [[nodiscard]] std::pair<ClusteredAnswer, LabeledError> isSourceCollectionClustered(
      const tdcontext::C& ctx, const Event& event) const;

  // The modify handler (ddl_modify_handler.cpp).
  [[nodiscard]] LabeledError onModifyEvent(const tdcontext::C& ctx, const DstDB& db,
                                           const Event& event);
  [[nodiscard]] LabeledError onModifyCappedCollection(const tdcontext::C& ctx, const Event& event,
                                                      const eventutil::ModifyOpDesc& desc);
  // Whether the collection is gone from the source, or the TTL-on-clustered error.
  [[nodiscard]] std::pair<bool, LabeledError> verifyNoTTLIndexOnClustered(
      const tdcontext::C& ctx, const Event& event, const eventutil::ModifyOpDesc& desc) const;
  [[nodiscard]] LabeledError modifyIndex(const tdcontext::C& ctx, const Event& event,
                                         const eventutil::ModifyOpDesc& desc);
  [[nodiscard]] LabeledError modifyView(const tdcontext::C& ctx, const DstDB& db,
                                        const Event& event, const quarro::bson::D& parts);
  [[nodiscard]] LabeledError modifyCollection(const tdcontext::C& ctx, const DstDB& db,
                                              const Event& event, const quarro::bson::D& parts);
  [[nodiscard]] LabeledError applyValidationDefaultsOnDst(const tdcontext::C& ctx, const DstDB& db,
                                                          const Event& event);

  // Constant after construction.
  const retry::Settings retrySettings_;
  const std::shared_ptr<const util::dbtypes::SourceClient> srcClient_;
  const std::shared_ptr<const util::dbtypes::DestinationClient> dstClient_;
  const std::shared_ptr<statistics::Stats> stats_;
  const std::shared_ptr<globalstate::GlobalUUIDMap> uuidMap_;
  const std::shared_ptr<const globalstate::UUIDMapStore> uuidMapStore_;  // over dstClient_
  const indexcatalog::IndexCorrection idc_;
  const std::optional<constants::BuildIndexesEnum> buildIndexesDuringCEA_;
  const std::shared_ptr<util::topologyutil::NodeTypeCache> srcTopologyCache_;
  const bool ignorePreExistingData_;
  const std::shared_ptr<const util::namespaceset::NamespaceSet> searchIndexNamespaces_;
  metricsdk::Int64Histogram durationHistogram_;
  metricsdk::Int64Counter totalEventsAppliedCounter_;
  const metricsdk::KeyValue ceaGroupIDAttr_;
  CreateEventHandler createHandler_;
};

// The applier with its instruments, correction-catalog access, source node-type cache and create
// handler ("Change Event Applier (DDL)", for the DDL applier, handleCappedCollections as given).
std::shared_ptr<DDLEventApplier> NewDDLEventApplier(
    const tdcontext::C& ctx, const retry::Settings& retry_settings,
    std::shared_ptr<const util::dbtypes::SourceClient> src_client,
    std::shared_ptr<const util::dbtypes::DestinationClient> dst_client,
    std::shared_ptr<statistics::Stats> stats, std::shared_ptr<globalstate::GlobalUUIDMap> uuid_map,
    std::optional<constants::BuildIndexesEnum> build_indexes_during_cea,
    bool ignore_pre_existing_data, bool handle_capped_collections,
    metricsdk::KeyValue cea_group_id_attr,
    std::shared_ptr<const util::namespaceset::NamespaceSet> search_index_namespaces);

}  // namespace tandry::cea
