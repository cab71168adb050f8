#include "testcluster/storage/record_list.h"

#include <algorithm>

#include "base/panic.h"

namespace testcluster {
namespace {
bool IdBelow(const Record& r, int64_t id) { return r.id < id; }
bool IdAbove(int64_t id, const Record& r) { return id < r.id; }
}  // namespace

size_t RecordList::RunFor(int64_t id) const {
  auto it =
      std::lower_bound(runs_.begin(), runs_.end(), id,
                       [](const std::vector<Record>& run, int64_t v) { return run.back().id < v; });
  return static_cast<size_t>(it - runs_.begin());
}

RecordList::Iterator RecordList::Find(int64_t id) const {
  size_t r = RunFor(id);
  if (r == runs_.size()) return end();
  const std::vector<Record>& run = runs_[r];
  auto at = std::lower_bound(run.begin(), run.end(), id, IdBelow);
  if (at == run.end() || at->id != id) return end();
  return {const_cast<std::vector<std::vector<Record>>*>(&runs_), r,
          static_cast<size_t>(at - run.begin())};
}

RecordList::Iterator RecordList::UpperBound(int64_t id) const {
  auto r =
      std::upper_bound(runs_.begin(), runs_.end(), id,
                       [](int64_t v, const std::vector<Record>& run) { return v < run.back().id; });
  if (r == runs_.end()) return end();
  auto at = std::upper_bound(r->begin(), r->end(), id, IdAbove);
  return {const_cast<std::vector<std::vector<Record>>*>(&runs_),
          static_cast<size_t>(r - runs_.begin()), static_cast<size_t>(at - r->begin())};
}

void RecordList::Append(int64_t id, DocPtr doc) {
  if (!runs_.empty() && runs_.back().back().id >= id) {
    base::Panic("RecordList::Append: the id is not above the others");
  }
  if (runs_.empty() || runs_.back().size() == kRun) {
    runs_.emplace_back().reserve(kRun);
  }
  runs_.back().push_back(Record{id, std::move(doc)});
  ++size_;
}

void RecordList::Insert(int64_t id, DocPtr doc) {
  size_t r = RunFor(id);
  if (r == runs_.size()) return Append(id, std::move(doc));
  std::vector<Record>& run = runs_[r];
  auto at = std::lower_bound(run.begin(), run.end(), id, IdBelow);
  if (at != run.end() && at->id == id) base::Panic("RecordList::Insert: the id is taken");
  run.insert(at, Record{id, std::move(doc)});
  ++size_;
  if (run.size() > kRun) {
    // Split the full run in two, so a run never holds more than kRun entries.
    std::vector<Record> upper;
    upper.reserve(kRun);
    auto half = run.begin() + static_cast<std::ptrdiff_t>(run.size() / 2);
    upper.assign(std::make_move_iterator(half), std::make_move_iterator(run.end()));
    run.erase(half, run.end());
    runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(r) + 1, std::move(upper));
  }
}

void RecordList::Erase(Iterator it) {
  std::vector<Record>& run = runs_[it.run_];
  run.erase(run.begin() + static_cast<std::ptrdiff_t>(it.at_));
  if (run.empty()) runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(it.run_));
  --size_;
}

}  // namespace testcluster
