// A collection's records: (record id, stored document) pairs in record-id order, kept in sorted
// runs of at most kRun entries, so appending a record (the common write) costs no allocation of
// its own, a lookup is two binary searches, a removal or an insert in the middle shifts one run,
// and a scan walks contiguous memory.
//
// Thread-safety: none; the owner (a Collection) is used under its store's lock.

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "testcluster/core/value.h"

namespace testcluster {

struct Record {
  int64_t id = 0;
  DocPtr doc;  // never null in a list
};

class RecordList {
 public:
  static constexpr size_t kRun = 256;

  // Positions in id order; valid until the list next changes (the record a position names may
  // be changed through it).
  class Iterator {
   public:
    Record& operator*() const { return (*runs_)[run_][at_]; }
    Record* operator->() const { return &**this; }
    Iterator& operator++() {
      if (++at_ == (*runs_)[run_].size()) {
        ++run_;
        at_ = 0;
      }
      return *this;
    }
    bool operator==(const Iterator& o) const { return run_ == o.run_ && at_ == o.at_; }

   private:
    friend class RecordList;
    Iterator(std::vector<std::vector<Record>>* runs, size_t run, size_t at)
        : runs_(runs), run_(run), at_(at) {}
    std::vector<std::vector<Record>>* runs_;
    size_t run_;
    size_t at_;
  };

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Iterator begin() { return {&runs_, 0, 0}; }
  Iterator end() { return {&runs_, runs_.size(), 0}; }
  // Read-only walks share the iterator (nothing is changed through them).
  Iterator begin() const { return const_cast<RecordList*>(this)->begin(); }
  Iterator end() const { return const_cast<RecordList*>(this)->end(); }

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
  void Reserve(size_t n) { runs_.reserve(runs_.size() + n / kRun + 1); }

 private:
  // The run whose id range holds id (or where it would go); runs_.size() when past the last.
  size_t RunFor(int64_t id) const;

  std::vector<std::vector<Record>> runs_;  // none empty; ids rise within and across runs
  size_t size_ = 0;
};

}  // namespace testcluster
