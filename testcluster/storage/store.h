// The in-memory data of the test cluster: databases, collections (documents with record ids,
// kept in insertion order and reachable in `_id` order, each as its encoded bytes with the tree
// parsed when a filter or update needs it), views and indexes with unique-key enforcement.
//
// Thread-safety: none inside a Collection. The Store's owner (the command layer) holds
// `Store::mu` around every use of a Store, its Collections and the pointers they hand out; the
// Store's catalog is GUARDED_BY it and its calls REQUIRE it. A store no other thread can reach
// (a transaction's or a snapshot read's copy) is used through AssumePrivate. Its ChangeLog
// (change_log.h) guards itself.
//
// Copies are cheap: a copied collection shares its records, its _id table, its ordered _id index
// and its unique keys with the original in chunks, each side copying a chunk before its first
// change to it while the other still holds it (record_list.h). So a transaction's or a snapshot
// read's private collection costs what it changes, not what the collection holds; the original goes
// on changing under its store's lock meanwhile, and the versions the copy still reads are released
// with it.
//
// A transaction takes the store whole at its snapshot, from a frozen copy (Store::Frozen) that
// every thread starting while the store stays unchanged shares without the store's lock, and
// copies each collection from it as its statements name one (Store::CopyLazily); the
// log counts each change (ChangeLog::ChangesMade), so a frozen copy is current while the count
// is the one it was made at. Commits go through `commits` (combining_lock.h), which runs the
// commits queued behind the lock's holder under the same hold.

#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/prefetch.h"
#include "base/thread_annotations.h"
#include "testcluster/core/value.h"
#include "testcluster/query/id_range.h"
#include "testcluster/storage/change_log.h"
#include "testcluster/storage/combining_lock.h"
#include "testcluster/storage/record_list.h"
#include "testcluster/storage/sorted_runs.h"

namespace testcluster {

// Orders index keys (documents of the indexed values) by the server's comparison order.
struct KeyLess {
  bool operator()(const Document& a, const Document& b) const;
};

// The "_id_" index: _id -> record id, hashing and comparing _id values as the server's
// comparison does (1, 1L and 1.0 are one _id). A flat table with linear probing: an entry is
// the _id's hash, the record id and the record's document (whose first element is the _id, read
// back only when hashes match), so adding an _id allocates nothing and a lookup touches one slot
// in the common case. The collection keeps each entry's document the one its records hold.
//
// The slots live in chunks of kChunk, the chunks in pages of kPage, and a copy shares the list of
// pages: a copy costs one pointer, and a change copies first what it falls in of the list, its
// page and its chunk, each only when shared (its entries' documents stay held by the records of
// each side that names them). So neither a copy nor a change costs what the table holds.
//
// A transaction's table keeps its changes apart instead (StartOverlay): the entries it adds, sets
// and removes lie in a small map by hash over the shared chunks, which it never changes, and a
// lookup reads the map first. Its collection's records keep the documents of the shared chunks'
// entries held (RecordList keeps the pages an overlay was over).
class IdTable {
 public:
  // A chunk's slots are plain values, so copying one is a memcpy; a page's chunks are shared
  // pointers, each copied with its count.
  static constexpr size_t kChunk = 512;
  static constexpr size_t kPage = 64;  // chunks

  IdTable() = default;
  // A copy shares the chunks; both sides look at a chunk's holders before changing it from then
  // on (the source is marked too: it is copied under the lock its changes are made under).
  IdTable(const IdTable& other);
  IdTable& operator=(const IdTable& other);
  IdTable(IdTable&&) = default;
  IdTable& operator=(IdTable&&) = default;

  // From now on this table (a transaction's copy) keeps its changes in an overlay over the
  // chunks it shares. REQUIRES: no overlay yet.
  void StartOverlay();

