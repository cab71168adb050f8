// The direct road of Marshal and Unmarshal for plain records: a per-type plan, worked out once from
// the record codec's description under the default registry, that writes a record straight to
// document bytes and reads one straight from them, with no value writer, reader or codec call
// per field. Not part of this library's interface: marshal.cpp and the tests use it.
//
// A plan exists only for a record every field of which is a bool, int32_t, int64_t, double,
// std::string, a std::vector of int32_t, int64_t, double or std::string, or a record that has a
// plan itself, none of them declaring hooks, with no inlined fields, inline map or minimum-size
// option. Anything else takes the general road, as does every document the direct reader does
// not take in one pass (see DecodeRecord): the general road then decides, errors included.
//
// Thread safety: plans are immutable and live for the process; PlanFor may be called from any
// number of threads at once.

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/reflect/type.h"

namespace quarro::bson::internal_plan {

struct RecordPlan;

// The plan for record type t, built on first use; null when t takes the general road.
const RecordPlan* PlanFor(const base::reflect::Type* t);

// The document of the record at `rec` (of the plan's type), as the record codec writes it;
// nullopt when it exceeds the writer's document size limit, which the general road reports.
[[nodiscard]] std::optional<std::vector<uint8_t>> EncodeRecord(const RecordPlan& plan,
                                                               const void* rec);

// Reads `doc` (whose length prefix equals its size) into the record at `rec` (of the plan's
// type). Returns false, having changed only fields that the general road sets to the same values
// from the same elements, when the document is not well formed for the plan in every element
// (a key not among the fields by exact name, a value of another BSON type, anything malformed):
// the caller then decodes `doc` again through the general road.
[[nodiscard]] bool DecodeRecord(const RecordPlan& plan, std::span<const uint8_t> doc, void* rec);

}  // namespace quarro::bson::internal_plan
