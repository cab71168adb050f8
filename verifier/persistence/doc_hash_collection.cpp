// Document hash collections: naming and creation, the batched read of stored hashes, the write of
// one flush (hash records and the writer's partial checksum in one transaction) and the two
// whole-collection reads.

#include "verifier/persistence/doc_hash_collection.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/reflect/value.h"
#include "eventlog/event.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/metricsdk/attribute.h"
#include "internal/tandry/tdotel/attributes.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/cursor.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/options/write_options.h"
#include "quarro-driver/quarro/write_models.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/appendoplognote/appendoplognote.h"
#include "verifier/persistence/db_client.h"
#include "verifier/persistence/db_op_error.h"
#include "verifier/persistence/index_ranges.h"
#include "verifier/persistence/session.h"
#include "verifier/retryer/retryer.h"

namespace verifier::persistence {
namespace {

namespace bc = quarro::bsoncore;
namespace quarroext = quarrogo::quarroext;
using quarro::bson::A;
using quarro::bson::D;
using quarro::bson::Value;

// Added to a write batch's byte count for every payload that is not a delete: its sum and flag.
inline constexpr int64_t kNonDeleteOverheadBytes = 17;

// Every flush's bulk writes: unordered (the default is ordered, so the flag is set again).
const quarro::options::BulkWriteOptionsBuilder& BulkWriteOptions() {
  // The options are built once and deliberately never freed, so the reference stays valid even
  // during shutdown. Unordered writes may be applied in any order, so a batch must not depend on
  // one of its writes coming before another, as two payloads for the same key would.
  static const quarro::options::BulkWriteOptionsBuilder* opts =
      new quarro::options::BulkWriteOptionsBuilder(quarro::options::BulkWrite().SetOrdered(false));
  return *opts;
}

// {$inc: {counter: 1}}, on every update of a hash record.
Value IncCounter() { return Value(D{{"counter", Value(int32_t{1})}}); }

tandry::metricsdk::MeasurementAttributes Attrs(
    const DBClient& client, std::vector<tandry::metricsdk::KeyValue> extra = {}) {
  // clientType goes in front of the caller's attributes, so a measurement can be split by watched
  // side whatever else it carries.
  extra.insert(extra.begin(),
               tandry::metricsdk::String("clientType", client.WatcherClientType().String()));
  return tandry::tdotel::WithGlobalAttributes(std::move(extra));
}

}  // namespace

// --- Names and handles --------------------------------------------------------------------------

std::string NewDocHashCollectionName(const quarrogo::uuid::UUID& target) {
  // The hyphens are removed from the fresh part only: its 36 characters become 32, while the
  // target UUID keeps its usual form. Neither UUID contains an underscore, so the last underscore
  // in the name separates the two.
  std::string fresh = quarrogo::uuid::UUID::New().String();
  std::erase(fresh, '-');
  return base::Sprintf("%s%s_%s", kDocHashesPrefix, target.String(), fresh);
}

shared::ns::Namespace DocHashCollection::NS() const {
  // A collection without a handle gives an empty namespace. Otherwise both names come from the
  // handle, not from the client.
  if (!collection_) return {};
  return {collection_->Database().Name(), collection_->Name()};
}

base::Error DocHashCollection::Create(const vcontext::Context& ctx) const {
  // Without a client or a handle there is nothing to create, and that counts as success.
  if (client_ == nullptr || !collection_) return nullptr;
  const std::string db = client_->DBName();
  // The collection is created before it is sharded, so sharding starts from an empty one. If
  // sharding fails, an unsharded collection remains; another call to Create drops it and begins
  // again.
  if (base::Error err = client_->createColl(ctx, db, name_, *collection_)) return err;
  return client_->maybeShardCollection(ctx, db, name_);
}

// --- Records ------------------------------------------------------------------------------------

base::Result<DocHash> DecodeDocHash(std::span<const uint8_t> bytes) {
  const bc::Document doc(bytes);
  // The whole document is validated first, so the lookups below walk well-formed bytes and need no
  // checks of their own.
  if (base::Error err = doc.Validate()) return base::Unexpected(err);
  DocHash out;
  const bc::Value id = doc.Lookup("_id");
  if (base::Error err = out.Key.UnmarshalBSONValue(id.type, id.data)) {
    return base::Unexpected(base::Wrap(err, "decoding _id"));
  }
  const bc::Value sum = doc.Lookup("sum");
  if (base::Error err = out.Sum.UnmarshalBSONValue(sum.type, sum.data)) {
    return base::Unexpected(base::Wrap(err, "decoding sum"));
  }
  const bc::Value deleted = doc.Lookup("deleted");
  // This field must be present and a real boolean; an integer 1 is refused. Guessing a default
  // could make a deleted record count as live.
  auto flag = deleted.BooleanOK();
  if (!flag) return base::Unexpected(base::New("field deleted is missing or not a boolean"));
  out.Deleted = *flag;
  const bc::Value counter = doc.Lookup("counter");
  if (auto i32 = counter.Int32OK()) {
    // Going through uint32_t keeps the 32 bits as they are and avoids sign extension: a stored -1
    // becomes 4294967295, not 18446744073709551615.
    out.Counter = static_cast<uint64_t>(static_cast<uint32_t>(*i32));
  } else if (auto i64 = counter.Int64OK()) {
    // $inc moves an int32 counter to int64 when it outgrows 32 bits, so both widths have to be
    // read.
    out.Counter = static_cast<uint64_t>(*i64);
  } else if (counter.type != bc::Type{}) {
    // An absent counter has the zero type and does not get here; Counter then keeps its initial
    // value. Any other type is an error.
    return base::Unexpected(base::New("field counter is not an integer"));
  }
  return out;
}

// --- Write batches ------------------------------------------------------------------------------

const std::vector<quarro::Collection::WriteModels>& PayloadBatch::splitBatches() {
  // The models are built on the first call and reused by every retry of the flush. Payloads added
  // after that call would not be written, so the batch must be complete before it is flushed.
  if (writeModels_) return *writeModels_;
  // There is at least one list from the start, so an empty batch gives a single empty list, which
  // the flush skips.
  std::vector<quarro::Collection::WriteModels> batches(1);
  int64_t bytes = 0;
  for (const std::shared_ptr<const hashcomp::Payload>& p : Payloads) {
    // The limit is tested before a payload is added, so a list can pass it by its last payload,
    // and a new list is opened only when there is something to put in it. With a limit of 100 and
    // three non-delete payloads with 60-byte keys, the count goes 77, then 154, and the third
    // payload starts a second list.
    if (bytes > kQueryContentByteLimit) {
      batches.emplace_back();
      bytes = 0;
    }
    const hashcomp::Key& key = p->Key();
    bytes += static_cast<int64_t>(key.Bytes().size());
    auto model = std::make_shared<quarro::UpdateOneModel>();
    model->SetFilter(D{{"_id", Value::Of(key)}});
    // A delete keeps the record and marks it, with its sum set to zero. The reads in this file
    // filter on deleted: false, so they treat it as missing.
    if (p->IsDelete()) {
      model->SetUpdate(
          D{{"$set", Value(D{{"deleted", Value(true)}, {"sum", Value::Of(hashcomp::Sum(0))}})},
            {"$inc", IncCounter()}});
      // Without upsert, deleting a key that was never stored matches nothing and leaves no marker
      // record behind.
      model->SetUpsert(false);
    } else {
      // A 20-byte key thus counts as 20 for a delete and 37 for any other payload.
      bytes += kNonDeleteOverheadBytes;
      const auto [sum, present] = p->Checksum().Get();
      tandry::invariant::Assert(nullptr, present,
                                "a payload that is not a delete must carry a checksum (key %s)",
                                key.String());
      // Setting deleted to false brings back a key that was marked earlier. For a new key the
      // upsert takes _id from the filter and $inc creates the counter at 1.
      model->SetUpdate(D{{"$set", Value(D{{"sum", Value::Of(sum)}, {"deleted", Value(false)}})},
                         {"$inc", IncCounter()}});
      model->SetUpsert(true);
    }
    batches.back().push_back(std::move(model));
  }
  writeModels_ = std::move(batches);
  return *writeModels_;
}

// --- Reads and writes in a session --------------------------------------------------------------

base::Result<std::vector<DocHash>> DBClientSession::ExistingDocHashes(
    const vcontext::Context& ctx, const DocHashCollection& coll,
    std::span<const hashcomp::Key> keys) {
  DBClient& client = *client_;
  const base::MonotonicTime start = ctx.clock().Monotonic();
  std::vector<int64_t> lengths;
  lengths.reserve(keys.size());
  for (const hashcomp::Key& k : keys) lengths.push_back(static_cast<int64_t>(k.Bytes().size()));
  // The keys are split by their lengths into half-open index ranges, each read by its own query.
  const std::vector<IndexRange> ranges = cutIndexRanges(lengths);
  // All ranges and attempts run in this one session, so the read in each attempt follows the note
  // written before it.
  const vcontext::Context sctx = Attach(ctx);
  const shared::ns::Namespace ns = coll.NS();
  // These three codes are added to what the loop already retries. The retryer is shared, but it
  // runs once per range, so a failure repeats only the range it hit and keeps the results of
  // earlier ones.
  const retryer::Retryer retry =
      retryer::New(client.Logger(), client.Settings())
          .WithErrorCodes({quarroext::LockFailed, quarroext::NotPrimaryNoSecondaryOk,
                           quarroext::NotPrimaryOrSecondary});

  std::vector<DocHash> out;
  for (const IndexRange& r : ranges) {
    auto found = retry.RunWithValue<std::vector<DocHash>>(
        sctx,
        base::Sprintf("looking for %d existing doc hashes in collection %s, batch with index from "
                      "%d to %d.",
                      keys.size(), coll.Name(), r.start, r.end - 1),
        [&](const vcontext::Context& c, retryer::State&) -> base::Result<std::vector<DocHash>> {
          // The failpoint sits inside the attempt, so an error injected by it passes through the
          // retry loop like one from the server.
          if (base::Error err = failpoints_->TriggerFailpoint(c, "RetryExistingDocHashes")) {
            return base::Unexpected(err);
          }
          // The note is a write in this session, so the causally consistent read below comes
          // after it.
          auto [ts, note_err] = shared::appendoplognote::RunCommand(
              c, client.AdminDB(), std::nullopt, D{{"verifier", Value("update doc hashes")}});
          // Without the note the read would have no write to come after, so a failed note fails
          // the attempt.
          if (note_err) return base::Unexpected(note_err.ToError());
          A in;
          in.reserve(r.end - r.start);
          for (size_t i = r.start; i < r.end; ++i) in.push_back(Value::Of(keys[i]));
          // Keys with no record, or with a deleted one, are simply absent from the result, and the
          // server chooses the order. Callers must match results by Key, not by position in keys.
          const D filter{{"_id", Value(D{{"$in", Value(std::move(in))}})},
                         {"deleted", Value(false)}};
          auto cursor = coll.Collection()->Find(c, base::reflect::Value::OfConst(filter));
          if (!cursor) {
            return base::Unexpected(
                DBOpError("failed to find existing doc hashes", cursor.error(), ns.DB, ns.Coll));
          }
          // The list belongs to one attempt. If the cursor fails after three of five records,
          // those three are discarded and the retry reads all five, so no record is returned
          // twice.
          std::vector<DocHash> docs;
          while ((*cursor)->Next(c)) {
            auto doc = DecodeDocHash((*cursor)->Current);
            if (!doc) {
              (void)(*cursor)->Close(c);
              return base::Unexpected(DBOpError("failed to read existing doc hashes from a cursor",
                                                doc.error(), ns.DB, ns.Coll));
            }
            docs.push_back(*std::move(doc));
          }
          // Next returns false both at the end and on failure, and Err tells them apart. It is
          // read before Close so that closing cannot affect the answer.
          base::Error err = (*cursor)->Err();
          (void)(*cursor)->Close(c);
          if (err) {
            return base::Unexpected(
                DBOpError("failed to read existing doc hashes from a cursor", err, ns.DB, ns.Coll));
          }
          return docs;
        });
    if (!found) return base::Unexpected(found.error());
    std::move(found->begin(), found->end(), std::back_inserter(out));
  }
  // Only a complete read is timed, since a failed range returns earlier. The time includes retries
  // and the waits between them.
  client.Metrics().readTimerHistogram.Record(WholeMilliseconds(ctx.clock().Monotonic() - start),
                                             Attrs(client));
  return out;
}

base::Error DBClientSession::UpdateDocHashesAndPartialChecksum(const vcontext::Context& ctx,
                                                               PayloadBatch& batch) {
  DBClient& client = *client_;
  const base::MonotonicTime start = ctx.clock().Monotonic();
  const vcontext::Context sctx = Attach(ctx);
  const DocHashCollection& coll = batch.DocHashCollection;
  // The writer's record is read here, before the transaction, and later replaced whole. Flushes
  // with the same WriterID must therefore not overlap: from a stored delta of 5, two overlapping
  // flushes of +2 and +3 would leave 7 or 8 instead of 10.
  auto stored = client.partialChecksumDocFor(sctx, coll, batch.WriterID);
  if (!stored) return stored.error();
  // Computed once: every retry writes the same absolute values.
  PartialChecksumDoc next = *std::move(stored);
  // Folding the sum in inside the attempt would undo it on a second run: with small numbers, 6 ^ 3
  // is 5, but 5 ^ 3 is 6 again. The count has the same problem, as a delta of 10 plus 3 must stay
  // 13 however often it is written.
  next.Checksum ^= batch.PartialSum;
  next.DocCountDelta += batch.DocCountDelta;

  const shared::ns::Namespace ns = coll.NS();
  base::Error err =
      retryer::New(client.Logger(), client.Settings())
          .Run(sctx, base::Sprintf("writing document hashes in collection %s", coll.Name()),
               [&](const vcontext::Context& c, retryer::State&) -> base::Error {
                 // One flush transaction, with its metrics.
                 const base::MonotonicTime txn_start = c.clock().Monotonic();
                 const auto& batches = batch.splitBatches();
                 // Retries happen on two levels: this loop starts a new transaction, and
                 // WithTransaction may rerun the body inside one. The counter starts at zero for
                 // each transaction and counts the body runs, so 1 means the library repeated
                 // nothing.
                 int64_t attempts = 0;
                 auto r = client.runInTransaction<bool>(
                     c, *this, [&](const vcontext::Context& tctx) -> base::Result<bool> {
                       ++attempts;
                       for (const quarro::Collection::WriteModels& models : batches) {
                         // A flush without payloads still goes on to write the partial record
                         // below.
                         if (models.empty()) continue;
                         // The write must use tctx, or it would fall outside the transaction. If
                         // any list fails, the returned error discards the lists already written
                         // in this run too.
                         auto w = coll.Collection()->BulkWrite(tctx, models, {&BulkWriteOptions()});
                         if (w.err) {
                           return base::Unexpected(DBOpError(
                               "failed to bulk write doc hash changes", w.err, ns.DB, ns.Coll));
                         }
                       }
                       const PartialChecksumDocLog log(next);
                       client.Logger()
                           .Trace()
                           .Int64("thisDocCountDelta", batch.DocCountDelta)
                           .Str("thisChecksum", batch.PartialSum.String())
                           .Object("partialChecksumDoc", log)
                           .Msg("Will write partials doc in updateDocHashesAndPartialsTxn.");
                       // The partial checksum is written in the same transaction as the hash
                       // records it sums up, so a reader never finds one changed without the
                       // other.
                       if (base::Error e = client.updatePartials(tctx, next)) {
                         return base::Unexpected(e);
                       }
                       // The value carries no meaning; runInTransaction needs some type to return.
                       return true;
                     });
                 const base::Error txn_err = r ? base::Error() : r.error();
                 const ClientMetrics& m = client.Metrics();
                 // These three metrics are recorded for failed transactions as well, once for each
                 // pass of the retry loop.
                 m.flushTxnDurHistogram.Record(WholeMilliseconds(c.clock().Monotonic() - txn_start),
                                               Attrs(client));
                 m.flushTxnFnAttemptsHistogram.Record(attempts, Attrs(client));
                 m.flushTxnOutcomeCounter.Add(
                     1,
                     Attrs(client, {tandry::metricsdk::String("outcome", FlushOutcome(txn_err))}));
                 return txn_err;
               });
  // This covers the whole flush, including the read of the partial record and the waits between
  // attempts, and is recorded on failure too. Only a failed read of that record returns without
  // it.
  client.Metrics().writeTimerHistogram.Record(WholeMilliseconds(ctx.clock().Monotonic() - start),
                                              Attrs(client));
  return err;
}

// --- Whole-collection reads ---------------------------------------------------------------------

base::Error DBClient::ForEachDocHash(const vcontext::Context& ctx, const DocHashCollection& coll,
                                     const hashcomp::ForEachFunc& fn) {
  const shared::ns::Namespace ns = coll.NS();
  const D filter{{"deleted", Value(false)}};
  // The cursor is opened once, outside the retry loop, so that repeated attempts can share it. A
  // failure to open it is therefore returned without a retry from here.
  auto cursor = coll.Collection()->Find(ctx, base::reflect::Value::OfConst(filter));
  if (!cursor) {
    return base::Wrap(cursor.error(), base::Sprintf("failed to open cursor for %#q", coll.Name()));
  }
  // Closes the cursor on every way out, including an error from fn.
  struct Close {
    quarro::Cursor& c;
    const vcontext::Context& ctx;
    ~Close() { (void)c.Close(ctx); }
  } close{**cursor, ctx};
  return retryer::New(logger_, settings_)
      .Run(ctx, base::Sprintf("Iterating cursor for %#q", coll.Name()),
           [&](const vcontext::Context& c, retryer::State& state) -> base::Error {
             quarro::Cursor& cur = **cursor;
             // A repeated attempt continues with the same cursor, so records already passed to fn
             // are not passed again, and a sum that fn builds up does not count them twice.
             while (cur.Next(c)) {
               auto doc = DecodeDocHash(cur.Current);
               if (!doc) {
                 return base::Wrap(doc.error(),
                                   base::Sprintf("failed to decode document in %#q", coll.Name()));
               }
               if (base::Error err = fn(doc->Key, doc->Sum)) return err;
               // Reported after fn has accepted the record, so the retry state learns of progress
               // record by record.
               state.IterationSuccess();
             }
             // The loop above also ends when the cursor fails, so this check is what keeps a
             // broken read from passing as a complete one.
             if (base::Error err = cur.Err()) {
               return DBOpError("failed to iterate cursor for doc hashes", err, ns.DB, ns.Coll);
             }
             return nullptr;
           });
}

base::Result<quarrogo::option::Option<hashcomp::Sum>> DBClient::ChecksumForKey(
    const vcontext::Context& ctx, const DocHashCollection& coll, const hashcomp::Key& key) {
  const D filter{{"_id", Value::Of(key)}, {"deleted", Value(false)}};
  auto [bytes, err] = coll.Collection()->FindOne(ctx, base::reflect::Value::OfConst(filter)).Raw();
  // This has to come before the general error check, because finding nothing is a normal answer
  // here. The filter leaves out deleted records, so they give the same empty option.
  if (base::Is(err, quarro::ErrNoDocuments)) return quarrogo::option::Option<hashcomp::Sum>();
  if (err) {
    return base::Unexpected(base::Wrap(
        err,
        base::Sprintf("failed to find document with key %#q in %#q", key.String(), coll.Name())));
  }
  auto doc = DecodeDocHash(bytes);
  if (!doc) {
    return base::Unexpected(base::Wrap(
        doc.error(),
        base::Sprintf("failed to decode document with key %#q in %#q", key.String(), coll.Name())));
  }
  // A live record with a sum of zero still gives a present value, so callers can tell it from a
  // missing key.
  return quarrogo::option::Some(doc->Sum);
}

}  // namespace verifier::persistence
