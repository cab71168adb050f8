/*
 * Drives the two setters through real builders and reads the result back from the built options.
 * The tests cover the built record, the sharing of a document passed by pointer, and the refusal
 * of bad keys and types. A setter runs only when NewOptions builds the record, so the checks on
 * stored values come after a build.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "quarro-driver/bson/document.h"
#include "quarro-driver/driver/xoptions/xoptions.h"

namespace quarro::xoptions {
namespace xoptions_test {

using options::AnyValue;

TEST(SetInternalInsertManyOptions, StoresTheValueAndLastCallWins) {
  auto builder = options::InsertMany();
  // A base::Error tests true when it holds a failure, so ASSERT_FALSE here means success.
  ASSERT_FALSE(SetInternalInsertManyOptions(builder, "rawData", true));
  base::Result<options::InsertManyOptions> first =
      options::NewOptions<options::InsertManyOptions>({&builder});
  ASSERT_TRUE(first.has_value());
  ASSERT_NE(first->Internal.Get("rawData"), nullptr);
  EXPECT_EQ(*first->Internal.Get("rawData")->As<bool>(), true);
  EXPECT_EQ(first->Ordered, true);  // the preset is still there

  // The builder still holds the setter queued for true. The next build runs both in order, so
  // false overwrites true.
  ASSERT_FALSE(SetInternalInsertManyOptions(builder, "rawData", false));
  base::Result<options::InsertManyOptions> second =
      options::NewOptions<options::InsertManyOptions>({&builder});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second->Internal.Get("rawData")->As<bool>(), false);
  // Two calls with one key leave one entry, not two.
  EXPECT_EQ(second->Internal.Values->size(), 1u);
}

TEST(SetInternalInsertOneOptions, SharesTheCommandFieldsDocument) {
  auto fields = std::make_shared<bson::D>(bson::D{{"bypassEmptyTsReplacement", true}});
  auto builder = options::InsertOne().SetBypassDocumentValidation(true);
  ASSERT_FALSE(SetInternalInsertOneOptions(builder, "addCommandFields", fields));
  // Pushed after the setter captured the pointer and before the build, so a copy taken at either
  // call would fail one of the two claims: this field must show up last in the stored document.
  fields->push_back({"collectionUUID", "u"});  // seen: the document is shared, not copied

  base::Result<options::InsertOneOptions> opts =
      options::NewOptions<options::InsertOneOptions>({&builder});
  ASSERT_TRUE(opts.has_value());
  const AnyValue* stored = opts->Internal.Get("addCommandFields");
  ASSERT_NE(stored, nullptr);
  ASSERT_NE(stored->As<bson::D>(), nullptr);
  EXPECT_EQ(stored->As<bson::D>()->back().Key, "collectionUUID");
}

// Runs each bad pair through both setters and expects the same text from each. The cases include a
// pointer to bool, an unordered bson.M, an empty value, and a key that differs from a supported
// one only in case.
TEST(SetInternalInsertOptions, RefusesWrongKeysAndKinds) {
  struct Case {
    std::string key;
    AnyValue value;
    std::string error;
  };
  const Case cases[] = {
      {"rawData", "true", R"(unexpected type for "rawData": string is not bool)"},
      {"rawData", std::make_shared<bool>(true),
       R"(unexpected type for "rawData": *bool is not bool)"},
      {"addCommandFields", bson::M{{"a", int32_t{1}}},
       R"(unexpected type for "addCommandFields": bson.M is not bson.D)"},
      {"addCommandFields", AnyValue(),
       R"(unexpected type for "addCommandFields": <nil> is not bson.D)"},
      {"RawData", true, R"(unsupported option: "RawData")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.value.TypeName());
    auto many = options::InsertMany();
    auto one = options::InsertOne();
    // Taken before the call, since a fresh InsertMany builder may already hold setters for its
    // presets; InsertOne is expected to start empty.
    const size_t recorded = many.Opts.size();
    base::Error many_err = SetInternalInsertManyOptions(many, c.key, c.value);
    base::Error one_err = SetInternalInsertOneOptions(one, c.key, c.value);
    ASSERT_TRUE(many_err && one_err);
    EXPECT_EQ(many_err.Message(), c.error);
    EXPECT_EQ(one_err.Message(), c.error);
    EXPECT_EQ(many.Opts.size(), recorded);  // the builder is left unchanged
    EXPECT_TRUE(one.Opts.empty());
  }
}

}  // namespace xoptions_test
}  // namespace quarro::xoptions
