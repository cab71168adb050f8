#include "quarro-driver/bson/struct_codec.h"

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/reflect/describe.h"
#include "quarro-driver/bson/decode_error.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/struct_tags.h"
#include "quarro-driver/bson/value.h"
#include "quarro-driver/bsoncore/document.h"

namespace structtest {

using quarro::bson::Value;

struct Tagged {
  int32_t CamelCase = 0;
  int32_t Skipped = 0;
  int32_t Dash = 0;
  int32_t Omit = 0;
  int32_t Upper = 0;
  int32_t Bare = 0;
  int32_t Json = 0;
};
TANDRY_RECORD(Tagged, "structtest.Tagged", TANDRY_FIELD(CamelCase, ""),
              TANDRY_FIELD(Skipped, "bson:\"-\""), TANDRY_FIELD(Dash, "bson:\"-,\""),
              TANDRY_FIELD(Omit, "bson:\"omitempty\""), TANDRY_FIELD(Upper, "bson:\"UpperKey\""),
              TANDRY_FIELD(Bare, "bare,omitempty"), TANDRY_FIELD(Json, "json:\"j,omitempty\""));

struct Inner {
  int32_t X = 0;
  int32_t Y = 0;
};
TANDRY_RECORD(Inner, "structtest.Inner", TANDRY_FIELD(X, ""), TANDRY_FIELD(Y, ""));

struct Inner2 {
  int32_t X = 0;
};
TANDRY_RECORD(Inner2, "structtest.Inner2", TANDRY_FIELD(X, ""));

// The fields of an inlined record stand in the inlining field's place.
struct Outer {
  int32_t A = 0;
  Inner B;
  int32_t C = 0;
};
TANDRY_RECORD(Outer, "structtest.Outer", TANDRY_FIELD(A, ""), TANDRY_FIELD(B, "bson:\",inline\""),
              TANDRY_FIELD(C, ""));

// An embedded base class inlined: the outer X hides the inner one.
struct Shadow : Inner {
  int32_t X = 0;
};
TANDRY_RECORD(Shadow, "structtest.Shadow", TANDRY_EMBED(Inner, "Inner", "bson:\",inline\""),
              TANDRY_FIELD(X, ""));

// Two inlined records at one depth share the key "x".
struct Clash {
  Inner In;
  Inner2 In2;
};
TANDRY_RECORD(Clash, "structtest.Clash", TANDRY_FIELD(In, "bson:\",inline\""),
              TANDRY_FIELD(In2, "bson:\",inline\""));

struct WithPtr {
  int32_t A = 0;
  std::optional<Inner> P;
};
TANDRY_RECORD(WithPtr, "structtest.WithPtr", TANDRY_FIELD(A, ""),
              TANDRY_FIELD(P, "bson:\",inline\""));

struct WithMap {
  int32_t A = 0;
  std::map<std::string, Value> Extra;
};
TANDRY_RECORD(WithMap, "structtest.WithMap", TANDRY_FIELD(A, ""),
              TANDRY_FIELD(Extra, "bson:\",inline\""));

struct TwoMaps {
  std::map<std::string, int32_t> M1;
  std::map<std::string, int32_t> M2;
};
TANDRY_RECORD(TwoMaps, "structtest.TwoMaps", TANDRY_FIELD(M1, "bson:\",inline\""),
              TANDRY_FIELD(M2, "bson:\",inline\""));

struct IntKeyMap {
  std::map<int32_t, int32_t> M;
};
TANDRY_RECORD(IntKeyMap, "structtest.IntKeyMap", TANDRY_FIELD(M, "bson:\",inline\""));

struct InlineInt {
  int32_t N = 0;
};
TANDRY_RECORD(InlineInt, "structtest.InlineInt", TANDRY_FIELD(N, "bson:\",inline\""));

struct SelfInline {
  int32_t N = 0;
  std::shared_ptr<SelfInline> Next;
};
TANDRY_RECORD(SelfInline, "structtest.SelfInline", TANDRY_FIELD(N, ""),
              TANDRY_FIELD(Next, "bson:\",inline\""));

struct Leaf {
  int32_t N = 0;
  std::string S;
};
TANDRY_RECORD(Leaf, "structtest.Leaf", TANDRY_FIELD(N, ""), TANDRY_FIELD(S, ""));

struct Omits {
  Leaf L;
  std::array<int32_t, 1> Arr{};
  std::map<std::string, int32_t> Map;
  std::vector<int32_t> Vec;
  std::string Str;
  base::Time T;
  std::optional<int32_t> Ptr;
  Value Dyn;
};
TANDRY_RECORD(Omits, "structtest.Omits", TANDRY_FIELD(L, "bson:\",omitempty\""),
              TANDRY_FIELD(Arr, "bson:\",omitempty\""), TANDRY_FIELD(Map, "bson:\",omitempty\""),
              TANDRY_FIELD(Vec, "bson:\",omitempty\""), TANDRY_FIELD(Str, "bson:\",omitempty\""),
              TANDRY_FIELD(T, "bson:\",omitempty\""), TANDRY_FIELD(Ptr, "bson:\",omitempty\""),
              TANDRY_FIELD(Dyn, "bson:\",omitempty\""));

struct Nested {
  Leaf L;
  int32_t N = 0;
};
TANDRY_RECORD(Nested, "structtest.Nested", TANDRY_FIELD(L, ""), TANDRY_FIELD(N, ""));

struct Elem {
  int32_t B = 0;
};
TANDRY_RECORD(Elem, "structtest.Elem", TANDRY_FIELD(B, ""));

struct Path {
  std::vector<Elem> A;
};
TANDRY_RECORD(Path, "structtest.Path", TANDRY_FIELD(A, ""));

struct DynHolder {
  Value V;
};
TANDRY_RECORD(DynHolder, "structtest.DynHolder", TANDRY_FIELD(V, ""));

struct NoCodec {
  std::complex<float> C;
};
TANDRY_RECORD(NoCodec, "structtest.NoCodec", TANDRY_FIELD(C, ""));

struct Node {
  int32_t V = 0;
  std::shared_ptr<Node> Next;
};
TANDRY_RECORD(Node, "structtest.Node", TANDRY_FIELD(V, ""), TANDRY_FIELD(Next, ""));

struct Sized {
  int64_t Small = 0;
  int64_t Plain = 0;
  int32_t Cut = 0;
};
TANDRY_RECORD(Sized, "structtest.Sized", TANDRY_FIELD(Small, "bson:\"small,minsize\""),
              TANDRY_FIELD(Plain, ""), TANDRY_FIELD(Cut, "bson:\"cut,truncate\""));

}  // namespace structtest

