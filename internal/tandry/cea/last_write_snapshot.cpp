/*
 * Reads the stored last-write entries of a batch into memory and serves lookups and changes on
 * them. FetchSnapshot reduces the batch to distinct keys and ids, then runs two reads at once: a
 * helper thread has the server translate the ids to key strings while the calling thread finds the
 * stored entries. Both results are joined once the two reads are over. From then on a lookup goes
 * from an id's raw-id key to its key string, from there to a map key, and so to the entry.
 * SetUpdated records the map keys it touches, and UpdatedEntries turns those marks into the list
 * to write back.
 */
#include "internal/tandry/cea/last_write_snapshot.h"

#include <chrono>
#include <functional>

#include "base/format.h"
#include "internal/tandry/cea/helper_threads.h"
#include "internal/tandry/cea/writeop/writeop.h"
#include "internal/tandry/collation/collation.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/tdotel/attributes.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/type.h"
#include "quarro-driver/quarro/options/read_options.h"
#include "quarro-driver/quarro/session.h"
#include "quarro-go/bsontools/bsontools.h"

namespace tandry::cea {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
using quarrogo::uuid::UUID;

// The type byte keeps values with equal bytes but different types apart. An int32 1 becomes the
// hex bytes 10 01 00 00 00, while a double 1.0 starts with 01 and has eight value bytes, so each
// needs its own entry in the key-string cache even though the server holds them equal.
std::string RawIDKey(const bson::RawValue& v) {
  std::string key(1, static_cast<char>(quarro::bsoncore::Byte(v.Type())));
  const std::span<const uint8_t> bytes = v.Value();
  key.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return key;
}

// No separator is needed: the UUID part has a fixed length, so two different pairs cannot join
// into the same bytes.
std::string getMapKeyWithUUIDAndKeyString(const UUID& coll_uuid, std::string_view key_string) {
  const auto& bytes = coll_uuid.bytes();
  std::string key;
  key.reserve(bytes.size() + key_string.size());
  key.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  key.append(key_string);
  return key;
}

// --- The snapshot -------------------------------------------------------------------------------

LastWriteEntriesSnapshot::LastWriteEntriesSnapshot(shared::logger::Logger logger,
                                                   KeyStrings key_strings,
                                                   std::map<std::string, EntryMap> state)
    : logger_(std::move(logger)), keyString_(std::move(key_strings)), state_(std::move(state)) {}

std::unique_ptr<LastWriteEntriesSnapshot> NewLastWriteStatesSnapshot(
    const tdcontext::C& ctx, LastWriteEntriesSnapshot::KeyStrings key_strings,
    std::map<std::string, LastWriteEntriesSnapshot::EntryMap> state) {
  invariant::Assert(&ctx, quarro::SessionFromContext(ctx) != nullptr,
                    "context must have a quarro session");
  return std::make_unique<LastWriteEntriesSnapshot>(ctx.GetLogger(), std::move(key_strings),
                                                    std::move(state));
}

std::string LastWriteEntriesSnapshot::getMapKey(const UUID& coll_uuid,
                                                const bson::RawValue& id) const {
  // The cache is searched by exact type and bytes. A double 1.0 is a miss when only int32 1 was
  // cached, even though both would have the same key string.
  auto it = keyString_.find(RawIDKey(id));
  if (it == keyString_.end()) {
    const invariant::BareLogger holder(logger_);
    invariant::Assert(&holder, false, "doc ID (%s) %s is not one of %d cached index key strings",
                      std::string(quarro::bsoncore::String(id.Type())), id.String(),
                      static_cast<int>(keyString_.size()));
    return getMapKeyWithUUIDAndKeyString(coll_uuid, RawIDKey(id));
  }
  return getMapKeyWithUUIDAndKeyString(coll_uuid, it->second);
}

const LastWriteEntryPtr& LastWriteEntriesSnapshot::getByMapKey(const std::string& db,
                                                               std::string map_key,
                                                               const UUID& coll_uuid,
                                                               const bson::RawValue& id) {
  // try_emplace leaves a null pointer for a new key, which is filled at once so that callers do
  // not meet a null entry. The returned reference stays valid while other entries are added,
  // because neither map moves its elements on growth and nothing here erases them.
  auto [it, inserted] = state_[db].try_emplace(std::move(map_key));
  if (inserted) {
    it->second = std::make_shared<LastWriteEntry>();
    it->second->Key =
        std::make_shared<LastWriteKey>(LastWriteKey{.CollUUID = coll_uuid, .DocID = id});
  }
  return it->second;
}

LastWriteEntryPtr LastWriteEntriesSnapshot::Get(const std::string& db, const UUID& coll_uuid,
                                                const bson::RawValue& id) {
  return getByMapKey(db, getMapKey(coll_uuid, id), coll_uuid, id);
}

// Writes through the shared pointer, so a caller still holding the result of an earlier Get sees
// the new values. Passing the very object that Get returned works as well, since its fields are
// then assigned to themselves.
void LastWriteEntriesSnapshot::SetUpdated(const std::string& db, const LastWriteEntry& entry) {
  std::string map_key = getMapKey(entry.Key->CollUUID, entry.Key->DocID);
  // map_key is passed as a copy because it is needed again below to mark the entry as changed.
  const LastWriteEntryPtr& target = getByMapKey(db, map_key, entry.Key->CollUUID, entry.Key->DocID);
  target->TsOfLastApply = entry.TsOfLastApply;
  target->LastApplyWasRefetch = entry.LastApplyWasRefetch;
  target->Key = entry.Key;
  updatedMapKeysPerDB_[db].insert(std::move(map_key));
}

// The view points into the snapshot's own string, so it must not outlive the snapshot. No method
// changes the cache after construction.
std::optional<std::string_view> LastWriteEntriesSnapshot::GetKeyString(
    const std::string& raw_id_key) const {
  auto it = keyString_.find(raw_id_key);
  if (it == keyString_.end()) return std::nullopt;
  return std::string_view(it->second);
}

// The marks are a set, so a document updated three times is listed once, with its last values. The
// list shares the entries with the snapshot instead of copying them, so a later SetUpdated shows
// through it, and the marks are not cleared.
LastWriteEntriesByDB LastWriteEntriesSnapshot::UpdatedEntries() const {
  LastWriteEntriesByDB out;
  for (const auto& [db, keys] : updatedMapKeysPerDB_) {
    if (keys.empty()) continue;
    auto state = state_.find(db);
    if (state == state_.end()) continue;
    std::vector<LastWriteEntryPtr>& list = out[db];
    for (const std::string& key : keys) {
      auto it = state->second.find(key);
      if (it != state->second.end()) list.push_back(it->second);
    }
  }
  return out;
}

size_t LastWriteEntriesSnapshot::NumEntriesForTest(const std::string& db) const {
  auto it = state_.find(db);
  return it == state_.end() ? 0 : it->second.size();
}

// --- The fetch ----------------------------------------------------------------------------------

namespace {

// The batch's documents: per database the distinct keys, across databases the distinct ids.
struct SplitOps {
  std::map<std::string, std::vector<LastWriteKey>> keysPerDB;
  std::vector<bson::RawValue> ids;
  std::vector<std::string> idKeys;  // the raw-id key of each of ids
};

// Keys and ids are deduplicated separately, because a key string depends on the id alone. Id 7
// changed in two collections gives two keys to find but one id to translate. Equality is by exact
// bytes, so 1 and 1.0 both stay in ids and each gets its key string cached.
SplitOps splitWriteOps(const std::vector<std::shared_ptr<writeop::WriteOp>>& ops) {
  SplitOps out;
  std::map<std::string, std::set<std::string>> seen_keys;
  std::set<std::string> seen_ids;
  for (const std::shared_ptr<writeop::WriteOp>& op : ops) {
    const types::ParsedEvent& ev = *op->GetParsedEvent();
    const std::string db = ev.Ns ? ev.Ns->DB : std::string();
    const UUID coll_uuid = ev.CollUUID.value_or(UUID());
    const bson::RawValue id = ev.GetCollatedDocumentID();
    const std::string id_key = RawIDKey(id);
    // This key serves the dedupe only. It cannot be the snapshot's map key, since the id's key
    // string is not known yet.
    std::string doc_key = coll_uuid.String();
    doc_key += id_key;
    if (seen_keys[db].insert(std::move(doc_key)).second) {
      out.keysPerDB[db].push_back(LastWriteKey{.CollUUID = coll_uuid, .DocID = id});
    }
    if (seen_ids.insert(id_key).second) {
      out.ids.push_back(id);
      out.idKeys.push_back(id_key);
    }
  }
  return out;
}

// One record the entries find reads.
struct entryWithKeyString {
  std::string DocIDKeyString;
  LastWriteEntry Entry;
};

// Takes one projected record apart. On failure the first member is empty and only the error
// counts.
std::pair<entryWithKeyString, LabeledError> DecodeRecord(const bson::Raw& doc) {
  std::optional<bson::Raw> entry = doc.Lookup("entry").DocumentOK();
  if (!entry) return {{}, le::Newf("last write state record has no `entry` document")};
  auto [decoded, err] = DecodeLastWriteEntry(*entry);
  if (err) return {{}, err};
  base::Result<quarrogo::bsontools::BinaryValue> key =
      quarrogo::bsontools::RawValueToBinary(doc.Lookup("docIDKeyString").Core());
  if (!key) return {{}, le::NewFromError(key.error())};
  return {entryWithKeyString{.DocIDKeyString = std::string(
                                 reinterpret_cast<const char*>(key->data.data()), key->data.size()),
                             .Entry = std::move(decoded)},
          nullptr};
}

// {entry: "$$ROOT", docIDKeyString: {$_internalKeyStringValue: {input: "$_id.docID"}}, _id: 0}:
// each entry's document with its id's key string, which the server computes. Built once.
const bson::Raw& EntriesProjection() {
  static const bson::Raw projection = [] {
    std::vector<uint8_t> b;
    const int32_t at = quarro::bsoncore::AppendDocumentStart(b);
    quarro::bsoncore::AppendStringElement(b, "entry", "$$ROOT");
    const int32_t key = quarro::bsoncore::AppendDocumentElementStart(b, "docIDKeyString");
    const int32_t op = quarro::bsoncore::AppendDocumentElementStart(b, "$_internalKeyStringValue");
    quarro::bsoncore::AppendStringElement(b, "input", "$_id.docID");
    (void)quarro::bsoncore::AppendDocumentEnd(b, op);
    (void)quarro::bsoncore::AppendDocumentEnd(b, key);
    // The stored _id already comes back inside `entry`, so the outer one is left out.
    quarro::bsoncore::AppendInt32Element(b, "_id", 0);
    (void)quarro::bsoncore::AppendDocumentEnd(b, at);
    return bson::Raw(bson::SharedBytes(std::move(b)));
  }();
  return projection;
}

// One of the snapshot's two reads, named in its failure.
struct namedRead {
  const char* name;
  std::function<LabeledError(const tdcontext::C&)> run;
};

// Runs side on one of the process's helper threads and here on the calling thread, at once, each
// under a child of ctx that the first failure of either cancels, so the other stops early. The
// result is the first failure that is not a cancellation, else the first failure, each wrapped
// "`<name>` failed: ...", null when both succeeded. The contexts carry the component names
// `what`, then the read's name.
LabeledError runReadsBeside(const tdcontext::C& ctx, const std::string& what, const namedRead& side,
                            const namedRead& here) {
  const tdcontext::CancelableC child = ctx.WithCancel();
  const tdcontext::C reads = child.ctx.WithLoggerComponent(what);
  base::Mutex mu;
  LabeledError first;  // guarded by mu
  LabeledError root;   // guarded by mu: the first failure that is not a cancellation
  // The failure is recorded before the cancel, so the cancellation error it causes in the other
  // read cannot become `first`. If the find breaks on a network error, first and root both hold
  // that error, and the translation's later cancellation changes neither. If ctx itself was
  // canceled, root stays null and first is returned.
  auto run = [&](const namedRead& read) {
    const tdcontext::C rctx = reads.WithLoggerComponent(read.name);
    LabeledError e = read.run(rctx);
    if (!e) return;
    LabeledError wrapped = le::Wrapf(e, "%#q failed", read.name);
    {
      base::MutexLock lock(mu);
      if (!first) first = wrapped;
      if (!root && !base::Is(wrapped, base::ErrCanceled)) root = wrapped;
    }
    child.cancel(wrapped);
  };
  HelperThreads::Process().RunBeside([&] { run(side); }, [&] { run(here); });
  // Both reads have returned by now, so this cannot stop either of them.
  child.cancel();
  base::MutexLock lock(mu);
  return root ? root : first;
}

}  // namespace

// Returns either a snapshot and a null error or a null snapshot and the error. An empty batch
// skips both reads and yields an empty snapshot.
std::pair<std::unique_ptr<LastWriteEntriesSnapshot>, LabeledError> LastWriteStates::FetchSnapshot(
    const tdcontext::C& ctx, const std::vector<std::shared_ptr<writeop::WriteOp>>& ops,
    const metricsdk::KeyValue& cea_group_id_attr) const {
  invariant::Assert(&ctx, quarro::SessionFromContext(ctx) != nullptr, "session required");
  const base::MonotonicTime start = ctx.clock().Monotonic();
  const SplitOps split = splitWriteOps(ops);

  // These two are filled from different threads without a lock: key_strings by the translation
  // alone and records by the find alone. They are combined only after both reads have ended.
  LastWriteEntriesSnapshot::KeyStrings key_strings;
  std::map<std::string, std::vector<entryWithKeyString>> records;
  LabeledError err;
  if (!ops.empty()) {
    auto fetch_key_strings = [&](const tdcontext::C& rctx) -> LabeledError {
      // Outside the transaction: the translation is no read of the batch's data.
      const tdcontext::C no_session =
          rctx.WithNewWrappedCtx(quarro::NewSessionContext(rctx, nullptr));
      std::vector<collation::IndexKeyStringSpec> specs;
      specs.reserve(split.ids.size());
      for (const bson::RawValue& id : split.ids) {
        specs.push_back({.Input = bson::Value::Of(id), .Collation = std::nullopt});
      }
      auto [keys, terr] =
          collation::CollationTranslation(retrySettings_, client_).Translate(no_session, specs);
      if (terr) return terr;
      // Results are matched to ids by position, so a different count would file key strings under
      // the wrong ids.
      invariant::Assert(&rctx, keys.size() == specs.size(),
                        "need key strings (count: %d) for each BSON value (%d)",
                        static_cast<int>(keys.size()), static_cast<int>(specs.size()));
      for (size_t i = 0; i < keys.size(); ++i) {
        base::Result<quarrogo::bsontools::BinaryValue> bin =
            quarrogo::bsontools::RawValueToBinary(keys[i].Core());
        if (!bin) return le::NewFromError(bin.error());
        key_strings[split.idKeys[i]] =
            std::string(reinterpret_cast<const char*>(bin->data.data()), bin->data.size());
      }
      return nullptr;
    };
    // Runs on the calling thread and, unlike the translation, keeps the session of ctx. Each
    // database has its own states collection, hence one find per database, made in turn.
    auto fetch_entries = [&](const tdcontext::C& rctx) -> LabeledError {
      for (const auto& [db, keys] : split.keysPerDB) {
        const bson::Raw filter = EntriesInFilter(keys);
        auto opts = quarro::options::Find().SetProjection(EntriesProjection());
        auto [cursor, ferr] = client_->Database(std::string(constants::kMetadataDBName))
                                  .Collection(LastWriteStatesCollName(db))
                                  .Find(rctx, base::reflect::Value::OfConst(filter), {&opts});
        if (ferr) return ferr;
        std::vector<entryWithKeyString>& out = records[db];
        LabeledError failed;
        while (cursor->Next(rctx)) {
          auto [rec, derr] =
              DecodeRecord(bson::Raw(bson::SharedBytes(cursor->CurrentBuffer(), cursor->Current)));
          // Leaves the loop instead of returning, so that the cursor is closed on this path too.
          if (derr) {
            failed = derr;
            break;
          }
          out.push_back(std::move(rec));
        }
        // Next returns false at the end and on an error alike, so Err tells them apart. An earlier
        // decode failure takes precedence.
        if (!failed && cursor->Err()) failed = le::NewFromError(cursor->Err());
        (void)cursor->Close(rctx);
        if (failed) return failed;
      }
      return nullptr;
    };
    err = runReadsBeside(
        ctx, base::Sprintf("getting LWS snapshot for %d event(s)", static_cast<int>(ops.size())),
        {"fetch doc ID key strings", fetch_key_strings}, {"fetch LWS entries", fetch_entries});
  }

  std::unique_ptr<LastWriteEntriesSnapshot> snapshot;
  if (!err) {
    std::map<std::string, LastWriteEntriesSnapshot::EntryMap> state;
    for (auto& [db, list] : records) {
      LastWriteEntriesSnapshot::EntryMap& entries = state[db];
      for (entryWithKeyString& rec : list) {
        // Caches the stored id's own raw key as well. If the batch has int32 1 and the stored
        // entry has 1.0, both raw keys now lead to one key string, and Get finds the same entry
        // for either.
        key_strings[RawIDKey(rec.Entry.Key->DocID)] = rec.DocIDKeyString;
        // A later record of the same map key wins.
        std::string map_key =
            getMapKeyWithUUIDAndKeyString(rec.Entry.Key->CollUUID, rec.DocIDKeyString);
        // map_key is built before this move, which leaves rec.Entry without its key.
        entries[std::move(map_key)] = std::make_shared<LastWriteEntry>(std::move(rec.Entry));
      }
    }
    snapshot = NewLastWriteStatesSnapshot(ctx, std::move(key_strings), std::move(state));
  }
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(ctx.clock().Monotonic() - start);
  // Recorded for failed reads and empty batches too. The division drops the fraction, so 1,999,999
  // ns counts as 1 ms.
  snapshotReadDurationMS_.Record(ns.count() > 0 ? ns.count() / 1'000'000 : 0,
                                 tdotel::WithGlobalAttributes({cea_group_id_attr}));
  return {std::move(snapshot), err};
}

}  // namespace tandry::cea
