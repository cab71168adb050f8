// The typed clients, databases and collections against the test cluster: every operation's
// failure labelled with its side and names, the timing table of the two sides, the conversions
// between the sides, the cloud-service test and the client-pair hook.

#include <gtest/gtest.h>

#include <functional>

#include "base/reflect/value.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/dbtypes/test_support_test.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/options/collection_options.h"
#include "quarro-driver/quarro/readconcern/readconcern.h"

namespace tandry::util::dbtypes {
namespace handles_test {

using quarro::bson::A;
using quarro::bson::D;
using V = base::reflect::Value;
namespace tc = testcluster;

const D kEmpty{};
const D kDoc{{"_id", int32_t{1}}, {"a", int32_t{1}}};
const D kSet{{"$set", D{{"a", int32_t{2}}}}};
const A kNoStages{};

// The suite also carries the timing, conversion and pair-hook tests, since they all use the
// handles src_ and dst_ that the fixture sets up.
class LabeledErrors : public testing::HandlesFixture {
 protected:
  // GoogleTest builds a new fixture object for each test and calls SetUp before the test body, so
  // a handle changed by one test, as Conversions does with SetIsVantor, is set up again for the
  // next.
  void SetUp() override { StartHandles(); }
};

// One failing server command per operation: the handle labels it with its own name.
TEST_F(LabeledErrors, CollectionOperations) {
  using Op = std::function<LabeledError(const UnsafeCollection&, const C&)>;
  // One row per operation. Op reduces the different return shapes to a LabeledError: the second
  // half of a pair, Err() of a single result, or the returned error itself for Drop.
  struct Case {
    std::string op;       // the failed-command label
    std::string command;  // the server command the fail point hits
    Op run;
  };
  const auto filter = V::OfConst(kEmpty);
  // The label and the server command are separate columns because they often differ:
  // CountDocuments runs "aggregate", and the three FindOneAnd calls share "findAndModify", so only
  // the label tells which method failed. The lambdas capture locals by reference, so the table
  // must not outlive this function.
  const Case cases[] = {
      {"Aggregate", "aggregate",
       [&](auto& c, auto& ctx) { return c.Aggregate(ctx, V::OfConst(kNoStages)).second; }},
      {"BulkWrite", "insert",
       [&](auto& c, auto& ctx) {
         // The batch holds a single insert model so that BulkWrite sends "insert", the command
         // this row's fail point hits. Another kind of model would send another command and the
         // expected failure would not come.
         auto m = std::make_shared<quarro::InsertOneModel>();
         m->SetDocument(kDoc);
         quarro::Collection::WriteModels models{m};
         return c.BulkWrite(ctx, models).second;
       }},
      {"CountDocuments", "aggregate",
       [&](auto& c, auto& ctx) { return c.CountDocuments(ctx, filter).second; }},
      {"DeleteMany", "delete",
       [&](auto& c, auto& ctx) { return c.DeleteMany(ctx, filter).second; }},
      {"DeleteOne", "delete", [&](auto& c, auto& ctx) { return c.DeleteOne(ctx, filter).second; }},
      {"Drop", "drop", [&](auto& c, auto& ctx) { return c.Drop(ctx); }},
      {"EstimatedDocumentCount", "count",
       [&](auto& c, auto& ctx) { return c.EstimatedDocumentCount(ctx).second; }},
      {"Find", "find", [&](auto& c, auto& ctx) { return c.Find(ctx, filter).second; }},
      {"FindOne", "find", [&](auto& c, auto& ctx) { return c.FindOne(ctx, filter).Err(); }},
      {"FindOneAndDelete", "findAndModify",
       [&](auto& c, auto& ctx) { return c.FindOneAndDelete(ctx, filter).Err(); }},
      {"FindOneAndReplace", "findAndModify",
       [&](auto& c, auto& ctx) {
         return c.FindOneAndReplace(ctx, filter, V::OfConst(kDoc)).Err();
       }},
      {"FindOneAndUpdate", "findAndModify",
       [&](auto& c, auto& ctx) { return c.FindOneAndUpdate(ctx, filter, V::OfConst(kSet)).Err(); }},
      {"InsertMany", "insert",
       [&](auto& c, auto& ctx) {
         // InsertMany takes the whole list as one value, so a vector is passed even for a single
         // document. It stays alive until the call has returned its error.
         const std::vector<D> docs{kDoc};
         return c.InsertMany(ctx, V::OfConst(docs)).second;
       }},
      {"InsertOne", "insert",
       [&](auto& c, auto& ctx) { return c.InsertOne(ctx, V::OfConst(kDoc)).second; }},
      {"ReplaceOne", "update",
       [&](auto& c, auto& ctx) { return c.ReplaceOne(ctx, filter, V::OfConst(kDoc)).second; }},
      {"UpdateByID", "update",
       [&](auto& c, auto& ctx) {
         // The first argument is the bare _id value 1, not a filter document as in the other
         // update rows.
         return c.UpdateByID(ctx, V::OfConst(int32_t{1}), V::OfConst(kSet)).second;
       }},
      {"UpdateMany", "update",
       [&](auto& c, auto& ctx) { return c.UpdateMany(ctx, filter, V::OfConst(kSet)).second; }},
      {"UpdateOne", "update",
       [&](auto& c, auto& ctx) { return c.UpdateOne(ctx, filter, V::OfConst(kSet)).second; }},
      {"Watch", "aggregate",
       [&](auto& c, auto& ctx) { return c.Watch(ctx, V::OfConst(kNoStages)).second; }},
  };
  // The same rows run against both sides, which shows that the side in the label comes from the
  // handle and not from the operation.
  for (bool destination : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE((destination ? "destination " : "source ") + c.op);
      UnsafeCollectionPtr coll = destination ? dst_->UnsafeDatabase("d")->UnsafeCollection("c")
                                             : src_->UnsafeDatabase("d")->UnsafeCollection("c");
      // The fail point is armed for this row's command only, so the operation fails in the
      // server's reply with code 2 and not in the client before anything is sent.
      FailCommandWithCode(c.command, 2);
      LabeledError err = c.run(*coll, ctx_);
      // The fatal form of the check stops here on a missing error, as the accessors below would
      // have nothing to describe.
      ASSERT_TRUE(err);
      EXPECT_EQ(err.ClientType(), destination ? "destination" : "source");
      EXPECT_EQ(err.Database(), "d");
      EXPECT_EQ(err.Collection(), "c");
      EXPECT_EQ(err.FailedCommand(), c.op);
      // These are typed calls, not caller-built commands, so there is no command document for the
      // error to keep.
      EXPECT_TRUE(err.FailedRunCommand().empty());
      EXPECT_TRUE(err.Labels().Contains(shared::labelederror::Label("serverError")));
      // The fail point lives in the server and outlasts the call, so it is switched off before the
      // next row arms it for its own command.
      Admin(tc::D({{"configureFailPoint", tc::S("failCommand")}, {"mode", tc::S("off")}}));
    }
  }
}

// A lookup that matches nothing is reported as an error too. The label wraps the library's
// ErrNoDocuments without hiding it, so callers can still test for it with base::Is.
TEST_F(LabeledErrors, NoDocumentIsALabelledNoDocumentsError) {
  SourceCollection coll = src_->Database("d").Collection("empty");
  SingleResultWithLabeledError res = coll.FindOne(ctx_, V::OfConst(kEmpty));
  LabeledError err = res.Err();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, quarro::ErrNoDocuments));
  EXPECT_EQ(err.ClientType(), "source");
  EXPECT_EQ(err.Collection(), "empty");
  EXPECT_EQ(err.FailedCommand(), "FindOne");
  D out;
  // Decode repeats the lookup's failure with the same label, "FindOne" and not "Decode", so a
  // caller who skips Err() still learns which operation failed.
  LabeledError derr = res.Decode(V::Of(out));
  ASSERT_TRUE(derr);
  EXPECT_TRUE(base::Is(derr, quarro::ErrNoDocuments));
  EXPECT_EQ(derr.FailedCommand(), "FindOne");
}

