// An ordered map key -> record id kept in sorted runs of at most kRun entries that copies share,
// as the record list shares its runs (record_list.h): copying one costs one pointer a run, and a
// change on either side copies the run it falls in first while the other holds it (OwnShared). The
// ordered _id index and the unique indexes' keys are such maps.
//
// Thread-safety: as the record list's.

#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "testcluster/storage/record_list.h"

namespace testcluster {

template <typename Key, typename Less>
class SortedRuns {
 public:
  static constexpr size_t kRun = 128;
  using Entry = std::pair<Key, int64_t>;

  bool empty() const { return runs_.empty(); }
  void Clear() { runs_.clear(); }
  // Replaces the entries by these, in ascending order of their keys, each once. Runs start half
  // full, so inserts in the middle seldom split them.
  void Build(std::vector<Entry> sorted) {
    runs_.clear();
    for (size_t i = 0; i < sorted.size(); i += kRun / 2) {
      auto run = std::make_shared<Run>();
      run->reserve(kRun);
      size_t end = std::min(sorted.size(), i + kRun / 2);
      for (size_t k = i; k < end; ++k) run->push_back(std::move(sorted[k]));
      runs_.push_back(std::move(run));
    }
  }
  std::optional<int64_t> Find(const Key& key) const {
    Pos p = Lower(key, false);
    if (!Holds(p, key)) return std::nullopt;
    return (*runs_[p.run])[p.at].second;
  }
  // Sets key -> record_id, adding the key or replacing what it maps to.
  void Set(Key key, int64_t record_id) {
    if (runs_.empty()) {
      runs_.push_back(std::make_shared<Run>());
      runs_.back()->reserve(kRun);
      runs_.back()->push_back(Entry{std::move(key), record_id});
      return;
    }
    Pos p = Lower(key, false);
    if (p.run == runs_.size()) p = {runs_.size() - 1, runs_.back()->size()};  // after every key
    if (Holds(p, key)) {
      Own(p.run)[p.at].second = record_id;
      return;
    }
    Run& run = Own(p.run);
    run.insert(run.begin() + static_cast<std::ptrdiff_t>(p.at), Entry{std::move(key), record_id});
    if (run.size() > kRun) {
      auto upper = std::make_shared<Run>();
      upper->reserve(kRun);
      auto half = run.begin() + static_cast<std::ptrdiff_t>(run.size() / 2);
      upper->assign(std::make_move_iterator(half), std::make_move_iterator(run.end()));
      run.erase(half, run.end());
      runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(p.run) + 1, std::move(upper));
    }
  }
  // Removes key when it maps to record_id.
  void Remove(const Key& key, int64_t record_id) {
    Pos p = Lower(key, false);
    if (!Holds(p, key) || (*runs_[p.run])[p.at].second != record_id) return;
    if (runs_[p.run]->size() == 1) {
      runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(p.run));
      return;
    }
    Run& run = Own(p.run);
    run.erase(run.begin() + static_cast<std::ptrdiff_t>(p.at));
  }
  // The record ids of the keys from low to high (each bound left out unless inclusive, none:
  // unbounded), in key order (descending when reverse), at most max.
  std::vector<int64_t> Between(const Key* low, bool low_inclusive, const Key* high,
                               bool high_inclusive, bool reverse, size_t max) const {
    std::vector<int64_t> out;
    Pos first = Next(low != nullptr ? Lower(*low, !low_inclusive) : Pos{});
    Pos last = Next(high != nullptr ? Lower(*high, high_inclusive) : Pos{runs_.size(), 0});
    auto before = [](Pos a, Pos b) { return a.run < b.run || (a.run == b.run && a.at < b.at); };
    if (!reverse) {
      for (Pos p = first; before(p, last) && out.size() < max;) {
        out.push_back((*runs_[p.run])[p.at].second);
        if (++p.at == runs_[p.run]->size()) p = Pos{p.run + 1, 0};
      }
    } else {
      for (Pos p = last; before(first, p) && out.size() < max;) {
        p = p.at == 0 ? Pos{p.run - 1, runs_[p.run - 1]->size() - 1} : Pos{p.run, p.at - 1};
        out.push_back((*runs_[p.run])[p.at].second);
      }
    }
    return out;
  }
  // How many runs these entries share with a copy (or the entries they were copied from).
  size_t SharedRunsForTest() const {
    size_t n = 0;
    for (const std::shared_ptr<Run>& run : runs_) n += run.use_count() > 1 ? 1 : 0;
    return n;
  }

 private:
  using Run = std::vector<Entry>;
  // A position: the entry at of run run (run == runs_.size() past the last).
  struct Pos {
    size_t run = 0;
    size_t at = 0;
  };
  static bool Below(const Key& a, const Key& b) { return Less()(a, b); }
  // The first entry whose key is at least key (above it when strictly).
  Pos Lower(const Key& key, bool strictly) const {
    auto left_of = [&](const Key& k) { return strictly ? !Below(key, k) : Below(k, key); };
    auto r = std::partition_point(runs_.begin(), runs_.end(), [&](const std::shared_ptr<Run>& run) {
      return left_of(run->back().first);
    });
    if (r == runs_.end()) return {runs_.size(), 0};
    const Run& run = **r;
    auto at = std::partition_point(run.begin(), run.end(),
                                   [&](const Entry& e) { return left_of(e.first); });
    return {static_cast<size_t>(r - runs_.begin()), static_cast<size_t>(at - run.begin())};
  }
  // Whether p names an entry of this key.
  bool Holds(Pos p, const Key& key) const {
    if (p.run == runs_.size() || p.at == runs_[p.run]->size()) return false;
    const Key& k = (*runs_[p.run])[p.at].first;
    return !Below(k, key) && !Below(key, k);
  }
  // p, or the next run's start when p is past its run's end.
  Pos Next(Pos p) const {
    if (p.run < runs_.size() && p.at == runs_[p.run]->size()) return Pos{p.run + 1, 0};
    return p;
  }
  // The run at r, this holder's own (copied first when shared).
  Run& Own(size_t r) {
    return OwnShared(runs_[r], [](const Run& shared) {
      auto own = std::make_shared<Run>();
      own->reserve(std::max(kRun, shared.size()));
      own->assign(shared.begin(), shared.end());
      return own;
    });
  }

  std::vector<std::shared_ptr<Run>> runs_;  // none empty; keys rise within and across runs
};

}  // namespace testcluster
