/*
 * Checks how map keys become element names and turn back into keys, how maps are written and read
 * as whole documents, and how a failed decode reports its key path. The key tests run tables of
 * cases against codecs with and without the stringer switch. The document tests go through a
 * registry, while the refusal test calls the codec directly. Within a test, later steps may reuse
 * the document, map or reader left by earlier ones, so their order matters.
 */
#include "legacybson/bson/bsoncodec/map_codec.h"

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "legacybson/bson/bsoncodec/codec_test_support.h"
#include "legacybson/bson/bsoncodec/decode_error.h"
#include "legacybson/bson/primitive/primitive.h"

namespace mapcodec_test {

// A key type with its own text hooks: written as "k<n>", read back from it.
struct HookKey {
  int32_t n = 0;
  base::Result<std::string> MarshalKey() const { return "k" + std::to_string(n); }
  base::Error UnmarshalKey(std::string_view text) {
    // The empty check comes first because text[0] needs at least one character. For "k3" the
    // prefix is dropped and 3 is parsed; "z" gives the error that DecodeKeyRules expects
    // unchanged.
    if (text.empty() || text[0] != 'k') return base::New("bad hook key");
    n = std::stoi(std::string(text.substr(1)));
    return nullptr;
  }
  bool operator<(const HookKey& o) const { return n < o.n; }
  bool operator==(const HookKey& o) const { return n == o.n; }
};
TANDRY_RECORD(HookKey, "mapcodec_test.HookKey", TANDRY_FIELD(n, ""));

struct Label : std::string {
  using std::string::string;
};
TANDRY_NAMED(Label, "mapcodec_test.Label");

// A record without key hooks, so both key tests use it as the unsupported key type. The
// DecodeError test uses it as a value, where its field is found under "b".
struct Item {
  int32_t B = 0;
};
TANDRY_RECORD(Item, "mapcodec_test.Item", TANDRY_FIELD(B, "b"));

}  // namespace mapcodec_test

