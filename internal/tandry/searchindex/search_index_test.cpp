/*
 * Checks the search index code at two levels. Equality, decoding, readiness, planning and the
 * conflict message are tested on values built in memory, while creation, listing, retries and
 * baseline reads run against an in-process cluster. Cluster tests must call StartCluster first,
 * since it fills the members that Run and Coll depend on. Run sends commands over a separate raw
 * connection, so setup and fail points bypass the client under test. The struct goes by Idx here
 * because the fixture class takes the name SearchIndex in this namespace.
 */
#include "internal/tandry/searchindex/search_index.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/dbtypes/test_support_test.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-go/quarroext/error_codes.h"
#include "quarro-go/versions/versions.h"
#include "shared/labelederror/label.h"
#include "testcluster/cluster.h"
#include "testcluster/raw_client.h"

namespace tandry::searchindex {
namespace searchindex_test {

namespace bson = quarro::bson;
namespace tc = testcluster;
namespace lbl = shared::labelederror;
using Idx = ::tandry::searchindex::SearchIndex;

// A marshalling failure is recorded as a test failure and yields an empty Raw, so the calling test
// carries on and still reports the problem.
bson::Raw Doc(const bson::D& d) {
  auto bytes = bson::Marshal(d);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? bson::Raw(bson::SharedBytes(std::move(*bytes))) : bson::Raw();
}

// Fixes the namespace to app.movies and leaves ID and Status empty, so a test that needs a ready
// index has to set Status itself.
Idx Index(std::string name, std::string type, bson::Raw def) {
  Idx s;
  s.Ns = {"app", "movies"};
  s.Name = std::move(name);
  s.Type = std::move(type);
  s.LatestDefinition = std::move(def);
  return s;
}

// The cluster tests start one in-process replica set and a destination client over it.
class SearchIndex : public ::testing::Test {
 protected:
  // An ASSERT here leaves only this function, not the test that called it. Callers therefore wrap
  // it in ASSERT_NO_FATAL_FAILURE, or they would go on with null members.
  void StartCluster() {
    tc::ClusterOptions o;
    // The set name has to match the replicaSet parameter in the connection string below.
    o.repl_set = "rs";
    o.members.resize(1);
    o.server.version = "7.0.0";
    auto c = tc::Cluster::Start(std::move(o));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    cluster_ = std::move(*c);
    const std::string uri = "quarrodb://" + cluster_->MemberAddresses()[0] + "/?replicaSet=rs";
    auto opts = util::dbtypes::testing::SyncOptions(uri, "majority");
    auto client = quarro::Client::Connect({opts});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    client_ = std::move(*client);
    const quarrogo::versions::ServerVersion v{7, 0};
    // Shares client_ with the fixture, so the Disconnect in TearDown also ends the connection that
    // dst_ uses.
    dst_ = util::dbtypes::NewDestinationClient(
        {client_, opts, v, util::dbtypes::CreatePerClientVersionFlags(v), {}});
    // The tests create indexes on app.movies, so the collection is made to exist first.
    Run("app", bson::D{{"create", "movies"}});
  }
  void TearDown() override {
    // client_ is null in tests that never start a cluster, and TearDown runs for those as well.
    if (client_) (void)client_->Disconnect(base::Context());
  }
  // Opens a new connection for each command and returns the server's reply, or an empty document
  // after recording a failure. It needs cluster_, so StartCluster has to come first.
  tc::Document Run(const std::string& db, const bson::D& cmd) {
    auto raw = tc::RawClient::Connect(cluster_->member_port(0));
    EXPECT_TRUE(raw.has_value());
    // EXPECT does not stop the function, so this return is what keeps a failed connection from
    // being dereferenced.
    if (!raw) return {};
    auto doc = tc::ParseDocument(*bson::Marshal(cmd));
    EXPECT_TRUE(doc.has_value());
    auto reply = raw->Command(db, std::move(*doc));
    EXPECT_TRUE(reply.has_value());
    if (!reply) return {};
    // A reply can arrive and still report a failed command, so ok has to be present and equal to
    // 1. The command text is printed to show which one failed.
    const tc::Value* ok = reply->Get("ok");
    EXPECT_TRUE(ok != nullptr && ok->AsDouble() == 1) << cmd.String();
    return std::move(*reply);
  }
  util::dbtypes::UnsafeCollectionPtr Coll(const std::string& db, const std::string& coll) {
    return dst_->UnsafeDatabase(db)->UnsafeCollection(coll);
  }
  // Caps both retry limits at 3 seconds and turns on quick retrying, so a test that exhausts its
  // retries fails soon instead of stalling the run.
  retry::Retryer<> Quick() const {
    retry::Settings s;
    s.RetryDurationLimit = std::chrono::seconds(3);
    s.LongRetryDurationLimit = std::chrono::seconds(3);
    s.useQuickRetryingForTest = true;
    return retry::New(s);
  }

