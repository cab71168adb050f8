/*
 * Keeps databases and collections of documents in memory, with their indexes, and reports writes
 * to a change log. A Store maps names to Collections; a Collection holds records under rising
 * record ids, an IdTable from _id to record id, and entries for its unique indexes. A write checks
 * uniqueness first, then updates indexes, log and records in an order that keeps the old document
 * alive until its index entries are gone. Copies share pages and are split on write, which lets a
 * Frozen store serve many readers and CopyAt rebuild an earlier state by undoing logged changes.
 */
#include "testcluster/storage/store.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <chrono>
#include <limits>
#include <random>
#include <span>

#include <fmt/format.h>

#include "base/panic.h"
#include "testcluster/core/errors.h"
#include "testcluster/query/compare.h"
#include "testcluster/query/key_string.h"
#include "testcluster/query/matcher.h"

namespace testcluster {
namespace {

// Returns the UUID as 16 raw bytes, not as text; Create tells a given UUID from a missing one by
// that length. The generator is shared by the whole process, so the mutex must cover both draws.
std::string NewUuid() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  std::string bytes(16, '\0');
  for (int i = 0; i < 16; i += 8) {
    uint64_t r = rng();
    // Each 64-bit draw fills eight bytes, lowest byte first, so two draws fill the whole string.
    for (int k = 0; k < 8; ++k) bytes[i + k] = static_cast<char>(r >> (8 * k));
  }
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return bytes;
}

// A capped limit as the listing shows it: the number the collection holds, a 32-bit integer when
// it fits and a 64-bit one otherwise, however the create or collMod that set it wrote it. A
// collection whose limit was set by a collMod reads the same as one created with that limit.
Value LimitValue(int64_t n) {
  // 2147483647 is still listed as a 32-bit integer, while 2147483648 becomes a 64-bit one.
  if (n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max()) {
    return Value::Int32(static_cast<int32_t>(n));
  }
  return Value::Int64(n);
}

// The definition each collection that is not a view starts with. Its entries stay empty, because
// the _id keys are kept in the collection's IdTable and, once built, in its IdOrder.
Index IdIndex() {
  Index idx;
  idx.name = "_id_";
  idx.key.Append("_id", Value::Int32(1));
  idx.unique = true;
  idx.spec.Append("v", Value::Int32(2))
      .Append("key", Value::Doc(idx.key))
      .Append("name", Value::String("_id_"));
  return idx;
}

// Field order counts: {a: 1, b: 1} and {b: 1, a: 1} are different patterns. Two strings also match
// when their text is the same, which covers kinds such as "hashed".
bool SameKeyPattern(const Document& a, const Document& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a.fields()[i].key != b.fields()[i].key) return false;
    if (!ValuesEqual(a.fields()[i].value, b.fields()[i].value) &&
        !(a.fields()[i].value.type == Type::kString && b.fields()[i].value.type == Type::kString &&
          a.fields()[i].value.str == b.fields()[i].value.str)) {
      return false;
    }
  }
  return true;
}

// A missing key counts as off, and so does a value that is neither boolean nor number: true, 1 and
// 0.5 are on, while the string "true" is off.
bool Flag(const Document& spec, std::string_view key) {
  const Value* v = spec.Get(key);
  return v != nullptr &&
         ((v->type == Type::kBoolean && v->num != 0) || (v->IsNumber() && v->AsDouble() != 0));
}

}  // namespace

// Orders key documents for std::map, where two keys are the same when neither sorts before the
// other, that is when CompareDocuments gives 0.
bool KeyLess::operator()(const Document& a, const Document& b) const {
  return CompareDocuments(a, b) < 0;
}

namespace {
// The _id of a stored document (first, so found at once).
Value IdOf(const StoredDocument& doc) {
  // A document without an _id is indexed under null, so two such documents collide as duplicates.
  std::optional<TopLevelElement> id = FindTopLevel(doc.bytes(), "_id");
  return id ? std::move(id->value) : Value::Null();
}

// The version of a replaced or removed document that its change keeps: a copy of its bytes when
// it views a slab. The history counts an image viewing a slab as the whole slab, so the old
// versions of a bulk load's documents would otherwise fill its bounds with a few slabs and trim
// it to the last few changes, and snapshots of a moment ago would be too old.
DocPtr HistoryImage(const DocPtr& doc) {
  // A document that owns its bytes is shared as it is, with no copy.
  if (doc->slab() == nullptr) return doc;
  std::span<const uint8_t> b = doc->bytes();
  return StoredDocument::FromBytes(std::vector<uint8_t>(b.begin(), b.end()));
}
}  // namespace

// Slots and overlay entries keep this value and compare it before the _id itself, so a hash handed
// in from outside, as to Insert or AddDocument, must come from here. A different hash for the same
// _id would hide a duplicate.
uint64_t IdTable::Hash(const Value& id) {
  // Spread the hash's bits: Home takes the top ones.
  return static_cast<uint64_t>(HashValue(id)) * 0x9e3779b97f4a7c15ull;
}

// Linear probing: returns the slot that holds the _id, or else the free slot where it belongs, and
// the caller tells them apart by a null doc. It needs a slot count that is a power of two for the
// mask, and at least one free slot, or the loop would not end for an absent _id. SlotsFor provides
// both by keeping the table at most half full.
size_t IdTable::Probe(const Value& id, uint64_t hash) const {
  size_t mask = slot_count_ - 1;
  // The mask wraps the walk around the end: with 16 slots, slot 15 is followed by slot 0.
  for (size_t i = Home(hash);; i = (i + 1) & mask) {
    const Slot& s = At(i);
    if (s.doc == nullptr) return i;
    // The _id is read from the document's bytes only when the full hashes match, which spares that
    // work for most neighbours in a run of slots.
    if (s.hash == hash && CompareValues(IdOf(*s.doc), id) == 0) return i;
  }
}

// The same walk as Probe, for a caller that has the hash but not the _id: id is called only when a
// slot's hash matches, so an insert of a new _id usually reads none at all.
template <typename IdFn>
size_t IdTable::ProbeLazy(uint64_t hash, IdFn&& id) const {
  size_t mask = slot_count_ - 1;
  for (size_t i = Home(hash);; i = (i + 1) & mask) {
    const Slot& s = At(i);
    if (s.doc == nullptr) return i;
    if (s.hash == hash && CompareValues(IdOf(*s.doc), id()) == 0) return i;
  }
}

// The copy shares the source's pages, and copied_ is set on both sides so that neither goes on
// writing to a shared chunk in place. The overlay is duplicated at once, since its entries are
// changed directly.
IdTable::IdTable(const IdTable& other)
    : pages_(other.pages_),
      slot_count_(other.slot_count_),
      size_(other.size_),
      shift_(other.shift_),
      copied_(true),
      overlay_(other.overlay_ != nullptr ? std::make_unique<Overlay>(*other.overlay_) : nullptr) {
  // A frozen store's tables are copied by many threads at once: they are marked already.
  if (!other.copied_) other.copied_ = true;
}

// Takes the other table's pages by sharing them, as the copy constructor does. The test before
// setting other.copied_ matters here too: a table that is already marked is not written to, so
// several threads may copy from it.
IdTable& IdTable::operator=(const IdTable& other) {
  if (this == &other) return *this;
  pages_ = other.pages_;
  slot_count_ = other.slot_count_;
  size_ = other.size_;
  shift_ = other.shift_;
  copied_ = true;
  if (!other.copied_) other.copied_ = true;
  overlay_ = other.overlay_ != nullptr ? std::make_unique<Overlay>(*other.overlay_) : nullptr;
  return *this;
}

// From here on the chunks are left as they are and changes go to the overlay, which Find consults
// first. A second call would throw away the changes kept so far, hence the panic.
void IdTable::StartOverlay() {
  if (overlay_ != nullptr) base::Panic("IdTable::StartOverlay: the table has an overlay");
  overlay_ = std::make_unique<Overlay>();
}

// Finds the overlay's entry for an _id; overlay_ must be set. Different _ids may share a hash, so
// each entry under it is compared. An entry with a null doc means the _id was removed, which is
// not the same as getting null back: that says the overlay knows nothing and the chunks decide.
IdTable::Changed* IdTable::Overlaid(const Value& id, uint64_t hash) const {
  auto [at, end] = overlay_->equal_range(hash);
  for (; at != end; ++at) {
    if (CompareValues(at->second.id, id) == 0) return &at->second;
  }
  return nullptr;
}

// Looks past the overlay at the shared chunks alone. The check for no slots has to come first,
// because Probe's mask would wrap around and there would be no page to read.
std::optional<int64_t> IdTable::FindInChunks(const Value& id, uint64_t hash) const {
  if (slot_count_ == 0) return std::nullopt;
  const Slot& s = At(Probe(id, hash));
  if (s.doc == nullptr) return std::nullopt;
  return s.record_id;
}

// Records the new state of an _id in the overlay, a null doc standing for removed. It leaves size_
// alone: the callers know whether the _id was there before and adjust the count.
void IdTable::SetOverlaid(const Value& id, uint64_t hash, int64_t record_id,
                          const StoredDocument* doc) {
  if (Changed* c = Overlaid(id, hash)) {
    c->record_id = record_id;
    c->doc = doc;
    return;
  }
  overlay_->emplace(hash, Changed{id, record_id, doc});
}

// The smallest power of two that is at least 16 and at least twice the entries: 8 entries get 16
// slots, 9 get 32. Keeping half the slots free is what lets Probe stop, and keeps its walks short.
size_t IdTable::SlotsFor(size_t entries) {
  size_t want = 16;
  while (want < entries * 2) want *= 2;
  return want;
}

