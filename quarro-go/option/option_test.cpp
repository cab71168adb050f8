/*
 * Checks Option by itself, then through JSON, then through BSON, where its value hooks are called
 * directly and also reached by marshalling a record with Option fields. Count has BSON hooks of
 * its own and so takes the branch that bypasses the registry, while the int, string and vector
 * fields take the registry branch. Failed decodes are tried on Options that already hold a value,
 * to show that the value survives.
 */
#include "quarro-go/option/option.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/panic_for_test.h"
#include "base/reflect/describe.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/read.h"
#include "quarro-go/option/option_json.h"

namespace quarrogo::option {
namespace option_test {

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
    // The type is checked before any byte is read and n is assigned last, so a failed decode
    // leaves this Count as it was.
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
  // The assignment goes through the adl_serializer in option_json.h, which would write null for an
  // absent Option; testing IsZero first keeps the key out altogether.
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

  // ToPointer makes a new int, so writing 9 through it must not reach the held 3.
  Option<int> three = Some(3);
  *three.ToPointer() = 9;
  EXPECT_EQ(three.MustGet(), 3);

  int seven = 7;
  // The value is copied during this call, so setting seven to 8 afterwards does not show in the
  // Option.
  Option<int> from = FromPointer(&seven);
  seven = 8;
  EXPECT_EQ(from.MustGet(), 7);
  // The template argument is spelled out because a bare nullptr gives the compiler no T to deduce.
  EXPECT_TRUE(FromPointer<int>(nullptr).IsNone());

