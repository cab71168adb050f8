// The metric attributes the sync's measurements carry: the process-wide pair that names the sync
// and the instance ("tandry.session_uuid", "tandry.id"), placeholders until the coordinator sets
// them, and the pair that names a source collection. Every function may be called from any
// thread; reading the process-wide pair takes no lock and allocates nothing.
//
//   counter.Add(1, tdotel::WithGlobalAttributes());
//   counter.Add(1, tdotel::WithGlobalAttributes({metricsdk::String("clientType", "source")}));

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/tandry/metricsdk/attribute.h"
#include "quarro-go/uuid/uuid.h"

namespace tandry::tdotel {

inline constexpr char kUndefinedSessionUUID[] = "UNDEFINED_SESSION_UUID";
inline constexpr char kUndefinedTandryID[] = "UNDEFINED_TANDRY_ID";

// The first call of the process stores the pair; later calls change nothing.
void SetOTelGlobalAttributes(const std::string& session_uuid, const std::string& tandry_id);

// The process-wide set itself. It lives as long as the process.
const metricsdk::AttributeSet& WithGlobalAttributes();

// The process-wide set with extra merged into it by key, for one measurement (a measurement's
// set orders by key: clientType, tandry.id, tandry.session_uuid). The set is referred to, not
// copied.
metricsdk::MeasurementAttributes WithGlobalAttributes(std::vector<metricsdk::KeyValue> extra);

// source.collection.uuid (the dashed 36-character text) first, then source.namespace
// ("<db>.<coll>").
std::vector<metricsdk::KeyValue> CreateCollectionAttributes(std::string_view db,
                                                            std::string_view coll,
                                                            const quarrogo::uuid::UUID& uuid);

}  // namespace tandry::tdotel