// Builds empty slots in two levels, pages of up to kPage chunks, so that a copied table can split
// off one page and one chunk instead of everything.
std::shared_ptr<IdTable::Pages> IdTable::NewPages(size_t slots) {
  auto pages = std::make_shared<Pages>();
  // A table smaller than kChunk gets one chunk of just its own size, so a small collection does
  // not pay for a full one. Index arithmetic by kChunk still works, as every slot falls in chunk
  // 0.
  size_t chunk = std::min(slots, kChunk);
  size_t chunks = slots / chunk;
  for (size_t c = 0; c < chunks; c += kPage) {
    auto page = std::make_shared<Page>();
    page->reserve(std::min(kPage, chunks - c));
    for (size_t k = c; k < std::min(chunks, c + kPage); ++k) {
      page->push_back(std::make_shared<Chunk>(chunk));
    }
    pages->push_back(std::move(page));
  }
  return pages;
}

// The slot count a table needs to take n more entries, or 0 when it has enough. With an overlay it
// is 0 as well, because new entries then go there and the chunks do not grow. The result is meant
// for MakeRoom, whose Room is handed back through Reserve.
size_t IdTable::SlotsToReserve(size_t n) const {
  if (overlay_ != nullptr) return 0;
  size_t want = SlotsFor(size_ + n);
  return want > slot_count_ ? want : 0;
}

// Allocates the pages apart from any table, so the costly part of growing can be done before the
// table is touched. Zero slots give an empty Room, which Grow ignores.
IdTable::Room IdTable::MakeRoom(size_t slots) {
  Room room;
  if (slots == 0) return room;
  room.pages_ = NewPages(slots);
  room.slots_ = slots;
  return room;
}

// Makes the table large enough for the given number of entries and places the old ones again; it
// does not shrink. A Room is used only if it has exactly the slots wanted now. If the table has
// changed size class since the Room was made, fresh pages are allocated instead.
void IdTable::Grow(size_t entries, Room* room) {
  size_t want = SlotsFor(entries);
  if (want <= slot_count_) return;
  // The old pages are held here until the end, since the entries are read from them while pages_
  // already names the new ones.
  std::shared_ptr<Pages> old = std::move(pages_);
  if (room != nullptr && room->pages_ != nullptr && room->slots_ == want) {
    pages_ = std::move(room->pages_);
    room->slots_ = 0;
  } else {
    pages_ = NewPages(want);
  }
  slot_count_ = want;
  // Leaves as many top bits of the hash as the slot count has: 1024 slots are 2 to the 10th, so
  // the shift is 54 and 10 bits remain.
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(want));
  copied_ = false;  // the pages and chunks below are this table's alone
  size_t mask = want - 1;
  // The first growth of an empty table has nothing to move.
  if (old == nullptr) return;
  for (const std::shared_ptr<Page>& page : *old) {
    for (const std::shared_ptr<Chunk>& c : *page) {
      for (const Slot& s : *c) {
        if (s.doc == nullptr) continue;
        // The stored hash gives the new home without reading any document. The _ids need no
        // comparing, as the old table held each of them once; the first free slot will do.
        size_t i = Home(s.hash);
        while (At(i).doc != nullptr) i = (i + 1) & mask;
        size_t at = i / kChunk;
        // The new pages and chunks are this table's alone.
        (*(*(*pages_)[at / kPage])[at % kPage])[i % kChunk] = s;
      }
    }
  }
}

// Grows once for n more entries, so that adding them does not rehash the table several times on
// the way.
void IdTable::Reserve(size_t n, Room* room) {
  if (overlay_ == nullptr) Grow(size_ + n, room);
}

size_t IdTable::SharedChunksForTest() const {
  if (pages_ == nullptr) return 0;
  // When the list of pages itself is shared, every chunk below it is shared too, whatever its own
  // count says.
  if (pages_.use_count() > 1) return chunk_count();
  size_t n = 0;
  for (const std::shared_ptr<Page>& page : *pages_) {
    for (const std::shared_ptr<Chunk>& c : *page) {
      // A chunk in a shared page may have a use count of 1, as only the page points to it, so the
      // page's count is looked at as well.
      n += page.use_count() > 1 || c.use_count() > 1 ? 1 : 0;
    }
  }
  return n;
}

// Gives the record id of an _id, or nullopt. The overlay has the last word: an entry there with a
// null doc hides the one still in the chunks.
std::optional<int64_t> IdTable::Find(const Value& id) const {
  if (overlay_ != nullptr) {
    const uint64_t hash = Hash(id);
    if (const Changed* c = Overlaid(id, hash)) {
      return c->doc != nullptr ? std::optional<int64_t>(c->record_id) : std::nullopt;
    }
    return FindInChunks(id, hash);
  }
  // Also covers a table that has no slots yet, which Probe could not handle. The overlay path
  // above cannot rely on this test, because size_ counts overlay entries too and may be above 0
  // while there are no chunks.
  if (size_ == 0) return std::nullopt;
  const Slot& s = At(Probe(id, Hash(id)));
  if (s.doc == nullptr) return std::nullopt;
  return s.record_id;
}

// Enters a document under its own _id and returns false, with the entry already there left
// unchanged, when the _id is taken. The hash must be that of the document's _id. The table keeps
// the bare pointer and reads the _id through it later, so the document must outlive its entry.
bool IdTable::AddDocument(uint64_t hash, int64_t record_id, const StoredDocument* doc) {
  if (overlay_ != nullptr) return AddOverlaid(IdOf(*doc), hash, record_id, doc);
  // Growing comes before probing, because it moves entries and would make the slot index stale.
  GrowFor(size_ + 1);
  // Hashes match again only for a duplicate (or a rare collision): the _id is read each time.
  size_t i = ProbeLazy(hash, [doc] { return IdOf(*doc); });
  if (At(i).doc != nullptr) return false;
  Mutable(i) = Slot{hash, record_id, doc};
  ++size_;
  return true;
}

// The overlay's entry decides when there is one: a live one is a duplicate, a removed one may be
// taken again. Without an entry the chunks decide. Removing an _id and adding it again takes size_
// from 5 to 4 and back to 5.
bool IdTable::AddOverlaid(const Value& id, uint64_t hash, int64_t record_id,
                          const StoredDocument* doc) {
  const Changed* c = Overlaid(id, hash);
  if (c != nullptr ? c->doc != nullptr : FindInChunks(id, hash).has_value()) return false;
  SetOverlaid(id, hash, record_id, doc);
  ++size_;
  return true;
}

// AddDocument for a caller that has the _id at hand and no hash.
bool IdTable::Add(const Value& id, int64_t record_id, const StoredDocument* doc) {
  if (overlay_ != nullptr) return AddOverlaid(id, Hash(id), record_id, doc);
  GrowFor(size_ + 1);
  uint64_t hash = Hash(id);
  size_t i = Probe(id, hash);
  if (At(i).doc != nullptr) return false;
  Mutable(i) = Slot{hash, record_id, doc};
  ++size_;
  return true;
}

// Enters an _id or overwrites what it names, without complaint about a duplicate. Uniqueness has
// to be checked before, as Replace does with CheckUnique.
void IdTable::Set(const Value& id, int64_t record_id, const StoredDocument* doc) {
  if (overlay_ != nullptr) {
    const uint64_t hash = Hash(id);
    const Changed* c = Overlaid(id, hash);
    // The count grows only if the _id was absent, which includes one marked as removed in the
    // overlay.
    if (c != nullptr ? c->doc == nullptr : !FindInChunks(id, hash)) ++size_;
    SetOverlaid(id, hash, record_id, doc);
    return;
  }
  GrowFor(size_ + 1);
  uint64_t hash = Hash(id);
  size_t i = Probe(id, hash);
  if (At(i).doc == nullptr) ++size_;
  Mutable(i) = Slot{hash, record_id, doc};
}

// Removes an _id. With a nonzero record_id it does so only while the entry names that record, so
// an _id that has passed to another record keeps its entry. A record_id of 0 removes whatever is
// there, and an absent _id is ignored.
void IdTable::Remove(const Value& id, int64_t record_id) {
  if (overlay_ != nullptr) {
    const uint64_t hash = Hash(id);
    const Changed* c = Overlaid(id, hash);
    std::optional<int64_t> at =
        c != nullptr ? (c->doc != nullptr ? std::optional<int64_t>(c->record_id) : std::nullopt)
                     : FindInChunks(id, hash);
    if (!at || (record_id != 0 && *at != record_id)) return;
    // The chunks may still hold the _id, so the overlay keeps a marker instead of dropping its
    // entry; otherwise Find would fall through and bring the _id back.
    SetOverlaid(id, hash, 0, nullptr);
    --size_;
    return;
  }
  if (size_ == 0) return;
  size_t i = Probe(id, Hash(id));
  if (At(i).doc == nullptr || (record_id != 0 && At(i).record_id != record_id)) return;
  // Backward-shift deletion: entries after the hole that may live in it move up, so every entry
  // stays reachable from its home without tombstones.
  size_t mask = slot_count_ - 1;
  // With 16 slots and a hole at 3, an entry in slot 5 with home 2 moves to 3, and 5 becomes the
  // hole; one with home 4 stays, as its walk does not cross slot 3. Across the end, with the hole
  // at 14, an entry in slot 1 with home 15 or 0 stays and one with home 14 moves.
  for (size_t j = (i + 1) & mask; At(j).doc != nullptr; j = (j + 1) & mask) {
    size_t home = Home(At(j).hash);
    // Whether home lies cyclically in (i, j]: then the entry at j must stay.
    bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (!stays) {
      Slot moved = At(j);  // a copy: Mutable may let go of the chunk At(j) is in
      Mutable(i) = moved;
      i = j;
    }
  }
  // The hole ends up behind the last entry that moved; clearing it here ends the run of slots for
  // later walks.
  Mutable(i) = Slot{};
  --size_;
}

