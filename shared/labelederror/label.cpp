/*
 * Keeps a set of labels that several threads may share. Methods that read a second set copy it
 * under that set's lock and only then take their own, so a.AddAll(b) running against b.AddAll(a)
 * cannot deadlock.
 */
#include "shared/labelederror/label.h"

namespace shared::labelederror {

LabelSet::LabelSet(std::initializer_list<Label> labels) : labels_(labels) {}

// The class declares its copy operations and so gets no move: std::move into a new LabelSet lands
// here and copies.
LabelSet::LabelSet(const LabelSet& other) : labels_(other.Snapshot()) {}

LabelSet& LabelSet::operator=(const LabelSet& other) {
  if (this == &other) return *this;
  std::set<Label> copy = other.Snapshot();
  base::MutexLock lock(mu_);
  labels_ = std::move(copy);
  return *this;
}

std::set<Label> LabelSet::Snapshot() const {
  base::MutexLock lock(mu_);
  return labels_;
}

void LabelSet::Add(const Label& label) {
  base::MutexLock lock(mu_);
  labels_.insert(label);
}

void LabelSet::Add(const std::vector<Label>& labels) {
  base::MutexLock lock(mu_);
  labels_.insert(labels.begin(), labels.end());
}

void LabelSet::AddAll(const LabelSet& other) {
  if (this == &other) return;
  // Copy first so the two locks are never held together.
  std::set<Label> theirs = other.Snapshot();
  base::MutexLock lock(mu_);
  labels_.insert(theirs.begin(), theirs.end());
}

// The two sets are read one after the other, not at one moment.
LabelSet LabelSet::Union(const LabelSet& other) const {
  LabelSet result(*this);
  result.AddAll(other);
  return result;
}

bool LabelSet::Contains(const Label& label) const {
  base::MutexLock lock(mu_);
  return labels_.contains(label);
}

std::size_t LabelSet::Size() const {
  base::MutexLock lock(mu_);
  return labels_.size();
}

std::vector<Label> LabelSet::Sorted() const {
  std::set<Label> copy = Snapshot();
  return std::vector<Label>(copy.begin(), copy.end());
}

}  // namespace shared::labelederror
