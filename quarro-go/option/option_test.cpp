#include "quarro-go/option/option.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/read.h"
#include "quarro-go/option/option_json.h"

namespace quarrogo::option {
namespace {

namespace bsoncore = quarro::bsoncore;

// A value with BSON hooks of its own, stored as a 32-bit integer.
struct Count {
  int32_t n = 0;

  base::Result<std::pair<bsoncore::Type, std::vector<uint8_t>>> MarshalBSONValue() const {
    std::vector<uint8_t> data;
    bsoncore::AppendInt32(data, n);
    return std::pair{bsoncore::TypeInt32, std::move(data)};
  }
  base::Error UnmarshalBSONValue(bsoncore::Type type, std::span<const uint8_t> data) {
    if (type != bsoncore::TypeInt32) return base::New("not an int32");
    auto read = bsoncore::ReadInt32(data);
    if (!read.ok) return base::New("short int32");
    n = read.value;
    return nullptr;
  }
};

// A record whose encoder leaves zero fields out, as a field tagged omitempty is.
struct Progress {
  Option<int> copied;
  Option<std::string> phase;
};

nlohmann::json Encode(const Progress& p) {
  nlohmann::json j = nlohmann::json::object();
  if (!p.copied.IsZero()) j["copied"] = p.copied;
  if (!p.phase.IsZero()) j["phase"] = p.phase;
  return j;
}

TEST(Option, AbsentAndPresent) {
  Option<int> none;
  EXPECT_TRUE(none.IsNone());
  EXPECT_TRUE(none.IsZero());
  EXPECT_EQ(none.Get(), std::make_pair(0, false));
  EXPECT_EQ(none.OrElse(5), 5);
  EXPECT_EQ(none.OrZero(), 0);
  EXPECT_EQ(none.ToPointer(), nullptr);

  Option<int> zero = Some(0);
  EXPECT_TRUE(zero.IsSome());
  EXPECT_FALSE(zero.IsZero());
  EXPECT_EQ(zero.Get(), std::make_pair(0, true));
  EXPECT_EQ(zero.MustGet(), 0);

  Option<int> three = Some(3);
  *three.ToPointer() = 9;
  EXPECT_EQ(three.MustGet(), 3);

  int seven = 7;
  Option<int> from = FromPointer(&seven);
  seven = 8;
  EXPECT_EQ(from.MustGet(), 7);
  EXPECT_TRUE(FromPointer<int>(nullptr).IsNone());

  EXPECT_TRUE(IfNotZero(std::string()).IsNone());
  EXPECT_EQ(IfNotZero(std::string("a")).MustGet(), "a");
  EXPECT_TRUE(Some(std::vector<int>{}).IsSome());  // an empty list is not null
  EXPECT_EQ(Some(1), Some(1));
  EXPECT_NE(Some(1), Option<int>());
}

TEST(OptionDeathTest, NullValuesAndMustGetStop) {
  EXPECT_DEATH(Some(std::shared_ptr<int>()),
               "Option forbids nil value \\(std::shared_ptr<int>\\)\\.");
  EXPECT_DEATH(Some(std::function<void()>()), "Option forbids nil value");
  std::shared_ptr<int> null_inside;
  EXPECT_DEATH(FromPointer(&null_inside), "refers to nil, which is forbidden\\.");
  EXPECT_DEATH((void)Option<int>().MustGet(), "MustGet\\(\\) called on empty");
}

TEST(OptionJSON, RoundTrips) {
  struct Case {
    const char* name;
    Option<int> value;
    const char* json;
  };
  const Case cases[] = {
      {"absent", Option<int>(), "null"},
      {"zero", Some(0), "0"},
      {"twelve", Some(12), "12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = MarshalJSON(c.value);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.json);
    Option<int> back = Some(99);
    ASSERT_FALSE(UnmarshalJSON(back, *text));
    EXPECT_EQ(back, c.value);
  }

  // Some(0) is written under omitempty-style encoding; absent fields are left out.
  EXPECT_EQ(Encode({Some(0), Option<std::string>()}).dump(), R"({"copied":0})");
  EXPECT_EQ(Encode({Option<int>(), Some(std::string("copy"))}).dump(), R"({"phase":"copy"})");
}

TEST(OptionJSON, FailedDecodeLeavesTheValue) {
  Option<int> kept = Some(4);
  base::Error err = UnmarshalJSON(kept, R"("text")");
  ASSERT_TRUE(err);
  EXPECT_EQ(kept, Some(4));
  EXPECT_TRUE(UnmarshalJSON(kept, "{bad"));
  EXPECT_EQ(kept, Some(4));

  Option<int> none;
  EXPECT_TRUE(UnmarshalJSON(none, R"("text")"));
  EXPECT_TRUE(none.IsNone());
}

TEST(OptionBSON, NullIsAbsentAndValuesUseTheirHooks) {
  auto absent = Option<Count>().MarshalBSONValue();
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->first, bsoncore::TypeNull);
  EXPECT_TRUE(absent->second.empty());

  auto present = Some(Count{0}).MarshalBSONValue();
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ(present->first, bsoncore::TypeInt32);
  EXPECT_EQ(present->second, (std::vector<uint8_t>{0, 0, 0, 0}));

  Option<Count> o;
  const std::vector<uint8_t> forty_two = {42, 0, 0, 0};
  ASSERT_FALSE(o.UnmarshalBSONValue(bsoncore::TypeInt32, forty_two));
  EXPECT_EQ(o.MustGet().n, 42);

  base::Error err = o.UnmarshalBSONValue(bsoncore::TypeString, forty_two);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to unmarshal ")) << err.Message();
  EXPECT_TRUE(err.Message().ends_with(": not an int32")) << err.Message();
  EXPECT_EQ(o.MustGet().n, 42);  // unchanged

  ASSERT_FALSE(o.UnmarshalBSONValue(bsoncore::TypeNull, {}));
  EXPECT_TRUE(o.IsNone());
}

}  // namespace
}  // namespace quarrogo::option
