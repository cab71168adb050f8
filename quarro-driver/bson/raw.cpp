#include "quarro-driver/bson/raw.h"

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/panic.h"
#include "base/reflect/describe.h"
#include "quarro-driver/bson/copier.h"
#include "quarro-driver/bson/extjson_writer.h"

namespace quarro::bson {
namespace {

// The text forms are canonical Extended JSON without HTML escaping, the same text the rest of the
// system writes for BSON, produced by the Extended JSON writer through the copier. The copier
// walks nesting on a heap stack bounded at kMaxCopyDepth levels, so hostile depth costs no thread
// stack; deeper input counts as unreadable. nullopt when the bytes cannot be read.
std::optional<std::string> CanonicalDocumentText(std::span<const uint8_t> doc) {
  ExtJSONValueWriter vw(nullptr, /*canonical=*/true, /*escape_html=*/false);
  if (base::Error err = CopyDocumentFromBytes(vw, doc)) return std::nullopt;
  return std::string(vw.Text());
}

// A lone value has no document around it: the writer renders it bare, without key or separator.
std::optional<std::string> CanonicalValueText(bson::Type t, std::span<const uint8_t> data) {
  ExtJSONValueWriter vw(nullptr, /*canonical=*/true, /*escape_html=*/false);
  auto value = vw.WriteLoneValue();
  if (!value) return std::nullopt;
  if (base::Error err = CopyValueFromBytes(**value, t, data)) return std::nullopt;
  const std::optional<std::string_view> text = vw.LoneValueText();
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace

SharedBytes::SharedBytes(std::vector<uint8_t> bytes)
    : buffer_(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))), bytes_(*buffer_) {}

SharedBytes::SharedBytes(RawBuffer buffer, std::span<const uint8_t> bytes)
    : buffer_(std::move(buffer)), bytes_(bytes) {
  const bool inside = buffer_ ? base::Within(bytes_, *buffer_) : bytes_.empty();
  if (!inside) base::Panic("raw BSON view lies outside the buffer that should keep it alive");
}

void SharedBytes::Reseat(std::span<const uint8_t> bytes) {
  if (!buffer_ || !base::Within(bytes, *buffer_)) {
    base::Panic("raw BSON view lies outside the buffer that should keep it alive");
  }
  bytes_ = bytes;
}

SharedBytes SharedBytes::SharedThrough(std::shared_ptr<const void> owner) const {
  SharedBytes out;
  out.buffer_ = RawBuffer(std::move(owner), buffer_.get());
  out.bytes_ = bytes_;
  return out;
}

// ---- RawValue ----

// Each accessor pair shares one conversion from the raw layer's parts: the plain form converts
// what the raw layer returns, the OK form the same value when present.
namespace {

bson::Binary ToBinary(const bsoncore::BinaryParts& parts) {
  return bson::Binary{parts.subtype, std::vector<uint8_t>(parts.data.begin(), parts.data.end())};
}

bson::ObjectID ToObjectID(const bsoncore::ObjectIDBytes& oid) { return bson::ObjectID(oid); }

bson::Regex ToRegex(bsoncore::RegexParts parts) {
  return bson::Regex{std::move(parts.pattern), std::move(parts.options)};
}

bson::DBPointer ToDBPointer(bsoncore::DBPointerParts parts) {
  return bson::DBPointer{std::move(parts.ns), bson::ObjectID(parts.oid)};
}

bson::Timestamp ToTimestamp(const bsoncore::TimestampParts& ts) {
  return bson::Timestamp{ts.t, ts.i};
}

bson::Decimal128 ToDecimal128(const bsoncore::Decimal128Parts& d) {
  return bson::Decimal128(d.high, d.low);
}

}  // namespace

std::string RawValue::String() const {
  return CanonicalValueText(type_, bytes()).value_or(std::string());
}

Raw RawValue::ShareDocument(const bsoncore::Document& doc) const { return Raw(Share(doc.bytes())); }
RawArray RawValue::ShareArray(const bsoncore::Array& array) const {
  return RawArray(Share(array.bytes()));
}
RawValue::CodeWithScopeParts RawValue::ShareScope(bsoncore::CodeWithScopeParts parts) const {
  return {std::move(parts.code), ShareDocument(parts.scope)};
}

Raw RawValue::Document() const { return ShareDocument(Core().Document()); }
std::optional<Raw> RawValue::DocumentOK() const {
  return Core().DocumentOK().transform([this](const auto& doc) { return ShareDocument(doc); });
}

RawArray RawValue::Array() const { return ShareArray(Core().Array()); }
std::optional<RawArray> RawValue::ArrayOK() const {
  return Core().ArrayOK().transform([this](const auto& array) { return ShareArray(array); });
}

bson::Binary RawValue::Binary() const { return ToBinary(Core().Binary()); }
std::optional<bson::Binary> RawValue::BinaryOK() const {
  return Core().BinaryOK().transform(ToBinary);
}

std::optional<bson::ObjectID> RawValue::ObjectIDOK() const {
  return Core().ObjectIDOK().transform(ToObjectID);
}

bson::Regex RawValue::Regex() const { return ToRegex(Core().Regex()); }
std::optional<bson::Regex> RawValue::RegexOK() const { return Core().RegexOK().transform(ToRegex); }

bson::DBPointer RawValue::DBPointer() const { return ToDBPointer(Core().DBPointer()); }
std::optional<bson::DBPointer> RawValue::DBPointerOK() const {
  return Core().DBPointerOK().transform(ToDBPointer);
}

RawValue::CodeWithScopeParts RawValue::CodeWithScope() const {
  return ShareScope(Core().CodeWithScope());
}
std::optional<RawValue::CodeWithScopeParts> RawValue::CodeWithScopeOK() const {
  return Core().CodeWithScopeOK().transform(
      [this](bsoncore::CodeWithScopeParts parts) { return ShareScope(std::move(parts)); });
}

bson::Timestamp RawValue::Timestamp() const { return ToTimestamp(Core().Timestamp()); }
std::optional<bson::Timestamp> RawValue::TimestampOK() const {
  return Core().TimestampOK().transform(ToTimestamp);
}

bson::Decimal128 RawValue::Decimal128() const { return ToDecimal128(Core().Decimal128()); }
std::optional<bson::Decimal128> RawValue::Decimal128OK() const {
  return Core().Decimal128OK().transform(ToDecimal128);
}

// ---- Raw ----

namespace {

// A core value turned into a RawValue sharing the buffer its bytes lie in.
RawValue FromCore(const RawBuffer& buffer, const bsoncore::Value& v) {
  return RawValue(v.type, SharedBytes(buffer, v.data));
}

// A raw layer's result with its value converted, or its error passed on.
template <class In, class Convert>
auto ConvertResult(base::Result<In> in, Convert convert)
    -> base::Result<decltype(convert(std::move(*in)))> {
  if (!in) return base::Unexpected(in.error());
  return convert(std::move(*in));
}

}  // namespace

base::Result<RawValue> Raw::LookupErr(std::span<const std::string_view> keys) const {
  return ConvertResult(Core().LookupErr(keys),
                       [this](const bsoncore::Value& v) { return FromCore(buffer(), v); });
}

base::Result<std::vector<RawElement>> Raw::Elements() const {
  if (empty()) return std::vector<RawElement>();
  auto elements = Core().Elements();
  if (!elements) return base::Unexpected(elements.error());
  std::vector<RawElement> out;
  out.reserve(elements->size());
  for (const bsoncore::Element& e : *elements) out.emplace_back(Share(e.bytes()));
  return out;
}

Raw::ValuesResult Raw::Values() const {
  std::vector<bsoncore::Value> values;
  ValuesResult result;
  result.err = Core().AppendValues(values);
  result.values.reserve(values.size());
  for (const bsoncore::Value& v : values) result.values.push_back(FromCore(buffer(), v));
  return result;
}

base::Result<RawElement> Raw::IndexErr(std::size_t i) const {
  return ConvertResult(Core().IndexErr(i),
                       [this](const bsoncore::Element& e) { return RawElement(Share(e.bytes())); });
}

RawElement Raw::Index(std::size_t i) const {
  auto element = IndexErr(i);
  if (!element) base::Panic(element.error().Message());
  return *element;
}

std::string Raw::String() const { return CanonicalDocumentText(bytes()).value_or(std::string()); }

// ---- RawArray ----

std::string RawArray::String() const {
  return CanonicalValueText(TypeArray, bytes()).value_or(std::string());
}

base::Result<RawValue> RawArray::IndexErr(std::size_t i) const {
  return ConvertResult(Core().IndexErr(i),
                       [this](const bsoncore::Value& v) { return FromCore(buffer(), v); });
}

RawValue RawArray::Index(std::size_t i) const {
  auto value = IndexErr(i);
  if (!value) base::Panic(value.error().Message());
  return *value;
}

base::Result<std::vector<RawValue>> RawArray::Values() const {
  auto values = Core().Values();
  if (!values) return base::Unexpected(values.error());
  std::vector<RawValue> out;
  out.reserve(values->size());
  for (const bsoncore::Value& v : *values) out.push_back(FromCore(buffer(), v));
  return out;
}

// ---- RawElement ----

base::Result<RawValue> RawElement::ValueErr() const {
  return ConvertResult(Core().ValueErr(),
                       [this](const bsoncore::Value& v) { return FromCore(buffer(), v); });
}

std::string RawElement::String() const {
  // The element wrapped in a document: the int32 total length (little-endian, the element bytes
  // plus 5), the element bytes, a 0x00; its text is a one-member object {"<key>":<value>}.
  constexpr std::size_t kFrame = 5;
  constexpr std::size_t kMaxElement = std::numeric_limits<int32_t>::max() - kFrame;
  if (size() > kMaxElement) return "<malformed>";
  std::vector<uint8_t> doc(4);
  base::StoreLE32(doc.data(), static_cast<uint32_t>(size() + kFrame));
  doc.insert(doc.end(), bytes().begin(), bytes().end());
  doc.push_back(0x00);
  return CanonicalDocumentText(doc).value_or("<malformed>");
}

// Descriptions of the types declared in the header.
TANDRY_DEFINE_OPAQUE(Raw, "bson.Raw", kSlice)
TANDRY_DEFINE_OPAQUE(RawArray, "bson.RawArray", kSlice)
TANDRY_DEFINE_OPAQUE(RawElement, "bson.RawElement", kSlice)
TANDRY_DEFINE_OPAQUE(RawValue, "bson.RawValue", kStruct)

}  // namespace quarro::bson

// Emitted here for files that ask for it without describe.h (extjson.cpp); see document.cpp.
template const base::reflect::Type* base::reflect::TypeOf<quarro::bson::Raw>();