namespace quarro::bson {
namespace {

using namespace structtest;  // NOLINT: the test's own record types

const std::shared_ptr<Registry>& Reg() {
  static const std::shared_ptr<Registry> r = NewRegistry();
  return r;
}

template <class T>
base::Result<std::vector<uint8_t>> Encode(const T& v, EncodeContext ec = {},
                                          const Registry* r = nullptr) {
  ec.registry = r != nullptr ? r : Reg().get();
  auto enc = ec.registry->LookupEncoder(reflect::TypeOf<T>());
  if (!enc) return std::unexpected(enc.error());
  BinaryValueWriter vw;
  if (base::Error err = (*enc)->EncodeValue(ec, vw, reflect::Value::OfConst(v))) {
    return std::unexpected(err);
  }
  auto b = vw.Bytes();
  return std::vector<uint8_t>(b.begin(), b.end());
}

// The canonical text of an encoding, or the error's text.
template <class T>
std::string Text(const T& v, EncodeContext ec = {}) {
  auto b = Encode(v, ec);
  if (!b) return "error: " + b.error().Message();
  return bsoncore::Document(*b).String();
}

template <class T>
base::Error Decode(std::span<const uint8_t> b, T& out, DecodeContext dc = {}) {
  dc.registry = Reg().get();
  auto dec = dc.registry->LookupDecoder(reflect::TypeOf<T>());
  if (!dec) return dec.error();
  auto vr = NewBufferedDocumentReader(b);
  return (*dec)->DecodeValue(dc, *vr, reflect::Value::Of(out));
}

std::vector<uint8_t> Doc(const D& d) {
  auto b = Encode(d);
  EXPECT_TRUE(b.has_value()) << b.error().Message();
  return b.value_or(std::vector<uint8_t>{});
}

TEST(StructTags, ParsesKeysAndOptions) {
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
  EXPECT_EQ(ParseStructTags(t->FieldAt(6)).Name, "json");
  EXPECT_EQ(ParseJSONStructTags(t->FieldAt(6)).Name, "j");
  EXPECT_EQ(ParseJSONStructTags(t->FieldAt(4)).Name, "UpperKey");
}

TEST(StructCodec, EncodesTaggedFieldsInOrder) {
  Tagged v{1, 2, 3, 0, 5, 0, 7};
  EXPECT_EQ(Text(v), R"({"camelcase": {"$numberInt":"1"},"-": {"$numberInt":"3"},)"
                     R"("UpperKey": {"$numberInt":"5"},"json": {"$numberInt":"7"}})");
  EncodeContext json;
  json.use_json_struct_tags = true;
  Tagged w{0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Text(w, json), R"({"camelcase": {"$numberInt":"0"},"-": {"$numberInt":"0"},)"
                           R"("UpperKey": {"$numberInt":"0"}})");
  EXPECT_EQ(Text(Outer{1, {2, 3}, 4}),
            R"({"a": {"$numberInt":"1"},"x": {"$numberInt":"2"},"y": {"$numberInt":"3"},)"
            R"("c": {"$numberInt":"4"}})");
}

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
  EXPECT_EQ(Text(s), R"({"y": {"$numberInt":"3"},"x": {"$numberInt":"1"}})");
  EXPECT_EQ(Text(Clash{}), "error: struct structtest.Clash has duplicated key x");

