/*
 * Keeps a bounded, in-memory history of changes. Writers queue changes as pending entries; Stamp
 * then gives them a time and consecutive sequence numbers, moves them to the history, and trims
 * the oldest ones past the bounds. Readers resume by sequence number, sleep until something newer
 * is stamped or noted, or ask whether a document or collection changed after a time, which lazily
 * built hash indexes answer quickly when it did not. The state is guarded by one mutex, with the
 * newest and last dropped sequence numbers also published as atomics. Freeing trimmed images is
 * kept out of that mutex, through Leftovers or a background thread.
 */
#include "testcluster/storage/change_log.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <thread>
#include <utility>

#include "base/panic.h"
#include "testcluster/query/compare.h"

namespace testcluster {

// What a trim let go of: its last references to images (and to the slabs they view), whose
// release would keep the writer that stamped (and the store's lock it holds) for milliseconds
// on a large batch.
struct Trimmed {
  // Entries that left the history whole, with the images they hold.
  std::vector<HistoryEntry> entries;
  // Images taken from the front of a run whose remaining changes stay in the history.
  std::vector<DocPtr> images;
};

Leftovers::Leftovers() = default;
// Nulling the source's wake_ leaves the duty to wake readers with exactly one of the two objects.
Leftovers::Leftovers(Leftovers&& other) noexcept
    : trimmed_(std::move(other.trimmed_)), wake_(std::exchange(other.wake_, nullptr)) {}
Leftovers& Leftovers::operator=(Leftovers&& other) noexcept {
  if (this != &other) {
    // The wake owed by the old value is delivered before it is overwritten; otherwise sleeping
    // readers could miss it and wait until their deadline.
    if (wake_ != nullptr) wake_->WakeReaders();
    trimmed_ = std::move(other.trimmed_);
    wake_ = std::exchange(other.wake_, nullptr);
  }
  return *this;
}
// The body runs before the members are destroyed, so readers are woken first and the trimmed
// images are released afterwards.
Leftovers::~Leftovers() {
  if (wake_ != nullptr) wake_->WakeReaders();
}

namespace {

int64_t WallMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One thread for the process that releases what large trims let go of, in their order. It
// lives as long as the process (what it frees may outlive every server).
class Releaser {
 public:
  static Releaser& Global() {
    static Releaser* releaser = new Releaser();  // never destroyed, like the buffer pool
    return *releaser;
  }

  void Release(Trimmed trimmed) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    queue_.push_back(std::move(trimmed));
    wake_.notify_one();
  }

 private:
  [[noreturn]] void Run() EXCLUDES(mu_) {
    for (;;) {
      Trimmed next;
      {
        base::MutexLock lock(mu_);
        wake_.wait(lock, [this]() REQUIRES(mu_) { return !queue_.empty(); });
        next = std::move(queue_.front());
        queue_.pop_front();
      }
    }  // `next` goes here, outside the lock
  }

  base::Mutex mu_;
  // The _any variant is needed because the wait releases a base::MutexLock, not a
  // std::unique_lock<std::mutex>.
  std::condition_variable_any wake_;
  std::deque<Trimmed> queue_ GUARDED_BY(mu_);
  std::thread thread_ GUARDED_BY(mu_);  // started by the first Release; never joined
};

}  // namespace

NamespacePtr MakeNamespace(std::string_view db, std::string_view coll, std::string_view uuid,
                           bool view) {
  return std::make_shared<const ChangeNamespace>(
      ChangeNamespace{std::string(db), std::string(coll), std::string(uuid), view});
}

// The upper 32 bits become the first part of the timestamp and the lower 32 bits the second:
// 0x0000000500000002 gives (5, 2).
Value Change::ts() const {
  return Value::Timestamp(static_cast<uint32_t>(ts_bits >> 32), static_cast<uint32_t>(ts_bits));
}