  std::optional<int64_t> Find(const Value& id) const;
  // Adds id -> record_id unless id is there: false then.
  bool Add(const Value& id, int64_t record_id, const StoredDocument* doc);
  // The same for the _id of doc (its first element), whose Hash is given: the _id is read only
  // when another entry has the same hash.
  bool AddDocument(uint64_t hash, int64_t record_id, const StoredDocument* doc);
  // Sets id -> record_id, adding it or replacing what id maps to.
  void Set(const Value& id, int64_t record_id, const StoredDocument* doc);
  // Removes id when it maps to record_id (any record when record_id is 0).
  void Remove(const Value& id, int64_t record_id = 0);
  // The memory of the table Reserve would grow into, made beforehand: a large table's new chunks
  // are written whole, and fresh memory can cost more than the rehash, so a batch makes them
  // before it takes the store's lock. Reserve uses them when it grows to the size they were made
  // for, and makes its own otherwise.
  class Room;
  // The slots Reserve(n) would grow the table to; 0 when it would not grow.
  size_t SlotsToReserve(size_t n) const;
  static Room MakeRoom(size_t slots);
  // Room for n more entries without growing (taking `room`'s memory when it fits).
  void Reserve(size_t n, Room* room = nullptr);
  size_t size() const { return size_; }
  // The hash an _id is placed by, and a hint to fetch its slot's memory ahead of an Add (a batch
  // hides the cache miss of each _id behind the work on the ones before it).
  static uint64_t Hash(const Value& id);
  void Prefetch(uint64_t hash) const {
    if (overlay_ != nullptr) return;
    // The line after the home slot's holds the slots a probe goes on to.
    const Slot* slot = slot_count_ != 0 ? &At(Home(hash)) : nullptr;
    base::PrefetchLine(slot);
    base::PrefetchLine(reinterpret_cast<const char*>(slot) + 64);
  }
  // How many chunks this table shares with a copy (or the table it was copied from), directly or
  // through their page or the list of pages, of how many.
  size_t SharedChunksForTest() const;
  size_t chunk_count() const { return (slot_count_ + kChunk - 1) / kChunk; }

 private:
  struct Slot {
    uint64_t hash = 0;
    int64_t record_id = 0;
    const StoredDocument* doc = nullptr;  // null: the slot is free
  };
  using Chunk = std::vector<Slot>;                   // kChunk slots, or all of a smaller table's
  using Page = std::vector<std::shared_ptr<Chunk>>;  // kPage chunks, or all of a smaller table's
  using Pages = std::vector<std::shared_ptr<Page>>;
  // An entry changed over the shared chunks: the _id (read back on a hash match) and what it
  // maps to now, or a null doc for one removed.
  struct Changed {
    Value id;
    int64_t record_id = 0;
    const StoredDocument* doc = nullptr;
  };
  using Overlay = std::unordered_multimap<uint64_t, Changed>;
  // The chunks of a table of `slots` slots, every slot free.
  static std::shared_ptr<Pages> NewPages(size_t slots);
  // The slot count of a table that holds `entries` at most half full.
  static size_t SlotsFor(size_t entries);
  // The overlay's entry for id, or null. REQUIRES: overlay_ set.
  Changed* Overlaid(const Value& id, uint64_t hash) const;
  // What id maps to in the shared chunks alone.
  std::optional<int64_t> FindInChunks(const Value& id, uint64_t hash) const;
  // Add with an overlay.
  bool AddOverlaid(const Value& id, uint64_t hash, int64_t record_id, const StoredDocument* doc);
  // Sets id's entry in the overlay (doc null: removed). REQUIRES: overlay_ set.
  void SetOverlaid(const Value& id, uint64_t hash, int64_t record_id, const StoredDocument* doc);
  size_t Home(uint64_t hash) const { return static_cast<size_t>(hash >> shift_); }
  // REQUIRES: slot_count_ not 0 (pages_ is set).
  const Slot& At(size_t i) const {
    size_t c = i / kChunk;
    return (*(*(*pages_)[c / kPage])[c % kPage])[i % kChunk];
  }
  // The slot at i in a chunk of this table's own (its page and the pages' list too). A table no
  // copy was made of or from since its pages were made holds every one of them alone, and skips
  // the look at their holders (a cache miss of its own on a large table).
  Slot& Mutable(size_t i) {
    size_t c = i / kChunk;
    if (!copied_) return (*(*(*pages_)[c / kPage])[c % kPage])[i % kChunk];
    Page& page = OwnShared(OwnShared(pages_)[c / kPage]);
    return OwnShared(page[c % kPage])[i % kChunk];
  }
  // The slot holding id, or the free slot where it would go. REQUIRES: slot_count_ not 0.
  size_t Probe(const Value& id, uint64_t hash) const;
  // Probe with the _id made only on a hash match: id() returns it.
  template <typename IdFn>
  size_t ProbeLazy(uint64_t hash, IdFn&& id) const;
  void GrowFor(size_t entries) {
    if (entries * 2 > slot_count_) Grow(entries);
  }
  void Grow(size_t entries, Room* room = nullptr);

