// Struct codec tests of depth and lifetime: nesting limits, concurrent first uses, hidden fields,
// codecs that die with their registry.

#include "quarro-driver/bson/struct_codec.h"

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/reflect/describe.h"
#include "quarro-driver/bson/decode_error.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/struct_codec_test_records.h"
#include "quarro-driver/bson/value.h"
#include "quarro-driver/bsoncore/document.h"

namespace quarro::bson {
namespace struct_codec_depth_test {

using namespace structcodec_test;  // NOLINT: the shared records and helpers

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
  EXPECT_EQ(Text(Sized{1, 2, 3}), R"({"small": {"$numberInt":"1"},"plain": {"$numberLong":"2"},)"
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
}  // namespace struct_codec_depth_test
}  // namespace quarro::bson

namespace quarro::bson {
namespace struct_codec_depth_test {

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
  ASSERT_EQ(
      (*enc)->EncodeValue(EncodeContext{r.get()}, vw, reflect::Value(hidden, &leaf, false, false)),
      nullptr);
  EXPECT_EQ(bsoncore::Document(vw.Bytes()).String(), R"({"n": {"$numberInt":"1"}})");

  auto dec = r->LookupDecoder(hidden);
  ASSERT_TRUE(dec.has_value());
  std::vector<uint8_t> doc = Doc(D{{"n", int32_t{2}}, {"s", "changed"}});
  auto vr = NewBufferedDocumentReader(doc);
  ASSERT_EQ(
      (*dec)->DecodeValue(DecodeContext{r.get()}, *vr, reflect::Value(hidden, &leaf, true, true)),
      nullptr);
  EXPECT_EQ(leaf.N, 2);
  EXPECT_EQ(leaf.S, "secret");
}

}  // namespace struct_codec_depth_test
}  // namespace quarro::bson

namespace quarro::bson {
namespace struct_codec_depth_test {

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

}  // namespace struct_codec_depth_test
}  // namespace quarro::bson
