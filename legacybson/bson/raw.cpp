/*
 * Implements the owning raw types on top of bsoncore. A typical call builds a bsoncore object from
 * the held bytes, lets it do the parsing, and copies the result into a RawValue, RawElement or
 * Raw, passing on any error. Decoding into a program variable takes another path: the Unmarshal
 * functions check their pointers, and DecodeInto then finds the registry's decoder for the
 * target's type and runs it on a reader over the value's bytes.
 */
#include "legacybson/bson/raw.h"

#include <memory>

#include "base/format.h"
#include "base/reflect/describe.h"
#include "legacybson/bson/bsoncodec/codec.h"
#include "legacybson/bson/bsoncodec/registry.h"
#include "legacybson/bson/bsonrw/value_reader.h"
#include "legacybson/bson/marshal.h"
#include "legacybson/bsoncore/document.h"
#include "legacybson/bsoncore/value.h"

namespace legacybson::bson {

const base::Error ErrNilRegistry = base::New("Registry cannot be nil");
const base::Error ErrNilContext = base::New("DecodeContext cannot be nil");
const base::Error ErrDecodeToNil = base::New("cannot Decode to nil value");

namespace {

bsoncore::Value Core(const RawValue& v) { return bsoncore::Value{v.Type, v.Value}; }

// Copies the data into a new vector, which is what lets a RawValue outlive the document it was
// read from.
RawValue FromCore(const bsoncore::Value& v) {
  return RawValue{v.type, std::vector<uint8_t>(v.data.begin(), v.data.end())};
}

// The do-nothing conversion, for accessors whose bsoncore result already has the type to be
// returned. It lets them share one macro with those that need a real conversion.
template <class T>
T Same(T v) {
  return v;
}
Raw ToRaw(const bsoncore::Document& d) { return Raw(d.bytes()); }
Raw ArrayToRaw(const bsoncore::Array& a) { return Raw(a.bytes()); }
std::pair<uint8_t, std::vector<uint8_t>> ToBinary(const bsoncore::BinaryValue& b) {
  return {b.subtype, std::vector<uint8_t>(b.data.begin(), b.data.end())};
}
// Taken by value so that the strings can be moved into the pair instead of copied.
std::pair<std::string, std::string> ToRegex(bsoncore::RegexValue r) {
  return {std::move(r.pattern), std::move(r.options)};
}
std::pair<std::string, primitive::ObjectID> ToDBPointer(bsoncore::DBPointerValue p) {
  return {std::move(p.ns), p.oid};
}
// The code string is moved, while the scope document's bytes are copied into a Raw of their own.
std::pair<std::string, Raw> ToCodeWithScope(bsoncore::CodeWithScopeValue c) {
  return {std::move(c.code), Raw(c.scope.bytes())};
}
std::pair<uint32_t, uint32_t> ToTimestamp(bsoncore::TimestampValue t) { return {t.t, t.i}; }

// The shared end of both Unmarshal paths. It uses dc.Registry without a test, so callers must have
// ruled out null.
base::Error DecodeInto(bsoncodec::DecodeContext dc, const RawValue& v,
                       const base::reflect::Value& target, bool null_pointer) {
  // This must come before the lookup, which asks the target for its type.
  if (null_pointer || !target.IsValid()) return ErrDecodeToNil;
  // The type is handed over separately because the value's bytes don't include it.
  auto vr = bsonrw::NewBSONValueReader(v.Type, v.Value);
  auto dec = dc.Registry->LookupDecoder(target.type());
  if (!dec) return dec.error();
  return (*dec)->DecodeValue(dc, *vr, target);
}

}  // namespace

// The registry is tested before the target, so when both are null the caller gets ErrNilRegistry.
base::Error RawValue::UnmarshalWithRegistryInto(const bsoncodec::Registry* r,
                                                const base::reflect::Value& target,
                                                bool null_pointer) const {
  if (r == nullptr) return ErrNilRegistry;
  // Only the registry is set; the other context fields keep their defaults. A caller that needs
  // them set goes through UnmarshalWithContextInto.
  bsoncodec::DecodeContext dc;
  dc.Registry = r;
  return DecodeInto(dc, *this, target, null_pointer);
}

base::Error RawValue::UnmarshalWithContextInto(const bsoncodec::DecodeContext* dc,
                                               const base::reflect::Value& target,
                                               bool null_pointer) const {
  // The context must be tested before its Registry field is read. After that the caller's whole
  // context goes to the decoder, not just the registry.
  if (dc == nullptr) return ErrNilContext;
  if (dc->Registry == nullptr) return ErrNilRegistry;
  return DecodeInto(*dc, *this, target, null_pointer);
}

base::Error RawValue::Validate() const { return Core(*this).Validate(); }
bool RawValue::IsNumber() const { return Core(*this).IsNumber(); }
std::string RawValue::String() const { return Core(*this).String(); }
std::string RawValue::DebugString() const { return Core(*this).DebugString(); }

using BinaryPair = std::pair<uint8_t, std::vector<uint8_t>>;
using RegexPair = std::pair<std::string, std::string>;
using DBPointerPair = std::pair<std::string, primitive::ObjectID>;
using CodeWithScopePair = std::pair<std::string, Raw>;
using TimestampPair = std::pair<uint32_t, uint32_t>;

// Each use defines two methods: with Regex as NAME they are Regex() and RegexOK(). The plain form
// converts whatever bsoncore returns, while the OK form converts only when there is a result. The
// pair types are passed by alias because the comma in std::pair<A, B> would split the macro
// argument.
#define LEGACY_BSON_ACCESSOR_(NAME, R, CONV)                    \
  R RawValue::NAME() const { return CONV(Core(*this).NAME()); } \
  std::optional<R> RawValue::NAME##OK() const {                 \
    auto v = Core(*this).NAME##OK();                            \
    if (!v) return std::nullopt;                                \
    return CONV(*std::move(v));                                 \
  }
