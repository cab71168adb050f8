// Change streams against the test cluster: the $changeStream document, the command each kind of
// stream sends, iteration with its resume tokens, resumption after resumable errors (and not
// after the others), startAfter on an invalidated stream, the blocking call's await check, Close.

#include "quarro-driver/quarro/change_stream.h"

#include <gtest/gtest.h>

#include "base/reflect/value.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/quarro/client_for_test.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/marshal.h"
#include "quarro-driver/quarro/options/change_stream_options.h"

namespace quarro {

// Reaches the stream's $changeStream document without a server.
class ChangeStreamForTest {
 public:
  // Builds a bare stream through the private constructor that the friendship opens up, and sets
  // just its kind, the folded options and the extra pipeline options. It has no client, session or
  // cursor, so the document can be compared without a cluster. A failure while folding is passed
  // back for the test to assert on.
  static base::Result<std::vector<uint8_t>> OptionsDoc(
      StreamType type, const ChangeStreamBuilders& opts,
      std::map<std::string, driver::RawValue> pipeline_options = {}) {
    auto folded = options::NewOptions<options::ChangeStreamOptions>(
        std::span<const options::Lister<options::ChangeStreamOptions>* const>(opts));
    if (!folded) return base::Unexpected(folded.error());
    ChangeStream cs;
    cs.streamType_ = type;
    cs.options_ = std::make_unique<options::ChangeStreamOptions>(std::move(*folded));
    cs.pipelineOptions_ = std::move(pipeline_options);
    return cs.createPipelineOptionsDoc();
  }
};

namespace change_stream_test {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Doc;
namespace bc = bsoncore;
namespace tc = testcluster;
using Stream = std::unique_ptr<quarro::ChangeStream>;

// Field names in document order, so a comparison checks the order as well as the presence of
// fields. Bytes that do not parse give a single marker, which matches no expected list and cannot
// pass for a document without fields.
std::vector<std::string> Keys(std::span<const uint8_t> doc) {
  std::vector<std::string> out;
  auto elems = bc::Document(doc).Elements();
  if (!elems) return {"<unreadable>"};
  for (const auto& e : *elems) out.emplace_back(e.Key());
  return out;
}

// The four-iterator form of std::equal compares lengths too, so a token that is merely a prefix of
// the other does not count as equal.
bool SameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The test cluster's token ends with its kind: "00" an event, "01" an invalidate, "02" the point a
// batch reached.
std::string TokenKind(const bson::Raw& token) {
  // A token without a string `_data`, or with one shorter than two characters, gives "?", so the
  // expectation fails with a readable value. A `_data` ending in "...02" gives "02".
  std::string data = token.Lookup("_data").StringValueOK().value_or("");
  return data.size() >= 2 ? data.substr(data.size() - 2) : "?";
}

// The "$changeStream" document of a recorded aggregate.
Bytes StageOf(const testing::Sent& s) {
  // BSON arrays are keyed by decimal index, so "0" picks the first stage. An empty result means
  // the path was not there; a stage without options still has the five bytes of an empty BSON
  // document. The bytes are copied out and do not depend on the record.
  auto v = bc::Document(s.command).LookupErr("pipeline", "0", "$changeStream");
  if (!v) return {};
  return Bytes(v->data.begin(), v->data.end());
}

// The fixture hides the class it tests inside this namespace, so the helpers and tests write
// quarro::ChangeStream or the alias Stream for the real one. A test that needs a server calls
// StartSet itself, because the wire version and the number of members differ between tests.
class ChangeStream : public testing::ClientFixture {
 protected:
  static base::reflect::Value V(const Pipeline& p) { return base::reflect::Value::OfConst(p); }

  // A replica set whose servers speak wire versions up to max_wire.
  void StartSet(int32_t max_wire = 21, size_t members = 1) {
    tc::ClusterOptions o;
    o.repl_set = "rs";
    o.members.resize(members);
    // The wire version decides how a failed getMore is judged. The default of 21 puts a test on
    // the side where the error label counts, while 8 puts it on the side where the error code
    // counts; ResumesOnlyResumableErrors uses both.
    o.server.max_wire_version = max_wire;
    auto c = tc::Cluster::Start(std::move(o));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    cluster_ = std::move(*c);
    // The URI names member 0 alone. In a set of two members the client has to find the other
    // through the replica set itself, which AcrossStepDown relies on once member 1 takes the
    // writes.
    auto co = options::Client();
    co->ApplyURI("quarrodb://" + cluster_->MemberAddresses()[0] + "/?replicaSet=rs");
    co->SetMonitor(recorder_.monitor());
    co->SetHeartbeatInterval(std::chrono::milliseconds(500));
    auto client = Client::Connect({co});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    client_ = std::move(*client);
  }

