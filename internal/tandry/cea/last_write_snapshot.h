// LastWriteEntriesSnapshot: the last-write entries of one batch's documents, read once at the
// start of an attempt at the batch (LastWriteStates::FetchSnapshot) and changed in memory while
// the batch is applied; the changed ones are then written back in the batch's transaction.
//
// Documents are matched as the server compares ids: an entry sits under its collection UUID's
// 16 bytes followed by the server's key string of its id (simple collation), so ids of
// different BSON types that the server holds equal (1.0 and 1) share one entry. The key strings
// of the batch's ids and of the ids read are kept under each exact value's raw-id key (its type
// byte followed by its value bytes).
//
//   LastWriteEntryPtr e = snap->Get("app", coll_uuid, op_id);   // never null
//   if (event_ts.After(e->TsOfLastApply)) { apply(); snap->SetUpdated("app", new_entry); }
//   LastWriteEntriesByDB changed = snap->UpdatedEntries();
//
// Thread-safety: a snapshot belongs to one attempt of one applier and is used by its thread only.

#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/tandry/cea/last_write_states.h"
#include "shared/logger/logger.h"

namespace tandry::cea {

// The type byte of v followed by its value bytes: one exact BSON value.
std::string RawIDKey(const quarro::bson::RawValue& v);

class LastWriteEntriesSnapshot {
 public:
  // Raw-id key to key-string bytes.
  using KeyStrings = std::unordered_map<std::string, std::string>;
  // Map key to entry.
  using EntryMap = std::unordered_map<std::string, LastWriteEntryPtr>;

  // The fatal path of a programming error (an id whose key string is unknown) writes through
  // logger.
  LastWriteEntriesSnapshot(shared::logger::Logger logger, KeyStrings key_strings,
                           std::map<std::string, EntryMap> state);

  // The document's entry: the one read (whose DocID may differ in BSON type from id) or, on a
  // miss, a new zero entry, which later calls return again. Never null.
  // REQUIRES: id is one of the batch's ids or of the ids read (else the process stops).
  LastWriteEntryPtr Get(const std::string& db, const quarrogo::uuid::UUID& coll_uuid,
                        const quarro::bson::RawValue& id);
  // Copies entry's time, flag and key into the document's entry and marks it changed.
  // REQUIRES: entry.Key is not null; as for Get.
  void SetUpdated(const std::string& db, const LastWriteEntry& entry);
  // The key-string bytes of the value with that raw-id key, if known.
  std::optional<std::string_view> GetKeyString(const std::string& raw_id_key) const;
  // Every database with changed entries, with those entries (in no particular order).
  LastWriteEntriesByDB UpdatedEntries() const;

  // Test support: the entries held for db (empty when none).
  size_t NumEntriesForTest(const std::string& db) const;

 private:
  // The canonical UUID text followed by the id's key string. Stops the process for an id whose
  // key string is not cached.
  std::string getMapKey(const quarrogo::uuid::UUID& coll_uuid,
                        const quarro::bson::RawValue& id) const;
  // The entry under map_key in db, made (a zero entry of coll_uuid and id) when there is none.
  // The reference lives as long as the snapshot.
  const LastWriteEntryPtr& getByMapKey(const std::string& db, std::string map_key,
                                       const quarrogo::uuid::UUID& coll_uuid,
                                       const quarro::bson::RawValue& id);

  shared::logger::Logger logger_;
  KeyStrings keyString_;
  std::map<std::string, EntryMap> state_;
  std::map<std::string, std::set<std::string>> updatedMapKeysPerDB_;
};

// The map key of a UUID and a key string: the UUID's 16 bytes followed by the key string's.
std::string getMapKeyWithUUIDAndKeyString(const quarrogo::uuid::UUID& coll_uuid,
                                          std::string_view key_string);

// A snapshot over what a fetch read. REQUIRES: ctx carries a session (invariant "context must
// have a quarro session").
std::unique_ptr<LastWriteEntriesSnapshot> NewLastWriteStatesSnapshot(
    const tdcontext::C& ctx, LastWriteEntriesSnapshot::KeyStrings key_strings,
    std::map<std::string, LastWriteEntriesSnapshot::EntryMap> state);

}  // namespace tandry::cea