  std::shared_ptr<Pages> pages_;  // null while slot_count_ is 0
  size_t slot_count_ = 0;         // a power of two, at most half full
  size_t size_ = 0;
  unsigned shift_ = 64;  // 64 - log2(slot_count_)
  // Some chunk may be shared with another table: set by a copy on both sides, cleared when Grow
  // makes every chunk anew.
  mutable bool copied_ = false;
  // A transaction's changes, by IdTable::Hash; null in every other table. size_ counts them in.
  std::unique_ptr<Overlay> overlay_;
};

class IdTable::Room {
 public:
  size_t slots() const { return slots_; }

 private:
  friend class IdTable;
  std::shared_ptr<Pages> pages_;
  size_t slots_ = 0;
};

// The "_id_" index in the server's comparison order, for range reads: OrderedKey(_id) -> record
// id. Collections that are never read by range pay nothing for it: it is built from the records
// by its first read and kept by every write after that. The entries lie in sorted runs of at most
// kRun that a copy (a transaction's or a snapshot's private collection) shares, read-only, as the
// record list shares its runs: a write on either side copies the run it falls in first while the
// other holds it, so the copy, used under another lock, never sees them change, and neither side
// builds the index anew because of the other.
class IdOrder {
 public:
  static constexpr size_t kRun = SortedRuns<std::string, std::less<>>::kRun;

  bool built() const { return built_; }
  // Keys in ascending order, each once.
  void Build(std::vector<std::pair<std::string, int64_t>> sorted) {
    entries_.Build(std::move(sorted));
    built_ = true;
  }
  // Sets key -> record_id. Add and Remove do nothing unless built.
  void Add(std::string key, int64_t record_id) {
    if (built_) entries_.Set(std::move(key), record_id);
  }
  // Removes key when it maps to record_id.
  void Remove(const std::string& key, int64_t record_id) {
    if (built_) entries_.Remove(key, record_id);
  }
  // The record ids of the _ids in range, in _id order (descending when reverse), at most max.
  // REQUIRES: built().
  std::vector<int64_t> InRange(const IdRange& range, bool reverse, size_t max) const;
  size_t SharedRunsForTest() const { return entries_.SharedRunsForTest(); }

