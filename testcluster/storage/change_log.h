// The store's record of document and catalog changes: the unstamped changes of writes in
// progress and, once stamped with a write's cluster time, the history the change streams,
// snapshot reads and transactions read. A batch of inserts is one entry of the history however
// many documents it holds; readers see one change per document all the same.
//
// Thread-safety: ChangeLog is safe for concurrent use; Change, HistoryEntry and Ring are values
// with no synchronisation of their own.

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"
#include "testcluster/core/value.h"

namespace testcluster {

// What a change did. A document write is an insert (no before), an update or replacement (both)
// or a removal (no after); the others are catalog events the change streams report. A catalog
// change keeps what it did, when there is more to say than its kind, as its `after` (see Change).
enum class ChangeKind : uint8_t {
  kWrite,          // a document write whose new version came from update operators or a pipeline
  kReplace,        // a document written whole (a replacement)
  kDrop,           // the collection was dropped
  kRename,         // the collection was renamed to (to_db, to_coll)
  kDropDatabase,   // the database was dropped (after a kDrop for each of its collections)
  kCreate,         // the collection (or view) was created, explicitly or by a first write
  kCreateIndexes,  // indexes were created on the collection
  kDropIndexes,    // indexes were dropped from the collection
  kModify,         // the collection's options or an index's were changed (collMod)
  kSharding,       // a sharding change of the collection: `after` is {operationType,
                   // operationDescription}
};

// A database and collection name, shared by the changes that name it (a collection's many),
// with the collection's UUID (16 bytes; empty for a database or a view) and whether it is a
// view.
struct ChangeNamespace {
  std::string db;
  std::string coll;
  std::string uuid;
  bool view = false;
};
using NamespacePtr = std::shared_ptr<const ChangeNamespace>;
NamespacePtr MakeNamespace(std::string_view db, std::string_view coll, std::string_view uuid = {},
                           bool view = false);

// The session a change was made in, for a transaction's writes and retryable writes: their
// events name it. Shared by the changes of one write.
struct ChangeTxn {
  Value lsid;  // the session id document as the command gave it
  int64_t txn_number = 0;
};
using ChangeTxnPtr = std::shared_ptr<const ChangeTxn>;

// The history's bounds: what it keeps at most, in changes, in bytes of images (so large
// documents cannot make it hold memory without bound) and in seconds of cluster time.
struct HistoryBounds {
  size_t max_changes = size_t{1} << 20;
  size_t max_bytes = size_t{128} << 20;
  uint32_t window_seconds = 300;
};

// A timestamp value's 64 bits, as Change::ts_bits holds them.
inline uint64_t TsBits(const Value& ts) { return static_cast<uint64_t>(ts.num); }

// One change. The committed store keeps its stamped changes, before and after images, as its
// history, oldest first; `seq` orders them (one per change, rising with ts).
struct Change {
  uint64_t ts_bits = 0;  // the write's cluster time (a timestamp's 64 bits); 0 until stamped
  NamespacePtr ns;       // set for every change made
  int64_t record_id = 0;
  DocPtr before;  // null for an insert (and for catalog changes)
  // Null for a removal. A catalog change's description: kCreate the options as given,
  // kCreateIndexes and kDropIndexes {indexes: [specs]}, kModify the changed fields, kRename
  // {dropTarget: UUID} when a target was dropped; null when there is nothing to describe.
  DocPtr after;
  ChangeKind kind = ChangeKind::kWrite;
  // An operator update's (kWrite) dotted paths that its operators wrote (array positions as
  // numbers): an update event's delta carries those alone. Null for other writes.
  std::shared_ptr<const std::vector<std::string>> written;
  NamespacePtr to;      // kRename only: the new name
  ChangeTxnPtr txn;     // set for a transaction's writes and retryable writes
  uint64_t seq = 0;     // set when stamped; the first change is 1
  int64_t wall_ms = 0;  // the wall clock when stamped, in milliseconds since the Unix epoch