// Distinct hands back the library's own result, so its error has no side, database or operation
// name. Code that looks for a LabeledError in the chain finds none here.
TEST_F(LabeledErrors, DistinctIsTheLibrarysOwn) {
  FailCommandWithCode("distinct", 2);
  quarro::DistinctResult r =
      dst_->Database("d").Collection("c").Distinct(ctx_, "a", V::OfConst(kEmpty));
  base::Error err = r.Err();
  ASSERT_TRUE(err);
  EXPECT_FALSE(LabeledError::FirstInChain(err));
}

TEST_F(LabeledErrors, DatabaseAndClientOperations) {
  using Op = std::function<LabeledError(const UnsafeClient&, const C&)>;
  // Rows start from the client, and database rows open "d" themselves, so one table serves both
  // levels. The two "Watch" rows have the same label and command; only has_database tells the
  // database stream from the cluster-wide one.
  struct Case {
    std::string op;
    std::string command;
    bool has_database;
    Op run;
  };
  const auto filter = V::OfConst(kEmpty);
  // Shared by the rows that run a raw command. They all send "find", so the label alone shows
  // which of the run methods was called.
  const D find{{"find", "c"}};
  const Case cases[] = {
      {"Aggregate", "aggregate", true,
       [&](auto& c, auto& ctx) {
         return c.UnsafeDatabase("d")->Aggregate(ctx, V::OfConst(kNoStages)).second;
       }},
      {"CreateCollection", "create", true,
       [&](auto& c, auto& ctx) { return c.UnsafeDatabase("d")->CreateCollection(ctx, "n"); }},
      {"CreateView", "create", true,
       [&](auto& c, auto& ctx) {
         return c.UnsafeDatabase("d")->CreateView(ctx, "v", "c", V::OfConst(kNoStages));
       }},
      {"Drop", "dropDatabase", true,
       [&](auto& c, auto& ctx) { return c.UnsafeDatabase("d")->Drop(ctx); }},
      {"ListCollectionNames", "listCollections", true,
       [&](auto& c, auto& ctx) {
         return c.UnsafeDatabase("d")->ListCollectionNames(ctx, filter).second;
       }},
      {"ListCollectionSpecifications", "listCollections", true,
       [&](auto& c, auto& ctx) {
         return c.UnsafeDatabase("d")->ListCollectionSpecifications(ctx, filter).second;
       }},
      {"ListCollections", "listCollections", true,
       [&](auto& c, auto& ctx) {
         return c.UnsafeDatabase("d")->ListCollections(ctx, filter).second;
       }},
      {"RunCommandCursor", "find", true,
       [&](auto& c, auto& ctx) {
         return c.UnsafeDatabase("d")->RunCommandCursor(ctx, find, quarrogo::uuid::UUID()).second;
       }},
      {"RunCommandCursorWithoutCollectionUUID", "find", true,
       [&](auto& c, auto& ctx) {
         return c.UnsafeDatabase("d")->RunCommandCursorWithoutCollectionUUID(ctx, find).second;
       }},
      {"RunCommandWithoutCollectionUUID", "find", true,
       [&](auto& c, auto& ctx) {
         return c.UnsafeDatabase("d")->RunCommandWithoutCollectionUUID(ctx, find).Err();
       }},
      {"Watch", "aggregate", true,
       [&](auto& c, auto& ctx) {
         return c.UnsafeDatabase("d")->Watch(ctx, V::OfConst(kNoStages)).second;
       }},
      {"Ping", "ping", false, [&](auto& c, auto& ctx) { return c.Ping(ctx); }},
      {"ListDatabaseNames", "listDatabases", false,
       [&](auto& c, auto& ctx) { return c.ListDatabaseNames(ctx, filter).second; }},
      {"ListDatabases", "listDatabases", false,
       [&](auto& c, auto& ctx) { return c.ListDatabases(ctx, filter).second; }},
      {"Watch", "aggregate", false,
       [&](auto& c, auto& ctx) { return c.Watch(ctx, V::OfConst(kNoStages)).second; }},
  };
  for (bool destination : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE((destination ? "destination " : "source ") + c.op);
      // The two handles have different types, and the conditional needs a common one. Casting one
      // branch to the base lets the other convert to it, and the reference then binds to the
      // handle itself without a copy.
      const UnsafeClient& client = destination ? static_cast<const UnsafeClient&>(*dst_) : *src_;
      FailCommandWithCode(c.command, 2);
      LabeledError err = c.run(client, ctx_);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.ClientType(), destination ? "destination" : "source");
      EXPECT_EQ(err.Database(), c.has_database ? "d" : "");
      // The collection stays empty even for CreateCollection and CreateView, which are given a
      // name: "n" or "v" does not appear in the label because the operation belongs to the
      // database.
      EXPECT_EQ(err.Collection(), "");
      EXPECT_EQ(err.FailedCommand(), c.op);
      Admin(tc::D({{"configureFailPoint", tc::S("failCommand")}, {"mode", tc::S("off")}}));
    }
  }
}

