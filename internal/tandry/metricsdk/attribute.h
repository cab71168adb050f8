// Metric attributes: typed key/value pairs and the ordered, comparable sets of them that identify
// one time series of an instrument. Sets are immutable values; copies may be read from any thread.
//
//   AttributeSet set({String("clientType", "source"), Int64("shard", 3)});
//   set.ToString();   // "clientType=source,shard=3"
//
// MeasurementAttributes merges a few pairs into a shared set for one measurement without copying
// the set: what a measurement with the process-wide attributes plus a side or a phase records.

#pragma once

#include <compare>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tandry::metricsdk {

// One attribute value: text, bool, int64 or float64.
class Value {
 public:
  enum class Type { kString, kBool, kInt64, kFloat64 };

  Value() : v_(std::string()) {}
  explicit Value(std::string s) : v_(std::move(s)) {}
  explicit Value(bool b) : v_(b) {}
  explicit Value(int64_t i) : v_(i) {}
  explicit Value(double d) : v_(d) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  // REQUIRES (each): type() is the matching type.
  const std::string& AsString() const { return std::get<std::string>(v_); }
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt64() const { return std::get<int64_t>(v_); }
  double AsFloat64() const { return std::get<double>(v_); }

  // The natural text form: strings as they are, "true"/"false", decimal integers, and the
  // shortest decimal text that reads back as the same double ("1.5", "1e+06", "NaN", "+Inf").
  std::string Emit() const;

  // Values of different types order by type; doubles order by their bits' total order so NaN
  // sets stay usable as map keys.
  friend bool operator==(const Value& a, const Value& b) { return (a <=> b) == 0; }
  friend std::strong_ordering operator<=>(const Value& a, const Value& b);

 private:
  std::variant<std::string, bool, int64_t, double> v_;
};

struct KeyValue {
  std::string key;
  Value value;

  friend bool operator==(const KeyValue&, const KeyValue&) = default;
  friend std::strong_ordering operator<=>(const KeyValue& a, const KeyValue& b) {
    if (auto c = a.key <=> b.key; c != 0) return c;
    return a.value <=> b.value;
  }
};

KeyValue String(std::string key, std::string value);
KeyValue Bool(std::string key, bool value);
KeyValue Int64(std::string key, int64_t value);
KeyValue Float64(std::string key, double value);

// A set of attributes ordered by key, at most one per key. Two sets with the same pairs are equal
// whatever order they were given in, so a set names one time series.
class AttributeSet {
 public:
  AttributeSet() = default;
  // Sorts by key; when a key repeats, the last pair given for it wins.
  explicit AttributeSet(std::vector<KeyValue> kvs);
  AttributeSet(std::initializer_list<KeyValue> kvs) : AttributeSet(std::vector<KeyValue>(kvs)) {}

  // The pairs in key order. The reference lives as long as the set.
  const std::vector<KeyValue>& attributes() const { return kvs_; }
  size_t size() const { return kvs_.size(); }
  bool empty() const { return kvs_.empty(); }
  // The value for key, or null. The pointer lives as long as the set.
  const Value* Find(std::string_view key) const;

  // "k1=v1,k2=v2" with the values' Emit texts.
  std::string ToString() const;

  friend bool operator==(const AttributeSet&, const AttributeSet&) = default;
  friend std::strong_ordering operator<=>(const AttributeSet& a, const AttributeSet& b) {
    return a.kvs_ <=> b.kvs_;
  }

 private:
  std::vector<KeyValue> kvs_;  // sorted by key, keys unique
};

// The attributes of one measurement: an ordered set, referred to and never copied, with extra
// pairs merged into it by key (an extra replaces the set's pair of the same key; among extras of
// one key the last wins). An instrument looks its time series up through the merged view and
// builds an AttributeSet only for a series it has not seen yet. Immutable; read from any thread.
class MeasurementAttributes {
 public:
  // REQUIRES: base outlives this value (the process-wide attributes live forever).
  explicit MeasurementAttributes(const AttributeSet& base) : base_(&base) {}
  MeasurementAttributes(const AttributeSet& base, std::vector<KeyValue> extras);

  // Calls fn(const KeyValue&) for every pair of the merged view in key order.
  template <class Fn>
  void ForEach(Fn&& fn) const;

  size_t size() const;
  AttributeSet ToSet() const;
  std::string ToString() const { return ToSet().ToString(); }

 private:
  const AttributeSet* base_;      // not owned
  std::vector<KeyValue> extras_;  // sorted by key, keys unique
};

// The order of AttributeSet, between a set and a merged view: equal when they hold the same pairs.
std::strong_ordering Compare(const AttributeSet& a, const MeasurementAttributes& b);

// Orders sets, and finds a set by a merged view without building one (std::map's transparent
// lookup).
struct AttributeSetLess {
  using is_transparent = void;
  bool operator()(const AttributeSet& a, const AttributeSet& b) const { return a < b; }
  bool operator()(const AttributeSet& a, const MeasurementAttributes& b) const {
    return Compare(a, b) < 0;
  }
  bool operator()(const MeasurementAttributes& a, const AttributeSet& b) const {
    return Compare(b, a) > 0;
  }
};

template <class Fn>
void MeasurementAttributes::ForEach(Fn&& fn) const {
  const std::vector<KeyValue>& base = base_->attributes();
  size_t i = 0, j = 0;
  while (i < base.size() || j < extras_.size()) {
    if (j < extras_.size() && (i == base.size() || extras_[j].key <= base[i].key)) {
      if (i < base.size() && extras_[j].key == base[i].key) ++i;  // replaced by the extra
      fn(extras_[j++]);
    } else {
      fn(base[i++]);
    }
  }
}

}  // namespace tandry::metricsdk