  const std::string& db() const { return ns->db; }
  const std::string& coll() const { return ns->coll; }
  const std::string& to_db() const { return to->db; }
  const std::string& to_coll() const { return to->coll; }
  bool is_document() const { return kind == ChangeKind::kWrite || kind == ChangeKind::kReplace; }
  // The cluster time as a timestamp value.
  Value ts() const;
  // The document's _id, read from an image (null for catalog changes).
  Value id() const;
};

// One entry of the log: a change, or a run of inserts into one collection that one batch made
// (so stamped together), kept as its after images alone. A run stands for one insert per image:
// their record ids and seqs rise by one from those of `change`, and they share its namespace,
// time and wall time. The history trims a run from its front, image by image, as it trims
// single changes.
struct HistoryEntry {
  // The change, or a run's first insert still kept (whose after image is run[first], not set).
  Change change;
  std::vector<DocPtr> run;  // a run's after images; empty for a single change
  size_t first = 0;         // a run's images before this one have left the history
  // Set when every image of the run views this slab (a large batch's), so the run is charged
  // to the history's budget, and trimmed, without a look at each image.
  const DocumentSlab* slab = nullptr;
  // A stamped run without `slab`: what each image was charged, its size, or kViewsSlab for one
  // that views a slab (counted as the slab's), so a trim reads the charges of images that went in
  // long ago without a cache miss on each.
  static constexpr uint32_t kViewsSlab = UINT32_MAX;
  std::vector<uint32_t> own_bytes;
  // A document change's collection key (ChangeLog's index), set when the index first sees it.
  uint64_t collection_key = 0;

