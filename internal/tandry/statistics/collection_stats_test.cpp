// The collection document and the telemetry forms, checked against fixtures written by hand.

#include "internal/tandry/statistics/collection_stats.h"

#include <gtest/gtest.h>

#include "internal/tandry/statistics/partition_sampling_stats.h"
#include "internal/tandry/statistics/test_support_test.h"

namespace tandry::statistics {
namespace collection_stats_test {

using testing::HandDoc;
using testing::KeyDoc;
using testing::Quick;

// TelemetryJSON spells this UUID out as text in two expected strings, so changing a byte here
// means changing both of them.
const UUID kUUID(UUID::Bytes{0x0f, 0x4e, 0x3c, 0x2a, 0x9b, 0x1d, 0x4e, 0x2f, 0x8a, 0x3b, 0x1c, 0x2d,
                             0x3e, 0x4f, 0x5a, 0x6b});

// Builds the expected document key by key with HandDoc instead of the encoder under test, so a
// changed key, order or integer width shows up as a byte difference. The idx values are the total,
// hashed, unique, TTL and hidden counts, in that order. The one partitions value goes into both
// partition keys, and its default of 0 matches what the encoder writes.
std::vector<uint8_t> CollectionDoc(const std::string& id, const UUID& uuid, int64_t total,
                                   int64_t copied, int64_t docs, std::array<int32_t, 5> idx,
                                   int64_t partitions = 0,
                                   const std::string& field = "collectionStats") {
  return HandDoc()
      .Doc("_id", KeyDoc(id, uuid, field))
      .I64("estimatedTotalBytes", total)
      .I64("estimatedCopiedBytes", copied)
      .I64("estimatedDocCount", docs)
      .I32("numSrcIndexes", idx[0])
      .I32("numHashedSrcIndexes", idx[1])
      .I32("numUniqueSrcIndexes", idx[2])
      .I32("numTTLSrcIndexes", idx[3])
      .I32("numHiddenSrcIndexes", idx[4])
      .I64("numPartitions", partitions)
      .I64("numCompletedPartitions", partitions)
      .Bytes();
}

// Compares whole encoded documents byte for byte, because readers match the embedded _id by its
// exact key order and types.
TEST(CollectionStats, DocumentBytes) {
  struct Case {
    std::string name;
    UUID uuid;
    int64_t copied;
  };
  const Case cases[] = {
      {"new object: nothing copied, partitions 0", kUUID, 0},
      {"after copying", kUUID, 512},
      // The zero UUID is written as 16 zero bytes of subtype 4, not left out.
      {"zero UUID", UUID(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cs = NewCollectionStats(Quick(), "inst-1", 4096, 10, c.uuid, 3, 1, 2, 1, 0);
    // A new object has copied 0 bytes, so adding 512 must give exactly 512 in the document, while
    // the total stays 4096.
    cs->UpdateStats(c.copied);
    auto doc = cs->MarshalBSON();
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    EXPECT_EQ(*doc, CollectionDoc("inst-1", c.uuid, 4096, c.copied, 10, {3, 1, 2, 1, 0}));
  }
}

// Loads hand-built documents into a fresh object and checks the id, the UUID and all eight
// counters through the getters.
TEST(CollectionStats, DocumentReadBack) {
  struct Case {
    std::string name;
    std::vector<uint8_t> doc;
    std::string id;
    UUID uuid;
    std::array<int64_t, 3> big;  // total, copied, docs
    std::array<int32_t, 5> idx;
  };
  // The first document carries partition counts of 99 that no getter may reflect. The last one
  // stores a 64-bit counter as 32 bits and a 32-bit counter as 64 bits; both load, since 12 and 2
  // fit their fields.
  const Case cases[] = {
      {"whole document; the partition counts have no effect",
       CollectionDoc("inst-2", kUUID, 7, 5, 3, {4, 0, 1, 2, 3}, 99),
       "inst-2",
       kUUID,
       {7, 5, 3},
       {4, 0, 1, 2, 3}},
      {"any field name loads",
       CollectionDoc("inst-2", kUUID, 7, 5, 3, {4, 0, 1, 2, 3}, 0, "lastAppliedDDLTs"),
       "inst-2",
       kUUID,
       {7, 5, 3},
       {4, 0, 1, 2, 3}},
      {"missing keys leave their counters 0",
       HandDoc()
           .Doc("_id", KeyDoc("inst-3", kUUID, "collectionStats"))
           .I64("estimatedDocCount", 8)
           .I32("numTTLSrcIndexes", 1)
           .Bytes(),
       "inst-3",
       kUUID,
       {0, 0, 8},
       {0, 0, 0, 1, 0}},
      {"32-bit and whole double values read as the default decoder reads them",
       HandDoc()
           .Doc("_id", KeyDoc("inst-4", UUID(), "collectionStats"))
           .I32("estimatedTotalBytes", 12)
           .I64("numSrcIndexes", 2)
           .Bytes(),
       "inst-4",
       UUID(),
       {12, 0, 0},
       {2, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollectionStats cs(Quick(), "", UUID());
    ASSERT_FALSE(cs.UnmarshalBSON(c.doc));
    EXPECT_EQ(cs.GetTandryID(), c.id);
    EXPECT_EQ(cs.GetUUID(), c.uuid);
    // GetStats returns the total before the copied bytes, the order of the first two elements of
    // big; the document count has its own getter.
    EXPECT_EQ(cs.GetStats(), std::make_pair(c.big[0], c.big[1]));
    EXPECT_EQ(cs.GetEstimatedDocCount(), c.big[2]);
    // The outer parentheses keep the commas inside the braces from splitting this into extra macro
    // arguments.
    EXPECT_EQ((std::array<int32_t, 5>{cs.GetNumSrcIndexes(), cs.GetNumHashedSrcIndexes(),
                                      cs.GetNumUniqueSrcIndexes(), cs.GetNumTTLSrcIndexes(),
                                      cs.GetNumHiddenSrcIndexes()}),
              c.idx);
  }
}

// Feeds UnmarshalBSON documents it must reject and checks that nothing from them reached the
// object, which holds only if decoding finishes before the first field is stored.
TEST(CollectionStats, DecodeErrorsLeaveTheObjectUnchanged) {
  struct Case {
    std::string name;
    std::vector<uint8_t> doc;
    std::string message;
  };
  // The first document pairs a bad UUID with a readable id and a total of 1, so a load that stored
  // fields as it went would show x or 1 instead of keep and 5. The count of 1 shifted left by 40
  // fits 64 bits but not the 32-bit field, and must give an error rather than a cut-off number.
  const Case cases[] = {
      {"a UUID of another subtype",
       HandDoc()
           .Doc("_id", HandDoc().Str("id", "x").Uuid("uuid", kUUID, 3).Bytes())
           .I64("estimatedTotalBytes", 1)
           .Bytes(),
       "subtype"},
      {"a counter of the wrong type", HandDoc().Str("estimatedTotalBytes", "many").Bytes(),
       "estimatedTotalBytes"},
      {"an index count past 32 bits", HandDoc().I64("numSrcIndexes", int64_t{1} << 40).Bytes(),
       "overflows int32"},
      {"truncated bytes", std::vector<uint8_t>{9, 0, 0, 0, 0x10}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The starting values are all non-zero, so a counter reset to 0 by a failed load would be
    // noticed as well.
    auto cs = NewCollectionStats(Quick(), "keep", 5, 6, kUUID, 1, 1, 1, 1, 1);
    base::Error err = cs->UnmarshalBSON(c.doc);
    // A document accepted by mistake ends the whole test here, before the message is read; the
    // trace names the case.
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.message), std::string::npos) << err.Message();
    EXPECT_EQ(cs->GetTandryID(), "keep");
    EXPECT_EQ(cs->GetUUID(), kUUID);
    EXPECT_EQ(cs->GetEstimatedTotalBytes(), 5);
    EXPECT_EQ(cs->GetNumSrcIndexes(), 1);
  }
}

// The persisted document holds no retry settings, so they have to come from the caller; the limit
// of 7 seconds set here must be found again on the object.
TEST(CollectionStats, ToMemoryFormatTakesTheGivenSettings) {
  auto m =
      UnmarshalCollectionStatsDocument(CollectionDoc("inst-5", kUUID, 100, 40, 9, {1, 2, 3, 4, 5}));
  ASSERT_TRUE(m.has_value());
  retry::Settings settings = Quick();
  settings.RetryDurationLimit = std::chrono::seconds(7);
  auto cs = ToMemoryFormat(*m, settings);
  EXPECT_EQ(cs->RetrySettings().RetryDurationLimit, std::chrono::seconds(7));
  EXPECT_EQ(cs->GetStats(), std::make_pair(int64_t{100}, int64_t{40}));
  // Written back, the document is the one read (the partition counts back at 0).
  EXPECT_EQ(*cs->MarshalBSON(), CollectionDoc("inst-5", kUUID, 100, 40, 9, {1, 2, 3, 4, 5}));
}

// Compares complete JSON strings, so key order counts as well as the values. The first half covers
// the collection form, the second the sampling form.
TEST(CollectionStats, TelemetryJSON) {
  auto cs = NewCollectionStats(Quick(), "inst-1", 4096, 10, kUUID, 3, 1, 2, 1, 0);
  cs->UpdateStats(99);  // not part of the telemetry form
  EXPECT_EQ(MarshalJSON(cs->ToTelemetryStats()),
            R"({"Uuid":"0f4e3c2a-9b1d-4e2f-8a3b-1c2d3e4f5a6b","estimated_total_bytes":4096,)"
            R"("estimated_doc_count":10,"num_src_indexes":3,"num_hashed_src_indexes":1,)"
            R"("num_unique_src_indexes":2,"num_ttl_src_indexes":1,"num_hidden_src_indexes":0})");

  struct Case {
    std::string name;
    PartitionSamplingStats s;
    std::string json;
  };
  // Shared start of the sampling cases. It ends in a comma because samplingExecutionTime follows
  // in each of them, as a number or as null.
  const std::string head =
      R"({"collectionUUID":"0f4e3c2a-9b1d-4e2f-8a3b-1c2d3e4f5a6b","collectionSizeBytes":2048,)"
      R"("collectionDocCount":20,"samplingType":"indexSampler",)";
  // Durations are written in nanoseconds: 12500 ms becomes 12500000000 and 11 s becomes
  // 11000000000. The two optional fields differ when unset, the time being written as null and the
  // sample size dropped with its key.
  const Case cases[] = {
      {"with a sample size",
       {kUUID, 2048, 20, "indexSampler", std::chrono::milliseconds(12500), int64_t{400}},
       head + R"("samplingExecutionTime":12500000000,"sampleSize":400})"},
      {"no sample size: the key is left out",
       {kUUID, 2048, 20, "indexSampler", std::chrono::seconds(11), std::nullopt},
       head + R"("samplingExecutionTime":11000000000})"},
      {"no execution time: null",
       {kUUID, 2048, 20, "indexSampler", std::nullopt, std::nullopt},
       head + R"("samplingExecutionTime":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MarshalJSON(c.s), c.json);
  }
}

}  // namespace collection_stats_test
}  // namespace tandry::statistics
