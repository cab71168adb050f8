#include "testcluster/storage/record_list.h"

#include <algorithm>

#include "base/panic.h"

namespace testcluster {
namespace {
bool IdBelow(const Record& r, int64_t id) { return r.id < id; }
bool IdAbove(int64_t id, const Record& r) { return id < r.id; }
}  // namespace

size_t RecordList::RunFor(int64_t id) const {
  auto it = std::lower_bound(
      runs_.begin(), runs_.end(), id,
      [](const std::shared_ptr<Run>& run, int64_t v) { return run->back().id < v; });
  return static_cast<size_t>(it - runs_.begin());
}

RecordList::Run& RecordList::Own(size_t r) {
  return OwnShared(runs_[r], [](const Run& shared) {
    // Room for a whole run, as a fresh one has, so appends to the copy do not grow it.
    auto own = std::make_shared<Run>();
    own->reserve(std::max(kRun, shared.size()));
    own->assign(shared.begin(), shared.end());
    return own;
  });
}

size_t RecordList::SharedRunsForTest() const {
  size_t n = 0;
  for (const std::shared_ptr<Run>& run : runs_) n += run.use_count() > 1 ? 1 : 0;
  return n;
}

RecordList::Iterator RecordList::Find(int64_t id) const {
  size_t r = RunFor(id);
  if (r == runs_.size()) return end();
  const Run& run = *runs_[r];
  auto at = std::lower_bound(run.begin(), run.end(), id, IdBelow);
  if (at == run.end() || at->id != id) return end();
  return {&runs_, r, static_cast<size_t>(at - run.begin())};
}

RecordList::Iterator RecordList::UpperBound(int64_t id) const {
  auto r = std::upper_bound(
      runs_.begin(), runs_.end(), id,
      [](int64_t v, const std::shared_ptr<Run>& run) { return v < run->back().id; });
  if (r == runs_.end()) return end();
  const Run& run = **r;
  auto at = std::upper_bound(run.begin(), run.end(), id, IdAbove);
  return {&runs_, static_cast<size_t>(r - runs_.begin()), static_cast<size_t>(at - run.begin())};
}

void RecordList::Append(int64_t id, DocPtr doc) {
  if (!runs_.empty() && runs_.back()->back().id >= id) {
    base::Panic("RecordList::Append: the id is not above the others");
  }
  if (runs_.empty() || runs_.back()->size() == kRun) {
    runs_.push_back(std::make_shared<Run>());
    runs_.back()->reserve(kRun);
  }
  Own(runs_.size() - 1).push_back(Record{id, std::move(doc)});
  ++size_;
}

void RecordList::Insert(int64_t id, DocPtr doc) {
  size_t r = RunFor(id);
  if (r == runs_.size()) return Append(id, std::move(doc));
  Run& run = Own(r);
  auto at = std::lower_bound(run.begin(), run.end(), id, IdBelow);
  if (at != run.end() && at->id == id) base::Panic("RecordList::Insert: the id is taken");
  run.insert(at, Record{id, std::move(doc)});
  ++size_;
  if (run.size() > kRun) {
    // Split the full run in two, so a run never holds more than kRun entries.
    auto upper = std::make_shared<Run>();
    upper->reserve(kRun);
    auto half = run.begin() + static_cast<std::ptrdiff_t>(run.size() / 2);
    upper->assign(std::make_move_iterator(half), std::make_move_iterator(run.end()));
    run.erase(half, run.end());
    runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(r) + 1, std::move(upper));
  }
}

void RecordList::Erase(Iterator it) {
  if (runs_[it.run_]->size() == 1) {
    runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(it.run_));
  } else {
    Run& run = Own(it.run_);
    run.erase(run.begin() + static_cast<std::ptrdiff_t>(it.at_));
  }
  --size_;
}

void RecordList::SetDoc(Iterator it, DocPtr doc) { Own(it.run_)[it.at_].doc = std::move(doc); }

}  // namespace testcluster
