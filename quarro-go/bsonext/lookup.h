// Path lookups in ordered documents (DLookup, DContains) and raw documents (RawLookup), with
// typed errors for a path that finds nothing and a value of the wrong kind, and the key remover of
// ordered documents. A path is a list of steps: a text key steps into a document, an integer
// index into an array. Pure functions over their arguments; call from any thread.
//
//   int32_t n;
//   base::Error err = bsonext::DLookup(spec, &n, {"key", "a"});
//   if (base::As<bsonext::KeyPathNotFoundError>(err)) ...

#pragma once

#include <cstdint>
#include <initializer_list>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bson/value.h"

namespace quarrogo::bsonext {

// One step of a path: a key of a document or an index of an array.
using PathStep = std::variant<std::string, int64_t>;
using Path = std::vector<PathStep>;

// "[a, 0, b]": the steps printed one after another, joined by ", ".
std::string PathString(std::span<const PathStep> path);

// A step of the path found nothing. path() runs from the first step up to that one.
class KeyPathNotFoundError final : public base::ErrorImpl {
 public:
  explicit KeyPathNotFoundError(Path path) : path_(std::move(path)) {}
  // "the requested key path does not exist in the given document - path = [a, b]"
  std::string Message() const override;
  std::string_view TypeName() const override { return "bsonext.KeyPathNotFoundError"; }
  const Path& path() const { return path_; }

 private:
  Path path_;
};

// The value at the end of the path is not of the requested kind (a null value never is).
class CannotTypeCastError final : public base::ErrorImpl {
 public:
  CannotTypeCastError(std::string actual_type, std::string wanted_type, Path path,
                      std::string value)
      : actual_type_(std::move(actual_type)),
        wanted_type_(std::move(wanted_type)),
        path_(std::move(path)),
        value_(std::move(value)) {}
  // "the value for the requested path cannot be cast from a `int32` to `string` - path = [a],
  // value = 1"
  std::string Message() const override;
  std::string_view TypeName() const override { return "bsonext.CannotTypeCastError"; }
  const std::string& actual_type() const { return actual_type_; }
  const std::string& wanted_type() const { return wanted_type_; }
  const Path& path() const { return path_; }
  // The found value's text (relaxed Extended JSON).
  const std::string& value() const { return value_; }

 private:
  std::string actual_type_;
  std::string wanted_type_;
  Path path_;
  std::string value_;
};

// The name of a value's type as messages print it: "int32", "int64", "float64", "string",
// "bool", "null", "bson.D", "bson.A", "bson.Binary", ...; a program value held as an Any gives its
// type's name ("int" for a native integer, "float32" for a single-precision float).
std::string ValueTypeName(const quarro::bson::Value& value);

// The value's relaxed Extended JSON text ("1", "\"a\"", {"b":2}); "<nil>" for the empty value.
std::string ValueString(const quarro::bson::Value& value);

namespace internal_lookup {

// Where a walk ended: the document itself (an empty path) or a value inside it.
struct Found {
  const quarro::bson::D* doc = nullptr;
  const quarro::bson::Value* value = nullptr;
};
[[nodiscard]] base::Result<Found> Walk(const quarro::bson::D& doc, std::span<const PathStep> path);

template <class T>
std::string WantedName() {
  namespace bson = quarro::bson;
  if constexpr (std::is_same_v<T, bson::Value>)
    return "interface {}";
  else if constexpr (std::is_same_v<T, int32_t>)
    return "int32";
  else if constexpr (std::is_same_v<T, int64_t>)
    return "int64";
  else if constexpr (std::is_same_v<T, double>)
    return "float64";
  else if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, bson::D>)
    return "bson.D";
  else if constexpr (std::is_same_v<T, bson::A>)
    return "bson.A";
  else if constexpr (std::is_same_v<T, bson::M>)
    return "bson.M";
  else
    return ValueTypeName(bson::Value(T{}));
}

base::Error CastError(const Found& found, std::string wanted, std::span<const PathStep> path);

}  // namespace internal_lookup

