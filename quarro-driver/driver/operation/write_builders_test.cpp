// The command bodies of the write and DDL builders (delete, findAndModify, create, drop,
// dropDatabase): key order, gates, the hint rule, extra elements; their replies; and the
// missing-deployment message of every builder.

#include <gtest/gtest.h>

#include "quarro-driver/bson/document.h"
#include "quarro-driver/bsoncore/value.h"
#include "quarro-driver/driver/operation/aggregate.h"
#include "quarro-driver/driver/operation/builders_for_test.h"
#include "quarro-driver/driver/operation/count.h"
#include "quarro-driver/driver/operation/create.h"
#include "quarro-driver/driver/operation/delete.h"
#include "quarro-driver/driver/operation/distinct.h"
#include "quarro-driver/driver/operation/drop_collection.h"
#include "quarro-driver/driver/operation/drop_database.h"
#include "quarro-driver/driver/operation/find.h"
#include "quarro-driver/driver/operation/find_and_modify.h"
#include "quarro-driver/quarro/writeconcern/writeconcern.h"

namespace quarro::operation {
namespace write_builders_test {

using namespace testing_support;  // NOLINT
using Keys_ = std::vector<std::string>;
using R = description::VersionRange;
using writeconcern::WriteConcern;

// Builds a w 0 write concern with journaling unset unless j is given. The two forms behave
// differently in the hint tests below: W0() counts as unacknowledged, while W0(true) asks for
// journaling and so counts as acknowledged in spite of w being 0.
std::shared_ptr<const WriteConcern> W0(std::optional<bool> j = std::nullopt) {
  return std::make_shared<const WriteConcern>(WriteConcern{.W = int64_t{0}, .Journal = j});
}

// The setters run in a different order from the expected keys (rawData is set first and comes out
// last), so the order has to come from the builder. The delete statement handed to the constructor
// adds no key here, because BodyKeys sees the command body alone.
TEST(DeleteCommand, OrderAndTheHintRule) {
  Delete del({Int32Doc("q", 1)});
  del.RawData(true).Let(Int32Doc("x", 1)).Ordered(false).Comment(StringValue("n"));
  del.Collection("c");
  EXPECT_EQ((Keys_{"delete", "comment", "ordered", "let", "rawData"}), BodyKeys(del));

  const std::string unack =
      "the 'hint' command parameter cannot be used with unacknowledged writes";
  const std::string gate =
      "the 'hint' command parameter requires a minimum server wire version of 5";
  struct Case {
    const char* name;
    bool hint;
    std::shared_ptr<const WriteConcern> wc;
    std::optional<R> range;
    std::string err;
  };
  // Each row moves one condition of the hint rule. The fourth breaks both rules at once, with a
  // maximum wire version of 4 and an unacknowledged write, and expects the gate message, which
  // fixes the order of the two checks. A null write concern counts as acknowledged.
  const Case cases[] = {
      {"hinted, w 0", true, W0(), R{0, 25}, unack},
      {"hinted, w 0 with j", true, W0(true), R{0, 25}, ""},
      {"not hinted, w 0", false, W0(), R{0, 25}, ""},
      {"hinted, old server: gate first", true, W0(), R{0, 4}, gate},
      {"hinted, acknowledged", true, nullptr, R{0, 25}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Delete d({Int32Doc("q", 1)});
    d.Collection("c").Hint(c.hint).WriteConcern(c.wc);
    EXPECT_EQ(c.err, BodyError(d, Server(c.range)));
    // BodyError gives an empty string when the body builds. An accepted hint leaves no key of its
    // own in the body, so "delete" stands alone in hinted and unhinted rows alike.
    if (c.err.empty()) {
      EXPECT_EQ((Keys_{"delete"}), BodyKeys(d, Server(c.range)));
    }
  }
}

// One result object is passed to each call, as happens when a delete is split over several
// batches: the int32 2 and the int64 1 add up to 3 instead of the second replacing the first.
TEST(DeleteReply, SumsEveryBatch) {
  DeleteResult r;
  ASSERT_FALSE(buildDeleteResult(Int32Doc("n", 2), r));
  ASSERT_FALSE(buildDeleteResult(Doc([](Bytes& b) { bc::AppendInt64Element(b, "n", 1); }), r));
  EXPECT_EQ(3, r.N);
  EXPECT_EQ(
      "response field 'n' is type int32 or int64, but received BSON type string",
      buildDeleteResult(Doc([](Bytes& b) { bc::AppendStringElement(b, "n", "1"); }), r).Message());
  // The reply with a string count was refused without touching the total gathered so far.
  EXPECT_EQ(3, r.N);
}

TEST(FindAndModifyCommand, SixteenElementsInOrder) {
  FindAndModify fam(Int32Doc("a", 1));
  // The additional elements are given as zz before aa, so a builder that sorted them, or that
  // placed them ahead of its own keys, would fail the order check below.
  fam.AdditionalCmd(bson::D{{"zz", bson::Value(int32_t{1})}, {"aa", bson::Value(std::string("x"))}})
      .RawData(true)
      .Let(Int32Doc("x", 1))
      .Hint(StringValue("a_1"))
      .Upsert(true)
      .Update(
          DocValue(Doc([](Bytes& b) { bc::AppendDocumentElement(b, "$set", Int32Doc("b", 2)); })))
      .Sort(Int32Doc("a", 1))
      .Remove(false)
      .NewDocument(true)
      .Fields(Int32Doc("a", 1))
      .Comment(StringValue("n"))
      .Collation(Int32Doc("l", 1))
      .BypassDocumentValidation(true)
      .ArrayFilters(Arr({Int32Doc("e", 1)}));
  fam.Collection("c");
  auto body = Body(fam, Modern());
  ASSERT_TRUE(body) << body.error().Message();
  // The keys run alphabetically from arrayFilters to upsert, then come hint, let and rawData, then
  // the additional elements as given. "remove" is present although it was set to false: an option
  // that was set is sent whatever its value, and one never set is left out.
  EXPECT_EQ((Keys_{"findAndModify", "arrayFilters", "bypassDocumentValidation", "collation",
                   "comment", "fields", "new", "query", "remove", "sort", "update", "upsert",
                   "hint", "let", "rawData", "zz", "aa"}),
            Keys(*body));
  const bc::Document d(*body);
  EXPECT_EQ(1, d.Lookup("zz").Int32OK());
  EXPECT_EQ("x", d.Lookup("aa").StringValueOK());
  EXPECT_EQ(bc::TypeEmbeddedDocument, d.Lookup("update").type);

  // A pipeline update keeps its array type.
  FindAndModify pipe(Int32Doc("a", 1));
  // BSON arrays and documents share one byte layout, so the type tag passed with the bytes is what
  // tells a pipeline from an update document.
  pipe.Update({bc::TypeArray, Arr({Int32Doc("$unset", 1)})}).Collection("c");
  EXPECT_EQ(bc::TypeArray, bc::Document(*Body(pipe, Modern())).Lookup("update").type);
}

// Every range starts at 0, so the server's maximum decides the gate: arrayFilters fails at 5 and
// passes at 6. The hint gate is 8 here, against 5 for delete, and the w 0 rows use a maximum of
// exactly 8 so that the write concern rule is what decides them.
TEST(FindAndModifyCommand, GatesAndHint) {
  struct Case {
    const char* name;
    std::function<void(FindAndModify&)> set;
    std::optional<R> range;
    std::string err;
  };
  // Builds the expected gate text; msg("hint", 8) ends in "requires a minimum server wire version
  // of 8".
  auto msg = [](const char* key, int n) {
    return std::string("the '") + key + "' command parameter requires a minimum server wire " +
           "version of " + std::to_string(n);
  };
  const Case cases[] = {
      {"arrayFilters [0,5]", [](FindAndModify& f) { f.ArrayFilters(Arr({Int32Doc("e", 1)})); },
       R{0, 5}, msg("arrayFilters", 6)},
      {"arrayFilters [0,6]", [](FindAndModify& f) { f.ArrayFilters(Arr({Int32Doc("e", 1)})); },
       R{0, 6}, ""},
      {"collation [0,4]", [](FindAndModify& f) { f.Collation(Int32Doc("l", 1)); }, R{0, 4},
       msg("collation", 5)},
      {"hint [0,7]", [](FindAndModify& f) { f.Hint(StringValue("a_1")); }, R{0, 7}, msg("hint", 8)},
      {"hint w 0", [](FindAndModify& f) { f.Hint(StringValue("a_1")).WriteConcern(W0()); }, R{0, 8},
       "the 'hint' command parameter cannot be used with unacknowledged writes"},
      {"hint w 0, j", [](FindAndModify& f) { f.Hint(StringValue("a_1")).WriteConcern(W0(true)); },
       R{0, 8}, ""},
      {"no hint, w 0", [](FindAndModify& f) { f.WriteConcern(W0()); }, R{0, 8}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh builder for each row, so an option set by one row cannot leak into the next.
    FindAndModify f(Int32Doc("a", 1));
    f.Collection("c");
    c.set(f);
    EXPECT_EQ(c.err, BodyError(f, Server(c.range)));
  }
}

TEST(FindAndModifyReply, ValueAndLastErrorObject) {
  FindAndModifyResult r;
  const Bytes doc = Int32Doc("_id", 5);
  ASSERT_FALSE(buildFindAndModifyResult(Doc([&](Bytes& b) {
                                          bc::AppendDocumentElement(b, "value", doc);
                                          // Writes the nested document in place: the start call
                                          // returns the position of its length, and the end call
                                          // fills that length in once the elements are known.
                                          const int32_t at =
                                              bc::AppendDocumentElementStart(b, "lastErrorObject");
                                          bc::AppendInt32Element(b, "n", 1);
                                          bc::AppendBooleanElement(b, "updatedExisting", true);
                                          bc::AppendInt32Element(b, "upserted", 7);
                                          EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
                                          // Neither "n" nor "ok" is checked afterwards; they are
                                          // there to show that the reader accepts a reply carrying
                                          // more than the fields tested here.
                                          bc::AppendDoubleElement(b, "ok", 1);
                                        }),
                                        r));
  EXPECT_EQ(doc, r.Value);
  EXPECT_TRUE(r.LastErrorObject.UpdatedExisting);
  // Upserted holds a value whose type depends on the reply, so the typed read is asserted before
  // it is dereferenced.
  ASSERT_TRUE(r.LastErrorObject.Upserted.As<int32_t>());
  EXPECT_EQ(7, *r.LastErrorObject.Upserted.As<int32_t>());

  FindAndModifyResult nulled;
  ASSERT_FALSE(buildFindAndModifyResult(
      Doc([](Bytes& b) {
        // A null value is how the server reports that there is no document to return. It is read
        // as an empty Value, not as an error.
        bc::AppendNullElement(b, "value");
        bc::AppendDocumentElement(b, "lastErrorObject", Doc([](Bytes& d) {
                                    bc::AppendBooleanElement(d, "updatedExisting", false);
                                  }));
      }),
      nulled));
  EXPECT_TRUE(nulled.Value.empty());
  EXPECT_FALSE(nulled.LastErrorObject.UpdatedExisting);

  FindAndModifyResult bad;
  EXPECT_EQ(
      "response field 'value' is type document or null, but received BSON type string",
      buildFindAndModifyResult(Doc([](Bytes& b) { bc::AppendStringElement(b, "value", "x"); }), bad)
          .Message());
  EXPECT_EQ(
      "response field 'lastErrorObject' is type document, but received BSON type 32-bit "
      "integer",
      buildFindAndModifyResult(Int32Doc("lastErrorObject", 1), bad).Message());
  // A field the codecs cannot decode into the record is returned.
  EXPECT_TRUE(buildFindAndModifyResult(Doc([](Bytes& b) {
                                         bc::AppendDocumentElement(
                                             b, "lastErrorObject", Doc([](Bytes& d) {
                                               bc::AppendStringElement(d, "updatedExisting", "yes");
                                             }));
                                       }),
                                       bad));
}

TEST(DDLCommands, CreateDropAndDropDatabase) {
  Create create("c");
  // The options are set in exactly the reverse of the expected key order, so a builder that
  // appended them as they arrived would fail. Nothing is sent to a server, which lets options such
  // as viewOn and capped share one body.
  create.ClusteredIndex(Int32Doc("unique", 1))
      .EncryptedFields(Int32Doc("f", 1))
      .TimeSeries(Doc([](Bytes& b) { bc::AppendStringElement(b, "timeField", "t"); }))
      .ExpireAfterSeconds(60)
      .ViewOn("src")
      .Validator(Int32Doc("a", 1))
      .ValidationLevel("strict")
      .ValidationAction("error")
      .StorageEngine(Int32Doc("e", 1))
      .Size(1024)
      .Pipeline(Arr({Int32Doc("$match", 1)}))
      .Max(10)
      .IndexOptionDefaults(Int32Doc("d", 1))
      .Collation(Int32Doc("l", 1))
      .ChangeStreamPreAndPostImages(Int32Doc("enabled", 1))
      .Capped(true);
  auto body = Body(create, Modern());
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ((Keys_{"create", "capped", "changeStreamPreAndPostImages", "collation",
                   "indexOptionDefaults", "max", "pipeline", "size", "storageEngine",
                   "validationAction", "validationLevel", "validator", "viewOn",
                   "expireAfterSeconds", "timeseries", "encryptedFields", "clusteredIndex"}),
            Keys(*body));
  const bc::Document d(*body);
  // The sizes and limits go out as int64 even for values as small as 10, 1024 and 60.
  EXPECT_EQ(bc::TypeInt64, d.Lookup("max").type);
  EXPECT_EQ(bc::TypeInt64, d.Lookup("size").type);
  EXPECT_EQ(bc::TypeInt64, d.Lookup("expireAfterSeconds").type);
  // The same fully populated builder is reused: with a maximum wire version of 4, collation is the
  // option that stops it.
  EXPECT_EQ("the 'collation' command parameter requires a minimum server wire version of 5",
            BodyError(create, Server(R{0, 4})));
  // Options that were never set add no element, not even a null or a default.
  EXPECT_EQ((Keys_{"create"}), BodyKeys(Create("c")));

  DropCollection drop;
  drop.Collection("c");
  EXPECT_EQ((Keys_{"drop"}), BodyKeys(drop));
  auto dropdb = Body(DropDatabase(), Modern());
  ASSERT_TRUE(dropdb);
  // Compares the whole body and not just its keys, so the value must be the int32 1 and nothing
  // may follow it.
  EXPECT_EQ(Int32Doc("dropDatabase", 1), *dropdb);
}

TEST(DropCollectionReply, TypedFields) {
  DropCollectionResult r;
  ASSERT_FALSE(buildDropCollectionResult(Doc([](Bytes& b) {
                                           bc::AppendStringElement(b, "ns", "db.c");
                                           // The count arrives as a double and is still accepted
                                           // as 2, although the message for a wrong type names
                                           // int32. The unknown field "extra" is ignored.
                                           bc::AppendDoubleElement(b, "nIndexesWas", 2.0);
                                           bc::AppendStringElement(b, "extra", "x");
                                         }),
                                         r));
  EXPECT_EQ("db.c", r.Ns);
  EXPECT_EQ(2, r.NIndexesWas);
  EXPECT_EQ("response field 'ns' is type string, but received BSON type 32-bit integer",
            buildDropCollectionResult(Int32Doc("ns", 1), r).Message());
  EXPECT_EQ("response field 'nIndexesWas' is type int32, but received BSON type string",
            buildDropCollectionResult(
                Doc([](Bytes& b) { bc::AppendStringElement(b, "nIndexesWas", "2"); }), r)
                .Message());
}

// Without a deployment every builder names itself and sends nothing.
TEST(Builders, MissingDeploymentNamesTheBuilder) {
  const base::Context ctx;
  // Every Execute runs while this table is being filled, on a default-constructed builder; the
  // loop below only compares the errors.
  const std::pair<std::string, base::Error> cases[] = {
      {"Aggregate", Aggregate().Execute(ctx)},
      {"Find", Find().Execute(ctx)},
      {"Distinct", Distinct().Execute(ctx)},
      {"Count", Count().Execute(ctx)},
      {"Delete", Delete().Execute(ctx)},
      {"FindAndModify", FindAndModify().Execute(ctx)},
      {"Create", Create().Execute(ctx)},
      {"DropCollection", DropCollection().Execute(ctx)},
      {"DropDatabase", DropDatabase().Execute(ctx)},
  };
  for (const auto& [name, err] : cases) {
    // A builder that returned no error yields an empty string, so the comparison fails with a
    // readable message instead of asking a null error for its text.
    EXPECT_EQ("the " + name + " operation must have a Deployment set before Execute can be called",
              err ? err.Message() : "");
  }
}

}  // namespace write_builders_test
}  // namespace quarro::operation