 private:
  SortedRuns<std::string, std::less<>> entries_;
  bool built_ = false;
};

// A unique index's keys: key -> record id, in sorted runs a copy shares (sorted_runs.h).
using IndexKeys = SortedRuns<Document, KeyLess>;

struct Index {
  std::string name;
  Document key;  // the key pattern, e.g. { a: 1, b: -1 }
  bool unique = false;
  bool sparse = false;
  // Set by collMod ahead of a unique conversion: new duplicate keys are refused, the ones
  // already there stay.
  bool prepare_unique = false;
  std::optional<Document> partial_filter;
  // False while a held build leaves it unfinished (listed as not ready, a rename refused).
  bool ready = true;
  int64_t created_ms = 0;  // wall-clock milliseconds since the Unix epoch
  Document spec;           // what listIndexes reports: { v: 2, key, name, ...options as given }
  // Unique indexes but "_id_" (the collection's hash of _id values): key -> record id.
  IndexKeys entries;
};

// A search index as the search index commands keep it (nothing searches with it): an id of 24
// hex digits, its name, its type ("search" or "vectorSearch") and its latest definition.
struct SearchIndex {
  std::string id;
  std::string name;
  std::string type;
  Document definition;
};

// The spec an index is listed with: {v: 2, key, name, the options as given}, with the defaults a
// server fills in: a text index's key {_fts: "text", _ftsx: 1} (beside its other fields),
// weights, default_language, language_override and textIndexVersion; a 2dsphere index's
// 2dsphereIndexVersion; a collation's every setting (the simple one is left out). Key types are
// numbers, "hashed", "2dsphere", "2d", "text" and wildcard paths ("$**", "a.$**"), kept as
// metadata. An unknown option fails 197 unless ignore_unknown drops it.
[[nodiscard]] base::Result<Document> NormalizeIndexSpec(const Document& spec, bool ignore_unknown);

class Collection {
 public:
  Collection(std::string db, std::string name, Document options, std::string uuid,
             ChangeLog* log = nullptr);
  // A copy reporting to another log (a transaction's or a snapshot's private store). A
  // transaction's (a log that keeps after images) keeps its record and _id changes in overlays
  // over what it shares (RecordList::StartOverlay, IdTable::StartOverlay).
  Collection(const Collection& other, ChangeLog* log);

  const std::string& name() const { return name_; }
  const std::string& db() const { return db_; }
  std::string ns() const { return db_ + "." + name_; }
  const Document& options() const { return options_; }
  // Sets one option as collMod changes it (the validation settings, a view's definition).
  void SetOption(std::string_view key, Value v) {
    Touched();
    options_.Set(key, std::move(v));
  }
  const std::string& uuid() const { return uuid_; }  // 16 bytes
  bool is_view() const { return options_.Get("viewOn") != nullptr; }

  // The stored documents in record-id (insertion, "$natural") order: immutable, so a scan may
  // read them after the store's lock is released. A scan parses each as it comes to it and drops
  // the tree before the next: the trees of a whole collection would hold it twenty times over.
  std::vector<DocPtr> Snapshot() const;
  size_t size() const { return records_.size(); }
  // The encoded size of the stored documents together (what the size statistics report), read
  // in place: a Snapshot to sum them took a million references and 16 MB of fresh memory.
  int64_t DocumentBytes() const;
  // The record ids in natural order, for writes that change what they scan.
  std::vector<int64_t> RecordIds() const;
  // The record's document parsed (the caller's own tree), or nullopt when there is none.
  std::optional<Document> ParseRecord(int64_t record_id) const;
  DocPtr GetStored(int64_t record_id) const;
  // Up to max records after record_id in natural order.
  std::vector<std::pair<int64_t, DocPtr>> RecordsAfter(int64_t record_id, size_t max) const;
  int64_t first_record_id() const { return records_.empty() ? 0 : records_.begin()->id; }

  // A capped collection keeps at most max_documents and max_bytes (both from its options) and
  // drops its oldest documents to make room; its documents keep their size. Its options list
  // both limits as 32-bit integers when they fit, 64-bit otherwise, whichever type set them.
  bool capped() const { return capped_; }

  // Stored documents may view a slab (a received batch's block of bytes). The collection keeps
  // a slab only while its documents hold at least half of the slab's bytes: when removals,
  // replacements or a batch's failed inserts leave fewer, the documents still viewing it get
  // copies of their own, so the slab can go once the history and cursors let go of it.
  // Insert leaves that check to the caller, after a whole batch: CheckSlab.
  void CheckSlab(const DocumentSlab* slab);

