#include "quarro-driver/internal/codecutil/codecutil.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/reflect/describe.h"
#include "quarro-driver/bson/value.h"

namespace quarro::codecutil {
namespace codecutil_test {

TEST(MarshalValue, EncodesOneValueAndPassesRawValuesThrough) {
  auto n = MarshalValue(int32_t{5}, DefaultEncoderFn());
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(n->Type(), bson::TypeInt32);
  EXPECT_EQ(n->Int32(), 5);

  std::map<std::string, int32_t> doc{{"a", 1}};
  auto d = MarshalValue(doc, DefaultEncoderFn());
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->Type(), bson::TypeEmbeddedDocument);
  EXPECT_EQ(d->Document().Lookup("a").Int32(), 1);

  bson::RawValue raw(bson::TypeInt32, bson::SharedBytes(std::vector<uint8_t>{7, 0, 0, 0}));
  auto same = MarshalValue(raw, DefaultEncoderFn());
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->bytes().data(), raw.bytes().data());  // untouched, not re-encoded
}

TEST(MarshalValue, Errors) {
  EXPECT_TRUE(
      base::Is(MarshalValue(base::reflect::Value(), DefaultEncoderFn()).error(), ErrNilValue));
  EXPECT_TRUE(base::Is(MarshalValue(bson::Value(), DefaultEncoderFn()).error(), ErrNilValue));

  std::map<double, int32_t> unsupported{{1.5, 1}};
  auto r = MarshalValue(unsupported, DefaultEncoderFn());
  ASSERT_FALSE(r.has_value());
  const auto* me = base::As<MarshalError>(r.error());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(r.error().Message(),
            "cannot marshal type \"map[float64]int32\" to a BSON Document: unsupported key type: "
            "float64");
  EXPECT_EQ(me->Err().Message(), "unsupported key type: float64");
}

}  // namespace codecutil_test
}  // namespace quarro::codecutil
