// The process-wide metric attributes that most measurements carry: the sync's session UUID
// ("tandry.session_uuid") and the instance's identifier ("tandry.id"), placeholders until the
// coordinator sets them. Set once per process; read from any thread.
//
//   counter.Add(1, metrics::WithGlobalAttributes());
//   counter.Add(1, metrics::WithGlobalAttributes({metricsdk::String("clientType", "source")}));

#pragma once

#include <string>
#include <vector>

#include "internal/tandry/metricsdk/attribute.h"

namespace tandry::metrics {

inline constexpr char kUndefinedSessionUUID[] = "UNDEFINED_SESSION_UUID";
inline constexpr char kUndefinedTandryID[] = "UNDEFINED_TANDRY_ID";

// The first call of the process stores the two attributes; later calls change nothing.
void SetOTelGlobalAttributes(const std::string& session_uuid, const std::string& tandry_id);

// The global attributes followed by extra (an attribute set orders them by key).
metricsdk::AttributeSet WithGlobalAttributes(std::vector<metricsdk::KeyValue> extra = {});

}  // namespace tandry::metrics
