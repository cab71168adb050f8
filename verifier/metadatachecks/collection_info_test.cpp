// collectionInfo: the accessors over hand-written listing entries (capped, expiry, locale of
// every type, the UUID), the options that fail the entry, the TTL index of the table, and the
// ignore reasons without the type reason.

#include "verifier/metadatachecks/collection_info.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "quarro-driver/bson/marshal.h"

namespace verifier::metadatachecks {
namespace collection_info_test {

namespace bson = quarro::bson;
namespace ic = auditor::ignorechecker;
using bson::D;

// Encodes the options to real BSON, so New runs its own validation and lookups on them. Even D{}
// encodes to a five-byte document, so the "no options" case passes through the option lookups
// rather than around them. The UUID stays unset; tests that need one add it.
quarro::CollectionSpecification Spec(const D& options, std::string type = "collection") {
  quarro::CollectionSpecification spec;
  spec.Name = "c";
  spec.Type = std::move(type);
  spec.Options = *bson::Marshal(options);
  return spec;
}

// Only Spec is set, which is the one field TTLIndex reads from a row.
indexStatsEntry Entry(D spec) {
  indexStatsEntry e;
  e.Spec = std::move(spec);
  return e;
}

// One set of options with the answers expected from the accessors. When error is set, capped,
// expire and locale are not looked at, since there is no entry to ask.
struct Case {
  const char* name;
  D options;
  bool capped;
  std::optional<int32_t> expire;
  std::optional<std::string> locale;
  std::string error;  // when not empty, New fails with this text
};

// Runs New on each case with the side "source" and the namespace db.c, which is why those words
// appear in the expected errors. The messages are compared whole, so a change to the wording in
// OptionError has to be made here too.
TEST(CollectionInfo, OptionAccessors) {
  // Where out-of-range expiries are expected to land: 2^40 and infinity at kMax, -2^40 at kMin.
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  const std::vector<Case> cases = {
      {"no options", D{}, false, std::nullopt, std::nullopt, ""},
      {"capped true", D{{"capped", true}}, true, std::nullopt, std::nullopt, ""},
      {"capped false", D{{"capped", false}}, false, std::nullopt, std::nullopt, ""},
      {"capped text", D{{"capped", "yes"}}, false, std::nullopt, std::nullopt,
       "source collection `db.c` has option `capped` of type string, expected boolean"},
      {"capped number", D{{"capped", int32_t{1}}}, false, std::nullopt, std::nullopt,
       "source collection `db.c` has option `capped` of type 32-bit integer, expected boolean"},
      {"expiry int32", D{{"expireAfterSeconds", int32_t{60}}}, false, 60, std::nullopt, ""},
      {"expiry int64", D{{"expireAfterSeconds", int64_t{90}}}, false, 90, std::nullopt, ""},
      {"expiry double truncated", D{{"expireAfterSeconds", 12.9}}, false, 12, std::nullopt, ""},
      {"expiry negative double", D{{"expireAfterSeconds", -12.9}}, false, -12, std::nullopt, ""},
      {"expiry NaN", D{{"expireAfterSeconds", std::nan("")}}, false, 0, std::nullopt, ""},
      {"expiry 2^40", D{{"expireAfterSeconds", int64_t{1} << 40}}, false, kMax, std::nullopt, ""},
      {"expiry -2^40 double", D{{"expireAfterSeconds", -1099511627776.0}}, false, kMin,
       std::nullopt, ""},
      {"expiry infinity", D{{"expireAfterSeconds", std::numeric_limits<double>::infinity()}}, false,
       kMax, std::nullopt, ""},
      {"expiry text", D{{"expireAfterSeconds", "60"}}, false, std::nullopt, std::nullopt,
       "source collection `db.c` has option `expireAfterSeconds` of type string, expected "
       "number"},
      {"no locale", D{{"collation", D{{"strength", int32_t{2}}}}}, false, std::nullopt,
       std::nullopt, ""},
      {"simple locale", D{{"collation", D{{"locale", "simple"}}}}, false, std::nullopt, "simple",
       ""},
      {"fr locale", D{{"collation", D{{"locale", "fr"}, {"strength", int32_t{1}}}}}, false,
       std::nullopt, "fr", ""},
      {"numeric locale", D{{"collation", D{{"locale", int32_t{7}}}}}, false, std::nullopt,
       std::nullopt,
       "source collection `db.c` has option `collation.locale` of type 32-bit integer, expected "
       "string"},
      {"collation not a document", D{{"collation", "fr"}}, false, std::nullopt, std::nullopt,
       "source collection `db.c` has option `collation` of type string, expected embedded "
       "document"},
      {"everything",
       D{{"capped", true}, {"expireAfterSeconds", int32_t{5}}, {"collation", D{{"locale", "de"}}}},
       true, 5, "de", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = collectionInfo::New("source", {"db", "c"}, Spec(c.options));
    if (!c.error.empty()) {
      // An ASSERT, because the next line reads the error, which exists only if New failed.
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->IsCapped(), c.capped);
    auto [expire, has_expire] = info->ExpireAfterSeconds().Get();
    // Turned into a std::optional so that a stored 0 and an absent value differ: the NaN case
    // expects 0, the "no options" case expects nullopt.
    EXPECT_EQ(has_expire ? std::optional<int32_t>(expire) : std::nullopt, c.expire);
    auto [locale, has_locale] = info->CollationLocale().Get();
    EXPECT_EQ(has_locale ? std::optional<std::string>(locale) : std::nullopt, c.locale);
  }
}

// One listing entry is reused in three states: without a UUID, with a well-formed one and with one
// of the wrong length.
TEST(CollectionInfo, NamesTypeAndUUID) {
  // spec is passed to New by copy, so the edits below start from the same intact entry.
  auto spec = Spec(D{}, "view");
  auto info = collectionInfo::New("destination", {"db", "v.w"}, spec);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_TRUE(info->IsView());
  // The collection name itself contains a dot: the database is "db" and the rest, "v.w", stays
  // whole.
  EXPECT_EQ(info->Namespace(), "db.v.w");
  EXPECT_EQ(info->Database(), "db");
  EXPECT_EQ(info->Collection(), "v.w");
  EXPECT_EQ(info->CollectionType(), "view");
  // Absence shows only through uuid(); CollectionUUID answers with the default value instead.
  EXPECT_FALSE(info->uuid().has_value());
  EXPECT_EQ(info->CollectionUUID(), quarrogo::uuid::UUID());

  spec.Type = "collection";
  // Subtype 4 is BSON's UUID subtype, and its sixteen bytes of 0xab print as the repeated "ab"
  // text below.
  spec.UUID = quarro::BinaryUUID{4, std::vector<uint8_t>(16, 0xab)};
  info = collectionInfo::New("destination", {"db", "c"}, spec);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_FALSE(info->IsView());
  ASSERT_TRUE(info->uuid().has_value());
  EXPECT_EQ(info->CollectionUUID().String(), "abababab-abab-abab-abab-abababababab");

  // Three bytes instead of sixteen make the parse fail.
  spec.UUID = quarro::BinaryUUID{4, std::vector<uint8_t>(3, 0xab)};
  info = collectionInfo::New("destination", {"db", "c"}, spec);
  ASSERT_FALSE(info);
  // Only the prefix is compared, since the rest of the message comes from the UUID parser.
  EXPECT_TRUE(info.error().Message().starts_with(
      "failed to parse the UUID of destination collection `db.c`: "))
      << info.error().Message();
}

// The same entry's table grows step by step. This works because TTLIndex keeps no answer and looks
// at the table on each call.
TEST(CollectionInfo, TTLIndexOfTheTable) {
  auto info = collectionInfo::New("source", {"db", "c"}, Spec(D{}));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->TTLIndex().IsNone());  // no table yet

  // Makes the table present but empty, which differs from the absent table checked above.
  info->indexes.emplace();
  (*info->indexes)["_id_"] = Entry(D{{"key", D{{"_id", int32_t{1}}}}});
  EXPECT_TRUE(info->TTLIndex().IsNone());

  // A nested expireAfterSeconds does not count.
  (*info->indexes)["a_1"] =
      Entry(D{{"key", D{{"a", int32_t{1}}}}, {"x", D{{"expireAfterSeconds", int32_t{1}}}}});
  EXPECT_TRUE(info->TTLIndex().IsNone());

  (*info->indexes)["t_1"] =
      Entry(D{{"key", D{{"t", int32_t{1}}}}, {"expireAfterSeconds", int32_t{30}}});
  auto [ttl, ok] = info->TTLIndex().Get();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ttl.Name, "t_1");
  EXPECT_EQ(ttl.ExpireAfterSeconds, 30);