TEST_F(LabeledErrors, SessionCallbacksSeeTheirFailuresLabelled) {
  // The callback's plain error comes back wrapped under the name of the session call, not of
  // anything that ran inside it.
  LabeledError err = dst_->UseSession(ctx_, [](const C&) { return base::New("inside"); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.FailedCommand(), "UseSession");
  EXPECT_EQ(err.ClientType(), "destination");
  // The original error must stay reachable through the wrapper, so that callers can match what
  // their own callback returned.
  EXPECT_TRUE(base::Is(err, err.Cause()));
  // A null error from the callback must stay null; wrapping it would turn a successful session
  // into a failure.
  EXPECT_FALSE(src_->UseSession(ctx_, [](const C&) { return base::Error(); }));
}

// Which calls record a duration, by side, under a context that names a kind.
TEST_F(LabeledErrors, TimedTable) {
  using Op = std::function<void(const UnsafeCollection&, const C&)>;
  // Op returns nothing because only the counter matters here; the results and errors of the calls
  // are dropped.
  struct Case {
    std::string op;
    bool source_timed;
    bool destination_timed;
    Op run;
  };
  const auto filter = V::OfConst(kEmpty);
  const Case cases[] = {
      {"Find", true, false, [&](auto& c, auto& ctx) { (void)c.Find(ctx, filter); }},
      {"FindOne", true, false, [&](auto& c, auto& ctx) { (void)c.FindOne(ctx, filter).Err(); }},
      {"InsertOne", false, true,
       [&](auto& c, auto& ctx) {
         (void)c.InsertOne(ctx, V::OfConst(D{{"x", 1}}));
       }},
      {"UpdateOne", false, true,
       [&](auto& c, auto& ctx) { (void)c.UpdateOne(ctx, filter, V::OfConst(kSet)); }},
      {"DeleteOne", false, true, [&](auto& c, auto& ctx) { (void)c.DeleteOne(ctx, filter); }},
      {"FindOneAndUpdate", false, true,
       [&](auto& c, auto& ctx) { (void)c.FindOneAndUpdate(ctx, filter, V::OfConst(kSet)).Err(); }},
      {"Drop", false, true, [&](auto& c, auto& ctx) { (void)c.Drop(ctx); }},
      {"Aggregate", false, false,
       [&](auto& c, auto& ctx) { (void)c.Aggregate(ctx, V::OfConst(kNoStages)); }},
      {"CountDocuments", false, false,
       [&](auto& c, auto& ctx) { (void)c.CountDocuments(ctx, filter); }},
  };
  // WithTimedOp gives a derived context and leaves ctx_ without a kind. Both record into the same
  // statistics, so the counter can be read through ctx_. The kind only picks the counter, which is
  // why destination writes also land in the one for source reads.
  const C timed = ctx_.WithTimedOp(tdcontext::CEASourceReadOperation);
  tdcontext::OpTimeStat& stat = ctx_.GetOpTimeStats()->CEASourceReadOpTimeStats;
  // Reads are timed on the source and writes on the destination. Over both passes the counter
  // rises by 7: Find and FindOne on the source, then InsertOne, UpdateOne, DeleteOne,
  // FindOneAndUpdate and Drop on the destination.
  for (bool destination : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE((destination ? "destination " : "source ") + c.op);
      UnsafeCollectionPtr coll = destination ? dst_->UnsafeDatabase("t")->UnsafeCollection("c")
                                             : src_->UnsafeDatabase("t")->UnsafeCollection("c");
      // The counter keeps growing through the test, so each row compares differences and not
      // totals.
      const int64_t before = stat.NumOperations();
      c.run(*coll, timed);
      EXPECT_EQ(stat.NumOperations() - before,
                (destination ? c.destination_timed : c.source_timed) ? 1 : 0);
      // Without a kind nothing is recorded.
      c.run(*coll, ctx_);
      // The starting value is not read again, so the expected difference is unchanged. For Find on
      // the source it is 1 after the timed call and still 1 after this one; 2 would mean the
      // untimed call was recorded.
      EXPECT_EQ(stat.NumOperations() - before,
                (destination ? c.destination_timed : c.source_timed) ? 1 : 0);
    }
  }
  // The command calls are timed on both sides; a clone of a destination collection is one.
  const int64_t before = stat.NumOperations();
  (void)src_->Database("t").RunCommandWithoutCollectionUUID(timed, D{{"find", "c"}}).Err();
  (void)dst_->Database("t").RunCommandCursorWithoutCollectionUUID(timed, D{{"find", "c"}});
  // A clone has to keep the destination's timing, or writes through it would go uncounted.
  DestinationCollection clone = dst_->Database("t").Collection("c").Clone();
  (void)clone.InsertOne(timed, V::OfConst(D{{"y", 1}}));
  // One each for the source command, the destination cursor command and the insert through the
  // clone.
  EXPECT_EQ(stat.NumOperations() - before, 3);
}