  EXPECT_TRUE(IfNotZero(std::string()).IsNone());
  EXPECT_EQ(IfNotZero(std::string("a")).MustGet(), "a");
  EXPECT_TRUE(Some(std::vector<int>{}).IsSome());  // an empty list is not null
  EXPECT_EQ(Some(1), Some(1));
  EXPECT_NE(Some(1), Option<int>());
}

TEST(OptionFatal, NullValuesAndMustGetStop) {
  // testing::Optional matches only when a message is there, so each check needs both the panic and
  // its text.
  EXPECT_THAT(
      base::PanicMessageForTest([&] { Some(std::shared_ptr<int>()); }),
      testing::Optional(testing::HasSubstr("Option forbids nil value (std::shared_ptr<int>).")));
  // An empty std::function compares equal to nullptr, which is how IsNil recognises it without it
  // being a pointer.
  EXPECT_THAT(base::PanicMessageForTest([&] { Some(std::function<void()>()); }),
              testing::Optional(testing::HasSubstr("Option forbids nil value")));
  std::shared_ptr<int> null_inside;
  // The outer pointer is not null, so FromPointer gets past its first test and stops on the null
  // shared_ptr behind it. It does so before calling Some, hence the different message.
  EXPECT_THAT(base::PanicMessageForTest([&] { FromPointer(&null_inside); }),
              testing::Optional(testing::HasSubstr("refers to nil, which is forbidden.")));
  EXPECT_THAT(base::PanicMessageForTest([&] { (void)Option<int>().MustGet(); }),
              testing::Optional(testing::HasSubstr("MustGet() called on empty")));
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
    // Starting from 99 makes the decode prove that it overwrites: the null case must turn a
    // present Option absent.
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
  // This text is valid JSON, so parsing succeeds and the conversion to int throws; "{bad" already
  // fails in the parse. Neither path gets as far as setting the Option.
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
  // BSON integers are little-endian, so 42 sits in the first byte.
  const std::vector<uint8_t> forty_two = {42, 0, 0, 0};
  ASSERT_FALSE(o.UnmarshalBSONValue(bsoncore::TypeInt32, forty_two));
  EXPECT_EQ(o.MustGet().n, 42);

  // The bytes would decode as an int32, so the type alone makes Count's hook fail. The checks on
  // both ends of the message leave the type name in the middle open.
  base::Error err = o.UnmarshalBSONValue(bsoncore::TypeString, forty_two);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to unmarshal ")) << err.Message();
  EXPECT_TRUE(err.Message().ends_with(": not an int32")) << err.Message();
  EXPECT_EQ(o.MustGet().n, 42);  // unchanged

  // Option handles null before it calls the hook of T; Count's hook would reject this type.
  ASSERT_FALSE(o.UnmarshalBSONValue(bsoncore::TypeNull, {}));
  EXPECT_TRUE(o.IsNone());
}

// Describing Option<Count> asks for Count's type name, so Count needs a description even though
// its own hooks do the encoding.
TANDRY_RECORD(Count, "optiontest.Count", TANDRY_FIELD(n, ""))

// A record whose optional fields go through the codecs: T's own hooks (Count), or the default
// registry (everything else).
struct Tally {
  Option<int32_t> Copied;
  Option<std::string> Phase;
  Option<Count> Hooked;
  Option<int64_t> Skipped;
  Option<std::vector<std::string>> Names;
};
TANDRY_RECORD(Tally, "optiontest.Tally", TANDRY_FIELD(Copied, "bson:\"copied\""),
              TANDRY_FIELD(Phase, "bson:\"phase\""), TANDRY_FIELD(Hooked, "bson:\"hooked\""),
              TANDRY_FIELD(Skipped, "bson:\"skipped,omitempty\""),
              TANDRY_FIELD(Names, "bson:\"names,omitempty\""));

namespace bson = quarro::bson;

TEST(OptionBSON, RecordFieldsRoundTrip) {
  Tally full;
  full.Copied = Some(int32_t{5});
  full.Phase = Some(std::string("copy"));
  full.Hooked = Some(Count{7});
  full.Skipped = Some(int64_t{0});  // present zero: kept under omitempty
  full.Names = Some(std::vector<std::string>{"a", "b"});
  const std::vector<uint8_t> bytes = bson::Marshal(full).value();
  // Raw gets a copy, so bytes stays intact for the decode below. The wrapped numbers also show the
  // width: Copied is an int32 and Skipped an int64.
  EXPECT_EQ(bson::Raw(std::vector<uint8_t>(bytes)).String(),
            R"({"copied":{"$numberInt":"5"},"phase":"copy","hooked":{"$numberInt":"7"},)"
            R"("skipped":{"$numberLong":"0"},"names":["a","b"]})");

  Tally back;
  ASSERT_EQ(bson::Unmarshal(bytes, back), nullptr);
  EXPECT_EQ(back.Copied, full.Copied);
  EXPECT_EQ(back.Phase, full.Phase);
  // Count has no operator==, so Option<Count> has none either and the held n is compared instead.
  EXPECT_EQ(back.Hooked.MustGet().n, 7);
  EXPECT_EQ(back.Skipped, full.Skipped);
  EXPECT_EQ(back.Names, full.Names);

  // Absent fields: null without omitempty, left out with it; null reads back as absent.
  const std::vector<uint8_t> empty = bson::Marshal(Tally{}).value();
  EXPECT_EQ(bson::Raw(std::vector<uint8_t>(empty)).String(),
            R"({"copied":null,"phase":null,"hooked":null})");
  // back still holds the values of the first decode, so this shows null clearing fields that were
  // present.
  ASSERT_EQ(bson::Unmarshal(empty, back), nullptr);
  EXPECT_TRUE(back.Copied.IsNone());
  EXPECT_TRUE(back.Phase.IsNone());
  EXPECT_TRUE(back.Hooked.IsNone());
  // Fields missing from the document keep what they held.
  EXPECT_EQ(back.Skipped, full.Skipped);
}

TEST(OptionBSON, RegistryDecodingErrorsLeaveTheOptionUnchanged) {
  struct Case {
    const char* name;
    bson::D doc;
    std::string want;
  };
  // The cases fail at different points. The string makes the registry return an error, which
  // Option wraps; undefined decodes without an error but leaves the std::optional empty, and
  // Option itself refuses that.
  const Case cases[] = {
      {"wrong type", bson::D{{"copied", "five"}}, "failed to unmarshal "},
      {"undefined decodes to nothing", bson::D{{"copied", bson::Undefined{}}},
       "refuse to unmarshal nil "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tally p;
    p.Copied = Some(int32_t{9});
    base::Error err = bson::Unmarshal(bson::Marshal(c.doc).value(), p);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    EXPECT_EQ(p.Copied.MustGet(), 9);
  }
}

}  // namespace option_test
}  // namespace quarrogo::option
