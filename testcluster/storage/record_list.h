// A collection's records: (record id, stored document) pairs in record-id order, kept in sorted
// runs of at most kRun entries, the runs in pages of at most kPage, so appending a record (the
// common write) costs no allocation of its own, a lookup is three binary searches, a removal or an
// insert in the middle shifts one run, and a scan walks contiguous memory.
//
// A copy shares the list of pages: copying a list costs one pointer, and each side copies what a
// change falls in of the pages' list, its page and its run, each only while the other side holds
// it (copy on write), so a change on one side never shows on the other and neither a copy nor a
// change costs what the list holds. A transaction's or a snapshot read's collection is such a
// copy, used under another lock than the original: only the owner counts are shared between them
// (see OwnShared).
//
// A transaction's list keeps its changes apart instead (StartOverlay): the records it sets,
// adds and removes lie in a small map by id over the shared pages, which it never changes, so a
// write costs one entry, not a copy of its run and page. Finding a record by id reads the map and
// then the pages; the first walk (begin, UpperBound) applies the map to the pages, copying what
// it changes as any copy does, and the list goes on as an ordinary one.
//
// Thread-safety: none beyond that; the owner (a Collection) is used under its store's lock. A
// list with an overlay is a private store's (one thread's), so its walks may apply the overlay
// from const calls.

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "testcluster/core/value.h"

namespace testcluster {

// The object p points to, made this holder's alone first: when another holder shares it, p is
// pointed at a copy (made by clone(const T&), which returns a shared_ptr<T>). Holders are copies of
// one structure used under different locks; none changes a shared object, so the copy reads a
// stable one, and when the count says p is alone, the fence orders the other holders' last reads
// (before their release of it) ahead of the changes that follow.
template <typename T, typename Clone>
T& OwnShared(std::shared_ptr<T>& p, Clone&& clone) {
  if (p.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
  } else {
    p = clone(static_cast<const T&>(*p));
  }
  return *p;
}
template <typename T>
T& OwnShared(std::shared_ptr<T>& p) {
  return OwnShared(p, [](const T& v) { return std::make_shared<T>(v); });
}

struct Record {
  int64_t id = 0;
  DocPtr doc;  // never null in a list
};

class RecordList {
 public:
  // A change to a run that a copy shares copies the run, taking a reference to each of its
  // documents (and the copy's end lets them go): a commit's first write to a run a frozen copy
  // shares pays that (a transaction's own collection keeps its writes in an overlay), so runs
  // stay short.
  static constexpr size_t kRun = 64;
  static constexpr size_t kPage = 64;  // runs

  using Run = std::vector<Record>;
  using Page = std::vector<std::shared_ptr<Run>>;    // none empty; at most kPage runs
  using Pages = std::vector<std::shared_ptr<Page>>;  // none empty

  // Positions in id order; valid until the list next changes (SetDoc excepted) and while the list
  // stays where it is.
  class Iterator {
   public:
    const Record& operator*() const {
      return record_ != nullptr ? *record_ : (*(*(*list_->pages_)[page_])[run_])[at_];
    }
    const Record* operator->() const { return &**this; }
    // REQUIRES: not a position Find gave in a list with an overlay (those are not walked).
    Iterator& operator++() {
      const Page& page = *(*list_->pages_)[page_];
      if (++at_ == page[run_]->size()) {
        at_ = 0;
        if (++run_ == page.size()) {
          run_ = 0;
          ++page_;
        }
      }
      return *this;
    }
    bool operator==(const Iterator& o) const {
      return page_ == o.page_ && run_ == o.run_ && at_ == o.at_ && record_ == o.record_;
    }

   private:
    friend class RecordList;
    Iterator(const RecordList* list, size_t page, size_t run, size_t at)
        : list_(list), page_(page), run_(run), at_(at) {}
    // A record found in a list with an overlay: in its map or in the shared pages, which stay
    // where they are while the overlay lasts.
    Iterator(const RecordList* list, const Record* record)
        : list_(list), page_(SIZE_MAX), run_(0), at_(0), record_(record) {}
    const RecordList* list_;
    size_t page_;
    size_t run_;
    size_t at_;
    const Record* record_ = nullptr;
  };

  RecordList() = default;
  // A copy of a list with an overlay applies it first.
  RecordList(const RecordList& other);
  RecordList& operator=(const RecordList& other);
  RecordList(RecordList&&) = default;
  RecordList& operator=(RecordList&&) = default;
  ~RecordList();

  // From now on this list (a transaction's copy) keeps its changes in an overlay over the pages it
  // shares. REQUIRES: no overlay yet.
  void StartOverlay();
  bool has_overlay() const { return overlay_ != nullptr; }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Iterator begin() const {
    Fold();
    return {this, 0, 0, 0};
  }
  // Does not apply an overlay: Find's positions compare with it.
  Iterator end() const { return {this, page_count(), 0, 0}; }

  // The record with this id, or end().
  Iterator Find(int64_t id) const;
  // The first record with an id above id, or end().
  Iterator UpperBound(int64_t id) const;
  // Adds a record after every other. REQUIRES: id above every id in the list; doc not null.
  void Append(int64_t id, DocPtr doc);
  // Adds a record at its place. REQUIRES: no record has this id; doc not null.
  void Insert(int64_t id, DocPtr doc);
  // Removes the record at it (from Find or a walk).
  void Erase(Iterator it);
  // Gives the record at it another document; positions stay valid. REQUIRES: doc not null.
  void SetDoc(Iterator it, DocPtr doc);
  // How many runs this list shares with a copy (or the list it was copied from), directly or
  // through their page or the pages' list: what a change would copy first; of how many.
  size_t SharedRunsForTest() const;
  size_t run_count() const;
  void Reserve(size_t n);

 private:
  // A transaction's changes over the shared pages, by record id: an entry's record has the id's
  // document now, or a null one for a record of the pages removed. `in_pages` says the pages hold
  // the id (so a removal leaves an entry).
  struct Changed {
    Record record;
    bool in_pages = false;
  };
  struct Overlay {
    std::map<int64_t, Changed> changed;
    size_t pages_size = 0;  // the records the pages hold
  };
  size_t page_count() const { return pages_ == nullptr ? 0 : pages_->size(); }
  // Applies the overlay to the pages (copying what it changes) and ends it; nothing without one.
  // The overlay's records stay where they were (retired_), so a position Find gave in it still
  // reads its record, and SetDoc and Erase find such a position's record again in the pages.
  void Fold() const {
    if (overlay_ != nullptr) const_cast<RecordList*>(this)->FoldOverlay();
  }
  void FoldOverlay();
  // Find in the pages alone.
  Iterator FindInPages(int64_t id) const;
  // The pages' list, this list's own (copied first when shared, made when missing).
  Pages& OwnPages();
  // The run at r of page p, this list's own (its page and the pages' list too).
  Run& Own(size_t p, size_t r);

  std::shared_ptr<Pages> pages_;  // ids rise within and across runs and pages
  size_t size_ = 0;
  std::unique_ptr<Overlay> overlay_;  // null but in a transaction's copy, until a walk
  std::unique_ptr<Overlay> retired_;  // the overlay applied
  // The pages an overlay was over, once applied: the _id table's shared slots point at their
  // documents, so they stay held while the list lives.
  std::shared_ptr<const Pages> held_;
};

}  // namespace testcluster
