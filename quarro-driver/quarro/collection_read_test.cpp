// The collection's Aggregate, CountDocuments, EstimatedDocumentCount and Distinct (and the
// database's Aggregate) against the test cluster: the commands they send, output stages, the
// count pipeline and its reply, and failures held or returned.

#include <gtest/gtest.h>

#include <cmath>

#include "base/reflect/value.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/internal/quarroutil/options_lister.h"
#include "quarro-driver/quarro/client_for_test.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/count_documents.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/marshal.h"

namespace quarro {
namespace collection_read_test {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Doc;
namespace bc = bsoncore;
namespace tc = testcluster;

// The argument is taken by const reference, so what it names must last as long as the returned
// value is used. Callers pass a local, a fixture member, or a temporary consumed within the same
// full expression.
template <class T>
base::reflect::Value V(const T& v) {
  return base::reflect::Value::OfConst(v);
}

// Journal stays unset, so only w is under test; W(0) asks for unacknowledged writes, W(1) for
// acknowledged ones.
std::shared_ptr<const writeconcern::WriteConcern> W(int64_t w) {
  return std::make_shared<const writeconcern::WriteConcern>(
      writeconcern::WriteConcern{.W = w, .Journal = std::nullopt});
}

// A built options record passed as the one option of a call.
template <class T>
struct Fixed {
  // The options are moved into a shared const object, so changing the caller's record afterwards
  // does not affect the lister.
  explicit Fixed(T o) : lister(std::make_shared<const T>(std::move(o))) {}
  // The vector holds a pointer to this object's own lister, so the Fixed must be a named local
  // that outlives the call taking the list.
  std::vector<const options::Lister<T>*> list() const { return {&lister}; }
  quarroutil::OptionsLister<T> lister;
};

// Helpers shared by the three suites below. A test first brings up cluster_ and client_, through
// Start or by hand, then seeds and issues calls; recorder_ holds the commands that the assertions
// inspect.
class ReadFixture : public testing::ClientFixture {
 protected:
  // Documents {_id: i, k: i % 3} for i in [0, n) into db.c.
  void Seed(int n) {
    // Inserting through Raw() keeps seeding independent of the client under test. A failed ASSERT
    // here returns from Seed alone, so the test body still carries on after it.
    auto raw = Raw();
    ASSERT_TRUE(raw);
    std::vector<tc::Value> docs;
    // With n = 5 the k values are 0, 1, 2, 0, 1.
    for (int i = 0; i < n; ++i) docs.push_back(tc::Obj({{"_id", tc::I(i)}, {"k", tc::I(i % 3)}}));
    auto r = raw->Command("db", tc::D({{"insert", tc::S("c")}, {"documents", tc::Arr(docs)}}));
    ASSERT_TRUE(r) << r.error().Message();
  }
  // The fail point fires for one matching command and is then used up. A retry of that command
  // therefore succeeds, which lets a test tell a retried operation from one that is sent once.
  void FailNext(const char* command, int32_t code) {
    Admin(tc::D({{"configureFailPoint", tc::S("failCommand")},
                 {"mode", tc::Obj({{"times", tc::I(1)}})},
                 {"data", tc::Obj({{"failCommands", tc::Arr({tc::S(command)})},
                                   {"errorCode", tc::I(code)}})}}));
  }
  quarro::Collection Coll(const quarro::Collection::Builders& opts = {}) {
    return client_->Database("db").Collection("c", opts);
  }
  // Gives the most recent command of that name, so tests that send the same command repeatedly
  // clear the recorder first or rely on the last one.
  Bytes Last(const std::string& name) {
    auto sent = recorder_.Named(name);
    EXPECT_FALSE(sent.empty()) << name;
    // With nothing recorded, an empty document stands in, so the failure is reported above and
    // back() is not called on an empty vector.
    return sent.empty() ? Doc([](Bytes&) {}) : sent.back().command;
  }
  // Counts the remaining documents. The result must hold a cursor, so callers assert that before
  // draining it.
  int64_t Drain(base::Result<std::unique_ptr<Cursor>>& cur) {
    int64_t n = 0;
    while ((*cur)->Next(base::Context())) ++n;
    // A false Next ends the loop but does not show whether the cursor ran out or failed, so the
    // error is checked separately.
    EXPECT_FALSE((*cur)->Err());
    return n;
  }