  // Members are destroyed in reverse order of declaration, so the cluster, declared first,
  // outlives the client objects that talk to it.
  std::unique_ptr<tc::Cluster> cluster_;
  std::shared_ptr<quarro::Client> client_;
  std::shared_ptr<const util::dbtypes::DestinationClient> dst_;
  tdcontext::C ctx_ = tdcontext::New(base::Context(), {}, shared::logger::Logger(),
                                     std::make_shared<const tdcontext::HiddenFlagValues>());
};

TEST_F(SearchIndex, Equivalent) {
  // Two levels of nesting let a case reorder fields both at the top and inside mappings.fields,
  // which a comparison sorting only the top level would fail.
  const bson::Raw nested =
      Doc({{"mappings",
            bson::D{{"dynamic", false}, {"fields", bson::D{{"a", int32_t{1}}, {"b", "x"}}}}},
           {"analyzer", "std"}});
  // Bytes that do not read as a document. The last case compares them with themselves, showing
  // that even identical bytes are unequal when they cannot be parsed.
  const bson::Raw garbage(bson::SharedBytes(std::vector<uint8_t>{9, 0, 0, 0, 2, 'a', 0, 0, 0}));
  struct Case {
    std::string what;
    Idx a;
    Idx b;
    bool equal;
  };
  // Each case changes one thing from a matching pair, so a failure points at one rule. For
  // example, int32 1 against int64 1 isolates the type check, and {a:1} against {a:1, b:1}
  // isolates the size check.
  const std::vector<Case> cases = {
      {"same", Index("p", "search", nested), Index("p", "search", nested), true},
      {"field order at every level", Index("p", "search", nested),
       Index("p", "search",
             Doc({{"analyzer", "std"},
                  {"mappings", bson::D{{"fields", bson::D{{"b", "x"}, {"a", int32_t{1}}}},
                                       {"dynamic", false}}}})),
       true},
      {"other name", Index("p", "search", nested), Index("q", "search", nested), false},
      {"other type", Index("p", "search", nested), Index("p", "vectorSearch", nested), false},
      {"a nested value differs", Index("p", "search", Doc({{"m", bson::D{{"a", int32_t{1}}}}})),
       Index("p", "search", Doc({{"m", bson::D{{"a", int32_t{2}}}}})), false},
      {"same number of another type", Index("p", "search", Doc({{"n", int32_t{1}}})),
       Index("p", "search", Doc({{"n", int64_t{1}}})), false},
      {"an extra field", Index("p", "search", Doc({{"a", int32_t{1}}})),
       Index("p", "search", Doc({{"a", int32_t{1}}, {"b", int32_t{1}}})), false},
      {"arrays keep their order", Index("p", "search", Doc({{"f", bson::A{"a", "b"}}})),
       Index("p", "search", Doc({{"f", bson::A{"b", "a"}}})), false},
      {"documents inside arrays ignore field order",
       Index("p", "search", Doc({{"f", bson::A{bson::D{{"x", int32_t{1}}, {"y", int32_t{2}}}}}})),
       Index("p", "search", Doc({{"f", bson::A{bson::D{{"y", int32_t{2}}, {"x", int32_t{1}}}}}})),
       true},
      {"empty definition is the empty document", Index("p", "search", bson::Raw()),
       Index("p", "search", Doc({})), true},
      {"empty is not a filled document", Index("p", "search", bson::Raw()),
       Index("p", "search", Doc({{"a", int32_t{1}}})), false},
      {"undecodable is never equal", Index("p", "search", garbage), Index("p", "search", garbage),
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.Equivalent(c.b), c.equal) << c.what;
    // Equality must not depend on which side is asked. The reversed call matters most for the
    // extra field, where a one-way key search would succeed from the smaller document.
    EXPECT_EQ(c.b.Equivalent(c.a), c.equal) << c.what << " (reversed)";
  }
}

TEST_F(SearchIndex, DecodeGivesTheDefaultTypeAndTheNamespace) {
  // The document has no type field, so the "search" seen below can come only from the default.
  auto plain = DecodeSearchIndex(Doc({{"id", "i1"},
                                      {"name", "p"},
                                      {"status", "READY"},
                                      {"queryable", true},
                                      {"latestDefinition", bson::D{{"mappings", bson::D{}}}}}),
                                 {"app", "movies"});
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_EQ(plain->Type, "search");
  EXPECT_EQ(plain->Ns, (Namespace{"app", "movies"}));
  EXPECT_TRUE(plain->Queryable);
  EXPECT_TRUE(plain->IsReady());
  auto vector = DecodeSearchIndex(Doc({{"name", "v"}, {"type", "vectorSearch"}}), {"a", "b"});
  ASSERT_TRUE(vector.has_value());
  EXPECT_EQ(vector->Type, "vectorSearch");
  // This document has no status, and an empty status does not count as ready.
  EXPECT_FALSE(vector->IsReady());
  // A name of the wrong type is an error and not an empty name, which is what an absent field
  // would give.
  EXPECT_FALSE(DecodeSearchIndex(Doc({{"name", int32_t{3}}}), {"a", "b"}).has_value());
}

TEST_F(SearchIndex, ValidateReadyNamesTheFirstIndexNotReady) {
  Idx ready = Index("a", "search", Doc({}));
  ready.Status = "READY";
  Idx building = Index("b", "search", Doc({}));
  building.Status = "BUILDING";
  Idx failed = Index("c", "search", Doc({}));
  failed.Status = "FAILED";
  // A LabeledError converts to false when there is no error, so EXPECT_FALSE means success. The
  // empty list passes as well, since it holds nothing that could be unready.
  EXPECT_FALSE(ValidateReady({ready, ready}));
  EXPECT_FALSE(ValidateReady({}));
  // Two indexes are not ready; only b, the earlier one, may appear in the message.
  LabeledError err = ValidateReady({ready, building, failed});
  ASSERT_TRUE(err);
  // The names are in backticks from %#q, and the states in double quotes from %q.
  EXPECT_EQ(err.Message(),
            "source search index `b` on `app.movies` is in state \"BUILDING\", but must be "
            "\"READY\" before migration can start");
  EXPECT_TRUE(err.Labels().Contains(lbl::kUnsupportedOperationOnSourceError));
}

TEST_F(SearchIndex, PlanCreatesWhatIsMissingAndReportsWhatDiffers) {
  const Namespace ns{"app", "movies"};
  // Builds each entry in ns, so the same baseline is valid for the first call and foreign to the
  // second one.
  auto entry = [&](std::string id, std::string name, std::string type, bson::Raw def) {
    return BaselineIndex{.ID = std::move(id),
                         .DBName = ns.Database,
                         .CollName = ns.Collection,
                         .IndexName = std::move(name),
                         .Type = std::move(type),
                         .LatestDefinition = std::move(def)};
  };
  // The entry names state the expected outcome: two creates, one match and two conflicts. The
  // "same" entry lists its fields in another order than the existing index, so it matches only if
  // field order is ignored.
  const std::vector<BaselineIndex> baseline = {
      entry("1", "missing", "search", Doc({{"a", int32_t{1}}})),
      entry("2", "same", "search", Doc({{"a", int32_t{1}}, {"b", int32_t{2}}})),
      entry("3", "otherdef", "search", Doc({{"a", int32_t{1}}})),
      entry("4", "othertype", "vectorSearch", Doc({{"a", int32_t{1}}})),
      entry("5", "alsomissing", "", Doc({})),
  };
  // "unrelated" has no baseline entry and must show up neither as a create nor as a conflict.
  const std::vector<Idx> existing = {
      Index("same", "search", Doc({{"b", int32_t{2}}, {"a", int32_t{1}}})),
      Index("otherdef", "search", Doc({{"a", int32_t{9}}})),
      Index("othertype", "search", Doc({{"a", int32_t{1}}})),
      Index("unrelated", "search", Doc({})),
  };
  auto [creates, conflicts, err] = PlanDestinationCreatesForNamespace(ns, baseline, existing);
  ASSERT_FALSE(err);
  ASSERT_EQ(creates.size(), 2u);
  // Creates follow baseline order, entries 1 and 5, with the three names already present dropped
  // from between them.
  EXPECT_EQ(creates[0].Name, "missing");
  EXPECT_EQ(creates[0].ID, "1");
  EXPECT_EQ(creates[0].Ns, ns);
  EXPECT_EQ(creates[1].Name, "alsomissing");
  // An empty baseline type is carried through unchanged; no default is filled in while planning.
  EXPECT_EQ(creates[1].Type, "");
  EXPECT_EQ(conflicts, (std::vector<SearchIndexConflict>{{ns, "otherdef"}, {ns, "othertype"}}));

  // The baseline still belongs to app.movies, so its first entry already triggers the invariant
  // error.
  auto [c2, k2, foreign] = PlanDestinationCreatesForNamespace({"app", "other"}, baseline, existing);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign.Message(), "baseline entry on `app.movies` was planned for `app.other`");
  EXPECT_TRUE(foreign.Labels().Contains(lbl::kInvariantError));
}

TEST_F(SearchIndex, ConflictErrorIsSortedByNamespaceThenName) {
  // The input is out of order in both keys. Sorting by namespace gives a.x, a.y, b.x, b.x, and the
  // index name then places a before z within b.x.
  LabeledError err =
      ConflictError({{{"b", "x"}, "z"}, {{"a", "y"}, "q"}, {{"b", "x"}, "a"}, {{"a", "x"}, "m"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "cannot reconcile destination Search Indexes that exist with a different type or "
            "definition than the source baseline: `m` on `a.x`, `q` on `a.y`, `a` on `b.x`, `z` "
            "on `b.x`");
  EXPECT_TRUE(err.Labels().Contains(lbl::kUnsupportedTandryOperationError));
  // The second label marks the conflict as one that is not transient.
  EXPECT_TRUE(err.Labels().Contains(lbl::kNonTransientError));
}

TEST_F(SearchIndex, CreateThenListGivesTheSameIndexes) {
  ASSERT_NO_FATAL_FAILURE(StartCluster());
  // The empty type makes Create leave the option out, yet the listing must still report "search"
  // further down.
  const Idx plot = Index("plot", "", Doc({{"mappings", bson::D{{"dynamic", true}}}}));
  const Idx vec = Index("vec", "vectorSearch", Doc({{"fields", bson::A{bson::D{{"path", "e"}}}}}));
  ASSERT_FALSE(Create(ctx_, *Coll("app", "movies"), plot));
  ASSERT_FALSE(Create(ctx_, *Coll("app", "movies"), vec));

  auto [listed, err] = List(ctx_, *Coll("app", "movies"), Quick());
  ASSERT_FALSE(err) << err.Message();
  // The checks by position below rely on the listing returning plot before vec, the order in which
  // they were created.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].Name, "plot");
  EXPECT_EQ(listed[0].Type, "search");
  EXPECT_EQ(listed[1].Name, "vec");
  EXPECT_EQ(listed[1].Type, "vectorSearch");
  for (const Idx& s : listed) {
    EXPECT_EQ(s.Ns, (Namespace{"app", "movies"}));
    // Create sends no id, so a filled ID shows that it was read from the listing.
    EXPECT_FALSE(s.ID.empty());
    EXPECT_TRUE(s.IsReady());
  }
  // Compared with DefinitionsEqual and not by bytes, so the test does not depend on the field
  // order the server returns.
  EXPECT_TRUE(DefinitionsEqual(listed[0].LatestDefinition, plot.LatestDefinition));
  EXPECT_TRUE(DefinitionsEqual(listed[1].LatestDefinition, vec.LatestDefinition));

  // Creating a name again is the server's error, not silently accepted.
  EXPECT_TRUE(Create(ctx_, *Coll("app", "movies"), plot));
}

TEST_F(SearchIndex, ListRetriesOnlyTheCodesItIsGiven) {
  ASSERT_NO_FATAL_FAILURE(StartCluster());
  ASSERT_FALSE(Create(ctx_, *Coll("app", "movies"), Index("plot", "", Doc({}))));
  // Arms the server to fail the next aggregate command once with error code 508. The listing runs
  // as an aggregation, so the next List call takes the failure, and any later attempt goes
  // through.
  auto fail_once = [&] {
    Run("admin", bson::D{{"configureFailPoint", "failCommand"},
                         {"mode", bson::D{{"times", int32_t{1}}}},
                         {"data", bson::D{{"failCommands", bson::A{"aggregate"}},
                                          {"errorCode", int32_t{508}}}}});
  };
  // The plain retryer does not treat this code as transient, so the single failure ends List,
  // although a second attempt would have passed.
  fail_once();
  auto [none, err] = List(ctx_, *Coll("app", "movies"), Quick());
  ASSERT_TRUE(err);
  // The text shows that the failure was reported as a listing error and not as a decoding one.
  EXPECT_NE(err.Message().find("listing search indexes for `app.movies`"), std::string::npos)
      << err.Message();

  // The first List used up the one failure, so the fail point has to be armed again.
  fail_once();
  auto [listed, err2] =
      List(ctx_, *Coll("app", "movies"),
           Quick().WithMoreErrorCodes({quarrogo::quarroext::SearchIndexManagementHostUnreachable}));
  ASSERT_FALSE(err2) << err2.Message();
  // Exactly one entry after the retry: the failed attempt left nothing behind in the result.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Name, "plot");
}

TEST_F(SearchIndex, ReadBaselineGivesBackWhatWasStored) {
  ASSERT_NO_FATAL_FAILURE(StartCluster());
  Run("meta", bson::D{{"create", "searchIndexes"}});
  // An existing but empty collection is not an error; it gives an empty list.
  auto [empty, eerr] = ReadBaseline(ctx_, *Coll("meta", "searchIndexes"), Quick());
  ASSERT_FALSE(eerr) << eerr.Message();
  EXPECT_TRUE(empty.empty());

  const BaselineIndex a{.ID = "i1",
                        .DBName = "app",
                        .CollName = "movies",
                        .IndexName = "plot",
                        .Type = "search",
                        .LatestDefinition = Doc({{"mappings", bson::D{{"dynamic", true}}}})};
  // The empty definition covers the branch of Marshal that writes {} in its place.
  const BaselineIndex b{.ID = "i2",
                        .DBName = "app",
                        .CollName = "v",
                        .IndexName = "vec",
                        .Type = "vectorSearch",
                        .LatestDefinition = bson::Raw()};
  std::vector<bson::Raw> docs;
  for (const BaselineIndex& x : {a, b}) {
    auto raw = x.Marshal();
    ASSERT_TRUE(raw.has_value());
    docs.push_back(*raw);
  }
  // Goes through Marshal and a real insert, so field names that differ between Marshal and
  // DecodeBaselineIndex would surface as empty or wrong values below.
  ASSERT_FALSE(Coll("meta", "searchIndexes")->collection().InsertMany(ctx_, docs).err);
  auto [read, err] = ReadBaseline(ctx_, *Coll("meta", "searchIndexes"), Quick());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].ID, "i1");
  EXPECT_EQ(read[0].DBName, "app");
  EXPECT_EQ(read[0].CollName, "movies");
  EXPECT_EQ(read[0].IndexName, "plot");
  EXPECT_TRUE(DefinitionsEqual(read[0].LatestDefinition, a.LatestDefinition));
  EXPECT_EQ(read[1].Type, "vectorSearch");
  // What was stored from an empty Raw reads back as equal to the empty document.
  EXPECT_TRUE(DefinitionsEqual(read[1].LatestDefinition, Doc({})));
  // The baseline stores neither status nor queryable, so both must hold their defaults after the
  // conversion.
  const Idx as_index = read[0].ToSearchIndex();
  EXPECT_EQ(as_index.Ns, (Namespace{"app", "movies"}));
  EXPECT_EQ(as_index.Status, "");
  EXPECT_FALSE(as_index.Queryable);

  // dbName is a number where a string is required, so this document is stored without trouble but
  // cannot be decoded.
  Run("meta", bson::D{{"insert", "searchIndexes"},
                      {"documents", bson::A{bson::D{{"_id", "bad"}, {"dbName", int32_t{1}}}}}});
  // One bad document fails the whole read, even though the two stored before it are valid. The
  // message must say "decoding" and not "reading", which proves that the decoder's flag reached
  // the caller.
  auto [bad, derr] = ReadBaseline(ctx_, *Coll("meta", "searchIndexes"), Quick());
  ASSERT_TRUE(derr);
  EXPECT_NE(derr.Message().find("decoding search index baseline"), std::string::npos)
      << derr.Message();
}

}  // namespace searchindex_test
}  // namespace tandry::searchindex