  // The description depends on the flag: neither order of callers decides for the other.
  EncodeContext strict;
  strict.error_on_inline_duplicates = true;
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
  EXPECT_EQ(Text(WithPtr{1, std::nullopt}), R"({"a": {"$numberInt":"1"}})");
  WithPtr v;
  ASSERT_EQ(Decode(Doc(D{{"a", int32_t{1}}, {"y", int32_t{2}}}), v), nullptr);
  ASSERT_TRUE(v.P.has_value());
  EXPECT_EQ(v.P->Y, 2);
  EXPECT_EQ(Text(v),
            R"({"a": {"$numberInt":"1"},"x": {"$numberInt":"0"},"y": {"$numberInt":"2"}})");
}

TEST(StructCodec, InlineMapTakesUnknownKeysAndRefusesCollisions) {
  WithMap v;
  ASSERT_EQ(Decode(Doc(D{{"a", int32_t{1}}, {"b", "x"}, {"A", int32_t{2}}, {"c", int64_t{3}}}), v),
            nullptr);
  EXPECT_EQ(v.A, 2);
  EXPECT_EQ(v.Extra, (std::map<std::string, Value>{{"b", "x"}, {"c", int64_t{3}}}));
  EXPECT_EQ(Text(v), R"({"a": {"$numberInt":"2"},"b": "x","c": {"$numberLong":"3"}})");
  v.Extra["a"] = int32_t{9};
  EXPECT_EQ(Text(v), "error: Key a of inlined map conflicts with a struct field name");
}

TEST(StructCodec, InvalidInlineDescriptions) {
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
  EXPECT_EQ(Text(empty), R"({"l": {"n": {"$numberInt":"0"},"s": ""},"arr": [{"$numberInt":"0"}]})");
  EncodeContext zero_struct;
  zero_struct.omit_zero_struct = true;
  EXPECT_EQ(Text(empty, zero_struct), R"({"arr": [{"$numberInt":"0"}]})");
  Omits full;
  full.L.S = "s";
  full.Ptr = 0;
  full.Dyn = int32_t{0};
  full.T = base::Time::UnixMilli(0);
  EXPECT_EQ(Text(full, zero_struct),
            R"({"l": {"n": {"$numberInt":"0"},"s": "s"},"arr": [{"$numberInt":"0"}],)"
            R"("t": {"$date":{"$numberLong":"0"}},"ptr": {"$numberInt":"0"},)"
            R"("dyn": {"$numberInt":"0"}})");

  // The encoder's OmitEmpty covers the top-level record's fields, not those of its fields.
  EncodeContext omit;
  omit.omit_empty = true;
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
  ASSERT_EQ(Decode(Doc(D{{"l", Null{}}}), n), nullptr);
  EXPECT_EQ(n.L.N, 0);
  EXPECT_EQ(n.L.S, "");
  EXPECT_EQ(n.N, 1);  // not mentioned: kept

  // A dynamic value holding a pointer is filled in place and keeps its type.
  auto leaf = std::make_shared<Leaf>(Leaf{1, "a"});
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
  EXPECT_EQ(codec.EncodeValue(ec, vw, reflect::Value::OfConst(i)).Message(),
            "StructCodec.EncodeValue can only encode valid struct, but got int32");
  Leaf leaf;
  std::vector<uint8_t> doc = Doc(D{});
  auto vr = NewBufferedDocumentReader(doc);
  EXPECT_EQ(codec.DecodeValue(dc, *vr, reflect::Value::OfConst(leaf)).Message(),
            "StructCodec.DecodeValue can only decode valid and settable struct, but got "
            "unsettable structtest.Leaf");

  Nested n;
  EXPECT_EQ(Decode(Doc(D{{"l", "text"}}), n).Message(),
            "error decoding key l: cannot decode string into a structtest.Leaf");
  NoCodec nc;
  EXPECT_EQ(Decode(Doc(D{{"c", int32_t{1}}}), nc).Message(),
            "error decoding key c: no decoder found for complex64");
  EXPECT_EQ(Text(nc), "error: no encoder found for complex64");
}

// A chain of n records, each the next one's parent; the links are kept so that the chain can be
// taken apart from the outside in, without deep recursion.
std::vector<std::shared_ptr<Node>> Chain(int n) {
  std::vector<std::shared_ptr<Node>> links;
  links.push_back(std::make_shared<Node>());
  for (int i = 1; i < n; ++i) {
    auto outer = std::make_shared<Node>();
    outer->Next = links.back();
    links.push_back(outer);
  }
  return links;
}

void Unlink(std::vector<std::shared_ptr<Node>>& links) {
  while (!links.empty()) links.pop_back();
}

// n documents nested under the key "next".
std::vector<uint8_t> NestedDocs(int n) {
  std::vector<uint8_t> b;
  auto put32 = [&b](int32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (int k = n; k >= 1; --k) {
    put32(5 + 11 * k);
    b.push_back(0x03);
    for (char c : std::string_view("next")) b.push_back(static_cast<uint8_t>(c));
    b.push_back(0);
  }
  put32(5);
  b.push_back(0);
  b.insert(b.end(), static_cast<size_t>(n), 0);
  return b;
}

TEST(StructCodec, FieldTagsSetMinSizeAndTruncateForThatFieldOnly) {
  EXPECT_EQ(Text(Sized{1, 2, 3}),
            R"({"small": {"$numberInt":"1"},"plain": {"$numberLong":"2"},)"
            R"("cut": {"$numberInt":"3"}})");
  Sized s;
  ASSERT_EQ(Decode(Doc(D{{"cut", 2.75}}), s), nullptr);
  EXPECT_EQ(s.Cut, 2);
  Path p;  // without the tag a fractional double is refused
  base::Error err = Decode(Doc(D{{"a", A{D{{"b", 2.75}}}}}), p);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message().rfind("error decoding key a.0.b: ", 0), 0u) << err.Message();
}

TEST(StructCodec, DeepNestingFailsInsteadOfOverflowing) {
  auto links = Chain(10000);
  auto enc = Encode(*links.back());
  ASSERT_FALSE(enc.has_value());
  EXPECT_TRUE(base::Is(enc.error(), ErrMaxNestingDepth)) << enc.error().Message();
  Unlink(links);

  Node n;
  base::Error err = Decode(NestedDocs(10000), n);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(base::Is(err, ErrMaxNestingDepth)) << err.Message();
  // Taking the partly decoded chain apart iteratively.
  std::shared_ptr<Node> next = std::move(n.Next);
  while (next) next = std::move(next->Next);

  // Shallow chains are fine.
  auto short_links = Chain(20);
  EXPECT_TRUE(Encode(*short_links.back()).has_value());
  Unlink(short_links);
}

TEST(StructCodec, ConcurrentFirstUsesShareOneDescription) {
  auto r = NewRegistry();
  StructCodec codec(nullptr);
  std::vector<const StructDescription*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      seen[i] = *codec.DescribeStruct(r.get(), reflect::TypeOf<Outer>(), false, false);
    });
  }
  for (auto& t : threads) t.join();
  for (const StructDescription* d : seen) EXPECT_EQ(d, seen[0]);
  ASSERT_EQ(seen[0]->fl.size(), 4u);
  EXPECT_EQ(seen[0]->fl[1].inline_path, (std::vector<int>{1, 0}));
}

}  // namespace
}  // namespace quarro::bson