// Reads the _id from the after image, or from the before image when there is no after. A change
// with no image, or an image with no _id, yields null.
Value Change::id() const {
  const DocPtr& image = after ? after : before;
  if (!image) return Value::Null();
  std::optional<TopLevelElement> id = FindTopLevel(image->bytes(), "_id");
  return id ? std::move(id->value) : Value::Null();
}

// Expands one change out of a run. Trim advances seq and record_id together with first, so only i
// is added to them, while the image index needs both. With first 2, seq 12 and record_id 102,
// At(1) gives seq 13, record 103 and run[3]. A seq of 0 means not yet stamped and stays 0.
Change HistoryEntry::At(size_t i) const {
  if (!is_run()) return change;
  Change c = change;
  c.record_id += static_cast<int64_t>(i);
  if (c.seq != 0) c.seq += i;
  c.after = run[first + i];
  return c;
}

// An image with its own memory costs its size. Images viewing a slab share one charge: the whole
// footprint is added with the first image and nothing with later ones, since the slab stays in
// memory while any image views it.
void ChangeLog::Charge(const DocPtr& image) {
  if (!image) return;
  const DocumentSlab* slab = image->slab();
  if (slab == nullptr) {
    history_bytes_ += image->size();
    return;
  }
  // Neighbouring images often share a slab, so the last counter is remembered to skip the map
  // lookup. ChargeSlab inserts without resetting this pointer, so slab_images_ must be a map whose
  // values stay put when it grows.
  if (slab != last_slab_) {
    last_slab_ = slab;
    last_slab_images_ = &slab_images_[slab];
  }
  if (++*last_slab_images_ == 1) history_bytes_ += slab->footprint();
}

// Reverses one earlier Charge of the same image. The lookup result is used unchecked, so a slab
// that was never charged must not get here.
void ChangeLog::Uncharge(const DocPtr& image) {
  if (!image) return;
  const DocumentSlab* slab = image->slab();
  if (slab == nullptr) {
    history_bytes_ -= image->size();
    return;
  }
  if (slab != last_slab_) {
    last_slab_ = slab;
    last_slab_images_ = &slab_images_.find(slab)->second;
  }
  if (--*last_slab_images_ == 0) {
    history_bytes_ -= slab->footprint();
    slab_images_.erase(slab);
    // The remembered counter was just erased, and a later slab could be allocated at the same
    // address, so both cached pointers must go.
    last_slab_ = nullptr;
    last_slab_images_ = nullptr;
  }
}

// Counts n images of one slab with a single lookup. n must be above 0: with 0 the counter would
// stay at zero and the footprint would be charged again next time.
void ChangeLog::ChargeSlab(const DocumentSlab* slab, size_t n) {
  size_t& viewing = slab_images_[slab];
  if (viewing == 0) history_bytes_ += slab->footprint();
  viewing += n;
}

// n must not exceed the images still counted for the slab; the unsigned counter would wrap and the
// footprint would never be given back.
void ChangeLog::UnchargeSlab(const DocumentSlab* slab, size_t n) {
  auto at = slab_images_.find(slab);
  at->second -= n;
  if (at->second == 0) {
    history_bytes_ -= slab->footprint();
    slab_images_.erase(at);
    if (last_slab_ == slab) {
      last_slab_ = nullptr;
      last_slab_images_ = nullptr;
    }
  }
}

void ChangeLog::Reserve(size_t n) {
  base::MutexLock lock(mu_);
  pending_.reserve(pending_.size() + n);
}

void ChangeLog::Add(Change change) {
  Touch();
  HistoryEntry entry;
  entry.change = std::move(change);
  base::MutexLock lock(mu_);
  pending_.push_back(std::move(entry));
  ++pending_changes_;
}