// A bound that is not set is passed as null, leaving that side open. At most max record ids come
// back, and a max of 0 gives none.
std::vector<int64_t> IdOrder::InRange(const IdRange& range, bool reverse, size_t max) const {
  if (range.Empty() || max == 0) return {};
  return entries_.Between(range.low ? &*range.low : nullptr, range.low_inclusive,
                          range.high ? &*range.high : nullptr, range.high_inclusive, reverse, max);
}

// The namespace is made from db_ and name_, which must be set before it, and it reads options and
// uuid before they are moved into their members. The order of the members' declarations decides
// this, not the order written here. A view's namespace is given no UUID.
Collection::Collection(std::string db, std::string name, Document options, std::string uuid,
                       ChangeLog* log)
    : db_(std::move(db)),
      name_(std::move(name)),
      ns_(MakeNamespace(db_, name_, options.Get("viewOn") != nullptr ? "" : uuid,
                        options.Get("viewOn") != nullptr)),
      options_(std::move(options)),
      uuid_(std::move(uuid)),
      log_(log) {
  // The _id index goes in first and stays first, since DropIndex refuses it; Insert counts on
  // finding it at the front. A view has no indexes, which is why an empty indexes_ elsewhere means
  // there are no _ids to keep.
  if (!is_view()) indexes_.push_back(IdIndex());
  if (Flag(options_, "capped")) {
    capped_ = true;
    if (const Value* size = options_.Get("size")) {
      // The fraction of a given limit is cut off, 4096.7 becoming 4096, and the listed option is
      // rewritten to the number that is enforced.
      max_bytes_ = static_cast<int64_t>(size->AsDouble());
      options_.Set("size", LimitValue(max_bytes_));
    }
    if (const Value* max = options_.Get("max")) {
      // A max of 0 or less sets no limit on documents, as the trimming loops test for a value
      // above 0.
      max_documents_ = static_cast<int64_t>(max->AsDouble());
      options_.Set("max", LimitValue(max_documents_));
    }
  }
}

// Gives up to max records with ids strictly above record_id, in rising order. Passing the last id
// received continues the walk, even if that record has been removed meanwhile.
std::vector<std::pair<int64_t, DocPtr>> Collection::RecordsAfter(int64_t record_id,
                                                                 size_t max) const {
  std::vector<std::pair<int64_t, DocPtr>> out;
  for (auto it = records_.UpperBound(record_id); it != records_.end() && out.size() < max; ++it) {
    out.emplace_back(it->id, it->doc);
  }
  return out;
}

Collection::Collection(const Collection& other, ChangeLog* log) : Collection(other) {
  // The copied member still names the source's log, where this copy's writes must not appear.
  log_ = log;
  // A transaction's copy keeps its records' and _ids' changes apart from what it shares with the
  // store: its writes are committed to the store again from its log, so a copy of each record run
  // and _id chunk they touch would be made only to be dropped at the commit.
  if (log != nullptr && log->keeps_after()) {
    records_.StartOverlay();
    ids_.StartOverlay();
  }
}

// Sends a record's change to one of three places: the run of an uncapped batch, the list of a
// capped one, or straight to the log. A null before means an insert, a null after a removal.
// Within a batch nothing reaches the log until the InsertBatch ends.
void Collection::Report(int64_t record_id, DocPtr before, DocPtr after, ChangeKind kind,
                        std::shared_ptr<const std::vector<std::string>> written) {
  if (log_ == nullptr) return;
  if (batch_run_ != nullptr) {
    // A batch into a collection that is not capped only inserts, one record id after another.
    if (before || !after ||
        (!batch_run_->empty() &&
         record_id != batch_first_id_ + static_cast<int64_t>(batch_run_->size()))) {
      base::Panic("Collection::Report: a batch's change is not the next insert");
    }
    // A run stores no id per document, only the first: if that is 41, the third document is record
    // 43. The check above exists because a gap would give later documents the wrong id.
    if (batch_run_->empty()) batch_first_id_ = record_id;
    batch_run_->push_back(std::move(after));
    return;
  }
  Change change;
  change.ns = ns_;
  change.record_id = record_id;
  change.before = std::move(before);
  change.after = std::move(after);
  change.kind = kind;
  change.written = std::move(written);
  if (batch_changes_ != nullptr) {
    batch_changes_->push_back(std::move(change));
  } else {
    log_->Add(std::move(change));
  }
}

// Makes room in the _id table and the log ahead of n inserts; it changes no contents.
void Collection::ReserveForInserts(size_t n) {
  ids_.Reserve(n);
  if (log_ != nullptr) log_->Reserve(n);
}

// Counts a record's bytes against the slab it views, so CheckSlab can tell how much of the slab is
// in use. Bytes in the batch's own slab go to a plain counter that the end of the batch adds to
// the map in one step, saving a lookup per document.
void Collection::Attach(const StoredDocument& doc) {
  const DocumentSlab* slab = doc.slab();
  if (slab == nullptr) return;
  if (slab == batch_slab_) {
    batch_slab_bytes_ += doc.size();
    ++batch_slab_docs_;
  } else {
    slab_bytes_[slab] += doc.size();
  }
}

// While it lives, the collection's inserts gather in this object; its destructor publishes them.
// The room vector lends its capacity and must come empty, because Report notes the run's first
// record id when it finds the run empty.
Collection::InsertBatch::InsertBatch(Collection& c, size_t n, const DocumentSlab* slab,
                                     std::vector<DocPtr> room, IdTable::Room* id_room)
    : c_(c), run_(std::move(room)) {
  c_.ids_.Reserve(n, id_room);
  // A capped collection may remove old records between inserts, which a run of consecutive inserts
  // cannot express, so it gathers full changes instead.
  if (c_.log_ != nullptr && c_.capped_) {
    changes_ = c_.log_->TakeSpare();
    changes_.reserve(n);
    c_.batch_changes_ = &changes_;
  } else if (c_.log_ != nullptr) {
    run_.reserve(n);
    c_.batch_run_ = &run_;
  }
  // A capped collection removes documents as it inserts, which counts slab bytes at once.
  if (!c_.capped_) c_.batch_slab_ = slab;
  c_.batch_slab_bytes_ = 0;
  c_.batch_slab_docs_ = 0;
}

// Ends the batch: the slab bytes go into the map, the collection's batch pointers are cleared, and
// what was gathered is handed to the log. At most one of changes_ and run_ has something in it, by
// whether the collection is capped.
Collection::InsertBatch::~InsertBatch() {
  if (c_.batch_slab_ != nullptr && c_.batch_slab_bytes_ > 0) {
    c_.slab_bytes_[c_.batch_slab_] += c_.batch_slab_bytes_;
  }
  // The run's images all view the slab when every inserted document was counted against it.
  const DocumentSlab* viewed = c_.batch_slab_docs_ == run_.size() ? c_.batch_slab_ : nullptr;
  c_.batch_slab_ = nullptr;
  c_.batch_slab_bytes_ = 0;
  c_.batch_slab_docs_ = 0;
  c_.batch_changes_ = nullptr;
  c_.batch_run_ = nullptr;
  if (c_.log_ != nullptr && !changes_.empty()) c_.log_->AddAll(std::move(changes_));
  // The slab is named only if every document in the run views it: with 5 of 5 it is passed along,
  // with 4 of 5 viewed is null.
  if (c_.log_ != nullptr && !run_.empty()) {
    c_.log_->AddRun(c_.ns_, c_.batch_first_id_, std::move(run_), viewed);
  }
}

// The counterpart of Attach, for a record about to leave or change its document. Bytes still in
// the batch counter are not seen here, which holds up because a batch that uses that counter only
// inserts.
void Collection::Detach(const StoredDocument& doc) {
  if (const DocumentSlab* slab = doc.slab()) slab_bytes_[slab] -= doc.size();
}

// Lets go of a slab that is mostly unused: when records view less than half of it, each one left
// gets a copy of its own bytes. For a slab of 1000 bytes, 500 in use keep it and 499 give it up.
// The walk covers all records, a cost paid once per slab as its entry is erased. Call it after
// Detach, with the records already updated.
void Collection::CheckSlab(const DocumentSlab* slab) {
  if (slab == nullptr) return;
  auto at = slab_bytes_.find(slab);
  if (at == slab_bytes_.end()) return;
  if (at->second * 2 >= slab->bytes().size()) return;
  slab_bytes_.erase(at);
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    if (it->doc->slab() != slab) continue;
    DocPtr viewing = it->doc;  // kept until the _id index names the copy
    std::span<const uint8_t> b = viewing->bytes();
    DocPtr own = StoredDocument::FromBytes(std::vector<uint8_t>(b.begin(), b.end()));
    // The table compares _ids by reading them from the document it points to, so the entry must be
    // switched to the copy while the old document still exists.
    if (!indexes_.empty()) ids_.Set(IdOf(*own), it->id, own.get());
    records_.SetDoc(it, std::move(own));
  }
}

