// CreateCollection and CreateView against the test cluster: the create command each option
// becomes, write concerns and sessions, views, and the order of the encrypted-fields road.

#include <gtest/gtest.h>

#include "base/reflect/value.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/internal/quarroutil/options_lister.h"
#include "quarro-driver/quarro/client_for_test.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/index_view.h"
#include "quarro-driver/quarro/marshal.h"

namespace quarro {
namespace database_create_test {

using namespace std::chrono_literals;
using testing::Bytes;
namespace bc = bsoncore;

// The top-level keys in document order. Bytes that cannot be read as elements give an empty list.
std::vector<std::string> Keys(std::span<const uint8_t> doc) {
  std::vector<std::string> keys;
  auto elems = bc::Document(doc).Elements();
  if (elems) {
    for (const auto& e : *elems) keys.emplace_back(e.Key());
  }
  return keys;
}
std::vector<std::string> Keys(const bc::Document& doc) {
  return Keys(std::span<const uint8_t>(doc.data(), doc.size()));
}

// The command's own keys: those before the ones every command carries.
std::vector<std::string> OwnKeys(const testing::Sent& s) {
  // Filters by name and keeps the order of the rest, so comparing with an expected list checks
  // both which fields were sent and their order.
  std::vector<std::string> keys;
  for (const std::string& k : Keys(s.command)) {
    if (k == "writeConcern" || k == "lsid" || k == "$db" || k == "txnNumber" ||
        k == "$clusterTime" || k == "startTransaction" || k == "autocommit" ||
        k == "$readPreference") {
      continue;
    }
    keys.push_back(k);
  }
  return keys;
}

// A write concern with w set and the journal flag left unset. The tests use W(1) for an
// acknowledged write and W(0) for an unacknowledged one.
std::shared_ptr<const writeconcern::WriteConcern> W(int64_t w) {
  return std::make_shared<const writeconcern::WriteConcern>(
      writeconcern::WriteConcern{.W = w, .Journal = std::nullopt});
}

// Adds helpers to the shared client fixture. A test must call Start or StartWithWire before the
// others, since they go through client_, and it reads the sent commands back from recorder_.
class CreateCollection : public testing::ClientFixture {
 protected:
  // A standalone whose servers report max_wire as their maximum wire version.
  void StartWithWire(int32_t max_wire) {
    testing::tc::ClusterOptions o;
    o.server.max_wire_version = max_wire;
    o.members.resize(1);
    auto c = testing::tc::Cluster::Start(std::move(o));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    cluster_ = std::move(*c);
    auto co = options::Client();
    co->ApplyURI("quarrodb://" + cluster_->MemberAddresses()[0] + "/");
    // The monitor has to be in the options before Connect, or recorder_ would see none of this
    // client's commands.
    co->SetMonitor(recorder_.monitor());
    auto client = Client::Connect({co});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    client_ = std::move(*client);
  }
  quarro::Database DB(quarro::Database::Builders opts = {}) {
    return client_->Database("app", std::move(opts));
  }
  // Lists with an empty filter, which matches each collection of "app". A failed listing marks the
  // test as failed and returns an empty list, so the caller can go on.
  std::vector<std::string> CollectionNames() {
    const bson::D all;
    auto names = DB().ListCollectionNames(base::Context(), base::reflect::Value::OfConst(all));
    EXPECT_TRUE(names);
    return names ? *names : std::vector<std::string>{};
  }
  // One entry for each recorded command, grouped by name: the creates first, then the
  // createIndexes. It tells what was sent, not the order in which the two kinds were mixed.
  std::vector<std::string> Commands() {
    std::vector<std::string> out;
    for (const char* name : {"create", "createIndexes"}) {
      out.insert(out.end(), recorder_.Named(name).size(), name);
    }
    return out;
  }
};

TEST_F(CreateCollection, WithoutOptionsSendsTheNameAndTheWriteConcern) {
  Start("");
  auto w1 = options::Database().SetWriteConcern(W(1));
  // A base::Error converts to true when there is an error, so ASSERT_FALSE here and below means
  // that the call succeeded.
  ASSERT_FALSE(DB({&w1}).CreateCollection(base::Context(), "plain"));
  auto sent = recorder_.Named("create");
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ((std::vector<std::string>{"create"}), OwnKeys(sent[0]));
  EXPECT_EQ(1, bc::Document(sent[0].command).LookupErr("writeConcern", "w")->Int32());
  // No session was given, so this lsid comes from the implicit session the call made for itself.
  EXPECT_TRUE(bc::Document(sent[0].command).LookupErr("lsid"));
  EXPECT_EQ((std::vector<std::string>{"plain"}), CollectionNames());

  // The namespace exists: the server's error.
  base::Error again = DB().CreateCollection(base::Context(), "plain");
  const auto* ce = base::As<CommandError>(again);
  ASSERT_NE(nullptr, ce) << again.Message();
  EXPECT_EQ(48, ce->code);
  // Both creates have ended their implicit sessions, the failed one included: the guard in
  // executeCreateOperation also runs when the server refuses the command.
  EXPECT_EQ(0, client_->NumberSessionsInProgress());
}

// Every option in the command, in the builder's order; the default index options without a
// storage engine are an empty document.
TEST_F(CreateCollection, OptionsBecomeTheCommandFields) {
  Start("");
  auto defaults =
      std::make_shared<const options::DefaultIndexOptionsBuilder>(options::DefaultIndex());
  // The setters are called in another order than the one expected on the wire: the validator is
  // set first here but comes tenth in the command, after validationLevel. The field order
  // therefore comes from the command builder and not from the caller.
  auto opts =
      options::CreateCollection()
          .SetValidator(bson::D{{"x", bson::D{{"$gt", int32_t{0}}}}})
          .SetCapped(true)
          .SetSizeInBytes(1 << 20)
          .SetMaxDocuments(100)
          .SetCollation(
              std::make_shared<const options::Collation>(options::Collation{.Locale = "simple"}))
          .SetValidationLevel("moderate")
          .SetValidationAction("warn")
          .SetDefaultIndexOptions(defaults)
          .SetStorageEngine(bson::D{{"engine", bson::D{}}})
          .SetClusteredIndex(bson::D{{"key", bson::D{{"_id", int32_t{1}}}}, {"unique", true}});
  ASSERT_FALSE(DB().CreateCollection(base::Context(), "log", {&opts}));
  auto sent = recorder_.Named("create");
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ((std::vector<std::string>{"create", "capped", "collation", "indexOptionDefaults", "max",
                                      "size", "storageEngine", "validationAction",
                                      "validationLevel", "validator", "clusteredIndex"}),
            OwnKeys(sent[0]));
  const bc::Document cmd(sent[0].command);
  // A nested builder with nothing set is sent as an empty document; it is not left out.
  EXPECT_TRUE(Keys(cmd.Lookup("indexOptionDefaults").Document()).empty());
  // The size was given as an int expression, 1 << 20, but must travel as a 64-bit integer.
  EXPECT_EQ(bc::TypeInt64, cmd.Lookup("size").type);
  EXPECT_EQ(100, cmd.Lookup("max").Int64());
  EXPECT_EQ("simple", cmd.LookupErr("collation", "locale")->StringValue());

  // Reads the collection back, so the options are shown to have been stored and not merely sent.
  auto specs =
      DB().ListCollectionSpecifications(base::Context(), base::reflect::Value::OfConst(bson::D{}));
  ASSERT_TRUE(specs) << specs.error().Message();
  ASSERT_EQ(1u, specs->size());
  EXPECT_TRUE(bc::Document((*specs)[0].Options).Lookup("capped").Boolean());
}

// Whole seconds of the spans; timeField always, even empty.
TEST_F(CreateCollection, TimeSeriesDocument) {
  Start("");
  struct Case {
    const char* name;
    std::shared_ptr<const options::TimeSeriesOptionsBuilder> ts;
    std::vector<std::string> keys;
    int64_t max_span;  // -1: absent
  };
  // The first case sets nothing and must give timeField alone. The second sets both spans, with a
  // rounding that is not a whole number of seconds.
  const Case cases[] = {
      {"empty builder",
       std::make_shared<const options::TimeSeriesOptionsBuilder>(),
       {"timeField"},
       -1},
      {"90 minutes and 1.5 s",
       std::make_shared<const options::TimeSeriesOptionsBuilder>(options::TimeSeries()
                                                                     .SetTimeField("ts")
                                                                     .SetMetaField("m")
                                                                     .SetBucketMaxSpan(90min)
                                                                     .SetBucketRounding(1500ms)),
       {"timeField", "metaField", "bucketMaxSpanSeconds", "bucketRoundingSeconds"},
       5400},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the earlier case's commands, so the count of one below is for this case alone.
    recorder_.Clear();
    auto opts = options::CreateCollection().SetTimeSeriesOptions(c.ts);
    // What is checked is the command sent; the test cluster keeps time-series collections as
    // catalog entries, one name a case.
    (void)DB().CreateCollection(base::Context(), "metrics" + std::to_string(n++), {&opts});
    auto sent = recorder_.Named("create");
    ASSERT_EQ(1u, sent.size());
    const bc::Document ts = bc::Document(sent[0].command).Lookup("timeseries").Document();
    EXPECT_EQ(c.keys, Keys(ts));
    if (c.max_span >= 0) {
      // 90 minutes times 60 is 5400 seconds.
      EXPECT_EQ(c.max_span, ts.Lookup("bucketMaxSpanSeconds").Int64());
      // 1500 ms is cut to 1 second, not rounded up to 2. This check sits under max_span because
      // the case that sets one span sets the other too.
      EXPECT_EQ(1, ts.Lookup("bucketRoundingSeconds").Int64());
    }
  }
}

// Inside a transaction no write concern is sent; with w 0 no session either.
TEST_F(CreateCollection, WriteConcernAndSession) {
  Start("rs");
  auto sess = client_->StartSession();
  ASSERT_TRUE(sess) << sess.error().Message();
  ASSERT_FALSE((*sess)->StartTransaction());
  // The database has a write concern of its own, so its absence from the first command can only be
  // due to the running transaction.
  auto w1 = options::Database().SetWriteConcern(W(1));
  (void)DB({&w1}).CreateCollection(NewSessionContext(base::Context(), *sess), "in_txn");
  (void)(*sess)->AbortTransaction(base::Context());
  (*sess)->EndSession(base::Context());

  // The transaction is over and the context carries no session, so this create would normally get
  // an implicit one; w 0 is what keeps it off the command.
  auto w0 = options::Database().SetWriteConcern(W(0));
  ASSERT_FALSE(DB({&w0}).CreateCollection(base::Context(), "unacked"));

  auto sent = recorder_.Named("create");
  ASSERT_EQ(2u, sent.size());
  const bc::Document in_txn(sent[0].command);
  // The session stays although the write concern was cleared: a null write concern counts as
  // acknowledged.
  EXPECT_TRUE(in_txn.LookupErr("lsid"));
  EXPECT_FALSE(in_txn.LookupErr("writeConcern"));
  const bc::Document unacked(sent[1].command);
  EXPECT_FALSE(unacked.LookupErr("lsid"));
  // The write concern itself is still sent with w 0; it is the lsid that goes missing.
  EXPECT_EQ(0, unacked.LookupErr("writeConcern", "w")->Int32());
}

// Three creates in a row: the collection "base", the view v1 over it with one stage, and the view
// v2 over v1 with no stages. They are sent[0], sent[1] and sent[2] below.
TEST_F(CreateCollection, ViewOverAView) {
  Start("");
  ASSERT_FALSE(DB().CreateCollection(base::Context(), "base"));
  const Pipeline match{bson::D{{"$match", bson::D{{"x", int32_t{1}}}}}};
  ASSERT_FALSE(
      DB().CreateView(base::Context(), "v1", "base", base::reflect::Value::OfConst(match)));
  const Pipeline none;
  ASSERT_FALSE(DB().CreateView(base::Context(), "v2", "v1", base::reflect::Value::OfConst(none)));

  auto sent = recorder_.Named("create");
  ASSERT_EQ(3u, sent.size());
  const bc::Document v2(sent[2].command);
  // The pipeline field is present even though v2 has no stages, and it comes before viewOn
  // although CreateView sets viewOn first.
  EXPECT_EQ((std::vector<std::string>{"create", "pipeline", "viewOn"}), OwnKeys(sent[2]));
  EXPECT_EQ("v1", v2.Lookup("viewOn").StringValue());
  EXPECT_EQ(bc::TypeArray, v2.Lookup("pipeline").type);
  // sent[1] is v1, whose pipeline holds the single $match stage.
  EXPECT_EQ(1u, bc::Document(sent[1].command).Lookup("pipeline").Array().Values()->size());

  auto specs = DB().ListCollectionSpecifications(
      base::Context(), base::reflect::Value::OfConst(bson::D{{"name", std::string("v2")}}));
  ASSERT_TRUE(specs) << specs.error().Message();
  ASSERT_EQ(1u, specs->size());
  EXPECT_EQ("view", (*specs)[0].Type);

  // A pipeline that is not a list is refused before anything is sent.
  const bson::D not_a_list{{"$match", bson::D{}}};
  EXPECT_TRUE(
      DB().CreateView(base::Context(), "v3", "base", base::reflect::Value::OfConst(not_a_list)));
  // Still the three creates from above: marshalAggregatePipeline failed before an operation was
  // built, so v3 never reached the server.
  EXPECT_EQ(3u, recorder_.Named("create").size());
}

TEST_F(CreateCollection, EncryptedFieldsNeedWireVersion21) {
  // One below the required version, the highest value that must still be refused.
  StartWithWire(20);
  auto opts = options::CreateCollection().SetEncryptedFields(bson::D{{"fields", bson::A{}}});
  base::Error err = DB().CreateCollection(base::Context(), "secret", {&opts});
  ASSERT_TRUE(err);
  EXPECT_EQ(
      "driver support of Veilcrypt is incompatible with server. Upgrade server to use Veilcrypt. "
      "Got maxWireVersion 20 but need maxWireVersion >= 21",
      err.Message());
  // No state collection was created either, as the version check comes before the first create.
  // The listing below confirms it from the server's side.
  EXPECT_TRUE(Commands().empty());
  EXPECT_TRUE(CollectionNames().empty());
}

// The state collections clustered on _id, the collection with its encryptedFields, the
// safe-content index; a state collection named in the fields document takes that name.
TEST_F(CreateCollection, EncryptedFieldsRoad) {
  // The lowest version that is accepted, so together with the test above this pins the limit at
  // 21.
  StartWithWire(21);
  // Names one state collection and leaves the other out, so one run covers both the given name and
  // the derived one.
  const bson::D fields{{"escCollection", std::string("my_esc")}, {"fields", bson::A{}}};
  auto opts = options::CreateCollection().SetEncryptedFields(fields);
  ASSERT_FALSE(DB().CreateCollection(base::Context(), "secret", {&opts}));

  auto creates = recorder_.Named("create");
  ASSERT_EQ(3u, creates.size());
  std::vector<std::string> names;
  for (const auto& s : creates)
    names.push_back(bc::Document(s.command).Lookup("create").StringValue());
  // The order is part of the check: both state collections exist before the collection that needs
  // them.
  EXPECT_EQ((std::vector<std::string>{"my_esc", "enxcol_.secret.ecoc", "secret"}), names);
  // The first two creates are the state collections. Their own keys are just the name and the
  // clustered index, so the caller's options, encryptedFields among them, were not passed on to
  // them.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ((std::vector<std::string>{"create", "clusteredIndex"}), OwnKeys(creates[i]));
    const bc::Document ci = bc::Document(creates[i].command).Lookup("clusteredIndex").Document();
    EXPECT_EQ(1, ci.LookupErr("key", "_id")->Int32());
    EXPECT_TRUE(ci.Lookup("unique").Boolean());
  }
  // The main collection is the reverse: it carries encryptedFields and no clustered index.
  EXPECT_EQ((std::vector<std::string>{"create", "encryptedFields"}), OwnKeys(creates[2]));
  auto indexes = recorder_.Named("createIndexes");
  ASSERT_EQ(1u, indexes.size());
  // The index goes on the user's collection, not on a state collection. In the path below, "0" is
  // the first array element, since BSON arrays use decimal indexes as keys.
  EXPECT_EQ("secret", bc::Document(indexes[0].command).Lookup("createIndexes").StringValue());
  EXPECT_EQ(1, bc::Document(indexes[0].command)
                   .LookupErr("indexes", "0", "key", "__safeContent__")
                   ->Int32());

  auto stored = DB().getEncryptedFieldsFromServer(base::Context(), "secret");
  ASSERT_TRUE(stored) << stored.error().Message();
  ASSERT_TRUE(stored->has_value());
  // The document comes back with the keys it was given; the derived name of the second state
  // collection is not written into it.
  EXPECT_EQ((std::vector<std::string>{"escCollection", "fields"}), Keys(**stored));
  auto missing = DB().getEncryptedFieldsFromServer(base::Context(), "never_made");
  ASSERT_TRUE(missing) << missing.error().Message();
  // A collection that does not exist is a success without a value, not an error.
  EXPECT_FALSE(missing->has_value());
  // This collection does exist, made above as a state collection, but it was created without
  // encryptedFields, so the answer is again an empty optional.
  auto plain = DB().getEncryptedFieldsFromServer(base::Context(), "my_esc");
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_FALSE(plain->has_value());
}

}  // namespace database_create_test
}  // namespace quarro
