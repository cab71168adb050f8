/*
 * Turns change events into log fields and one-line texts, and maps operation type names to DDL
 * types. The same helpers for type names and timestamps serve both outputs, so an event reads
 * alike in each. CRUD events ask the user data switch on every call before they print a key. A
 * bundle logs its events through array adapters that only view the lists, which works because the
 * list outlives the logging call.
 */
#include "verifier/csevents/events.h"

#include <array>
#include <unordered_map>

#include "base/format.h"
#include "eventlog/array.h"
#include "eventlog/event.h"
#include "shared/logger/user_data.h"

namespace verifier::csevents {

namespace {

// The names of DDLType's values, indexed by value.
constexpr std::array<std::string_view, 11> kDDLTypeNames = {
    "unknown",
    "CollectionCreated",
    "CollectionDropped",
    "CollectionModified",
    "CollectionRenamed",
    "DropDatabase",
    "DropIndexes",
    "IndexCreated",
    "RefineCollectionShardKey",
    "ReshardCollection",
    "ShardCollection",
};

}  // namespace

std::string String(CRUDType t) {
  switch (t) {
    case CRUDType::Insert:
      return "insert";
    case CRUDType::Delete:
      return "delete";
  }
  // Reached only by a number cast to the enum that matches no enumerator, for example 7, which
  // gives "CRUDType(7)".
  return base::Sprintf("CRUDType(%d)", static_cast<int32_t>(t));
}

std::string String(DDLType t) {
  const auto v = static_cast<int32_t>(t);
  // The names are found by position, so a new enumerator needs its name at the same index. The
  // range check comes before the indexing: 4 gives "CollectionRenamed", while 11 and -1 give
  // "DDLType(11)" and "DDLType(-1)".
  if (v >= 0 && v < static_cast<int32_t>(kDDLTypeNames.size())) {
    return std::string(kDDLTypeNames[v]);
  }
  return base::Sprintf("DDLType(%d)", v);
}

std::optional<DDLType> DDLTypeForOpType(std::string_view op_type) {
  // Built on first use, read-only afterwards (a function-local static is initialised once, under
  // the language's own guard).
  static const auto* const ddlTypeForOpType = new std::unordered_map<std::string_view, DDLType>{
      {"create", DDLType::CollectionCreated},
      {"drop", DDLType::CollectionDropped},
      {"modify", DDLType::CollectionModified},
      {"rename", DDLType::CollectionRenamed},
      {"dropDatabase", DDLType::DropDatabase},
      {"dropIndexes", DDLType::DropIndexes},
      {"createIndexes", DDLType::IndexCreated},
      {"refineCollectionShardKey", DDLType::RefineCollectionShardKey},
      {"reshardCollection", DDLType::ReshardCollection},
      {"shardCollection", DDLType::ShardCollection},
  };
  // The match is exact and case-sensitive. Looking up with find leaves the shared table unchanged,
  // which concurrent callers rely on.
  auto it = ddlTypeForOpType->find(op_type);
  if (it == ddlTypeForOpType->end()) return std::nullopt;
  return it->second;
}

std::string TimestampValueText(quarro::bson::Timestamp ts) {
  return base::Sprintf("{%d %d}", ts.T, ts.I);
}

void IndexOp::MarshalEventObject(eventlog::Event& e) const {
  e.Str("indexName", Name);
  // Tests presence, not value: an expiry of 0 seconds is still logged.
  if (ExpireAfterSeconds) e.Int32("expireAfterSeconds", *ExpireAfterSeconds);
}

void IndexOpsLogArray::MarshalEventArray(eventlog::Array& a) const {
  for (const IndexOp& op : ops_) a.Object(op);
}

void CRUDEvent::MarshalEventObject(eventlog::Event& e) const {
  e.Str("type", csevents::String(Type));
  e.Str("ns", Ns.String());
  e.Str("uuid", CollUUID.String());
  // The key writes its own field into this event, so both branches must leave exactly one key
  // entry.
  if (shared::logger::CanLogUserData()) {
    Key.MarshalEventObject(e);
  } else {
    e.Str("key", kRedacted);
  }
  e.Str("hash", Hash.String());
  e.Str("opTime", TimestampValueText(OpTime));
}

std::string CRUDEvent::String() const {
  return base::Sprintf("type: %s, ns: %s, uuid: %s, key: %s, hash: %s, optime: %s",
                       csevents::String(Type), Ns.String(), CollUUID.String(),
                       shared::logger::CanLogUserData() ? Key.String() : std::string(kRedacted),
                       Hash.String(), TimestampValueText(OpTime));
}

void DDLEvent::MarshalEventObject(eventlog::Event& e) const {
  e.Str("type", csevents::String(Type));
  e.Str("ns", Ns.String());
  e.Str("uuid", CollUUID.String());
  e.Str("opTime", TimestampValueText(OpTime));
  if (ToNs) e.Str("toNs", ToNs->String());
  if (Indexes) e.Array("indexOps", IndexOpsLogArray(Indexes->Ops));
  if (ShardKey) {
    // The canonical text of a valid pattern is one JSON object; the empty pattern has none.
    std::string json = ShardKey->String();
    // The view points into json, which therefore has to be a named local that lives through the
    // call. Writing "{}" for the empty pattern keeps the log line valid JSON.
    e.RawJSON("shardKey", json.empty() ? std::string_view("{}") : std::string_view(json));
  }
}

std::string DDLEvent::String() const {
  std::string to;
  // The fragment brings its own trailing separator, so the format below puts nothing between it
  // and "uuid: " and an event without ToNs leaves no gap.
  if (ToNs) to = base::Sprintf("to: %s, ", ToNs->String());
  return base::Sprintf("type: %s, ns: %s, %suuid: %s, optime: %s", csevents::String(Type),
                       Ns.String(), to, CollUUID.String(), TimestampValueText(OpTime));
}

void EventsLogArray::MarshalEventArray(eventlog::Array& a) const {
  for (const auto& ev : events_) {
    // Null entries are skipped, so the logged array can be shorter than the list.
    if (ev) a.Object(*ev);
  }
}

void Bundle::MarshalEventObject(eventlog::Event& e) const {
  e.Array("events", EventsLogArray(Events));
  e.Object("resumeToken", ResumeToken);
}

}  // namespace verifier::csevents
