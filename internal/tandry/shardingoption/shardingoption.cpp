/*
 * Checks the sharding entries of a request and turns them into the form that the global state
 * holds. ValidateAndParseSharding takes the entries in order, refuses system databases and
 * repeated namespaces, and passes each key to ValidateAndParseShardKey, whose errors it wraps with
 * the namespace. The first refusal ends the work, so a caller gets either the complete data or one
 * error. The checks use only the request and a fixed list of databases, and no cluster is asked.
 */
#include "internal/tandry/shardingoption/shardingoption.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/format.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/shardingoption/value_text.h"

namespace tandry::shardingoption {
namespace {

namespace bson = quarro::bson;
namespace labelederror = shared::labelederror;
using labelederror::LabeledError;
using webserver::api::ShardingEntry;
using webserver::api::ShardingRequest;

// Gives each refusal made here the same error type inside its label.
template <class... Args>
LabeledError Refuse(std::string_view format, const Args&... args) {
  return labelederror::NewFromError(
      base::MakeError<ShardingOptionParsingError>(base::Sprintf(format, args...)));
}

// The generic conversion to a 32-bit integer accepts numbers of every width, booleans and null;
// documents, arrays and the other structured values are refused.
bool ConvertsToInt32(const bson::Value& v) {
  // Only picks the wording of a refusal. Null, true or 1.0 pass here and are then refused as not
  // being an integer, while a document is refused as neither number nor string.
  switch (v.kind()) {
    case bson::Value::Kind::kEmpty:
    case bson::Value::Kind::kNull:
    case bson::Value::Kind::kDouble:
    case bson::Value::Kind::kBoolean:
    case bson::Value::Kind::kInt32:
    case bson::Value::Kind::kInt64:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The list carries the order of the key's fields, and the result keeps it: {a: 1} followed by {b:
// "hashed"} becomes {a: 1, b: "hashed"}.
std::expected<bson::D, LabeledError> ValidateAndParseShardKey(const std::vector<bson::M>& key) {
  if (key.empty()) {
    return std::unexpected(
        Refuse("shard key %s must contain at least one entry", internal::KeyListText(key)));
  }
  bson::D out;
  bool hashed_seen = false;
  for (const bson::M& item : key) {
    // Refuses an empty map as well as one with several fields, so the first element taken below
    // exists and is the only one.
    if (item.size() != 1) {
      return std::unexpected(
          Refuse("json array item %s can only have 1 entry in its map", internal::MapText(item)));
    }
    const auto& [field, value] = *item.begin();
    if (const std::string* text = value.As<std::string>()) {
      // An exact match, so "Hashed" is refused.
      if (*text != "hashed") {
        return std::unexpected(
            Refuse("value %s for key %s must be either 1 or 'hashed'", *text, field));
      }
      // At most one field may be hashed, at any position in the key.
      if (hashed_seen) {
        return std::unexpected(Refuse("can only have one instance of 'hashed' within 'key' %s",
                                      internal::KeyListText(key)));
      }
      hashed_seen = true;
      out.push_back({field, bson::Value(std::string("hashed"))});
      continue;
    }
    if (!ConvertsToInt32(value)) {
      return std::unexpected(
          Refuse("value of shardKey array entry %s must be a number or string, not %s",
                 internal::MapText(item), internal::TypeText(value)));
    }
    // Only a value stored as a 32-bit integer passes. A 64-bit 1 is refused even though it would
    // convert.
    const int32_t* number = value.As<int32_t>();
    if (number == nullptr) {
      return std::unexpected(
          Refuse("value for key %s must be an integer, not %s", field, internal::TypeText(value)));
    }
    // This refuses -1 too, so a descending field is not accepted.
    if (*number != 1) {
      return std::unexpected(
          Refuse("value %d for key %s must be either 1 or 'hashed'", *number, field));
    }
    out.push_back({field, bson::Value(int32_t{1})});
  }
  return out;
}

std::expected<globalstate::ShardingData, LabeledError> ValidateAndParseSharding(
    const ShardingRequest& request) {
  const std::vector<std::string>& system_dbs = constants::ExcludedSystemDBList();
  globalstate::ShardingData data;
  std::set<std::pair<std::string, std::string>> seen;
  // Lets a request without entries run through the same loop zero times, and spares a copy of the
  // list when there is one.
  static const std::vector<ShardingEntry> kNone;
  for (const ShardingEntry& entry : request.ShardingEntries ? *request.ShardingEntries : kNone) {
    if (std::find(system_dbs.begin(), system_dbs.end(), entry.Database) != system_dbs.end()) {
      return std::unexpected(
          Refuse("tandry is unable to replicate from %s database listed in %s sharding entry",
                 entry.Database, internal::EntryText(entry, /*plus=*/false)));
    }
    // Compares the pair, not the joined text: database "a" with collection "b.c" and database
    // "a.b" with collection "c" are different, though both print as a.b.c.
    if (!seen.emplace(entry.Database, entry.Collection).second) {
      return std::unexpected(Refuse("duplicate namespace %s.%s provided in sharding (%s)",
                                    entry.Database, entry.Collection,
                                    internal::RequestRefPlusText(request)));
    }
    auto key = ValidateAndParseShardKey(entry.ShardCollection.Key);
    if (!key) {
      // The key parser does not know the namespace, so it is added here.
      return std::unexpected(labelederror::Wrapf(
          key.error(), "failed to parse shard key for '%s' database and '%s' collection",
          entry.Database, entry.Collection));
    }
    // Creates the database's and the collection's slots on first use. Repeats were refused above,
    // so no earlier key is overwritten.
    data.ShardingEntries[entry.Database][entry.Collection].Key = *std::move(key);
  }
  // Both settings are passed on as given, and neither affects the checks above.
  data.IgnoreUnusedShardingEntries = request.IgnoreUnusedShardingEntries;
  data.CreateSupportingIndexes = request.CreateSupportingIndexes;
  return data;
}

}  // namespace tandry::shardingoption