  // Inserts doc. REQUIRES: doc has an `_id` first. Fails with DuplicateKey (code 11000 and the
  // server's "E11000 duplicate key error ..." text, key pattern and value) on any unique index.
  // A capped collection then removes its oldest documents until it is within its limits.
  [[nodiscard]] base::Error Insert(DocPtr doc);
  // Makes room in the _id index for n more documents (a batch about to be inserted).
  void ReserveForInserts(size_t n);

  // One command's inserts in one pass: Insert as the collection's Insert does, with the _id's
  // IdTable::Hash given, while the batch collects the inserted documents (handed to the log at
  // once when it ends, as one run of inserts; a capped collection's removals come between its
  // inserts, so it hands over each change) and counts the bytes of documents viewing `slab`
  // once. Nothing else may change the collection while a batch is open. `room` may bring the
  // vector the inserted documents are collected in, reserved before the store's lock was taken,
  // and `id_room` the memory of the grown _id table.
  class InsertBatch {
   public:
    InsertBatch(Collection& c, size_t n, const DocumentSlab* slab, std::vector<DocPtr> room = {},
                IdTable::Room* id_room = nullptr);
    InsertBatch(const InsertBatch&) = delete;
    InsertBatch& operator=(const InsertBatch&) = delete;
    ~InsertBatch();
    [[nodiscard]] base::Error Insert(DocPtr doc, uint64_t id_hash) {
      return c_.Insert(std::move(doc), id_hash);
    }

   private:
    Collection& c_;
    std::vector<Change> changes_;  // a capped collection's
    std::vector<DocPtr> run_;      // another's: the inserted documents
  };
  // The slots the _id table would grow to for n more documents (0: none); see IdTable::Room.
  size_t IdSlotsToReserve(size_t n) const { return ids_.SlotsToReserve(n); }
  // A hint that an insert of the _id with this IdTable::Hash comes soon.
  void PrefetchId(uint64_t hash) const { ids_.Prefetch(hash); }
  [[nodiscard]] base::Error Insert(Document doc);
  // Replaces the document of a record, with the same unique checks (the record itself excepted).
  // `whole` says the new version was given whole (a replacement), not made by operators;
  // `written` names the paths an operator update wrote (Change::written).
  [[nodiscard]] base::Error Replace(
      int64_t record_id, DocPtr doc, bool whole = false,
      std::shared_ptr<const std::vector<std::string>> written = nullptr);
  [[nodiscard]] base::Error Replace(
      int64_t record_id, Document doc, bool whole = false,
      std::shared_ptr<const std::vector<std::string>> written = nullptr);
  void Remove(int64_t record_id);
  // Puts a record back as it was before a change (or removes it when doc is null), without
  // reporting it.
  void Restore(int64_t record_id, const DocPtr& doc);
  // The record holding _id id.
  std::optional<int64_t> FindById(const Value& id) const;
  // The records whose _ids lie in range, in _id order (descending when reverse), at most max;
  // the first such read builds the ordered _id index (hence non-const: the caller holds the
  // store's lock, as for any change).
  std::vector<int64_t> RecordsInIdRange(const IdRange& range, bool reverse = false,
                                        size_t max = SIZE_MAX);

  // Creates an index from a createIndexes spec (NormalizeIndexSpec gives what is listed).
  // *created is false when an identical index exists. Errors: 86 for a name taken by another
  // key pattern, 85 for the same name or key pattern with other options (indexes of one key
  // pattern may differ only in partialFilterExpression or collation), 11000 over duplicates.
  [[nodiscard]] base::Error CreateIndex(const Document& spec, bool* created,
                                        bool ignore_unknown_options = false);
  [[nodiscard]] base::Error DropIndex(std::string_view name);
  // The index whose key pattern equals key, or null.
  const Index* FindIndexByKey(const Document& key) const;
  const std::vector<Index>& indexes() const { return indexes_; }