// Queues many inserts as one entry, with record ids running up from first_record_id. When slab is
// not null, Stamp charges all the images to it without looking at them, so every image must view
// that slab. When it is null, each image is charged by itself.
void ChangeLog::AddRun(NamespacePtr ns, int64_t first_record_id, std::vector<DocPtr> images,
                       const DocumentSlab* slab) {
  if (images.empty()) base::Panic("ChangeLog::AddRun: a run of no inserts");
  Touch();
  HistoryEntry entry;
  entry.change.ns = std::move(ns);
  entry.change.record_id = first_record_id;
  entry.change.kind = ChangeKind::kWrite;
  entry.run = std::move(images);
  entry.slab = slab;
  base::MutexLock lock(mu_);
  // The size has to be read before the next line moves the entry away.
  pending_changes_ += entry.run.size();
  pending_.push_back(std::move(entry));
}

void ChangeLog::AddAll(std::vector<Change> changes) {
  Touch();
  base::MutexLock lock(mu_);
  pending_.reserve(pending_.size() + changes.size());
  for (Change& c : changes) pending_.emplace_back().change = std::move(c);
  pending_changes_ += changes.size();
  changes.clear();
  // The emptied vector keeps its capacity, so the larger of the two buffers is saved for a later
  // batch to take with TakeSpare.
  if (changes.capacity() > spare_.capacity()) spare_ = std::move(changes);
}

std::vector<Change> ChangeLog::TakeSpare() {
  base::MutexLock lock(mu_);
  std::vector<Change> out = std::move(spare_);
  // A moved-from vector has no guaranteed contents, so it is reset explicitly. Until another
  // AddAll, further calls return an empty vector with no saved buffer.
  spare_ = {};
  return out;
}

// Turns everything pending into history under one time. Charging comes before trimming, so the new
// changes count against the bounds, and a batch larger than the bounds loses its own oldest
// changes at once. The trim also runs when nothing is pending.
void ChangeLog::Stamp(const Value& ts, ChangeTxnPtr txn, Leftovers* leftovers) {
  int64_t wall = WallMillisNow();
  Trimmed trimmed;
  size_t trimmed_images = 0;
  bool any = false;
  {
    base::MutexLock lock(mu_);
    any = !pending_.empty();
    for (HistoryEntry& e : pending_) {
      e.change.ts_bits = TsBits(ts);
      // An entry holds the seq of its first change and uses up one number per change: after
      // last_seq_ 10, a run of three gets seq 11 and covers 11 to 13, and the next entry starts at
      // 14.
      e.change.seq = last_seq_ + 1;
      e.change.wall_ms = wall;
      if (txn) e.change.txn = txn;
      last_seq_ += e.changes();
      history_changes_ += e.changes();
      if (e.slab != nullptr) {
        ChargeSlab(e.slab, e.changes());
      } else if (e.is_run()) {
        // The charge of each image is noted beside the run, so that Trim can later subtract it
        // without reading the old image. Null images and those viewing a slab get the marker
        // kViewsSlab and go through Uncharge.
        e.own_bytes.reserve(e.run.size());
        for (const DocPtr& image : e.run) {
          Charge(image);
          e.own_bytes.push_back(image == nullptr || image->slab() != nullptr
                                    ? HistoryEntry::kViewsSlab
                                    : static_cast<uint32_t>(image->size()));
        }
      } else {
        Charge(e.change.before);
        Charge(e.change.after);
      }
      history_.push_back(std::move(e));
    }
    pending_.clear();
    pending_changes_ = 0;
    if (any) newest_ts_ = std::max(newest_ts_, TsBits(ts));
    // Stored after the history holds the changes, which lets WaitForChanges return without taking
    // the lock.
    published_seq_.store(last_seq_, std::memory_order_release);
    trimmed_images = Trim(TsBits(ts), &trimmed);
  }
  if (any) {
    if (leftovers != nullptr) {
      // The wake is put off until the caller's Leftovers is destroyed or assigned over; without a
      // Leftovers it happens here, after mu_ is released.
      leftovers->wake_ = this;
    } else {
      WakeReaders();
    }
  }
  // Large trims go to the background thread. Smaller ones are handed to the caller's Leftovers,
  // joining what it already keeps, or are freed on return from here when there is none. In each
  // case mu_ is no longer held.
  if (trimmed_images >= kFreeAside) {
    Releaser::Global().Release(std::move(trimmed));
  } else if (leftovers != nullptr && !(trimmed.entries.empty() && trimmed.images.empty())) {
    if (leftovers->trimmed_ == nullptr) {
      leftovers->trimmed_ = std::make_unique<Trimmed>(std::move(trimmed));
    } else {
      Trimmed& kept = *leftovers->trimmed_;
      std::move(trimmed.entries.begin(), trimmed.entries.end(), std::back_inserter(kept.entries));
      std::move(trimmed.images.begin(), trimmed.images.end(), std::back_inserter(kept.images));
    }
  }
}

