// Metric attributes: typed key/value pairs and the ordered, comparable sets of them that identify
// one time series of an instrument. Sets are immutable values; copies may be read from any thread.
//
//   AttributeSet set({String("clientType", "source"), Int64("shard", 3)});
//   set.ToString();   // "clientType=source,shard=3"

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

}  // namespace tandry::metricsdk
