/*
 * Checks how NewOptions merges the setters recorded by builders into one options record, and how
 * AnyValue reports what it holds. Setters run in recorded order, builder after builder, so a later
 * one overwrites an earlier one. What a setter yields also depends on whether it kept a copy or a
 * shared pointer, which the tests show by changing the source between recording and building.
 * Tests that flip the global DefaultOrdered share a fixture that resets it.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarro-driver/bson/document.h"
#include "quarro-driver/quarro/options/collection_options.h"
#include "quarro-driver/quarro/options/read_options.h"
#include "quarro-driver/quarro/options/write_options.h"

namespace quarro::options {
namespace builder_test {

TEST(NewOptions, LastSettingWinsWithinAndAcrossBuilders) {
  auto find = Find().SetLimit(5).SetLimit(7);
  auto first = Find().SetBatchSize(10).SetSkip(3);
  auto second = Find().SetBatchSize(20);

  base::Result<FindOptions> one = NewOptions<FindOptions>({&find});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->Limit, 7);

  // The merge works per field: BatchSize goes from 10 to 20, Skip stays 3, and Limit, which
  // neither builder sets, stays unset.
  base::Result<FindOptions> both = NewOptions<FindOptions>({&first, &second});
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->BatchSize, 20);
  EXPECT_EQ(both->Skip, 3);  // a field only the first builder set survives the second
  EXPECT_FALSE(both->Limit.has_value());
}

TEST(NewOptions, SkipsNullBuildersAndNullSetters) {
  FindOptionsBuilder empty = Find();
  FindOptionsBuilder with_hole = Find();
  // The null setter sits before a real one, so the NoCursorTimeout check below fails if the merge
  // stops at the hole instead of stepping over it.
  with_hole.Opts.push_back(nullptr);
  with_hole.SetNoCursorTimeout(true);

  base::Result<FindOptions> none = NewOptions<FindOptions>({});
  base::Result<FindOptions> skipped = NewOptions<FindOptions>({nullptr, &empty, nullptr});
  ASSERT_TRUE(none.has_value());
  ASSERT_TRUE(skipped.has_value());
  for (const FindOptions* opts : {&*none, &*skipped}) {
    // This tests presence, not value: an optional Limit holding 0 would count as set.
    EXPECT_FALSE(opts->Limit || opts->BatchSize || opts->Collation || opts->Internal.Values);
    EXPECT_TRUE(opts->Sort.IsEmpty());
  }
  base::Result<FindOptions> holed = NewOptions<FindOptions>({&with_hole});
  ASSERT_TRUE(holed.has_value());
  EXPECT_EQ(holed->NoCursorTimeout, true);
}

// A lister whose second setter fails, as the operation layer's wrappers may.
class FailingLister final : public Lister<AggregateOptions> {
 public:
  FailingLister() {
    // A null Error means success. The return type is spelled out because the lambda would
    // otherwise return std::nullptr_t.
    setters_.push_back([](AggregateOptions& o) -> base::Error {
      o.AllowDiskUse = true;
      return nullptr;
    });
    setters_.push_back([](AggregateOptions&) { return base::New("boom"); });
  }
  const std::vector<Setter<AggregateOptions>>& List() const override { return setters_; }

 private:
  std::vector<Setter<AggregateOptions>> setters_;
};

TEST(NewOptions, FirstFailingSetterEndsTheMerge) {
  FailingLister failing;
  auto later = Aggregate().SetBatchSize(5);
  // The failing lister comes first and its first setter succeeds, yet neither that setting nor the
  // valid later builder produces a record: the caller gets only the error.
  base::Result<AggregateOptions> opts = NewOptions<AggregateOptions>({&failing, &later});
  ASSERT_FALSE(opts.has_value());
  EXPECT_EQ(opts.error().Message(), "boom");
}

TEST(NewOptions, BuildingLeavesTheBuilderUnchanged) {
  auto builder = Aggregate().SetComment("c").SetAllowDiskUse(true);
  const size_t recorded = builder.List().size();
  base::Result<AggregateOptions> a = NewOptions<AggregateOptions>({&builder});
  // Listing the builder twice runs its setters twice. They assign rather than accumulate, so the
  // result matches that of a single pass.
  base::Result<AggregateOptions> b = NewOptions<AggregateOptions>({&builder, &builder});
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(builder.List().size(), recorded);
  EXPECT_EQ(&builder.List(), &builder.Opts);  // List is the builder's own list, not a copy
  EXPECT_EQ(*a->Comment.As<std::string>(), "c");
  EXPECT_EQ(*b->Comment.As<std::string>(), "c");
  EXPECT_EQ(a->AllowDiskUse, b->AllowDiskUse);
}

TEST(Builders, ScalarsAreCopiedWhenSet) {
  int32_t batch = 10;
  std::string level = "strict";
  auto find = Find().SetBatchSize(batch);
  auto create = CreateCollection().SetValidationLevel(level);
  // Both setters have already been recorded, so these changes must not reach the built options.
  batch = 99;
  level = "off";
  EXPECT_EQ(NewOptions<FindOptions>({&find})->BatchSize, 10);
  EXPECT_EQ(NewOptions<CreateCollectionOptions>({&create})->ValidationLevel, "strict");
}

TEST(Builders, ReferencesAreReadWhenBuilt) {
  auto sort = std::make_shared<bson::D>(bson::D{{"a", int32_t{1}}});
  auto collation = std::make_shared<Collation>(Collation{.Locale = "en"});
  auto filters = std::make_shared<ArrayFilters>(ArrayFilters{bson::D{{"x", int32_t{1}}}});
  // Sort and collation are passed as shared pointers and stay linked to the caller's objects,
  // while the projection is passed by value.
  auto find = Find().SetSort(sort).SetCollation(collation).SetProjection(bson::D{{"p", true}});
  auto update = UpdateOne().SetArrayFilters(filters);

  // Changes made after recording but before NewOptions: the sort grows from one element to two,
  // and the build must see both.
  sort->push_back({"b", int32_t{-1}});
  collation->Locale = "fr";
  (*filters)[0] = bson::D{{"x", int32_t{2}}};

  base::Result<FindOptions> opts = NewOptions<FindOptions>({&find});
  ASSERT_TRUE(opts.has_value());
  ASSERT_NE(opts->Sort.As<bson::D>(), nullptr);
  EXPECT_EQ(opts->Sort.As<bson::D>()->size(), 2u);
  EXPECT_EQ(opts->Collation->Locale, "fr");
  EXPECT_EQ(opts->Projection.TypeName(), "bson.D");  // given by value: a copy

  base::Result<UpdateOneOptions> up = NewOptions<UpdateOneOptions>({&update});
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(*(*up->ArrayFilters)[0].As<bson::D>(), (bson::D{{"x", int32_t{2}}}));
}

TEST(Builders, ChangeStreamCollationIsCopiedWhenSet) {
  Collation collation{.Locale = "en", .Strength = 2};
  auto op_time = std::make_shared<bson::Timestamp>(bson::Timestamp{.T = 1, .I = 1});
  // One chain mixes both kinds of argument: the collation is passed as a plain value and keeps
  // "en", while the shared timestamp follows its source from 1 to 9.
  auto stream =
      ChangeStream().SetCollation(collation).SetStartAtOperationTime(op_time).SetFullDocument(
          kFullDocumentDefault);
  collation.Locale = "fr";
  op_time->I = 9;
  base::Result<ChangeStreamOptions> opts = NewOptions<ChangeStreamOptions>({&stream});
  ASSERT_TRUE(opts.has_value());
  EXPECT_EQ(opts->Collation->Locale, "en");
  EXPECT_EQ(opts->StartAtOperationTime->I, 9u);  // a reference, read when built
  EXPECT_EQ(opts->FullDocument, "default");
}

// Restores the ordered default that a test changes.
class DefaultOrderedTest : public ::testing::Test {
 protected:
  // Runs even when an assertion fails, so a false default can't leak into later tests of the same
  // process.
  void TearDown() override { DefaultOrdered = true; }
};

TEST_F(DefaultOrderedTest, PresetIsCopiedWhenTheBuilderIsMade) {
  auto insert_many = InsertMany();
  auto earlier_bulk = BulkWrite();
  DefaultOrdered = false;
  auto later_bulk = BulkWrite();
  auto later_client = ClientBulkWrite();

  EXPECT_EQ(NewOptions<InsertManyOptions>({&insert_many})->Ordered, true);
  EXPECT_EQ(NewOptions<BulkWriteOptions>({&earlier_bulk})->Ordered, true);
  EXPECT_EQ(NewOptions<BulkWriteOptions>({&later_bulk})->Ordered, false);
  EXPECT_EQ(NewOptions<ClientBulkWriteOptions>({&later_client})->Ordered, false);
  // The preset comes from the builder, not from the options record: with no builder, Ordered stays
  // unset rather than true.
  EXPECT_FALSE(NewOptions<InsertManyOptions>({})->Ordered.has_value());
}

TEST_F(DefaultOrderedTest, LaterSettingsOverrideThePreset) {
  auto unordered = InsertMany().SetOrdered(false);
  auto preset = BulkWrite();  // what the collection bulk write puts first
  auto callers = BulkWriteOptionsBuilder().SetOrdered(false);
  EXPECT_EQ(NewOptions<InsertManyOptions>({&unordered})->Ordered, false);
  // Order matters here: the preset writes true, then the caller's setter writes false. Swapped,
  // the preset would win.
  EXPECT_EQ(NewOptions<BulkWriteOptions>({&preset, &callers})->Ordered, false);
  EXPECT_FALSE(NewOptions<ClientBulkWriteOptions>({})->Ordered.has_value());
}

TEST(AnyValue, NamesTheTypeAsPassed) {
  struct Case {
    const char* name;
    AnyValue value;
    const char* type;
  };
  // Each row converts implicitly to AnyValue. The C string "true" is stored as std::string, so it
  // reports "string" and not "bool".
  const Case cases[] = {
      {"empty", AnyValue(), "<nil>"},
      {"bool", true, "bool"},
      {"C string", "true", "string"},
      {"int64", int64_t{1}, "int64"},
      {"ordered", bson::D{}, "bson.D"},
      {"unordered", bson::M{}, "bson.M"},
      {"shared ordered", std::make_shared<bson::D>(), "*bson.D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.TypeName(), c.type);
  }
  AnyValue text = "x";
  EXPECT_EQ(*text.As<std::string>(), "x");
  EXPECT_EQ(text.As<bson::D>(), nullptr);
  // The AnyValue isn't empty, as it holds a pointer object, but As looks through it and returns
  // null, so Holds is false.
  EXPECT_FALSE(AnyValue(std::shared_ptr<bson::D>()).Holds<bson::D>());
}

}  // namespace builder_test
}  // namespace quarro::options