LEGACY_BSON_ACCESSOR_(Double, double, Same)
LEGACY_BSON_ACCESSOR_(StringValue, std::string, Same)
LEGACY_BSON_ACCESSOR_(Document, Raw, ToRaw)
LEGACY_BSON_ACCESSOR_(Array, Raw, ArrayToRaw)
LEGACY_BSON_ACCESSOR_(Binary, BinaryPair, ToBinary)
LEGACY_BSON_ACCESSOR_(ObjectID, primitive::ObjectID, Same)
LEGACY_BSON_ACCESSOR_(Boolean, bool, Same)
LEGACY_BSON_ACCESSOR_(DateTime, int64_t, Same)
LEGACY_BSON_ACCESSOR_(Time, base::Time, Same)
LEGACY_BSON_ACCESSOR_(Regex, RegexPair, ToRegex)
LEGACY_BSON_ACCESSOR_(DBPointer, DBPointerPair, ToDBPointer)
LEGACY_BSON_ACCESSOR_(JavaScript, std::string, Same)
LEGACY_BSON_ACCESSOR_(Symbol, std::string, Same)
LEGACY_BSON_ACCESSOR_(CodeWithScope, CodeWithScopePair, ToCodeWithScope)
LEGACY_BSON_ACCESSOR_(Int32, int32_t, Same)
LEGACY_BSON_ACCESSOR_(AsInt32, int32_t, Same)
LEGACY_BSON_ACCESSOR_(Timestamp, TimestampPair, ToTimestamp)
LEGACY_BSON_ACCESSOR_(Int64, int64_t, Same)
LEGACY_BSON_ACCESSOR_(AsInt64, int64_t, Same)
LEGACY_BSON_ACCESSOR_(Decimal128, primitive::Decimal128, Same)
#undef LEGACY_BSON_ACCESSOR_

// RawElement.