// Puts a record back to an earlier image, or removes it when doc is null, without reporting to the
// log. CopyAt uses it to undo changes on a copy. Neither uniqueness nor the capped limits are
// checked, since the images come from states the collection has been in.
void Collection::Restore(int64_t record_id, const DocPtr& doc) {
  Touched();
  auto it = records_.Find(record_id);
  const DocumentSlab* left = nullptr;
  if (it != records_.end()) {
    // The index entries are found through the old document, so they go before the record is
    // erased.
    IndexRemove(record_id, *it->doc);
    if (capped_) bytes_ -= static_cast<int64_t>(it->doc->size());
    Detach(*it->doc);
    left = it->doc->slab();
    records_.Erase(it);
  }
  if (doc) {
    IndexAdd(record_id, *doc);
    if (capped_) bytes_ += static_cast<int64_t>(doc->size());
    Attach(*doc);
    // The record returns under its old id, and so to its old place in record order, which Append
    // could not do.
    records_.Insert(record_id, doc);
  }
  CheckSlab(left);
}

std::optional<int64_t> Collection::FindById(const Value& id) const { return ids_.Find(id); }

// Gives the record ids whose _ids lie in the range, in _id order. The order is built on the first
// call, at the cost of a pass over all records; after that IndexAdd and IndexRemove keep it
// current.
std::vector<int64_t> Collection::RecordsInIdRange(const IdRange& range, bool reverse, size_t max) {
  if (indexes_.empty()) return {};
  if (!id_order_.built()) {
    std::vector<std::pair<std::string, int64_t>> keys;
    keys.reserve(records_.size());
    for (const auto& [rid, doc] : records_) keys.emplace_back(OrderedKey(IdOf(*doc)), rid);
    // A collection filled in _id order (generated, restored or copied by ranges) is in order
    // already: one pass tells (10 ms for a million keys, where sorting them took 0.2 s).
    if (!std::is_sorted(keys.begin(), keys.end())) std::sort(keys.begin(), keys.end());
    id_order_.Build(std::move(keys));
    // A frozen copy made before holds the collection without the index, and every transaction
    // copied from it would sort the keys again (a range read of a million unsorted _ids takes
    // 0.2 s): counted as a change, the next transaction freezes the store anew and shares it.
    Touched();
  }
  return id_order_.InRange(range, reverse, max);
}

// Shares the documents in record order without copying their bytes. A later Replace puts another
// pointer into the record, so the list still shows what was there.
std::vector<DocPtr> Collection::Snapshot() const {
  std::vector<DocPtr> out;
  out.reserve(records_.size());
  for (const auto& [id, doc] : records_) out.push_back(doc);
  return out;
}

// Adds up all records each time, because the running total bytes_ is kept for capped collections
// only.
int64_t Collection::DocumentBytes() const {
  int64_t total = 0;
  for (const auto& [id, doc] : records_) total += static_cast<int64_t>(doc->size());
  return total;
}

// The ids are taken up front, so a caller can remove records while going through them; GetStored
// then gives null for one that is gone.
std::vector<int64_t> Collection::RecordIds() const {
  std::vector<int64_t> out;
  out.reserve(records_.size());
  for (const auto& [id, doc] : records_) out.push_back(id);
  return out;
}

// Parses the whole document into a tree on each call. GetStored gives the shared stored form where
// that is enough.
std::optional<Document> Collection::ParseRecord(int64_t record_id) const {
  auto it = records_.Find(record_id);
  if (it == records_.end()) return std::nullopt;
  return it->doc->tree();
}

DocPtr Collection::GetStored(int64_t record_id) const {
  auto it = records_.Find(record_id);
  return it == records_.end() ? nullptr : it->doc;
}

// Key documents keep the pattern's field names so a duplicate-key message can print them. The
// _id index reads its key from the bytes (_id comes first), so writes need no tree for it.
std::optional<Document> Collection::KeyOf(const Index& index, const StoredDocument& stored) const {
  // Here and below, nullopt means that the document has no entry in the index, so it can conflict
  // with no other.
  if (IsIdIndex(index)) {
    Document key;
    key.Append("_id", IdOf(stored));
    return key;
  }
  const Document doc = stored.tree();
  if (index.partial_filter && !Matches(*index.partial_filter, doc)) return std::nullopt;
  Document key;
  bool any_present = false;
  for (const Field& f : index.key.fields()) {
    // A missing field is indexed as null, so under a unique index on a, the documents {} and {a:
    // null} are duplicates.
    const Value* v = LookupPath(doc, f.key);
    any_present = any_present || v != nullptr;
    key.Append(f.key, v != nullptr ? *v : Value::Null());
  }
  // A sparse index leaves out a document only if it has none of the fields. With the pattern {a:
  // 1, b: 1}, {a: 5} is still indexed, as {a: 5, b: null}.
  if (index.sparse && !any_present) return std::nullopt;
  return key;
}

// Builds the error without looking anything up. The pattern and the key also go into the extra
// fields, so a client need not take the message apart.
base::Error Collection::DuplicateKeyError(const Index& index, const Document& key) const {
  std::string message =
      fmt::format("E11000 duplicate key error collection: {} index: {} dup key: {}", ns(),
                  index.name, ToDebugString(key));
  Document extra;
  extra.Append("keyPattern", Value::Doc(index.key)).Append("keyValue", Value::Doc(key));
  return base::MakeError<CommandError>(kDuplicateKey, std::move(message),
                                       std::vector<std::string>{}, std::move(extra));
}

// Returns the first conflict, or null when the document may be written. It must come before
// IndexAdd, which overwrites entries. For a replacement, self names the record being changed,
// whose own keys are no conflict; skip_id is for Insert, which has entered the _id by then.
base::Error Collection::CheckUnique(const StoredDocument& doc, std::optional<int64_t> self,
                                    bool skip_id) const {
  for (const Index& index : indexes_) {
    if (index.prepare_unique && !index.unique) {
      // Keys are not kept for such an index (old duplicates may share one): look at each record.
      std::optional<Document> key = KeyOf(index, doc);
      if (!key) continue;
      // This costs a pass over the collection for each write. Old duplicates may stay, but a write
      // whose key equals another record's is refused.
      for (const auto& [rid, other] : records_) {
        if (self && rid == *self) continue;
        std::optional<Document> k = KeyOf(index, *other);
        if (k && CompareDocuments(*k, *key) == 0) return DuplicateKeyError(index, *key);
      }
      continue;
    }
    if (!index.unique) continue;
    if (IsIdIndex(index)) {
      if (skip_id) continue;
      Value id = IdOf(doc);
      std::optional<int64_t> at = ids_.Find(id);
      // Without the test of self, replacing record 7 and keeping its _id would find record 7 and
      // fail.
      if (at && (!self || *at != *self)) {
        Document key;
        key.Append("_id", std::move(id));
        return DuplicateKeyError(index, key);
      }
      continue;
    }
    std::optional<Document> key = KeyOf(index, doc);
    if (!key) continue;
    std::optional<int64_t> at = index.entries.Find(*key);
    if (at && (!self || *at != *self)) {
      return DuplicateKeyError(index, *key);
    }
  }
  return nullptr;
}

// Enters the document's keys in the unique indexes. Other indexes are definitions only and hold no
// entries, so there is nothing to add for them.
void Collection::IndexAdd(int64_t record_id, const StoredDocument& doc, bool skip_id) {
  for (Index& index : indexes_) {
    if (!index.unique) continue;
    if (IsIdIndex(index)) {
      // The table keeps this address, so doc must be the very object the record will hold, not a
      // temporary copy.
      if (!skip_id) ids_.Set(IdOf(doc), record_id, &doc);
      if (id_order_.built()) id_order_.Add(OrderedKey(IdOf(doc)), record_id);
      continue;
    }
    if (std::optional<Document> key = KeyOf(index, doc)) index.entries.Set(*key, record_id);
  }
}

// The mirror of IndexAdd. It works the keys out again from the document, so it needs the one that
// was indexed, still alive. Passing the record id protects a key that another record has taken
// over.
void Collection::IndexRemove(int64_t record_id, const StoredDocument& doc) {
  for (Index& index : indexes_) {
    if (!index.unique) continue;
    if (IsIdIndex(index)) {
      Value id = IdOf(doc);
      if (id_order_.built()) id_order_.Remove(OrderedKey(id), record_id);
      ids_.Remove(id, record_id);
      continue;
    }
    if (std::optional<Document> key = KeyOf(index, doc)) {
      index.entries.Remove(*key, record_id);
    }
  }
}

base::Error Collection::Insert(Document doc) {
  return Insert(StoredDocument::FromTree(std::move(doc)));
}

// Works out the _id's hash here; a caller that has it already uses the overload below.
base::Error Collection::Insert(DocPtr doc) {
  uint64_t hash = IdTable::Hash(IdOf(*doc));
  return Insert(std::move(doc), hash);
}

