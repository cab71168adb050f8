/*
 * Checks the list codec against exact BSON bytes on the way out and against values and error texts
 * on the way in. EncodeIn calls the shared codec directly for the list itself, while elements find
 * their codecs through the registry that Fixture prepares. Decoding runs raw bytes through a
 * reader opened at a chosen BSON type, so wire forms can be tried that the encoder would not
 * write.
 */
#include "legacybson/bson/bsoncodec/slice_codec.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacybson/bson/bsoncodec/codec_test_support.h"
#include "legacybson/bson/bsoncodec/scalar_codecs.h"
#include "legacybson/bson/bsoncodec/types.h"

namespace slicecodec_test {

// A list type of bytes other than the plain byte list, and one that can be null.
struct Bytes : std::vector<uint8_t> {
  using std::vector<uint8_t>::vector;
};
TANDRY_NAMED(Bytes, "slicecodec_test.Bytes");

struct Ints : std::vector<int32_t> {
  using std::vector<int32_t>::vector;
  // A vector cannot tell null from empty, so this flag carries the difference, and IsNil is how
  // the codec learns of it through reflection.
  bool null = false;
  bool IsNil() const { return null; }
  static Ints Nil() {
    Ints i;
    i.null = true;
    return i;
  }
};
TANDRY_NAMED(Ints, "slicecodec_test.Ints");

struct Members : std::vector<legacybson::primitive::E> {
  using std::vector<legacybson::primitive::E>::vector;
};
TANDRY_NAMED(Members, "slicecodec_test.Members");

}  // namespace slicecodec_test