namespace quarro::bson {
namespace {

// No declaration macro makes a hidden field, so the rule is checked on a description built by
// hand: Leaf with its text field hidden.
TEST(StructCodec, HiddenFieldsAreNeitherWrittenNorRead) {
  static const reflect::Type* const hidden = [] {
    const reflect::Type* leaf = reflect::TypeOf<Leaf>();
    auto* t = new reflect::Type();  // lives for the process, as descriptions do
    t->kind = leaf->kind;
    t->name = "structtest.HiddenLeaf";
    t->size = leaf->size;
    t->align = leaf->align;
    t->fields = leaf->fields;
    t->fields[1].exported = false;
    t->ops = leaf->ops;
    return t;
  }();
  auto r = NewRegistry();
  auto enc = r->LookupEncoder(hidden);
  ASSERT_TRUE(enc.has_value());
  Leaf leaf{1, "secret"};
  BinaryValueWriter vw;
  ASSERT_EQ((*enc)->EncodeValue(EncodeContext{r.get()}, vw,
                                reflect::Value(hidden, &leaf, false, false)),
            nullptr);
  EXPECT_EQ(bsoncore::Document(vw.Bytes()).String(), R"({"n": {"$numberInt":"1"}})");

  auto dec = r->LookupDecoder(hidden);
  ASSERT_TRUE(dec.has_value());
  std::vector<uint8_t> doc = Doc(D{{"n", int32_t{2}}, {"s", "changed"}});
  auto vr = NewBufferedDocumentReader(doc);
  ASSERT_EQ((*dec)->DecodeValue(DecodeContext{r.get()}, *vr,
                                reflect::Value(hidden, &leaf, true, true)),
            nullptr);
  EXPECT_EQ(leaf.N, 2);
  EXPECT_EQ(leaf.S, "secret");
}

}  // namespace
}  // namespace quarro::bson