// Adds a document under the next record id. A conflict in any unique index leaves the collection
// as it was. In a capped collection the oldest records may then be removed to make room.
base::Error Collection::Insert(DocPtr doc, uint64_t id_hash) {
  // The number is only taken for good once the checks have passed, so a refused insert leaves no
  // gap in the record ids, and a batch's run stays consecutive.
  int64_t id = next_record_id_;
  // The _id is checked and entered in one step (it is checked first, as before the others).
  bool has_id_index = !indexes_.empty();
  if (has_id_index) {
    if (!ids_.AddDocument(id_hash, id, doc.get())) {
      Document dup;
      dup.Append("_id", IdOf(*doc));
      return DuplicateKeyError(indexes_.front(), dup);
    }
  }
  if (base::Error err = CheckUnique(*doc, std::nullopt, /*skip_id=*/true)) {
    // Takes back the _id entered above; it would otherwise point to a document that no record
    // holds.
    if (has_id_index) ids_.Remove(IdOf(*doc), id);
    return err;
  }
  ++next_record_id_;
  IndexAdd(id, *doc, /*skip_id=*/true);
  // The log gets its share of the document before the pointer is moved into the records.
  if (log_ != nullptr) Report(id, nullptr, doc);
  if (capped_) bytes_ += static_cast<int64_t>(doc->size());
  Attach(*doc);
  records_.Append(id, std::move(doc));
  // The lowest record id is the oldest and goes first: with a max of 3, a fourth insert removes
  // the first. One record is kept even if it alone exceeds the byte limit. The removals are
  // reported after the insert that caused them.
  while (capped_ && records_.size() > 1 &&
         (bytes_ > max_bytes_ ||
          (max_documents_ > 0 && static_cast<int64_t>(records_.size()) > max_documents_))) {
    Remove(records_.begin()->id);
  }
  return nullptr;
}

base::Error Collection::Replace(int64_t record_id, Document doc, bool whole,
                                std::shared_ptr<const std::vector<std::string>> written) {
  return Replace(record_id, StoredDocument::FromTree(std::move(doc)), whole, std::move(written));
}

// Gives a record a new document under the same record id. The checks come before any change, so an
// error leaves everything as it was. The old document stays in the record until SetDoc, as the
// index removal, the history image and the slab count read it.
base::Error Collection::Replace(int64_t record_id, DocPtr doc, bool whole,
                                std::shared_ptr<const std::vector<std::string>> written) {
  auto it = records_.Find(record_id);
  if (it == records_.end()) return CmdError(kInternalError, "record vanished during an update");
  // A capped collection keeps each document at its size, so bytes_ needs no adjusting here.
  if (capped_ && doc->size() != it->doc->size()) {
    return CmdError(10003, "Cannot change the size of a document in a capped collection");
  }
  if (base::Error err = CheckUnique(*doc, record_id)) return err;
  // Old keys go out before the new ones come in; the other way round, an unchanged key would be
  // entered and then removed.
  IndexRemove(record_id, *it->doc);
  IndexAdd(record_id, *doc);
  if (log_ != nullptr) {
    Report(record_id, HistoryImage(it->doc), doc, whole ? ChangeKind::kReplace : ChangeKind::kWrite,
           std::move(written));
  }
  Detach(*it->doc);
  Attach(*doc);
  const DocumentSlab* left = it->doc->slab();
  records_.SetDoc(it, std::move(doc));
  CheckSlab(left);
  return nullptr;
}

// Removes a record, or does nothing if it is gone already. The document is needed for its index
// keys, its size and its history image, so erasing it comes after those.
void Collection::Remove(int64_t record_id) {
  auto it = records_.Find(record_id);
  if (it == records_.end()) return;
  IndexRemove(record_id, *it->doc);
  if (capped_) bytes_ -= static_cast<int64_t>(it->doc->size());
  if (log_ != nullptr) Report(record_id, HistoryImage(it->doc), nullptr);
  Detach(*it->doc);
  const DocumentSlab* left = it->doc->slab();
  records_.Erase(it);
  CheckSlab(left);
}

// Changes an option in the index's listing, or drops it when value is not set. Of the options,
// prepareUnique alone also changes how writes are checked; a call without a value turns it off.
void Collection::SetIndexOption(std::string_view name, std::string_view key,
                                std::optional<Value> value) {
  Touched();
  for (Index& index : indexes_) {
    if (index.name != name) continue;
    if (key == "prepareUnique") index.prepare_unique = value && Truthy(*value);
    if (value) {
      index.spec.Set(key, std::move(*value));
    } else {
      index.spec.Remove(key);
    }
  }
}

// Turns an index unique if no two records share a key. The index is changed after the whole
// collection has been examined, so a refusal leaves it as it was. An unknown name, or an index
// that is unique already, is no error.
base::Error Collection::MakeUnique(std::string_view name) {
  Touched();
  for (Index& index : indexes_) {
    if (index.name != name || index.unique) continue;
    std::map<Document, std::vector<int64_t>, KeyLess> seen;
    for (const auto& [rid, doc] : records_) {
      if (std::optional<Document> k = KeyOf(index, *doc)) seen[std::move(*k)].push_back(rid);
    }
    std::vector<Value> violations;
    // Every shared key is collected before returning, so the caller sees all conflicts at once: if
    // records 1 and 4 both have {a: 5}, that gives one entry listing their two _ids.
    for (const auto& [k, rids] : seen) {
      if (rids.size() < 2) continue;
      std::vector<Value> ids;
      for (int64_t rid : rids) ids.push_back(IdOf(*records_.Find(rid)->doc));
      Document v;
      v.Append("ids", Value::Array(std::move(ids)));
      violations.push_back(Value::Doc(std::move(v)));
    }
    if (!violations.empty()) {
      Document extra;
      extra.Append("violations", Value::Array(std::move(violations)));
      return base::MakeError<CommandError>(
          kCannotConvertIndexToUnique,
          "Cannot convert the index to unique. Please resolve conflicting documents before "
          "running collMod again.",
          std::vector<std::string>{}, std::move(extra));
    }
    std::vector<IndexKeys::Entry> keys;
    keys.reserve(seen.size());
    // The map hands out its keys in KeyLess order, and each has exactly one record by now.
    for (auto& [k, rids] : seen) keys.emplace_back(k, rids.front());
    index.entries.Build(std::move(keys));
    index.unique = true;
    index.prepare_unique = false;
    index.spec.Remove("prepareUnique");
    // The listing follows the flags, so it shows unique and no longer prepareUnique.
    index.spec.Set("unique", Value::Bool(true));
  }
  return nullptr;
}

// Rename refuses a collection while one of its indexes is not ready.
void Collection::SetIndexReady(std::string_view name, bool ready) {
  Touched();
  for (Index& index : indexes_) {
    if (index.name == name) index.ready = ready;
  }
}

// Makes an index ordinary again; the _id index is passed over. The entries are cleared because
// IndexAdd and IndexRemove skip such an index, so they would go stale, and MakeUnique builds them
// anew.
void Collection::MakeNonUnique(std::string_view name) {
  Touched();
  for (Index& index : indexes_) {
    if (index.name != name || IsIdIndex(index)) continue;
    index.unique = false;
    index.entries.Clear();
    index.spec.Remove("unique");
  }
}

// Changes the limits that are given and leaves the others. It relies on bytes_, which is counted
// for capped collections only, so it is for those.
void Collection::SetCappedLimits(std::optional<int64_t> max_bytes,
                                 std::optional<int64_t> max_documents) {
  Touched();
  if (max_bytes) {
    max_bytes_ = *max_bytes;
    options_.Set("size", LimitValue(*max_bytes));
  }
  if (max_documents) {
    max_documents_ = *max_documents;
    // A limit of 0 or less lifts the cap on documents, and the listing then shows no max.
    if (*max_documents > 0) {
      options_.Set("max", LimitValue(*max_documents));
    } else {
      options_.Remove("max");
    }
  }
  // A lower limit takes effect at once, by the same rule as in Insert: oldest first, with one
  // record always kept.
  while (records_.size() > 1 &&
         (bytes_ > max_bytes_ ||
          (max_documents_ > 0 && static_cast<int64_t>(records_.size()) > max_documents_))) {
    Remove(records_.begin()->id);
  }
}

// Two indexes may have the same key pattern if their partial filter or collation differs; this
// returns the one created first.
const Index* Collection::FindIndexByKey(const Document& key) const {
  for (const Index& index : indexes_) {
    if (SameKeyPattern(index.key, key)) return &index;
  }
  return nullptr;
}

namespace {

constexpr int32_t kInvalidIndexSpecificationOption = 197;

// The options an index specification may hold; anything else is refused (or, when the command
// asks, dropped).
constexpr std::string_view kIndexOptions[] = {"key",
                                              "name",
                                              "v",
                                              "background",
                                              "unique",
                                              "sparse",
                                              "partialFilterExpression",
                                              "expireAfterSeconds",
                                              "hidden",
                                              "collation",
                                              "prepareUnique",
                                              "weights",
                                              "default_language",
                                              "language_override",
                                              "textIndexVersion",
                                              "2dsphereIndexVersion",
                                              "bits",
                                              "min",
                                              "max",
                                              "wildcardProjection",
                                              "storageEngine"};

// A collation as an index lists it: every setting, the defaults of those not given.
Document FullCollation(const Document& given) {
  // The settings come out in a fixed order whatever order they were given in, and one that is not
  // listed here is left out.
  Document out;
  out.Append("locale", given.Get("locale") != nullptr ? *given.Get("locale") : Value::String(""));
  const std::pair<std::string_view, Value> defaults[] = {
      {"caseLevel", Value::Bool(false)},
      {"caseFirst", Value::String("off")},
      {"strength", Value::Int32(3)},
      {"numericOrdering", Value::Bool(false)},
      {"alternate", Value::String("non-ignorable")},
      {"maxVariable", Value::String("punct")},
      {"normalization", Value::Bool(false)},
      {"backwards", Value::Bool(false)},
      {"version", Value::String("57.1")}};
  for (const auto& [k, v] : defaults) out.Append(k, given.Get(k) != nullptr ? *given.Get(k) : v);
  return out;
}

}  // namespace