namespace legacybson::bsoncodec {
namespace map_codec_test {

using namespace testing;  // NOLINT: the test helpers
using mapcodec_test::HookKey;
using mapcodec_test::Item;
using mapcodec_test::Label;

TEST(MapCodec, KeyTexts) {
  const MapCodec plain;
  auto stringer = NewMapCodec({&bsonoptions::MapCodecOptions().SetEncodeKeysWithStringer(true)});
  struct Case {
    const char* name;
    reflect::Value key;
    const MapCodec* codec;
    bool stringify;
    std::string want;  // or the error text
    bool fails;
  };
  Label label("x");
  HookKey hook{7};
  int8_t i8 = -5;
  // The largest uint64 is beyond the int64 range, so a key formatted through a signed type would
  // come out as -1 instead.
  uint64_t u64 = 18446744073709551615u;
  Item record;
  double f = 1.5;
  // The float rows differ only in where permission comes from: with neither the argument nor the
  // switch 1.5 is refused, and either one alone yields "1.5".
  const Case cases[] = {
      {"named text", reflect::Value::OfConst(label), &plain, false, "x", false},
      {"signed", reflect::Value::OfConst(i8), &plain, false, "-5", false},
      {"unsigned", reflect::Value::OfConst(u64), &plain, false, "18446744073709551615", false},
      {"hook", reflect::Value::OfConst(hook), &plain, false, "k7", false},
      {"record", reflect::Value::OfConst(record), &plain, false,
       "unsupported key type: mapcodec_test.Item", true},
      {"float without switch", reflect::Value::OfConst(f), &plain, false,
       "unsupported key type: float64", true},
      {"float with stringify", reflect::Value::OfConst(f), &plain, true, "1.5", false},
      {"float with the codec's switch", reflect::Value::OfConst(f), stringer.get(), false, "1.5",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = c.codec->encodeKey(c.key, c.stringify);
    if (c.fails) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().Message(), c.want);
    } else {
      ASSERT_TRUE(text) << text.error().Message();
      EXPECT_EQ(*text, c.want);
    }
  }
}

TEST(MapCodec, DecodeKeyRules) {
  const MapCodec plain;
  auto stringer = NewMapCodec({&bsonoptions::MapCodecOptions().SetEncodeKeysWithStringer(true)});
  struct Case {
    const char* name;
    const MapCodec* codec;
    std::string text;
    const reflect::Type* type;
    std::string err;  // empty: succeeds
  };
  // The number rows sit around the limits of the key type: uint8 ends at 255, so 300 must fail
  // rather than wrap to 44, and int8 spans -128 to 127, so -128 passes and 129 fails. A float key
  // is refused by type without the switch; with it, a bad text reports the parse error.
  const Case cases[] = {
      {"300 into uint8", &plain, "300", reflect::TypeOf<uint8_t>(),
       "failed to unmarshal number key 300"},
      {"-1 into uint", &plain, "-1", reflect::TypeOf<reflect::Uint>(),
       "failed to unmarshal number key -1"},
      {"-128 into int8", &plain, "-128", reflect::TypeOf<int8_t>(), ""},
      {"129 into int8", &plain, "129", reflect::TypeOf<int8_t>(),
       "failed to unmarshal number key 129"},
      {"1.5 into float32 without the switch", &plain, "1.5", reflect::TypeOf<float>(),
       "unsupported key type: float32"},
      {"1.5 into float32 with the switch", stringer.get(), "1.5", reflect::TypeOf<float>(), ""},
      {"a float key that does not parse", stringer.get(), "x", reflect::TypeOf<double>(),
       "Map key is defined to be a decimal type (float64) but got error strconv.ParseFloat: "
       "parsing \"x\": invalid syntax"},
      {"record key", &plain, "a", reflect::TypeOf<Item>(),
       "unsupported key type: mapcodec_test.Item"},
      {"hook key", &plain, "k3", reflect::TypeOf<HookKey>(), ""},
      {"hook key failing", &plain, "z", reflect::TypeOf<HookKey>(), "bad hook key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = c.codec->decodeKey(c.text, c.type);
    if (!c.err.empty()) {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_EQ(key->type(), c.type);
  }
  EXPECT_EQ(*stringer->decodeKey("1.5", reflect::TypeOf<float>())->As<float>(), 1.5f);
  EXPECT_EQ(plain.decodeKey("k3", reflect::TypeOf<HookKey>())->As<HookKey>()->n, 3);
  // The switch also skips the key hook: the text then has no rule for a record key.
  EXPECT_FALSE(stringer->decodeKey("k3", reflect::TypeOf<HookKey>()));
}

TEST(MapCodec, RoundTripsAndMergesOrEmptiesTheTarget) {
  CodecRegistry f;
  std::map<int64_t, std::string> in{{1, "a"}, {-2, "b"}};
  // std::map iterates in ascending key order and the codec keeps that order, so -2 is written
  // before 1 although it was listed second.
  auto doc = Encode(*f.r, reflect::Value::Of(in));
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(*doc, Doc({ElStr("-2", "b"), ElStr("1", "a")}));

  std::map<int64_t, std::string> merged{{7, "old"}};
  ASSERT_EQ(Decode(*f.r, *doc, reflect::Value::Of(merged)), nullptr);
  EXPECT_EQ(merged, (std::map<int64_t, std::string>{{-2, "b"}, {1, "a"}, {7, "old"}}));

  std::map<int64_t, std::string> zeroed{{7, "old"}};
  DecodeContext dc;
  dc.ZeroMaps();
  ASSERT_EQ(Decode(*f.r, *doc, reflect::Value::Of(zeroed), dc), nullptr);
  EXPECT_EQ(zeroed, in);

  auto zeros = NewMapCodec({nullptr, &bsonoptions::MapCodecOptions().SetDecodeZerosMap(true)});
  // This map type was already decoded above, so the registry may hold a codec for it. Registering
  // replaces that entry, and the next Decode empties the target through the codec's own switch,
  // with no flag in the context.
  f.r->RegisterTypeDecoder(reflect::TypeOf<std::map<int64_t, std::string>>(), zeros);
  std::map<int64_t, std::string> by_option{{7, "old"}};
  ASSERT_EQ(Decode(*f.r, *doc, reflect::Value::Of(by_option)), nullptr);
  EXPECT_EQ(by_option, in);
}

TEST(MapCodec, OptionsMergeInOrderTheLastSetterWinning) {
  bsonoptions::MapCodecOptions on, off, other;
  on.SetEncodeNilAsEmpty(true);
  off.SetEncodeNilAsEmpty(false);
  other.SetEncodeKeysWithStringer(true);
  // The first record sets EncodeNilAsEmpty to true and the last sets it back to false; the null
  // and the record that leaves it unset do not affect it.
  auto c = NewMapCodec({&on, nullptr, &other, &off});
  EXPECT_FALSE(c->EncodeNilAsEmpty);
  EXPECT_TRUE(c->EncodeKeysWithStringer);
  EXPECT_FALSE(c->DecodeZerosMap);
  // The same two records in the other order end in true, so it is position that decides and not
  // the value.
  EXPECT_TRUE(NewMapCodec({&off, &on})->EncodeNilAsEmpty);
}

TEST(MapCodec, RefusalsAndNulls) {
  CodecRegistry f;
  DecodeContext dc{f.r.get()};
  std::vector<uint8_t> one = I32(1), none;
  std::map<std::string, int32_t> m{{"a", 1}};

  auto vr = bsonrw::NewBSONValueReader(bsontype::Int32, one);
  base::Error err = defaultMapCodec()->DecodeValue(dc, *vr, reflect::Value::Of(m));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(), "cannot decode 32-bit integer into a map[string]int32");
  EXPECT_EQ(vr->Type(), bsontype::Int32);  // nothing read

  // Null into a map handed in directly, which cannot be replaced: refused, map kept.
  vr = bsonrw::NewBSONValueReader(bsontype::Null, none);
  // The refusal leaves the null unread, so the same reader can be used again for the settable map
  // below.
  err = defaultMapCodec()->DecodeValue(dc, *vr, reflect::Value::OfConst(m));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(),
            "MapDecodeValue can only decode valid and settable map[string]*, but got "
            "map[string]int32");
  EXPECT_EQ(m.size(), 1u);
  // Into a settable one, null empties it.
  ASSERT_EQ(defaultMapCodec()->DecodeValue(dc, *vr, reflect::Value::Of(m)), nullptr);
  EXPECT_TRUE(m.empty());

  int32_t not_map = 0;
  bsonrw::SliceWriter sink;
  auto pool = bsonrw::NewBSONValueWriterPool();
  auto vw = pool->Get(&sink);
  err = defaultMapCodec()->EncodeValue(EncodeContext{f.r.get()}, *vw, reflect::Value::Of(not_map));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(), "MapEncodeValue can only encode valid map[string]*, but got int32");
}

