// Nesting depth and raw arrays: hostile nesting is an error, never a stack overflow, and records
// that refer to themselves through pointers still release their codecs with the last registry.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "legacybson/bson/bsoncodec/codec_test_support.h"
#include "legacybson/bsoncore/document.h"

namespace nesting_test {

struct Node {
  int32_t N = 0;
  std::shared_ptr<Node> Next;
};
TANDRY_RECORD(Node, "nesting_test.Node", TANDRY_FIELD(N, "n,omitempty"),
              TANDRY_FIELD(Next, "next,omitempty"));

}  // namespace nesting_test

namespace legacybson::bsoncodec {
namespace nesting_test {

using namespace testing;  // NOLINT: the test helpers
using ::nesting_test::Node;

// n documents nested under the key "next".
std::vector<uint8_t> NestedDocs(int n) {
  std::vector<uint8_t> b;
  for (int k = n; k >= 1; --k) {
    Put32(b, 5 + 11 * k);
    b.push_back(0x03);
    for (char c : std::string_view("next")) b.push_back(static_cast<uint8_t>(c));
    b.push_back(0);
  }
  Put32(b, 5);
  b.push_back(0);
  b.insert(b.end(), static_cast<size_t>(n), 0);
  return b;
}

// A chain of n records; the links are kept so it can be taken apart without deep recursion.
std::vector<std::shared_ptr<Node>> Chain(int n) {
  std::vector<std::shared_ptr<Node>> links{std::make_shared<Node>()};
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

TEST(Nesting, FourHundredAndOneLevelsFailInsteadOfOverflowing) {
  CodecRegistry f;
  // A record and the pointer to the next one count a level each: 401 nested documents are well
  // past the bound, 150 are within it.
  Node root;
  base::Error err = Decode(*f.r, NestedDocs(401), reflect::Value::Of(root));
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(base::Is(err, ErrMaxNestingDepth)) << err.Message();
  EXPECT_NE(err.Message().find("maximum nesting depth of 400 exceeded"), std::string::npos);
  std::vector<std::shared_ptr<Node>> links;
  for (auto p = root.Next; p != nullptr; p = p->Next) links.push_back(p);
  root.Next.reset();
  Unlink(links);

  Node ok;
  ASSERT_EQ(Decode(*f.r, NestedDocs(150), reflect::Value::Of(ok)), nullptr);
  int depth = 0;
  for (auto p = ok.Next; p != nullptr; p = p->Next) ++depth;
  EXPECT_EQ(depth, 150);

  auto chain = Chain(401);
  auto enc = Encode(*f.r, reflect::Value::Of(*chain.back()));
  ASSERT_FALSE(enc);
  EXPECT_TRUE(base::Is(enc.error(), ErrMaxNestingDepth)) << enc.error().Message();
  Unlink(chain);

  // Maps nest the same way: documents inside an empty-interface map become maps of its type.
  using Dyn = std::map<std::string, reflect::Any>;
  Dyn m;
  err = Decode(*f.r, NestedDocs(401), reflect::Value::Of(m));
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(base::Is(err, ErrMaxNestingDepth)) << err.Message();
}

TEST(Nesting, RegistriesReleaseSelfReferringCaches) {
  std::weak_ptr<StructCodec> weak;
  {
    CodecRegistry f;
    weak = f.structs;
    Node n;
    n.Next = std::make_shared<Node>();
    ASSERT_TRUE(Encode(*f.r, reflect::Value::Of(n)));  // the description holds the codec itself
  }
  EXPECT_TRUE(weak.expired());
}

TEST(ArrayCodec, CopiesRawArraysAndRefusesOtherValues) {
  CodecRegistry f;
  DecodeContext dc{f.r.get()};
  const std::vector<uint8_t> arr = Doc({ElI32("0", 1), ElI32("1", 2)});

  // A target holding bytes is emptied and refilled; it owns what it holds.
  std::vector<uint8_t> old = Doc({ElI32("0", 9)});
  bsoncore::Array target(old);
  {
    std::vector<uint8_t> copy = arr;
    auto vr = bsonrw::NewBSONValueReader(bsontype::Array, copy);
    ASSERT_EQ(defaultArrayCodec()->DecodeValue(dc, *vr, reflect::Value::Of(target)), nullptr);
  }
  EXPECT_EQ(std::vector<uint8_t>(target.bytes().begin(), target.bytes().end()), arr);

  // Encoded as an array element.
  bsonrw::SliceWriter sink;
  auto pool = bsonrw::NewBSONValueWriterPool();
  auto vw = pool->Get(&sink);
  auto dw = vw->WriteDocument();
  ASSERT_TRUE(dw);
  auto ew = (*dw)->WriteDocumentElement("a");
  ASSERT_TRUE(ew);
  ASSERT_EQ(
      defaultArrayCodec()->EncodeValue(EncodeContext{f.r.get()}, **ew, reflect::Value::Of(target)),
      nullptr);
  ASSERT_EQ((*dw)->WriteDocumentEnd(), nullptr);
  EXPECT_EQ(sink.buf, Doc({El(0x04, "a", arr)}));

  // A text is refused with the target unchanged; null empties it.
  std::vector<uint8_t> text = Str("x"), none;
  auto vr = bsonrw::NewBSONValueReader(bsontype::String, text);
  base::Error err = defaultArrayCodec()->DecodeValue(dc, *vr, reflect::Value::Of(target));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(), "cannot decode string into a bsoncore.Array");
  EXPECT_EQ(target.bytes().size(), arr.size());
  vr = bsonrw::NewBSONValueReader(bsontype::Null, none);
  ASSERT_EQ(defaultArrayCodec()->DecodeValue(dc, *vr, reflect::Value::Of(target)), nullptr);
  EXPECT_TRUE(target.bytes().empty());

  int32_t wrong = 0;
  err = defaultArrayCodec()->DecodeValue(dc, *vr, reflect::Value::Of(wrong));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(
      err.Message(),
      "CoreArrayDecodeValue can only decode valid and settable bsoncore.Array, but got int32");
}

}  // namespace nesting_test
}  // namespace legacybson::bsoncodec
