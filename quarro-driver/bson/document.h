// The document and array types held as program values: D (an ordered document, a list of E
// elements in insertion order), E (one key and value of a D), M (a document without order) and A
// (an array). Their values are dynamic Values (value.h). Plain values; concurrent reads are safe,
// and a value being changed must not be read at the same time.
//
//   bson::D cmd{{"find", "coll"}, {"limit", int32_t{1}}};
//   bson::M m{{"a", 1.5}};
//   bson::A list{int32_t{1}, "two"};
//
// D and A tell an absent (null) value from an empty one, as a decoded JSON null or an empty
// decoded JSON array needs: `D::Nil()` is absent, `D{}` is empty. Adding an element makes an
// absent value present.

#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/reflect/type.h"
#include "quarro-driver/bson/value.h"

namespace quarro::bson {

// One element of a D.
struct E {
  std::string Key;
  bson::Value Value;

  friend bool operator==(const E&, const E&) = default;
};

class D : public std::vector<E> {
 public:
  using std::vector<E>::vector;
  D() = default;
  D(std::initializer_list<E> elements) : std::vector<E>(elements) {}

  // The absent D.
  static D Nil() {
    D d;
    d.nil_ = true;
    return d;
  }
  bool IsNil() const { return nil_ && empty(); }

  // The compact canonical Extended JSON text (MarshalExtJSON, no HTML escaping); the empty text
  // when the document cannot be encoded (an absent D, a value no codec takes). Defined beside
  // MarshalExtJSON in extjson.cpp: an element may hold any program value, so the text needs the
  // default registry, which stands above the value types.
  std::string String() const;

  // A JSON object with the keys in element order. Each key and each value is followed by a line
  // break, as a streaming JSON encoder writes them ("{\"a\"\n:1\n}"); nested documents come
  // compacted. Keys and strings are escaped with "<", ">" and "&" as \u003c, \u003e, \u0026. A
  // nested M is written with its keys sorted; other values take their ordinary JSON forms. An
  // absent D gives "null". Fails, with no bytes, on a value with no JSON form (a NaN or infinite
  // double, a DateTime outside the years 0..9999).
  [[nodiscard]] base::Result<std::string> MarshalJSON() const;

  // Reads a JSON object into the D, keys in input order, duplicates kept: strings give texts,
  // every number a double, true and false booleans, null an empty Value, objects nested Ds and
  // arrays As (an empty JSON array gives an absent A). "null" makes the D absent. A first token
  // other than "{" fails with a JSONUnmarshalTypeError and leaves the D unchanged; a syntax error
  // (or nesting deeper than 1000) makes it absent. Bytes after the object are not examined.
  [[nodiscard]] base::Error UnmarshalJSON(std::string_view json);

  friend bool operator==(const D& a, const D& b) {
    return a.IsNil() == b.IsNil() &&
           static_cast<const std::vector<E>&>(a) == static_cast<const std::vector<E>&>(b);
  }

 private:
  bool nil_ = false;
};

// A document without order; iterates in key order.
class M : public std::map<std::string, Value> {
 public:
  using std::map<std::string, Value>::map;
  M() = default;

  // The compact canonical Extended JSON text, keys in order; the empty text when the document
  // cannot be encoded.
  std::string String() const;
};

class A : public std::vector<Value> {
 public:
  using std::vector<Value>::vector;
  A() = default;
  A(std::initializer_list<Value> values) : std::vector<Value>(values) {}

  static A Nil() {
    A a;
    a.nil_ = true;
    return a;
  }
  bool IsNil() const { return nil_ && empty(); }

  friend bool operator==(const A& a, const A& b) {
    return a.IsNil() == b.IsNil() &&
           static_cast<const std::vector<Value>&>(a) == static_cast<const std::vector<Value>&>(b);
  }

 private:
  bool nil_ = false;
};

// A D of one element and an A of the given values, each taking what it is given by move. A braced
// list (D{{key, value}}, A{v, w}) copies its elements out of the list, which for a large nested
// tree (a namespace filter of many names) is a deep copy of the whole tree a level.
inline D MakeD(std::string key, Value value) {
  D d;
  d.reserve(1);
  d.push_back(E{std::move(key), std::move(value)});
  return d;
}
template <class... Vs>
A MakeA(Vs&&... values) {
  A a;
  a.reserve(sizeof...(Vs));
  (a.emplace_back(std::forward<Vs>(values)), ...);
  return a;
}

// D::UnmarshalJSON was given JSON whose first value is not an object. Offset is the input offset
// just after that value's first token.
class JSONUnmarshalTypeError final : public base::ErrorImpl {
 public:
  JSONUnmarshalTypeError(std::string value, std::string type, int64_t offset)
      : value_(std::move(value)), type_(std::move(type)), offset_(offset) {}

  // "json: cannot unmarshal <value> into value of type <type>"
  std::string Message() const override;
  std::string_view TypeName() const override { return "quarro::bson::JSONUnmarshalTypeError"; }

  // "string", "number", "bool", "array" or "unknown".
  const std::string& Value() const { return value_; }
  const std::string& Type() const { return type_; }
  int64_t Offset() const { return offset_; }

 private:
  std::string value_;
  std::string type_;
  int64_t offset_;
};

TANDRY_DESCRIBED(E);
TANDRY_DESCRIBED(D);
TANDRY_DESCRIBED(M);
TANDRY_DESCRIBED(A);

}  // namespace quarro::bson
