// Collection checksum records and the per-writer partial records that flushes leave beside them,
// the fold that takes the partial records into the checksum record, and the removal of a
// collection's checksum data.

#include <utility>

#include "base/format.h"
#include "base/reflect/describe.h"
#include "base/reflect/value.h"
#include "base/time.h"
#include "eventlog/event.h"
#include "internal/tandry/metricsdk/attribute.h"
#include "internal/tandry/tdotel/attributes.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/index_view.h"
#include "quarro-driver/quarro/options/index_options.h"
#include "quarro-driver/quarro/options/write_options.h"
#include "quarro-go/ctxutil/ctxutil.h"
#include "verifier/persistence/db_client.h"
#include "verifier/persistence/db_op_error.h"
#include "verifier/retryer/retryer.h"

namespace verifier::persistence {

// Stores a collection's checksum in two stages. A writer gets its partial record from
// partialChecksumDocFor, changes it and saves it with updatePartials; later
// CombinePartialChecksumDocs XORs the saved records into the stored checksum, adds up their deltas
// and deletes them, in one transaction. The methods that loop through the retryer can run their
// body more than once, so each body starts from unchanged inputs and writes whole values, not
// increments. The helpers without a retryer run once on the context they are given, which lets the
// fold pass them its transaction's context. The BSON names declared here are spelled out again in
// the filters, the $set and the index keys, so they must change together.
TANDRY_DEFINE_RECORD(CollectionChecksumDoc, "persistence.CollectionChecksumDoc",
                     TANDRY_FIELD(UUID, "bson:\"_id\""),
                     TANDRY_FIELD(Checksum, "bson:\"checksum\""),
                     TANDRY_FIELD(DocCount, "bson:\"docCount\""),
                     TANDRY_FIELD(DocHashCollectionName, "bson:\"docHashCollectionName\""))
TANDRY_DEFINE_RECORD(PartialChecksumDoc, "persistence.PartialChecksumDoc",
                     TANDRY_FIELD(ID, "bson:\"_id\""),
                     TANDRY_FIELD(CollUUID, "bson:\"collectionUUID\""),
                     TANDRY_FIELD(DocHashCollName, "bson:\"docHashCollName\""),
                     TANDRY_FIELD(WriterID, "bson:\"writerID\""),
                     TANDRY_FIELD(Checksum, "bson:\"checksum\""),
                     TANDRY_FIELD(DocCountDelta, "bson:\"docCountDelta\""))

namespace {

using quarro::bson::D;
using quarro::bson::Value;

std::string CollectionName(std::string_view name) { return std::string(name); }

// The partial records of one collection: by its UUID and its document hash collection.
D PartialsFilter(const DocHashCollection& coll) {
  // The read and the delete of a fold share this filter, so both select records by the same rule.
  // Its two fields are the leading keys of the unique index; the writer is left out so that the
  // records of all writers match.
  return D{{"collectionUUID", Value::Of(coll.TargetUUID())},
           {"docHashCollName", Value(coll.Name())}};
}

}  // namespace

void PartialChecksumDocLog::MarshalEventObject(eventlog::Event& e) const {
  e.Str("_id", doc_.ID.Hex())
      .Str("uuid", doc_.CollUUID.String())
      .Str("docHashCollName", doc_.DocHashCollName)
      .Int64("WriterID", doc_.WriterID)
      .Str("checksum", doc_.Checksum.String())
      .Int64("docCountDelta", doc_.DocCountDelta);
}

std::string PartialChecksumDoc::String() const {
  // Arguments are std::string objects and %d serves both an int and an int64_t, so this relies on
  // base::Sprintf formatting by argument type, which the C function does not do.
  return base::Sprintf(
      "{ID:%s CollUUID:%s DocHashCollName:%s WriterID:%d Checksum:%s "
      "DocCountDelta:%d}",
      ID.Hex(), CollUUID.String(), DocHashCollName, WriterID, Checksum.String(), DocCountDelta);
}

base::Error DBClient::ReplaceCollectionChecksumDoc(const vcontext::Context& ctx,
                                                   const CollectionChecksumDoc& doc) {
  const std::string uuid = doc.UUID.String();
  // Replacing by _id is repeatable: a second attempt after a lost reply writes the same record
  // again.
  return retryer::New(logger_, settings_)
      .Run(ctx, base::Sprintf("replacing CollectionChecksumDoc for collection UUID %s", uuid),
           [&](const vcontext::Context& c, retryer::State&) -> base::Error {
             const D filter{{"_id", Value::Of(doc.UUID)}};
             // With upsert the first call for a UUID inserts the record and later calls overwrite
             // all of it, the hash collection name included. Partial records are not touched, so
             // any that exist still count on top of the new values.
             auto upsert = quarro::options::Replace().SetUpsert(true);
             auto r =
                 ChecksumCollection().ReplaceOne(c, base::reflect::Value::OfConst(filter),
                                                 base::reflect::Value::OfConst(doc), {&upsert});
             if (!r.err) return nullptr;
             return DBOpError(
                 base::Sprintf("failed to replace checksum doc for collection %s", uuid),
                 quarrogo::ctxutil::RelevantErr(c, r.err), db_name_,
                 CollectionName(kChecksumCollection));
           });
}

base::Result<std::vector<CollectionChecksumDoc>> DBClient::AllCollectionChecksumDocs(
    const vcontext::Context& ctx) {
  return retryer::New(logger_, settings_)
      .RunWithValue<std::vector<CollectionChecksumDoc>>(
          ctx,
          base::Sprintf("retrieving collection checksum docs from %s",
                        ChecksumCollectionNS().String()),
          [&](const vcontext::Context& c,
              retryer::State&) -> base::Result<std::vector<CollectionChecksumDoc>> {
            // An empty filter matches every record.
            auto cursor = ChecksumCollection().Find(c, base::reflect::Value::OfConst(D{}));
            if (!cursor) {
              return base::Unexpected(
                  DBOpError("failed to execute a find for all docs in the collection",
                            cursor.error(), db_name_, CollectionName(kChecksumCollection)));
            }
            // Declared inside the attempt, so a retry after a cursor that failed halfway starts
            // with an empty list and cannot return a record twice.
            std::vector<CollectionChecksumDoc> docs;
            if (base::Error err = (*cursor)->All(c, docs)) {
              return base::Unexpected(
                  DBOpError("failed to read the cursor for all docs in the collection", err,
                            db_name_, CollectionName(kChecksumCollection)));
            }
            return docs;
          });
}

// Reads the record of one writer, or makes up a new one that is not yet stored; nothing is written
// here. The caller adds its change and hands the record to updatePartials. If two callers both got
// a new record for the same writer, their IDs would differ and the unique index would refuse the
// second save.
base::Result<PartialChecksumDoc> DBClient::partialChecksumDocFor(const vcontext::Context& ctx,
                                                                 const DocHashCollection& coll,
                                                                 int writer_id) {
  return retryer::New(logger_, settings_)
      .RunWithValue<PartialChecksumDoc>(
          ctx, base::Sprintf("find partials doc for %s/%d", coll.Name(), writer_id),
          [&](const vcontext::Context& c, retryer::State&) -> base::Result<PartialChecksumDoc> {
            // Names all three fields of the unique index, so at most one record can match.
            const D filter{{"collectionUUID", Value::Of(coll.TargetUUID())},
                           {"docHashCollName", Value(coll.Name())},
                           {"writerID", Value(int32_t{writer_id})}};
            auto fail = [&](const base::Error& err) {
              return base::Unexpected(DBOpError(
                  base::Sprintf("find and decode partials doc for collection %s", coll.Name()), err,
                  db_name_, CollectionName(kPartialChecksumsCollection)));
            };
            quarro::SingleResult found =
                partialChecksumsCollection().FindOne(c, base::reflect::Value::OfConst(filter));
            PartialChecksumDoc doc;
            // FindOne returns no error of its own; a missing record, a failed lookup and a failed
            // decode all come out of Decode.
            base::Error err = found.Decode(base::reflect::Value::Of(doc));
            // Must come before the general error check, since having no record is the normal state
            // of a writer that has not saved since the last fold.
            if (base::Is(err, quarro::ErrNoDocuments)) {
              PartialChecksumDoc fresh;
              // The ID is chosen here because updatePartials finds its record by _id alone.
              // DocCountDelta stays 0, so the new record changes no document count until the
              // caller fills it in.
              fresh.ID = quarro::bson::NewObjectID();
              fresh.CollUUID = coll.TargetUUID();
              fresh.DocHashCollName = coll.Name();
              fresh.WriterID = writer_id;
              return fresh;
            }
            if (err) return fail(err);
            return doc;
          });
}

// Saves the whole record of a writer. The replacement overwrites the stored checksum and delta, so
// doc must carry the accumulated change since the last fold, not just the newest part: a record at
// +3 that gains two documents is saved as +5. There is no retry here; an error goes straight to
// the caller.
base::Error DBClient::updatePartials(const vcontext::Context& ctx, const PartialChecksumDoc& doc) {
  // Runs ahead of the write, so when the failpoint returns an error the stored record is
  // unchanged.
  if (base::Error err =
          settings_.Failpoints->TriggerFailpoint(ctx, "BeforeUpdatePartialChecksumDoc")) {
    return err;
  }
  // Matches on _id, not on collection and writer. A record with a new ID but a triple that is
  // already stored becomes an insert, which the unique index rejects.
  const D filter{{"_id", Value(doc.ID)}};
  auto upsert = quarro::options::Replace().SetUpsert(true);
  auto r = partialChecksumsCollection().ReplaceOne(ctx, base::reflect::Value::OfConst(filter),
                                                   base::reflect::Value::OfConst(doc), {&upsert});
  if (!r.err) return nullptr;
  return DBOpError(base::Sprintf("update partials doc to %s", doc.String()), r.err, db_name_,
                   CollectionName(kPartialChecksumsCollection));
}

base::Result<std::vector<PartialChecksumDoc>> DBClient::partialChecksumDocsForColl(
    const vcontext::Context& ctx, const DocHashCollection& coll) {
  const D filter = PartialsFilter(coll);
  auto cursor = partialChecksumsCollection().Find(ctx, base::reflect::Value::OfConst(filter));
  if (!cursor) {
    return base::Unexpected(
        DBOpError(base::Sprintf("failed to find partial checksums for collection %s", coll.Name()),
                  cursor.error(), db_name_, CollectionName(kPartialChecksumsCollection)));
  }
  // Stays empty when no record matches; the fold takes that as its sign that there is nothing to
  // add.
  std::vector<PartialChecksumDoc> docs;
  if (base::Error err = (*cursor)->All(ctx, docs)) {
    return base::Unexpected(
        DBOpError(base::Sprintf("failed to read partial checksums for collection %s", coll.Name()),
                  err, db_name_, CollectionName(kPartialChecksumsCollection)));
  }
  return docs;
}

base::Error DBClient::deletePartialsForColl(const vcontext::Context& ctx,
                                            const DocHashCollection& coll) {
  const D filter = PartialsFilter(coll);
  // Matching nothing is not an error, which lets DeleteChecksumData be repeated.
  auto r = partialChecksumsCollection().DeleteMany(ctx, base::reflect::Value::OfConst(filter));
  if (!r.err) return nullptr;
  return DBOpError(base::Sprintf("failed to delete partial checksums for collection %s",
                                 coll.TargetUUID().String()),
                   r.err, db_name_, CollectionName(kPartialChecksumsCollection));
}

base::Error DBClient::updateChecksumAndDocCount(const vcontext::Context& ctx,
                                                hashcomp::Sum checksum, int64_t count,
                                                const quarrogo::uuid::UUID& uuid) {
  const D filter{{"_id", Value::Of(uuid)}};
  // $set changes just these two fields and leaves docHashCollectionName as it was. The values are
  // totals, not increments, so applying them twice gives the same record.
  const D update{{"$set", Value(D{{"checksum", Value::Of(checksum)}, {"docCount", Value(count)}})}};
  auto r = ChecksumCollection().UpdateOne(ctx, base::reflect::Value::OfConst(filter),
                                          base::reflect::Value::OfConst(update));
  if (!r.err) return nullptr;
  return DBOpError(
      "failed to update checksum and document count in the collection verification document",
      quarrogo::ctxutil::RelevantErr(ctx, r.err), db_name_, CollectionName(kChecksumCollection));
}

// One attempt at the fold; ctx must belong to a transaction, because the new totals and the
// removal of the partial records have to appear together. From 0x2 and 10 with partials (0x1, +3)
// and (0x4, -1) the totals become 0x7 and 12. Were the partials still there afterwards, the next
// fold would XOR them out again, 0x7 ^ 0x1 ^ 0x4 = 0x2, and count them twice, 12 + 3 - 1 = 14.
base::Result<CombinePartialChecksumsResult> DBClient::combinePartialsTxn(
    const vcontext::Context& ctx, const DocHashCollection& coll, hashcomp::Sum before,
    int64_t count_before) {
  auto partials = partialChecksumDocsForColl(ctx, coll);
  if (!partials) return base::Unexpected(partials.error());
  if (partials->empty()) {
    // Nothing to fold: the stored record holds the totals. It differs from what the caller
    // passed only after an earlier fold committed although it was reported as failed, and the
    // caller must then adopt the folded values, or its next fold would write stale ones over them.
    const D filter{{"_id", Value::Of(coll.TargetUUID())}};
    CollectionChecksumDoc stored;
    base::Error err = ChecksumCollection()
                          .FindOne(ctx, base::reflect::Value::OfConst(filter))
                          .Decode(base::reflect::Value::Of(stored));
    // Without a stored record there is nothing to adopt, so the caller's own values are the
    // totals.
    if (base::Is(err, quarro::ErrNoDocuments))
      return CombinePartialChecksumsResult{before, count_before};
    if (err) {
      return base::Unexpected(
          DBOpError(base::Sprintf("failed to read checksum doc for collection %s",
                                  coll.TargetUUID().String()),
                    err, db_name_, CollectionName(kChecksumCollection)));
    }
    // If the caller passed 0x2 and 10 but an earlier attempt already stored 0x7 and 12, this
    // returns 0x7 and 12.
    return CombinePartialChecksumsResult{stored.Checksum, stored.DocCount};
  }
  // Starts from the caller's totals, not from the stored record, so the caller must pass what the
  // last fold or replacement stored.
  hashcomp::Sum checksum = before;
  int64_t count = count_before;
  for (const PartialChecksumDoc& p : *partials) {
    const PartialChecksumDocLog log(p);
    logger_.Trace().Object("partialChecksumDoc", log).Msg("Found partial checksum doc to combine.");
    // XOR and addition give the same result in any order, so the find needs no sort.
    checksum ^= p.Checksum;
    count += p.DocCountDelta;
  }
  if (base::Error err = updateChecksumAndDocCount(ctx, checksum, count, coll.TargetUUID())) {
    return base::Unexpected(err);
  }
  if (base::Error err = deletePartialsForColl(ctx, coll)) return base::Unexpected(err);
  return CombinePartialChecksumsResult{checksum, count};
}

base::Result<CombinePartialChecksumsResult> DBClient::CombinePartialChecksumDocs(
    const vcontext::Context& ctx, DBClientSession& session, const DocHashCollection& coll,
    hashcomp::Sum before, int64_t count_before) {
  // Taken before the retry loop, so the recorded time spans all attempts and the waits between
  // them.
  const base::MonotonicTime start = ctx.clock().Monotonic();
  auto result = retryer::New(logger_, settings_)
                    .RunWithValue<CombinePartialChecksumsResult>(
                        ctx,
                        base::Sprintf("combine partial checksums into collection checksum for "
                                      "collection %s",
                                      coll.TargetUUID().String()),
                        [&](const vcontext::Context& c, retryer::State&) {
                          return runInTransaction<CombinePartialChecksumsResult>(
                              c, session, [&](const vcontext::Context& tctx) {
                                // The helpers get tctx, not c: with c their reads and writes would
                                // fall outside the transaction. before and count_before are never
                                // modified, so a rerun starts from the same totals and does not
                                // add a partial twice.
                                return combinePartialsTxn(tctx, coll, before, count_before);
                              });
                        });
  // Recorded whether or not the fold succeeded.
  metrics_.combineChecksumsDurHistogram.Record(
      WholeMilliseconds(ctx.clock().Monotonic() - start),
      tandry::tdotel::WithGlobalAttributes(
          {tandry::metricsdk::String("clientType", watched_.String())}));
  return result;
}

// Removes three things in turn without a transaction, so a failure can leave some of them gone.
// The retry then starts over from the first step, which works because removing what is already
// absent succeeds.
base::Error DBClient::DeleteChecksumData(const vcontext::Context& ctx,
                                         const DocHashCollection& coll) {
  const std::string uuid = coll.TargetUUID().String();
  return retryer::New(logger_, settings_)
      .Run(ctx, base::Sprintf("delete checksum data for collection %s", uuid),
           [&](const vcontext::Context& c, retryer::State&) -> base::Error {
             // A handle may have no collection behind it; then just the records are deleted.
             if (const quarro::Collection* hashes = coll.Collection()) {
               if (base::Error err = hashes->Drop(c)) {
                 return DBOpError("failed to drop doc hash collection", err, db_name_, coll.Name());
               }
             }
             const D by_id{{"_id", Value::Of(coll.TargetUUID())}};
             if (auto r = ChecksumCollection().DeleteOne(c, base::reflect::Value::OfConst(by_id));
                 r.err) {
               return DBOpError(
                   base::Sprintf("failed to delete checksum doc for collection %s", uuid), r.err,
                   db_name_, CollectionName(kChecksumCollection));
             }
             return deletePartialsForColl(c, coll);
           });
}

base::Error DBClient::createPartialsCollection(const vcontext::Context& ctx) {
  const std::string name(kPartialChecksumsCollection);
  if (base::Error err = createColl(ctx, db_name_, name, partialChecksumsCollection())) {
    return DBOpError("create partial_checksums collection", err, db_name_, name);
  }
  return retryer::New(logger_, settings_)
      .Run(ctx, "create index on partial_checksums collection",
           [&](const vcontext::Context& c, retryer::State&) -> base::Error {
             auto unique = quarro::options::Index().SetUnique(true);
             // Key order matters: collection and hash collection come first, so PartialsFilter,
             // which has no writer, can still use the index. Uniqueness covers the whole triple,
             // so one collection can have many writers with one record each.
             const D keys{{"collectionUUID", Value(int32_t{1})},
                          {"docHashCollName", Value(int32_t{1})},
                          {"writerID", Value(int32_t{1})}};
             auto created = partialChecksumsCollection().Indexes().CreateOne(
                 c, {.Keys = keys, .Options = &unique});
             if (created) return nullptr;
             return DBOpError("create index on partial_checksums collection", created.error(),
                              db_name_, name);
           });
}

}  // namespace verifier::persistence
