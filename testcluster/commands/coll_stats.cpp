/*
 * Builds the single result document of a $collStats stage for one namespace. It checks the options
 * first, then turns away a view, or a missing collection that SystemCollStats has no answer for.
 * The figures come in layers: the collection's own numbers, then a size configured in the server
 * options, then values set under collStats in the reported state, each layer replacing the one
 * before. Byte figures stay unscaled until they are written out.
 */
#include "testcluster/commands/coll_stats.h"

#include <fmt/format.h>

#include "testcluster/commands/probe_support.h"
#include "testcluster/core/errors.h"

namespace testcluster {
namespace {

// The index format version a new index reports: the current format for unique and other
// indexes (neither is one of the legacy unique formats 11 and 12).
int32_t DefaultFormatVersion(const Index& index) { return index.unique ? 13 : 8; }

// An in-memory index entry is counted at a fixed size.
constexpr int64_t kIndexEntryBytes = 16;

}  // namespace

// A null `c` means that no collection exists under this name. Options are checked before
// existence, so a bad option on a missing collection reports the option.
base::Result<Document> CollStats(const CommandEnv& env, const Collection* c, std::string_view db,
                                 std::string_view coll, const Value& spec) {
  if (spec.type != Type::kDocument) {
    return base::Unexpected(CmdError(kFailedToParse, "$collStats must take a nested object"));
  }
  int64_t scale = 1;
  bool storage = false, count = false;
  for (const Field& f : spec.doc.fields()) {
    if (f.key == "storageStats") {
      if (f.value.type != Type::kDocument) {
        return base::Unexpected(
            CmdError(kTypeMismatch, "$collStats.storageStats must be an object"));
      }
      storage = true;
      if (const Value* s = f.value.doc.Get("scale")) {
        // The scale is a divisor further down. 0.5 is refused because the cast would turn it into
        // 0, while 1024.9 passes and becomes 1024.
        if (!s->IsNumber() || s->AsDouble() < 1) {
          return base::Unexpected(
              CmdError(51024, "BSON field 'scale' value must be >= 1, actual value"));
        }
        scale = static_cast<int64_t>(s->AsDouble());
      }
    } else if (f.key == "count") {
      // The option's value is not looked at, so {count: false} asks for the count too.
      count = true;
    } else if (f.key == "latencyStats" || f.key == "queryExecStats") {
      return base::Unexpected(NotImplemented(fmt::format("$collStats option '{}'", f.key)));
    } else {
      return base::Unexpected(CmdError(
          kUnknownField, fmt::format("BSON field '$collStats.{}' is an unknown field.", f.key)));
    }
  }
  std::string ns = fmt::format("{}.{}", db, coll);
  if (c == nullptr) {
    // System namespaces may have statistics without a Collection object, so they get their chance
    // before the error.
    if (std::optional<Document> system = SystemCollStats(env, db, coll, storage, count, scale)) {
      return std::move(*system);
    }
    return base::Unexpected(
        CmdError(kNamespaceNotFound, fmt::format("Unable to retrieve storageStats in $collStats "
                                                 "stage :: caused by :: Collection [{}] not found.",
                                                 ns)));
  }
  if (c->is_view()) {
    return base::Unexpected(
        CmdError(kCommandNotSupportedOnView, fmt::format("Namespace {} is a view", ns)));
  }
  int64_t docs = static_cast<int64_t>(c->size());
  int64_t size = c->DocumentBytes();
  int64_t storage_size = size;
  // The one configured number stands for both the data size and the storage size; the document
  // count is left alone.
  if (auto it = env.state.options.reported_sizes.collections.find(ns);
      it != env.state.options.reported_sizes.collections.end()) {
    size = storage_size = it->second;
  }
  // Stays empty when nothing usable is set for this namespace, and each lookup below then takes
  // its fallback.
  Document reported;
  Document all = env.state.reported.Get();
  if (const Value* cs = all.Get("collStats"); cs != nullptr && cs->type == Type::kDocument) {
    if (const Value* mine = cs->doc.Get(ns); mine != nullptr && mine->type == Type::kDocument) {
      reported = mine->doc;
    }
  }
  auto reported_int = [&](std::string_view key, int64_t fallback) {
    int64_t n = 0;
    const Value* v = reported.Get(key);
    return v != nullptr && v->AsInt64(&n) ? n : fallback;
  };
  size = reported_int("size", size);
  storage_size = reported_int("storageSize", storage_size);
  // Must come before the index loop, which derives index sizes from the count. A reported count of
  // 1000 gives 16000 bytes per index, even if the collection holds 3 documents.
  docs = reported_int("count", docs);
  const Value* versions = reported.Get("formatVersion");
  Document index_details, index_sizes;
  int64_t total_index = 0;
  for (const Index& index : c->indexes()) {
    int64_t bytes = docs * kIndexEntryBytes;
    total_index += bytes;
    // Each size is scaled separately from the total. Two indexes of 16000 bytes at scale 1024 show
    // 15 each, but their total of 32000 shows 31.
    index_sizes.Append(index.name, Value::Int64(bytes / scale));
    int64_t version = DefaultFormatVersion(index);
    if (versions != nullptr && versions->type == Type::kDocument) {
      if (const Value* v = versions->doc.Get(index.name)) v->AsInt64(&version);
    }
    Document metadata;
    metadata.Append("formatVersion", Value::Int32(static_cast<int32_t>(version)));
    Document detail;
    detail.Append("metadata", Value::Doc(std::move(metadata)));
    index_details.Append(index.name, Value::Doc(std::move(detail)));
  }
  // A reported total or index count replaces the computed one without touching the per-index
  // entries, so the two need not agree.
  total_index = reported_int("totalIndexSize", total_index);
  int64_t nindexes = reported_int("nindexes", static_cast<int64_t>(c->indexes().size()));

  Document r;
  r.Append("ns", Value::String(ns))
      .Append("host", Value::String(env.state.me))
      .Append("localTime", Value::DateTime(WallMillis()));
  if (storage) {
    Document s;
    // avgObjSize ignores the scale: 10000 bytes in 4 documents at scale 1024 give size 9 and
    // average 2500. An empty collection gets 0 instead of a division by zero. totalSize adds
    // before dividing, so 1000 + 1000 bytes show 1, not 0 + 0.
    s.Append("size", Value::Int64(size / scale))
        .Append("count", Value::Int64(docs))
        .Append("avgObjSize", Value::Int64(docs == 0 ? 0 : size / docs))
        .Append("storageSize", Value::Int64(storage_size / scale))
        .Append("freeStorageSize", Value::Int64(0))
        .Append("capped", Value::Bool(c->capped()))
        .Append("tessitor", Value::Doc(EngineSection(env.state)))
        .Append("nindexes", Value::Int64(nindexes))
        .Append("indexDetails", Value::Doc(std::move(index_details)))
        .Append("indexBuilds", Value::Array({}))
        .Append("totalIndexSize", Value::Int64(total_index / scale))
        .Append("totalSize", Value::Int64((storage_size + total_index) / scale))
        .Append("indexSizes", Value::Doc(std::move(index_sizes)))
        .Append("scaleFactor", Value::Int64(scale));
    r.Append("storageStats", Value::Doc(std::move(s)));
  }
  // The same count as in storageStats, overrides included, but at the top level.
  if (count) r.Append("count", Value::Int64(docs));
  return r;
}

}  // namespace testcluster
