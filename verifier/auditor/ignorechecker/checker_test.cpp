// The ignore checker over a table of collection descriptions: which reasons, in which order, with
// which texts, and how the TTL index setting changes the answer.

#include "verifier/auditor/ignorechecker/checker.h"

#include <gtest/gtest.h>

namespace verifier::auditor::ignorechecker {
namespace checker_test {

using quarrogo::option::Option;
using quarrogo::option::Some;

// Answers each CollectionSpec question from a plain field, so a case sets just what it is about.
// The defaults describe a collection that gives no reason for skipping: type "collection", no
// locale, no expiry, not capped, no TTL index.
struct FakeSpec final : CollectionSpec {
  std::string type = "collection";
  Option<std::string> locale;
  Option<int32_t> expire;
  bool capped = false;
  // The type needs its namespace here, because inside this class the plain name TTLIndex means the
  // member function below.
  Option<ignorechecker::TTLIndex> ttl;

  Option<std::string> CollationLocale() const override { return locale; }
  std::string Collection() const override { return "c"; }
  std::string CollectionType() const override { return type; }
  quarrogo::uuid::UUID CollectionUUID() const override { return {}; }
  std::string Database() const override { return "db"; }
  Option<int32_t> ExpireAfterSeconds() const override { return expire; }
  bool IsCapped() const override { return capped; }
  std::string Namespace() const override { return "db.c"; }
  Option<ignorechecker::TTLIndex> TTLIndex() const override { return ttl; }
};

// Keeps the order of the reasons, so the comparison in the table test fails on a changed order as
// well as on a wrong reason.
std::vector<std::string> Names(const std::vector<ReasonType>& types) {
  std::vector<std::string> out;
  for (const ReasonType& t : types) out.push_back(t.String());
  return out;
}

TEST(Checker, IgnoreCollectionReasons) {
  FakeSpec plain;
  FakeSpec view_fr;
  view_fr.type = "view";
  view_fr.locale = Some(std::string("fr"));
  FakeSpec simple;
  simple.locale = Some(std::string("simple"));
  FakeSpec ttl_index;
  ttl_index.ttl = Some(TTLIndex{.Name = "ttl_1", .ExpireAfterSeconds = 60});
  FakeSpec expiring;
  expiring.expire = Some(int32_t{3600});
  // Copies carry attributes along: capped_ttl keeps the index ttl_1 with its 60 seconds, and
  // everything then takes over both the index and the capped flag.
  FakeSpec capped_ttl = ttl_index;
  capped_ttl.capped = true;
  FakeSpec everything = capped_ttl;
  everything.type = "timeseries";
  // Zero is a set value and differs from none: the expected text still reports a TTL collection,
  // with expireAfterSeconds set to 0.
  everything.expire = Some(int32_t{0});
  everything.locale = Some(std::string("en_US"));

  struct Case {
    const char* name;
    // Held by reference, so several rows can share one spec; the specs are locals declared ahead
    // of the table and outlive it.
    const FakeSpec& spec;
    bool ttl_verification;
    std::vector<std::string> types;
    std::string text;
  };
  // The order of reasons is fixed, whatever the order in which a spec was filled: type, capped,
  // collection expiry, TTL index, collation. Turning TTL index verification on removes the TTL
  // index reason, while the collection expiry reason stays in both settings.
  const Case cases[] = {
      {"plain collection", plain, false, {}, ""},
      {"view with locale fr",
       view_fr,
       false,
       {"NotCollectionType", "NonSimpleCollationType"},
       "collection type is `view`, not `collection`; has a collation locale of `fr`"},
      {"simple locale", simple, false, {}, ""},
      {"no locale", plain, true, {}, ""},
      {"ttl index, verification off",
       ttl_index,
       false,
       {"TTLIndexType"},
       "has a TTL index named `ttl_1` with expireAfterSeconds of 60"},
      {"ttl index, verification on", ttl_index, true, {}, ""},
      {"collection expiry, verification off",
       expiring,
       false,
       {"TTLCollectionType"},
       "is a TTL collection with expireAfterSeconds set to 3600"},
      {"collection expiry, verification on",
       expiring,
       true,
       {"TTLCollectionType"},
       "is a TTL collection with expireAfterSeconds set to 3600"},
      {"capped with a ttl index",
       capped_ttl,
       false,
       {"CappedCollectionType", "TTLIndexType"},
       "is a capped collection; has a TTL index named `ttl_1` with expireAfterSeconds of 60"},
      {"every reason at once",
       everything,
       false,
       {"NotCollectionType", "CappedCollectionType", "TTLCollectionType", "TTLIndexType",
        "NonSimpleCollationType"},
       "collection type is `timeseries`, not `collection`; is a capped collection; is a TTL "
       "collection with expireAfterSeconds set to 0; has a TTL index named `ttl_1` with "
       "expireAfterSeconds of 60; has a collation locale of `en_US`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vsettings::Settings s = vsettings::Default();
    s.EnableTTLIndexVerification = c.ttl_verification;
    // The setting reaches the checker through its constructor, so each row builds a checker of its
    // own.
    SkipReasons reasons = Checker(s).IgnoreCollectionReasons(c.spec);
    EXPECT_EQ(Names(reasons.Types()), c.types);
    EXPECT_EQ(reasons.String(), c.text);
  }
}

// A value holding a back quote or a line break is put in double quotes with escapes instead: x,
// line break, y comes out as "x\ny" with a visible backslash. The fixed word `collection` keeps
// its back quotes.
TEST(Checker, TextsThatCannotBeBackQuoted) {
  FakeSpec spec;
  spec.type = "odd`type";
  spec.locale = Some(std::string("x\ny"));
  SkipReasons reasons = Checker(vsettings::Default()).IgnoreCollectionReasons(spec);
  EXPECT_EQ(reasons.String(),
            "collection type is \"odd`type\", not `collection`; has a collation locale of "
            "\"x\\ny\"");
}

TEST(Checker, UnsupportedTimeseriesText) {
  EXPECT_EQ(ErrUnsupportedTimeseries.Message(), "timeseries collections are unsupported");
  // Wrapping adds context to the message, yet the sentinel must still be found in the chain, since
  // callers tell this error apart by identity and not by text.
  EXPECT_TRUE(
      base::Is(base::Wrap(ErrUnsupportedTimeseries, "listing db"), ErrUnsupportedTimeseries));
}

}  // namespace checker_test
}  // namespace verifier::auditor::ignorechecker