// Looks the path up in doc and stores the value in *out when it is a T (T = bson::Value takes any
// value). An empty path finds the document itself. Errors: KeyPathNotFoundError, a step into an
// array that is no integer ("Can't cast key (\"a\") to int"), a step into a value that is neither
// a document nor an array ("Can't look up in string"), or CannotTypeCastError (also for a null
// value, whatever T is). The first of two elements with the same key is found. On an error *out
// is unchanged.
template <class T>
[[nodiscard]] base::Error DLookup(const quarro::bson::D& doc, T* out,
                                  std::span<const PathStep> path) {
  auto found = internal_lookup::Walk(doc, path);
  if (!found) return found.error();
  if (found->value == nullptr) {
    if constexpr (std::is_same_v<T, quarro::bson::D>) {
      *out = doc;
      return nullptr;
    } else if constexpr (std::is_same_v<T, quarro::bson::Value>) {
      *out = quarro::bson::Value(doc);
      return nullptr;
    }
  } else {
    const quarro::bson::Value& v = *found->value;
    const bool is_null = v.IsEmpty() || v.kind() == quarro::bson::Value::Kind::kNull;
    if (!is_null) {
      if constexpr (std::is_same_v<T, quarro::bson::Value>) {
        *out = v;
        return nullptr;
      } else if (const T* typed = v.template As<T>()) {
        *out = *typed;
        return nullptr;
      }
    }
  }
  return internal_lookup::CastError(*found, internal_lookup::WantedName<T>(), path);
}
template <class T>
[[nodiscard]] base::Error DLookup(const quarro::bson::D& doc, T* out,
                                  std::initializer_list<PathStep> path) {
  return DLookup(doc, out, std::span<const PathStep>(path.begin(), path.size()));
}

// True when the path finds a value; false without an error when it finds nothing; false with the
// error of any other failure.
[[nodiscard]] base::Result<bool> DContains(const quarro::bson::D& doc,
                                           std::span<const PathStep> path);
[[nodiscard]] inline base::Result<bool> DContains(const quarro::bson::D& doc,
                                                  std::initializer_list<PathStep> path) {
  return DContains(doc, std::span<const PathStep>(path.begin(), path.size()));
}

// Drops every element whose key is in keys; the rest keep their order in a freshly built D. A
// null doc gives false. Returns whether anything was removed.
bool RemoveKeysFromD(const std::set<std::string, std::less<>>& keys, quarro::bson::D* doc);

// The result of RawLookup: whether the keys found a value, and the decoding or lookup error.
struct RawLookupResult {
  bool found = false;
  base::Error err;
};

namespace internal_lookup {
[[nodiscard]] base::Result<quarro::bson::RawValue> RawFind(const quarro::bson::Raw& doc,
                                                           std::span<const std::string_view> keys,
                                                           bool* found);
}  // namespace internal_lookup

// Looks the keys up in the raw document (descending through documents and arrays) and decodes the
// value into *out with the default registry. Not found: {false, no error}; another lookup failure:
// {false, "failed to look up [a b] in BSON doc: <cause>"}; found: {true, the decoding error}.
template <class T>
[[nodiscard]] RawLookupResult RawLookup(const quarro::bson::Raw& doc, T* out,
                                        std::span<const std::string_view> keys) {
  bool found = false;
  auto value = internal_lookup::RawFind(doc, keys, &found);
  if (!value) return {false, value.error()};
  if (!found) return {false, nullptr};
  return {true, quarro::bson::UnmarshalRawValue(*value, *out)};
}
template <class T>
[[nodiscard]] RawLookupResult RawLookup(const quarro::bson::Raw& doc, T* out,
                                        std::initializer_list<std::string_view> keys) {
  return RawLookup(doc, out, std::span<const std::string_view>(keys.begin(), keys.size()));
}

}  // namespace quarrogo::bsonext
