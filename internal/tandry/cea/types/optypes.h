// The operation types each part of change event application accepts, and the event class that
// decides whether an event may be applied beside others. Written once at start-up and only read
// afterwards, from any thread.

#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace tandry::cea::types {

// A set of operation-type names (as in an event's operationType).
using OpTypeSet = std::set<std::string, std::less<>>;

// insert, update, replace, delete: the events routed by document hash.
inline const OpTypeSet CRUDEvents{"insert", "update", "replace", "delete"};
// CRUDEvents and create: what the CRUD readers keep and the CRUD applier accepts.
inline const OpTypeSet CRUDApplierEvents{"insert", "update", "replace", "delete", "create"};
// What the DDL applier accepts.
inline const OpTypeSet DDLApplierEvents{
    "create",          "rename",         "drop",
    "dropDatabase",    "createIndexes",  "dropIndexes",
    "shardCollection", "modify",         "migrateLastChunkFromShard",
    "startIndexBuild", "abortIndexBuild"};
// The DDL events a reader reports as unsupported on a source older than 6.0.
inline const OpTypeSet DDLApplierEventsSeenFromPre60{"drop", "dropDatabase", "rename"};
// Keys ignored when the description of a modify event is decoded.
inline const OpTypeSet fieldsToIgnore{"collation"};

// "[a b c]": the members in the set's order.
std::string OpTypeSetString(const OpTypeSet& set);

// The event class: Grouped events (insert, update, replace, delete) may be applied in parallel
// and are routed by document hash; Exclusive events (every other type) are applied alone, after
// everything before them; Undefined events have no operationType string.
using Type = std::string_view;
inline constexpr Type Grouped = "Grouped";
inline constexpr Type Exclusive = "Exclusive";
inline constexpr Type Undefined = "Undefined";

// The class of an event of operation type op_type.
constexpr Type TypeOfOpType(std::string_view op_type) {
  return op_type == "insert" || op_type == "update" || op_type == "replace" || op_type == "delete"
             ? Grouped
             : Exclusive;
}

}  // namespace tandry::cea::types
