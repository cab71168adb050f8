#include "internal/tandry/indexcatalog/index_correction.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/options/write_options.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/quarroext/error_codes.h"

namespace tandry::indexcatalog {

namespace {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
namespace qe = quarrogo::quarroext;
using quarrogo::uuid::UUID;
using Entries = std::vector<IndexCorrectionEntry>;

constexpr uint8_t kUUIDSubtype = 4;

// Keys and the per-collection filter both use this encoding. They must stay the same, because a
// binary with another subtype is a different value and would match nothing.
bson::Binary UUIDBinary(const UUID& id) {
  return bson::Binary{.Subtype = kUUIDSubtype, .Data = {id.bytes().begin(), id.bytes().end()}};
}

std::string MetadataDB() { return std::string(constants::kMetadataDBName); }

bool Missing(const bson::RawValue& v) { return v.IsZero() || v.Type() == bson::TypeNull; }

// All three parts of the key are required; the first that is absent or of the wrong type ends
// decoding with an error that names it.
base::Result<IndexCorrectionKey> DecodeKey(const bson::RawValue& value) {
  std::optional<bson::Raw> id = value.DocumentOK();
  if (!id) return base::Unexpected(base::New("`_id` is not a document"));
  IndexCorrectionKey key;
  std::optional<std::string> db = id->Lookup("dbName").StringValueOK();
  if (!db) return base::Unexpected(base::New("`_id.dbName` is not a string"));
  key.SrcDBName = std::move(*db);
  std::optional<bson::Binary> uuid = id->Lookup("collUUID").BinaryOK();
  // The size check also protects the copy below, which writes into an array of fixed size.
  if (!uuid || uuid->Subtype != kUUIDSubtype || uuid->Data.size() != UUID::kSize) {
    return base::Unexpected(base::New("`_id.collUUID` is not a UUID"));
  }
  UUID::Bytes bytes{};
  std::copy(uuid->Data.begin(), uuid->Data.end(), bytes.begin());
  key.CollUUID = UUID(bytes);
  std::optional<std::string> name = id->Lookup("indexName").StringValueOK();
  if (!name) return base::Unexpected(base::New("`_id.indexName` is not a string"));
  key.IndexName = std::move(*name);
  return key;
}

// A counter of either width; a missing one reads as 0.
base::Result<int64_t> DecodeCounter(const bson::Raw& doc, std::string_view field) {
  const bson::RawValue v = doc.Lookup(field);
  // An entry created by an increment has no `lastCorrectedCounter` yet. It reads as 0 against a
  // `shouldCorrectCounter` of 1, so the index counts as not yet checked.
  if (v.IsZero()) return int64_t{0};
  if (std::optional<int64_t> n = v.Int64OK()) return *n;
  if (std::optional<int32_t> n = v.Int32OK()) return int64_t{*n};
  return base::Unexpected(base::New(base::Sprintf("`%s` is not an integer", field)));
}

// Keeps three states apart: unset, true and false. Callers need the difference, since an unset
// option is left out when the document is written again.
base::Result<std::optional<bool>> DecodeFlag(const bson::Raw& doc, std::string_view field) {
  const bson::RawValue v = doc.Lookup(field);
  if (Missing(v)) return std::optional<bool>();
  std::optional<bool> b = v.BooleanOK();
  if (!b)
    return base::Unexpected(
        base::New(base::Sprintf("`collModOptions.%s` is not a boolean", field)));
  return b;
}

// expireAfterSeconds of any numeric type as a 32-bit value; a fraction is dropped.
base::Result<std::optional<int32_t>> DecodeExpiry(const bson::Raw& doc) {
  const bson::RawValue v = doc.Lookup("expireAfterSeconds");
  if (Missing(v)) return std::optional<int32_t>();
  std::optional<double> d;
  if (std::optional<int32_t> n = v.Int32OK()) return std::optional<int32_t>(*n);
  if (std::optional<int64_t> n = v.Int64OK()) d = static_cast<double>(*n);
  if (std::optional<double> x = v.DoubleOK()) d = std::trunc(*x);
  // Must come before the cast, as converting NaN or an out-of-range double to an integer is
  // undefined. NaN needs its own test because both comparisons are false for it.
  if (!d || std::isnan(*d) || *d > std::numeric_limits<int32_t>::max() ||
      *d < std::numeric_limits<int32_t>::min()) {
    return base::Unexpected(
        base::New("`collModOptions.expireAfterSeconds` is not a 32-bit number"));
  }
  return std::optional<int32_t>(static_cast<int32_t>(*d));
}

// An absent field gives no options, while an empty document gives options with nothing set. The
// two are distinct states in the catalog, and GetIndexesWithCollModOptions returns just the
// second.
base::Result<std::optional<IndexCollModOptions>> DecodeCollModOptions(const bson::RawValue& v) {
  if (Missing(v)) return std::optional<IndexCollModOptions>();
  std::optional<bson::Raw> doc = v.DocumentOK();
  if (!doc) return base::Unexpected(base::New("`collModOptions` is not a document"));
  IndexCollModOptions out;
  auto prepare_unique = DecodeFlag(*doc, "prepareUnique");
  if (!prepare_unique) return base::Unexpected(prepare_unique.error());
  auto unique = DecodeFlag(*doc, "unique");
  if (!unique) return base::Unexpected(unique.error());
  auto expiry = DecodeExpiry(*doc);
  if (!expiry) return base::Unexpected(expiry.error());
  auto hidden = DecodeFlag(*doc, "hidden");
  if (!hidden) return base::Unexpected(hidden.error());
  out.PrepareUnique = *prepare_unique;
  out.Unique = *unique;
  out.ExpireAfterSeconds = *expiry;
  out.Hidden = *hidden;
  return std::optional<IndexCollModOptions>(out);
}

bson::D KeyFilter(const IndexCorrectionKey& key) { return bson::D{{"_id", key.ToDocument()}}; }

// The update of both increments: one more event, and its time if it is the latest.
bson::D IncrementUpdate(const bson::Timestamp& event_time) {
  return bson::D{{"$inc", bson::D{{"shouldCorrectCounter", int32_t{1}}}},
                 {"$max", bson::D{{"lastEventClusterTime", event_time}}}};
}

}  // namespace

// --- Key and entry -------------------------------------------------------------------------------

bson::D IndexCorrectionKey::ToDocument() const {
  // The order of the fields is part of the stored `_id`. KeyFilter compares the whole document, so
  // a different order here could miss entries that already exist.
  return bson::D{
      {"dbName", SrcDBName}, {"collUUID", UUIDBinary(CollUUID)}, {"indexName", IndexName}};
}

std::string IndexCorrectionKey::String() const {
  return base::Sprintf("{srcDbName: %s, collUUID: %s, indexName: %v}", SrcDBName, CollUUID.String(),
                       IndexName);
}

// Writes an option if it has a value, so `hidden: false` is stored but an unset `hidden` is not.
// With nothing set the result is an empty document, which still counts as present to an `$exists`
// filter.
bson::D CollModOptionsDocument(const IndexCollModOptions& options) {
  bson::D out;
  if (options.PrepareUnique) out.push_back({"prepareUnique", *options.PrepareUnique});
  if (options.Unique) out.push_back({"unique", *options.Unique});
  if (options.ExpireAfterSeconds)
    out.push_back({"expireAfterSeconds", *options.ExpireAfterSeconds});
  if (options.Hidden) out.push_back({"hidden", *options.Hidden});
  return out;
}

bson::D IndexCorrectionEntry::ToDocument() const {
  bson::D out{{"_id", ID.ToDocument()}};
  if (LastEventClusterTime) {
    out.push_back({"lastEventClusterTime", *LastEventClusterTime});
  } else {
    out.push_back({"lastEventClusterTime", bson::Null{}});
  }
  out.push_back({"shouldCorrectCounter", ShouldCorrectCounter});
  out.push_back({"lastCorrectedCounter", LastCorrectedCounter});
  // Left out when unset, unlike the event time above, which becomes null. A null here would
  // satisfy the `$exists` filter of GetIndexesWithCollModOptions and return an index that has no
  // options.
  if (CollModOptions) out.push_back({"collModOptions", CollModOptionsDocument(*CollModOptions)});
  return out;
}

base::Result<IndexCorrectionEntry> DecodeIndexCorrectionEntry(const bson::Raw& doc) {
  // The bytes are checked as a whole before any field is looked up. After that the first bad field
  // ends decoding, and no half-filled entry is returned.
  if (base::Error err = doc.Validate()) return base::Unexpected(err);
  IndexCorrectionEntry entry;
  base::Result<IndexCorrectionKey> key = DecodeKey(doc.Lookup("_id"));
  if (!key) return base::Unexpected(key.error());
  entry.ID = std::move(*key);
  const bson::RawValue ts = doc.Lookup("lastEventClusterTime");
  if (!Missing(ts)) {
    std::optional<bson::Timestamp> t = ts.TimestampOK();
    if (!t) return base::Unexpected(base::New("`lastEventClusterTime` is not a timestamp"));
    entry.LastEventClusterTime = *t;
  }
  base::Result<int64_t> should = DecodeCounter(doc, "shouldCorrectCounter");
  if (!should) return base::Unexpected(should.error());
  entry.ShouldCorrectCounter = *should;
  base::Result<int64_t> last = DecodeCounter(doc, "lastCorrectedCounter");
  if (!last) return base::Unexpected(last.error());
  entry.LastCorrectedCounter = *last;
  auto options = DecodeCollModOptions(doc.Lookup("collModOptions"));
  if (!options) return base::Unexpected(options.error());
  entry.CollModOptions = std::move(*options);
  return entry;
}

// --- The catalog ---------------------------------------------------------------------------------

LabeledError IndexCorrection::CreateIndexCorrectionCollection(
    const tdcontext::C& ctx, const util::dbtypes::DestinationClient& dst) const {
  // The simple collation compares strings by their bytes, so index names that differ in case alone
  // remain separate keys.
  const bson::D cmd{{"create", std::string(kIndexCorrectionCollName)},
                    {"collation", bson::D{{"locale", "simple"}}}};
  LabeledError err =
      retry::New(RetrySettings)
          .WithClientTypeLogField(quarrogo::clienttype::Destination)
          .WithDatabaseLogField(MetadataDB())
          .WithCollectionLogField(std::string(kIndexCorrectionCollName))
          .RunForTransientErrorsOnly(
              ctx, "Creating index correction collection.",
              [&](const tdcontext::C& c, retry::State&) -> LabeledError {
                LabeledError e =
                    dst.Database(MetadataDB()).RunCommandWithoutCollectionUUID(c, cmd).Err();
                // Created before (by an earlier run or another caller).
                if (e && qe::ErrorHasAnyCode(e, {qe::NamespaceExists})) {
                  // Makes the call repeatable. It also covers a retry whose earlier attempt
                  // created the collection but lost the reply.
                  return nullptr;
                }
                return e;
              });
  return err;
}

std::pair<std::optional<IndexCorrectionEntry>, LabeledError>
IndexCorrection::GetIndexCorrectionEntry(const tdcontext::C& ctx,
                                         const IndexCorrectionKey& key) const {
  const bson::D filter = KeyFilter(key);
  auto [entry, err] =
      retry::New<std::optional<IndexCorrectionEntry>>(RetrySettings)
          .WithClientTypeLogField(quarrogo::clienttype::Destination)
          .WithDatabaseLogField(MetadataDB())
          .WithCollectionLogField(std::string(kIndexCorrectionCollName))
          .WithIndexNameLogField(key.IndexName)
          .RunForTransientErrorsOnlyWithValue(
              ctx, base::Sprintf("Getting index correction entry with key %s.", key.String()),
              [&](const tdcontext::C& c,
                  retry::State&) -> std::pair<std::optional<IndexCorrectionEntry>, LabeledError> {
                auto [bytes, e] = Client->UnsafeDatabase(MetadataDB())
                                      ->UnsafeCollection(std::string(kIndexCorrectionCollName))
                                      ->FindOne(c, base::reflect::Value::OfConst(filter))
                                      .Raw();
                if (e) {
                  // No entry is a normal answer: an empty optional with a null error. Callers have
                  // to test both parts, because a failure returns an empty optional too.
                  if (base::Is(e, quarro::ErrNoDocuments)) return {std::nullopt, nullptr};
                  return {std::nullopt, e};
                }
                // The bytes are moved into a shared buffer, so the document owns what it reads
                // from during decoding.
                base::Result<IndexCorrectionEntry> decoded =
                    DecodeIndexCorrectionEntry(bson::Raw(bson::SharedBytes(std::move(bytes))));
                if (!decoded) {
                  return {std::nullopt,
                          le::NewFromErrorWithMsg(decoded.error(),
                                                  "failed to decode index correction entry")};
                }
                return {std::move(*decoded), nullptr};
              });
  if (err) {
    // The key is added once, after the retries are over; within the loop the retrier sees the
    // driver's error unwrapped.
    return {std::nullopt,
            le::Wrapf(err, "failed to get index correction entry with key %s", key.String())};
  }
  return {std::move(entry), nullptr};
}

LabeledError IndexCorrection::SetIndexCorrectionEntry(const tdcontext::C& ctx,
                                                      const IndexCorrectionEntry& entry) const {
  // Encoded before the first attempt, so an encoding failure returns without contacting the server
  // and retries send the same bytes.
  base::Result<std::vector<uint8_t>> bytes = bson::Marshal(entry.ToDocument());
  if (!bytes) {
    return le::NewFromErrorWithMsg(bytes.error(), "failed to marshal index correction entry");
  }
  const bson::Raw replacement{bson::SharedBytes(*std::move(bytes))};
  const bson::D filter = KeyFilter(entry.ID);
  // Stores the whole entry, whether or not one exists. Both counters are overwritten with the
  // caller's values, so an increment made since the caller read the entry does not survive;
  // IncrementShouldCorrectCounter is the call for recording an event.
  auto upsert = quarro::options::Replace().SetUpsert(true);
  return retry::New(RetrySettings)
      .WithClientTypeLogField(quarrogo::clienttype::Destination)
      .WithDatabaseLogField(MetadataDB())
      .WithCollectionLogField(std::string(kIndexCorrectionCollName))
      .WithIndexNameLogField(entry.ID.IndexName)
      .RunForTransientErrorsOnly(
          ctx, base::Sprintf("Updating index correction entry with key %s.", entry.ID.String()),
          [&](const tdcontext::C& c, retry::State&) {
            return Client->UnsafeDatabase(MetadataDB())
                ->UnsafeCollection(std::string(kIndexCorrectionCollName))
                ->ReplaceOne(c, base::reflect::Value::OfConst(filter),
                             base::reflect::Value::OfConst(replacement), {&upsert})
                .second;
          });
}

// Creates the entry on the first event for an index and adds one on later events. If an attempt is
// applied but its reply is lost, a retry can count the event twice. That costs no more than
// another check, because the counters are compared for being different and not for their distance.
LabeledError IndexCorrection::IncrementShouldCorrectCounter(
    const tdcontext::C& ctx, const IndexCorrectionKey& key,
    const bson::Timestamp& event_time) const {
  const bson::D filter = KeyFilter(key);
  const bson::D update = IncrementUpdate(event_time);
  auto upsert = quarro::options::UpdateOne().SetUpsert(true);
  return retry::New(RetrySettings)
      .WithClientTypeLogField(quarrogo::clienttype::Destination)
      .WithDatabaseLogField(MetadataDB())
      .WithCollectionLogField(std::string(kIndexCorrectionCollName))
      .WithIndexNameLogField(key.IndexName)
      .RunForTransientErrorsOnly(
          ctx, base::Sprintf("Incrementing shouldCorrectCounter for index %s.", key.String()),
          [&](const tdcontext::C& c, retry::State&) {
            return Client->UnsafeDatabase(MetadataDB())
                ->UnsafeCollection(std::string(kIndexCorrectionCollName))
                ->UpdateOne(c, base::reflect::Value::OfConst(filter),
                            base::reflect::Value::OfConst(update), {&upsert})
                .second;
          });
}

LabeledError IndexCorrection::IncrementShouldCorrectCounterForCollection(
    const tdcontext::C& ctx, const std::string& src_db_name, const bson::Timestamp& event_time,
    const UUID& coll_uuid) const {
  // Matches on two fields inside `_id`, since the index names are not known here. There is no
  // upsert: a collection without entries is left without them, and that is not an error.
  const bson::D filter{{"_id.dbName", src_db_name}, {"_id.collUUID", UUIDBinary(coll_uuid)}};
  const bson::D update = IncrementUpdate(event_time);
  return retry::New(RetrySettings)
      .WithClientTypeLogField(quarrogo::clienttype::Destination)
      .WithDatabaseLogField(MetadataDB())
      .WithCollectionLogField(std::string(kIndexCorrectionCollName))
      .RunForTransientErrorsOnly(
          ctx,
          base::Sprintf(
              "Incrementing shouldCorrectCounter for all indexes on collection with UUID %s.",
              coll_uuid.String()),
          [&](const tdcontext::C& c, retry::State&) {
            return Client->UnsafeDatabase(MetadataDB())
                ->UnsafeCollection(std::string(kIndexCorrectionCollName))
                ->UpdateMany(c, base::reflect::Value::OfConst(filter),
                             base::reflect::Value::OfConst(update))
                .second;
          });
}

// `n` is the `shouldCorrectCounter` the caller read before its check, not the current one. If the
// check began at 1 and an event has since raised the counter to 2, the filter 2 >= 1 matches and 1
// is stored as corrected. The counters then differ, and GetIndexesToCheck returns the index again.
LabeledError IndexCorrection::FinishCheckingIndex(const tdcontext::C& ctx,
                                                  const IndexCorrectionKey& key, int64_t n,
                                                  const IndexCollModOptions* options) const {
  const bson::D filter{{"_id", key.ToDocument()}, {"shouldCorrectCounter", bson::D{{"$gte", n}}}};
  bson::D update;
  // The stored options always follow this check: a pointer replaces the old ones, and null removes
  // them.
  if (options != nullptr) {
    update = bson::D{{"$set", bson::D{{"lastCorrectedCounter", n},
                                      {"collModOptions", CollModOptionsDocument(*options)}}}};
  } else {
    // The field is removed rather than set to null, so that the `$exists` filter stops matching
    // the entry.
    update = bson::D{{"$set", bson::D{{"lastCorrectedCounter", n}}},
                     {"$unset", bson::D{{"collModOptions", ""}}}};
  }
  // Lives outside the callback because the retrier hands back just an error; the attempt that
  // succeeds sets it.
  int64_t matched = 0;
  LabeledError err =
      retry::New(RetrySettings)
          .WithClientTypeLogField(quarrogo::clienttype::Destination)
          .WithDatabaseLogField(MetadataDB())
          .WithCollectionLogField(std::string(kIndexCorrectionCollName))
          .WithIndexNameLogField(key.IndexName)
          .RunForTransientErrorsOnly(
              ctx, base::Sprintf("Updating index %s metadata after being checked.", key.String()),
              [&](const tdcontext::C& c, retry::State&) -> LabeledError {
                auto [result, e] = Client->UnsafeDatabase(MetadataDB())
                                       ->UnsafeCollection(std::string(kIndexCorrectionCollName))
                                       ->UpdateOne(c, base::reflect::Value::OfConst(filter),
                                                   base::reflect::Value::OfConst(update));
                if (e) return e;
                // Counts matched documents, not modified ones, so repeating an update that was
                // already applied still gives 1 and does not look like a missing entry.
                matched = result ? result->MatchedCount : 0;
                return nullptr;
              });
  if (err) return err;
  // Nothing was written: the entry is gone or its counter is below `n`. This is logged at debug
  // level and reported as success, so a caller cannot tell it from a completed update.
  if (matched == 0) {
    ctx.GetLogger()
        .Debug()
        .ClientType(quarrogo::clienttype::Destination)
        .Database(constants::kMetadataDBName)
        .Collection(kIndexCorrectionCollName)
        .IndexName(key.IndexName)
        .Msg(base::Sprintf(
            "Couldn't find IndexCorrectionEntry with key %s and shouldCorrectCounter field >= %v "
            "while trying to update it after being checked by the IndexCheckerService. This may "
            "be due to retrying on transient issues.",
            key.String(), n));
  }
  return nullptr;
}

// Shared by the three queries below. It returns the complete list or an error and never a partial
// list: one document that cannot be decoded fails the whole read.
std::pair<Entries, LabeledError> IndexCorrection::GetMatchedIndexes(
    const tdcontext::C& ctx, const bson::D& filter, std::string_view description) const {
  auto [entries, last_name, err] =
      retry::New<Entries>(RetrySettings)
          .WithClientTypeLogField(quarrogo::clienttype::Destination)
          .WithDatabaseLogField(MetadataDB())
          .RunForUUIDAndTransientErrorsWithValue(
              ctx, description, std::string(kIndexCorrectionCollName),
              [&](const tdcontext::C& c, retry::State& state,
                  const std::string& name) -> std::pair<Entries, LabeledError> {
                auto [cursor, e] = Client->UnsafeDatabase(MetadataDB())
                                       ->UnsafeCollection(name)
                                       ->Find(c, base::reflect::Value::OfConst(filter));
                if (e) return {{}, le::Wrap(e, "failed to get index correction documents")};
                // Local to the attempt, so a retry after a failure midway starts from an empty
                // list and does not return entries twice.
                Entries out;
                LabeledError failed;
                while (cursor->Next(c)) {
                  base::Result<IndexCorrectionEntry> entry = DecodeIndexCorrectionEntry(
                      bson::Raw(bson::SharedBytes(cursor->CurrentBuffer(), cursor->Current)));
                  if (!entry) {
                    failed = le::NewFromErrorWithMsg(entry.error(),
                                                     "failed to decode index correction entry");
                    // Leaves the loop instead of returning, so that the cursor is closed on this
                    // path as well.
                    break;
                  }
                  out.push_back(std::move(*entry));
                  // A long read that fails late starts a fresh retry budget.
                  state.IterationSuccess();
                }
                // Next returns false both at the end and on a failure, so the cursor's error has
                // to be checked before the list is taken as complete. A decoding error found
                // earlier is kept.
                if (!failed && cursor->Err()) {
                  failed = le::NewFromErrorWithMsg(cursor->Err(),
                                                   "failed to read index correction entries");
                }
                (void)cursor->Close(c);
                if (failed) return {{}, failed};
                return {std::move(out), nullptr};
              });
  (void)last_name;  // the catalog is never renamed
  if (err) return {{}, err};
  return {std::move(entries), nullptr};
}

std::pair<Entries, LabeledError> IndexCorrection::GetIndexesToCheck(const tdcontext::C& ctx) const {
  // Compares two fields of the same document, which takes `$expr`. An entry with counters 2 and 1
  // is returned, one with 2 and 2 is not. A fresh entry without `lastCorrectedCounter` is returned
  // too, because a missing field differs from 1.
  const bson::D filter{
      {"$expr", bson::D{{"$ne", bson::A{"$shouldCorrectCounter", "$lastCorrectedCounter"}}}}};
  return GetMatchedIndexes(ctx, filter, "Getting all indexes that need to be checked.");
}

// The empty filter matches finished entries as well as those still to be checked.
std::pair<Entries, LabeledError> IndexCorrection::GetAllIndexes(const tdcontext::C& ctx) const {
  return GetMatchedIndexes(ctx, bson::D{}, "Getting all indexes for tracker initialization.");
}

// Tests for presence and not for content, so an entry whose options document is empty is returned
// too. It relies on writers leaving the field out when there are no options.
std::pair<Entries, LabeledError> IndexCorrection::GetIndexesWithCollModOptions(
    const tdcontext::C& ctx) const {
  return GetMatchedIndexes(ctx, bson::D{{"collModOptions", bson::D{{"$exists", true}}}},
                           "Getting all indexes with collMod options.");
}

// Ignores its arguments, contacts no server and returns the null error that stands for success.
LabeledError UpgradeMetadata(const tdcontext::C&, const util::dbtypes::DestinationClient&, int64_t,
                             const retry::Retryer<>&) {
  return nullptr;
}

}  // namespace tandry::indexcatalog
