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
// Thread-safety: none beyond that; the owner (a Collection) is used under its store's lock.

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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
  // documents (and the copy's end lets them go): a transaction's first write to a run pays that
  // in its own collection and again when it commits, so runs stay short.
  static constexpr size_t kRun = 64;
  static constexpr size_t kPage = 64;  // runs

  using Run = std::vector<Record>;
  using Page = std::vector<std::shared_ptr<Run>>;    // none empty; at most kPage runs
  using Pages = std::vector<std::shared_ptr<Page>>;  // none empty

  // Positions in id order; valid until the list next changes (SetDoc excepted) and while the list
  // stays where it is.
  class Iterator {
   public:
    const Record& operator*() const { return (*(*(*list_->pages_)[page_])[run_])[at_]; }
    const Record* operator->() const { return &**this; }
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
      return page_ == o.page_ && run_ == o.run_ && at_ == o.at_;
    }

   private:
    friend class RecordList;
    Iterator(const RecordList* list, size_t page, size_t run, size_t at)
        : list_(list), page_(page), run_(run), at_(at) {}
    const RecordList* list_;
    size_t page_;
    size_t run_;
    size_t at_;
  };

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Iterator begin() const { return {this, 0, 0, 0}; }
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
  size_t page_count() const { return pages_ == nullptr ? 0 : pages_->size(); }
  // The pages' list, this list's own (copied first when shared, made when missing).
  Pages& OwnPages();
  // The run at r of page p, this list's own (its page and the pages' list too).
  Run& Own(size_t p, size_t r);

  std::shared_ptr<Pages> pages_;  // ids rise within and across runs and pages
  size_t size_ = 0;
};

}  // namespace testcluster
