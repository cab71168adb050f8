// Test support for the codec tests of this directory: a registry holding the codecs built so far
// and the few scalar codecs the tests need, and hand-written BSON byte builders. Not part of the
// library.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/reflect/any.h"
#include "base/reflect/describe.h"
#include "legacybson/bson/bsoncodec/container_codecs.h"
#include "legacybson/bson/bsoncodec/map_codec.h"
#include "legacybson/bson/bsoncodec/registry.h"
#include "legacybson/bson/bsoncodec/struct_codec.h"
#include "legacybson/bson/bsonrw/value_reader.h"
#include "legacybson/bson/bsonrw/value_writer.h"

namespace legacybson::bsoncodec::testing {

// ---- Bytes, written by hand ----

inline void Put32(std::vector<uint8_t>& b, int32_t v) {
  for (int i = 0; i < 4; ++i)
    b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
}

// One element: type code, key, value bytes.
inline std::vector<uint8_t> El(uint8_t type, std::string_view key, std::vector<uint8_t> value) {
  std::vector<uint8_t> b{type};
  b.insert(b.end(), key.begin(), key.end());
  b.push_back(0);
  b.insert(b.end(), value.begin(), value.end());
  return b;
}
inline std::vector<uint8_t> I32(int32_t v) {
  std::vector<uint8_t> b;
  Put32(b, v);
  return b;
}
inline std::vector<uint8_t> Str(std::string_view s) {
  std::vector<uint8_t> b;
  Put32(b, static_cast<int32_t>(s.size() + 1));
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
  return b;
}
// A document (or array) of the given elements.
inline std::vector<uint8_t> Doc(std::initializer_list<std::vector<uint8_t>> elems) {
  std::vector<uint8_t> body;
  for (const auto& e : elems) body.insert(body.end(), e.begin(), e.end());
  std::vector<uint8_t> b;
  Put32(b, static_cast<int32_t>(body.size() + 5));
  b.insert(b.end(), body.begin(), body.end());
  b.push_back(0);
  return b;
}
inline std::vector<uint8_t> ElI32(std::string_view k, int32_t v) { return El(0x10, k, I32(v)); }
inline std::vector<uint8_t> ElStr(std::string_view k, std::string_view v) {
  return El(0x02, k, Str(v));
}
inline std::vector<uint8_t> ElDoc(std::string_view k, std::vector<uint8_t> d) {
  return El(0x03, k, std::move(d));
}
inline std::vector<uint8_t> ElNull(std::string_view k) { return El(0x0A, k, {}); }

// ---- A registry with the codecs these tests use ----

base::Error EncodeInt32(EncodeContext ec, bsonrw::ValueWriter& vw, const reflect::Value& v);
base::Error DecodeInt32(DecodeContext dc, bsonrw::ValueReader& vr, const reflect::Value& v);
base::Error EncodeString(EncodeContext ec, bsonrw::ValueWriter& vw, const reflect::Value& v);
base::Error DecodeString(DecodeContext dc, bsonrw::ValueReader& vr, const reflect::Value& v);

// int32 for every signed integer kind, text for the string kind, the container codecs built so
// far, the record codec for records, and type-map entries for int32, text and documents (M).
struct CodecRegistry {
  CodecRegistry();
  ~CodecRegistry();
  std::unique_ptr<Registry> r;
  std::shared_ptr<StructCodec> structs;
  std::shared_ptr<PointerCodec> pointers = std::make_shared<PointerCodec>();
};

// The document a value encodes to, or the error.
base::Result<std::vector<uint8_t>> Encode(const Registry& r, const reflect::Value& v,
                                          EncodeContext ec = {});
// Decodes a document into v.
base::Error Decode(const Registry& r, const std::vector<uint8_t>& doc, const reflect::Value& v,
                   DecodeContext dc = {});

}  // namespace legacybson::bsoncodec::testing