  // collMod's index changes, on the index named `name`. SetIndexOption puts key: value into
  // its listed spec (removes it when value is null) and follows prepareUnique. MakeUnique checks
  // the documents and, when no two share a key, makes the index unique in the same step (no
  // write can come between: the store's lock is held): 359 CannotConvertIndexToUnique with the
  // `violations` ({ids} per shared key) otherwise, the index left as it was. MakeNonUnique undoes
  // it.
  void SetIndexOption(std::string_view name, std::string_view key, std::optional<Value> value);
  [[nodiscard]] base::Error MakeUnique(std::string_view name);
  void MakeNonUnique(std::string_view name);
  void SetIndexReady(std::string_view name, bool ready);
  // collMod's cappedSize and cappedMax (0: no count limit), dropping the oldest documents past
  // the new limits. REQUIRES: capped().
  void SetCappedLimits(std::optional<int64_t> max_bytes, std::optional<int64_t> max_documents);

  // Reports a catalog change of this collection with its description (Change::after): what
  // CreateIndex and DropIndex report, and collMod's kModify with the fields it changed. A
  // transaction's private copy reports none.
  void ReportCatalogChange(ChangeKind kind, Document description);

  // What this collection shares with copies of it (or the collection it was copied from).
  struct Sharing {
    size_t runs = 0;
    size_t shared_runs = 0;
    size_t id_chunks = 0;
    size_t shared_id_chunks = 0;
    size_t shared_id_order_runs = 0;    // of the ordered _id index, once built
    size_t shared_unique_key_runs = 0;  // of the unique indexes' keys but _id's
  };
  Sharing SharingForTest() const {
    Sharing s{records_.run_count(), records_.SharedRunsForTest(), ids_.chunk_count(),
              ids_.SharedChunksForTest(), id_order_.SharedRunsForTest()};
    for (const Index& index : indexes_)
      s.shared_unique_key_runs += index.entries.SharedRunsForTest();
    return s;
  }

  // The search indexes, in creation order.
  std::vector<SearchIndex>& search_indexes() {
    Touched();  // the caller may change them
    return search_indexes_;
  }
  const std::vector<SearchIndex>& search_indexes() const { return search_indexes_; }

 private:
  // Counts a change that reports nothing to the log (ChangeLog::Touch).
  void Touched() {
    if (log_ != nullptr) log_->Touch();
  }
  // The index key of doc, or nullopt when the index does not cover it (sparse or partial).
  std::optional<Document> KeyOf(const Index& index, const StoredDocument& doc) const;
  bool IsIdIndex(const Index& index) const {
    return !indexes_.empty() && &index == &indexes_.front();
  }
  base::Error DuplicateKeyError(const Index& index, const Document& key) const;
  // Reports an index's creation or removal (kCreateIndexes, kDropIndexes) with its spec.
  void ReportIndexes(ChangeKind kind, const Document& spec);
  void Report(int64_t record_id, DocPtr before, DocPtr after, ChangeKind kind = ChangeKind::kWrite,
              std::shared_ptr<const std::vector<std::string>> written = nullptr);
  base::Error Insert(DocPtr doc, uint64_t id_hash);
  // skip_id leaves out the _id index (which Insert checks and fills itself).
  base::Error CheckUnique(const StoredDocument& doc, std::optional<int64_t> self,
                          bool skip_id = false) const;
  void IndexAdd(int64_t record_id, const StoredDocument& doc, bool skip_id = false);
  void IndexRemove(int64_t record_id, const StoredDocument& doc);
  // Count a record's bytes against its slab (when it views one), and stop counting them.
  void Attach(const StoredDocument& doc);
  void Detach(const StoredDocument& doc);

