/*
 * Keeps records sorted by id in pages of runs, copying before a write just the shared vectors on
 * the path to the changed record. Lookups narrow from page to run to record by comparing last ids,
 * so a run or page that becomes empty has to be dropped at once. While an overlay exists, Find and
 * the mutators work through its map and size_ counts the combined result. The first walk or copy
 * calls Fold, which replays that map onto the pages through the same mutators.
 */
#include "testcluster/storage/record_list.h"

#include <algorithm>

#include "base/panic.h"

namespace testcluster {
namespace {
bool IdBelow(const Record& r, int64_t id) { return r.id < id; }
bool IdAbove(int64_t id, const Record& r) { return id < r.id; }
int64_t LastId(const RecordList::Run& run) { return run.back().id; }
int64_t LastId(const RecordList::Page& page) { return page.back()->back().id; }

// The first of items whose last id is at least id (above it when strictly).
template <typename Items>
size_t FirstEndingAtOrAbove(const Items& items, int64_t id, bool strictly) {
  // Ids rise across items, so those ending too low form a prefix and a binary search finds its
  // end. With items ending at 64 and 128, id 64 gives index 0, or 1 when strictly. An id beyond
  // them all gives items.size().
  auto it = std::partition_point(items.begin(), items.end(), [&](const auto& item) {
    return strictly ? LastId(*item) <= id : LastId(*item) < id;
  });
  return static_cast<size_t>(it - items.begin());
}

std::shared_ptr<RecordList::Run> NewRun() {
  auto run = std::make_shared<RecordList::Run>();
  run->reserve(RecordList::kRun);
  return run;
}
}  // namespace

RecordList::RecordList(const RecordList& other) : RecordList() { *this = other; }

RecordList& RecordList::operator=(const RecordList& other) {
  if (this == &other) return *this;
  // Folded first, so that other's pages hold all its records and sharing one pointer copies the
  // whole list.
  other.Fold();
  pages_ = other.pages_;
  size_ = other.size_;
  held_ = other.held_;
  overlay_.reset();
  retired_.reset();
  return *this;
}

RecordList::~RecordList() = default;

void RecordList::StartOverlay() {
  if (overlay_ != nullptr) base::Panic("RecordList::StartOverlay: the list has an overlay");
  overlay_ = std::make_unique<Overlay>();
  // Kept because size_ moves on with each overlay change. With 100 records, two added and one
  // removed, size_ reads 101; folding starts again from 100 and the replay brings it back to 101.
  overlay_->pages_size = size_;
}

void RecordList::FoldOverlay() {
  // Moving the overlay out leaves overlay_ null, so the calls below take their page branches
  // instead of writing to the map again. Holding the old pages in held_ also makes them shared, so
  // the replay copies what it changes and earlier positions still read their records.
  retired_ = std::move(overlay_);
  // The documents the _id table's shared slots point at stay held with the pages.
  held_ = pages_;
  size_ = retired_->pages_size;
  for (const auto& [id, c] : retired_->changed) {
    // A null document occurs only with in_pages set, since Erase drops the entry of a record that
    // was added in the overlay.
    if (!c.in_pages) {
      Insert(id, c.record.doc);
    } else if (c.record.doc != nullptr) {
      SetDoc(FindInPages(id), c.record.doc);
    } else {
      Erase(FindInPages(id));
    }
  }
}

RecordList::Pages& RecordList::OwnPages() {
  if (pages_ == nullptr) pages_ = std::make_shared<Pages>();
  return OwnShared(pages_);
}

// Ownership must be taken from the top down. A copy shares just the outermost pointer, so a page
// or run can show a count of one while two lists reach it; copying the parent first raises the
// counts of its children and makes the sharing visible.
RecordList::Run& RecordList::Own(size_t p, size_t r) {
  Page& page = OwnShared(OwnPages()[p]);
  return OwnShared(page[r], [](const Run& shared) {
    // Room for a whole run, as a fresh one has, so appends to the copy do not grow it.
    auto own = std::make_shared<Run>();
    own->reserve(std::max(kRun, shared.size()));
    own->assign(shared.begin(), shared.end());
    return own;
  });
}

size_t RecordList::run_count() const {
  Fold();
  size_t n = 0;
  for (size_t p = 0; p < page_count(); ++p) n += (*pages_)[p]->size();
  return n;
}

size_t RecordList::SharedRunsForTest() const {
  Fold();
  if (pages_ == nullptr) return 0;
  if (pages_.use_count() > 1) return run_count();
  size_t n = 0;
  for (const std::shared_ptr<Page>& page : *pages_) {
    for (const std::shared_ptr<Run>& run : *page) {
      n += page.use_count() > 1 || run.use_count() > 1 ? 1 : 0;
    }
  }
  return n;
}

void RecordList::Reserve(size_t n) {
  if (overlay_ != nullptr) return;  // its map takes what comes
  Pages& pages = OwnPages();
  // Makes room for page pointers, not records: n = 10000 gives 10000 / 4096 + 1 = 3 more slots.
  pages.reserve(pages.size() + n / (kRun * kPage) + 1);
}

RecordList::Iterator RecordList::Find(int64_t id) const {
  if (overlay_ == nullptr) return FindInPages(id);
  if (auto c = overlay_->changed.find(id); c != overlay_->changed.end()) {
    return c->second.record.doc != nullptr ? Iterator(this, &c->second.record) : end();
  }
  Iterator at = FindInPages(id);
  // Wrapped as a record pointer, so the position survives a later fold and Erase and SetDoc can
  // tell it must be looked up again. A miss stays a plain end(), since equality compares record_
  // too.
  return at == end() ? at : Iterator(this, &*at);
}

RecordList::Iterator RecordList::FindInPages(int64_t id) const {
  size_t p = pages_ == nullptr ? 0 : FirstEndingAtOrAbove(*pages_, id, false);
  if (p == page_count()) return end();
  const Page& page = *(*pages_)[p];
  size_t r = FirstEndingAtOrAbove(page, id, false);
  const Run& run = *page[r];
  auto at = std::lower_bound(run.begin(), run.end(), id, IdBelow);
  // The chosen run ends at or above id, so a missing id lands on a larger one: looking for 65
  // among 64 and 66 stops at 66.
  if (at == run.end() || at->id != id) return end();
  return {this, p, r, static_cast<size_t>(at - run.begin())};
}

RecordList::Iterator RecordList::UpperBound(int64_t id) const {
  Fold();
  size_t p = pages_ == nullptr ? 0 : FirstEndingAtOrAbove(*pages_, id, true);
  if (p == page_count()) return end();
  const Page& page = *(*pages_)[p];
  size_t r = FirstEndingAtOrAbove(page, id, true);
  const Run& run = *page[r];
  auto at = std::upper_bound(run.begin(), run.end(), id, IdAbove);
  return {this, p, r, static_cast<size_t>(at - run.begin())};
}

void RecordList::Append(int64_t id, DocPtr doc) {
  if (overlay_ != nullptr) {
    auto& changed = overlay_->changed;
    if ((page_count() != 0 && LastId(*pages_->back()) >= id) ||
        (!changed.empty() && changed.rbegin()->first >= id)) {
      base::Panic("RecordList::Append: the id is not above the others");
    }
    changed.emplace_hint(changed.end(), id, Changed{Record{id, std::move(doc)}, false});
    ++size_;
    return;
  }
  if (size_ != 0 && LastId(*pages_->back()) >= id) {
    base::Panic("RecordList::Append: the id is not above the others");
  }
  Pages& pages = OwnPages();
  // A new page starts only when the last one has no room in its last run and no slot for another.
  // Filled by appends alone, a page takes 64 * 64 = 4096 records, and the next one opens a second
  // page.
  bool last_run_full = !pages.empty() && pages.back()->back()->size() == kRun;
  if (pages.empty() || (last_run_full && pages.back()->size() == kPage)) {
    pages.push_back(std::make_shared<Page>());
    pages.back()->reserve(kPage);
  }
  Page& page = OwnShared(pages.back());
  if (page.empty() || page.back()->size() == kRun) page.push_back(NewRun());
  Own(pages.size() - 1, page.size() - 1).push_back(Record{id, std::move(doc)});
  ++size_;
}

void RecordList::Insert(int64_t id, DocPtr doc) {
  if (overlay_ != nullptr) {
    auto& changed = overlay_->changed;
    if (auto c = changed.find(id); c != changed.end()) {
      if (c->second.record.doc != nullptr) base::Panic("RecordList::Insert: the id is taken");
      // in_pages keeps its value: an id removed from the pages and added again must fold as
      // SetDoc, because the pages still hold it.
      c->second.record.doc = std::move(doc);
    } else {
      if (FindInPages(id) != end()) base::Panic("RecordList::Insert: the id is taken");
      changed.emplace(id, Changed{Record{id, std::move(doc)}, false});
    }
    ++size_;
    return;
  }
  size_t p = pages_ == nullptr ? 0 : FirstEndingAtOrAbove(*pages_, id, false);
  if (p == page_count()) return Append(id, std::move(doc));
  size_t r = FirstEndingAtOrAbove(*(*pages_)[p], id, false);
  Run& run = Own(p, r);
  Pages& pages = *pages_;  // Own made the list and the page this list's own
  Page& page = *pages[p];
  auto at = std::lower_bound(run.begin(), run.end(), id, IdBelow);
  if (at != run.end() && at->id == id) base::Panic("RecordList::Insert: the id is taken");
  run.insert(at, Record{id, std::move(doc)});
  ++size_;
  if (run.size() <= kRun) return;
  // Split the full run in two, so a run never holds more than kRun entries; then its page, when
  // that holds more than kPage runs.
  auto upper = NewRun();
  // A run of 65 splits into 32 and 33. The position at is no longer usable after the insert, so
  // the middle is computed afresh.
  auto half = run.begin() + static_cast<std::ptrdiff_t>(run.size() / 2);
  upper->assign(std::make_move_iterator(half), std::make_move_iterator(run.end()));
  run.erase(half, run.end());
  page.insert(page.begin() + static_cast<std::ptrdiff_t>(r) + 1, std::move(upper));
  if (page.size() <= kPage) return;
  auto upper_page = std::make_shared<Page>();
  upper_page->reserve(kPage);
  auto page_half = page.begin() + static_cast<std::ptrdiff_t>(page.size() / 2);
  upper_page->assign(std::make_move_iterator(page_half), std::make_move_iterator(page.end()));
  page.erase(page_half, page.end());
  pages.insert(pages.begin() + static_cast<std::ptrdiff_t>(p) + 1, std::move(upper_page));
}

void RecordList::Erase(Iterator it) {
  if (overlay_ != nullptr) {
    // Copied out first, because the position may point into the very map entry erased below.
    const int64_t id = it->id;
    auto& changed = overlay_->changed;
    if (auto c = changed.find(id); c == changed.end()) {
      changed.emplace(id, Changed{Record{id, nullptr}, true});
    } else if (c->second.in_pages) {
      c->second.record.doc = nullptr;
    } else {
      changed.erase(c);
    }
    --size_;
    return;
  }
  if (it.record_ != nullptr) it = FindInPages(it->id);  // found before the overlay was applied
  Pages& pages = OwnPages();
  Page& page = OwnShared(pages[it.page_]);
  // A run's sole record goes by dropping the run, without copying it first, and an emptied page
  // goes too, as LastId reads back() of both.
  if (page[it.run_]->size() == 1) {
    page.erase(page.begin() + static_cast<std::ptrdiff_t>(it.run_));
    if (page.empty()) pages.erase(pages.begin() + static_cast<std::ptrdiff_t>(it.page_));
  } else {
    Run& run = Own(it.page_, it.run_);
    run.erase(run.begin() + static_cast<std::ptrdiff_t>(it.at_));
  }
  --size_;
}

void RecordList::SetDoc(Iterator it, DocPtr doc) {
  if (overlay_ != nullptr) {
    const int64_t id = it->id;
    auto& changed = overlay_->changed;
    if (auto c = changed.find(id); c != changed.end()) {
      c->second.record.doc = std::move(doc);
    } else {
      changed.emplace(id, Changed{Record{id, std::move(doc)}, true});
    }
    return;
  }
  if (it.record_ != nullptr) it = FindInPages(it->id);  // found before the overlay was applied
  // Own keeps page, run and offset the same when it copies, so the position's indexes still name
  // this record.
  Own(it.page_, it.run_)[it.at_].doc = std::move(doc);
}

}  // namespace testcluster