// New bounds remove nothing by themselves; they take effect at the next Stamp or TruncateBefore.
void ChangeLog::SetBounds(const HistoryBounds& bounds) {
  base::MutexLock lock(mu_);
  bounds_ = bounds;
}

size_t ChangeLog::TruncateBefore(const Value& ts) {
  Trimmed trimmed;
  size_t dropped = 0;
  {
    base::MutexLock lock(mu_);
    size_t had = history_changes_;
    // A now of 0 switches off the time window, leaving ts as the only age limit. The count and
    // byte bounds still apply, so the result can include changes at or after ts.
    Trim(0, &trimmed, TsBits(ts));
    dropped = had - history_changes_;
    // Raised even if nothing was dropped, so SeqBefore refuses times earlier than ts from now on.
    oldest_ = std::max(oldest_, TsBits(ts));
  }
  if (dropped >= kFreeAside) Releaser::Global().Release(std::move(trimmed));
  return dropped;
}

// Drops from the front until the count, the bytes and the age of the oldest change all fit, and
// returns how many changes left. mu_ must be held. What it removes is moved into trimmed, so the
// caller can free it after unlocking.
size_t ChangeLog::Trim(uint64_t now, Trimmed* trimmed, uint64_t before) {
  // The shift puts the seconds in the upper half, in line with ts_bits. With a 60 second window
  // and now at second 100, entries before second 40 expire. The now > window test keeps the
  // unsigned subtraction from wrapping.
  uint64_t window = static_cast<uint64_t>(bounds_.window_seconds) << 32;
  size_t images = 0;
  auto expired = [&](uint64_t ts) { return ts < before || (now > window && ts < now - window); };
  // Changes leave one at a time from the front, a run's images too, so the history keeps
  // exactly what it would keep were each of them an entry of its own.
  while (!history_.empty() &&
         (history_changes_ > bounds_.max_changes || history_bytes_ > bounds_.max_bytes ||
          expired(history_.front().change.ts_bits))) {
    HistoryEntry& front = history_.front();
    oldest_ = std::max(oldest_, front.change.ts_bits);
    size_t take = 1;
    if (front.slab != nullptr) {
      // Taking images of one slab frees no bytes before its last image leaves, and a run's
      // changes share their time: only the count can stop the trim inside the run.
      take = front.changes();
      if (!expired(front.change.ts_bits) && history_bytes_ <= bounds_.max_bytes) {
        // Only the count can have kept the loop going here, so the difference is at least 1. With
        // 1005 changes held, a maximum of 1000 and a run of 20, five images leave and the run
        // keeps 15.
        take = std::min(take, history_changes_ - bounds_.max_changes);
      }
      UnchargeSlab(front.slab, take);
    } else if (front.is_run()) {
      // The image went in long ago: its charge is read from the entry, not from the image.
      uint32_t own =
          front.own_bytes.empty() ? HistoryEntry::kViewsSlab : front.own_bytes[front.first];
      if (own != HistoryEntry::kViewsSlab) {
        history_bytes_ -= own;
      } else {
        Uncharge(front.run[front.first]);
      }
    } else {
      Uncharge(front.change.before);
      Uncharge(front.change.after);
    }
    // This is the seq of the last change taken: seq 11 with take 3 gives 13.
    dropped_seq_ = front.change.seq + take - 1;
    dropped_ts_ = front.change.ts_bits;
    history_changes_ -= take;
    images += take;
    if (take < front.changes()) {
      for (size_t k = 0; k < take; ++k)
        trimmed->images.push_back(std::move(front.run[front.first + k]));
      // The run vector is not shifted; first steps over the emptied slots. seq and record_id must
      // move by the same amount, or At would number the remaining changes wrongly.
      front.first += take;
      front.change.seq += take;
      front.change.record_id += static_cast<int64_t>(take);
      continue;
    }
    trimmed->entries.push_back(history_.take_front());
  }
  published_dropped_.store(dropped_seq_, std::memory_order_release);
  return images;
}