  std::string db_;
  std::string name_;
  NamespacePtr ns_;  // db_ and name_, for the changes
  Document options_;
  std::string uuid_;
  int64_t next_record_id_ = 1;
  RecordList records_;
  std::vector<Index> indexes_;  // indexes_[0] is "_id_" for collections; none for views
  std::vector<SearchIndex> search_indexes_;
  IdTable ids_;       // the "_id_" index
  IdOrder id_order_;  // the same in _id order, once a range read wanted it
  std::unordered_map<const DocumentSlab*, size_t> slab_bytes_;  // records' bytes per slab viewed
  ChangeLog* log_ = nullptr;
  // While an InsertBatch is open: where Report puts changes (a capped collection's) or the
  // inserted documents (another's, whose first has record id batch_first_id_), the slab whose
  // bytes it counts and those bytes and documents so far.
  std::vector<Change>* batch_changes_ = nullptr;
  std::vector<DocPtr>* batch_run_ = nullptr;
  int64_t batch_first_id_ = 0;
  const DocumentSlab* batch_slab_ = nullptr;
  size_t batch_slab_bytes_ = 0;
  size_t batch_slab_docs_ = 0;
  bool capped_ = false;
  int64_t max_bytes_ = 0;      // capped only
  int64_t max_documents_ = 0;  // capped only; 0 for no count limit
  int64_t bytes_ = 0;          // capped only: the encoded size of the documents

  friend class Store;  // Rename moves a collection to its new name
};

struct Database {
  std::map<std::string, std::unique_ptr<Collection>> collections;
};

class Store {
 public:
  // Guards the catalog below and every object reached through it (collections, their
  // documents and indexes). The analysis sees the catalog; what a Collection* reaches is covered
  // by the rule that such pointers are only used while mu is held.
  base::Mutex mu;
  // What transactions commit through: each commit's work runs under mu in turn, the thread holding
  // mu running the commits that queued meanwhile (combining_lock.h).
  CombiningLock commits;

  Collection* GetCollection(std::string_view db, std::string_view coll) REQUIRES(mu);
  // Creates a collection (or a view, when options has viewOn) with options kept verbatim. Fails
  // with NamespaceExists (48) when the name is taken, 13297 DatabaseDifferCase when a database
  // of the name in another letter case holds collections.
  // A given 16-byte uuid replaces a fresh one (a sharded collection has one UUID on every shard).
  [[nodiscard]] base::Result<Collection*> Create(std::string_view db, std::string_view coll,
                                                 const Document& options, std::string uuid = {})
      REQUIRES(mu);
  // The collection, created with no options when missing (the implicit create of writes).
  [[nodiscard]] base::Result<Collection*> GetOrCreate(std::string_view db, std::string_view coll)
      REQUIRES(mu);
  // Fails with NamespaceNotFound (26) "ns not found" when there is no such collection or view.
  [[nodiscard]] base::Error Drop(std::string_view db, std::string_view coll) REQUIRES(mu);
  // Drops every collection of db; a missing database is not an error.
  void DropDatabase(std::string_view db) REQUIRES(mu);
  // Moves a collection (documents, indexes and options) to another name, dropping an existing
  // target when drop_target is set. Errors: 26 for a missing source, 48 for an existing target,
  // 12587 while an index of the source is being built, 166 for a view leaving its database.
  // Within a database the collection keeps its UUID and one rename is reported; into another
  // database it is copied, and the changes reported are the copy's (see RenameAcrossDatabases).
  [[nodiscard]] base::Error Rename(std::string_view db, std::string_view coll,
                                   std::string_view to_db, std::string_view to_coll,
                                   bool drop_target) REQUIRES(mu);

  // Forgets every database and collection without reporting a change: a transaction's store
  // once its statements are over, so that it stops sharing parts with the deployment's store
  // before the commit writes them there.
  void Clear() REQUIRES(mu) {
    databases_.clear();
    lazy_.reset();
  }

  const std::map<std::string, Database, std::less<>>& databases() const REQUIRES(mu) {
    CopyEveryLazy();
    return databases_;
  }

  // Where this store's collections report their changes.
  ChangeLog& changes() { return changes_; }
  // Copies the collection as it was at time ts into `into` (a private store), unless `into`
  // has it already. Fails with 239 SnapshotTooOld when ts is before the history's start.
  [[nodiscard]] base::Error CopyAt(const Value& ts, std::string_view db, std::string_view coll,
                                   Store& into) REQUIRES(mu, into.mu);
  // Copies every collection and view as it is now into `into` (a private store that holds none
  // of them yet), when there are at most max of them: true then, false (nothing copied) when
  // there are more. A copy costs a few pointers and the catalog entry, so a transaction takes the
  // whole store at its snapshot at once, and its later statements on other collections undo no
  // commits made in between.
  bool CopyAllNow(Store& into, size_t max) REQUIRES(mu, into.mu);

