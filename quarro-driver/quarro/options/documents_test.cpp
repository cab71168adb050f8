/*
 * Checks the exact bytes of the option documents by building each expected document by hand with
 * the bsoncore appenders and comparing whole byte lists, so key order, element types and absent
 * keys are all covered. Builders are first merged into records by NewOptions, then passed to the
 * function under test. The last test looks at the merged records instead, to show when nested
 * builders are evaluated.
 */
#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/quarro/options/collection_options.h"
#include "quarro-driver/quarro/options/index_options.h"

namespace quarro::options {
namespace documents_test {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Builds an expected document from element appenders.
template <class Fill>
Bytes Doc(Fill fill) {
  Bytes doc;
  const int32_t start = bsoncore::AppendDocumentStart(doc);
  fill(doc);
  // A returned error converts to true, so this expects none. It must be an EXPECT: the ASSERT
  // forms return without a value and don't compile in a function that returns Bytes.
  EXPECT_FALSE(bsoncore::AppendDocumentEnd(doc, start));
  return doc;
}

// Stands in for the client API's encoder: raw document bytes pass, anything else fails.
base::Result<Bytes> EncodeRaw(const AnyValue& v) {
  // As gives a null pointer when the value holds another type, which leads to the error below.
  if (const Bytes* raw = v.As<Bytes>()) return *raw;
  return base::Unexpected(base::New("cannot encode " + v.TypeName()));
}

TEST(TimeSeriesDocument, WritesSetFieldsInOrderAndWholeSeconds) {
  // Both spans carry a fraction that rounding would push up: 90.5 s must give 90 and 59.999 s must
  // give 59.
  auto full = TimeSeries()
                  .SetTimeField("ts")
                  .SetMetaField("m")
                  .SetGranularity("hours")
                  .SetBucketMaxSpan(90500ms)
                  .SetBucketRounding(59999ms);
  // Leaves the time field unset to show that its key is still written, with empty text, while the
  // other unset fields leave no key.
  auto meta_only = TimeSeries().SetMetaField("m");

  EXPECT_EQ(TimeSeriesDocument(*NewOptions<TimeSeriesOptions>({&full})), Doc([](Bytes& d) {
              bsoncore::AppendStringElement(d, "timeField", "ts");
              bsoncore::AppendStringElement(d, "metaField", "m");
              bsoncore::AppendStringElement(d, "granularity", "hours");
              bsoncore::AppendInt64Element(d, "bucketMaxSpanSeconds", 90);
              bsoncore::AppendInt64Element(d, "bucketRoundingSeconds", 59);
            }));
  EXPECT_EQ(TimeSeriesDocument(*NewOptions<TimeSeriesOptions>({&meta_only})), Doc([](Bytes& d) {
              bsoncore::AppendStringElement(d, "timeField", "");
              bsoncore::AppendStringElement(d, "metaField", "m");
            }));
}

TEST(IndexOptionsDocument, WritesSetKeysInTableOrderIncludingFalseFlags) {
  // Already encoded bytes, which EncodeRaw passes through unchanged, so the same list can be used
  // in the expected document.
  const Bytes weights = Doc([](Bytes& d) { bsoncore::AppendInt32Element(d, "title", 10); });
  // Only two fields are set, so the embedded collation below must hold just locale and strength.
  auto collation = std::make_shared<Collation>(Collation{.Locale = "en", .Strength = 2});
  // Set out of table order on purpose: the document follows the table, not the calls.
  auto index = Index()
                   .SetHidden(false)
                   .SetCollation(collation)
                   .SetVersion(2)
                   .SetWeights(weights)
                   .SetName("by_title")
                   .SetMax(1.5)
                   .SetUnique(false);
  base::Result<Bytes> doc = IndexOptionsDocument(*NewOptions<IndexOptions>({&index}), EncodeRaw);
  // Stops the test here on failure, because the next check dereferences the result.
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc, Doc([&](Bytes& d) {
    bsoncore::AppendStringElement(d, "name", "by_title");
    // The flag was set to false explicitly, so the key must be present; an unset flag would leave
    // it out.
    bsoncore::AppendBooleanElement(d, "unique", false);
    // The version is sent under the key v, as an int32.
    bsoncore::AppendInt32Element(d, "v", 2);
    bsoncore::AppendDocumentElement(d, "weights", weights);
    bsoncore::AppendDoubleElement(d, "max", 1.5);
    bsoncore::AppendDocumentElement(d, "collation", Doc([](Bytes& c) {
                                      bsoncore::AppendStringElement(c, "locale", "en");
                                      bsoncore::AppendInt32Element(c, "strength", 2);
                                    }));
    bsoncore::AppendBooleanElement(d, "hidden", false);
  }));
}

TEST(IndexOptionsDocument, ReportsTheEncoderFailure) {
  // The filter holds an int64 and not bytes, so EncodeRaw rejects it. The name is valid, which
  // leaves the filter as the only cause of failure.
  auto index = Index().SetName("n").SetPartialFilterExpression(int64_t{3});
  base::Result<Bytes> doc = IndexOptionsDocument(*NewOptions<IndexOptions>({&index}), EncodeRaw);
  ASSERT_FALSE(doc.has_value());
  // The encoder's message must come through unchanged, with no prefix added.
  EXPECT_EQ(doc.error().Message(), "cannot encode int64");
}

TEST(DefaultIndexDocument, EmptyWithoutStorageEngine) {
  const Bytes engine = Doc([](Bytes& d) { bsoncore::AppendInt32Element(d, "cache", 1); });
  auto empty = DefaultIndex();
  auto with_engine = DefaultIndex().SetStorageEngine(engine);
  // With no storage engine set the encoder has nothing to encode, and the result is a document
  // without elements.
  EXPECT_EQ(*DefaultIndexDocument(*NewOptions<DefaultIndexOptions>({&empty}), EncodeRaw),
            Doc([](Bytes&) {}));
  EXPECT_EQ(*DefaultIndexDocument(*NewOptions<DefaultIndexOptions>({&with_engine}), EncodeRaw),
            Doc([&](Bytes& d) { bsoncore::AppendDocumentElement(d, "storageEngine", engine); }));
}

TEST(Collation, WritesOnlySetFieldsWithStrengthAsInt32) {
  // Every field differs from its default, so each of the nine keys must appear, in field order.
  Collation all{.Locale = "de",
                .CaseLevel = true,
                .CaseFirst = "upper",
                .Strength = 3,
                .NumericOrdering = true,
                .Alternate = "shifted",
                .MaxVariable = "punct",
                .Normalization = true,
                .Backwards = true};
  EXPECT_EQ(all.ToDocument(), Doc([](Bytes& d) {
              bsoncore::AppendStringElement(d, "locale", "de");
              bsoncore::AppendBooleanElement(d, "caseLevel", true);
              bsoncore::AppendStringElement(d, "caseFirst", "upper");
              bsoncore::AppendInt32Element(d, "strength", 3);
              bsoncore::AppendBooleanElement(d, "numericOrdering", true);
              bsoncore::AppendStringElement(d, "alternate", "shifted");
              bsoncore::AppendStringElement(d, "maxVariable", "punct");
              bsoncore::AppendBooleanElement(d, "normalization", true);
              bsoncore::AppendBooleanElement(d, "backwards", true);
            }));
  // A default collation has nothing to write and gives the empty document.
  EXPECT_EQ(Collation{}.ToDocument(), Doc([](Bytes&) {}));
}

TEST(CreateCollectionOptions, HoldsNestedBuildersUnevaluated) {
  // The test keeps its own pointer to the nested builder so that it can change it after handing it
  // over.
  auto series = std::make_shared<TimeSeriesOptionsBuilder>(TimeSeries().SetTimeField("t"));
  auto create = CreateCollection().SetTimeSeriesOptions(series).SetCapped(true);
  series->SetMetaField("late");  // recorded after the create builder took the reference
  base::Result<CreateCollectionOptions> opts = NewOptions<CreateCollectionOptions>({&create});
  ASSERT_TRUE(opts.has_value());
  // The nested builder is merged only here, after the late setter, so the record must contain its
  // value. A copy or an early merge inside the create options would miss it.
  base::Result<TimeSeriesOptions> ts =
      NewOptions<TimeSeriesOptions>({opts->TimeSeriesOptions.get()});
  ASSERT_TRUE(ts.has_value());
  EXPECT_EQ(ts->MetaField, "late");
  // A nested builder that was never set stays a null reference, which differs from one that is set
  // but has no fields.
  EXPECT_FALSE(opts->DefaultIndexOptions);
}

}  // namespace documents_test
}  // namespace quarro::options
