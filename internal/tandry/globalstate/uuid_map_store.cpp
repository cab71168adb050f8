/*
 * Runs the UUID map's persistence operations against one metadata collection through the shared
 * client_. Each operation builds its filter or document as a quarro Raw value, sends it to a
 * collection handle made for that call, and passes the client's error through Labeled, so callers
 * see the side, namespace and operation that failed. The five inserts, replaces and deletes also
 * run inside Timed; the reads and CreateCollection do not. Nothing is retried or cached here.
 */
#include "internal/tandry/globalstate/uuid_map_store.h"

#include "internal/tandry/tdcontext/operation_timer.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/cursor.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/options/collection_options.h"
#include "quarro-driver/quarro/options/write_options.h"
#include "quarro-driver/quarro/readconcern/readconcern.h"
#include "quarro-driver/quarro/readpref/readpref.h"
#include "quarro-go/clienttype/client_type.h"

namespace tandry::globalstate {
namespace bc = quarro::bsoncore;
namespace labelederror = shared::labelederror;
using quarrogo::uuid::UUID;
using LabeledError = UUIDMapStore::LabeledError;

namespace {

quarro::bson::Raw Raw(const std::vector<uint8_t>& doc) {
  return quarro::bson::Raw(quarro::bson::SharedBytes(doc));
}

// Builds the one-field filter {_id: id} that ReplaceOne, DeleteOne and FindOne share. The id is
// written as a BSON binary with the UUID subtype, so stored entries must carry their `_id` in that
// same form to be found.
quarro::bson::Raw EntryIDFilter(const UUID& id) {
  std::vector<uint8_t> f;
  // The returned position must go to AppendDocumentEnd once the last element is in, since the
  // document's length is only known then.
  const int32_t start = bc::AppendDocumentStart(f);
  bc::AppendBinaryElement(f, "_id", quarrogo::uuid::kUUIDSubtype, id.bytes());
  (void)bc::AppendDocumentEnd(f, start);
  return Raw(f);
}

// A client failure labelled as the destination's typed collections label theirs: the side, the
// metadata namespace and the operation's name.
LabeledError Labeled(const base::Error& err, const char* operation) {
  LabeledError l = labelederror::NewFromDriverCommandError(err);
  // No error gives a null label, which must be returned before the With calls dereference it. This
  // is also why callers can pass r.err here without testing it first.
  if (!l) return l;
  l.WithClientType(quarrogo::clienttype::Destination)
      .WithDatabase(std::string(kMetadataDBName))
      .WithCollection(std::string(kUUIDMapCollName))
      .WithFailedCommand(operation);
  return l;
}

// Times a destination write as the typed collections do, under the context's timed operation.
template <class F>
auto Timed(const tdcontext::C& ctx, F&& call) {
  // The timer starts before the call and stops whether or not the result holds an error, so failed
  // writes are timed too. The result is handed back untouched for the caller to inspect.
  std::unique_ptr<tdcontext::OperationTimer> timer = ctx.NewOperationTimer();
  auto r = call();
  timer->Stop(ctx);
  return r;
}

}  // namespace

QuarroUUIDMapStore::QuarroUUIDMapStore(std::shared_ptr<quarro::Client> client)
    : client_(std::move(client)) {}

// Makes a collection handle with no extra options at each use. FindLinearizable builds its own
// handle instead, because it needs different read settings.
#define TANDRY_UUID_MAP_COLL() \
  client_->Database(std::string(kMetadataDBName)).Collection(std::string(kUUIDMapCollName))

LabeledError QuarroUUIDMapStore::InsertOne(const tdcontext::C& ctx, const Document& doc) const {
  quarro::bson::Raw raw = Raw(doc);
  auto r = Timed(ctx, [&] {
    return TANDRY_UUID_MAP_COLL().InsertOne(ctx, base::reflect::Value::OfConst(raw));
  });
  return Labeled(r.err, "InsertOne");
}

LabeledError QuarroUUIDMapStore::InsertManyOrdered(const tdcontext::C& ctx,
                                                   const std::vector<Document>& docs) const {
  std::vector<quarro::bson::Raw> raws;
  raws.reserve(docs.size());
  for (const Document& d : docs) raws.push_back(Raw(d));
  // Ordered execution stops at the first document that fails. If the third of five is rejected,
  // the first two have been applied and the last two are not attempted.
  auto ordered = quarro::options::InsertMany().SetOrdered(true);
  auto r = Timed(ctx, [&] { return TANDRY_UUID_MAP_COLL().InsertMany(ctx, raws, {&ordered}); });
  return Labeled(r.err, "InsertMany");
}

std::pair<int64_t, LabeledError> QuarroUUIDMapStore::ReplaceOne(const tdcontext::C& ctx,
                                                                const UUID& id,
                                                                const Document& doc) const {
  quarro::bson::Raw filter = EntryIDFilter(id);
  quarro::bson::Raw raw = Raw(doc);
  // With upsert off, an id that has no entry changes nothing and comes back as a count of 0 with a
  // null error, so callers must check the count as well as the error.
  auto no_upsert = quarro::options::Replace().SetUpsert(false);
  auto r = Timed(ctx, [&] {
    return TANDRY_UUID_MAP_COLL().ReplaceOne(ctx, base::reflect::Value::OfConst(filter),
                                             base::reflect::Value::OfConst(raw), {&no_upsert});
  });
  if (r.err) return {0, Labeled(r.err, "ReplaceOne")};
  return {r.result ? r.result->MatchedCount : 0, nullptr};
}

std::pair<int64_t, LabeledError> QuarroUUIDMapStore::DeleteOne(const tdcontext::C& ctx,
                                                               const UUID& id) const {
  quarro::bson::Raw filter = EntryIDFilter(id);
  auto r = Timed(ctx, [&] {
    return TANDRY_UUID_MAP_COLL().DeleteOne(ctx, base::reflect::Value::OfConst(filter));
  });
  if (r.err) return {0, Labeled(r.err, "DeleteOne")};
  // A count of 0 with a null error means that no entry had this id; after a failure the count is
  // also 0, but the error is set.
  return {r.result ? r.result->DeletedCount : 0, nullptr};
}

LabeledError QuarroUUIDMapStore::DeleteMany(const tdcontext::C& ctx) const {
  // The smallest BSON document: a little-endian int32 length of 5, which counts its own four
  // bytes, then the closing zero byte. Having no conditions, it matches every entry.
  quarro::bson::Raw all = Raw({5, 0, 0, 0, 0});
  auto r = Timed(ctx, [&] {
    return TANDRY_UUID_MAP_COLL().DeleteMany(ctx, base::reflect::Value::OfConst(all));
  });
  return Labeled(r.err, "DeleteMany");
}

std::pair<std::optional<UUIDMapStore::Document>, LabeledError> QuarroUUIDMapStore::FindOne(
    const tdcontext::C& ctx, const UUID& id) const {
  quarro::bson::Raw filter = EntryIDFilter(id);
  quarro::SingleResult r =
      TANDRY_UUID_MAP_COLL().FindOne(ctx, base::reflect::Value::OfConst(filter));
  auto [doc, err] = r.Raw();
  // A missing entry is a normal answer, not a failure, so this test has to come before the general
  // error check. The caller then gets nullopt with a null error.
  if (base::Is(err, quarro::ErrNoDocuments)) return {std::nullopt, nullptr};
  if (err) return {std::nullopt, Labeled(err, "FindOne")};
  return {std::move(doc), nullptr};
}

LabeledError QuarroUUIDMapStore::FindLinearizable(const tdcontext::C& ctx, const Document& filter,
                                                  const DocumentFn& fn) const {
  // The read settings are attached to the database handle, and the collection taken from it reads
  // with them. db_opts is passed by address, so it must outlive that call.
  auto db_opts = util::dbtypes::LinearizablePrimaryReads();
  quarro::Collection coll = client_->Database(std::string(kMetadataDBName), {&db_opts})
                                .Collection(std::string(kUUIDMapCollName));
  quarro::bson::Raw raw_filter = Raw(filter);
  auto cursor = coll.Find(ctx, base::reflect::Value::OfConst(raw_filter));
  if (!cursor) return Labeled(cursor.error(), "Find");
  base::Error failed;
  while ((*cursor)->Next(ctx)) {
    // An error from fn ends the loop at once and is kept without the client labels, since it did
    // not come from the client.
    if (base::Error err = fn((*cursor)->Current)) {
      failed = err;
      break;
    }
  }
  // Next returns false both at the end of the results and on a failure, so Err tells the two
  // apart. An error from fn takes precedence, and the result of Close is ignored.
  if (!failed && (*cursor)->Err()) failed = Labeled((*cursor)->Err(), "Find");
  (void)(*cursor)->Close(ctx);
  return labelederror::NewFromError(failed);
}

LabeledError QuarroUUIDMapStore::CreateCollection(const tdcontext::C& ctx) const {
  return Labeled(client_->Database(std::string(kMetadataDBName))
                     .CreateCollection(ctx, std::string(kUUIDMapCollName)),
                 "CreateCollection");
}

#undef TANDRY_UUID_MAP_COLL

}  // namespace tandry::globalstate
