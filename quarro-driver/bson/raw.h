// Raw, RawArray, RawElement and RawValue: encoded BSON read in place, without decoding it into
// program values. Command replies, change events, resume tokens and stored metadata travel as Raw;
// fields come out with Lookup and the RawValue accessors. All parsing is the raw layer's
// (quarro-driver/bsoncore); these types add ownership and this package's result types.
//
//   bson::Raw reply(std::move(bytes));                   // takes the bytes
//   bson::RawValue ok = reply.Lookup("ok");              // shares reply's buffer
//   if (auto n = ok.AsInt64OK()) ...
//
// Ownership: every wrapper holds its bytes as a span into an immutable shared buffer (RawBuffer).
// Everything derived from a wrapper (looked-up values, elements, nested documents and arrays)
// shares that buffer, so a result stays valid after the wrapper it came from is gone. Hot local
// paths that keep their bytes to themselves use the bsoncore views instead. Texts and the
// program-value results (Binary, Regex, ...) are copies. Nothing changes the bytes, so any number
// of threads may read the same wrappers at once.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/reflect/type.h"
#include "base/time.h"
#include "quarro-driver/bson/decimal128.h"
#include "quarro-driver/bson/objectid.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/element.h"
#include "quarro-driver/bsoncore/value.h"

namespace quarro::bson {

// The immutable buffer that raw wrappers share.
using RawBuffer = std::shared_ptr<const std::vector<uint8_t>>;

// A span into a shared buffer, or the empty view with no buffer. The base of the raw wrappers.
class SharedBytes {
 public:
  SharedBytes() = default;
  // Takes the bytes into a new buffer.
  explicit SharedBytes(std::vector<uint8_t> bytes);
  // REQUIRES: bytes lies within *buffer, or is empty (the process ends otherwise: a span outside
  // the buffer it claims to be kept alive by would dangle).
  SharedBytes(RawBuffer buffer, std::span<const uint8_t> bytes);

  std::span<const uint8_t> bytes() const { return bytes_; }
  const RawBuffer& buffer() const { return buffer_; }

  // Views other bytes of the same buffer, keeping the reference this view holds: a holder that
  // fills view slots over its own buffer again and again moves each slot without touching the
  // buffer's shared count (two atomic operations an assignment would cost). REQUIRES: this view
  // has a buffer and bytes lies within it (the process ends otherwise, as for the constructor).
  void Reseat(std::span<const uint8_t> bytes);
  // The same view, kept alive by `owner` instead of by a count on its buffer: a holder that owns
  // the buffers of many views through one object hands out copies without touching each
  // buffer's count or header. buffer() of the copy is the same buffer. REQUIRES: owner keeps this
  // view's buffer alive as long as the copy and its copies live.
  SharedBytes SharedThrough(std::shared_ptr<const void> owner) const;
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 protected:
  // A view of sub, which lies within bytes(), sharing this buffer.
  SharedBytes Share(std::span<const uint8_t> sub) const { return SharedBytes(buffer_, sub); }

 private:
  RawBuffer buffer_;
  std::span<const uint8_t> bytes_;
};

class Raw;
class RawArray;
class RawElement;

// One value: its type byte and value bytes. The zero RawValue (type 0, no bytes) stands for a
// value that was not found.
class RawValue : public SharedBytes {
 public:
  RawValue() = default;
  RawValue(bson::Type type, SharedBytes bytes) : SharedBytes(std::move(bytes)), type_(type) {}

  bson::Type Type() const { return type_; }
  // The value bytes without type byte or key.
  std::span<const uint8_t> Value() const { return bytes(); }
  // The raw layer's view of the same bytes; it lives as long as this value's buffer.
  bsoncore::Value Core() const { return bsoncore::Value{type_, bytes()}; }

  // Type byte 0 and no bytes.
  bool IsZero() const { return bsoncore::Byte(type_) == 0 && empty(); }
  // The same type byte and the same value bytes.
  bool Equal(const RawValue& other) const { return Core().Equal(other.Core()); }
  // Double, 32-bit and 64-bit integer, decimal128.
  bool IsNumber() const { return Core().IsNumber(); }
  // The value's length checks (nested documents are not walked).
  [[nodiscard]] base::Error Validate() const { return Core().Validate(); }
  // The value's canonical Extended JSON, compact, as the Extended JSON writer writes it (no HTML
  // escaping); the empty text when the bytes cannot be read or the type byte is no type.
  std::string String() const;
  // The raw layer's debug text (bsoncore/text.h).
  std::string DebugString() const { return Core().DebugString(); }