// Checks an index specification and rewrites it in one listed form, so that CreateIndex can
// compare two of them. The first loop reads the key pattern and works out the kind of index, the
// second goes through the options. A text index's own options wait until the end, where defaults
// can fill them.
base::Result<Document> NormalizeIndexSpec(const Document& spec, bool ignore_unknown) {
  const Value* key = spec.Get("key");
  const Value* name = spec.Get("name");
  if (key == nullptr || key->type != Type::kDocument || key->doc.empty()) {
    return base::Unexpected(CmdError(kCannotCreateIndex, "Index keys cannot be empty."));
  }
  if (name == nullptr || name->type != Type::kString || name->str.empty()) {
    return base::Unexpected(CmdError(kCannotCreateIndex, "index name must be a non-empty string"));
  }
  std::string type;  // the special kind of the key pattern, if any
  Document listed_key;
  bool fts_added = false;
  Document text_weights;
  for (const Field& f : key->doc.fields()) {
    // A text index's key in its listed form ({..., _fts: "text", _ftsx: 1}, its fields in
    // `weights`), as a copy of a listing gives it, stands for the same index.
    if (f.key == "_ftsx" && fts_added) continue;
    // The listed form names no fields, so their weights come from the weights option alone.
    if (f.key == "_fts" && f.value.type == Type::kString && f.value.str == "text") {
      if (!type.empty() && type != "text") {
        return base::Unexpected(CmdError(
            kCannotCreateIndex, "Can't use more than one index plugin for a single index."));
      }
      type = "text";
      if (!fts_added) {
        listed_key.Append("_fts", Value::String("text")).Append("_ftsx", Value::Int32(1));
        fts_added = true;
      }
      continue;
    }
    if (f.value.type == Type::kString) {
      const std::string& t = f.value.str;
      if (t != "hashed" && t != "2dsphere" && t != "2d" && t != "text") {
        return base::Unexpected(
            CmdError(kCannotCreateIndex, fmt::format("Unknown index plugin '{}'", t)));
      }
      // Number fields may stand beside a special kind, as in {a: "2dsphere", b: 1}, but two
      // different kinds may not share one index.
      if (!type.empty() && type != t) {
        return base::Unexpected(CmdError(
            kCannotCreateIndex, "Can't use more than one index plugin for a single index."));
      }
      type = t;
      if (t == "text") {
        // All text fields shrink to one _fts, _ftsx pair at the place of the first: {a: "text", b:
        // "text"} is listed as {_fts: "text", _ftsx: 1}, with weights {a: 1, b: 1}.
        text_weights.Append(f.key, Value::Int32(1));
        if (!fts_added) {
          listed_key.Append("_fts", Value::String("text")).Append("_ftsx", Value::Int32(1));
          fts_added = true;
        }
        continue;
      }
    } else if (!f.value.IsNumber() || f.value.AsDouble() == 0) {
      // Reached for a direction of 0 and for values such as true or null.
      return base::Unexpected(CmdError(
          kCannotCreateIndex, fmt::format("Values in the index key pattern can only be "
                                          "positive or negative numbers or strings, not {}",
                                          ToDebugString(f.value))));
    }
    if (f.key == "$**" || f.key.ends_with(".$**")) {
      if (key->doc.size() != 1 || !f.value.IsNumber()) {
        return base::Unexpected(
            CmdError(kCannotCreateIndex, "wildcard indexes take one field, with 1 or -1"));
      }
      type = "wildcard";
    }
    listed_key.Append(f.key, f.value);
  }
  if (spec.Get("wildcardProjection") != nullptr && type != "wildcard") {
    return base::Unexpected(CmdError(
        kCannotCreateIndex, "The field 'wildcardProjection' is only allowed in an '$**' index"));
  }
  // v, key and name lead, and the other options follow in the order given.
  Document out;
  out.Append("v", Value::Int32(2))
      .Append("key", Value::Doc(std::move(listed_key)))
      .Append("name", *name);
  for (const Field& f : spec.fields()) {
    // The first three are in place already, with v set to 2 whatever was asked for. background is
    // accepted and then dropped, so it makes no difference between two indexes.
    if (f.key == "key" || f.key == "name" || f.key == "v" || f.key == "background") continue;
    bool known = false;
    for (std::string_view k : kIndexOptions) known = known || f.key == k;
    if (!known) {
      if (ignore_unknown) continue;
      return base::Unexpected(
          CmdError(kInvalidIndexSpecificationOption,
                   fmt::format("The field '{}' is not valid for an index specification. "
                               "Specification: {}",
                               f.key, ToDebugString(spec))));
    }
    if (f.key == "collation") {
      const Value* locale = f.value.type == Type::kDocument ? f.value.doc.Get("locale") : nullptr;
      if (locale == nullptr || locale->type != Type::kString) {
        return base::Unexpected(CmdError(kBadValue, "Missing required field 'locale'"));
      }
      // A collation with the simple locale is left out, which makes the specification equal to one
      // with no collation.
      if (locale->str != "simple") out.Append("collation", Value::Doc(FullCollation(f.value.doc)));
      continue;
    }
    // For any other kind of index, these options are listed as they were given.
    if ((f.key == "weights" || f.key == "default_language" || f.key == "language_override" ||
         f.key == "textIndexVersion") &&
        type == "text") {
      continue;  // listed below, in the text index's order
    }
    out.Append(f.key, f.value);
  }
  if (type == "text") {
    const Value* weights = spec.Get("weights");
    if (weights != nullptr && weights->type == Type::kDocument) {
      // Given weights override the 1 set for each text field and may add fields: {a: "text"} with
      // weights {a: 10, b: 2} lists both.
      for (const Field& w : weights->doc.fields()) text_weights.Set(w.key, w.value);
    }
    auto given = [&](std::string_view k, Value fallback) {
      const Value* v = spec.Get(k);
      return v != nullptr ? *v : fallback;
    };
    out.Append("weights", Value::Doc(std::move(text_weights)))
        .Append("default_language", given("default_language", Value::String("english")))
        .Append("language_override", given("language_override", Value::String("language")))
        .Append("textIndexVersion", given("textIndexVersion", Value::Int32(3)));
  }
  if (type == "2dsphere" && out.Get("2dsphereIndexVersion") == nullptr) {
    out.Append("2dsphereIndexVersion", Value::Int32(3));
  }
  if (type == "hashed" && Flag(spec, "unique")) {
    return base::Unexpected(CmdError(kCannotCreateIndex,
                                     "Currently hashed indexes cannot guarantee uniqueness. Use "
                                     "a regular index."));
  }
  return out;
}

// Adds an index unless an equal one exists, in which case it returns no error and leaves created
// false. A clash in name, key or options is refused. Everything is built in a local Index first,
// so a failure adds none.
base::Error Collection::CreateIndex(const Document& given, bool* created,
                                    bool ignore_unknown_options) {
  Touched();
  *created = false;
  base::Result<Document> normalized = NormalizeIndexSpec(given, ignore_unknown_options);
  if (!normalized) return normalized.error();
  const Document& spec = *normalized;
  const Value* key = spec.Get("key");
  const Value* name = spec.Get("name");
  Index index;
  index.name = name->str;
  index.key = key->doc;
  index.unique = Flag(spec, "unique");
  index.sparse = Flag(spec, "sparse");
  if (const Value* pf = spec.Get("partialFilterExpression")) {
    if (pf->type != Type::kDocument) {
      return CmdError(kTypeMismatch, "partialFilterExpression must be an object");
    }
    // The filter is checked here because KeyOf later runs it on every document it makes a key for.
    if (base::Error err = ValidateFilter(pf->doc)) return err;
    index.partial_filter = pf->doc;
  }
  index.prepare_unique = Flag(spec, "prepareUnique");
  index.spec = spec;
  index.created_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // The options that tell two indexes of one key pattern apart; others may not differ.
  auto distinct = [](const Document& a, const Document& b) {
    for (std::string_view k : {"partialFilterExpression", "collation"}) {
      const Value* x = a.Get(k);
      const Value* y = b.Get(k);
      if ((x == nullptr) != (y == nullptr) || (x != nullptr && !ValuesEqual(*x, *y))) return true;
    }
    return false;
  };
  // The name is left out so that indexes of different names can be compared, and v because it is
  // the same in each normalized specification.
  auto options_of = [](const Document& s) {
    Document o;
    for (const Field& f : s.fields()) {
      if (f.key != "name" && f.key != "v") o.Append(f.key, f.value);
    }
    return EncodeDocument(o);
  };
  for (const Index& existing : indexes_) {
    bool same_key = SameKeyPattern(existing.key, index.key);
    if (existing.name == index.name) {
      if (!same_key) {
        return CmdError(kIndexKeySpecsConflict,
                        fmt::format("An existing index has the same name as the requested index. "
                                    "When index names are not specified, they are auto generated "
                                    "and can cause conflicts. Please refer to our documentation. "
                                    "Requested index: {}, existing index: {}",
                                    ToDebugString(spec), ToDebugString(existing.spec)));
      }
      if (options_of(existing.spec) == options_of(spec)) return nullptr;
      // A request for the _id index by its own name and key succeeds whatever its options, and
      // changes nothing.
      if (IsIdIndex(existing)) return nullptr;
      return CmdError(kIndexOptionsConflict,
                      fmt::format("An equivalent index already exists with the same name but "
                                  "different options. Requested index: {}, existing index: {}",
                                  ToDebugString(spec), ToDebugString(existing.spec)));
    }
    // An equal key under another name is refused unless the partial filter or the collation
    // differs: a plain {a: 1} and an {a: 1} with a partial filter can live side by side.
    if (same_key && !distinct(existing.spec, spec)) {
      if (options_of(existing.spec) == options_of(spec)) {
        return CmdError(
            kIndexOptionsConflict,
            fmt::format("Index already exists with a different name: {}", existing.name));
      }
      return CmdError(kIndexOptionsConflict,
                      fmt::format("An existing index has the same key pattern but different "
                                  "options. Requested index: {}, existing index: {}",
                                  ToDebugString(spec), ToDebugString(existing.spec)));
    }
  }
  // Only a unique index needs entries. They go into the local index, so the first duplicate found
  // returns without a trace in the collection.
  if (index.unique) {
    for (const auto& [rid, doc] : records_) {
      std::optional<Document> k = KeyOf(index, *doc);
      if (!k) continue;
      if (index.entries.Find(*k)) return DuplicateKeyError(index, *k);
      index.entries.Set(std::move(*k), rid);
    }
  }
  // The report reads the specification, so it comes before the index is moved away.
  ReportIndexes(ChangeKind::kCreateIndexes, index.spec);
  indexes_.push_back(std::move(index));
  *created = true;
  return nullptr;
}

