/*
 * Keeps last-write entries in the metadata database, one collection for each source database. It
 * creates and shards those collections, reads or replaces one entry at a time, and upserts the
 * changed entries of a whole batch in bulk. Single reads and writes build their documents as
 * bson::D, while the batch paths append the same layout straight into byte buffers. The two forms
 * must agree field by field, because an entry's _id is itself a document and is matched as a
 * whole. DecodeLastWriteEntry is the way back for both, and the snapshot fetch uses it too.
 */
#include "internal/tandry/cea/last_write_states.h"

#include <chrono>

#include "base/format.h"
#include "internal/tandry/cea/last_write_snapshot.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/tdotel/attributes.h"
#include "internal/tandry/tdotel/instruments.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/quarro/client_bulk_write.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/options/write_options.h"
#include "quarro-driver/quarro/session.h"
#include "quarro-go/bsonext/render.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/quarroext/error_codes.h"
#include "quarro-go/truncate/truncate.h"
#include "shared/logger/user_data.h"

namespace tandry::cea {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
namespace bsoncore = quarro::bsoncore;
namespace qe = quarrogo::quarroext;
using quarrogo::uuid::UUID;

namespace {

constexpr std::string_view kRedacted = "<redacted>";

// The four durations are whole milliseconds in these buckets.
metricsdk::Int64Histogram DurationHistogram(const tdcontext::C& ctx, std::string_view name,
                                            std::string description) {
  // A bucket includes its upper boundary, so a 30 ms duration counts in the bucket from 10 to 30.
  // Durations above 600000 ms fall into the last, open bucket.
  return tdotel::Int64Histogram(ctx.GetLogger(), name,
                                {.unit = "ms",
                                 .description = std::move(description),
                                 .bucket_boundaries = {1, 2, 5, 10, 30, 60, 120, 250, 500, 1000,
                                                       6000, 10000, 60000, 600000}});
}

// Whole milliseconds since start on the context's clock.
int64_t ElapsedMS(const tdcontext::C& ctx, base::MonotonicTime start) {
  // The fraction is dropped: 2.9 ms counts as 2 and anything under 1 ms as 0. The check keeps a
  // negative difference from being recorded.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(ctx.clock().Monotonic() - start);
  return ns.count() > 0 ? ns.count() / 1'000'000 : 0;
}

bson::Binary UUIDBinary(const UUID& id) {
  // Subtype 4 is BSON's UUID subtype. A binary of another subtype is a different value to the
  // server, so a filter using one would miss the stored entry.
  return bson::Binary{.Subtype = 4, .Data = {id.bytes().begin(), id.bytes().end()}};
}

bool HasSession(const tdcontext::C& ctx) { return quarro::SessionFromContext(ctx) != nullptr; }

util::dbtypes::DestinationCollection StatesCollection(const util::dbtypes::DestinationClient& dst,
                                                      const std::string& db) {
  return dst.Database(std::string(constants::kMetadataDBName))
      .Collection(LastWriteStatesCollName(db));
}

// {_id: <key>} as the filter of an entry's document.
bson::D KeyFilter(const LastWriteKey& key) { return bson::D{{"_id", key.ToDocument()}}; }

// The update of an entry's document: its one stage, built as bytes; a missing document is
// inserted by the upsert.
bson::A ReplaceWithPipeline(const LastWriteEntry& entry) {
  // An update-one operation takes update operators or a pipeline, not a plain replacement
  // document. A pipeline whose one stage is $replaceWith gives the effect of a replacement while
  // still fitting the update models used for bulk writes.
  return bson::A{bson::Value::Of(entry.ReplaceWithStage())};
}

// The key document as the element `name` of dst, fields as in LastWriteKey::ToDocument.
void AppendKeyElement(std::vector<uint8_t>& dst, std::string_view name, const LastWriteKey& key) {
  // The returned offset marks where AppendDocumentEnd later fills in the length. An offset stays
  // usable when the buffer grows, which a pointer would not.
  const int32_t at = bsoncore::AppendDocumentElementStart(dst, name);
  bsoncore::AppendBinaryElement(dst, "collUUID", 4, std::span<const uint8_t>(key.CollUUID.bytes()));
  bsoncore::AppendValueElement(dst, "docID", key.DocID.Core());
  (void)bsoncore::AppendDocumentEnd(dst, at);
}

bson::Raw RawOf(std::vector<uint8_t> bytes) {
  return bson::Raw(bson::SharedBytes(std::move(bytes)));
}

// The model names no collection, so the caller must run it against the right one. entry.Key must
// not be null, as the filter is built from it without a check.
std::shared_ptr<const quarro::WriteModel> toWriteModel(const LastWriteEntry& entry) {
  auto m = std::make_shared<quarro::UpdateOneModel>();
  m->SetFilter(bson::Value::Of(entry.Key->IDFilter()))
      .SetUpdate(ReplaceWithPipeline(entry))
      .SetUpsert(true);
  return m;
}

// The entry's upsert into coll, the entries' collection of its database.
quarro::ClientBulkWrite toClientBulkWrite(const std::string& coll, const LastWriteEntry& entry) {
  auto m = std::make_shared<quarro::ClientUpdateOneModel>();
  m->SetFilter(bson::Value::Of(entry.Key->IDFilter()))
      .SetUpdate(ReplaceWithPipeline(entry))
      .SetUpsert(true);
  return {std::string(constants::kMetadataDBName), coll, std::move(m)};
}

}  // namespace

std::string LastWriteStatesCollName(std::string_view db) {
  return std::string(kLastWriteStatesCollPrefix) + std::string(db);
}

// The field order is part of the key: the server compares embedded documents in field order, so
// {docID, collUUID} would not match a stored {collUUID, docID}. AppendKeyElement has to keep the
// same order and the same binary subtype.
bson::D LastWriteKey::ToDocument() const {
  return bson::D{{"collUUID", UUIDBinary(CollUUID)}, {"docID", bson::Value::Of(DocID)}};
}

// The bytes of a key document beside its id's value: the builders below reserve what they write
// (with a little room) so that they make one allocation.
constexpr size_t kKeyBytes = 48;

bson::Raw LastWriteKey::IDFilter() const {
  std::vector<uint8_t> doc;
  // For a 12-byte ObjectID this reserves 16 + 48 + 12 = 76 bytes, and the finished filter takes
  // 65.
  doc.reserve(16 + kKeyBytes + DocID.Value().size());
  const int32_t at = bsoncore::AppendDocumentStart(doc);
  AppendKeyElement(doc, "_id", *this);
  (void)bsoncore::AppendDocumentEnd(doc, at);
  return RawOf(std::move(doc));
}

// Builds {_id: {$in: [key, ...]}} with one array element for each key. An empty list gives an
// empty $in, which matches nothing. FetchSnapshot does not pass one, since a database appears in
// its split only together with a key.
bson::Raw EntriesInFilter(const std::vector<LastWriteKey>& keys) {
  std::vector<uint8_t> doc;
  size_t size = 32;
  // The extra 8 bytes cover the element's type byte and its index as text. Two keys with 12-byte
  // ids reserve 32 + 2 * 68 = 168 bytes, of which 141 are used.
  for (const LastWriteKey& key : keys) size += 8 + kKeyBytes + key.DocID.Value().size();
  doc.reserve(size);
  const int32_t at = bsoncore::AppendDocumentStart(doc);
  const int32_t id = bsoncore::AppendDocumentElementStart(doc, "_id");
  const int32_t in = bsoncore::AppendArrayElementStart(doc, "$in");
  // BSON stores an array as a document whose field names are the positions "0", "1" and so on,
  // hence the index as the name.
  for (size_t i = 0; i < keys.size(); ++i) AppendKeyElement(doc, std::to_string(i), keys[i]);
  (void)bsoncore::AppendArrayEnd(doc, in);
  (void)bsoncore::AppendDocumentEnd(doc, id);
  (void)bsoncore::AppendDocumentEnd(doc, at);
  return RawOf(std::move(doc));
}

// A null Key gives an empty _id document instead of a crash. SetLastWriteEntry asserts the key
// before it gets here.
bson::D LastWriteEntry::ToDocument() const {
  return bson::D{{"_id", Key ? Key->ToDocument() : bson::D{}},
                 {"tsOfLastApply", TsOfLastApply},
                 {"lastApplyWasRefetch", LastApplyWasRefetch}};
}

bson::Raw LastWriteEntry::ReplaceWithStage() const {
  std::vector<uint8_t> doc;
  // The fixed part of the stage takes 132 bytes beside the id's value, within the 96 + 48
  // reserved, so the buffer does not grow while it is filled.
  doc.reserve(96 + kKeyBytes + (Key ? Key->DocID.Value().size() : 0));
  const int32_t at = bsoncore::AppendDocumentStart(doc);
  const int32_t replace = bsoncore::AppendDocumentElementStart(doc, "$replaceWith");
  // $literal stops the server from evaluating the content as expressions. Without it a document id
  // that is the string "$name" would be read as a path to a field and replaced by that field's
  // value.
  const int32_t literal = bsoncore::AppendDocumentElementStart(doc, "$literal");
  if (Key) {
    AppendKeyElement(doc, "_id", *Key);
  } else {
    const int32_t id = bsoncore::AppendDocumentElementStart(doc, "_id");
    (void)bsoncore::AppendDocumentEnd(doc, id);
  }
  bsoncore::AppendTimestampElement(doc, "tsOfLastApply", TsOfLastApply.T, TsOfLastApply.I);
  bsoncore::AppendBooleanElement(doc, "lastApplyWasRefetch", LastApplyWasRefetch);
  (void)bsoncore::AppendDocumentEnd(doc, literal);
  (void)bsoncore::AppendDocumentEnd(doc, replace);
  (void)bsoncore::AppendDocumentEnd(doc, at);
  return RawOf(std::move(doc));
}

// Returns an empty string for an entry without a key, so it can be called on a default entry.
std::string LastWriteEntry::GetTruncatedDocIDForLogging() const {
  if (!Key) return "";
  return quarrogo::truncate::TruncateText(Key->DocID.String());
}

// The key is strict: a missing or malformed _id, collUUID or docID is an error. The time and the
// flag may be absent and then keep their defaults, but a wrong type in either is an error. On
// failure the returned entry is empty.
std::pair<LastWriteEntry, LabeledError> DecodeLastWriteEntry(const bson::Raw& doc) {
  auto fail = [](std::string what) -> std::pair<LastWriteEntry, LabeledError> {
    return {{}, le::Newf("failed to decode last write state: %s", what)};
  };
  // Comes first so that the lookups below walk well-formed bytes.
  if (base::Error err = doc.Validate())
    return {{}, le::NewFromErrorWithMsg(err, "failed to decode last write state")};
  std::optional<bson::Raw> id = doc.Lookup("_id").DocumentOK();
  if (!id) return fail("`_id` is not a document");
  std::optional<bson::Binary> coll_uuid = id->Lookup("collUUID").BinaryOK();
  // The exact size matters for the copy below, which fills a fixed array of that many bytes and
  // would run past its end with a longer binary.
  if (!coll_uuid || coll_uuid->Data.size() != UUID::kSize) {
    return fail("`_id.collUUID` is not a 16-byte binary");
  }
  base::Result<bson::RawValue> doc_id = id->LookupErr("docID");
  if (!doc_id) return fail("`_id.docID` is missing");
  auto key = std::make_shared<LastWriteKey>();
  UUID::Bytes bytes{};
  std::copy(coll_uuid->Data.begin(), coll_uuid->Data.end(), bytes.begin());
  key->CollUUID = UUID(bytes);
  key->DocID = *std::move(doc_id);
  LastWriteEntry entry;
  entry.Key = std::move(key);
  const bson::RawValue ts = doc.Lookup("tsOfLastApply");
  // A field that is absent gives a zero value here, which is how it is told from one of the wrong
  // type.
  if (!ts.IsZero()) {
    std::optional<bson::Timestamp> t = ts.TimestampOK();
    if (!t) return fail("`tsOfLastApply` is not a timestamp");
    entry.TsOfLastApply = *t;
  }
  const bson::RawValue refetch = doc.Lookup("lastApplyWasRefetch");
  if (!refetch.IsZero()) {
    std::optional<bool> b = refetch.BooleanOK();
    if (!b) return fail("`lastApplyWasRefetch` is not a boolean");
    entry.LastApplyWasRefetch = *b;
  }
  return {std::move(entry), nullptr};
}

// Error texts can end up in logs, so the id is replaced by a placeholder unless user data may be
// logged.
std::string DocIDForErrorText(const bson::RawValue& id) {
  if (!shared::logger::CanLogUserData()) return std::string(kRedacted);
  return id.String();
}

void logLastWriteEntry(const tdcontext::C& ctx, const LastWriteEntry& entry) {
  shared::logger::Event e = ctx.GetLogger().Trace();
  // Leaves before any text is built when trace logging is off, which matters because the bulk
  // writes call this for each entry. The key check guards the dereferences below.
  if (!e.Enabled() || !entry.Key) return;
  e.Str("collectionUUID", entry.Key->CollUUID.String())
      .Timestamp("tsOfLastApply", entry.TsOfLastApply)
      .Bool("lastApplyWasRefetch", entry.LastApplyWasRefetch);
  if (shared::logger::CanLogUserData()) {
    base::Result<std::string> json = quarrogo::bsonext::BSONToShortRawJSON(entry.Key->DocID.Core());
    if (json) {
      e.RawJSON("docID", *json);
    } else {
      // An id that cannot be rendered does not cost the whole event: the error takes the place of
      // docID.
      e.AnErr("handledError", json.error());
    }
  }
  e.Msg("Updating lastWriteEntry for document.");
}

// --- The store ----------------------------------------------------------------------------------

LastWriteStates::LastWriteStates(const tdcontext::C& ctx, retry::Settings settings,
                                 std::shared_ptr<const util::dbtypes::DestinationClient> dst)
    : retrySettings_(std::move(settings)),
      client_(std::move(dst)),
      singleGetDuration_(DurationHistogram(
          ctx, "tandry_cea_crud_applier_lws_get_entry_duration",
          "Duration of reading one document's last write state during change event application.")),
      singleSetDuration_(DurationHistogram(
          ctx, "tandry_cea_crud_applier_lws_set_entry_duration",
          "Duration of writing one document's last write state during change event application.")),
      snapshotReadDurationMS_(DurationHistogram(
          ctx, "tandry_cea_crud_applier_lws_snapshot_read_duration",
          "Duration of reading the last write states of a batch of change events.")),
      snapshotPersistDurationMS_(DurationHistogram(
          ctx, "tandry_cea_crud_applier_lws_snapshot_persist_duration",
          "Duration of writing the last write states of a batch of change events.")) {
  // Tests client_ and not dst, which was moved from in the initializer list.
  invariant::Assert(&ctx, client_ != nullptr, "the last write states store needs a client");
}

std::shared_ptr<LastWriteStates> NewLastWriteStates(
    const tdcontext::C& ctx, retry::Settings settings,
    std::shared_ptr<const util::dbtypes::DestinationClient> dst) {
  return std::make_shared<LastWriteStates>(ctx, std::move(settings), std::move(dst));
}

// Can be repeated: a collection that already exists counts as success. That also covers a retry
// after an attempt that created the collection but lost its reply.
LabeledError LastWriteStates::CreateLastWriteStatesCollection(const tdcontext::C& ctx,
                                                              const std::string& db) const {
  const std::string coll = LastWriteStatesCollName(db);
  // Simple collation compares strings byte by byte. Under a case-insensitive one, the ids "a" and
  // "A" would collide in the _id index and share one entry.
  const bson::D cmd{{"create", coll}, {"collation", bson::D{{"locale", "simple"}}}};
  LabeledError err = retry::New(retrySettings_)
                         .WithClientTypeLogField(quarrogo::clienttype::Destination)
                         .WithDatabaseLogField(std::string(constants::kMetadataDBName))
                         .WithCollectionLogField(coll)
                         .WithErrorCodes({qe::NamespaceNotFound})
                         .RunForTransientErrorsOnly(
                             ctx, "Creating last writes state collection.",
                             [&](const tdcontext::C& c, retry::State&) {
                               return client_->Database(std::string(constants::kMetadataDBName))
                                   .RunCommandWithoutCollectionUUID(c, cmd)
                                   .Err();
                             });
  if (err && qe::ErrorHasAnyCode(err, {qe::NamespaceExists})) return nullptr;
  return err;
}

// Runs two admin commands in order, enabling sharding for the metadata database and then sharding
// the collection. A failure of the first is returned and the second is not tried.
LabeledError LastWriteStates::ShardLastWriteStatesCollection(const tdcontext::C& ctx,
                                                             const std::string& db) const {
  const auto retryer = retry::New(retrySettings_)
                           .WithClientTypeLogField(quarrogo::clienttype::Destination)
                           .WithDatabaseLogField("admin");
  auto run_on_admin = [&](std::string_view description, const bson::D& cmd) {
    return retryer.RunForTransientErrorsOnly(
        ctx, description, [&](const tdcontext::C& c, retry::State&) {
          return client_->Database("admin").RunCommandWithoutCollectionUUID(c, cmd).Err();
        });
  };
  const std::string meta_db(constants::kMetadataDBName);
  if (LabeledError err = run_on_admin(base::Sprintf("Enabling sharding for database %s.", meta_db),
                                      bson::D{{"enableSharding", meta_db}})) {
    return err;
  }
  const std::string ns = meta_db + "." + LastWriteStatesCollName(db);
  // The hash covers the whole _id document, so a filter that gives the full key can be sent to the
  // one shard that owns it.
  return run_on_admin(base::Sprintf("Sharding lastWriteStates collection %#q.", ns),
                      bson::D{{"shardCollection", ns},
                              {"key", bson::D{{"_id", "hashed"}}},
                              {"collation", bson::D{{"locale", "simple"}}}});
}

LabeledError LastWriteStates::CreateAndShardLastWriteStatesCollection(const tdcontext::C& ctx,
                                                                      bool is_shardable,
                                                                      const std::string& db) const {
  // An existing collection is no error here, so a run that stopped between the two steps can be
  // repeated and goes on to the sharding.
  if (LabeledError err = CreateLastWriteStatesCollection(ctx, db)) return err;
  if (!is_shardable) return nullptr;
  return ShardLastWriteStatesCollection(ctx, db);
}

// Has three outcomes: an entry with a null error, no entry with a null error when none is stored,
// and no entry with an error when the read or the decoding fails. Callers must test the error
// before taking an empty result as "not stored". The duration is recorded in each case.
std::pair<std::optional<LastWriteEntry>, LabeledError> LastWriteStates::GetLastWriteEntry(
    const tdcontext::C& ctx, const std::string& db, const UUID& coll_uuid,
    const bson::RawValue& doc_id, const metricsdk::KeyValue& cea_group_id_attr) const {
  const base::MonotonicTime start = ctx.clock().Monotonic();
  const LastWriteKey key{.CollUUID = coll_uuid, .DocID = doc_id};
  const bson::D filter = KeyFilter(key);
  util::dbtypes::SingleResultWithLabeledError res =
      StatesCollection(*client_, db).FindOne(ctx, base::reflect::Value::OfConst(filter));
  auto [bytes, err] = res.Raw();
  std::pair<std::optional<LastWriteEntry>, LabeledError> out;
  if (err) {
    // Finding nothing is a normal answer for a document that has no stored entry, so both members
    // of out stay empty.
    if (!base::Is(err, quarro::ErrNoDocuments)) {
      out.second = le::Wrapf(err,
                             "failed to fetch last write state from destination cluster for "
                             "document in DB: %s, collection UUID: %s, docID: %s",
                             db, coll_uuid.String(), DocIDForErrorText(doc_id));
    }
  } else {
    auto [entry, decode_err] = DecodeLastWriteEntry(bson::Raw(bson::SharedBytes(std::move(bytes))));
    if (decode_err) {
      out.second = decode_err;
    } else {
      out.first = std::move(entry);
    }
  }
  singleGetDuration_.Record(ElapsedMS(ctx, start),
                            tdotel::WithGlobalAttributes({cea_group_id_attr}));
  return out;
}

// Replaces the whole stored document, or inserts it if there is none, so values the caller does
// not carry over from the old entry are lost. The duration is recorded even when marshaling fails
// and nothing is sent.
LabeledError LastWriteStates::SetLastWriteEntry(
    const tdcontext::C& ctx, const std::string& db, LastWriteEntry entry,
    const metricsdk::KeyValue& cea_group_id_attr) const {
  const base::MonotonicTime start = ctx.clock().Monotonic();
  invariant::Assert(&ctx, entry.Key != nullptr, "a last write entry needs its key");
  LabeledError out;
  base::Result<std::vector<uint8_t>> bytes = bson::Marshal(entry.ToDocument());
  if (!bytes) {
    out = le::NewFromErrorWithMsg(bytes.error(), "failed to marshal last write state");
  } else {
    logLastWriteEntry(ctx, entry);
    const bson::Raw replacement{bson::SharedBytes(*std::move(bytes))};
    const bson::D filter = KeyFilter(*entry.Key);
    auto upsert = quarro::options::Replace().SetUpsert(true);
    LabeledError err = StatesCollection(*client_, db)
                           .ReplaceOne(ctx, base::reflect::Value::OfConst(filter),
                                       base::reflect::Value::OfConst(replacement), {&upsert})
                           .second;
    if (err) {
      out = le::Wrapf(err, "failed to replace last write states entry for collUUID: %s, docID %s",
                      entry.Key->CollUUID.String(), DocIDForErrorText(entry.Key->DocID));
    }
  }
  singleSetDuration_.Record(ElapsedMS(ctx, start),
                            tdotel::WithGlobalAttributes({cea_group_id_attr}));
  return out;
}

// Writes the entries of all the given databases with one client-level bulk write. The context must
// carry a session and the destination must support the bulkWrite command; both are asserted, even
// for an empty input.
LabeledError LastWriteStates::PersistEntries(const tdcontext::C& ctx,
                                             const LastWriteEntriesByDB& entries_by_db,
                                             const metricsdk::KeyValue& cea_group_id_attr) const {
  invariant::Assert(&ctx, HasSession(ctx), "session required");
  invariant::Assert(
      &ctx, client_->VersionFlagIsEnabled(versionflags::PerClientVersionFlag::HasBulkWriteCmd),
      "HasBulkWriteCmd required");
  std::vector<quarro::ClientBulkWrite> writes;
  for (const auto& [db, entries] : entries_by_db) {
    const std::string coll = LastWriteStatesCollName(db);
    for (const LastWriteEntryPtr& entry : entries) {
      logLastWriteEntry(ctx, *entry);
      writes.push_back(toClientBulkWrite(coll, *entry));
    }
  }
  // With nothing changed, this returns before the clock is read, so no command is sent and no
  // duration is recorded.
  if (writes.empty()) return nullptr;

  const base::MonotonicTime start = ctx.clock().Monotonic();
  // Order does not matter as long as each document appears once, which UpdatedEntries ensures by
  // collecting map keys in a set.
  auto unordered = quarro::options::ClientBulkWrite().SetOrdered(false);
  auto [result, err] = client_->GetClient()->BulkWrite(ctx, writes, {&unordered});
  LabeledError out;
  if (err) {
    // This call goes to the driver's own client and returns a driver error, so the conversion to a
    // labeled error and the destination tag are added here.
    out =
        le::Wrap(le::NewFromDriverCommandError(err), "failed to update last write states entries");
    out.WithClientType(quarrogo::clienttype::Destination);
  }
  // Failed writes are recorded as well, told apart by hadError, so out must be settled before this
  // point.
  snapshotPersistDurationMS_.Record(
      ElapsedMS(ctx, start),
      tdotel::WithGlobalAttributes({cea_group_id_attr, metricsdk::Bool("hadError", bool(out))}));
  return out;
}

// Does the same for one database through its collection's bulk write, and so does not ask for
// HasBulkWriteCmd. Entries from several databases take one call for each. The pointers and their
// keys must not be null.
LabeledError LastWriteStates::PersistEntriesForDB(
    const tdcontext::C& ctx, const std::string& db, const std::vector<LastWriteEntryPtr>& entries,
    const metricsdk::KeyValue& cea_group_id_attr) const {
  invariant::Assert(&ctx, HasSession(ctx), "session required");
  // An empty bulk write is refused by the client; there is nothing to record either.
  if (entries.empty()) return nullptr;
  quarro::Collection::WriteModels models;
  models.reserve(entries.size());
  for (const LastWriteEntryPtr& entry : entries) {
    models.push_back(toWriteModel(*entry));
    logLastWriteEntry(ctx, *entry);
  }
  const base::MonotonicTime start = ctx.clock().Monotonic();
  auto unordered = quarro::options::BulkWrite().SetOrdered(false);
  // Only the error is kept; the result with its counts is dropped.
  LabeledError err = StatesCollection(*client_, db).BulkWrite(ctx, models, {&unordered}).second;
  snapshotPersistDurationMS_.Record(
      ElapsedMS(ctx, start),
      tdotel::WithGlobalAttributes({cea_group_id_attr, metricsdk::Bool("hadError", bool(err))}));
  // The error is wrapped after the recording, so a failed write still has its duration counted.
  if (err) return le::Wrapf(err, "failed to update last write states entries for DB %#q", db);
  return nullptr;
}

}  // namespace tandry::cea
