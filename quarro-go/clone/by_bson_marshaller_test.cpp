/*
 * Exercises the BSON round-trip copy with two record types declared in their own namespace
 * together with their reflection descriptions. A filled record goes through encoding and decoding
 * and is compared field by field, then the copy is changed to show that the source does not move
 * with it. The failure test drives the two steps apart: a bare number stops at encoding, while a
 * type with its own codec methods encodes and then fails at decoding, so each message prefix is
 * seen.
 */
#include "quarro-go/clone/by_bson_marshaller.h"

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/reflect/describe.h"

namespace bybsontest {

struct Index {
  std::string name;
  std::vector<std::string> keys;
  std::map<std::string, int32_t> options;
  std::shared_ptr<int64_t> expire_after;
  int32_t cached_hash = 0;  // not part of the BSON form
};
TANDRY_RECORD(Index, "bybsontest.Index", TANDRY_FIELD(name, ""), TANDRY_FIELD(keys, ""),
              TANDRY_FIELD(options, ""), TANDRY_FIELD(expire_after, ""),
              TANDRY_FIELD(cached_hash, "bson:\"-\""));

// Encodes as an empty document but refuses every document it is decoded from.
struct Unreadable {
  // Five bytes make the smallest BSON document: a little-endian length of 5, then the closing
  // zero. Encoding thus succeeds, and the copy gets as far as the decoding step.
  base::Result<std::vector<uint8_t>> MarshalBSON() const {
    return std::vector<uint8_t>{5, 0, 0, 0, 0};
  }
  base::Error UnmarshalBSON(std::span<const uint8_t>) { return base::New("refused"); }
};
TANDRY_RECORD(Unreadable, "bybsontest.Unreadable");

}  // namespace bybsontest

namespace quarrogo::clone {
namespace by_bson_marshaller_test {

using bybsontest::Index;

TEST(ByBsonMarshaller, CopiesWhatTheBsonFormCarries) {
  Index source;
  source.name = "a_1";
  source.keys = {"a", "b"};
  source.options = {{"unique", 1}};
  source.expire_after = std::make_shared<int64_t>(3600);
  // Non-zero on purpose: the 0 expected in the copy then shows that the field was left out, which
  // an unset source could not show.
  source.cached_hash = 42;

  base::Result<Index> copy = ByBsonMarshaller(source);
  ASSERT_TRUE(copy.has_value()) << copy.error().Message();
  EXPECT_EQ(copy->name, "a_1");
  EXPECT_EQ(copy->keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(copy->options, (std::map<std::string, int32_t>{{"unique", 1}}));
  // Fatal when null, because the lines below dereference the pointer.
  ASSERT_NE(copy->expire_after, nullptr);
  EXPECT_EQ(*copy->expire_after, 3600);
  EXPECT_EQ(copy->cached_hash, 0);

  // The copy shares nothing with its source.
  EXPECT_NE(copy->expire_after.get(), source.expire_after.get());
  *copy->expire_after = 1;
  EXPECT_EQ(*source.expire_after, 3600);
}

TEST(ByBsonMarshaller, WrapsEncodingAndDecodingErrors) {
  // A number is not written as a document.
  base::Result<int32_t> number = ByBsonMarshaller(int32_t{7});
  ASSERT_FALSE(number.has_value());
  EXPECT_TRUE(
      number.error().Message().starts_with("failed to Marshal object in ByBsonMarshaller: "))
      << number.error().Message();
  EXPECT_NE(base::As<quarrogo::sharederrors::MessageWrapper>(number.error()), nullptr);

  base::Result<bybsontest::Unreadable> back = ByBsonMarshaller(bybsontest::Unreadable{});
  ASSERT_FALSE(back.has_value());
  // The whole text can be compared here because the cause, "refused", comes from this test's own
  // type; the encoding failure above takes its cause from the codec, so just its prefix is
  // checked.
  EXPECT_EQ(back.error().Message(), "failed to Unmarshal object in ByBsonMarshaller: refused");
}

}  // namespace by_bson_marshaller_test
}  // namespace quarrogo::clone