  bool is_run() const { return !run.empty(); }
  // How many changes the entry stands for (a run of one image still counts one).
  size_t changes() const { return is_run() ? run.size() - first : 1; }
  // The entry's change i. REQUIRES: i < changes().
  Change At(size_t i) const;
  // The after image of change i (the change's own after for a single change).
  const DocPtr& after(size_t i) const { return is_run() ? run[first + i] : change.after; }
};

// Entries oldest first in one ring of slots that doubles when full and halves when a quarter
// full, so a long history costs no allocation per entry. Not synchronised (ChangeLog's lock).
template <typename T>
class Ring {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // i counts from the oldest. REQUIRES: i < size().
  T& operator[](size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  const T& operator[](size_t i) const { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  T& front() { return (*this)[0]; }
  void push_back(T entry) {
    if (size_ == slots_.size()) Resize(slots_.empty() ? 64 : slots_.size() * 2);
    (*this)[size_] = std::move(entry);
    ++size_;
  }
  // The oldest entry, taken out. REQUIRES: not empty.
  T take_front() {
    T out = std::move(front());
    front() = T{};
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
    if (slots_.size() > 64 && size_ < slots_.size() / 4) Resize(slots_.size() / 2);
    return out;
  }
  // REQUIRES: not empty.
  void pop_front() { take_front(); }

 private:
  void Resize(size_t slots) {
    std::vector<T> next(slots);
    for (size_t i = 0; i < size_; ++i) next[i] = std::move((*this)[i]);
    slots_ = std::move(next);
    head_ = 0;
  }

  std::vector<T> slots_;  // a power of two in size, or empty
  size_t head_ = 0;
  size_t size_ = 0;
};
using ChangeRing = Ring<Change>;

struct Trimmed;  // what a trim let go of (change_log.cpp)
class ChangeLog;

// What a Stamp leaves its caller to do once it holds no lock: a writer stamps under its store's
// lock, and dropping the last references to a batch's worth of trimmed images there, or waking
// the streams waiting for changes (a system call for each), would keep every other writer
// waiting. Frees what the trim let go of and wakes the waiting readers when destroyed.
class Leftovers {
 public:
  Leftovers();
  Leftovers(Leftovers&&) noexcept;
  Leftovers& operator=(Leftovers&&) noexcept;
  ~Leftovers();

 private:
  friend class ChangeLog;
  std::unique_ptr<Trimmed> trimmed_;
  ChangeLog* wake_ = nullptr;  // the log whose readers to wake; it outlives the writes to it
};

// Where a collection reports its document changes (a Store). Safe for concurrent use.
class ChangeLog {
 public:
  ChangeLog() = default;
  ChangeLog(const ChangeLog&) = delete;
  ChangeLog& operator=(const ChangeLog&) = delete;

  void Add(Change change);
  // Adds the inserts of one batch into ns: after images of records first_record_id, +1, ...,
  // as one entry that stands for an Add of each. Nothing else may be added between them.
  // `slab`, when set, is viewed by every image. REQUIRES: images not empty.
  void AddRun(NamespacePtr ns, int64_t first_record_id, std::vector<DocPtr> images,
              const DocumentSlab* slab = nullptr);
  // Adds changes in their order, as Add does each.
  void AddAll(std::vector<Change> changes);
  // An empty vector to collect a batch's changes in, with the room an earlier batch had (a
  // batch of many documents would otherwise fault fresh pages in for its changes each time).
  std::vector<Change> TakeSpare();
  // Room for n more unstamped changes (a batch about to be written).
  void Reserve(size_t n);
  // Stamps the unstamped changes with ts (and txn, the session they were made in, if any),
  // numbers them and moves them into the history, then drops history older than the window's
  // start and wakes WaitForChanges. What a large trim lets go of is freed on another thread; a
  // smaller one's goes into *leftovers when given (else it is freed before Stamp returns), and
  // so does the wake-up of the readers waiting (else they are woken before Stamp returns).
  void Stamp(const Value& ts, ChangeTxnPtr txn = nullptr, Leftovers* leftovers = nullptr);
  // Drops the history before ts (every change older than ts), as trimming would, and moves the
  // oldest readable time up to ts: a stream that had not read past the dropped changes has lost
  // its place. Returns how many changes left.
  size_t TruncateBefore(const Value& ts);
  // Replaces the history's bounds; the next Stamp trims to them.
  void SetBounds(const HistoryBounds& bounds);
  // The unstamped changes, taken away (a transaction's private store collects its writes so).
  std::vector<Change> TakePending();
  // The stamped changes newer than ts, newest first.
  std::vector<Change> ChangesAfter(const Value& ts, std::string_view db, std::string_view coll);
  // True when some stamped change of (db, coll, id) is newer than ts. A document nothing has
  // changed since ts is answered from an index of each document's newest change, without a walk
  // of the history since ts (a transaction's every write asks, and a long transaction's window
  // holds every change committed meanwhile).
  bool ChangedAfter(const Value& ts, std::string_view db, std::string_view coll, const Value& id);
  // A document a transaction wrote: its collection and _id.
  struct Written {
    std::string_view db;
    std::string_view coll;
    const Value* id = nullptr;
  };
  // True when ChangedAfter would be true for any of the documents, all asked under one hold of
  // the log's lock (a commit asks for each of its writes while it holds its store's lock).
  bool AnyChangedAfter(const Value& ts, std::span<const Written> docs);
  // True when a stamped catalog change newer than ts dropped or renamed the collection of `uuid`
  // (its 16 bytes), or dropped it as a rename's target: a transaction that wrote it before must
  // not commit its writes under the old name.
  bool CollectionRetiredAfter(const Value& ts, std::string_view uuid);
  // How many history entries ChangedAfter has looked at in all.
  uint64_t EntriesWalkedForTest();
  // The entries of the per-collection document indexes, in all.
  size_t IndexedDocumentsForTest();
  // The oldest time a snapshot can be rebuilt at: a read before it fails SnapshotTooOld.
  Value OldestTime();
  // Sets the history's start (the deployment's start, before any write).
  void StartAt(const Value& ts);
  // How many changes the store has made: each Add, AddRun and AddAll counts one, and so does
  // Touch, which a change that reports nothing calls (an index's state, a search index, a record
  // put back). Read without a lock: a copy of the store made when the count was n shows the store
  // as it is while the count stays n.
  void Touch() { made_.fetch_add(1, std::memory_order_release); }
  uint64_t ChangesMade() const { return made_.load(std::memory_order_acquire); }
  // Marks a transaction's store, whose changes are committed from their after images.
  void KeepAfterImages() { keep_after_ = true; }
  bool keeps_after() const { return keep_after_; }

  // What the change streams read. Sequence numbers: 0 is before every change; LastSeq() the
  // newest stamped one; every change at or below DroppedSeq() has left the history (read
  // without the lock).
  uint64_t LastSeq();
  uint64_t DroppedSeq();
  // Up to max stamped changes with seq > after, oldest first.
  std::vector<Change> ChangesSince(uint64_t after, size_t max);
  // The seq after which the changes at or after ts begin (the last seq stamped before ts);
  // nullopt when some of them have left the history.
  std::optional<uint64_t> SeqBefore(const Value& ts);
  // Waits until a change newer than `after` is stamped or the deadline passes; true when one is.
  // Takes no lock when one already is.
  bool WaitForChanges(uint64_t after, std::chrono::steady_clock::time_point deadline);

  // Records a no-op note at ts: no change is added, but the log's newest time moves up to it
  // (and WaitForNewer wakes). REQUIRES: the caller took ts under the lock its store's writes
  // take their times under, so no write of an earlier time is still to be stamped.
  void Note(const Value& ts);
  // The newest stamped change and the newest time of a change or note (the start's before
  // either), read together: every change up to that time is at or below `seq`.
  struct Newest {
    uint64_t seq = 0;
    uint64_t ts_bits = 0;
  };
  Newest NewestPoint();
  // What a stream reads in one go, under one hold of the lock the writers take: up to max
  // changes after a place, with the newest point as it was when they were taken.
  struct Read {
    std::vector<Change> changes;
    Newest newest;
  };
  // Fills *out (its vector's room kept) with up to max stamped changes with seq > after.
  void ReadSince(uint64_t after, size_t max, Read* out);
  // Waits until the newest time passes ts_bits or the deadline passes; true when it does.
  bool WaitForNewer(uint64_t ts_bits, std::chrono::steady_clock::time_point deadline);

  // The default bounds (HistoryBounds). An image that views a slab counts as the whole slab,
  // once however many images view it: the slab's memory stays held while any of them is in the
  // history.
  static constexpr size_t kMaxHistory = size_t{1} << 20;
  static constexpr size_t kMaxHistoryBytes = size_t{128} << 20;
  static constexpr uint32_t kWindowSeconds = 300;
  // A trim that lets go of at least this many images frees them on another thread.
  static constexpr size_t kFreeAside = 4096;

 private:
  friend class Leftovers;
  // Wakes WaitForChanges and WaitForNewer. REQUIRES: mu_ not held (by this thread).
  void WakeReaders() EXCLUDES(mu_);

  // The entry holding the change numbered seq. REQUIRES: a stamped change numbered seq is in
  // the history.
  size_t EntryOf(uint64_t seq) const REQUIRES(mu_);
  // ChangedAfter once the index has caught up.
  bool ChangedAfterLocked(const Value& ts, std::string_view db, std::string_view coll,
                          const Value& id) REQUIRES(mu_);

  base::Mutex mu_;
  std::vector<HistoryEntry> pending_ GUARDED_BY(mu_);
  size_t pending_changes_ GUARDED_BY(mu_) = 0;
  std::vector<Change> spare_ GUARDED_BY(mu_);  // empty; kept for TakeSpare
  std::condition_variable_any stamped_;        // signalled by WakeReaders
  // Atomic: last_seq_ and dropped_seq_ as published for readers that take no lock, and how
  // many readers wait on stamped_ (no wake-up is sent to none).
  std::atomic<uint64_t> published_seq_{0};
  std::atomic<uint64_t> published_dropped_{0};  // dropped_seq_, published by Trim
  std::atomic<uint32_t> waiting_{0};
  Ring<HistoryEntry> history_ GUARDED_BY(mu_);
  size_t history_changes_ GUARDED_BY(mu_) = 0;  // the changes history_'s entries stand for
  size_t history_bytes_ GUARDED_BY(mu_) = 0;    // the images' sizes in history_
  uint64_t oldest_ GUARDED_BY(mu_) = 0;         // the timestamp bits of OldestTime
  uint64_t last_seq_ GUARDED_BY(mu_) = 0;
  uint64_t newest_ts_ GUARDED_BY(mu_) = 0;  // see NewestPoint
  uint64_t dropped_seq_ GUARDED_BY(mu_) = 0;
  uint64_t dropped_ts_ GUARDED_BY(mu_) = 0;  // the time of the change numbered dropped_seq_
  // How many images in history_ view each slab.
  std::unordered_map<const DocumentSlab*, size_t> slab_images_ GUARDED_BY(mu_);
  bool keep_after_ = false;        // set before first use
  std::atomic<uint64_t> made_{0};  // ChangesMade
  HistoryBounds bounds_ GUARDED_BY(mu_);

  void Charge(const DocPtr& image) REQUIRES(mu_);
  void Uncharge(const DocPtr& image) REQUIRES(mu_);
  // The same for n images that view slab.
  void ChargeSlab(const DocumentSlab* slab, size_t n) REQUIRES(mu_);
  void UnchargeSlab(const DocumentSlab* slab, size_t n) REQUIRES(mu_);
  // Takes the oldest changes that must go, after Stamp added its own, out of the history into
  // *trimmed; returns how many images left.
  // With `before` set, every change older than it goes too, whatever the bounds.
  size_t Trim(uint64_t now, Trimmed* trimmed, uint64_t before = 0) REQUIRES(mu_);
  // The slab_images_ entry Charge and Uncharge used last (images of a batch view one slab).
  const DocumentSlab* last_slab_ GUARDED_BY(mu_) = nullptr;
  size_t* last_slab_images_ GUARDED_BY(mu_) = nullptr;

  // The key of a collection (its namespace hashed) and of a document in its collection's index
  // (the collection's key and the _id hashed together). Documents whose keys collide share an
  // entry, which then only sends ChangedAfter to the walk; collections whose keys collide share
  // an index.
  static uint64_t CollectionKey(std::string_view db, std::string_view coll);
  static uint64_t DocumentKey(uint64_t collection_key, const Value& id);
  // One collection's part of the index: the newest time a change of it was stamped with, which
  // every catch-up keeps current, and each of its documents' newest times, brought up to date only
  // when a transaction asks about the collection. The batches of a bulk load into one collection
  // then cost the transactions that write another a look at each batch, not at each document.
  struct CollectionIndex {
    uint64_t newest_ts = 0;    // never older than its newest change up to indexed_seq_
    uint64_t indexed_seq = 0;  // the newest change of the log `documents` has seen
    // Document key -> the newest time (timestamp bits) a change of it was stamped with: never
    // older than the newest such change in the history up to indexed_seq; entries of trimmed
    // changes may stay.
    std::unordered_map<uint64_t, uint64_t> documents;
  };
  // Records the stamped document changes of e numbered from_seq or later in index.
  void IndexEntry(const HistoryEntry& e, uint64_t from_seq, CollectionIndex& index) REQUIRES(mu_);
  // Keys the entries stamped since the last call and raises their collections' newest times; the
  // writes that stamp them (many inserts, each batch under the store's lock) leave this to the
  // transactions that ask, and ChangedAfter makes it first. Drops every document index, and the
  // collections with no change left in the history, when the indexes hold more than twice the
  // history's changes (trimmed changes stay in them).
  void CatchUpCollections() REQUIRES(mu_);
  // Brings one collection's document index up to the newest stamped change (after
  // CatchUpCollections).
  void CatchUpDocuments(uint64_t collection_key, CollectionIndex& index) REQUIRES(mu_);
  std::unordered_map<uint64_t, CollectionIndex> collections_ GUARDED_BY(mu_);
  size_t indexed_documents_ GUARDED_BY(mu_) = 0;  // the document indexes' entries in all
  uint64_t indexed_seq_ GUARDED_BY(mu_) = 0;      // the newest change collections_' times have seen
  uint64_t walked_ GUARDED_BY(mu_) = 0;           // EntriesWalkedForTest
};

}  // namespace testcluster
