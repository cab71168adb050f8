/*
 * Implements attribute values, sorted attribute sets and the merged view used for one measurement.
 * Both constructors sort by key and drop repeats, and lookup, merging and comparison all rely on
 * that order. Compare walks a set against a merged view, so a series can be found without building
 * a second set.
 */
#include "internal/tandry/metricsdk/attribute.h"

#include <algorithm>
#include <bit>

#include "base/strconv.h"

namespace tandry::metricsdk {

std::string Value::Emit() const {
  switch (type()) {
    case Type::kString:
      return AsString();
    case Type::kBool:
      return base::FormatBool(AsBool());
    case Type::kInt64:
      return base::FormatInt(AsInt64());
    case Type::kFloat64:
      return base::FormatFloat(AsFloat64(), 'g', -1, 64);
  }
  // Reached only if type() is none of the four cases, since each of them returns.
  return "";
}

std::strong_ordering operator<=>(const Value& a, const Value& b) {
  // The variant index decides first, so Int64 1 sorts before Float64 1.0 with no numeric
  // comparison. The getters below also need equal types, because std::get throws on a mismatch.
  if (a.v_.index() != b.v_.index()) return a.v_.index() <=> b.v_.index();
  if (a.type() == Value::Type::kFloat64) {
    // A total order, so NaN keys neither break the map nor compare equal to everything.
    auto key = [](double d) {
      const int64_t bits = std::bit_cast<int64_t>(d);
      // Negative doubles have the sign bit set and their remaining bits grow with magnitude, so
      // flipping those bits reverses them into numeric order. For example -0.0 becomes -1, just
      // below +0.0 at 0, and the two stay distinct keys.
      return bits < 0 ? bits ^ INT64_MAX : bits;
    };
    return key(a.AsFloat64()) <=> key(b.AsFloat64());
  }
  switch (a.type()) {
    case Value::Type::kString:
      return a.AsString() <=> b.AsString();
    case Value::Type::kBool:
      return a.AsBool() <=> b.AsBool();
    default:
      return a.AsInt64() <=> b.AsInt64();
  }
}

KeyValue String(std::string key, std::string value) {
  return {std::move(key), Value(std::move(value))};
}
KeyValue Bool(std::string key, bool value) { return {std::move(key), Value(value)}; }
KeyValue Int64(std::string key, int64_t value) { return {std::move(key), Value(value)}; }
KeyValue Float64(std::string key, double value) { return {std::move(key), Value(value)}; }

AttributeSet::AttributeSet(std::vector<KeyValue> kvs) : kvs_(std::move(kvs)) {
  // Stable, so among equal keys the input order survives and the last one can be kept.
  std::stable_sort(kvs_.begin(), kvs_.end(),
                   [](const KeyValue& a, const KeyValue& b) { return a.key < b.key; });
  std::vector<KeyValue> unique;
  unique.reserve(kvs_.size());
  for (KeyValue& kv : kvs_) {
    if (!unique.empty() && unique.back().key == kv.key) {
      // Overwrites the earlier pair: b=1, a=2, b=3 sorts to a=2, b=1, b=3 and ends as a=2, b=3.
      unique.back() = std::move(kv);
    } else {
      unique.push_back(std::move(kv));
    }
  }
  kvs_ = std::move(unique);
}

const Value* AttributeSet::Find(std::string_view key) const {
  // The binary search is valid only because the constructor left the keys sorted and unique.
  auto it = std::lower_bound(kvs_.begin(), kvs_.end(), key,
                             [](const KeyValue& kv, std::string_view k) { return kv.key < k; });
  if (it == kvs_.end() || it->key != key) return nullptr;
  return &it->value;
}

std::string AttributeSet::ToString() const {
  std::string out;
  for (const KeyValue& kv : kvs_) {
    if (!out.empty()) out += ',';
    out += kv.key;
    out += '=';
    out += kv.value.Emit();
  }
  return out;
}

MeasurementAttributes::MeasurementAttributes(const AttributeSet& base, std::vector<KeyValue> extras)
    : base_(&base), extras_(std::move(extras)) {
  // Extras are few (one or two), so an insertion sort beats a general one; it is stable, which
  // keeps the last of equal keys last.
  for (size_t i = 1; i < extras_.size(); ++i) {
    // The strict comparison stops at an equal key, which is what makes the sort stable.
    for (size_t k = i; k > 0 && extras_[k].key < extras_[k - 1].key; --k) {
      std::swap(extras_[k], extras_[k - 1]);
    }
  }
  size_t out = 0;
  for (size_t i = 0; i < extras_.size(); ++i) {
    if (out > 0 && extras_[out - 1].key == extras_[i].key) {
      extras_[out - 1] = std::move(extras_[i]);
    } else {
      // The guard avoids moving an element onto itself, which could lose its strings.
      if (out != i) extras_[out] = std::move(extras_[i]);
      ++out;
    }
  }
  // Cuts off the moved-from tail: k=1, k=2, z=1 compacts to k=2, z=1 with out at 2.
  extras_.resize(out);
}

size_t MeasurementAttributes::size() const {
  size_t n = 0;
  // Counted by walking, because an extra that replaces a base pair must not count twice.
  ForEach([&](const KeyValue&) { ++n; });
  return n;
}

AttributeSet MeasurementAttributes::ToSet() const {
  std::vector<KeyValue> kvs;
  kvs.reserve(base_->size() + extras_.size());
  ForEach([&](const KeyValue& kv) { kvs.push_back(kv); });
  return AttributeSet(std::move(kvs));  // already ordered: the sort finds nothing to move
}

// Must agree with the order between two AttributeSets, or map lookups through a merged view would
// miss existing series.
std::strong_ordering Compare(const AttributeSet& a, const MeasurementAttributes& b) {
  const std::vector<KeyValue>& left = a.attributes();
  size_t i = 0;
  std::strong_ordering result = std::strong_ordering::equal;
  b.ForEach([&](const KeyValue& kv) {
    // ForEach cannot be stopped early, so the remaining pairs are skipped once the result is
    // known.
    if (result != 0) return;
    if (i == left.size()) {
      result = std::strong_ordering::less;  // a is a prefix of b
      return;
    }
    result = left[i++] <=> kv;
  });
  // Every merged pair matched but the set has more, so the set is the longer one and sorts after.
  if (result == 0 && i < left.size()) result = std::strong_ordering::greater;
  return result;
}

}  // namespace tandry::metricsdk