  // What newChangeStream needs for a stream on one collection, for tests that call it directly and
  // may spoil a field first. The BSON options, registry and crypt stay null; a null registry
  // stands for the default one.
  changeStreamConfig CollectionConfig(std::string coll = "c") {
    changeStreamConfig cfg;
    cfg.client = client_;
    cfg.readPreference = client_->readPreference();
    cfg.readConcern = client_->readConcern();
    cfg.streamType = StreamType::CollectionStream;
    cfg.databaseName = "db";
    cfg.collectionName = std::move(coll);
    return cfg;
  }
  // A collection stream on db.c whose getMores wait at most 20 ms for events.
  Stream Open(ChangeStreamBuilders extra = {}) {
    // `quick_` comes first and the caller's builders follow it in folding order. A failed opening
    // is recorded as a test failure and returns null, so callers assert on the stream before using
    // it.
    ChangeStreamBuilders opts{&quick_};
    opts.insert(opts.end(), extra.begin(), extra.end());
    auto cs = newChangeStream(ctx_, V(pipeline_), opts, CollectionConfig());
    EXPECT_TRUE(cs.has_value()) << cs.error().Message();
    return cs ? std::move(*cs) : nullptr;
  }

  void Command(const std::string& db, tc::Document cmd) { Command(0, db, std::move(cmd)); }
  // Goes over a raw connection to the given member instead of through `client_`, so the driver
  // selects no server here. The caller has to name a member that accepts the command: after a
  // step-down, writes go to the new primary's index.
  void Command(size_t member, const std::string& db, tc::Document cmd) {
    auto raw = Raw(member);
    ASSERT_TRUE(raw);
    auto r = raw->Command(db, std::move(cmd));
    ASSERT_TRUE(r) << r.error().Message();
  }
  void InsertInto(const std::string& coll, int32_t id, size_t member = 0) {
    Command(member, "db",
            tc::D({{"insert", tc::S(coll)},
                   {"documents", tc::Arr({tc::Obj({{"_id", tc::I(id)}, {"n", tc::I(0)}})})}}));
  }
  // Arms the fail point for one matching command, after which it is spent. The fields of
  // data_extra are appended behind failCommands: FailOnce("getMore", {errorCode: 6}) sends the
  // data {failCommands: ["getMore"], errorCode: 6}.
  void FailOnce(const std::string& command, tc::Value data_extra) {
    tc::Document data = tc::D({{"failCommands", tc::Arr({tc::S(command)})}});
    for (const auto& f : data_extra.doc.fields()) data.Append(f.key, f.value);
    Command("admin", tc::D({{"configureFailPoint", tc::S("failCommand")},
                            {"mode", tc::Obj({{"times", tc::I(1)}})},
                            {"data", tc::Value::Doc(std::move(data))}}));
  }
  // TryNext until an event comes or `tries` calls gave none.
  bool NextEvent(quarro::ChangeStream& cs, int tries = 20) {
    // Each TryNext sends at most one getMore, and with `quick_` that waits up to 20 ms, so 20
    // tries on an idle stream wait about 400 ms for events. False means either "nothing came" or
    // "the stream failed"; callers look at Err() to tell them apart.
    for (int i = 0; i < tries; ++i) {
      if (cs.TryNext(ctx_)) return true;
      if (cs.Err()) return false;
    }
    return false;
  }
  static std::string OperationType(const quarro::ChangeStream& cs) {
    return cs.Current.Lookup("operationType").StringValueOK().value_or("?");
  }

