// The operation descriptions of the rename, index and shardCollection events as the DDL applier
// reads them, and the getters that decode them from a parsed event. Decoding goes through the
// BSON record codec; keys a description does not name are ignored. Pure functions over values;
// call from any thread.
//
//   auto [desc, err] = GetRenameOpDesc(event);
//   if (err) return err;
//   if (desc.DropTarget) drop(*desc.DropTarget);

#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/reflect/type.h"
#include "internal/tandry/cea/types/parsed_event.h"
#include "quarro-driver/bson/document.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::eventutil {

// A rename's target namespace.
struct RenameTo {
  std::string DB;    // "db"
  std::string Coll;  // "coll"
};
TANDRY_DESCRIBED(RenameTo);

struct Rename {
  RenameTo To;                                     // "to"
  std::optional<quarrogo::uuid::UUID> DropTarget;  // "dropTarget": the replaced collection's UUID
};
TANDRY_DESCRIBED(Rename);

// One index of a createIndexes or dropIndexes event.
struct Index {
  std::string Name;                          // "name"
  quarro::bson::D Key;                       // "key"
  std::optional<double> ExpireAfterSeconds;  // "expireAfterSeconds"
};
TANDRY_DESCRIBED(Index);

struct IndexesDesc {
  std::vector<Index> Indexes;  // "indexes"
};
TANDRY_DESCRIBED(IndexesDesc);

struct ShardCollectionOpDesc {
  quarro::bson::D ShardKey;   // "shardKey"
  bool Unique = false;        // "unique"
  quarro::bson::D Collation;  // "collation"
};
TANDRY_DESCRIBED(ShardCollectionOpDesc);

// "failed to unmarshal rename event operation description field" around a decoding failure.
[[nodiscard]] std::pair<Rename, shared::labelederror::LabeledError> GetRenameOpDesc(
    const cea::types::ParsedEvent& event);

// "failed to unmarshal index changing event operation description field" around a decoding
// failure; "index changing event <event> has empty 'OpDesc.indexes' field." for no indexes and
// "index changing event <event> has empty 'OpDesc.indexes.name' field" for an index without a name.
[[nodiscard]] std::pair<IndexesDesc, shared::labelederror::LabeledError> GetIndexesOpDesc(
    const cea::types::ParsedEvent& event);

// "failed to unmarshal shardCollection event operation description field" around a decoding
// failure.
[[nodiscard]] std::pair<ShardCollectionOpDesc, shared::labelederror::LabeledError>
GetShardCollectionOpDesc(const cea::types::ParsedEvent& event);

// An ordered document as messages print it: "[{a 1} {b hashed}]", nested documents the same way and
// other values in their Extended JSON form.
std::string DocText(const quarro::bson::D& doc);

// An index list in messages: "[{Name:a_1 Key:[{a 1}] ExpireAfterSeconds:<nil>} ...]".
std::string IndexText(const Index& index);
std::string IndexesText(const std::vector<Index>& indexes);

// The event's record, field by field, as error texts print it: "{ID:<token> OpType:<type>
// ClusterTime:{T:1 I:2} Ns:<ns> CollUUID:<uuid> ...}"; absent parts print "<nil>".
std::string EventRecordText(const cea::types::ParsedEvent& event);

}  // namespace tandry::eventutil
