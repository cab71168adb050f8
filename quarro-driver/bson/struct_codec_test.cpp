/*
 * Checks how field tags become document keys and how records then travel to BSON and back. Most
 * tests use shared helpers: Text gives a record's document as extended JSON, or "error: " and the
 * message when encoding fails, and Decode fills a record from a document built with Doc. The tag
 * and emptiness tests go underneath and call the parsers and IsEmpty directly, while the last test
 * also drives a bare StructCodec. Documents are compared as whole strings, so key order and
 * integer width count as much as the values.
 */
#include "quarro-driver/bson/struct_codec.h"

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/reflect/describe.h"
#include "quarro-driver/bson/decode_error.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/struct_codec_test_records.h"
#include "quarro-driver/bson/struct_tags.h"
#include "quarro-driver/bson/value.h"
#include "quarro-driver/bsoncore/document.h"

namespace quarro::bson {
namespace struct_codec_test {

using namespace structcodec_test;  // NOLINT: the shared records and helpers

TEST(StructTags, ParsesKeysAndOptions) {
  // The expected tags are filled by position: Name, OmitEmpty, MinSize, Truncate, Inline, Skip.
  // The text before the first comma is the key, and when it is empty the fallback "name" is used.
  // An option word standing first counts twice, so "inline" gives the key "inline" and also sets
  // Inline. An unknown word such as "bogus" is ignored.
  struct Case {
    std::string_view tag;
    StructTags want;
  };
  const Case cases[] = {
      {"", {"name", false, false, false, false, false}},
      {"-", {"", false, false, false, false, true}},
      {"-,", {"-", false, false, false, false, false}},
      {"omitempty", {"omitempty", true, false, false, false, false}},
      {",omitempty,minsize", {"name", true, true, false, false, false}},
      {"inline", {"inline", false, false, false, true, false}},
      {",inline", {"name", false, false, false, true, false}},
      {"key,truncate,bogus", {"key", false, false, true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    StructTags got = ParseTags("name", c.tag);
    EXPECT_EQ(got.Name, c.want.Name);
    EXPECT_EQ(got.OmitEmpty, c.want.OmitEmpty);
    EXPECT_EQ(got.MinSize, c.want.MinSize);
    EXPECT_EQ(got.Truncate, c.want.Truncate);
    EXPECT_EQ(got.Inline, c.want.Inline);
    EXPECT_EQ(got.Skip, c.want.Skip);
  }

  // Where the tag value comes from: the bson pair, the json pair when asked, the bare text.
  const reflect::Type* t = reflect::TypeOf<Tagged>();
  EXPECT_EQ(ParseStructTags(t->FieldAt(0)).Name, "camelcase");
  EXPECT_EQ(ParseStructTags(t->FieldAt(5)).Name, "bare");
  EXPECT_TRUE(ParseStructTags(t->FieldAt(5)).OmitEmpty);
  // The key "json" here is the lower-cased member name Json, not something read from the json
  // pair, which the plain parser passes over. The JSON parser below takes "j" from that pair, and
  // for a field with no json pair it falls back to the bson one, hence "UpperKey".
  EXPECT_EQ(ParseStructTags(t->FieldAt(6)).Name, "json");
  EXPECT_EQ(ParseJSONStructTags(t->FieldAt(6)).Name, "j");
  EXPECT_EQ(ParseJSONStructTags(t->FieldAt(4)).Name, "UpperKey");
}

TEST(StructCodec, EncodesTaggedFieldsInOrder) {
  // The 2 is missing because Skipped has the dash tag, and the two zeros because Omit and Bare
  // have omitempty.
  Tagged v{1, 2, 3, 0, 5, 0, 7};
  EXPECT_EQ(Text(v), R"({"camelcase": {"$numberInt":"1"},"-": {"$numberInt":"3"},)"
                     R"("UpperKey": {"$numberInt":"5"},"json": {"$numberInt":"7"}})");
  EncodeContext json;
  json.use_json_struct_tags = true;
  // All values are zero, so what remains shows which fields lack omitempty under JSON tags. Json
  // now drops out, since its json pair carries that option.
  Tagged w{0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Text(w, json), R"({"camelcase": {"$numberInt":"0"},"-": {"$numberInt":"0"},)"
                           R"("UpperKey": {"$numberInt":"0"}})");
  // The inlined record's x and y take the place of B, between a and c, with no "b" key around
  // them.
  EXPECT_EQ(Text(Outer{1, {2, 3}, 4}),
            R"({"a": {"$numberInt":"1"},"x": {"$numberInt":"2"},"y": {"$numberInt":"3"},)"
            R"("c": {"$numberInt":"4"}})");
}

// An exact key match is tried before the lower-cased one. "CAMELCASE" lowers to "camelcase" and
// finds its field, while keys that match nothing are passed over without an error because Tagged
// has no inline map.
TEST(StructCodec, DecodeFallsBackToTheLowerCasedDocumentKey) {
  Tagged v;
  ASSERT_EQ(Decode(Doc(D{{"CAMELCASE", int32_t{1}},
                         {"upperkey", int32_t{5}},
                         {"UpperKey", int32_t{6}},
                         {"omitempty", int32_t{9}},
                         {"skipped", int32_t{4}},
                         {"unknown", "x"}}),
                   v),
            nullptr);
  EXPECT_EQ(v.CamelCase, 1);
  EXPECT_EQ(v.Upper, 6);  // "upperkey" lowers to itself, which is not the field's key
  EXPECT_EQ(v.Omit, 9);
  EXPECT_EQ(v.Skipped, 0);
}

TEST(StructCodec, InlineDuplicatesAndDominance) {
  Shadow s;
  s.X = 1;
  s.Inner::X = 2;
  s.Y = 3;
  // The outer x at depth 0 beats the inlined one at depth 1, so 1 is written and 2 is lost. The y
  // comes first because the embedded record is declared before X.
  EXPECT_EQ(Text(s), R"({"y": {"$numberInt":"3"},"x": {"$numberInt":"1"}})");
  EXPECT_EQ(Text(Clash{}), "error: struct structtest.Clash has duplicated key x");

  // The description depends on the flag: neither order of callers decides for the other.
  EncodeContext strict;
  strict.error_on_inline_duplicates = true;
  // Each round makes its own registry, so its description cache starts empty and the first call
  // really builds the entry. The plain and strict calls use cache tables 0 and 1, so a refusal in
  // one must not block the other.
  for (bool strict_first : {false, true}) {
    SCOPED_TRACE(strict_first);
    auto r = NewRegistry();
    auto plain = [&] { return Encode(s, {}, r.get()); };
    auto refused = [&] { return Encode(s, strict, r.get()); };
    if (strict_first) {
      ASSERT_FALSE(refused().has_value());
      EXPECT_EQ(refused().error().Message(), "struct structtest.Shadow has duplicated key x");
      EXPECT_TRUE(plain().has_value());
    } else {
      EXPECT_TRUE(plain().has_value());
      EXPECT_FALSE(refused().has_value());
    }
  }

  // Decoding never refuses the dominated key.
  Shadow d;
  ASSERT_EQ(Decode(Doc(D{{"x", int32_t{7}}, {"y", int32_t{8}}}), d), nullptr);
  EXPECT_EQ(d.X, 7);
  EXPECT_EQ(d.Inner::X, 0);
  EXPECT_EQ(d.Y, 8);
}

TEST(StructCodec, NullInlinedPointerIsLeftOutAndAllocatedOnDecode) {
  // With the pointer null, both x and y are left out instead of being written as zeros.
  EXPECT_EQ(Text(WithPtr{1, std::nullopt}), R"({"a": {"$numberInt":"1"}})");
  WithPtr v;
  ASSERT_EQ(Decode(Doc(D{{"a", int32_t{1}}, {"y", int32_t{2}}}), v), nullptr);
  ASSERT_TRUE(v.P.has_value());
  EXPECT_EQ(v.P->Y, 2);
  // The record allocated for y started out zeroed, so x is now written as 0 although the document
  // did not have it.
  EXPECT_EQ(Text(v),
            R"({"a": {"$numberInt":"1"},"x": {"$numberInt":"0"},"y": {"$numberInt":"2"}})");
}

TEST(StructCodec, InlineMapTakesUnknownKeysAndRefusesCollisions) {
  WithMap v;
  ASSERT_EQ(Decode(Doc(D{{"a", int32_t{1}}, {"b", "x"}, {"A", int32_t{2}}, {"c", int64_t{3}}}), v),
            nullptr);
  // "A" lowers to "a" and overwrites the earlier 1. The lower-cased lookup comes before the inline
  // map, otherwise "A" would have landed in Extra.
  EXPECT_EQ(v.A, 2);
  EXPECT_EQ(v.Extra, (std::map<std::string, Value>{{"b", "x"}, {"c", int64_t{3}}}));
  EXPECT_EQ(Text(v), R"({"a": {"$numberInt":"2"},"b": "x","c": {"$numberLong":"3"}})");
  // Extra shares the document with the fields, so writing this entry would put two "a" keys in it.
  // The encoder fails instead of choosing one.
  v.Extra["a"] = int32_t{9};
  EXPECT_EQ(Text(v), "error: Key a of inlined map conflicts with a struct field name");
}

TEST(StructCodec, InvalidInlineDescriptions) {
  // These records hold no data worth encoding; the refusals come from their types, while the
  // description is being built.
  SelfInline self;
  const std::pair<std::string, std::string> cases[] = {
      {Text(TwoMaps{}), "error: (struct structtest.TwoMaps) multiple inline maps"},
      {Text(IntKeyMap{}),
       "error: (struct structtest.IntKeyMap) inline map must have a string keys"},
      {Text(InlineInt{}),
       "error: (struct structtest.InlineInt) inline fields must be a struct, a struct pointer, or "
       "a map"},
      {Text(self), "error: (struct structtest.SelfInline) inlined records form a cycle"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(StructCodec, OmitEmptyRules) {
  Omits empty;
  // Without the flag a record does not count as empty, so l stays. An array is judged by its
  // length, so one zero element is enough to keep arr.
  EXPECT_EQ(Text(empty), R"({"l": {"n": {"$numberInt":"0"},"s": ""},"arr": [{"$numberInt":"0"}]})");
  EncodeContext zero_struct;
  zero_struct.omit_zero_struct = true;
  EXPECT_EQ(Text(empty, zero_struct), R"({"arr": [{"$numberInt":"0"}]})");
  Omits full;
  // One non-empty field keeps the whole record, so n is written as 0 beside s.
  full.L.S = "s";
  full.Ptr = 0;
  full.Dyn = int32_t{0};
  // The Unix epoch is not the zero Time, so it is written even though its millisecond count is 0.
  full.T = base::Time::UnixMilli(0);
  EXPECT_EQ(Text(full, zero_struct),
            R"({"l": {"n": {"$numberInt":"0"},"s": "s"},"arr": [{"$numberInt":"0"}],)"
            R"("t": {"$date":{"$numberLong":"0"}},"ptr": {"$numberInt":"0"},)"
            R"("dyn": {"$numberInt":"0"}})");

  // The encoder's OmitEmpty covers the top-level record's fields, not those of its fields.
  EncodeContext omit;
  omit.omit_empty = true;
  // The outer n is 0 and drops out, but l remains with its own zero n and empty s.
  EXPECT_EQ(Text(Nested{}, omit), R"({"l": {"n": {"$numberInt":"0"},"s": ""}})");
}

TEST(IsEmpty, ByKind) {
  std::optional<int32_t> null_ptr;
  std::optional<int32_t> zero_ptr = 0;
  Value nothing;
  Value zero_int = int32_t{0};
  std::array<int32_t, 0> arr0{};
  Leaf leaf;
  base::Time zero_time;
  struct Case {
    std::string_view name;
    reflect::Value v;
    bool omit_zero_struct;
    bool want;
  };
  // Pointers and dynamic values are empty when they hold nothing, not when they hold a zero. The
  // zero time is empty without the flag, unlike the plain record above it.
  const Case cases[] = {
      {"invalid", reflect::Value(), false, true},
      {"null pointer", reflect::Value::OfConst(null_ptr), false, true},
      {"pointer to zero", reflect::Value::OfConst(zero_ptr), false, false},
      {"empty dynamic value", reflect::Value::OfConst(nothing), false, true},
      {"dynamic value holding zero", reflect::Value::OfConst(zero_int), false, false},
      {"zero-length array", reflect::Value::OfConst(arr0), false, true},
      {"record", reflect::Value::OfConst(leaf), false, false},
      {"record, omit zero struct", reflect::Value::OfConst(leaf), true, true},
      {"zero time without the flag", reflect::Value::OfConst(zero_time), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsEmpty(c.v, c.omit_zero_struct), c.want);
  }
}

TEST(StructCodec, DecodesNullAndDynamicPointersAndReportsKeyPaths) {
  Nested n{{5, "x"}, 1};
  // A null resets the whole inner record to zero, so both 5 and "x" are cleared.
  ASSERT_EQ(Decode(Doc(D{{"l", Null{}}}), n), nullptr);
  EXPECT_EQ(n.L.N, 0);
  EXPECT_EQ(n.L.S, "");
  EXPECT_EQ(n.N, 1);  // not mentioned: kept

  // A dynamic value holding a pointer is filled in place and keeps its type.
  auto leaf = std::make_shared<Leaf>(Leaf{1, "a"});
  // The holder and the local pointer share one Leaf, so the decoded 7 can be seen through leaf. S
  // keeps "a" because the document does not mention it.
  DynHolder h{Value::Of(leaf)};
  ASSERT_EQ(Decode(Doc(D{{"v", D{{"n", int32_t{7}}}}}), h), nullptr);
  EXPECT_EQ(leaf->N, 7);
  EXPECT_EQ(leaf->S, "a");
  ASSERT_NE(h.V.As<reflect::Any>(), nullptr);
  EXPECT_EQ(h.V.As<reflect::Any>()->type(), reflect::TypeOf<std::shared_ptr<Leaf>>());

  Path p;
  base::Error err =
      Decode(Doc(D{{"a", A{D{{"b", int32_t{1}}}, D{{"b", int32_t{2}}}, D{{"b", "three"}}}}}), p);
  ASSERT_NE(err, nullptr);
  const auto* de = base::As<DecodeError>(err);
  ASSERT_NE(de, nullptr);
  // Keys run from the outermost inwards, with list positions as decimal text. The first two
  // elements decode, so the failing one is at index 2.
  EXPECT_EQ(de->Keys(), (std::vector<std::string>{"a", "2", "b"}));
  EXPECT_EQ(err.Message().rfind("error decoding key a.2.b: ", 0), 0u) << err.Message();
  EXPECT_EQ(err.Message(), "error decoding key a.2.b: " + de->Wrapped().Message());
}

TEST(StructCodec, Refusals) {
  auto r = NewRegistry();
  StructCodec codec(nullptr);
  EncodeContext ec{r.get()};
  DecodeContext dc{r.get()};
  BinaryValueWriter vw;
  int32_t i = 0;
  // Calling the codec directly skips the registry's choice by type, which lets an int32 reach it.
  EXPECT_EQ(codec.EncodeValue(ec, vw, reflect::Value::OfConst(i)).Message(),
            "StructCodec.EncodeValue can only encode valid struct, but got int32");
  Leaf leaf;
  std::vector<uint8_t> doc = Doc(D{});
  auto vr = NewBufferedDocumentReader(doc);
  // The type is right, but a handle from OfConst cannot be set. It is refused even for an empty
  // document, which would have written nothing.
  EXPECT_EQ(codec.DecodeValue(dc, *vr, reflect::Value::OfConst(leaf)).Message(),
            "StructCodec.DecodeValue can only decode valid and settable struct, but got "
            "unsettable structtest.Leaf");

  Nested n;
  EXPECT_EQ(Decode(Doc(D{{"l", "text"}}), n).Message(),
            "error decoding key l: cannot decode string into a structtest.Leaf");
  // Describing a record succeeds even when a field's type has no codec; the failure appears when
  // that field is read or written. Decoding adds the key path to the message, while encoding
  // reports the lookup error alone.
  NoCodec nc;
  EXPECT_EQ(Decode(Doc(D{{"c", int32_t{1}}}), nc).Message(),
            "error decoding key c: no decoder found for complex64");
  EXPECT_EQ(Text(nc), "error: no encoder found for complex64");
}

}  // namespace struct_codec_test
}  // namespace quarro::bson