TEST_F(LabeledErrors, ACollectionsDatabaseTakesTheClientsConcerns) {
  auto local = quarro::options::Database();
  local.SetReadConcern(std::make_shared<const quarro::readconcern::ReadConcern>(
      quarro::readconcern::ReadConcern{.Level = "local"}));
  // The override applies to this database handle and the collections opened from it.
  DestinationDatabase db = dst_->Database("d", {&local});
  EXPECT_EQ(db.ReadConcern()->Level, "local");
  DestinationCollection coll = db.Collection("c");
  // Going back from the collection builds a database handle from the client options, so the
  // "local" level set on db is lost and the client's "linearizable" returns. Code that needs the
  // override must keep db itself.
  EXPECT_EQ(coll.Database().ReadConcern()->Level, "linearizable");
  EXPECT_EQ(coll.UnsafeDatabase()->ReadConcern()->Level, "linearizable");
  EXPECT_EQ(coll.Database().WriteConcern(), dst_->GetClientOptions()->WriteConcern);
}

TEST_F(LabeledErrors, Conversions) {
  EXPECT_EQ(src_->ClientType().String(), "source");
  EXPECT_EQ(dst_->ClientType().String(), "destination");
  // Converting to the side a handle already has returns the same object, so its override and other
  // state are kept.
  EXPECT_EQ(src_->AsSourceClient(), src_);
  EXPECT_EQ(dst_->AsDestinationClient(), dst_);

  // Set before converting, so that the checks below can show the override staying behind on the
  // original.
  src_->SetIsVantor(true);
  auto as_dst = src_->AsDestinationClient();
  EXPECT_EQ(as_dst->ClientType().String(), "destination");
  // The new handle shares the library client and the options, so disconnecting through either one
  // ends both. The override and the limiter are not carried over.
  EXPECT_EQ(as_dst->GetClient(), client_);
  EXPECT_EQ(as_dst->GetClientOptions(), src_->GetClientOptions());
  EXPECT_FALSE(as_dst->isVantorOverride().has_value());
  EXPECT_EQ(as_dst->LimiterKBPerSec(), nullptr);
  // Converting back makes a third handle and does not find src_ again, so the override set on src_
  // is missing here too.
  auto back = as_dst->AsSourceClient();
  EXPECT_EQ(back->ClientType().String(), "source");
  EXPECT_FALSE(back->isVantorOverride().has_value());
  EXPECT_FALSE(back->Ping(ctx_));

  // Flags come afresh from the version, even when the original had none.
  const quarrogo::versions::ServerVersion v(5, 0);
  // The fourth field, the flags, is left unset, so every flag query on this handle answers false.
  // Converting it computes flags from version 5.0, where this one is on, so the two handles
  // disagree about the same server.
  auto flagless = NewDestinationClient({client_, nullptr, v, std::nullopt, {}});
  EXPECT_FALSE(flagless->VersionFlagIsEnabled(PerClientVersionFlag::CollUUIDParameterNotSupported));
  EXPECT_TRUE(flagless->AsSourceClient()->VersionFlagIsEnabled(
      PerClientVersionFlag::CollUUIDParameterNotSupported));
}