namespace quarro::bson {
namespace {

// Descriptions hold the registry's codecs (the record codec itself, through the pointer codec,
// for a record that points to its own type); dropping the registry must still free them.
TEST(StructCodec, CodecsDieWithTheirRegistry) {
  std::weak_ptr<const ValueEncoder> record_codec;
  std::weak_ptr<const ValueDecoder> record_decoder;
  {
    auto r = NewRegistry();
    auto links = Chain(3);
    ASSERT_TRUE(Encode(*links.back(), {}, r.get()).has_value());
    record_codec = *r->LookupEncoder(reflect::TypeOf<Node>());
    record_decoder = *r->LookupDecoder(reflect::TypeOf<Node>());
    DecodeContext dc{r.get()};
    std::vector<uint8_t> doc = NestedDocs(3);
    auto vr = NewBufferedDocumentReader(doc);
    Node n;
    ASSERT_EQ(record_decoder.lock()->DecodeValue(dc, *vr, reflect::Value::Of(n)), nullptr);
    Unlink(links);
  }
  EXPECT_TRUE(record_codec.expired());
  EXPECT_TRUE(record_decoder.expired());
}

TEST(StructCodec, ZeroStructsResetsTheTarget) {
  Nested n{{5, "x"}, 1};
  DecodeContext dc;
  dc.zero_structs = true;
  ASSERT_EQ(Decode(Doc(D{{"n", int32_t{2}}}), n, dc), nullptr);
  EXPECT_EQ(n.L.N, 0);
  EXPECT_EQ(n.L.S, "");
  EXPECT_EQ(n.N, 2);
}

}  // namespace
}  // namespace quarro::bson
