// Rows decoded by hand: a catalog row's forms (truncated floating-point expiries, the first TTL
// index, an empty locale, wrong types), two rows of one UUID, and an older server's options of
// other types than the listing reads.

#include <gtest/gtest.h>

#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/marshal.h"
#include "verifier/auditor/initializer/common.h"
#include "verifier/auditor/initializer/spec_lt60.h"
#include "verifier/clientutil/cluster_for_test.h"

namespace verifier::auditor::initializer {
namespace rows_test {

using quarro::bson::A;
using quarro::bson::D;
using quarro::bson::Value;

// Builds distinct, repeatable UUIDs: all bytes are zero but the last, which is n.
quarrogo::uuid::UUID Id(uint8_t n) {
  quarrogo::uuid::UUID::Bytes b{};
  b[15] = n;
  return quarrogo::uuid::UUID(b);
}

// One full row checks the lenient forms, a minimal one the defaults, and a set of one-field rows
// the type errors. Decode returns an error value, so ASSERT_FALSE means success.
TEST(CatalogRows, DecodeTheListingsForms) {
  const quarrogo::uuid::UUID id = Id(3);
  // The row mixes in a floating-point expiry, an empty locale, indexes with and without an expiry,
  // and an unknown key that Decode has to pass over.
  auto row = quarro::bson::Marshal(
      D{{"db", Value("d")},
        {"name", Value("c")},
        {"type", Value("collection")},
        {"uuid", Value::Of(id)},
        {"capped", Value(true)},
        {"expireAfterSeconds", Value(60.9)},
        {"locale", Value("")},
        {"indexes",
         Value(A{Value(D{{"spec", Value(D{{"name", Value("_id_")}})}}),
                 Value(D{{"spec",
                          Value(D{{"name", Value("t_1")}, {"expireAfterSeconds", Value(30.7)}})}}),
                 Value(D{{"spec", Value(D{{"name", Value("u_1")},
                                          {"expireAfterSeconds", Value(int64_t{5})}})}})})},
        {"other", Value(int32_t{1})}});
  ASSERT_TRUE(row);
  catalogEntry e;
  ASSERT_FALSE(e.Decode(*row));
  EXPECT_EQ(e.Namespace(), "d.c");
  EXPECT_EQ(e.CollectionUUID(), id);
  EXPECT_TRUE(e.IsCapped());
  EXPECT_EQ(e.ExpireAfterSeconds().OrZero(), 60);
  // An empty locale string reads as no collation at all.
  EXPECT_TRUE(e.CollationLocale().IsNone());
  ASSERT_TRUE(e.TTLIndex().IsSome());
  // _id_ has no expiry and is passed over; t_1 comes before u_1 and wins, with its 30.7 truncated
  // to 30. The later 5 is never reported.
  EXPECT_EQ(e.TTLIndex().MustGet().Name, "t_1");
  EXPECT_EQ(e.TTLIndex().MustGet().ExpireAfterSeconds, 30);

  // A view: no UUID, no options.
  catalogEntry view;
  ASSERT_FALSE(view.Decode(*quarro::bson::Marshal(
      D{{"db", Value("d")}, {"name", Value("v")}, {"type", Value("view")}})));
  EXPECT_TRUE(view.CollectionUUID().IsEmpty());
  EXPECT_TRUE(view.ExpireAfterSeconds().IsNone());
  EXPECT_TRUE(view.TTLIndex().IsNone());

  // Each document has a single field of a wrong type, so an error can come only from that field.
  // The last one puts a number where an index document belongs.
  for (const D& bad : {D{{"name", Value(int32_t{1})}}, D{{"capped", Value("yes")}},
                       D{{"expireAfterSeconds", Value("60")}}, D{{"uuid", Value("x")}},
                       D{{"indexes", Value(A{Value(int32_t{1})})}}}) {
    catalogEntry e2;
    EXPECT_NE(e2.Decode(*quarro::bson::Marshal(bad)), nullptr) << bad.String();
  }
}

// Stores three records under one UUID: the first, an identical one, and one with another
// namespace. Only the last may be logged, and it must replace what was stored.
TEST(CatalogRows, ALaterRowOfAUUIDReplacesTheRecord) {
  auto lines = std::make_shared<clientutil::fortest::LogLines>();
  const auto logger = clientutil::fortest::TraceLogger(lines);
  Records records;
  collectionstate::Collection first;
  first.Phase = phase::NotStarted;
  first.Namespace = {"d", "old", Id(1)};
  collectionstate::Collection same = first;
  collectionstate::Collection moved = first;
  moved.Namespace = {"e", "new", Id(1)};
  storeCatalogRecord(logger, records, first);
  storeCatalogRecord(logger, records, same);
  // Checked before the third store, which does write this line.
  EXPECT_TRUE(
      lines->WithMessage("$listCatalog returned different namespaces for the same UUID.").empty());
  storeCatalogRecord(logger, records, moved);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.at(Id(1)).Namespace.NS(), "e.new");
  auto logged = lines->WithMessage("$listCatalog returned different namespaces for the same UUID.");
  ASSERT_EQ(logged.size(), 1u);
  // The "have" fields carry the stored namespace and the "other" fields the arriving one; swapped,
  // they would mislead whoever reads the log.
  EXPECT_EQ(logged[0]["haveDatabase"], "d");
  EXPECT_EQ(logged[0]["haveCollection"], "old");
  EXPECT_EQ(logged[0]["otherDatabase"], "e");
  EXPECT_EQ(logged[0]["otherCollection"], "new");
}

// Each case puts a single option into a specification and runs initialize on it. A failing case
// has to give the exact message with the namespace d.v; a passing one is checked for both its
// expiry and its locale.
TEST(OlderServerSpecs, OptionsOfOtherTypesFailNamingTheCollection) {
  struct Case {
    const char* name;
    D options;
    const char* want;  // empty: no error
    int32_t expire;
    const char* locale;
  };
  const Case cases[] = {
      {"capped not a boolean", D{{"capped", Value("yes")}},
       "collection d.v has a capped option that is not a boolean", 0, ""},
      {"expiry not a number", D{{"expireAfterSeconds", Value("60")}},
       "collection d.v has an expireAfterSeconds option that is not a number", 0, ""},
      {"floating expiry, truncated", D{{"expireAfterSeconds", Value(12.7)}}, "", 12, ""},
      {"64-bit expiry", D{{"expireAfterSeconds", Value(int64_t{40})}}, "", 40, ""},
      {"numeric locale", D{{"collation", Value(D{{"locale", Value(int32_t{5})}})}},
       "collection d.v has a collation locale that is not a string", 0, ""},
      {"locale", D{{"collation", Value(D{{"locale", Value("fr")}})}}, "", 0, "fr"},
  };
  // Both objects are declared outside the loop because collectionSpecLT60 stores references to
  // them.
  const vsettings::Settings settings = vsettings::New(vsettings::Settings());
  const shared::logger::Logger logger;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quarro::CollectionSpecification spec;
    spec.Name = "v";
    spec.Type = "view";  // no index listing for a view
    // The options travel as raw BSON bytes, the form readOptions and getLocale parse.
    spec.Options = *quarro::bson::Marshal(c.options);
    collectionSpecLT60 s(settings, logger, "d", spec);
    // An empty client is enough here: for a view, initialize never reaches getTTLIndex, the only
    // step that uses it.
    base::Error err = s.initialize(vcontext::Context(), watcher::Client());
    if (*c.want == '\0') {
      ASSERT_EQ(err, nullptr) << err.Message();
      // OrZero turns an absent value into 0 or an empty string, so the expiry cases can leave the
      // locale blank and the locale case the expiry. 12.7 is expected as 12.
      EXPECT_EQ(s.ExpireAfterSeconds().OrZero(), c.expire);
      EXPECT_EQ(s.CollationLocale().OrZero(), c.locale);
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err.Message(), c.want);
    }
  }
}

}  // namespace rows_test
}  // namespace verifier::auditor::initializer