TEST(MapCodec, MembersOfAnEmptyInterfaceMapTakeTheMapsTypeForDocuments) {
  CodecRegistry f;
  using Dyn = std::unordered_map<std::string, reflect::Any>;
  const std::vector<uint8_t> doc = Doc({ElDoc("inner", Doc({ElI32("n", 4)})), ElI32("x", 1)});
  Dyn out;
  ASSERT_EQ(Decode(*f.r, doc, reflect::Value::Of(out)), nullptr);
  // As returns null when the Any holds another type, so this checks which map type was chosen.
  // ASSERT ends the test on failure, because the next line dereferences the pointer.
  ASSERT_NE(out["inner"].As<Dyn>(), nullptr) << out["inner"].type()->name;
  EXPECT_EQ(*out["inner"].As<Dyn>()->at("n").As<int32_t>(), 4);
  EXPECT_EQ(*out["x"].As<int32_t>(), 1);

  // Without the ancestor (a record member), the type map's M.
  primitive::M m;
  ASSERT_EQ(Decode(*f.r, doc, reflect::Value::Of(m)), nullptr);
  EXPECT_NE(m["inner"].As<primitive::M>(), nullptr);
}

TEST(DecodeError, KeyPathOutermostFirst) {
  CodecRegistry f;
  // a -> "3" -> record member b, which holds a string where an int32 belongs.
  std::map<std::string, std::map<std::string, Item>> out;
  const auto doc = Doc({ElDoc("a", Doc({ElDoc("3", Doc({ElStr("b", "x")}))}))});
  base::Error err = Decode(*f.r, doc, reflect::Value::Of(out));
  ASSERT_NE(err, nullptr);
  const auto* de = base::As<DecodeError>(err);
  ASSERT_NE(de, nullptr);
  // Each enclosing level puts its key in front on the way out, so b, then 3, then a end up as a,
  // 3, b in one list.
  EXPECT_EQ(de->Keys(), (std::vector<std::string>{"a", "3", "b"}));
  EXPECT_EQ(err.Message(), "error decoding key a.3.b: " + de->Wrapped().Message());
  // The wrapped error is the plain cause: a nested DecodeError here would mean the levels were
  // stacked instead of merged into one path.
  EXPECT_EQ(base::As<DecodeError>(de->Wrapped()), nullptr);

  // Empty keys keep their place in the path, outermost or inner.
  const base::Error cause = base::New("bad");
  // An empty outer key with b inside joins to ".b", and a with an empty inner key to "a.".
  // Dropping empty keys would make both look like a path of one key.
  EXPECT_EQ(newDecodeError("", newDecodeError("b", cause)).Message(), "error decoding key .b: bad");
  EXPECT_EQ(newDecodeError("a", newDecodeError("", cause)).Message(), "error decoding key a.: bad");
  EXPECT_EQ(newDecodeError("", cause).Message(), "error decoding key : bad");
}

}  // namespace map_codec_test
}  // namespace legacybson::bsoncodec