  // Typed accessors. The plain form ends the process (base::Panic) with the raw layer's error on a
  // value of another type or on short bytes; the OK form returns nullopt instead.
  double Double() const { return Core().Double(); }
  std::optional<double> DoubleOK() const { return Core().DoubleOK(); }
  std::string StringValue() const { return Core().StringValue(); }
  std::optional<std::string> StringValueOK() const { return Core().StringValueOK(); }
  Raw Document() const;
  std::optional<Raw> DocumentOK() const;
  RawArray Array() const;
  std::optional<RawArray> ArrayOK() const;
  // The data is copied; the old subtype 0x02 gives its inner data.
  bson::Binary Binary() const;
  std::optional<bson::Binary> BinaryOK() const;
  bson::ObjectID ObjectID() const { return bson::ObjectID(Core().ObjectID()); }
  std::optional<bson::ObjectID> ObjectIDOK() const;
  // True only for the byte 0x01.
  bool Boolean() const { return Core().Boolean(); }
  std::optional<bool> BooleanOK() const { return Core().BooleanOK(); }
  // Milliseconds since the Unix epoch.
  int64_t DateTime() const { return Core().DateTime(); }
  std::optional<int64_t> DateTimeOK() const { return Core().DateTimeOK(); }
  base::Time Time() const { return Core().Time(); }
  std::optional<base::Time> TimeOK() const { return Core().TimeOK(); }
  bson::Regex Regex() const;
  std::optional<bson::Regex> RegexOK() const;
  bson::DBPointer DBPointer() const;
  std::optional<bson::DBPointer> DBPointerOK() const;
  std::string JavaScript() const { return Core().JavaScript(); }
  std::optional<std::string> JavaScriptOK() const { return Core().JavaScriptOK(); }
  std::string Symbol() const { return Core().Symbol(); }
  std::optional<std::string> SymbolOK() const { return Core().SymbolOK(); }
  struct CodeWithScopeParts;
  CodeWithScopeParts CodeWithScope() const;
  std::optional<CodeWithScopeParts> CodeWithScopeOK() const;
  int32_t Int32() const { return Core().Int32(); }
  std::optional<int32_t> Int32OK() const { return Core().Int32OK(); }
  bson::Timestamp Timestamp() const;
  std::optional<bson::Timestamp> TimestampOK() const;
  int64_t Int64() const { return Core().Int64(); }
  std::optional<int64_t> Int64OK() const { return Core().Int64OK(); }
  // Any numeric type but decimal128, by the raw layer's conversions.
  int64_t AsInt64() const { return Core().AsInt64(); }
  std::optional<int64_t> AsInt64OK() const { return Core().AsInt64OK(); }
  double AsFloat64() const { return Core().AsFloat64(); }
  std::optional<double> AsFloat64OK() const { return Core().AsFloat64OK(); }
  bson::Decimal128 Decimal128() const;
  std::optional<bson::Decimal128> Decimal128OK() const;

 private:
  // Views of this value's parts as wrappers sharing its buffer.
  Raw ShareDocument(const bsoncore::Document& doc) const;
  RawArray ShareArray(const bsoncore::Array& array) const;
  CodeWithScopeParts ShareScope(bsoncore::CodeWithScopeParts parts) const;

  bson::Type type_{};
};

// A whole document.
class Raw : public SharedBytes {
 public:
  using SharedBytes::SharedBytes;
  Raw() = default;
  explicit Raw(SharedBytes bytes) : SharedBytes(std::move(bytes)) {}

  bsoncore::Document Core() const { return bsoncore::Document(bytes()); }

  // The raw layer's shallow structural check.
  [[nodiscard]] base::Error Validate() const { return Core().Validate(); }