// The test reads the scheme and the hosts: case does not matter, one matching host in a list is
// enough, and a wrong scheme, a missing scheme, a malformed host or an empty string gives false.
TEST(IsVantor, Table) {
  struct Case {
    std::string uri;
    bool want;
  };
  const Case cases[] = {
      {"quarrodb://user:pw@cluster0.vantordb.example/?tls=true", true},
      {"QUARRODB+SRV://Cluster0.VANTORDB.Example/", true},
      {"quarrodb://a.example.com,b.vantordbgov-qa.example:27017/", true},
      {"quarrodb://myvantordb-dev.example.internal/", true},  // a substring is enough
      {"quarrodb://db.example.com/", false},
      {"http://cluster0.vantordb.example/", false},
      {"cluster0.vantordb.example", false},
      {"quarrodb://[::1/", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(isVantor(c.uri), c.want);
  }
}

TEST_F(LabeledErrors, OverridesAndThePairHook) {
  // Only the options and the storage kind vary; each handle wraps the fixture's client_, whatever
  // host the string names. The shared base type lets one helper serve both sides.
  auto make = [&](const std::string& uri, StorageKind storage,
                  bool source) -> std::shared_ptr<const sharedClient> {
    auto opts = quarro::options::Client();
    opts->ApplyURI(uri);
    ClientFields f{client_, opts, {8, 0}, std::nullopt, storage};
    if (source) return NewSourceClient(f);
    return NewDestinationClient(f);
  };
  const StorageKind attached;
  const StorageKind disagg(1);
  auto cloud = make("quarrodb://c.vantordb.example/", attached, true);
  auto plain = make("quarrodb://db.example.com/", attached, true);
  EXPECT_TRUE(IsConnectedToVantor(cloud.get()));
  // An explicit override wins over the connection string in both directions: false for a cloud
  // host here, true for a plain host below.
  cloud->SetIsVantor(false);
  EXPECT_FALSE(IsConnectedToVantor(cloud.get()));
  plain->SetIsVantor(true);
  EXPECT_TRUE(IsConnectedToVantor(plain.get()));
  // A null client is allowed and counts as not connected.
  EXPECT_FALSE(IsConnectedToVantor(nullptr));

  struct Case {
    std::string name;
    StorageKind src, dst;
    bool want_src, want_dst;
  };
  // The source string names a cloud host and the destination string a plain one, so the strings
  // alone give true and false, as in the last row. A disaggregated side, whichever it is, makes
  // both count as cloud, which shows in the destination's true.
  const Case cases[] = {
      {"source disaggregated", disagg, attached, true, true},
      {"destination disaggregated", attached, disagg, true, true},
      {"both attached: the strings decide", attached, attached, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The downcast is unchecked and relies on the last argument of make: true builds a
    // SourceClient, false a DestinationClient. A mismatch would be undefined behaviour.
    auto s = std::static_pointer_cast<const SourceClient>(
        make("quarrodb://c.vantordb.example/", c.src, true));
    auto d = std::static_pointer_cast<const DestinationClient>(
        make("quarrodb://db.example.com/", c.dst, false));
    // The hook acts on the pair and can change what each handle answers, so every row builds new
    // handles.
    newClientPairHook(*s, *d);
    EXPECT_EQ(s->IsConnectedToVantor(), c.want_src);
    EXPECT_EQ(d->IsConnectedToVantor(), c.want_dst);
  }
}

}  // namespace handles_test
}  // namespace tandry::util::dbtypes