namespace legacybson::bsoncodec {
namespace slice_codec_test {

using namespace testing;  // NOLINT: the test helpers
using slicecodec_test::Bytes;
using slicecodec_test::Ints;
using slicecodec_test::Members;

struct Fixture : CodecRegistry {
  Fixture() {
    // Codecs for int32 and string are not registered here; the tests count on CodecRegistry for
    // them.
    r->RegisterKindEncoder(reflect::Kind::kSlice, defaultSliceCodec());
    r->RegisterKindDecoder(reflect::Kind::kSlice, defaultSliceCodec());
    r->RegisterKindEncoder(reflect::Kind::kUint8, defaultUIntCodec());
    r->RegisterKindDecoder(reflect::Kind::kUint8, defaultUIntCodec());
  }
};

// The list under key "v" of a document.
base::Result<std::vector<uint8_t>> EncodeIn(const Registry& r, const reflect::Value& v,
                                            EncodeContext ec = {}) {
  ec.Registry = &r;
  bsonrw::SliceWriter sink;
  auto pool = bsonrw::NewBSONValueWriterPool();
  auto vw = pool->Get(&sink);
  auto dw = vw->WriteDocument();
  if (!dw) return std::unexpected(dw.error());
  auto ew = (*dw)->WriteDocumentElement("v");
  if (!ew) return std::unexpected(ew.error());
  if (base::Error err = defaultSliceCodec()->EncodeValue(ec, **ew, v)) return std::unexpected(err);
  if (base::Error err = (*dw)->WriteDocumentEnd()) return std::unexpected(err);
  return sink.buf;
}

TEST(SliceCodec, EncodesArraysBinariesAndDocuments) {
  Fixture f;
  Ints null_ints = Ints::Nil();
  EXPECT_EQ(*EncodeIn(*f.r, reflect::Value::Of(null_ints)), Doc({ElNull("v")}));
  EncodeContext as_empty;
  as_empty.NilSliceAsEmpty();
  EXPECT_EQ(*EncodeIn(*f.r, reflect::Value::Of(null_ints), as_empty),
            Doc({El(0x04, "v", Doc({}))}));
  Ints ints{1, 2};
  EXPECT_EQ(*EncodeIn(*f.r, reflect::Value::Of(ints)),
            Doc({El(0x04, "v", Doc({ElI32("0", 1), ElI32("1", 2)}))}));
  // The expected binary is the length 2 in four little-endian bytes, subtype 0, then the bytes 1
  // and 2.
  Bytes bytes{1, 2};
  EXPECT_EQ(*EncodeIn(*f.r, reflect::Value::Of(bytes)),
            Doc({El(0x05, "v", {2, 0, 0, 0, 0, 1, 2})}));
  // Key b stands before a to show that member order is kept and not sorted; a holds nothing and
  // becomes null.
  Members members{{"b", reflect::Any::Of(int32_t{1})}, {"a", reflect::Any()}};
  EXPECT_EQ(*EncodeIn(*f.r, reflect::Value::Of(members)),
            Doc({ElDoc("v", Doc({ElI32("b", 1), ElNull("a")}))}));
  // The element type is an interface, so the encoder is chosen slot by slot: a string under key 0,
  // null under key 1.
  std::vector<reflect::Any> dyn{reflect::Any::Of(std::string("s")), reflect::Any()};
  EXPECT_EQ(*EncodeIn(*f.r, reflect::Value::Of(dyn)),
            Doc({El(0x04, "v", Doc({ElStr("0", "s"), ElNull("1")}))}));
}

TEST(SliceCodec, DecodesAndReusesStorage) {
  Fixture f;
  DecodeContext dc{f.r.get()};
  // Seven old elements and room for ten: three new ones fit without a new allocation, so the data
  // pointer must stay the same.
  std::vector<int32_t> target(7, 9);
  target.reserve(10);
  const int32_t* storage = target.data();
  std::vector<uint8_t> arr = Doc({ElI32("0", 1), ElI32("1", 2), ElI32("2", 3)});
  // An array has the byte layout of a document whose keys are 0, 1, 2, so Doc can build its body.
  auto vr = bsonrw::NewBSONValueReader(bsontype::Array, arr);
  ASSERT_EQ(defaultSliceCodec()->DecodeValue(dc, *vr, reflect::Value::Of(target)), nullptr);
  EXPECT_EQ(target, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(target.data(), storage);

  struct Case {
    const char* name;
    bsontype::Type type;
    std::vector<uint8_t> bytes;
    reflect::Value target;
    std::string err;
  };
  std::vector<int32_t> ints;
  Members members;
  Bytes bytes;
  // Cases share their targets. The two that succeed come last, and the checks after the loop read
  // what they stored in members and bytes.
  const Case cases[] = {
      {"document into ints", bsontype::EmbeddedDocument, Doc({}), reflect::Value::Of(ints),
       "cannot decode document into []int32"},
      {"int32 into a list", bsontype::Int32, I32(1), reflect::Value::Of(ints),
       "cannot decode 32-bit integer into a slice"},
      {"array into members", bsontype::Array, Doc({ElI32("0", 1)}), reflect::Value::Of(members),
       "cannot decode array into a D"},
      {"binary 0x80",
       bsontype::Binary,
       {1, 0, 0, 0, 0x80, 1},
       reflect::Value::Of(bytes),
       "SliceDecodeValue can only be used to decode subtype 0x00 or 0x02 for binary, got 128"},
      {"binary into ints",
       bsontype::Binary,
       {1, 0, 0, 0, 0, 1},
       reflect::Value::Of(ints),
       "SliceDecodeValue can only decode a binary into a byte array, got binary"},
      {"document into members", bsontype::EmbeddedDocument, Doc({ElI32("k", 4)}),
       reflect::Value::Of(members), ""},
      {"binary 0x02",
       bsontype::Binary,
       {5, 0, 0, 0, 2, 1, 0, 0, 0, 7},
       reflect::Value::Of(bytes),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = c.bytes;
    auto r = bsonrw::NewBSONValueReader(c.type, b);
    base::Error err = defaultSliceCodec()->DecodeValue(dc, *r, c.target);
    if (c.err.empty()) {
      EXPECT_EQ(err, nullptr) << err.Message();
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err.Message(), c.err);
    }
  }
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].Key, "k");
  // The payload of 5 bytes starts with its own length, 1, which is not part of the data, so just
  // the 7 arrives.
  EXPECT_EQ(bytes, (Bytes{7}));
}

}  // namespace slice_codec_test
}  // namespace legacybson::bsoncodec
