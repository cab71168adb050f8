#include "internal/tandry/collation/key_string_pipeline.h"

#include <charconv>
#include <string_view>

#include "base/reflect/any.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/type.h"

namespace tandry::collation::internal_collation {

namespace bson = quarro::bson;
namespace bc = quarro::bsoncore;

namespace {

// Deeper documents (no identifier or collation nests like this) are left to the codecs.
constexpr int kMaxPlainDepth = 32;
// Longer texts and binary payloads are left to the codecs, whose size checks then apply.
constexpr size_t kMaxPlainPayload = size_t{16} << 20;

bool PlainKey(std::string_view key) { return key.find('\0') == std::string_view::npos; }

bool AppendPlain(std::vector<uint8_t>& dst, std::string_view key, const bson::Value& v, int depth);

bool AppendPlainDocument(std::vector<uint8_t>& dst, std::string_view key, const bson::D& d,
                         int depth) {
  if (d.IsNil() || depth >= kMaxPlainDepth) return false;
  const int32_t at = bc::AppendDocumentElementStart(dst, key);
  for (const bson::E& e : d) {
    if (!PlainKey(e.Key) || !AppendPlain(dst, e.Key, e.Value, depth + 1)) return false;
  }
  return !bc::AppendDocumentEnd(dst, at);
}

// The caller cuts dst back on false.
bool AppendPlain(std::vector<uint8_t>& dst, std::string_view key, const bson::Value& v, int depth) {
  using K = bson::Value::Kind;
  switch (v.kind()) {
    case K::kString: {
      const std::string& s = *v.As<std::string>();
      if (s.size() > kMaxPlainPayload) return false;
      bc::AppendStringElement(dst, key, s);
      return true;
    }
    case K::kObjectID:
      bc::AppendObjectIDElement(dst, key, *v.As<bson::ObjectID>());
      return true;
    case K::kInt32:
      bc::AppendInt32Element(dst, key, *v.As<int32_t>());
      return true;
    case K::kInt64:
      bc::AppendInt64Element(dst, key, *v.As<int64_t>());
      return true;
    case K::kDouble:
      bc::AppendDoubleElement(dst, key, *v.As<double>());
      return true;
    case K::kBoolean:
      bc::AppendBooleanElement(dst, key, *v.As<bool>());
      return true;
    case K::kDateTime:
      bc::AppendDateTimeElement(dst, key, v.As<bson::DateTime>()->Millis());
      return true;
    case K::kNull:
      bc::AppendNullElement(dst, key);
      return true;
    case K::kDecimal128: {
      const auto [high, low] = v.As<bson::Decimal128>()->GetBytes();
      bc::AppendDecimal128Element(dst, key, high, low);
      return true;
    }
    case K::kBinary: {
      const bson::Binary& b = *v.As<bson::Binary>();
      if (b.Data.size() > kMaxPlainPayload) return false;
      bc::AppendBinaryElement(dst, key, b.Subtype, b.Data);
      return true;
    }
    case K::kTimestamp: {
      const bson::Timestamp& t = *v.As<bson::Timestamp>();
      bc::AppendTimestampElement(dst, key, t.T, t.I);
      return true;
    }
    case K::kMinKey:
      bc::AppendMinKeyElement(dst, key);
      return true;
    case K::kMaxKey:
      bc::AppendMaxKeyElement(dst, key);
      return true;
    case K::kD:
      return AppendPlainDocument(dst, key, *v.As<bson::D>(), depth);
    case K::kAny: {
      // An id kept as the bytes it came in (a change event's): the codecs write those bytes.
      const bson::RawValue* raw = v.As<base::reflect::Any>()->As<bson::RawValue>();
      // An empty, malformed or oversized one stays with the codecs, and so do their errors.
      if (raw == nullptr || bc::Byte(raw->Type()) == 0 || raw->Value().size() > kMaxPlainPayload ||
          raw->Validate()) {
        return false;
      }
      bc::AppendValueElement(dst, key, raw->Core());
      return true;
    }
    default:
      return false;
  }
}

// {$replaceWith: ...}, the same for every call: the pipeline's second stage, as its element "1".
std::span<const uint8_t> ReplaceWithStage() {
  static const std::vector<uint8_t> stage = [] {
    std::vector<uint8_t> b;
    const int32_t doc = bc::AppendDocumentElementStart(b, "1");
    const int32_t replace = bc::AppendDocumentElementStart(b, "$replaceWith");
    const int32_t key = bc::AppendDocumentElementStart(b, "key");
    const int32_t op = bc::AppendDocumentElementStart(b, "$_internalKeyStringValue");
    bc::AppendStringElement(b, "input", "$input");
    const int32_t collation = bc::AppendDocumentElementStart(b, "collation");
    const int32_t cond = bc::AppendDocumentElementStart(b, "$cond");
    bc::AppendStringElement(b, "if", "$collation");
    bc::AppendStringElement(b, "then", "$collation");
    const int32_t simple = bc::AppendDocumentElementStart(b, "else");
    bc::AppendStringElement(b, "locale", "simple");
    for (int32_t at : {simple, cond, collation, op, key, replace, doc}) {
      (void)bc::AppendDocumentEnd(b, at);  // a few dozen bytes: never past the int32 range
    }
    return b;
  }();
  return stage;
}

}  // namespace

bool AppendKeyStringPipeline(std::vector<uint8_t>& dst,
                             std::span<const IndexKeyStringSpec> inputs) {
  const size_t start = dst.size();
  auto fail = [&] {
    dst.resize(start);
    return false;
  };
  const int32_t pipeline = bc::AppendArrayStart(dst);
  const int32_t documents_stage = bc::AppendDocumentElementStart(dst, "0");
  const int32_t documents = bc::AppendDocumentElementStart(dst, "$documents");
  const int32_t literal = bc::AppendArrayElementStart(dst, "$literal");
  char digits[24];
  for (size_t i = 0; i < inputs.size(); ++i) {
    const char* end = std::to_chars(digits, digits + sizeof digits, i).ptr;
    const int32_t in = bc::AppendDocumentElementStart(
        dst, std::string_view(digits, static_cast<size_t>(end - digits)));
    if (!AppendPlain(dst, "input", inputs[i].Input, 1)) return fail();
    if (inputs[i].Collation && !AppendPlainDocument(dst, "collation", *inputs[i].Collation, 1)) {
      return fail();
    }
    if (bc::AppendDocumentEnd(dst, in)) return fail();
  }
  if (bc::AppendArrayEnd(dst, literal) || bc::AppendDocumentEnd(dst, documents) ||
      bc::AppendDocumentEnd(dst, documents_stage)) {
    return fail();
  }
  const std::span<const uint8_t> replace = ReplaceWithStage();
  dst.insert(dst.end(), replace.begin(), replace.end());
  if (bc::AppendArrayEnd(dst, pipeline)) return fail();
  return true;
}

}  // namespace tandry::collation::internal_collation