  // A filter matching every document. As a member it outlives any V(empty_) made in a test body,
  // including one stored in a table of cases.
  const bson::D empty_;
};

// TEST_F takes its suite name from the fixture class, so each group of tests has its own empty
// subclass.
class Aggregate : public ReadFixture {};

// Output stages take the handle's write concern and never send a zero batch size; a plain
// pipeline sends one and no write concern. No maxTimeMS is derived from the deadline.
TEST_F(Aggregate, OutputStagesAndBatchSize) {
  Start("");
  Seed(5);  // k == 1 for _id 1 and 4
  // Set on the handle so that all three cases could send it; the plain case then shows that it is
  // left out.
  auto w1 = options::Collection().SetWriteConcern(W(1));
  const quarro::Collection coll = Coll({&w1});
  // The deadline gives the maxTimeMS check below its meaning: without one there would be nothing
  // to derive the field from.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 30s);
  const bson::D match{{"$match", bson::D{{"k", int32_t{1}}}}};
  struct Case {
    const char* name;
    Pipeline pipeline;
    int32_t batch;
    // Unset means the field must be missing from the cursor document, which differs from being
    // present with value 0.
    std::optional<int32_t> sent_batch;
    bool write_concern;
    // Documents the cursor returns. An output stage writes its matches to the target and returns
    // none, while the plain pipeline returns _id 1 and 4.
    int64_t docs;
  };
  const Case cases[] = {
      {"$merge with batch size 0",
       {match, bson::D{{"$merge", bson::D{{"into", "merged"}}}}},
       0,
       std::nullopt,
       true,
       0},
      {"plain with batch size 0", {match}, 0, 0, false, 2},
      {"$out with batch size 5", {match, bson::D{{"$out", "out"}}}, 5, 5, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's commands so that Last sees this case's aggregate.
    recorder_.Clear();
    auto batch = options::Aggregate().SetBatchSize(c.batch);
    auto cur = coll.Aggregate(ctx, V(c.pipeline), {&batch});
    ASSERT_TRUE(cur) << cur.error().Message();
    EXPECT_EQ(c.docs, Drain(cur));
    const Bytes sent = Last("aggregate");
    const bc::Document cmd(sent);
    EXPECT_EQ("c", cmd.Lookup("aggregate").StringValue());
    auto batch_size = cmd.LookupErr("cursor", "batchSize");
    // Presence is compared first and the value only when both sides have one, so a missing field
    // shows up as a failed expectation, not as a dereference of nothing.
    EXPECT_EQ(c.sent_batch.has_value(), batch_size.has_value());
    if (c.sent_batch && batch_size) {
      EXPECT_EQ(*c.sent_batch, batch_size->Int32());
    }
    EXPECT_EQ(c.write_concern, cmd.LookupErr("writeConcern").has_value());
    EXPECT_FALSE(cmd.LookupErr("maxTimeMS"));
  }
  // All the cases share ctx, so it is cancelled only after the last cursor has been drained.
  cancel();
  // The output stages wrote their two documents.
  auto out = client_->Database("db").Collection("out").CountDocuments(base::Context(), V(empty_));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(2, *out);
  // Neither the drained cursors nor the count may leave a session checked out.
  EXPECT_EQ(0, client_->NumberSessionsInProgress());
}

// A retryable failure: a plain pipeline is retried once; an output stage is not, and under w 0 it
// runs without a session and gives an empty cursor.
TEST_F(Aggregate, OutputStagesAreNotRetriedAndW0SendsNoSession) {
  Start("rs", 1);
  Seed(3);
  const base::Context ctx;
  const Pipeline plain{bson::D{{"$match", bson::D{}}}};
  const Pipeline out{bson::D{{"$match", bson::D{}}}, bson::D{{"$out", "out"}}};

  FailNext("aggregate", 91);  // ShutdownInProgress: retryable
  auto read = Coll().Aggregate(ctx, V(plain));
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(3, Drain(read));
  // Two commands for one call: the one the fail point rejected and the retry that produced the
  // three documents.
  EXPECT_EQ(2u, recorder_.Named("aggregate").size());

  recorder_.Clear();
  // The same failure again, now against a pipeline ending in $out. With no retry to absorb it,
  // code 91 reaches the caller and a single command is recorded.
  FailNext("aggregate", 91);
  auto written = Coll().Aggregate(ctx, V(out));
  ASSERT_FALSE(written);
  const auto* ce = base::As<CommandError>(written.error());
  ASSERT_NE(nullptr, ce) << written.error().Message();
  EXPECT_EQ(91, ce->code);
  EXPECT_EQ(1u, recorder_.Named("aggregate").size());

  recorder_.Clear();
  auto w0 = options::Collection().SetWriteConcern(W(0));
  // With w 0 the call still yields a cursor, so callers can drain it as usual and find nothing.
  auto unacked = Coll({&w0}).Aggregate(ctx, V(out));
  ASSERT_TRUE(unacked) << unacked.error().Message();
  EXPECT_EQ(0, Drain(unacked));
  const Bytes sent = Last("aggregate");
  // No lsid means no session was attached, yet the write concern itself is still sent with w 0.
  EXPECT_FALSE(bc::Document(sent).LookupErr("lsid"));
  EXPECT_EQ(0, bc::Document(sent).Lookup("writeConcern", "w").AsInt64());
  EXPECT_EQ(0, client_->NumberSessionsInProgress());
}

// A write-concern failure of an output stage is the public WriteConcernError.
TEST_F(Aggregate, OutputWriteConcernErrorIsPublic) {
  Start("rs", 1);
  Seed(1);
  // FailNext injects an errorCode, whereas this test needs a writeConcernError document in the
  // reply, so the fail point is spelled out.
  Admin(tc::D(
      {{"configureFailPoint", tc::S("failCommand")},
       {"mode", tc::Obj({{"times", tc::I(1)}})},
       {"data", tc::Obj({{"failCommands", tc::Arr({tc::S("aggregate")})},
                         {"writeConcernError", tc::Obj({{"code", tc::I(64)},
                                                        {"codeName", tc::S("WriteConcernFailed")},
                                                        {"errmsg", tc::S("waiting")}})}})}}));
  auto cur = Coll().Aggregate(base::Context(), V(Pipeline{bson::D{{"$out", "out"}}}));
  ASSERT_FALSE(cur);
  const auto* wce = base::As<WriteConcernError>(cur.error());
  ASSERT_NE(nullptr, wce) << cur.error().Message();
  EXPECT_EQ(64, wce->code);
  EXPECT_EQ("WriteConcernFailed", wce->name);
  EXPECT_EQ("waiting", wce->message);
  // The server's reply is kept alongside the decoded fields; its contents are not compared.
  EXPECT_FALSE(wce->raw.empty());
}

// An output stage chooses its server as an output aggregate: with a secondary too old to run it,
// a secondary read preference still sends it to the primary, while a plain pipeline goes to the
// secondary.
TEST_F(Aggregate, OutputStageOnAnOldSecondaryGoesToThePrimary) {
  // This test sets up the cluster and client itself in order to lower one member's wire version.
  // Both cluster_ and client_ must be assigned before Seed and Coll are used.
  tc::ClusterOptions o;
  o.repl_set = "rs";
  o.members.resize(2);
  // Member 1 is the secondary that is too old for output stages; member 0 keeps its default
  // version and is the expected primary.
  o.members[1].max_wire_version = 12;
  auto c = tc::Cluster::Start(std::move(o));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  cluster_ = std::move(*c);
  auto co = options::Client();
  // Only member 0 is listed in the URI. The client has to learn of member 1 through the replica
  // set, or the plain case could not reach it.
  co->ApplyURI("quarrodb://" + cluster_->MemberAddresses()[0] + "/?replicaSet=rs");
  // Without the monitor, recorder_ would see none of this client's commands and the checks on sent
  // would fail.
  co->SetMonitor(recorder_.monitor());
  auto client = Client::Connect({co});
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  client_ = std::move(*client);
  Seed(2);

  auto secondary = options::Collection().SetReadPreference(*readpref::New(readpref::SecondaryMode));
  const quarro::Collection coll = Coll({&secondary});
  const base::Context ctx;
  struct Case {
    const char* name;
    Pipeline pipeline;
    // Index into MemberAddresses() of the server that should receive the command.
    size_t member;
  };
  const Case cases[] = {
      {"plain", {bson::D{{"$match", bson::D{}}}}, 1},
      {"$out", {bson::D{{"$out", "out"}}}, 0},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    recorder_.Clear();
    // Only the choice of server matters here, so the cursor is closed without counting its
    // documents.
    auto cur = coll.Aggregate(ctx, V(cs.pipeline));
    ASSERT_TRUE(cur) << cur.error().Message();
    (void)(*cur)->Close(ctx);
    auto sent = recorder_.Named("aggregate");
    ASSERT_EQ(1u, sent.size());
    // rfind with start position 0 is a prefix test: it gives 0 only if the connection name begins
    // with the member's address, whatever follows it.
    EXPECT_EQ(0u, sent[0].connection.rfind(cluster_->MemberAddresses()[cs.member], 0))
        << sent[0].connection;
  }
}

// The database's aggregate is {aggregate: 1}.
TEST_F(Aggregate, DatabaseAggregateHasNoCollection) {
  Start("");
  // An empty pipeline with no source collection yields no documents, so the drain below expects 0.
  auto cur = client_->Database("db").Aggregate(base::Context(), V(Pipeline{}));
  ASSERT_TRUE(cur) << cur.error().Message();
  EXPECT_EQ(0, Drain(cur));
  const Bytes sent = Last("aggregate");
  // The number 1 takes the place of the collection name, and the database is still named by $db.
  EXPECT_EQ(1, bc::Document(sent).Lookup("aggregate").Int32());
  EXPECT_EQ("db", bc::Document(sent).Lookup("$db").StringValue());
}

class CountDocuments : public ReadFixture {};

// The pipeline's stages under keys "0" to "3", and the counts they give; unlike Aggregate, the
// count sends the deadline's maxTimeMS.
TEST_F(CountDocuments, PipelineStagesAndCounts) {
  Start("");
  Seed(30);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 30s);
  struct Case {
    const char* name;
    bson::D filter;
    // A case that sets skip must set limit too, because the check of the $skip value also
    // dereferences limit and expects it in the following stage.
    std::optional<int64_t> skip, limit;
    std::vector<std::string> stages;
    int64_t count;
  };
  // Seed(30) gives ten documents for each k, hence 10 for k = 1. Skipping 10 leaves 20, of which
  // the limit lets 5 through. For k = 7 no document reaches $group, so the reply has no group at
  // all and the count must still be 0.
  const Case cases[] = {
      {"no options", {}, {}, {}, {"$match", "$group"}, 30},
      {"skip 10 limit 5", {}, 10, 5, {"$match", "$skip", "$limit", "$group"}, 5},
      {"filter", {{"k", int32_t{1}}}, {}, {}, {"$match", "$group"}, 10},
      {"filter matching nothing", {{"k", int32_t{7}}}, {}, {}, {"$match", "$group"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.Clear();
    options::CountOptions o;
    o.Skip = c.skip;
    o.Limit = c.limit;
    Fixed<options::CountOptions> opts(o);
    auto n = Coll().CountDocuments(ctx, V(c.filter), opts.list());
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(c.count, *n);

    const Bytes sent = Last("aggregate");
    const bc::Document cmd(sent);
    EXPECT_TRUE(cmd.LookupErr("maxTimeMS"));
    EXPECT_FALSE(cmd.LookupErr("cursor", "batchSize"));
    auto stages = cmd.Lookup("pipeline").Array().Values();
    ASSERT_TRUE(stages);
    // The assertion on the size keeps the indexing in the loop below within range.
    ASSERT_EQ(c.stages.size(), stages->size());
    const bc::Array pipeline = cmd.Lookup("pipeline").Array();
    // Values() gives the stages without their keys. A BSON array is encoded as a document, so its
    // bytes are read again as one to check that the keys run "0", "1" and so on.
    auto elements =
        bc::Document(std::span<const uint8_t>(pipeline.data(), pipeline.size())).Elements();
    ASSERT_TRUE(elements);
    for (size_t i = 0; i < c.stages.size(); ++i) {
      EXPECT_EQ(std::to_string(i), (*elements)[i].Key());
      const bc::Document stage = (*stages)[i].Document();
      EXPECT_EQ(c.stages[i], (*stage.Elements())[0].Key());
    }
    if (c.skip) {
      // The type is checked as well as the value: skip goes out as a 64-bit integer even for a
      // number as small as 10.
      EXPECT_EQ(bc::TypeInt64, (*stages)[1].Document().Lookup("$skip").type);
      EXPECT_EQ(*c.skip, (*stages)[1].Document().Lookup("$skip").Int64());
      EXPECT_EQ(*c.limit, (*stages)[2].Document().Lookup("$limit").Int64());
    }
    const bc::Document group = stages->back().Document().Lookup("$group").Document();
    // A constant _id puts all documents in one group, and summing 1 per document makes n the
    // count.
    EXPECT_EQ(1, group.Lookup("_id").Int32());
    EXPECT_EQ(1, group.Lookup("n", "$sum").Int32());
  }
  cancel();
  EXPECT_EQ(0, client_->NumberSessionsInProgress());
}

// The reply's first batch: only an empty one counts 0; one that cannot be read is an error.
TEST_F(CountDocuments, FirstBatchReading) {
  // Builds a raw BSON array. The start call returns the position that the end call needs to close
  // it. EXPECT is used because an ASSERT cannot appear in a function that returns a value.
  auto array = [](const std::function<void(Bytes&)>& body) {
    Bytes b;
    const int32_t at = bc::AppendArrayStart(b);
    body(b);
    EXPECT_FALSE(bc::AppendArrayEnd(b, at));
    return b;
  };
  // A batch holding one document {_id: 1, ...} under key "0"; the callback appends the n field in
  // the form under test, or leaves it out.
  auto count_doc = [&](const std::function<void(Bytes&)>& n) {
    return array([&](Bytes& b) {
      const int32_t d = bc::AppendDocumentElementStart(b, "0");
      bc::AppendInt32Element(b, "_id", 1);
      n(b);
      EXPECT_FALSE(bc::AppendDocumentEnd(b, d));
    });
  };
  const std::string no_n = "invalid response from server, no 'n' field";
  // Cutting three bytes off the end leaves the array's declared length larger than the data, so it
  // cannot be read as a batch.
  Bytes truncated = count_doc([](Bytes& b) { bc::AppendInt32Element(b, "n", 4); });
  truncated.resize(truncated.size() - 3);
  struct Case {
    const char* name;
    // Unset stands for a reply without a firstBatch field, as opposed to one whose batch is empty.
    std::optional<Bytes> batch;
    // Unset means that an error is expected, and then the error prefix is compared instead.
    std::optional<int64_t> count;
    std::string error;  // a prefix of the message
  };
  // The numeric cases accept int32, int64 and double. 1 << 40 does not fit in 32 bits, so it would
  // expose a narrowed count. NaN is a double with no integer value and is refused like a missing
  // n, as are the string "3" and a batch element that is not a document.
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt, "invalid response from server, no 'firstBatch' field"},
      {"empty array", array([](Bytes&) {}), 0, ""},
      {"int32", count_doc([](Bytes& b) { bc::AppendInt32Element(b, "n", 7); }), 7, ""},
      {"int64", count_doc([](Bytes& b) { bc::AppendInt64Element(b, "n", int64_t{1} << 40); }),
       int64_t{1} << 40, ""},
      {"double", count_doc([](Bytes& b) { bc::AppendDoubleElement(b, "n", 3.0); }), 3, ""},
      {"string", count_doc([](Bytes& b) { bc::AppendStringElement(b, "n", "3"); }), std::nullopt,
       no_n},
      {"no n", count_doc([](Bytes&) {}), std::nullopt, no_n},
      {"NaN", count_doc([](Bytes& b) { bc::AppendDoubleElement(b, "n", std::nan("")); }),
       std::nullopt, no_n},
      {"not a document", array([](Bytes& b) { bc::AppendInt32Element(b, "0", 5); }), std::nullopt,
       no_n},
      {"truncated", truncated, std::nullopt,
       "invalid response from server, malformed 'firstBatch'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The function is called directly on built bytes, so this test needs no cluster or client.
    auto got = countDocumentsResult(c.batch);
    if (c.count) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*c.count, *got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(0u, got.error().Message().rfind(c.error, 0)) << got.error().Message();
    }
  }
}

// The count command counts a missing namespace (code 26) as 0; find and distinct fail with it.
// EstimatedDocumentCount sends the comment.
TEST_F(CountDocuments, EstimatedCountOfAMissingNamespaceIsZero) {
  Start("");
  const base::Context ctx;
  // An error would turn into -1, so it cannot pass for a count of 0.
  EXPECT_EQ(0, Coll().EstimatedDocumentCount(ctx).value_or(-1));  // no such collection
  Seed(6);
  options::EstimatedDocumentCountOptions o;
  o.Comment = std::string("estimate");
  Fixed<options::EstimatedDocumentCountOptions> opts(o);
  auto n = Coll().EstimatedDocumentCount(ctx, opts.list());
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(6, *n);
  EXPECT_EQ("estimate", bc::Document(Last("count")).Lookup("comment").StringValue());

  // The collection now holds six documents, so a result of 0 can come only from how code 26 is
  // handled.
  FailNext("count", 26);
  auto missing = Coll().EstimatedDocumentCount(ctx);
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_EQ(0, *missing);

  FailNext("find", 26);
  auto found = Coll().Find(ctx, V(empty_));
  ASSERT_FALSE(found);
  ASSERT_NE(nullptr, base::As<CommandError>(found.error()));
  EXPECT_EQ(26, base::As<CommandError>(found.error())->code);

  FailNext("distinct", 26);
  // Distinct returns its result object directly and not a base::Result, so the failure is read
  // from Err().
  DistinctResult d = Coll().Distinct(ctx, "k", V(empty_));
  ASSERT_NE(nullptr, base::As<CommandError>(d.Err()));
  EXPECT_EQ(26, base::As<CommandError>(d.Err())->code);
  EXPECT_EQ(0, client_->NumberSessionsInProgress());
}

class Distinct : public ReadFixture {};

// Values of every type come back as the reply's array; a filter matching nothing gives an empty
// array and no error.
TEST_F(Distinct, ValuesOfAnyType) {
  Start("");
  Seed(6);
  // Seed(6) leaves k values 0, 1 and 2; these two documents add a string and an embedded document,
  // making five distinct values of three types.
  ASSERT_TRUE(Raw()->Command(
      "db",
      tc::D({{"insert", tc::S("c")},
             {"documents",
              tc::Arr({tc::Obj({{"_id", tc::I(10)}, {"k", tc::S("a")}}),
                       tc::Obj({{"_id", tc::I(11)}, {"k", tc::Obj({{"x", tc::I(1)}})}})})}})));
  const base::Context ctx;
  options::DistinctOptions o;
  o.Comment = std::string("why");
  Fixed<options::DistinctOptions> opts(o);
  DistinctResult all = Coll().Distinct(ctx, "k", V(empty_), opts.list());
  auto [arr, err] = all.Raw();
  ASSERT_FALSE(err) << err.Message();
  auto values = bc::Array(arr).Values();
  ASSERT_TRUE(values);
  std::vector<bc::Type> types;
  for (const bc::Value& v : *values) types.push_back(v.type);
  // Sorting makes the comparison independent of the order in which the server lists the values.
  std::sort(types.begin(), types.end());
  EXPECT_EQ((std::vector<bc::Type>{bc::TypeString, bc::TypeEmbeddedDocument, bc::TypeInt32,
                                   bc::TypeInt32, bc::TypeInt32}),
            types);
  const Bytes sent = Last("distinct");
  EXPECT_EQ("k", bc::Document(sent).Lookup("key").StringValue());
  EXPECT_EQ("why", bc::Document(sent).Lookup("comment").StringValue());

  DistinctResult none = Coll().Distinct(ctx, "k", V(bson::D{{"k", int32_t{9}}}));
  auto [empty, none_err] = none.Raw();
  ASSERT_FALSE(none_err) << none_err.Message();
  // The reply still carries an array, so a caller can read "no values" without treating it as an
  // error.
  EXPECT_TRUE(bc::Array(empty).Values()->empty());
  EXPECT_EQ(0, client_->NumberSessionsInProgress());
}

// Failures before sending are held by the result, and nothing reaches the server.
TEST_F(Distinct, RefusalsAreHeldInTheResult) {
  Start("");
  const base::Context ctx;
  options::DistinctOptions two_key_hint;
  // A bson::M has no defined key order, so a hint with two keys is ambiguous and must be refused;
  // the hint's order matters to the server.
  two_key_hint.Hint = bson::M{{"a", int32_t{1}}, {"b", int32_t{1}}};
  Fixed<options::DistinctOptions> hint(two_key_hint);
  struct Case {
    const char* name;
    base::reflect::Value filter;
    std::vector<const options::Lister<options::DistinctOptions>*> opts;
    // Left empty when any error will do; otherwise the whole message must match.
    std::string message;
  };
  // A named local, so the value that V makes from it stays usable for the whole loop.
  const int32_t not_a_document = 5;
  const Case cases[] = {
      {"absent filter", base::reflect::Value(), {}, ErrNilDocument.Message()},
      {"filter that is no document", V(not_a_document), {}, ""},
      {"hint of two keys", V(empty_), hint.list(),
       "multi-key map passed in for ordered parameter hint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DistinctResult res = Coll().Distinct(ctx, "k", c.filter, c.opts);
    ASSERT_TRUE(res.Err());
    if (!c.message.empty()) {
      EXPECT_EQ(c.message, res.Err().Message());
    }
    // Raw() must report the failure too, so a caller who skips Err() still sees it.
    auto [arr, err] = res.Raw();
    EXPECT_TRUE(err);
  }
  // The recorder is not cleared between cases, so this one check covers all three.
  EXPECT_TRUE(recorder_.Named("distinct").empty());
  EXPECT_EQ(0, client_->NumberSessionsInProgress());
}

}  // namespace collection_read_test
}  // namespace quarro
