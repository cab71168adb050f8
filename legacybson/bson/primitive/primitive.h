// The older library's value types for BSON values that have no natural counterpart among program
// types: binary data, date-times, regular expressions, database pointers, code, timestamps, the
// content-less markers, and the document types D (ordered), M (unordered) and A (array). Values of
// any type inside them are held as `reflect::Any`. Plain values, copied on assignment; concurrent
// reads are safe.

#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/reflect/any.h"
#include "base/reflect/type.h"
#include "base/time.h"
#include "legacybson/bson/primitive/decimal128.h"
#include "legacybson/bson/primitive/objectid.h"

namespace legacybson::primitive {

namespace reflect = base::reflect;

struct Binary {
  static constexpr std::string_view kTypeName = "primitive.Binary";
  uint8_t Subtype = 0;
  std::vector<uint8_t> Data;

  bool Equal(const Binary& other) const { return Subtype == other.Subtype && Data == other.Data; }
  bool IsZero() const { return Subtype == 0 && Data.empty(); }
};

// Milliseconds since the Unix epoch.
class DateTime {
 public:
  static constexpr std::string_view kTypeName = "primitive.DateTime";
  constexpr DateTime() = default;
  constexpr explicit DateTime(int64_t ms) : ms_(ms) {}
  constexpr int64_t Milliseconds() const { return ms_; }

  // The instant, in UTC (base::Time has no zones); -1 is 1969-12-31 23:59:59.999.
  base::Time Time() const;
  // The instant as an RFC 3339 JSON string with as many fraction digits as needed
  // ("1970-01-01T00:00:01.5Z"). Fails for a year outside 0..9999.
  [[nodiscard]] base::Result<std::string> MarshalJSON() const;
  // JSON null leaves the value unchanged; otherwise a JSON string holding an RFC 3339 instant,
  // kept to the millisecond (rounded down).
  [[nodiscard]] base::Error UnmarshalJSON(std::string_view json);

  friend constexpr bool operator==(DateTime, DateTime) = default;

 private:
  int64_t ms_ = 0;
};

struct Regex {
  static constexpr std::string_view kTypeName = "primitive.Regex";
  std::string Pattern;
  std::string Options;

  // {"pattern": "<pattern>", "options": "<options>"}, neither escaped.
  std::string String() const;
  bool Equal(const Regex& other) const {
    return Pattern == other.Pattern && Options == other.Options;
  }
  bool IsZero() const { return Pattern.empty() && Options.empty(); }
};

struct DBPointer {
  static constexpr std::string_view kTypeName = "primitive.DBPointer";
  std::string DB;
  ObjectID Pointer;

  // {"db": "<db>", "pointer": "ObjectID("<hex>")"}.
  std::string String() const;
  bool Equal(const DBPointer& other) const { return DB == other.DB && Pointer == other.Pointer; }
  bool IsZero() const { return DB.empty() && Pointer.IsZero(); }
};

struct JavaScript : std::string {
  static constexpr std::string_view kTypeName = "primitive.JavaScript";
  using std::string::string;
  explicit JavaScript(std::string s) : std::string(std::move(s)) {}
};

struct Symbol : std::string {
  static constexpr std::string_view kTypeName = "primitive.Symbol";
  using std::string::string;
  explicit Symbol(std::string s) : std::string(std::move(s)) {}
};

struct CodeWithScope {
  static constexpr std::string_view kTypeName = "primitive.CodeWithScope";
  JavaScript Code;
  reflect::Any Scope;

  // {"code": "<code>", "scope": <scope>}: the code as it is, the scope by its own String when its
  // type has one, else by the short form of ScopeText.
  std::string String() const;
};

struct Timestamp {
  static constexpr std::string_view kTypeName = "primitive.Timestamp";
  uint32_t T = 0;
  uint32_t I = 0;

  bool After(const Timestamp& o) const { return T > o.T || (T == o.T && I > o.I); }
  bool Before(const Timestamp& o) const { return T < o.T || (T == o.T && I < o.I); }
  bool Equal(const Timestamp& o) const { return T == o.T && I == o.I; }
  bool IsZero() const { return T == 0 && I == 0; }
  // 0 when equal, -1 when this one is before o, 1 otherwise.
  int Compare(const Timestamp& o) const { return Equal(o) ? 0 : (Before(o) ? -1 : 1); }
};

struct MinKey {
  static constexpr std::string_view kTypeName = "primitive.MinKey";
  friend constexpr bool operator==(MinKey, MinKey) = default;
};
struct MaxKey {
  static constexpr std::string_view kTypeName = "primitive.MaxKey";
  friend constexpr bool operator==(MaxKey, MaxKey) = default;
};
struct Null {
  static constexpr std::string_view kTypeName = "primitive.Null";
  friend constexpr bool operator==(Null, Null) = default;
};
struct Undefined {
  static constexpr std::string_view kTypeName = "primitive.Undefined";
  friend constexpr bool operator==(Undefined, Undefined) = default;
};

// One member of an ordered document.
struct E {
  static constexpr std::string_view kTypeName = "primitive.E";
  std::string Key;
  reflect::Any Value;
  friend bool operator==(const E&, const E&) = default;
};

// An unordered document. Keys iterate in ascending order.
struct M : std::map<std::string, reflect::Any> {
  static constexpr std::string_view kTypeName = "primitive.M";
  using std::map<std::string, reflect::Any>::map;
};

// An ordered document: its members in insertion order.
struct D : std::vector<E> {
  static constexpr std::string_view kTypeName = "primitive.D";
  using std::vector<E>::vector;

  // The members as an M; a key that occurs twice keeps its last value.
  M Map() const;
};

// An array.
struct A : std::vector<reflect::Any> {
  static constexpr std::string_view kTypeName = "primitive.A";
  using std::vector<reflect::Any>::vector;
};

// The default text of a value of any type: its String when its type declares one, the text of a
// string, boolean or number, "<nil>" for nothing, and the type's display name in braces otherwise.
std::string ScopeText(const reflect::Any& value);

// Run-time descriptions of the types the codecs pick for untyped targets.
TANDRY_DESCRIBED(Binary);
TANDRY_DESCRIBED(DateTime);
TANDRY_DESCRIBED(Regex);
TANDRY_DESCRIBED(DBPointer);
TANDRY_DESCRIBED(JavaScript);
TANDRY_DESCRIBED(Symbol);
TANDRY_DESCRIBED(CodeWithScope);
TANDRY_DESCRIBED(Timestamp);
TANDRY_DESCRIBED(MinKey);
TANDRY_DESCRIBED(MaxKey);
TANDRY_DESCRIBED(Null);
TANDRY_DESCRIBED(Undefined);
TANDRY_DESCRIBED(E);
TANDRY_DESCRIBED(M);
TANDRY_DESCRIBED(D);
TANDRY_DESCRIBED(A);

}  // namespace legacybson::primitive