uint64_t ChangeLog::LastSeq() {
  base::MutexLock lock(mu_);
  return last_seq_;
}

uint64_t ChangeLog::DroppedSeq() { return published_dropped_.load(std::memory_order_acquire); }

// Binary search over the entries' starting seqs. With entries starting at 11, 14 and 15, seq 13
// finds the first one, whose run covers it. A seq older than the whole history gives 0, so callers
// clamp it first.
size_t ChangeLog::EntryOf(uint64_t seq) const {
  // Entries' seqs rise: find the last entry starting at or before seq.
  size_t lo = 0, hi = history_.size();
  while (hi - lo > 1) {
    size_t mid = lo + (hi - lo) / 2;
    if (history_[mid].change.seq <= seq) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Returns up to max changes with a seq above after, oldest first. If some of those were already
// trimmed, it starts at the first one still held without reporting the gap; DroppedSeq tells a
// caller whether that happened.
std::vector<Change> ChangeLog::ChangesSince(uint64_t after, size_t max) {
  base::MutexLock lock(mu_);
  std::vector<Change> out;
  if (history_.empty() || after >= last_seq_) return out;
  uint64_t first = history_[0].change.seq;
  uint64_t want = std::max(after + 1, first);
  size_t i = EntryOf(want);
  // Offset inside the first entry, which may be a run already partly read: after 12, in a run
  // starting at 11, wants 13 and starts at offset 2. Later entries start at 0.
  auto at = static_cast<size_t>(want - history_[i].change.seq);
  for (; i < history_.size() && out.size() < max; ++i, at = 0) {
    const HistoryEntry& e = history_[i];
    for (size_t k = at; k < e.changes() && out.size() < max; ++k) out.push_back(e.At(k));
  }
  return out;
}

void ChangeLog::ReadSince(uint64_t after, size_t max, Read* out) {
  out->changes.clear();
  base::MutexLock lock(mu_);
  // Taken under the same lock as the changes, so the two agree. When max cuts the read short,
  // newest lies beyond the last change returned.
  out->newest = {last_seq_, newest_ts_};
  if (history_.empty() || after >= last_seq_) return;
  uint64_t want = std::max(after + 1, history_[0].change.seq);
  size_t i = EntryOf(want);
  auto at = static_cast<size_t>(want - history_[i].change.seq);
  for (; i < history_.size() && out->changes.size() < max; ++i, at = 0) {
    const HistoryEntry& e = history_[i];
    for (size_t k = at; k < e.changes() && out->changes.size() < max; ++k) {
      out->changes.push_back(e.At(k));
    }
  }
}

// Finds the seq of the last change older than ts, so that reading after it starts with the changes
// at ts. With a run of seqs 1 to 3 at time 5 and seq 4 at time 7, asking for 7 gives 3. If nothing
// held is older, the answer is dropped_seq_.
std::optional<uint64_t> ChangeLog::SeqBefore(const Value& ts) {
  base::MutexLock lock(mu_);
  // The changes at ts must all be here: none at or after it may have left.
  if (TsBits(ts) < oldest_ || (dropped_seq_ > 0 && TsBits(ts) <= dropped_ts_)) return std::nullopt;
  uint64_t seq = dropped_seq_;
  for (size_t i = 0; i < history_.size(); ++i) {
    const HistoryEntry& e = history_[i];
    if (e.change.ts_bits >= TsBits(ts)) break;
    seq = e.change.seq + e.changes() - 1;
  }
  return seq;
}

// Returns true once a seq above after has been stamped, and false if the deadline passes first.
// The predicate is checked again after every wake, so a wake for another reason does no harm.
bool ChangeLog::WaitForChanges(uint64_t after, std::chrono::steady_clock::time_point deadline) {
  if (published_seq_.load(std::memory_order_acquire) > after) return true;
  base::MutexLock lock(mu_);
  waiting_.fetch_add(1, std::memory_order_seq_cst);
  bool stamped =
      stamped_.wait_until(lock, deadline, [&]() REQUIRES(mu_) { return last_seq_ > after; });
  // Relaxed is enough here: a writer that still sees the old count merely sends a notify nobody
  // needed.
  waiting_.fetch_sub(1, std::memory_order_relaxed);
  return stamped;
}

// Readers waiting for a seq and readers waiting for a time share this counter and condition
// variable, so all are notified and each checks its own condition.
void ChangeLog::WakeReaders() {
  // A reader counts itself under mu_ before it checks for changes, and a writer publishes its
  // changes under mu_ before it reads the count here: a reader the count misses has not checked
  // yet, and will find the changes.
  if (waiting_.load(std::memory_order_seq_cst) == 0) return;
  stamped_.notify_all();
}

// Takes the queued changes back before they are stamped, with runs expanded into single changes.
// They never enter the history, and the queue is left empty.
std::vector<Change> ChangeLog::TakePending() {
  base::MutexLock lock(mu_);
  std::vector<Change> out;
  out.reserve(pending_changes_);
  for (HistoryEntry& e : pending_) {
    if (!e.is_run()) {
      out.push_back(std::move(e.change));
      continue;
    }
    for (size_t k = 0; k < e.changes(); ++k) out.push_back(e.At(k));
  }
  pending_.clear();
  pending_changes_ = 0;
  return out;
}

// Returns one collection's document changes newest first, with runs also read backwards. The walk
// stops at the first entry not newer than ts, which relies on stamp times never falling along the
// history.
std::vector<Change> ChangeLog::ChangesAfter(const Value& ts, std::string_view db,
                                            std::string_view coll) {
  base::MutexLock lock(mu_);
  std::vector<Change> out;
  for (size_t i = history_.size(); i > 0 && history_[i - 1].change.ts_bits > TsBits(ts); --i) {
    const HistoryEntry& e = history_[i - 1];
    if (!e.change.is_document() || e.change.db() != db || e.change.coll() != coll) continue;
    for (size_t k = e.changes(); k > 0; --k) out.push_back(e.At(k - 1));
  }
  return out;
}

bool ChangeLog::CollectionRetiredAfter(const Value& ts, std::string_view uuid) {
  base::MutexLock lock(mu_);
  for (size_t i = history_.size(); i > 0 && history_[i - 1].change.ts_bits > TsBits(ts); --i) {
    const Change& c = history_[i - 1].change;
    if (c.kind != ChangeKind::kDrop && c.kind != ChangeKind::kRename) continue;
    if (c.ns != nullptr && c.ns->uuid == uuid) return true;
    // A rename can also retire the collection it replaces, whose uuid is then in the binary
    // dropTarget field of the after image.
    if (c.kind == ChangeKind::kRename && c.after != nullptr) {
      std::optional<TopLevelElement> target = FindTopLevel(c.after->bytes(), "dropTarget");
      if (target && target->value.type == Type::kBinary && target->value.str == uuid) return true;
    }
  }
  return false;
}

// Multiplying between the two hashes makes the order of the names matter, so swapping db and coll
// gives a different key. Different names can still collide, so a key match is only a hint.
uint64_t ChangeLog::CollectionKey(std::string_view db, std::string_view coll) {
  uint64_t h = std::hash<std::string_view>()(db) * 0x9e3779b97f4a7c15ull;
  return (h ^ std::hash<std::string_view>()(coll)) * 0x9e3779b97f4a7c15ull;
}

// A missing key is taken as proof of no change, so ids that CompareValues finds equal must also
// have equal hashes.
uint64_t ChangeLog::DocumentKey(uint64_t collection_key, const Value& id) {
  return collection_key ^ static_cast<uint64_t>(HashValue(id));
}

void ChangeLog::IndexEntry(const HistoryEntry& e, uint64_t from_seq, CollectionIndex& index) {
  auto note = [&](uint64_t key) {
    uint64_t& newest = index.documents[key];
    newest = std::max(newest, e.change.ts_bits);
  };
  if (!e.is_run()) {
    if (e.change.seq < from_seq) return;
    note(DocumentKey(e.collection_key, e.change.id()));
    return;
  }
  // Skips the part of a run that was indexed earlier: a run starting at 11 with from_seq 13 begins
  // at its third image.
  size_t k = e.change.seq >= from_seq ? 0 : static_cast<size_t>(from_seq - e.change.seq);
  for (; k < e.changes(); ++k) {
    std::optional<TopLevelElement> id = FindTopLevel(e.after(k)->bytes(), "_id");
    note(DocumentKey(e.collection_key, id ? id->value : Value::Null()));
  }
}

// Brings each collection's newest change time up to last_seq_. It also fills in collection_key on
// the entries, which CatchUpDocuments compares, so it must run first under the same lock.
void ChangeLog::CatchUpCollections() {
  if (indexed_seq_ >= last_seq_) return;
  // Changes trimmed before they were seen are no longer in the history the walk reads.
  const uint64_t from = std::max(indexed_seq_, dropped_seq_) + 1;
  if (from <= last_seq_) {
    for (size_t i = EntryOf(from); i < history_.size(); ++i) {
      HistoryEntry& e = history_[i];
      if (!e.change.is_document()) continue;
      e.collection_key = CollectionKey(e.change.db(), e.change.coll());
      uint64_t& newest = collections_[e.collection_key].newest_ts;
      newest = std::max(newest, e.change.ts_bits);
    }
  }
  indexed_seq_ = last_seq_;
  // Keys of trimmed changes stay in the indexes, so their total is limited relative to the
  // history. With 1000 changes held, all document indexes are emptied once they hold more than
  // 3024 keys.
  if (indexed_documents_ <= 2 * history_changes_ + 1024) return;
  // Each document index is rebuilt from the history when its collection is next asked about.
  indexed_documents_ = 0;
  for (auto it = collections_.begin(); it != collections_.end();) {
    CollectionIndex& index = it->second;
    index.documents = {};
    index.indexed_seq = 0;
    // Every change older than the newest trimmed one has left the history (stamps come in time
    // order): such a collection has nothing a walk could find.
    it = index.newest_ts < dropped_ts_ ? collections_.erase(it) : std::next(it);
  }
}

// Indexes documents for one collection, from where its index last stopped, so collections nobody
// asks about cost nothing here. After a reset, indexed_seq is 0 and the walk covers everything
// still held.
void ChangeLog::CatchUpDocuments(uint64_t collection_key, CollectionIndex& index) {
  if (index.indexed_seq >= last_seq_) return;
  const size_t had = index.documents.size();
  const uint64_t from = std::max(index.indexed_seq, dropped_seq_) + 1;
  if (from <= last_seq_) {
    for (size_t i = EntryOf(from); i < history_.size(); ++i) {
      const HistoryEntry& e = history_[i];
      if (e.change.is_document() && e.collection_key == collection_key) IndexEntry(e, from, index);
    }
  }
  index.indexed_seq = last_seq_;
  indexed_documents_ += index.documents.size() - had;
}

bool ChangeLog::ChangedAfter(const Value& ts, std::string_view db, std::string_view coll,
                             const Value& id) {
  base::MutexLock lock(mu_);
  CatchUpCollections();
  return ChangedAfterLocked(ts, db, coll, id);
}

// Takes the lock and catches up once for the whole batch, then stops at the first changed
// document. The id pointers must not be null.
bool ChangeLog::AnyChangedAfter(const Value& ts, std::span<const Written> docs) {
  base::MutexLock lock(mu_);
  CatchUpCollections();
  for (const Written& d : docs) {
    if (ChangedAfterLocked(ts, d.db, d.coll, *d.id)) return true;
  }
  return false;
}

// The two index lookups settle most of the work by answering no without a walk. A hit may be a
// hash collision or a change since trimmed, so it is confirmed by comparing names and ids in the
// history itself.
bool ChangeLog::ChangedAfterLocked(const Value& ts, std::string_view db, std::string_view coll,
                                   const Value& id) {
  const uint64_t collection_key = CollectionKey(db, coll);
  auto index = collections_.find(collection_key);
  if (index == collections_.end() || index->second.newest_ts <= TsBits(ts)) return false;
  CatchUpDocuments(collection_key, index->second);
  auto newest = index->second.documents.find(DocumentKey(collection_key, id));
  if (newest == index->second.documents.end() || newest->second <= TsBits(ts)) return false;
  for (size_t i = history_.size(); i > 0 && history_[i - 1].change.ts_bits > TsBits(ts); --i) {
    const HistoryEntry& e = history_[i - 1];
    ++walked_;
    if (!e.change.is_document() || e.change.db() != db || e.change.coll() != coll) continue;
    if (!e.is_run()) {
      if (CompareValues(e.change.id(), id) == 0) return true;
      continue;
    }
    for (size_t k = e.changes(); k > 0; --k) {
      std::optional<TopLevelElement> image_id = FindTopLevel(e.after(k - 1)->bytes(), "_id");
      if (CompareValues(image_id ? image_id->value : Value::Null(), id) == 0) return true;
    }
  }
  return false;
}

size_t ChangeLog::IndexedDocumentsForTest() {
  base::MutexLock lock(mu_);
  return indexed_documents_;
}

uint64_t ChangeLog::EntriesWalkedForTest() {
  base::MutexLock lock(mu_);
  return walked_;
}

void ChangeLog::StartAt(const Value& ts) {
  base::MutexLock lock(mu_);
  oldest_ = TsBits(ts);
  newest_ts_ = std::max(newest_ts_, oldest_);
}

// Moves the newest time forward without adding a change. This can satisfy WaitForNewer, while
// readers in WaitForChanges look at last_seq_ and go back to sleep.
void ChangeLog::Note(const Value& ts) {
  {
    base::MutexLock lock(mu_);
    newest_ts_ = std::max(newest_ts_, TsBits(ts));
  }
  WakeReaders();
}

ChangeLog::Newest ChangeLog::NewestPoint() {
  base::MutexLock lock(mu_);
  return {last_seq_, newest_ts_};
}

bool ChangeLog::WaitForNewer(uint64_t ts_bits, std::chrono::steady_clock::time_point deadline) {
  base::MutexLock lock(mu_);
  waiting_.fetch_add(1, std::memory_order_seq_cst);
  bool newer =
      stamped_.wait_until(lock, deadline, [&]() REQUIRES(mu_) { return newest_ts_ > ts_bits; });
  waiting_.fetch_sub(1, std::memory_order_relaxed);
  return newer;
}

// The time starts from StartAt and is raised by trimming and by TruncateBefore, so it can be later
// than any change actually dropped.
Value ChangeLog::OldestTime() {
  base::MutexLock lock(mu_);
  return Value::Timestamp(static_cast<uint32_t>(oldest_ >> 32), static_cast<uint32_t>(oldest_));
}

}  // namespace testcluster