  // A copy of every collection and view of the store as it was at cluster time `ts`, when its
  // log had counted `made` changes (ChangeLog::ChangesMade). Many threads read it, none changes
  // it, so it needs no lock; each transaction that starts from it copies it into its own store.
  struct Frozen;

  // Makes this store (a private one that holds nothing yet) the frozen store's copy, each
  // collection and view copied when first asked for (GetCollection, or all of them at once by
  // a call that lists or changes the catalog), as Frozen::CopyInto would copy it: a transaction
  // pays for the collections its statements name, not for every one the deployment holds. The
  // frozen store is held until Clear.
  void CopyLazily(std::shared_ptr<const Frozen> frozen) REQUIRES(mu);
  // The store frozen as it is now, at `now` (the clock's time, read under mu): the kept copy when
  // nothing has changed since it was made, else a new one, which is kept in its place for later
  // callers (the one it replaces goes to *replaced, for the caller to let go of once it has
  // released mu). Null when the store holds more than max collections and views.
  std::shared_ptr<const Frozen> Freeze(const Value& now, size_t max,
                                       std::shared_ptr<const Frozen>* replaced) REQUIRES(mu);
  // The kept frozen copy while nothing has changed since it was made, else null; takes no lock.
  // A change made before the call (its write acknowledged) has been counted, so a copy returned
  // holds it.
  std::shared_ptr<const Frozen> CurrentFrozen() const;

 private:
  // The copy, rename and drop a rename into another database is made of. REQUIRES: the source
  // is a collection (not a view), to_db is another database, the target is absent or
  // drop_target is set.
  [[nodiscard]] base::Error RenameAcrossDatabases(Collection& source, std::string_view to_db,
                                                  std::string_view to_coll, bool drop_target)
      REQUIRES(mu);

  void LogCatalogChange(ChangeKind kind, NamespacePtr ns);
  // Copies what CopyLazily left to copy, all of it (a private store's: it may change from a const
  // call).
  void CopyEveryLazy() const REQUIRES(mu) {
    if (lazy_ != nullptr) const_cast<Store*>(this)->CopyEveryLazyNow();
  }
  void CopyEveryLazyNow() REQUIRES(mu);

  std::map<std::string, Database, std::less<>> databases_ GUARDED_BY(mu);
  // The frozen store a private store copies its collections from as they are asked for (those
  // databases_ lacks), until every one is copied; null otherwise.
  std::shared_ptr<const Frozen> lazy_ GUARDED_BY(mu);
  ChangeLog changes_;                                  // safe for concurrent use: not guarded by mu
  std::atomic<std::shared_ptr<const Frozen>> frozen_;  // the last Freeze's; safe for concurrent use
};

struct Store::Frozen {
  Store store;
  Value ts;
  uint64_t made = 0;

  // Copies every collection and view into `into`, a private store that holds none of them.
  void CopyInto(Store& into) const REQUIRES(into.mu);
};

// The explicit path for a store no other thread can reach while it is used: a snapshot read's
// copy (a local of one command) or a transaction's (reached only through its session, whose mu
// the caller holds). From the call to the end of the scope the analysis counts store.mu as
// held; nothing is locked, and nothing needs to be. Never for the deployment's store.
inline void AssumePrivate([[maybe_unused]] const Store& store) ASSERT_CAPABILITY(store.mu) {}

// Checks database and collection names the way the server does (InvalidNamespace, code 73).
[[nodiscard]] base::Error ValidateDatabaseName(std::string_view db);
[[nodiscard]] base::Error ValidateCollectionName(std::string_view db, std::string_view coll);

}  // namespace testcluster