  base::Context ctx_;
  Pipeline pipeline_;
  // A member rather than a temporary, because ChangeStreamBuilders holds plain pointers: a builder
  // has to stay alive until the newChangeStream call that folds it has returned.
  const options::ChangeStreamOptionsBuilder quick_ =
      options::ChangeStream().SetMaxAwaitTime(base::Duration(20ms));
};

// The setters run in a different order from the expected fields, so a document that merely
// followed the order of the calls would fail. No cluster is started.
TEST_F(ChangeStream, OptionsDocumentOrder) {
  const bson::Raw token(
      bson::SharedBytes(Doc([](Bytes& b) { bc::AppendStringElement(b, "_data", "T"); })));
  const auto ts = std::make_shared<const bson::Timestamp>(bson::Timestamp{7, 1});
  const auto everything = options::ChangeStream()
                              .SetStartAtOperationTime(ts)
                              .SetStartAfter(token)
                              .SetShowExpandedEvents(false)
                              .SetResumeAfter(token)
                              .SetFullDocumentBeforeChange("required")
                              .SetFullDocument("updateLookup");
  const auto defaults =
      options::ChangeStream().SetFullDocument("default").SetFullDocumentBeforeChange("default");
  std::map<std::string, driver::RawValue> extra;
  // The value is a raw BSON int32, little-endian, so these four bytes are the number 1. It enters
  // through the stream's own pipeline options, not through a builder.
  extra["zExtra"] = driver::RawValue{bc::TypeInt32, {1, 0, 0, 0}};
  struct Case {
    const char* name;
    StreamType type;
    const options::ChangeStreamOptionsBuilder* opts;
    bool extra;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"collection stream, nothing set", StreamType::CollectionStream, nullptr, false, {}},
      {"client stream", StreamType::ClientStream, nullptr, false, {"allChangesForCluster"}},
      {"fullDocument default left out, fullDocumentBeforeChange default sent",
       StreamType::DatabaseStream,
       &defaults,
       false,
       {"fullDocumentBeforeChange"}},
      {"every field in order, the extra fields last",
       StreamType::ClientStream,
       &everything,
       true,
       {"allChangesForCluster", "fullDocument", "fullDocumentBeforeChange", "resumeAfter",
        "showExpandedEvents", "startAfter", "startAtOperationTime", "zExtra"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeStreamBuilders opts;
    if (c.opts != nullptr) opts.push_back(c.opts);
    auto doc = ChangeStreamForTest::OptionsDoc(c.type, opts, c.extra ? extra : decltype(extra){});
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    EXPECT_EQ(Keys(*doc), c.keys);
  }
  // The table above compares names alone; this pass reads the values. With both resumeAfter and
  // startAfter set, the document carries both, since it does not choose between them.
  auto doc = ChangeStreamForTest::OptionsDoc(StreamType::ClientStream, {&everything});
  ASSERT_TRUE(doc.has_value());
  const bc::Document d(*doc);
  EXPECT_EQ(d.Lookup("allChangesForCluster").BooleanOK(), true);
  EXPECT_EQ(d.Lookup("fullDocument").StringValueOK(), "updateLookup");
  EXPECT_EQ(d.Lookup("resumeAfter", "_data").StringValueOK(), "T");
  EXPECT_EQ(d.Lookup("startAfter", "_data").StringValueOK(), "T");
}

// Each kind of stream aims its aggregate at its own target.
TEST_F(ChangeStream, CommandTargets) {
  StartSet();
  struct Case {
    const char* name;
    std::function<base::Result<Stream>()> open;
    std::string db;
    bool collection;  // "aggregate": "c" rather than 1
    bool all_changes;
  };
  const Case cases[] = {
      {"client", [&] { return client_->Watch(ctx_, V(pipeline_), {&quick_}); }, "admin", false,
       true},
      {"database", [&] { return client_->Database("db").Watch(ctx_, V(pipeline_), {&quick_}); },
       "db", false, false},
      {"collection",
       [&] { return client_->Database("db").Collection("c").Watch(ctx_, V(pipeline_), {&quick_}); },
       "db", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what the previous case recorded, so that the count of one aggregate below concerns
    // this opening.
    recorder_.Clear();
    auto cs = c.open();
    ASSERT_TRUE(cs.has_value()) << cs.error().Message();
    auto sent = recorder_.Named("aggregate");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].db, c.db);
    const bc::Document cmd(sent[0].command);
    if (c.collection) {
      EXPECT_EQ(cmd.Lookup("aggregate").StringValueOK(), "c");
    } else {
      EXPECT_EQ(cmd.Lookup("aggregate").Int32OK(), 1);
    }
    const Bytes stage = StageOf(sent[0]);
    EXPECT_EQ(Keys(stage), c.all_changes ? std::vector<std::string>{"allChangesForCluster"}
                                         : std::vector<std::string>{});
    // The server keeps the cursor open although the first batch holds no events, so the id is not
    // 0.
    EXPECT_NE((*cs)->ID(), 0);
    EXPECT_FALSE((*cs)->Close(ctx_));
  }
  // Each of the three streams ran on an implicit session, and its Close must have given that
  // session back.
  EXPECT_EQ(client_->NumberSessionsInProgress(), 0);
}

// The opening's own failures, before anything is sent.
TEST_F(ChangeStream, OpeningRefusals) {
  StartSet();
  recorder_.Clear();
  auto bad_type = CollectionConfig();
  // The enum has a fixed underlying type of uint8_t, so 7 is a legal value of it even though no
  // enumerator has it. That is how the check of the kind is reached.
  bad_type.streamType = static_cast<StreamType>(7);
  auto cs = newChangeStream(ctx_, V(pipeline_), {}, bad_type);
  ASSERT_FALSE(cs.has_value());
  EXPECT_EQ(cs.error().Message(), "must supply a valid StreamType in config, instead of 7");
  // Whatever is not a list, the text is the same.
  bson::M stage;
  stage["$match"] = bson::Value(bson::D{});
  const std::string text = "x";
  // An invalid handle, a map and a string. The message ends in "invalid" for all three, so it does
  // not name the type that was actually passed.
  for (const base::reflect::Value& not_a_list :
       {base::reflect::Value(), base::reflect::Value::OfConst(stage),
        base::reflect::Value::OfConst(text)}) {
    cs = newChangeStream(ctx_, not_a_list, {}, CollectionConfig());
    ASSERT_FALSE(cs.has_value());
    EXPECT_EQ(cs.error().Message(),
              "can only marshal slices and arrays into aggregation pipelines, but got invalid");
  }
  // Neither kind of refusal may reach the server, and a session begun for the failed opening must
  // be back in the pool.
  EXPECT_TRUE(recorder_.Named("aggregate").empty());
  EXPECT_EQ(client_->NumberSessionsInProgress(), 0);
}

// Inserts, updates and deletes come out in order; TryNext returns nothing when idle, and only the
// call after an empty first batch sends a getMore. The token is each event's _id inside a batch
// and the batch's post-batch token after its last event.
TEST_F(ChangeStream, IteratesEventsWithResumeTokens) {
  StartSet();
  Stream cs = Open();
  ASSERT_TRUE(cs);
  // Forgets the opening's commands, so the getMore counts below start from zero.
  recorder_.Clear();
  EXPECT_FALSE(cs->TryNext(ctx_));
  EXPECT_TRUE(recorder_.Named("getMore").empty());
  EXPECT_FALSE(cs->TryNext(ctx_));
  EXPECT_EQ(recorder_.Named("getMore").size(), 1u);
  EXPECT_FALSE(cs->Err());

  InsertInto("c", 1);
  Command("db",
          tc::D({{"update", tc::S("c")},
                 {"updates",
                  tc::Arr({tc::Obj({{"q", tc::Obj({{"_id", tc::I(1)}})},
                                    {"u", tc::Obj({{"$set", tc::Obj({{"n", tc::I(5)}})}})}})})}}));
  Command("db", tc::D({{"delete", tc::S("c")},
                       {"deletes", tc::Arr({tc::Obj({{"q", tc::Obj({{"_id", tc::I(1)}})},
                                                     {"limit", tc::I(1)}})})}}));
  std::vector<std::string> types;
  // Stops at three events or when NextEvent gives up. A missing event therefore shows in the
  // comparison of `types` and does not hang the test.
  while (types.size() < 3 && NextEvent(*cs)) {
    types.push_back(OperationType(*cs));
    const bson::Raw id = *cs->Current.Lookup("_id").DocumentOK();
    // How the events are split into batches is up to the server, and both branches hold for any
    // split. If all three arrive together, 2, 1 and 0 remain: the first two tokens equal the
    // events' _id, and the third is the batch's own, ending in "02".
    if (cs->RemainingBatchLength() > 0) {
      EXPECT_TRUE(SameBytes(cs->ResumeToken().bytes(), id.bytes())) << types.back();
    } else {
      EXPECT_EQ(TokenKind(cs->ResumeToken()), "02") << types.back();
    }
  }
  EXPECT_EQ(types, (std::vector<std::string>{"insert", "update", "delete"}));
  // The loop stopped right at the third event, so Current still holds the delete, which has a
  // documentKey as well.
  bson::M event;
  ASSERT_FALSE(cs->Decode(base::reflect::Value::Of(event)));
  EXPECT_EQ(event.count("documentKey"), 1u);
  EXPECT_FALSE(cs->Err());

  // Changes elsewhere move an idle stream's token with each empty getMore.
  for (int i = 0; i < 2; ++i) {
    // The stream watches db.c, so an insert into db.other brings no event. The token must still
    // advance, or a later resume would start from an ever older point.
    const bson::Raw before = cs->ResumeToken();
    InsertInto("other", 10 + i);
    EXPECT_FALSE(cs->TryNext(ctx_));
    EXPECT_FALSE(SameBytes(before.bytes(), cs->ResumeToken().bytes()));
    EXPECT_EQ(TokenKind(cs->ResumeToken()), "02");
  }
  // The token owns its bytes: it outlives the stream.
  const bson::Raw kept = cs->ResumeToken();
  EXPECT_FALSE(cs->Close(ctx_));
  cs.reset();
  EXPECT_EQ(TokenKind(kept), "02");
}

// One resume after a resumable failure of a getMore, with resumeAfter the token held; a
// non-resumable one ends the stream. Since wire version 9 the label decides, before it the code.
TEST_F(ChangeStream, ResumesOnlyResumableErrors) {
  // Both values fail the getMore with code 6 and differ just in the label, so the cases built from
  // them show which of the two the stream goes by.
  const tc::Value no_labels = tc::Obj({{"errorCode", tc::I(6)}, {"errorLabels", tc::Arr({})}});
  const tc::Value labelled = tc::Obj(
      {{"errorCode", tc::I(6)}, {"errorLabels", tc::Arr({tc::S("ResumableChangeStreamError")})}});
  struct Case {
    const char* name;
    int32_t max_wire;
    std::optional<tc::Value> fail;  // absent: the server cursor is killed (43)
    bool resumed;
    int32_t code;
  };
  // Code 6 without a label is the telling pair: at wire version 21 it ends the stream, at 8 it is
  // resumed because the code alone decides. Code 2 at wire version 8 shows that not every code
  // resumes there.
  const Case cases[] = {
      {"killed cursor", 21, std::nullopt, true, 0},
      {"closed connection", 21, tc::Obj({{"closeConnection", tc::Value::Bool(true)}}), true, 0},
      {"labelled, wire 21", 21, labelled, true, 0},
      {"code 6 unlabelled, wire 21", 21, no_labels, false, 6},
      {"code 6 unlabelled, wire 8", 8, no_labels, true, 0},
      {"code 2, wire 8", 8, tc::Obj({{"errorCode", tc::I(2)}, {"errorLabels", tc::Arr({})}}), false,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartSet(c.max_wire);
    // Opened at an operation time, which a resume after a token must drop.
    auto raw = Raw();
    auto ping = raw->Command("db", tc::D({{"ping", tc::I(1)}}));
    ASSERT_TRUE(ping);
    // The 64-bit time holds the seconds in its upper half and the increment in its lower half:
    // 0x0000000700000001 becomes {7, 1}.
    const uint64_t bits = static_cast<uint64_t>(ping->Get("operationTime")->num);
    const auto at =
        options::ChangeStream().SetStartAtOperationTime(std::make_shared<const bson::Timestamp>(
            bson::Timestamp{static_cast<uint32_t>(bits >> 32), static_cast<uint32_t>(bits)}));
    Stream cs = Open({&at});
    ASSERT_TRUE(cs);
    InsertInto("c", 1);
    ASSERT_TRUE(NextEvent(*cs));
    // The token held when the failure strikes. The resuming aggregate has to carry exactly these
    // bytes.
    const bson::Raw token = cs->ResumeToken();
    if (c.fail) {
      FailOnce("getMore", *c.fail);
    } else {
      Command("db", tc::D({{"killCursors", tc::S("c")},
                           {"cursors", tc::Arr({tc::Value::Int64(cs->ID())})}}));
    }
    // Inserted after the cursor was killed or the fail point armed, so the stream can deliver this
    // event just by resuming after `token`. Clearing the recorder next leaves the resume as the
    // one aggregate that can be counted.
    InsertInto("c", 2);
    recorder_.Clear();
    const bool got = NextEvent(*cs);
    EXPECT_EQ(got, c.resumed);
    auto aggregates = recorder_.Named("aggregate");
    if (c.resumed) {
      EXPECT_FALSE(cs->Err());
      EXPECT_EQ(cs->Current.Lookup("documentKey", "_id").Int32OK(), 2);
      ASSERT_EQ(aggregates.size(), 1u);
      const Bytes stage = StageOf(aggregates[0]);
      // The list has one name, so it also proves that startAtOperationTime from the opening was
      // dropped.
      EXPECT_EQ(Keys(stage), std::vector<std::string>{"resumeAfter"});
      auto resume_after = bc::Document(stage).LookupErr("resumeAfter");
      ASSERT_TRUE(resume_after);
      EXPECT_TRUE(SameBytes(resume_after->data, token.bytes()));
    } else {
      // Kept in a local because `ce` points into this error; a temporary would be gone by the next
      // line.
      const base::Error err = cs->Err();
      const auto* ce = base::As<CommandError>(err);
      ASSERT_NE(ce, nullptr) << err.Message();
      EXPECT_EQ(ce->code, c.code);
      EXPECT_TRUE(aggregates.empty());
      // An error that is not resumable is final: a further TryNext returns false without asking
      // the server again.
      recorder_.Clear();
      EXPECT_FALSE(cs->TryNext(ctx_));
      EXPECT_TRUE(recorder_.Named("getMore").empty());
    }
    EXPECT_FALSE(cs->Close(ctx_));
    // Each case starts its own cluster with its own wire version, so the stream, client and
    // cluster are taken down in that order before the next StartSet.
    cs.reset();
    (void)client_->Disconnect(ctx_);
    client_.reset();
    cluster_.reset();
  }
}

// A read-retryable failure of the aggregate is retried once within the run; a second one ends
// the opening.
TEST_F(ChangeStream, OpeningRetriesOnce) {
  StartSet();
  // With one failure the second attempt opens the stream; with two the retry fails as well. Either
  // way two aggregates are sent, which also uses up the fail point before the next round.
  for (int times : {1, 2}) {
    SCOPED_TRACE(times);
    Command("admin", tc::D({{"configureFailPoint", tc::S("failCommand")},
                            {"mode", tc::Obj({{"times", tc::I(times)}})},
                            {"data", tc::Obj({{"failCommands", tc::Arr({tc::S("aggregate")})},
                                              {"errorCode", tc::I(6)}})}}));
    recorder_.Clear();
    auto cs = newChangeStream(ctx_, V(pipeline_), {&quick_}, CollectionConfig());
    EXPECT_EQ(recorder_.Named("aggregate").size(), 2u);
    EXPECT_EQ(cs.has_value(), times == 1);
    if (cs) {
      EXPECT_FALSE((*cs)->Close(ctx_));
    }
  }
  EXPECT_EQ(client_->NumberSessionsInProgress(), 0);
}

// A dropped collection invalidates its stream; startAfter the invalidate opens a new one, which
// resumeAfter cannot.
TEST_F(ChangeStream, StartAfterInvalidate) {
  StartSet();
  // Creates the collection, so that the drop below has something to drop and yields its events.
  InsertInto("c", 1);
  Stream cs = Open();
  ASSERT_TRUE(cs);
  Command("db", tc::D({{"drop", tc::S("c")}}));
  // After the invalidate the cursor is finished, and five calls without an event end the loop.
  std::vector<std::string> types;
  while (NextEvent(*cs, 5)) types.push_back(OperationType(*cs));
  EXPECT_EQ(types, (std::vector<std::string>{"drop", "invalidate"}));
  EXPECT_FALSE(cs->Err());
  // The server ended the cursor itself, so the id is 0 and there is no error: an invalidate is an
  // orderly end.
  EXPECT_EQ(cs->ID(), 0);
  const bson::Raw token = cs->ResumeToken();
  EXPECT_EQ(TokenKind(token), "01");

  const auto resume = options::ChangeStream().SetResumeAfter(token);
  // The server rejects the aggregate, so the opening fails with a CommandError and not with an
  // error of the driver's own checks.
  auto refused = newChangeStream(ctx_, V(pipeline_), {&quick_, &resume}, CollectionConfig());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(base::As<CommandError>(refused.error()), nullptr);

  const auto start = options::ChangeStream().SetStartAfter(token);
  Stream again = Open({&start});
  ASSERT_TRUE(again);
  // Inserting creates the dropped collection anew, and the stream opened after the invalidate sees
  // its first document.
  InsertInto("c", 2);
  ASSERT_TRUE(NextEvent(*again));
  EXPECT_EQ(OperationType(*again), "insert");
  EXPECT_EQ(again->Current.Lookup("documentKey", "_id").Int32OK(), 2);
}

// A stream across a step-down sees every event once and in order.
TEST_F(ChangeStream, AcrossStepDown) {
  StartSet(21, 2);
  Stream cs = Open();
  ASSERT_TRUE(cs);
  std::vector<int32_t> ids;
  // `want` is the total in `ids`, not the number still to come. The 200 calls, at up to 20 ms
  // each, bound the wait to about 4 s of idle time, which leaves room for the change of primary.
  // An event without an int32 id is stored as -1 and spoils the comparison.
  auto read = [&](size_t want) {
    for (int i = 0; i < 200 && ids.size() < want; ++i) {
      if (cs->TryNext(ctx_))
        ids.push_back(cs->Current.Lookup("documentKey", "_id").Int32OK().value_or(-1));
      ASSERT_FALSE(cs->Err()) << cs->Err().Message();
    }
  };
  for (int32_t id = 1; id <= 3; ++id) InsertInto("c", id, 0);
  read(3);
  ASSERT_FALSE(cluster_->StepDown());
  for (int32_t id = 4; id <= 6; ++id) InsertInto("c", id, 1);
  read(6);
  // Comparing the whole list catches both kinds of mistake in resuming: a repeated event would
  // give 1, 2, 3, 3, 4, 5, and a skipped one would leave a gap.
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
}

// A blocking Next refuses a max await time beyond the context's deadline; TryNext does not.
TEST_F(ChangeStream, NextChecksMaxAwaitTime) {
  StartSet();
  const auto slow = options::ChangeStream().SetMaxAwaitTime(base::Duration(2s));
  auto cs = newChangeStream(ctx_, V(pipeline_), {&slow}, CollectionConfig());
  ASSERT_TRUE(cs.has_value());
  // The streams are opened with `ctx_`, and the 1 s deadline applies just to the calls under test.
  // Being nearer than the 2 s await time, it makes Next fail at once.
  base::CancelableContext short_ctx = base::WithTimeout(ctx_, base::Duration(1s));
  EXPECT_FALSE((*cs)->Next(short_ctx.ctx));
  ASSERT_TRUE((*cs)->Err());
  EXPECT_EQ((*cs)->Err().Message(), "MaxAwaitTime must be less than the operation timeout");

  // A second stream, because the first keeps its error. Its first TryNext uses up the empty first
  // batch without a getMore, so it returns well within what is left of the deadline.
  auto other = newChangeStream(ctx_, V(pipeline_), {&slow}, CollectionConfig());
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE((*other)->TryNext(short_ctx.ctx));
  EXPECT_FALSE((*other)->Err());
  short_ctx.cancel();
}

// Close kills the server cursor and ends the implicit session; afterwards Decode has no cursor
// and a second Close sends nothing.
TEST_F(ChangeStream, Close) {
  StartSet();
  Stream cs = Open();
  ASSERT_TRUE(cs);
  InsertInto("c", 1);
  ASSERT_TRUE(NextEvent(*cs));
  // An open stream holds its implicit session for as long as it lives, unlike a single command.
  EXPECT_EQ(client_->NumberSessionsInProgress(), 1);
  recorder_.Clear();
  EXPECT_FALSE(cs->Close(ctx_));
  EXPECT_EQ(recorder_.Named("killCursors").size(), 1u);
  EXPECT_EQ(cs->ID(), 0);
  EXPECT_EQ(client_->NumberSessionsInProgress(), 0);
  bson::M event;
  // An event had been handed out before, yet Decode refuses, since it goes by the cursor and Close
  // has dropped that.
  EXPECT_TRUE(base::Is(cs->Decode(base::reflect::Value::Of(event)), ErrNilCursor));
  EXPECT_FALSE(cs->TryNext(ctx_));
  recorder_.Clear();
  EXPECT_FALSE(cs->Close(ctx_));
  EXPECT_TRUE(recorder_.Named("killCursors").empty());
}

}  // namespace change_stream_test
}  // namespace quarro