void Collection::ReportCatalogChange(ChangeKind kind, Document description) {
  // A private store's copy (a transaction's) reports no catalog changes: they are not its to
  // commit.
  if (log_ == nullptr || log_->keeps_after()) return;
  Change change;
  change.ns = ns_;
  change.kind = kind;
  change.after = StoredDocument::FromTree(std::move(description));
  log_->Add(std::move(change));
}

// The change carries {indexes: [specification]} as its after image, for creating and dropping
// alike.
void Collection::ReportIndexes(ChangeKind kind, const Document& spec) {
  Document description;
  description.Append("indexes", Value::Array({Value::Doc(spec)}));
  ReportCatalogChange(kind, std::move(description));
}

// Refusing _id_ keeps the _id index at the front of indexes_, where Insert expects it.
base::Error Collection::DropIndex(std::string_view name) {
  if (name == "_id_") return CmdError(kInvalidOptions, "cannot drop _id index");
  for (auto it = indexes_.begin(); it != indexes_.end(); ++it) {
    if (it->name == name) {
      // The specification is reported first, as erasing destroys it.
      ReportIndexes(ChangeKind::kDropIndexes, it->spec);
      indexes_.erase(it);
      return nullptr;
    }
  }
  return CmdError(kIndexNotFound, fmt::format("index not found with name [{}]", name));
}

// Looks in this store first, then in the frozen store it was lazily copied from. A collection
// found there is copied in on this first use, so later calls find the store's own version with its
// changes. Null means neither has it.
Collection* Store::GetCollection(std::string_view db, std::string_view coll) {
  auto d = databases_.find(db);
  if (d != databases_.end()) {
    auto c = d->second.collections.find(std::string(coll));
    if (c != d->second.collections.end()) return c->second.get();
  }
  if (lazy_ == nullptr) return nullptr;
  AssumePrivate(lazy_->store);  // changed by no thread: read by many without a lock
  auto fd = lazy_->store.databases_.find(db);
  if (fd == lazy_->store.databases_.end()) return nullptr;
  auto fc = fd->second.collections.find(std::string(coll));
  if (fc == fd->second.collections.end()) return nullptr;
  // The copy reports to this store's log instead of the one the frozen collection was tied to.
  auto copy = std::make_unique<Collection>(*fc->second, &changes_);
  Collection* raw = copy.get();
  databases_[std::string(db)].collections.emplace(std::string(coll), std::move(copy));
  return raw;
}

// Copies nothing yet: it keeps the frozen store alive, and GetCollection takes collections from it
// as they are asked for.
void Store::CopyLazily(std::shared_ptr<const Frozen> frozen) { lazy_ = std::move(frozen); }

// Brings in what has not been copied yet and ends the lazy state; lazy_ must be set. The catalog
// operations need this first: a collection dropped here would otherwise be found in the frozen
// store and come back, and one not yet copied would be missing from databases_.
void Store::CopyEveryLazyNow() {
  std::shared_ptr<const Frozen> frozen = std::move(lazy_);
  AssumePrivate(frozen->store);
  for (const auto& [db, database] : frozen->store.databases_) {
    for (const auto& [name, c] : database.collections) {
      Database& to = databases_[db];
      // A collection asked for already is this store's own, with whatever it changed since.
      if (!to.collections.contains(name)) {
        to.collections.emplace(name, std::make_unique<Collection>(*c, &changes_));
      }
    }
  }
}

// Creates a collection, or refuses when the name is invalid, taken, or in a database that differs
// from an existing one by letter case only. The options are kept as given; the Collection itself
// reads the capped limits from them.
base::Result<Collection*> Store::Create(std::string_view db, std::string_view coll,
                                        const Document& options, std::string uuid) {
  CopyEveryLazy();
  if (base::Error err = ValidateCollectionName(db, coll)) return base::Unexpected(err);
  if (GetCollection(db, coll) != nullptr) {
    return base::Unexpected(
        CmdError(kNamespaceExists, fmt::format("Collection {}.{} already exists.", db, coll)));
  }
  if (!databases_.contains(db)) {
    // Database names are one per letter case: another spelling of an existing one is refused.
    for (const auto& [name, database] : databases_) {
      // Databases with no collections do not count as existing. The comparison goes byte by byte,
      // so "Shop" stands in the way of "shop" while a name of another length cannot.
      if (database.collections.empty() || name.size() != db.size()) continue;
      bool same = true;
      for (size_t i = 0; i < db.size() && same; ++i) {
        same = std::tolower(static_cast<unsigned char>(name[i])) ==
               std::tolower(static_cast<unsigned char>(db[i]));
      }
      if (same) {
        return base::Unexpected(CmdError(
            kDatabaseDifferCase, fmt::format("db already exists with different case already "
                                             "have: [{}] trying to create [{}]",
                                             name, db)));
      }
    }
  }
  auto [it, inserted] = databases_.try_emplace(std::string(db));
  // A given UUID is used only if it is 16 raw bytes; anything else, such as an empty one, gets a
  // new one.
  auto c = std::make_unique<Collection>(std::string(db), std::string(coll), options,
                                        uuid.size() == 16 ? std::move(uuid) : NewUuid(), &changes_);
  Collection* raw = c.get();
  it->second.collections.emplace(std::string(coll), std::move(c));
  // A transaction's private store reports no catalog changes, as in ReportCatalogChange.
  if (!changes_.keeps_after()) {
    Change change;
    change.ns = raw->ns_;
    change.kind = ChangeKind::kCreate;
    change.after = StoredDocument::FromTree(options);
    changes_.Add(std::move(change));
  }
  return raw;
}

base::Result<Collection*> Store::GetOrCreate(std::string_view db, std::string_view coll) {
  if (Collection* c = GetCollection(db, coll)) return c;
  return Create(db, coll, Document());
}

// Removes a collection and reports it. Pointers handed out by GetCollection for it are dead
// afterwards.
base::Error Store::Drop(std::string_view db, std::string_view coll) {
  CopyEveryLazy();
  auto d = databases_.find(db);
  // When the database is missing, c is a mere placeholder. The test below looks at d first and so
  // does not compare it.
  auto c = d == databases_.end() ? decltype(d->second.collections.end()){}
                                 : d->second.collections.find(std::string(coll));
  if (d == databases_.end() || c == d->second.collections.end()) {
    return CmdError(kNamespaceNotFound, "ns not found");
  }
  // The namespace is shared out of the collection before erasing destroys it, because the report
  // still needs it.
  NamespacePtr ns = c->second->ns_;
  d->second.collections.erase(c);
  // A database lasts as long as it has collections.
  if (d->second.collections.empty()) databases_.erase(d);
  LogCatalogChange(ChangeKind::kDrop, std::move(ns));
  return nullptr;
}

// Reports a drop for each collection that is not a view, then one for the database, whose
// namespace has no collection name. A missing database is not an error and reports nothing.
void Store::DropDatabase(std::string_view db) {
  CopyEveryLazy();
  auto d = databases_.find(db);
  if (d == databases_.end()) return;
  for (const auto& [name, c] : d->second.collections) {
    if (!c->is_view()) LogCatalogChange(ChangeKind::kDrop, c->ns_);
  }
  databases_.erase(d);
  LogCatalogChange(ChangeKind::kDropDatabase, MakeNamespace(db, ""));
}

