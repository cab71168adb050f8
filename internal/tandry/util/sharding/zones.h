// The zone commands the sync sends to the destination: binding a key range to a zone or releasing
// it, adding a shard to a zone and removing it, and finding and clearing the ranges of a zone
// (config.tags). Each destination shard has one zone of the sync's, ZoneName(shard ID), which
// holds only that shard while the collections are created and presplit.
//
//   err = sharding::UpdateZoneKeyRange(ctx, admin, settings, "db.c", ZoneName("s0"), min, max);
//
// Stateless; any thread.

#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/bson/document.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::dbtypes {
class UnsafeDatabase;
class DestinationClient;
}  // namespace tandry::util::dbtypes

namespace tandry::util::sharding {

using shared::labelederror::LabeledError;

// One range-to-zone binding of config.tags.
struct ChunkWithNamespace {
  std::string Namespace;  // "ns"
  quarro::bson::D Min;    // "min"
  quarro::bson::D Max;    // "max"

  // The plain form: "{<ns> <min> <max>}".
  std::string String() const;
};

// {updateZoneKeyRange: ns, min, max, zone}; an empty zone name sends zone: null, which releases
// the range.
[[nodiscard]] LabeledError UpdateZoneKeyRange(const tdcontext::C& ctx,
                                              const dbtypes::UnsafeDatabase& admin_db,
                                              const retry::Settings& settings,
                                              const std::string& ns, const std::string& zone_name,
                                              const quarro::bson::D& range_min,
                                              const quarro::bson::D& range_max);

// The bindings of zone_name, in the server's order.
[[nodiscard]] std::pair<std::vector<ChunkWithNamespace>, LabeledError> FindRangeZoneAssociations(
    const tdcontext::C& ctx, const dbtypes::DestinationClient& dst, const retry::Settings& settings,
    const std::string& zone_name);

// Releases every range bound to zone_name.
[[nodiscard]] LabeledError DeleteExistingTandryRangeZoneAssociations(
    const tdcontext::C& ctx, const dbtypes::DestinationClient& dst, const retry::Settings& settings,
    const std::string& zone_name);

[[nodiscard]] LabeledError AddShardToZone(const tdcontext::C& ctx, const std::string& shard_name,
                                          const std::string& zone_name,
                                          const dbtypes::UnsafeDatabase& admin_db,
                                          const retry::Retryer<>& retryer);

[[nodiscard]] LabeledError RemoveShardFromZone(const tdcontext::C& ctx,
                                               const std::string& shard_name,
                                               const std::string& zone_name,
                                               const dbtypes::DestinationClient& dst,
                                               const retry::Retryer<>& retryer);

}  // namespace tandry::util::sharding
