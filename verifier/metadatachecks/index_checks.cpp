// The index checks of the Checker: fetching both index tables of every namespace, and comparing
// them index by index.

#include <future>
#include <memory>
#include <optional>

#include "base/errgroup.h"
#include "base/format.h"
#include "base/panic.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/cursor.h"
#include "quarro-go/bsonext/equality.h"
#include "quarro-go/bsonext/lookup.h"
#include "quarro-go/quarroext/index/index.h"
#include "shared/labelederror/builder.h"
#include "verifier/metadatachecks/checker.h"
#include "verifier/retryer/retryer.h"

namespace verifier::metadatachecks {
namespace {

namespace bson = quarro::bson;
namespace bc = quarro::bsoncore;
namespace labelederror = shared::labelederror;

// Applied to the source routines and to the destination reads separately, so one populateIndexes
// run has at most twenty index reads under way, ten for each side.
constexpr int kMaxConcurrentIndexFetches = 10;

// Gives a document whose elements can be walked in order, as the comparisons and the TTL lookup
// need.
base::Result<bson::D> DecodeD(bc::Document doc) {
  bson::D d;
  if (base::Error err = bson::Unmarshal(doc.bytes(), d)) return base::Unexpected(err);
  return d;
}

// One row of the index statistics pipeline; absent fields keep their zero values.
base::Result<indexStatsEntry> DecodeRow(bc::Document row) {
  indexStatsEntry e;
  // Names the field at fault. Errors from DecodeD are passed on as they are, without the field's
  // name.
  auto bad = [](std::string_view field) {
    return base::Unexpected(
        base::New(base::Sprintf("index statistics row has a malformed %q", std::string(field))));
  };
  // A zero type from Lookup means the field is absent, which is accepted. A row without a spec
  // therefore gets through here with an empty Spec, and it is left to the name lookup in
  // fetchCollectionIndexes to deal with it.
  if (bc::Value spec = row.Lookup("spec"); spec.type != bc::Type{}) {
    auto doc = spec.DocumentOK();
    if (!doc) return bad("spec");
    auto d = DecodeD(*doc);
    if (!d) return base::Unexpected(d.error());
    e.Spec = *std::move(d);
  }
  if (bc::Value ready = row.Lookup("ready"); ready.type != bc::Type{}) {
    auto b = ready.BooleanOK();
    // The type is tested as well as the read, so nothing but a BSON boolean sets Ready.
    if (!b || ready.type != bc::TypeBoolean) return bad("ready");
    e.Ready = *b;
  }
  // An empty array gives the same result as an absent field. A single element that is not a string
  // fails the whole row, and with it the fetch attempt.
  if (bc::Value missing = row.Lookup("missingFromShards"); missing.type != bc::Type{}) {
    auto arr = missing.ArrayOK();
    if (!arr) return bad("missingFromShards");
    auto values = arr->Values();
    if (!values) return bad("missingFromShards");
    for (const bc::Value& v : *values) {
      auto text = v.StringValueOK();
      if (!text) return bad("missingFromShards");
      e.MissingFromShards.push_back(std::move(*text));
    }
  }
  // Works like the shard list, but each element must be a document and is decoded into a D of its
  // own.
  if (bc::Value options = row.Lookup("inconsistentOptions"); options.type != bc::Type{}) {
    auto arr = options.ArrayOK();
    if (!arr) return bad("inconsistentOptions");
    auto values = arr->Values();
    if (!values) return bad("inconsistentOptions");
    for (const bc::Value& v : *values) {
      auto doc = v.DocumentOK();
      if (!doc) return bad("inconsistentOptions");
      auto d = DecodeD(*doc);
      if (!d) return base::Unexpected(d.error());
      e.InconsistentOptions.push_back(*std::move(d));
    }
  }
  return e;
}

// The command's bytes are made here, on the way out, rather than before every fetch.
base::Error FetchFailure(std::string message, base::Error cause, const shared::ns::Namespace& ns,
                         const bson::D& cmd) {
  // If the command cannot be encoded, the error carries empty command bytes instead, so the
  // original cause still reaches the caller.
  auto bytes = bson::Marshal(cmd);
  const std::vector<uint8_t> command = bytes ? *std::move(bytes) : std::vector<uint8_t>{};
  return labelederror::NewBuilder(std::move(message))
      .WithWrappedError(std::move(cause))
      .WithNamespace(ns.DB, ns.Coll)
      .WithFailedCommand("aggregate")
      .WithFailedRunCommand(command)
      .WithLabels(labelederror::kFailedDBOperationError)
      .Build()
      .ToError();
}

// The aggregation's pipeline, the same for every collection: encoded once, it goes into each
// command as it is, with the bytes a freshly built array would give.
const bson::RawValue& IndexStatsPipelineValue() {
  // A function-local static is initialized once even when several threads arrive together, which
  // matters because source routines and destination reads both come here. $indexStats has to be
  // the first stage, so the shared stages are appended after it.
  static const bson::RawValue kPipeline = [] {
    bson::A pipeline{bson::D{{"$indexStats", bson::D{}}}};
    for (bson::D& stage : quarrogo::quarroext::index::IndexStatsPipeline(std::nullopt)) {
      pipeline.push_back(std::move(stage));
    }
    auto encoded = bson::MarshalValue(pipeline);
    // Without the pipeline no index fetch could be built, so this ends in a panic instead of an
    // error for each collection.
    if (!encoded) base::Panic("index statistics pipeline: " + encoded.error().Message());
    return bson::RawValue(encoded->first, bson::SharedBytes(std::move(encoded->second)));
  }();
  return kPipeline;
}

// The specs of a table by index name, viewing the table's names and specs.
indexSpecRefs Specs(const indexTable& table) {
  // The result holds pointers into table, so table must outlive it and keep its entries. Callers
  // may erase from the result freely, as that leaves the table alone. Both maps share the same
  // order, so the end is the right hint for each insertion.
  indexSpecRefs out;
  for (const auto& [name, entry] : table) out.emplace_hint(out.end(), name, &entry.Spec);
  return out;
}

}  // namespace

// Reads one collection's index table from one cluster. The command and the reading of its cursor
// to the end run inside the retryer as one attempt; the rows are keyed by index name only after
// that, so a failed name lookup is not retried.
base::Result<indexTable> Checker::fetchCollectionIndexes(const vcontext::Context& ctx,
                                                         const shared::ns::Namespace& ns,
                                                         const quarro::Database& db,
                                                         const std::string& coll,
                                                         bson::Timestamp time) const {
  // Built once outside the callback, so each attempt sends the same command. The read concern asks
  // for majority-committed data from a point no earlier than time, so index changes committed up
  // to then are seen.
  const bson::D cmd{{"aggregate", coll},
                    {"pipeline", bson::Value::Of(IndexStatsPipelineValue())},
                    {"cursor", bson::D{}},
                    {"readConcern", bson::D{{"level", "majority"}, {"afterClusterTime", time}}}};

  auto rows =
      retryer::New(logger_, settings_)
          .RunWithValue<std::vector<indexStatsEntry>>(
              ctx, base::Sprintf("Fetching indexes for collection %#q", coll),
              [&](const vcontext::Context& actx,
                  retryer::State&) -> base::Result<std::vector<indexStatsEntry>> {
                auto cursor = db.RunCommandCursor(actx, base::reflect::Value::OfConst(cmd));
                if (!cursor) {
                  return base::Unexpected(FetchFailure("failed to fetch indexes for collection",
                                                       cursor.error(), ns, cmd));
                }
                // Local to the attempt: a retry starts from an empty list and cannot keep rows of
                // an attempt that broke off halfway.
                std::vector<indexStatsEntry> out;
                base::Error err;
                // Stops at the first row that does not decode, or when Next returns false, which
                // can mean either the end of the rows or a failure.
                while (!err && (*cursor)->Next(actx)) {
                  auto row = DecodeRow(bc::Document((*cursor)->Current));
                  if (row) {
                    out.push_back(*std::move(row));
                  } else {
                    err = row.error();
                  }
                }
                // Tells the two meanings of a false Next apart. A decoding error found earlier is
                // kept and not overwritten.
                if (!err) err = (*cursor)->Err();
                (void)(*cursor)->Close(actx);
                if (err) {
                  return base::Unexpected(FetchFailure(
                      "failed to iterate cursor for all indexes for collection", err, ns, cmd));
                }
                return out;
              });
  if (!rows) {
    return base::Unexpected(base::Wrap(
        rows.error(), base::Sprintf("failed to fetch indexes for collection %#q", coll)));
  }
  indexTable table;
  for (indexStatsEntry& row : *rows) {
    std::string name;
    // The name is taken out before the row is moved into the table below, since it becomes the
    // key.
    if (base::Error err = quarrogo::bsonext::DLookup(row.Spec, &name, {std::string("name")})) {
      return base::Unexpected(base::Wrap(
          err, base::Sprintf("failed to extract `name` from index spec for collection %#q", coll)));
    }
    // If two rows carry the same name, the later one replaces the earlier.
    table.insert_or_assign(std::move(name), std::move(row));
  }
  return table;
}

// Without a read already under way, the two sides are read one after the other on the calling
// thread.
base::Result<std::pair<indexTable, indexTable>> Checker::fetchSrcDstCollectionIndexes(
    const vcontext::Context& ctx, const shared::ns::Namespace& ns, bson::Timestamp src_time,
    bson::Timestamp dst_time) const {
  return fetchSrcDstCollectionIndexes(ctx, ns, src_time, dst_time, nullptr);
}

base::Result<std::pair<indexTable, indexTable>> Checker::fetchSrcDstCollectionIndexes(
    const vcontext::Context& ctx, const shared::ns::Namespace& ns, bson::Timestamp src_time,
    bson::Timestamp dst_time, std::future<base::Result<indexTable>>* dst_read) const {
  // Both reads have ended when this returns, and the source's error wins when both fail; an
  // error reads as it would from a routine of the side's name.
  auto src_table = fetchCollectionIndexes(ctx, ns, srcWatcher_->Database(ns.DB), ns.Coll, src_time);
  // A starting value only. It survives when the source read failed and no destination read was
  // queued, and then the source's error is returned before it is looked at.
  base::Result<indexTable> dst_table = indexTable();
  if (dst_read != nullptr) {
    // Waits even when the source has already failed, so the queued read does not outlive this
    // call. A future gives its value once, so dst_read cannot be used again afterwards.
    dst_table = dst_read->get();
  } else if (src_table) {
    dst_table = fetchCollectionIndexes(ctx, ns, dstWatcher_->Database(ns.DB), ns.Coll, dst_time);
  }
  if (!src_table) {
    return base::Unexpected(base::Errorf(
        "fetchCollectionIndexes for src coll %#q: %w", ns.String(),
        base::Wrap(
            src_table.error(),
            base::Sprintf("failed to fetch source indexes for collection %#q", ns.String()))));
  }
  if (!dst_table) {
    return base::Unexpected(base::Errorf(
        "fetchCollectionIndexes for dst coll %#q: %w", ns.String(),
        base::Wrap(
            dst_table.error(),
            base::Sprintf("failed to fetch destination indexes for collection %#q", ns.String()))));
  }
  // The filter applies to the destination's table alone; the source's is returned as read.
  return std::pair{*std::move(src_table), filterTandryDummyIndexes(*std::move(dst_table))};
}

// Fills the index tables of the source's namespaces and of their destination partners. For each
// namespace, one task reads the destination and hands its table over through a promise, while a
// routine reads the source, waits for that table and stores both. Namespaces found only in dst are
// not visited.
base::Error Checker::populateIndexes(const vcontext::Context& ctx, collectionInfoMap& src,
                                     collectionInfoMap& dst, bson::Timestamp src_time,
                                     bson::Timestamp dst_time) const {
  // Success with the tables left absent, which validateIndexes later treats as empty and
  // indexesMatchOutright answers with false.
  if (settings_.SkipIndexChecks) return nullptr;
  // Each namespace's routine reads the source itself; the destination's reads, queued here in the
  // same order, go through a pool of their own, so each side keeps up to ten reads in flight and
  // no thread waits to be woken for each namespace. The pool's reads wait for nothing but the
  // server, so a routine waiting for its namespace's read always sees it end. Declared before the
  // group, so the routines are gone before the pool whose reads they wait for.
  base::ErrGroup dst_reads;
  dst_reads.SetLimit(kMaxConcurrentIndexFetches);
  auto eg = vcontext::NewErrgroup(ctx, logger_.CoreLogger());
  eg.group->SetLimit(kMaxConcurrentIndexFetches);
  // The destination reads use this context too, although they run in the other pool, so a
  // cancellation of the group reaches both sides.
  const vcontext::Context gctx = eg.ctx;
  for (auto& [ns, src_info] : src) {
    if (src_info.IsView()) continue;
    // Each routine writes only its own namespace's two entries; the maps do not change shape.
    collectionInfo* src_entry = &src_info;
    auto it = dst.find(ns);
    // Null when the destination has no such namespace. Its read is still queued and awaited, and a
    // failure still counts, but the resulting table is dropped.
    collectionInfo* dst_entry = it == dst.end() ? nullptr : &it->second;
    const shared::ns::Namespace name = ns;
    // Promises and futures can only be moved; shared pointers let the lambdas below capture them
    // by copy and keep them alive past this loop turn.
    auto dst_result = std::make_shared<std::promise<base::Result<indexTable>>>();
    auto dst_read =
        std::make_shared<std::future<base::Result<indexTable>>>(dst_result->get_future());
    // The task itself reports success whatever happened: a failed read travels inside the promise,
    // and the namespace's routine returns it. Each path through the task must therefore set the
    // promise, or the waiting get would throw a broken promise.
    dst_reads.Enqueue([this, gctx, name, dst_time, dst_result] {
      dst_result->set_value(
          fetchCollectionIndexes(gctx, name, dstWatcher_->Database(name.DB), name.Coll, dst_time));
      return base::Error();
    });
    eg.group->EnqueueWithLogLevel(
        base::Sprintf("retrieving $indexStats for %#q", ns.String()), eventlog::TraceLevel,
        [this, gctx, name, src_entry, dst_entry, src_time, dst_time, dst_read] {
          auto tables =
              fetchSrcDstCollectionIndexes(gctx, name, src_time, dst_time, dst_read.get());
          if (!tables) return tables.error();
          src_entry->indexes = std::move(tables->first);
          if (dst_entry != nullptr) {
            // Both tables have to be stored before the comparison, which reads them from the
            // entries and not from the pair.
            dst_entry->indexes = std::move(tables->second);
            // Compared here, while other namespaces' reads are in flight, so that the
            // namespace's check has nothing left to compare when the tables match.
            src_entry->indexesMatch = indexesMatchOutright(*src_entry, *dst_entry);
          }
          // The ignore rules, which read the table, are answered here too for a source they
          // apply to, so the removal after the fetch finds the answers kept.
          if (!isPre60Source(srcWatcher_.Version())) {
            (void)src_entry->IgnoreReasons(settings_);
            // These calls come after the tables are stored because the first answer is kept: asked
            // earlier, TTLIndex would find no table and a TTL index would be missed for good.
            if (dst_entry != nullptr) (void)dst_entry->IgnoreReasons(settings_);
          }
          return base::Error();
        });
  }
  // After an error, entries whose routines had finished keep their tables while others may still
  // have none.
  return eg.group->Wait();
}

// Compares in two passes: from the source, which finds missing and differing indexes, then from
// the destination, which finds extra ones. Mismatches are collected in that order, by name within
// each pass, whereas an error ends the comparison and discards them.
base::Result<std::vector<indexMismatch>> Checker::validateIndexes(const vcontext::Context& ctx,
                                                                  const shared::ns::Namespace& ns,
                                                                  const collectionInfo& src,
                                                                  const collectionInfo& dst) const {
  // Stands in for an absent table, and as a static it lets the references below bind without a
  // copy. A source with a_1 against an absent destination table thus reports a_1 as missing.
  static const indexTable kNone;
  const indexTable& src_table = src.indexes ? *src.indexes : kNone;
  const indexTable& dst_table = dst.indexes ? *dst.indexes : kNone;
  // A guardrail failure is returned as an error, not as a mismatch, and comes before any
  // comparison.
  if (base::Error err = enforceIndexGuardrails(src_table, "source")) return base::Unexpected(err);
  if (base::Error err = enforceIndexGuardrails(dst_table, "destination")) {
    return base::Unexpected(err);
  }
  indexSpecRefs src_specs = Specs(src_table);
  const indexSpecRefs dst_specs = Specs(dst_table);
  if (settings_.ExcludeSrcHashedIndexes) {
    // Drops hashed indexes from the source's view alone. One that the destination lacks is then
    // not reported, while one that exists on both sides goes through the extra-index rules,
    // because the second pass no longer finds it here.
    std::erase_if(src_specs, [](const auto& kv) { return isHashedIndex(*kv.second); });
  }
  const sharedFields fields = newSharedFields(ns, &src, &dst);
  std::vector<indexMismatch> out;
  for (const auto& [name, spec] : src_specs) {
    auto m = compareOneIndexFromSrc(ctx, std::string(name), *spec, dst_specs, fields);
    // Three outcomes are nested here: an error, no mismatch, or a mismatch, which the double
    // dereference takes out.
    if (!m) return base::Unexpected(m.error());
    if (*m) out.push_back(**m);
  }
  for (const auto& [name, spec] : dst_specs) {
    auto m = compareOneIndexFromDst(std::string(name), *spec, src_specs, fields);
    if (!m) return base::Unexpected(m.error());
    if (*m) out.push_back(**m);
  }
  return out;
}

// A quick pass without sanitizing. True means validateIndexes would find no mismatch for these
// tables; false only means that the full comparison has to run. The guardrails and the
// hashed-index rule must stay in step with validateIndexes, or a true here could hide a mismatch.
bool Checker::indexesMatchOutright(const collectionInfo& src, const collectionInfo& dst) const {
  if (!src.indexes || !dst.indexes) return false;
  // The error itself is dropped, since validateIndexes meets the same one and returns it.
  if (enforceIndexGuardrails(*src.indexes, "source") ||
      enforceIndexGuardrails(*dst.indexes, "destination")) {
    return false;
  }
  indexSpecRefs src_specs = Specs(*src.indexes);
  const indexSpecRefs dst_specs = Specs(*dst.indexes);
  if (settings_.ExcludeSrcHashedIndexes) {
    std::erase_if(src_specs, [](const auto& kv) { return isHashedIndex(*kv.second); });
  }
  // Equal sizes also let the loop below advance d without testing for its end.
  if (src_specs.size() != dst_specs.size()) return false;
  // Both are in name order, so equal names pair up in step.
  for (auto s = src_specs.cbegin(), d = dst_specs.cbegin(); s != src_specs.cend(); ++s, ++d) {
    // With a_1 and b_1 against a_1 and c_1 the sizes agree, but the second step finds different
    // names and answers false.
    if (s->first != d->first) return false;
    auto equal = areIndexSpecsEqualForVerifier(src.ns(), s->first, *s->second, *d->second);
    // A failed comparison counts as "not outright", which leaves it to the full check to return
    // the error.
    if (!equal || !*equal) return false;
  }
  return true;
}

// Looks the source's index up by name on the destination, compares the specs as they are, and
// compares again with a sanitized source spec only if they differ. A mismatch is thus either a
// missing index or a difference that outlasts the sanitizing.
base::Result<std::optional<indexMismatch>> Checker::compareOneIndexFromSrc(
    const vcontext::Context& ctx, const std::string& name, const bson::D& src_spec,
    const indexSpecRefs& dst_specs, const sharedFields& fields) const {
  auto it = dst_specs.find(name);
  if (it == dst_specs.end()) return indexMismatch(fields, missingIndexOnDst, name);
  const bson::D& dst_spec = *it->second;
  auto equal = areIndexSpecsEqualForVerifier(fields.ns, name, src_spec, dst_spec);
  if (!equal) return base::Unexpected(equal.error());
  if (*equal) return std::nullopt;

  logger_.Debug()
      .Str("indexName", name)
      .Str("srcSpec", src_spec.String())
      .Str("dstSpec", dst_spec.String())
      .Msg(
          "Index specs on the source do not match the specs on destination. Will re-compare "
          "after sanitizing the source's index specs to remove any unknown options.");
  // Only the source's spec is sanitized. An option removed from it no longer causes a difference,
  // but the same option on the destination still would.
  auto sanitized = sanitizeIndexSpec(ctx, name, fields.ns, src_spec);
  if (!sanitized) return base::Unexpected(sanitized.error());
  equal = areIndexSpecsEqualForVerifier(fields.ns, name, *sanitized, dst_spec);
  if (!equal) return base::Unexpected(equal.error());
  if (*equal) return std::nullopt;
  // Carries the sanitized spec, not the one fetched, so that the report shows what was really
  // compared.
  return indexMismatch(fields, differentIndexSpecOnDst, name, *sanitized, dst_spec);
}

base::Result<std::optional<indexMismatch>> Checker::compareOneIndexFromDst(
    const std::string& name, const bson::D& dst_spec, const indexSpecRefs& src_specs,
    const sharedFields& fields) const {
  // Presence is enough: an index found on both sides has had its specs compared in the pass from
  // the source.
  if (src_specs.contains(name)) return std::nullopt;
  // Stays empty when the settings hold no entry for this namespace; it could then equal only an
  // empty key, which a real index does not have.
  bson::D entry;
  if (settings_.ShardingEntrySpecs) {
    auto it = settings_.ShardingEntrySpecs->find(fields.ns);
    if (it != settings_.ShardingEntrySpecs->end()) entry = it->second;
  }
  auto is_entry = maybeCompareShardingEntrySpecAndIndex(entry, dst_spec);
  if (!is_entry) return base::Unexpected(is_entry.error());
  // An index whose key equals the namespace's sharding entry is accepted although the source lacks
  // it.
  if (*is_entry) return std::nullopt;
  return indexMismatch(fields, extraIndexOnDst, name);
}

// Answers whether spec's key pattern is the given sharding entry, and answers false for any index
// while CheckRsToScIndexes is off.
base::Result<bool> Checker::maybeCompareShardingEntrySpecAndIndex(const bson::D& entry,
                                                                  const bson::D& spec) const {
  if (!settings_.CheckRsToScIndexes) return false;
  for (const bson::E& el : spec) {
    if (el.Key != "key") continue;
    const bson::D* key = el.Value.As<bson::D>();
    // A "key" that is not a document is passed over, so the loop can still end in false.
    if (key == nullptr) continue;
    // Field order counts, as it does for an index: the entry {a: 1, b: 1} does not match the key
    // {b: 1, a: 1}.
    return quarrogo::bsonext::BSONIsEqualIncludingOrder(entry, *key);
  }
  return false;
}

}  // namespace verifier::metadatachecks