// Gives a collection a new name. The refusals come before any change. Within one database the
// records are kept and only the names change; between databases the work goes to
// RenameAcrossDatabases.
base::Error Store::Rename(std::string_view db, std::string_view coll, std::string_view to_db,
                          std::string_view to_coll, bool drop_target) {
  CopyEveryLazy();
  if (base::Error err = ValidateCollectionName(to_db, to_coll)) return err;
  Collection* source = GetCollection(db, coll);
  if (source == nullptr) return CmdError(kNamespaceNotFound, "Source collection does not exist");
  if (db == to_db && coll == to_coll) {
    return CmdError(kIllegalOperation, "Can't rename a collection to itself");
  }
  for (const Index& index : source->indexes()) {
    if (!index.ready) {
      return CmdError(kIndexBuildInProgress,
                      fmt::format("cannot perform operation: an index build is currently running "
                                  "for collection {}.{}",
                                  db, coll));
    }
  }
  if (db != to_db) {
    if (source->is_view()) {
      return CmdError(kCommandNotSupportedOnView,
                      fmt::format("cannot rename view {}.{} to another database", db, coll));
    }
    // Checked here so that a taken name is refused before a whole collection is copied for
    // nothing.
    if (GetCollection(to_db, to_coll) != nullptr && !drop_target) {
      return CmdError(kNamespaceExists, "target namespace exists");
    }
    return RenameAcrossDatabases(*source, to_db, to_coll, drop_target);
  }
  DocPtr description;
  if (Collection* target = GetCollection(to_db, to_coll)) {
    if (!drop_target) return CmdError(kNamespaceExists, "target namespace exists");
    Document d;
    // The dropped target's UUID goes into the change as a binary value of subtype 4.
    d.Append("dropTarget",
             Value::Binary(4, std::span(reinterpret_cast<const uint8_t*>(target->uuid().data()),
                                        target->uuid().size())));
    description = StoredDocument::FromTree(std::move(d));
    // The rename drops the target itself: its change names the dropped collection, and no
    // drop of its own is reported.
    auto t = databases_.find(to_db);
    t->second.collections.erase(std::string(to_coll));
    if (t->second.collections.empty()) databases_.erase(t);
  }
  auto d = databases_.find(db);
  auto node = d->second.collections.extract(std::string(coll));
  // If this was the last collection, the database entry goes away and the insertion below makes it
  // again, so d must not be used after this line.
  if (d->second.collections.empty()) databases_.erase(d);
  NamespacePtr from = node.mapped()->ns_;
  // The new object shares the records with the old one, which dies with node on return. A pointer
  // to the source taken before the rename is then no longer valid.
  Collection moved(*node.mapped(), &changes_);
  moved.db_ = std::string(to_db);
  moved.name_ = std::string(to_coll);
  // The UUID stays the same through a rename, and so does the mark of a view.
  moved.ns_ = MakeNamespace(to_db, to_coll, from->uuid, from->view);
  databases_[std::string(to_db)].collections.emplace(
      std::string(to_coll), std::make_unique<Collection>(std::move(moved)));
  Change change;
  change.ns = std::move(from);
  change.kind = ChangeKind::kRename;
  change.to = MakeNamespace(to_db, to_coll);
  change.after = std::move(description);
  changes_.Add(std::move(change));
  return nullptr;
}

// A collection cannot move between databases in place: the target database gets a copy under a
// temporary name (its create, its indexes, then an insert per document), the copy is renamed
// within that database onto the target name, dropping the target when there is one, and the
// source is dropped. Those are the changes reported, so a change stream sees only changes each
// of which stays within one database. The copy gets a UUID of its own.
base::Error Store::RenameAcrossDatabases(Collection& source, std::string_view to_db,
                                         std::string_view to_coll, bool drop_target) {
  std::string temp;
  // The first five bytes are used because none of them has bits fixed by NewUuid. Each picks one
  // of 36 characters: a byte of 37 gives remainder 1, which is b. The loop tries again while the
  // name is taken.
  do {
    const std::string bytes = NewUuid();
    temp = "tmp.rename.";
    for (int i = 0; i < 5; ++i) {
      temp += "abcdefghijklmnopqrstuvwxyz0123456789"[static_cast<uint8_t>(bytes[i]) % 36];
    }
  } while (GetCollection(to_db, temp) != nullptr);
  base::Result<Collection*> copy = Create(to_db, temp, source.options());
  if (!copy) return copy.error();
  for (const Index& index : source.indexes()) {
    // Create has already given the copy its _id index.
    if (source.IsIdIndex(index)) continue;
    bool created = false;
    if (base::Error err = (*copy)->CreateIndex(index.spec, &created, true)) {
      (void)Drop(to_db, temp);
      return err;
    }
  }
  for (const DocPtr& doc : source.Snapshot()) {
    // The bytes are copied, so the new collection does not hold on to the slabs of the old one.
    std::span<const uint8_t> b = doc->bytes();
    if (base::Error err =
            (*copy)->Insert(StoredDocument::FromBytes(std::vector<uint8_t>(b.begin(), b.end())))) {
      (void)Drop(to_db, temp);
      return err;
    }
  }
  // The names are copied out because Drop takes views and destroys the collection that owns the
  // strings.
  const std::string from_db = source.db(), from_coll = source.name();
  // Both names are in the same database now, so this takes the direct path in Rename and does not
  // come back here.
  if (base::Error err = Rename(to_db, temp, to_db, to_coll, drop_target)) {
    (void)Drop(to_db, temp);
    return err;
  }
  return Drop(from_db, from_coll);
}

void Store::LogCatalogChange(ChangeKind kind, NamespacePtr ns) {
  Change change;
  change.ns = std::move(ns);
  change.kind = kind;
  changes_.Add(std::move(change));
}

// Puts the collection as it was at time ts into another store by copying the present one and
// undoing what came later. A collection that into already has is left alone, and one that does not
// exist now is left out.
base::Error Store::CopyAt(const Value& ts, std::string_view db, std::string_view coll,
                          Store& into) {
  if (into.GetCollection(db, coll) != nullptr) return nullptr;
  Value oldest = changes_.OldestTime();
  // Before the oldest time in the log some changes are no longer kept, so the state could not be
  // rebuilt in full.
  if (TsBits(ts) < TsBits(oldest)) {
    return CmdError(kSnapshotTooOld,
                    fmt::format("Read timestamp {} is older than the oldest available timestamp.",
                                ToDebugString(ts)));
  }
  Collection* c = GetCollection(db, coll);
  if (c == nullptr) return nullptr;
  auto copy = std::make_unique<Collection>(*c, &into.changes_);
  // A record inserted since has a null before and disappears; a removed one comes back. If a
  // record went from v1 to v2 to v3, v1 must be the last image applied, so its changes have to
  // come newest first.
  for (const Change& change : changes_.ChangesAfter(ts, db, coll)) {
    copy->Restore(change.record_id, change.before);
  }
  into.databases_[std::string(db)].collections.emplace(std::string(coll), std::move(copy));
  return nullptr;
}

// Copies every collection into another store, or nothing at all if there are more than max.
// Counting first is what keeps a refusal from leaving half a copy behind.
bool Store::CopyAllNow(Store& into, size_t max) {
  CopyEveryLazy();
  size_t n = 0;
  for (const auto& [db, database] : databases_) n += database.collections.size();
  if (n > max) return false;
  for (const auto& [db, database] : databases_) {
    if (database.collections.empty()) continue;
    Database& to = into.databases_[db];
    for (const auto& [name, c] : database.collections) {
      to.collections.emplace(name, std::make_unique<Collection>(*c, &into.changes_));
    }
  }
  return true;
}

// Returns a frozen copy of the store that many transactions can share, making a new one only if
// something changed since the last. With more than max collections it returns null and clears the
// kept copy. The copy it displaces goes to the caller through replaced, which is not written when
// the kept one is still good.
std::shared_ptr<const Store::Frozen> Store::Freeze(const Value& now, size_t max,
                                                   std::shared_ptr<const Frozen>* replaced) {
  const uint64_t made = changes_.ChangesMade();
  std::shared_ptr<const Frozen> kept = frozen_.load();
  // An unchanged counter means equal contents, which is why changes that are not logged, such as
  // building the _id order, must still call Touched.
  if (kept != nullptr && kept->made == made) return kept;
  auto frozen = std::make_shared<Frozen>();
  AssumePrivate(frozen->store);  // no other thread has it yet
  std::shared_ptr<const Frozen> made_now;
  if (CopyAllNow(frozen->store, max)) {
    frozen->ts = now;
    frozen->made = made;
    made_now = std::move(frozen);
  }
  *replaced = frozen_.exchange(made_now);
  return made_now;
}

// Returns the kept copy only while it is up to date, and does not make one.
std::shared_ptr<const Store::Frozen> Store::CurrentFrozen() const {
  std::shared_ptr<const Frozen> kept = frozen_.load();
  if (kept == nullptr || kept->made != changes_.ChangesMade()) return nullptr;
  return kept;
}

// The eager counterpart of CopyLazily: every collection is copied at once, each reporting to the
// log of the store it goes into.
void Store::Frozen::CopyInto(Store& into) const {
  AssumePrivate(store);  // changed by no thread: read by many without a lock
  for (const auto& [db, database] : store.databases_) {
    if (database.collections.empty()) continue;
    Database& to = into.databases_[db];
    for (const auto& [name, c] : database.collections) {
      to.collections.emplace(name, std::make_unique<Collection>(*c, &into.changes_));
    }
  }
}

base::Error ValidateDatabaseName(std::string_view db) {
  // Names have 1 to 63 bytes. The zero byte needs its own search, since the list of characters is
  // a C string and ends at its first zero.
  if (db.empty() || db.size() >= 64 || db.find_first_of("/\\. \"$") != std::string_view::npos ||
      db.find('\0') != std::string_view::npos) {
    return CmdError(kInvalidNamespace, fmt::format("Invalid database name: '{}'", db));
  }
  return nullptr;
}

// The database name is checked first, and its error wins. A dot is refused only at the front:
// "a.b" is a valid collection name, ".a" is not.
base::Error ValidateCollectionName(std::string_view db, std::string_view coll) {
  if (base::Error err = ValidateDatabaseName(db)) return err;
  if (coll.empty() || coll.find('$') != std::string_view::npos || coll.front() == '.' ||
      coll.find('\0') != std::string_view::npos) {
    return CmdError(kInvalidNamespace,
                    fmt::format("Invalid namespace specified '{}.{}'", db, coll));
  }
  return nullptr;
}

}  // namespace testcluster
