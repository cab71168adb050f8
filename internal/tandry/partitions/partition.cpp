// The partition record, its document and its commands. The document is the BSON marshalling of
// PartitionDocument (partition.h gives the key order); every write replaces the whole document
// by its `_id`, so a stored partition is never half written.

#include "internal/tandry/partitions/partition.h"

#include <utility>

#include "base/format.h"
#include "base/reflect/describe.h"
#include "eventlog/event.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/quarro/options/write_options.h"
#include "quarro-go/bsonext/render.h"
#include "quarro-go/clienttype/client_type.h"
#include "shared/logger/event.h"

namespace tandry::partitions {

// The tags are the stored key names, so changing one makes existing documents unreadable under the
// new name. Some differ from the field: CopiedDocCount is stored as docCount. PartitionKey as a
// whole becomes the _id by which persist finds the document.
TANDRY_DEFINE_RECORD(PartitionKey, "partitions.PartitionKey",
                     TANDRY_FIELD(SourceUUID, "bson:\"srcUUID\""),
                     TANDRY_FIELD(TandryID, "bson:\"id\""),
                     TANDRY_FIELD(Lower, "bson:\"lowerBound\""))
TANDRY_DEFINE_RECORD(PartitionDocument, "partitions.Partition", TANDRY_FIELD(Key, "bson:\"_id\""),
                     TANDRY_FIELD(Ns, "bson:\"namespace\""),
                     TANDRY_FIELD(Phase, "bson:\"partitionPhase\""),
                     TANDRY_FIELD(Upper, "bson:\"upperBound\""),
                     TANDRY_FIELD(IsCapped, "bson:\"isCapped\""),
                     TANDRY_FIELD(CopyInNaturalOrder, "bson:\"copyInNaturalOrder\""),
                     TANDRY_FIELD(StartedAtTs, "bson:\"startedAtTs\""),
                     TANDRY_FIELD(FinishedAtTs, "bson:\"finishedAtTs\""),
                     TANDRY_FIELD(CopiedByteCount, "bson:\"copiedByteCount\""),
                     TANDRY_FIELD(TotalByteCount, "bson:\"totalByteCount\""),
                     TANDRY_FIELD(CopiedDocCount, "bson:\"docCount\""))

namespace le = shared::labelederror;
using quarro::bson::A;
using quarro::bson::D;
using quarro::bson::RawValue;
using quarro::bson::Timestamp;
using quarro::bson::Value;

namespace {

// The types must match first, so int32 1 and int64 1 are different bounds here even though they
// are equal as numbers.
bool SameBound(const RawValue& a, const RawValue& b) { return a.Type() == b.Type() && a.Equal(b); }

Value Bound(const RawValue& v) { return Value::Of(v); }

// {$expr: {<op>: ["$_id", {$literal: bound}]}}: the comparison of aggregation expressions, which
// orders values of different BSON types (MinKey and MaxKey included).
Value IdCompare(const char* op, const RawValue& bound) {
  // $literal keeps the bound from being evaluated as an expression; without it a string _id such
  // as "$a" would be read as a field path.
  return Value(
      D{{"$expr", Value(D{{op, Value(A{Value("$_id"), Value(D{{"$literal", Bound(bound)}})})}})}});
}

std::string TsText(const Timestamp& ts) { return base::Sprintf("{%d %d}", ts.T, ts.I); }

// The bound under key as raw JSON (cut past 1024 bytes), or its conversion error under errKey.
void BoundToEvent(eventlog::Event& e, std::string_view key, std::string_view err_key,
                  const RawValue& bound) {
  // A value whose bytes do not hold together would give no JSON at all, and the line would not
  // parse: it is reported under err_key instead.
  base::Result<std::string> json = [&]() -> base::Result<std::string> {
    if (base::Error err = bound.Validate()) return std::unexpected(err);
    base::Result<std::string> text = quarrogo::bsonext::BSONToShortRawJSON(bound.Core());
    if (text && text->empty()) {
      return std::unexpected(base::New("the value has no Extended JSON form"));
    }
    return text;
  }();
  if (json) {
    e.RawJSON(key, *json);
  } else {
    e.AnErr(err_key, json.error());
  }
}

}  // namespace

// The upper bound takes no part: within one source collection and id, the lower bound alone tells
// partitions apart.
bool PartitionKey::Equal(const PartitionKey& other) const {
  return SourceUUID == other.SourceUUID && TandryID == other.TandryID &&
         SameBound(Lower, other.Lower);
}

Partition::Partition(Passkey, PartitionDocument doc)
    : Key(std::move(doc.Key)),
      Ns(std::move(doc.Ns)),
      Upper(std::move(doc.Upper)),
      IsCapped(doc.IsCapped),
      CopyInNaturalOrder(doc.CopyInNaturalOrder),
      phase_(std::move(doc.Phase)),
      startedAtTs_(doc.StartedAtTs),
      finishedAtTs_(std::move(doc.FinishedAtTs)),
      copiedByteCount_(doc.CopiedByteCount),
      totalByteCount_(doc.TotalByteCount),
      copiedDocCount_(doc.CopiedDocCount) {}

// Partitions have to be owned by a shared_ptr because Persist calls shared_from_this.
std::shared_ptr<Partition> Partition::FromDocument(PartitionDocument doc) {
  return std::make_shared<Partition>(Passkey{}, std::move(doc));
}

std::shared_ptr<Partition> NewPartition(const tdcontext::C& ctx, const NewPartitionArgs& args) {
  // Both bounds are dereferenced below, so the null test after the assertions is still needed
  // where a failed assertion returns.
  invariant::Assert(&ctx, args.Lower != nullptr, "partition lower bound must be non-nil");
  invariant::Assert(&ctx, args.Upper != nullptr, "partition upper bound must be non-nil");
  if (args.Lower == nullptr || args.Upper == nullptr) return nullptr;  // only when a test returns
  PartitionDocument doc;
  doc.Key = PartitionKey{args.SourceUUID, args.TandryID, *args.Lower};
  doc.Ns = args.NS;
  doc.Phase = args.Phase;
  doc.Upper = *args.Upper;
  doc.IsCapped = args.IsCapped;
  doc.CopyInNaturalOrder = args.CopyInNaturalOrder;
  doc.StartedAtTs = args.ChangeStreamStartAtTs;
  // The finish time is present from the beginning and equal to the start, so its presence does not
  // show that the copy has ended.
  doc.FinishedAtTs = quarrogo::option::Some(args.ChangeStreamStartAtTs);
  // The total starts as the caller's figure; UpdatePartitionStats may raise it and
  // ReconcilePartitionStats replaces it with the bytes copied.
  doc.TotalByteCount = args.PartitionSizeInBytes;
  return Partition::FromDocument(std::move(doc));
}

base::Result<std::shared_ptr<Partition>> DecodePartition(std::span<const uint8_t> bytes) {
  auto fail = [](const base::Error& cause) {
    return std::unexpected(le::NewFromErrorWithMsg(cause, "failed to decode partition").ToError());
  };
  PartitionDocument doc;
  if (base::Error err = quarro::bson::Unmarshal(bytes, doc)) return fail(err);
  // A bound the codec took as it stood must still be a whole value: the find and delete commands
  // embed it, and a missing one would read the wrong range.
  for (const auto& [name, bound] :
       {std::pair<const char*, const RawValue*>{"lowerBound", &doc.Key.Lower},
        {"upperBound", &doc.Upper}}) {
    // Tested before Validate so that the error can name the field that is absent.
    if (bound->IsZero()) return fail(base::New(base::Sprintf("%s is missing", name)));
    if (base::Error err = bound->Validate()) return fail(err);
  }
  return Partition::FromDocument(std::move(doc));
}

// --- Guarded state ------------------------------------------------------------------------------

PartitionPhase Partition::GetPhase() const {
  base::ReaderLock lock(partitionStatsMutex_);
  return phase_;
}

// Neither the text nor the transition is checked, and only the memory changes: the stored document
// keeps the old phase until the next Persist.
void Partition::SetPhase(std::string_view phase) {
  base::WriterLock lock(partitionStatsMutex_);
  phase_ = std::string(phase);
}

Timestamp Partition::GetStartedAtTs() const {
  base::ReaderLock lock(partitionStatsMutex_);
  return startedAtTs_;
}

void Partition::SetStartedAtTs(Timestamp ts) {
  base::WriterLock lock(partitionStatsMutex_);
  startedAtTs_ = ts;
}

quarrogo::option::Option<Timestamp> Partition::GetFinishedAtTs() const {
  base::ReaderLock lock(partitionStatsMutex_);
  return finishedAtTs_;
}

void Partition::SetFinishedAtTs(Timestamp ts) {
  base::WriterLock lock(partitionStatsMutex_);
  finishedAtTs_ = quarrogo::option::Some(ts);
}

int64_t Partition::GetCopiedByteCount() const {
  base::ReaderLock lock(partitionStatsMutex_);
  return copiedByteCount_;
}

int64_t Partition::GetCopiedDocCount() const {
  base::ReaderLock lock(partitionStatsMutex_);
  return copiedDocCount_;
}

int64_t Partition::GetTotalByteCount() const {
  base::ReaderLock lock(partitionStatsMutex_);
  return totalByteCount_;
}

void Partition::UpdatePartitionStats(int64_t copied_bytes, int64_t copied_docs) {
  base::WriterLock lock(partitionStatsMutex_);
  copiedByteCount_ += copied_bytes;
  copiedDocCount_ += copied_docs;
  if (totalByteCount_ < copiedByteCount_) totalByteCount_ = copiedByteCount_;
}

// The total is kept, even where an earlier attempt raised it. RecordPartitionRestarted reads the
// counts cleared here, so it has to come first.
void Partition::ResetPartitionStats() {
  base::WriterLock lock(partitionStatsMutex_);
  copiedByteCount_ = 0;
  copiedDocCount_ = 0;
}

// Unlike UpdatePartitionStats this can also lower the total: with an expected 1000 bytes and 700
// copied, it becomes 700.
void Partition::ReconcilePartitionStats() {
  base::WriterLock lock(partitionStatsMutex_);
  totalByteCount_ = copiedByteCount_;
}

PartitionDocument Partition::ToDocument() const {
  PartitionDocument doc;
  doc.Key = Key;
  doc.Ns = Ns;
  doc.Upper = Upper;
  doc.IsCapped = IsCapped;
  doc.CopyInNaturalOrder = CopyInNaturalOrder;
  // What is copied above the lock is set by the constructor and changed by no method here. The
  // rest is read under one lock, so the phase, times and counts in the document belong to the same
  // moment.
  base::ReaderLock lock(partitionStatsMutex_);
  doc.Phase = phase_;
  doc.StartedAtTs = startedAtTs_;
  doc.FinishedAtTs = finishedAtTs_;
  doc.CopiedByteCount = copiedByteCount_;
  doc.TotalByteCount = totalByteCount_;
  doc.CopiedDocCount = copiedDocCount_;
  return doc;
}

// --- Persistence --------------------------------------------------------------------------------

LabeledError Partition::persist(const tdcontext::C& ctx,
                                const util::dbtypes::DestinationClient& dst) const {
  // The snapshot is taken inside the retried call, so a later attempt writes the state of that
  // moment, not the state when Persist began.
  const PartitionDocument doc = ToDocument();
  base::Result<std::vector<uint8_t>> bytes = quarro::bson::Marshal(doc);
  if (!bytes) return le::NewFromErrorWithMsg(bytes.error(), "failed to marshal partition");
  const quarro::bson::Raw replacement{quarro::bson::SharedBytes(*std::move(bytes))};
  const D filter{{"_id", Value::Of(doc.Key)}};
  // With upsert the first write inserts and later ones replace, so the caller need not know
  // whether the document exists, and repeating a write whose answer was lost does not create a
  // second one.
  auto upsert = quarro::options::Replace().SetUpsert(true);
  LabeledError err = dst.Database(std::string(constants::kMetadataDBName))
                         .Collection(std::string(kPartitionsCollName))
                         .ReplaceOne(ctx, base::reflect::Value::OfConst(filter),
                                     base::reflect::Value::OfConst(replacement), {&upsert})
                         .second;
  if (err) return le::Wrap(err, "failed to persist partition");
  return nullptr;
}

LabeledError Partition::Persist(const tdcontext::C& ctx, const retry::Retryer<>& retryer,
                                const util::dbtypes::DestinationClient& dst) const {
  // shared_from_this throws if no shared_ptr owns the partition. Only transient errors are
  // retried; others go back to the caller at once.
  return retryer.WithClientTypeLogField(quarrogo::clienttype::Destination)
      .WithDatabaseLogField(std::string(constants::kMetadataDBName))
      .WithCollectionLogField(std::string(kPartitionsCollName))
      .WithPartitionLogField(shared_from_this())
      .RunForTransientErrorsOnly(
          ctx, "Persisting partition.",
          [&](const tdcontext::C& c, retry::State&) { return persist(c, dst); });
}

// --- Commands -----------------------------------------------------------------------------------

D Partition::FindCmd(const std::string& coll_name, Timestamp start_at,
                     std::optional<int32_t> batch_size) const {
  // afterClusterTime makes the read reflect at least start_at, and noCursorTimeout keeps the
  // server from closing the cursor as idle during a slow copy.
  D cmd{{"find", Value(coll_name)},
        {"readConcern",
         Value(D{{"level", Value("majority")}, {"afterClusterTime", Value(start_at)}})},
        {"noCursorTimeout", Value(true)}};
  // Without a value the key is left out and the server chooses its own batch size.
  if (batch_size) cmd.push_back({"batchSize", Value(*batch_size)});
  // There is no filter in this case: the bounds are ignored and the command reads the whole
  // collection in natural order.
  if (IsCapped || CopyInNaturalOrder) {
    cmd.push_back({"sort", Value(D{{"$natural", Value(int32_t{1})}})});
  } else if (SameBound(Key.Lower, Upper)) {
    // With equal bounds the range holds one _id, so a plain equality match replaces the two
    // expressions.
    cmd.push_back({"filter", Value(D{{"_id", Value(D{{"$eq", Bound(Key.Lower)}})}})});
  } else {
    // Both ends are included. Partitions 1 to 5 and 5 to 9 each read the document with _id 5, so
    // the copy must accept seeing it twice.
    cmd.push_back(
        {"filter",
         Value(D{{"$and", Value(A{IdCompare("$gte", Key.Lower), IdCompare("$lte", Upper)})}})});
  }
  return cmd;
}

D Partition::DeleteCmd(const tdcontext::C& ctx, const std::string& coll_name) const {
  invariant::Assert(&ctx, !IsCapped,
                    "this function cannot be run for capped collections, as they don't support "
                    "delete operations");
  if (IsCapped) return D();  // only when a test returns from the failed check
  D one_delete;
  if (CopyInNaturalOrder) {
    // Matches the unfiltered read in FindCmd: the empty query with limit 0, meaning no limit,
    // removes every document in the collection.
    one_delete = D{{"q", Value(D{})}, {"limit", Value(int32_t{0})}};
  } else {
    const bool single = SameBound(Key.Lower, Upper);
    // Equal bounds would ask for _id >= 5 and _id < 5 at once, which matches nothing. The caller
    // has to treat such a partition separately.
    invariant::Assert(&ctx, !single, "the partition should not have a single document");
    if (single) return D();
    // Half-open: the document at the upper bound belongs to the next partition too, which copies
    // it again, so it stays.
    one_delete = D{
        {"q", Value(D{{"$and", Value(A{IdCompare("$gte", Key.Lower), IdCompare("$lt", Upper)})}})},
        {"limit", Value(int32_t{0})},
        {"hint", Value(D{{"_id", Value(int32_t{1})}})}};
  }
  return D{{"delete", Value(coll_name)},
           {"ordered", Value(false)},
           {"deletes", Value(A{Value(std::move(one_delete))})}};
}

// --- Text and log forms -------------------------------------------------------------------------

std::string Partition::String() const {
  // The fields are read directly because the getters would take the same mutex again while it is
  // held.
  base::ReaderLock lock(partitionStatsMutex_);
  // An absent finish time is printed as {0 0}, which looks the same as a real zero time.
  const Timestamp finished = finishedAtTs_.IsSome() ? finishedAtTs_.MustGet() : Timestamp{};
  return base::Sprintf(
      "{ 'db': '%s', 'coll': '%s', 'collUUID': '%s', 'tandryID': '%s', 'lower': '%s', "
      "'upper': '%s', 'phase': '%s', 'isCapped': %t, 'startedAtTs': %s, 'finishedAtTs': %s, "
      "'copiedByteCount': %d, 'copiedDocCount': %d, 'totalByteCount': %d }",
      Ns.DB, Ns.Coll, Key.SourceUUID.String(), Key.TandryID, Key.Lower.String(), Upper.String(),
      phase_, IsCapped, TsText(startedAtTs_), TsText(finished), copiedByteCount_, copiedDocCount_,
      totalByteCount_);
}

void Partition::MarshalEventObject(eventlog::Event& e) const {
  e.Dict("partition", eventlog::Dict()
                          .Str("db", Ns.DB)
                          .Str("coll", Ns.Coll)
                          .Str("collUUID", Key.SourceUUID.String()));
  e.Bool("CopyInNaturalOrder", CopyInNaturalOrder);
  // The bounds are converted to JSON before the lock is taken, so a large value does not hold up
  // writers.
  BoundToEvent(e, "lower", "lowerMarshalErr", Key.Lower);
  BoundToEvent(e, "upper", "upperMarshalErr", Upper);
  base::ReaderLock lock(partitionStatsMutex_);
  e.Str("phase", phase_).Bool("isCapped", IsCapped).Str("tandryID", Key.TandryID);
  shared::logger::ApplyTimestampToEvent(e, "startedAtTs", startedAtTs_);
  // Passes the option itself, so the logger is told when the time is absent, unlike String.
  shared::logger::ApplyTimestampOptToEvent(e, "finishedAtTs", finishedAtTs_);
  // byteCount is the number of copied bytes; the total is not part of the event.
  e.Int("byteCount", copiedByteCount_).Int("docCount", copiedDocCount_);
}

}  // namespace tandry::partitions