  // The value at a key path, one key per nesting level (bsoncore::Document::LookupErr).
  template <class... Keys>
  requires(std::is_convertible_v<const Keys&, std::string_view>&&...)
      [[nodiscard]] base::Result<RawValue> LookupErr(const Keys&... keys) const {
    const std::array<std::string_view, sizeof...(Keys)> path = {std::string_view(keys)...};
    return LookupErr(std::span<const std::string_view>(path));
  }
  [[nodiscard]] base::Result<RawValue> LookupErr(std::span<const std::string_view> keys) const;
  // LookupErr with every error dropped: the zero RawValue when missing or unreadable.
  template <class... Keys>
  requires(std::is_convertible_v<const Keys&, std::string_view>&&...) RawValue
      Lookup(const Keys&... keys)
  const { return LookupErr(keys...).value_or(RawValue()); }
  RawValue Lookup(std::span<const std::string_view> keys) const {
    return LookupErr(keys).value_or(RawValue());
  }

  // Every element, each checked; no bytes at all give no elements. On an error only the error.
  [[nodiscard]] base::Result<std::vector<RawElement>> Elements() const;

  // Every value, each checked. On an error the values read before the fault come with it.
  struct ValuesResult;
  [[nodiscard]] ValuesResult Values() const;

  // The element at zero-based position i; bsoncore::ErrOutOfBounds past the end.
  [[nodiscard]] base::Result<RawElement> IndexErr(std::size_t i) const;
  // REQUIRES: i is a valid position of a readable document (else base::Panic with the error).
  RawElement Index(std::size_t i) const;

  // The document's canonical Extended JSON, compact: {"a":{"$numberInt":"1"},"b":true}. The empty
  // text when the bytes cannot be read.
  std::string String() const;
};

// A whole array: a document whose keys are "0", "1", ...
class RawArray : public SharedBytes {
 public:
  using SharedBytes::SharedBytes;
  RawArray() = default;
  explicit RawArray(SharedBytes bytes) : SharedBytes(std::move(bytes)) {}

  bsoncore::Array Core() const { return bsoncore::Array(bytes()); }

  [[nodiscard]] base::Error Validate() const { return Core().Validate(); }
  [[nodiscard]] base::Result<RawValue> IndexErr(std::size_t i) const;
  // REQUIRES: i is a valid position of a readable array (else base::Panic with the error).
  RawValue Index(std::size_t i) const;
  // Every value, each checked. On an error no values, only the error.
  [[nodiscard]] base::Result<std::vector<RawValue>> Values() const;

  // The array's canonical Extended JSON, compact: [{"$numberInt":"1"},true]. The empty text when
  // the bytes cannot be read.
  std::string String() const;
  std::string DebugString() const { return Core().DebugString(); }
};

// One element: type byte, key, value bytes.
class RawElement : public SharedBytes {
 public:
  using SharedBytes::SharedBytes;
  RawElement() = default;
  explicit RawElement(SharedBytes bytes) : SharedBytes(std::move(bytes)) {}

  bsoncore::Element Core() const { return bsoncore::Element(bytes()); }

  // The key; the error-dropping form gives the empty text.
  [[nodiscard]] base::Result<std::string> KeyErr() const { return Core().KeyErr(); }
  std::string Key() const { return Core().Key(); }
  // The value, sharing this element's buffer; the error-dropping form gives the zero RawValue.
  [[nodiscard]] base::Result<RawValue> ValueErr() const;
  RawValue Value() const { return ValueErr().value_or(RawValue()); }

  [[nodiscard]] base::Error Validate() const { return Core().Validate(); }
  std::string DebugString() const { return Core().DebugString(); }
  // The element as a one-member canonical Extended JSON object, {"<key>": <canonical value>}, or
  // "<malformed>" when it cannot be read. A copy; the bytes are not changed.
  std::string String() const;
};

// The parts of a code-with-scope value: the code (a copy) and the scope sharing the buffer.
struct RawValue::CodeWithScopeParts {
  std::string code;
  Raw scope;
};

struct Raw::ValuesResult {
  std::vector<RawValue> values;
  base::Error err;
};

// Raw, RawArray and RawElement are named byte lists to the codecs, RawValue a record; all are
// served by codecs registered for them by exact type.
TANDRY_DESCRIBED(Raw);
TANDRY_DESCRIBED(RawArray);
TANDRY_DESCRIBED(RawElement);
TANDRY_DESCRIBED(RawValue);

}  // namespace quarro::bson