std::string RawElement::Key() const { return bsoncore::Element(*this).Key(); }
base::Result<std::string> RawElement::KeyErr() const { return bsoncore::Element(*this).KeyErr(); }
RawValue RawElement::Value() const { return FromCore(bsoncore::Element(*this).Value()); }
// Unlike Value, this reports an element that can't be read as an error the caller can handle.
base::Result<RawValue> RawElement::ValueErr() const {
  auto v = bsoncore::Element(*this).ValueErr();
  if (!v) return std::unexpected(v.error());
  return FromCore(*v);
}
base::Error RawElement::Validate() const { return bsoncore::Element(*this).Validate(); }
std::string RawElement::DebugString() const { return bsoncore::Element(*this).DebugString(); }

// Wraps the element in a temporary document, because the Extended JSON writer is given a document
// rather than a lone element.
std::string RawElement::String() const {
  Raw doc;
  // The 5 extra bytes are the 4-byte length and the closing zero, and the length counts itself. An
  // int32 element with key "a" has 1 + 2 + 4 = 7 bytes, so n is 12.
  const auto n = static_cast<uint32_t>(size() + 5);
  doc.reserve(n);
  // BSON lengths are little-endian: for n = 12 the bytes are 12, 0, 0, 0.
  for (int i = 0; i < 4; ++i) doc.push_back(static_cast<uint8_t>(n >> (8 * i)));
  doc.insert(doc.end(), begin(), end());
  doc.push_back(0);
  auto text = MarshalExtJSONWithRegistry(DefaultRegistry().get(), base::reflect::Value::Of(doc),
                                         /*canonical=*/true, /*escapeHTML=*/false);
  // The bytes were not checked beforehand, so a failure to marshal is what reveals a bad element.
  if (!text) return "<malformed>";
  return std::string(text->begin(), text->end());
}

// Raw.

base::Error Raw::Validate() const { return bsoncore::Document(*this).Validate(); }

// Drops the error: a failed lookup gives an empty RawValue, for which IsZero is true. Call
// LookupErr to learn the reason.
RawValue Raw::Lookup(std::initializer_list<std::string_view> keys) const {
  auto v = LookupErr(keys);
  return v ? *std::move(v) : RawValue{};
}

base::Result<RawValue> Raw::LookupErr(std::initializer_list<std::string_view> keys) const {
  auto v = bsoncore::Document(*this).LookupErr(keys);
  if (!v) return std::unexpected(v.error());
  return FromCore(*v);
}

base::Result<std::vector<RawElement>> Raw::Elements() const {
  // Answered here, before bsoncore is asked, because zero bytes are not a valid BSON document;
  // even an empty one takes 5.
  if (empty()) return std::vector<RawElement>{};
  auto elems = bsoncore::Document(*this).Elements();
  if (!elems) return std::unexpected(elems.error());
  std::vector<RawElement> out;
  out.reserve(elems->size());
  for (const auto& e : *elems) out.emplace_back(e.bytes());
  return out;
}

base::Result<std::vector<RawValue>> Raw::Values() const {
  auto values = bsoncore::Document(*this).Values();
  // On failure the caller gets the error alone, with no partial list.
  if (!values) return std::unexpected(values.error());
  std::vector<RawValue> out;
  out.reserve(values->size());
  for (const auto& v : *values) out.push_back(FromCore(v));
  return out;
}

// The element's bytes are copied, so the result stays usable after this Raw is gone. Use IndexErr
// when the index may be out of range.
RawElement Raw::Index(size_t i) const {
  return RawElement(bsoncore::Document(*this).Index(i).bytes());
}

base::Result<RawElement> Raw::IndexErr(size_t i) const {
  auto e = bsoncore::Document(*this).IndexErr(i);
  if (!e) return std::unexpected(e.error());
  return RawElement(e->bytes());
}

std::string Raw::String() const { return bsoncore::Document(*this).String(); }

// These go with the TANDRY_DESCRIBED declarations in raw.h. The codecs for both types are
// registered under their reflect::TypeOf descriptions.
TANDRY_DEFINE_NAMED(Raw, "bson.Raw")
TANDRY_DEFINE_OPAQUE(RawValue, "bson.RawValue", kStruct)

}  // namespace legacybson::bson
