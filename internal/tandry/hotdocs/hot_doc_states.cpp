/*
 * Keeps the destination's collection of hot document entries and an in-memory set of their keys.
 * CreateMetadataColl prepares the collection, CreateAndPersistHotDocEntries fills it from the
 * configured id lists, and UpdateInternalCache reads it back through GetAllHotDocIDs.
 * LookupDocIDInCache then answers from memory, so entries persisted later are not seen until the
 * cache is updated again. The set is guarded by mu_, with its size mirrored in an atomic for
 * checks without the lock.
 */
#include "internal/tandry/hotdocs/hot_doc_states.h"

#include "base/format.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/tdcontext/operation_timer.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/quarro/cursor.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/logger/user_data.h"

namespace tandry::hotdocs {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
namespace qx = quarrogo::quarroext;

namespace {

const std::string kMetaDB(constants::kMetadataDBName);
const std::string kColl(kHotDocsCollName);

// A retryer for the destination's `hotDocs` collection.
retry::Retryer<> MetadataRetryer(const retry::Settings& settings) {
  // Shared by the calls that return just an error. GetAllHotDocIDs sets up its own retryer with
  // the same log fields because it needs one typed for its result.
  return retry::New(settings)
      .WithClientTypeLogField(quarrogo::clienttype::Destination)
      .WithDatabaseLogField(kMetaDB)
      .WithCollectionLogField(kColl);
}

}  // namespace

HotDocStates::HotDocStates(retry::Settings retry_settings, SrcClientPtr src, DstClientPtr dst)
    : retrySettings_(std::move(retry_settings)),
      srcClient_(std::move(src)),
      dstClient_(std::move(dst)) {
  invariant::Assert(nullptr, srcClient_ != nullptr && dstClient_ != nullptr,
                    "hot doc states need both clients");
}

LabeledError HotDocStates::CreateMetadataColl(const tdcontext::C& ctx) const {
  // The simple collation compares strings byte by byte, so the ids "a" and "A" remain two
  // different entries.
  const bson::D cmd{{"create", kColl}, {"collation", bson::D{{"locale", "simple"}}}};
  LabeledError err =
      MetadataRetryer(retrySettings_)
          .WithMoreErrorCodes({qx::NamespaceNotFound})
          .RunForTransientErrorsOnly(
              ctx, "Creating hot docs metadata collection.",
              [&](const tdcontext::C& c, retry::State&) {
                return dstClient_->Database(kMetaDB).RunCommandWithoutCollectionUUID(c, cmd).Err();
              });
  // An existing collection counts as success, so the call can be repeated, also after an attempt
  // that took effect but whose reply was lost.
  if (!err || qx::ErrorHasCode(err.ToError(), qx::NamespaceExists)) return nullptr;
  return le::Wrapf(err, "failed to create metadata collection %s", kColl);
}

// Maps each listed namespace to its source collection UUID and builds one entry per id, with
// Applied still false. An id listed twice is written twice under the same `_id` and ends as one
// stored document.
LabeledError HotDocStates::CreateAndPersistHotDocEntries(
    const tdcontext::C& ctx, const NamespaceUUIDMap& uuids,
    const std::vector<tdoptions::HotDocIDListPerColl>& lists) const {
  std::vector<HotDocEntry> entries;
  std::vector<std::string> missing;
  for (const tdoptions::HotDocIDListPerColl& list : lists) {
    auto it = uuids.find({list.Db, list.Collection});
    // A listed collection that does not exist on the source is no error: its ids are skipped and
    // its name is gathered for a single warning.
    if (it == uuids.end()) {
      missing.push_back(list.Db + "." + list.Collection);
      continue;
    }
    for (const bson::RawValue& id : list.HotDocIDs) {
      entries.push_back(HotDocEntry{.Key = {.SrcCollUUID = it->second, .DocID = id}});
      ctx.GetLogger().Info().Msg(base::Sprintf("New hot doc entry, coll-uuid: %v, docID: %v",
                                               it->second.String(), DocIDText(id)));
    }
  }
  if (!missing.empty()) {
    ctx.GetLogger().Warn().Msg(base::Sprintf(
        "Skipped creating hot-doc-entries for non-existent source collections: %#q", missing));
  }
  if (entries.empty()) return nullptr;
  return PersistHotDocEntries(ctx, entries);
}

// A retry starts again from the first entry, which is harmless because each write is an upsert of
// the same document. The loop opens no transaction of its own, so after a failure the earlier
// entries may already be stored.
LabeledError HotDocStates::PersistHotDocEntries(const tdcontext::C& ctx,
                                                const std::vector<HotDocEntry>& entries) const {
  return MetadataRetryer(retrySettings_)
      .RunForTransientErrorsOnly(ctx, "Persisting hot doc entries.",
                                 [&](const tdcontext::C& c, retry::State&) -> LabeledError {
                                   for (const HotDocEntry& e : entries) {
                                     if (LabeledError err = e.Persist(c, *dstClient_)) return err;
                                   }
                                   return nullptr;
                                 });
}

std::pair<std::vector<HotDocKey>, LabeledError> HotDocStates::GetAllHotDocIDs(
    const tdcontext::C& ctx) const {
  const bson::D cmd{{"find", kColl}, {"noCursorTimeout", true}};
  return retry::New<std::vector<HotDocKey>>(retrySettings_)
      .WithClientTypeLogField(quarrogo::clienttype::Destination)
      .WithDatabaseLogField(kMetaDB)
      .WithCollectionLogField(kColl)
      .RunForTransientErrorsOnlyWithValue(
          ctx, "Enumerate hot doc entries.",
          [&](const tdcontext::C& c,
              retry::State& state) -> std::pair<std::vector<HotDocKey>, LabeledError> {
            // Created inside the retried body so that each attempt starts empty. Declared outside,
            // it would keep keys from a failed attempt and return them twice.
            std::vector<HotDocKey> keys;
            runTimedFindInRetryerArgs args{
                .retryState = &state,
                .findOp = [&](const tdcontext::C& tc)
                    -> std::pair<std::unique_ptr<quarro::Cursor>, LabeledError> {
                  auto [cursor, err] =
                      dstClient_->Database(kMetaDB).RunCommandCursorWithoutCollectionUUID(tc, cmd);
                  if (err)
                    return {nullptr, le::Wrap(err, "failed to find hot doc entries in metadata")};
                  return {std::move(cursor), nullptr};
                },
                .onCursorNext = [&](const tdcontext::C&, const bson::Raw& doc) -> LabeledError {
                  auto [entry, err] = DecodeHotDocEntry(doc);
                  if (err) return err;
                  // The applied flag is dropped here, so the result also lists documents that have
                  // already been applied.
                  keys.push_back(std::move(entry.Key));
                  return nullptr;
                },
                .timedOpLabel = tdcontext::HotDocStatesReadOperation,
                .opLabel = "Enumerate hot doc entries",
            };
            if (LabeledError err = runTimedFindInRetryer(c, args)) return {{}, err};
            return {std::move(keys), nullptr};
          });
}

// Has three outcomes: the entry, an empty optional without an error when none is stored, and an
// empty optional with an error when the read or the decoding fails. Callers must check the error
// before taking an empty result as absence. There is no retryer here, so a transient failure goes
// straight to the caller.
std::pair<std::optional<HotDocEntry>, LabeledError> HotDocStates::GetHotDocEntry(
    const tdcontext::C& ctx, const UUID& src_coll_uuid, const bson::RawValue& id) const {
  const HotDocKey key{.SrcCollUUID = src_coll_uuid, .DocID = id};
  const bson::D filter{{"_id", key.ToDocument()}};
  auto result = dstClient_->Database(kMetaDB).Collection(kColl).FindOne(
      ctx, base::reflect::Value::OfConst(filter));
  auto [bytes, err] = result.Raw();
  if (err) {
    if (base::Is(err.ToError(), quarro::ErrNoDocuments)) {
      // The filter contains the document id, so when user data may not be logged the text is put
      // together by hand with the id redacted.
      const std::string filter_text = shared::logger::CanLogUserData()
                                          ? bson::D(filter).String()
                                          : base::Sprintf("{_id: {srcCollUUID: %s, docID: %s}}",
                                                          src_coll_uuid.String(), DocIDText(id));
      ctx.GetLogger().Warn().Msg(
          base::Sprintf("No hot doc entry found for filter: %#q", filter_text));
      return {std::nullopt, nullptr};
    }
    return {std::nullopt, le::Wrapf(err, "failed to find hot doc entry for collUUID %#q, docID %#q",
                                    src_coll_uuid.String(), DocIDText(id))};
  }
  auto [entry, derr] = DecodeHotDocEntry(bson::Raw(bson::SharedBytes(std::move(bytes))));
  if (derr) return {std::nullopt, derr};
  return {std::move(entry), nullptr};
}

// Reads from the server before taking the lock, so lookups are not held up by the network. A
// failed read leaves the cache as it was. Keys are only added: one that is no longer in the
// collection stays cached.
LabeledError HotDocStates::UpdateInternalCache(const tdcontext::C& ctx) {
  auto [keys, err] = GetAllHotDocIDs(ctx);
  if (err) return err;
  base::WriterLock lock(mu_);
  for (const HotDocKey& key : keys) cache_.insert(HotDocCacheKey(key.SrcCollUUID, key.DocID));
  // Stored after the inserts, with release order to pair with the acquire loads in the readers.
  // During the first fill, lookups still see 0 and return false until this store.
  size_.store(cache_.size(), std::memory_order_release);
  return nullptr;
}

bool HotDocStates::LookupDocIDInCache(const UUID& src_coll_uuid, const bson::RawValue& id) const {
  // The common case, a sync without hot documents, stays off the lock and the allocator.
  if (size_.load(std::memory_order_acquire) == 0) return false;
  // Must be built by the same function as in UpdateInternalCache, since the match is on exact
  // bytes: the number 5 cached as a 32-bit integer is not found as a 64-bit one. Building it
  // before locking keeps the locked section short.
  const std::string key = HotDocCacheKey(src_coll_uuid, id);
  base::ReaderLock lock(mu_);
  return cache_.contains(key);
}

int HotDocStates::GetCacheEntryCount() const {
  return static_cast<int>(size_.load(std::memory_order_acquire));
}

// Runs findOp, then feeds the documents one by one to onCursorNext until the results end, an error
// occurs or the context is done. Only a cursor that ends without an error gives success. The
// callback receives the plain ctx, not the timed one used for the find and the fetches.
LabeledError HotDocStates::runTimedFindInRetryer(const tdcontext::C& ctx,
                                                 const runTimedFindInRetryerArgs& args) const {
  const tdcontext::C timed = ctx.WithTimedOp(args.timedOpLabel);
  auto [cursor, err] = args.findOp(timed);
  if (err) return err;
  // Closes the cursor on every exit, including an error from the callback. It uses a fresh context
  // because ctx may already have ended, and it is declared after cursor so that the pointer is
  // still valid when it runs.
  struct Closer {
    quarro::Cursor* cursor;
    ~Closer() {
      // The find may ask for noCursorTimeout: a cursor left open would hold server resources.
      if (cursor != nullptr) (void)cursor->Close(base::Context());
    }
  } closer{cursor.get()};
  while (true) {
    std::unique_ptr<tdcontext::OperationTimer> timer;
    // Next has to ask the server only when the current batch is used up, so buffered documents are
    // not timed. If the first batch holds 3 documents, the first three calls run without a timer
    // and the fourth is timed.
    if (cursor->RemainingBatchLength() == 0) timer = timed.NewOperationTimer();
    const bool got = cursor->Next(timed);
    if (timer) timer->Stop(timed);
    if (!got) {
      // A failed fetch is not the end of the results: the caller would take a partial read for
      // the whole list, or a missing document for a deleted one.
      if (const base::Error& cerr = cursor->Err()) {
        return le::NewFromErrorWithMsg(cerr, "failed to iterate cursor for " + args.opLabel);
      }
      return nullptr;
    }
    // Progress is reported before the callback runs, so a document counts even if its callback
    // then fails. A null retryState skips the report.
    if (args.retryState != nullptr) args.retryState->IterationSuccess();
    const bson::Raw doc(bson::SharedBytes(cursor->CurrentBuffer(), cursor->Current));
    if (LabeledError cb_err = args.onCursorNext(ctx, doc)) return cb_err;
    // Checked after the callback, so the current document has been handled by then. The cause is
    // returned as an error because a plain success would make a partial read look complete.
    if (ctx.Done()) {
      LabeledError cause = le::NewFromError(ctx.Cause());
      ctx.GetLogger().Info().HandledError(cause).Stack().Msg("exiting " + args.opLabel);
      return cause;
    }
  }
}

}  // namespace tandry::hotdocs