  (*info->indexes)["t_1"].Spec[1].Value = int64_t{30};
  // Spec[1] is the expireAfterSeconds element, now an int64. The index is still found, but its
  // value reads as 0.
  auto [ttl64, ok64] = info->TTLIndex().Get();
  ASSERT_TRUE(ok64);
  EXPECT_EQ(ttl64.ExpireAfterSeconds, 0);
}

TEST(CollectionInfo, IgnoreReasonsLeaveOutTheTypeAndAreKept) {
  vsettings::Settings settings = vsettings::Default();
  // The type is not "collection", yet the list comes out empty and the view does not count as
  // ignored.
  auto view = collectionInfo::New("source", {"db", "v"}, Spec(D{}, "view"));
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->IgnoreReasons(settings).empty());
  EXPECT_FALSE(view->IsIgnored(settings));

  auto info = collectionInfo::New(
      "source", {"db", "c"},
      Spec(D{{"capped", true}, {"collation", D{{"locale", "fr"}}}}, "timeseries"));
  ASSERT_TRUE(info);
  // The table is filled before the first IgnoreReasons call; filled later, its TTL index would be
  // missing from the kept answer.
  info->indexes.emplace();
  (*info->indexes)["t_1"] = Entry(D{{"expireAfterSeconds", int32_t{5}}});
  // The exact list is compared, so the order of the reasons counts, and the "timeseries" type must
  // not add a fourth.
  EXPECT_EQ(info->IgnoreReasons(settings).Types(),
            (std::vector<ic::ReasonType>{ic::CappedCollectionType, ic::TTLIndexType,
                                         ic::NonSimpleCollationType}));
  EXPECT_TRUE(info->IsIgnored(settings));
  // Computed once: another settings value and a changed table give the first answer.
  settings.EnableTTLIndexVerification = true;
  info->indexes->clear();
  // TTLIndex finds nothing in the cleared table, so the TTL reason among these three can only come
  // from the kept list.
  EXPECT_EQ(info->IgnoreReasons(settings).size(), 3u);
}

}  // namespace collection_info_test
}  // namespace verifier::metadatachecks
