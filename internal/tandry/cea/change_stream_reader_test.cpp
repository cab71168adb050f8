// The change stream reader against the in-process test cluster: where a stream opens, the stop at
// the commit time (on an event and on an idle stream), split events, reduced mode after events
// the server cannot return, per-shard streams, a cancelled reader before a full queue, and the
// roads of a source older than 6.0. Each test reads its payloads off the queue after Run.

#include "internal/tandry/cea/change_stream_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/tandry/cea/applier_errors.h"
#include "internal/tandry/cea/cea_fakes_for_test.h"
#include "internal/tandry/cea/payload/payload.h"
#include "internal/tandry/cea/processor.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tdcontext/test_support_test.h"
#include "internal/tandry/util/dbtypes/test_support_test.h"
#include "internal/tandry/versionflags/versionflags.h"
#include "quarro-driver/quarro/client_for_test.h"
#include "shared/labelederror/label.h"
#include "testcluster/cluster.h"
#include "testcluster/core/value.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/raw_client.h"

namespace tandry::cea {
namespace change_stream_reader_test {

namespace tc = testcluster;
namespace bson = quarro::bson;
namespace le = shared::labelederror;
using util::dbtypes::testing::Json;
using util::dbtypes::testing::ToJson;
using ResumeToken = quarrogo::resumetoken::ResumeToken;

// The same value goes into the resume data, the reader's parameters and the key of the shard map,
// so the three agree. The per-shard test also spells it out as "td0" in the error text it expects,
// and that text has to change with it.
constexpr char kTandryID[] = "td0";

// Both duration limits are five seconds, so an operation that keeps failing ends the test with an
// error instead of holding it for a production-length retry.
retry::Settings Quick() {
  retry::Settings s;
  s.RetryDurationLimit = s.LongRetryDurationLimit = std::chrono::seconds(5);
  s.useQuickRetryingForTest = true;
  return s;
}

// The test cluster holds a timestamp as one 64-bit number, with the seconds in the upper half and
// the increment in the lower. For example, (7 << 32) | 3 becomes {7, 3}. The cast to unsigned
// comes first so that the shift cannot drag a sign bit into the seconds.
bson::Timestamp TsOf(const tc::Value& v) {
  const auto bits = static_cast<uint64_t>(v.num);
  return {static_cast<uint32_t>(bits >> 32), static_cast<uint32_t>(bits & 0xffffffff)};
}

// Shared setup for the reader tests. Start builds the cluster, the monitored client and the
// metadata. A test then writes its events, usually fixes a commit time, builds a reader with
// NewReader and calls Run. Run fills queue_ and closes it, after which Drain, Events and Inserts
// take the result apart. A test that swaps queue_ or limiter_ does so before NewReader, because
// the reader is handed whichever ones the fixture holds at that moment.
class ChangeStreamReader : public ::testing::Test {
 protected:
  // A one-member set; the source client's feature flags are those of client_version.
  void Start(tc::ServerOptions server = {},
             quarrogo::versions::ServerVersion client_version = {7, 0}) {
    // The ASSERT macros leave only this function, not the test that called it, so callers wrap
    // Start in ASSERT_NO_FATAL_FAILURE to avoid going on without a client.
    tc::ClusterOptions o;
    o.server = std::move(server);
    o.repl_set = "rs";
    o.members.resize(1);
    auto c = tc::Cluster::Start(std::move(o));
    ASSERT_TRUE(c) << c.error().Message();
    cluster_ = std::move(*c);
    // The replicaSet value has to match the repl_set name given to the cluster above.
    const std::string uri = "quarrodb://" + cluster_->MemberAddresses()[0] + "/?replicaSet=rs";
    auto co = util::dbtypes::testing::SyncOptions(uri, "majority");
    // The monitor is attached to the options before Connect, which is what lets recorder_ see the
    // aggregate and getMore commands the tests inspect.
    co->SetMonitor(recorder_.monitor());
    auto client = quarro::Client::Connect({co});
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);
    // The feature flags follow client_version and not the server that is running, so a test can
    // pair a newer server with the behaviour chosen for an older source, as ReducedModeTest does
    // with {6, 0}.
    src_ =
        util::dbtypes::NewSourceClient({client_,
                                        co,
                                        client_version,
                                        util::dbtypes::CreatePerClientVersionFlags(client_version),
                                        {}});
    // Fresh resume data and global state replace the old ones, so a second Start within one test
    // does not inherit the committing state or the commit time of the previous case.
    auto rd = std::make_shared<resumedata::ResumeData>();
    rd->TandryID = kTandryID;
    rd->CurrentState = resumedata::StateRunning;
    smd_->ReplaceResumedata(rd);
    smd_->ReplaceGlobalState(std::make_shared<globalstate::GlobalState>());
  }
  // This may run twice for one test, since a looping test calls it at the end of each case and the
  // framework calls it again. The second call finds client_ already reset and skips the
  // disconnect.
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& l : writer_->Lines()) std::fprintf(stderr, "%s\n", l.dump().c_str());
    }
    // The disconnect uses a context of its own, so it does not depend on the state of ctx_.
    if (client_) (void)client_->Disconnect(base::Context());
    client_.reset();
  }

  // Builds a reader over the fixture's current members. Without an explicit filter, a DDL reader
  // takes everything except the CRUD events, and a CRUD reader takes only the listed applier
  // events. The partition filter is likewise given to CRUD readers alone.
  std::unique_ptr<tandry::cea::ChangeStreamReader> NewReader(
      bool ddl = false, bool per_shard = false, std::optional<OpTypeFilter> optypes = {}) {
    if (!optypes) {
      optypes = ddl ? OpTypeFilter::NewOpTypeExcludeFilter(&types::CRUDEvents)
                    : OpTypeFilter::NewOpTypeIncludeFilter(&types::CRUDApplierEvents);
    }
    return std::make_unique<tandry::cea::ChangeStreamReader>(
        ctx_,
        ChangeStreamReaderParams{
            .tandryID = kTandryID,
            .srcClient = src_,
            .srcClusterName = "cluster0",
            .bufferedPayloadCh = queue_,
            .optypeFilter = optypes,
            .crudPartitionFilterOpt =
                ddl ? std::nullopt : std::optional<CRUDPartitionFilter>(CRUDPartitionFilter{}),
            .syncedMetadata = smd_,
            .isPerShardCS = per_shard,
            .forDDL = ddl,
            .uuidMap = uuidMap_,
            .retrySettings = Quick(),
            .ceaMemoryLimiter = limiter_,
            .ceaGroupIDAttr = CreateCEAGroupIDAttribute(ddl ? "ddl" : "crud", 0)});
  }

  // Sends the command over a raw connection instead of client_, so the tests' own writes do not
  // show up in recorder_ among the reader's commands. On failure it records the error and returns
  // an empty document.
  tc::Document Command(const std::string& db, tc::Document cmd) {
    auto raw = tc::RawClient::Connect(cluster_->member_port(0));
    EXPECT_TRUE(raw);
    if (!raw) return {};
    auto r = raw->Command(db, std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : tc::Document();
  }
  // Runs cmd and returns its cluster time.
  bson::Timestamp Write(const std::string& db, tc::Document cmd) {
    tc::Document reply = Command(db, std::move(cmd));
    EXPECT_EQ(reply.Get("ok")->AsDouble(), 1) << tc::ToDebugString(tc::Value::Doc(reply));
    const tc::Value* t = reply.Get("operationTime");
    // A reply without an operationTime gives the zero timestamp.
    return t ? TsOf(*t) : bson::Timestamp{};
  }
  bson::Timestamp Insert(tc::Value id, const std::string& coll = "c") {
    return Write(
        "db", tc::D({{"insert", tc::S(coll)}, {"documents", tc::Arr({tc::Obj({{"_id", id}})})}}));
  }
  // A note moves the cluster time without a change event.
  bson::Timestamp Note() {
    return Write("admin",
                 tc::D({{"appendOplogNote", tc::I(1)}, {"data", tc::Obj({{"t", tc::I(1)}})}}));
  }
  // The cluster times of the first n insert events after start, as a plain stream reads them (a
  // write's operationTime is not its event's time).
  std::vector<bson::Timestamp> InsertTimes(bson::Timestamp start, size_t n) {
    // The short await time makes each TryNext on a quiet stream return soon, and the 200 tries
    // below bound the loop if fewer than n inserts arrive. This stream goes through src_, so its
    // commands land in recorder_ too.
    auto opts = quarro::options::ChangeStream()
                    .SetStartAtOperationTime(std::make_shared<const bson::Timestamp>(start))
                    .SetMaxAwaitTime(base::Duration(std::chrono::milliseconds(20)));
    const bson::A none;
    auto [cs, err] = src_->Watch(ctx_, base::reflect::Value::OfConst(none), {&opts});
    EXPECT_FALSE(err);
    std::vector<bson::Timestamp> out;
    for (int tries = 0; cs && out.size() < n && tries < 200; ++tries) {
      if (!cs->TryNext(ctx_)) continue;
      // Other events, such as the create event that comes with a collection's first insert, are
      // passed over, so index i in the result is the insert numbered i + 1.
      if (cs->Current.Lookup("operationType").StringValueOK() != "insert") continue;
      auto t = cs->Current.Lookup("clusterTime").TimestampOK();
      if (t) out.push_back(*t);
    }
    if (cs) (void)cs->Close(ctx_);
    EXPECT_EQ(out.size(), n);
    // Pads a short result with zero timestamps. The check above has then already failed the test,
    // but callers can still index up to n - 1 without reading past the end.
    out.resize(n);
    return out;
  }
  // The state and the commit time are changed in one callback, so they are set as a pair. This is
  // what gives a reader its stopping point; without it, Run on a healthy stream has no reason to
  // return.
  void SetCommitting(bson::Timestamp commit) {
    smd_->CallWithWriteData([&](resumedata::ResumeData* rd, globalstate::GlobalState* gs) {
      rd->CurrentState = resumedata::StateCommitting;
      gs->ChangeStreamCommitTs = commit;
    });
  }

  // Collects payloads until the queue reports that it is closed or the context is cancelled. It
  // relies on Run having closed the queue, so it belongs after Run has returned. The returned
  // vector owns the payloads.
  std::vector<ReaderToDispatcherPtr> Drain() {
    std::vector<ReaderToDispatcherPtr> out;
    for (;;) {
      ReaderQueue::PopResult r = queue_->PopAll(ctx_, out, 1 << 20);
      if (r.closed || r.canceled) break;
    }
    return out;
  }
  // The result holds plain pointers into payloads, so the vector passed in has to outlive them.
  // That is why the tests keep the drained payloads in a named variable whenever they look inside
  // an event.
  static std::vector<const payload::DispatchEvent*> Events(
      const std::vector<ReaderToDispatcherPtr>& payloads) {
    std::vector<const payload::DispatchEvent*> out;
    for (const auto& p : payloads) {
      // The cast below is valid only because the action name has been checked first; the queue
      // also carries other payloads, such as updateResumeInfo.
      if (p->ReaderToDispatcherAction() == "dispatchEvent") {
        out.push_back(static_cast<const payload::DispatchEvent*>(p.get()));
      }
    }
    return out;
  }
  // The insert events alone: the first insert into a collection also brings its create event.
  static std::vector<const payload::DispatchEvent*> Inserts(
      const std::vector<const payload::DispatchEvent*>& events) {
    std::vector<const payload::DispatchEvent*> out;
    for (const auto* e : events) {
      if (e->Event.Lookup("operationType").StringValueOK() == "insert") out.push_back(e);
    }
    return out;
  }
  // Returns the i-th aggregate recorded since recorder_ was last cleared, as JSON. If there are
  // too few, it fails the test and returns a null value, so the caller does not index past the
  // end.
  Json SentAggregate(size_t i = 0) {
    std::vector<quarro::testing::Sent> sent = recorder_.Named("aggregate");
    EXPECT_GT(sent.size(), i);
    return sent.size() > i ? ToJson(sent[i].command) : Json();
  }
  // Counts over the whole life of writer_, which is not cleared between the cases or readers of
  // one test.
  size_t Lines(const std::string& message) const { return writer_->WithMessage(message).size(); }

  // Declaration order matters from here on: logger_ is built from writer_, and ctx_ from logger_.
  std::shared_ptr<tdcontext::testing::LinesWriter> writer_ =
      std::make_shared<tdcontext::testing::LinesWriter>();
  shared::logger::Logger logger_ = shared::logger::NewLogger(writer_, eventlog::DebugLevel);
  tdcontext::C ctx_ = tdcontext::New(base::Context(), {}, logger_,
                                     std::make_shared<const tdcontext::HiddenFlagValues>());
  // Declared before client_, so it is destroyed after it and the client's monitor does not outlive
  // its recorder here.
  quarro::testing::Recorder recorder_;
  std::unique_ptr<tc::Cluster> cluster_;
  std::shared_ptr<quarro::Client> client_;
  std::shared_ptr<const util::dbtypes::SourceClient> src_;
  std::shared_ptr<syncedmetadata::SyncedMetadata> smd_ =
      std::make_shared<syncedmetadata::SyncedMetadata>();
  std::shared_ptr<globalstate::GlobalUUIDMap> uuidMap_ =
      std::make_shared<globalstate::GlobalUUIDMap>(retry::Settings{});
  // The limit is 4 GiB, far above what these tests put in the queue, so the limiter serves as a
  // counter of charged bytes and does not hold the reader back.
  std::shared_ptr<CEAMemoryLimiter> limiter_ = std::make_shared<CEAMemoryLimiter>(int64_t{1} << 32);
  // Most tests call Run on their own thread and pop only afterwards, so the queue must have room
  // for everything one run produces. With a small queue the reader would wait for a consumer that
  // is not there yet.
  std::shared_ptr<ReaderQueue> queue_ = std::make_shared<ReaderQueue>(100000);
};

// Runs the same four inserts against two commit times to pin down the boundary: an event whose
// time equals the commit time is not dispatched, and one just below it is.
TEST_F(ChangeStreamReader, StopsAtTheCommitTimeWithoutDispatchingThatEvent) {
  struct Case {
    const char* name;
    uint32_t increment_after;  // the commit time is the third insert's plus this
    size_t dispatched;
  };
  // If the third insert is at {T, I}, the first case commits at {T, I}, so only inserts 1 and 2
  // pass. The second commits at {T, I + 1}, so insert 3 passes as well, while insert 4, which is
  // later than the third, is at or beyond the commit time.
  const Case cases[] = {{"an event at the commit time", 0, 2},
                        {"an event one increment earlier", 1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Start());
    // Run closed the previous case's queue, and the previous limiter still carries the charges of
    // events that were drained but not given back. Both are replaced so the byte count below
    // starts from zero.
    queue_ = std::make_shared<ReaderQueue>(100000);
    limiter_ = std::make_shared<CEAMemoryLimiter>(int64_t{1} << 32);
    const bson::Timestamp start = Note();
    for (int i = 1; i <= 4; ++i) Insert(tc::I(i));
    Note();
    const bson::Timestamp third = InsertTimes(start, 3)[2];
    SetCommitting({third.T, third.I + c.increment_after});
    auto reader = NewReader();
    LabeledError err = reader->Run(ctx_, nullptr, nullptr, start, ResumeToken());
    ASSERT_FALSE(err) << err.Message();
    std::vector<ReaderToDispatcherPtr> payloads = Drain();
    std::vector<const payload::DispatchEvent*> events = Events(payloads);
    std::vector<const payload::DispatchEvent*> inserts = Inserts(events);
    ASSERT_EQ(inserts.size(), c.dispatched);
    for (size_t i = 0; i < inserts.size(); ++i) {
      EXPECT_EQ(inserts[i]->Event.Lookup("documentKey", "_id").Int32OK(),
                static_cast<int32_t>(i + 1));
    }
    int64_t bytes = 0;
    // Sums over all dispatched events and not just the inserts, because the limiter and the
    // reader's counter also include events such as the collection's create.
    for (const auto* e : events) {
      EXPECT_TRUE(e->CollectionUUID) << "a 6.0 or newer source names the collection";
      EXPECT_GT(e->EnqueuedAtNanoTS, 0);
      bytes += static_cast<int64_t>(e->Event.size());
    }
    EXPECT_EQ(limiter_->BytesInUse(), bytes) << "the event not dispatched gives its charge back";
    EXPECT_EQ(reader->NumRealEventsReadAndSentForTest(), static_cast<int64_t>(events.size()));
    EXPECT_EQ(Lines("Change Stream Reader 0 (CRUD) received the first event in the change event "
                    "stream."),
              static_cast<size_t>(&c - cases) + 1)
        << "the log lines of the earlier cases remain";
    // One line is expected even though earlier lines remain, because the second case dispatches
    // one event more than the first and its message therefore carries a different number.
    EXPECT_EQ(Lines(base::Sprintf("Change Stream Reader 0 (CRUD) is stopping after reading and "
                                  "sending %d change events.",
                                  events.size())),
              1u);
    EXPECT_TRUE(queue_->PopAll(ctx_, payloads, 1).closed) << "Run closes the queue";
    TearDown();
  }
}

TEST_F(ChangeStreamReader, OpensAtTheStartTimeOrAfterTheTokenWithTheReadersOptions) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const bson::Timestamp start = Note();
  Insert(tc::I(1));
  Insert(tc::I(2));
  Note();
  const bson::Timestamp second = InsertTimes(start, 2)[1];
  // The second insert is the commit event for all three readers in this test, so each of them can
  // return.
  SetCommitting(second);
  recorder_.Clear();  // InsertTimes read the times through a stream of its own
  ASSERT_FALSE(NewReader()->Run(ctx_, nullptr, nullptr, start, ResumeToken()));
  std::vector<ReaderToDispatcherPtr> first_payloads = Drain();
  std::vector<const payload::DispatchEvent*> first_run = Inserts(Events(first_payloads));
  ASSERT_EQ(first_run.size(), 1u);
  EXPECT_EQ(Lines("Change Stream Reader 0 (CRUD) will watch change stream from startAtTs."), 1u);

  Json agg = SentAggregate(0);
  const Json& stage = agg["pipeline"][0]["$changeStream"];
  EXPECT_TRUE(stage.contains("startAtOperationTime")) << agg.dump();
  EXPECT_EQ(stage["showRawUpdateDescription"], true);
  EXPECT_EQ(stage["showExpandedEvents"], true);
  EXPECT_EQ(stage["showSystemEvents"], true);
  EXPECT_FALSE(stage.contains("fullDocument"));
  // Batch size 0 opens the cursor without asking for events, so the first events come with a
  // getMore, whose batch size of 500 is checked below. The extended JSON form also pins the
  // number's type to a 32-bit integer.
  EXPECT_EQ(agg["cursor"]["batchSize"], Json::parse(R"({"$numberInt":"0"})"));
  EXPECT_FALSE(agg.contains("rawData")) << "a 7.0 source has no raw data";
  std::vector<quarro::testing::Sent> more = recorder_.Named("getMore");
  ASSERT_FALSE(more.empty());
  EXPECT_EQ(ToJson(more[0].command)["batchSize"], Json::parse(R"({"$numberInt":"500"})"));

  // From the first event's token: the second event alone, and the log line names the token.
  queue_ = std::make_shared<ReaderQueue>(100000);
  recorder_.Clear();
  // The token is read out of an event that first_payloads owns, and that vector stays in scope to
  // the end of the test.
  ResumeToken token(first_run[0]->Event.Lookup("_id").Document());
  auto ddl_and_crud = NewReader();
  // The start time is zero here, so the position can only come from the token. The startAfter
  // check below confirms that it reached the server.
  ASSERT_FALSE(ddl_and_crud->Run(ctx_, nullptr, nullptr, bson::Timestamp{}, token));
  std::vector<ReaderToDispatcherPtr> second_payloads = Drain();
  std::vector<const payload::DispatchEvent*> second_run = Inserts(Events(second_payloads));
  EXPECT_TRUE(second_run.empty()) << "the second insert is at the commit time";
  std::vector<nlohmann::json> lines = writer_->WithMessage(
      "Change Stream Reader 0 (CRUD) will watch change stream from resume token.");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0]["changeStreamResumeToken"].contains("tokenData")) << lines[0].dump();
  EXPECT_TRUE(SentAggregate(0)["pipeline"][0]["$changeStream"].contains("startAfter"));

  // The DDL reader asks for one event per getMore.
  queue_ = std::make_shared<ReaderQueue>(100000);
  recorder_.Clear();
  ASSERT_FALSE(NewReader(/*ddl=*/true)->Run(ctx_, nullptr, nullptr, start, ResumeToken()));
  more = recorder_.Named("getMore");
  ASSERT_FALSE(more.empty());
  EXPECT_EQ(ToJson(more[0].command)["batchSize"], Json::parse(R"({"$numberInt":"1"})"));
  EXPECT_EQ(Lines("Change Stream Reader (DDL) is starting."), 1u);
}

// Both writes are notes, so no change event exists that could carry the reader to the commit time.
// It can finish only by noticing that the stream's own position has moved that far.
TEST_F(ChangeStreamReader, AnIdleSourceEndsAtTheCommitTimeThroughThePostBatchToken) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const bson::Timestamp start = Note();
  SetCommitting(Note());
  auto reader = NewReader();
  ASSERT_FALSE(reader->Run(ctx_, nullptr, nullptr, start, ResumeToken()));
  EXPECT_TRUE(Events(Drain()).empty());
  EXPECT_EQ(writer_->WithMessage("Change Stream Reader 0 (CRUD) is setting the commitTs.").size(),
            1u);
  EXPECT_EQ(reader->NumRealEventsReadAndSentForTest(), 0);
}

TEST_F(ChangeStreamReader, ASplitEventIsAssembledAndChargedWhole) {
  tc::ServerOptions o;
  // The 700-byte key appears in both documentKey and fullDocument, about 1400 bytes in all, which
  // exceeds this limit of 1000 and makes the server split the event in two.
  o.split_event_bytes = 1000;
  ASSERT_NO_FATAL_FAILURE(Start(o));
  const bson::Timestamp start = Note();
  Insert(tc::S(std::string(700, 'k')));  // the key and the document fill two fragments
  Insert(tc::I(2));
  Note();
  const bson::Timestamp after = InsertTimes(start, 2)[1];
  // The commit time is that of the second insert, so the split event is the only insert
  // dispatched.
  SetCommitting(after);
  auto reader = NewReader();
  ASSERT_FALSE(reader->Run(ctx_, nullptr, nullptr, start, ResumeToken()));
  std::vector<ReaderToDispatcherPtr> payloads = Drain();
  std::vector<const payload::DispatchEvent*> events = Events(payloads);
  std::vector<const payload::DispatchEvent*> inserts = Inserts(events);
  ASSERT_EQ(inserts.size(), 1u);
  const bson::Raw& whole = inserts[0]->Event;
  // The assembled event must look like one that was never split, so the fragment marker has to be
  // gone.
  EXPECT_FALSE(whole.LookupErr("splitEvent").has_value());
  EXPECT_EQ(whole.Lookup("fullDocument", "_id").StringValueOK(), std::string(700, 'k'));
  EXPECT_EQ(whole.Lookup("operationType").StringValueOK(), "insert");
  int64_t bytes = 0;
  for (const auto* e : events) bytes += static_cast<int64_t>(e->Event.size());
  EXPECT_EQ(limiter_->BytesInUse(), bytes) << "the whole event is charged, not its fragments";
  // Two fragments are handled, but only the first of them leaves the reader waiting for another,
  // hence 2 here and 1 in the next check.
  EXPECT_EQ(Lines("Change Stream Reader 0 (CRUD) is handling a split event fragment."), 2u);
  EXPECT_EQ(Lines("Change Stream Reader 0 (CRUD) is expecting more fragments."), 1u);
  EXPECT_EQ(Lines("Change Stream Reader 0 (CRUD) has assembled a complete change event from 2 "
                  "fragments."),
            1u);
  // No position inside the event (a fragment's token is longer) is handed on for a checkpoint.
  for (const auto& p : payloads) {
    if (p->ReaderToDispatcherAction() != "updateResumeInfo") continue;
    const auto& info = static_cast<const payload::UpdateResumeInfo&>(*p);
    EXPECT_NE(info.ResumeToken.Raw().Lookup("_data").StringValueOK().value_or("").size(), 44u)
        << info.ResumeToken.String();
  }
}

// An update whose event carries an 8 MiB key and an 8 MiB value is more than the server can
// return; without the large fields it fits.
class ReducedModeTest : public ChangeStreamReader {
 protected:
  // The large document is inserted before the test takes its start time, so its own create and
  // insert events lie outside the stream under test.
  void SetUp() override {
    // Feature flags of a 6.0 source: no split stage, so the size refusal reaches the reader.
    tc::ServerOptions o;
    o.history.max_bytes = size_t{1} << 30;  // every large image stays in the history
    ASSERT_NO_FATAL_FAILURE(Start(o, {6, 0}));
    // Key and value are 8 MiB less 32 bytes each, 16,777,152 bytes together. That is 64 bytes
    // short of 16 MiB, so the stored document still fits, while the update event, which adds its
    // own fields around both, does not.
    big_id_ = tc::S(std::string((size_t{8} << 20) - 32, 'k'));
    Write("db",
          tc::D({{"insert", tc::S("c")}, {"documents", tc::Arr({tc::Obj({{"_id", big_id_}})})}}));
  }
  // Updates the one large document. The fill letter steps through twenty values, so each call
  // writes something different from the call before and is a real change with its own event.
  bson::Timestamp Large() {
    const char fill = static_cast<char>('a' + (large_++ % 20));
    return Write(
        "db",
        tc::D(
            {{"update", tc::S("c")},
             {"updates",
              tc::Arr({tc::Obj(
                  {{"q", tc::Obj({{"_id", big_id_}})},
                   {"u", tc::Obj({{"$set", tc::Obj({{"a", tc::S(std::string((size_t{8} << 20) - 32,
                                                                            fill))}})}})}})})}}));
  }
  tc::Value big_id_;
  int large_ = 0;
};

TEST_F(ReducedModeTest, EachRefusalInARowDoublesTheQuota) {
  const bson::Timestamp start = Note();
  Large();  // refused: 1 read in reduced mode
  Large();  // refused at once: 2 read
  Insert(tc::I(1));
  Large();  // refused at once: 4 read
  for (int i = 2; i <= 4; ++i) Insert(tc::I(i));
  Insert(tc::I(5));  // read by the normal stream
  Large();           // refused after a dispatch: back to 1
  const bson::Timestamp commit = Insert(tc::I(6));
  Note();
  SetCommitting(commit);
  auto reader = NewReader();
  LabeledError err = reader->Run(ctx_, nullptr, nullptr, start, ResumeToken());
  ASSERT_FALSE(err) << err.Message();

  std::vector<nlohmann::json> handling = writer_->WithMessage(
      "Change Stream Reader 0 (CRUD) is handling the BSON size limit response from the server by "
      "opening an incomplete change stream.");
  // The quotas in turn cover: 1, the first large update; 2, the second and insert 1; 4, the third
  // and inserts 2 to 4. Insert 5 then shares a batch with the fourth large update, so that batch
  // is refused as a whole and the quota becomes 8.
  std::vector<int> quotas;
  for (const nlohmann::json& l : handling) quotas.push_back(l["incompleteStreamIterationQuota"]);
  // The server refuses a whole batch that holds a large event, so every refusal here comes
  // before the normal stream dispatched anything: each one doubles the quota.
  EXPECT_EQ(quotas, (std::vector<int>{1, 2, 4, 8}));

  // Every event in order, the large ones without their large fields.
  std::vector<ReaderToDispatcherPtr> payloads = Drain();
  std::vector<const payload::DispatchEvent*> events = Events(payloads);
  std::vector<std::string> seen;
  for (const payload::DispatchEvent* e : events) {
    if (e->Event.Lookup("operationType").StringValueOK() == "update") {
      // The update's large value lives in this field, so its absence shows that the event came
      // through the incomplete stream.
      EXPECT_FALSE(e->Event.LookupErr("rawUpdateDescription").has_value());
      seen.push_back("L");
    } else {
      seen.push_back("S" +
                     std::to_string(e->Event.Lookup("documentKey", "_id").Int32OK().value_or(0)));
    }
  }
  // Insert 6 supplies the commit time and so is missing from the list. Duplicates or gaps where
  // the reader switches between the normal and the incomplete stream would show up here as extra
  // or lost entries.
  EXPECT_EQ(seen, (std::vector<std::string>{"L", "L", "S1", "L", "S2", "S3", "S4", "S5", "L"}));
  EXPECT_EQ(reader->IncompleteStreamIterationQuotaForTest(), 8) << "the last one reached commit";
}

TEST_F(ChangeStreamReader, APerShardReaderNeedsExactlyOneShard) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char* name;
    std::vector<std::string> shards;
    const char* listed;
  };
  const Case cases[] = {{"two shards", {"s0", "s1"}, "[`s0` `s1`]"}, {"no shard", {}, "[]"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new queue for each case, since Run closes the queue even when it fails before opening a
    // stream, as the last check of the loop confirms.
    queue_ = std::make_shared<ReaderQueue>(10);
    // The map is looked up by tandry ID and then by source cluster name, so "cluster0" has to
    // match the srcClusterName that NewReader passes.
    smd_->CallWithWriteData([&](resumedata::ResumeData*, globalstate::GlobalState* gs) {
      gs->TandryIDToShardMap =
          globalstate::TandryIDToShardMap{{kTandryID, {{"cluster0", c.shards}}}};
    });
    // Cleared so that the empty aggregate list checked below speaks for this run alone.
    recorder_.Clear();
    LabeledError err =
        NewReader(false, /*per_shard=*/true)->Run(ctx_, nullptr, nullptr, Note(), ResumeToken());
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(base::Sprintf(
                  "tandry with id: td0 can only be assigned 1 shard to open a change stream for, "
                  "but it was assigned %d shards: %s",
                  c.shards.size(), c.listed)),
              std::string::npos)
        << err.Message();
    EXPECT_TRUE(err.Labels().Contains(le::kNonTransientError));
    EXPECT_TRUE(err.Labels().Contains(le::kInvalidUserInputError));
    EXPECT_EQ(err.ClientType(), "source");
    EXPECT_TRUE(recorder_.Named("aggregate").empty()) << "it fails before opening anything";
    std::vector<ReaderToDispatcherPtr> none;
    EXPECT_TRUE(queue_->PopAll(ctx_, none, 1).closed);
  }

  // One shard: the aggregate passes through to it.
  smd_->CallWithWriteData([&](resumedata::ResumeData*, globalstate::GlobalState* gs) {
    gs->TandryIDToShardMap = globalstate::TandryIDToShardMap{{kTandryID, {{"cluster0", {"s0"}}}}};
  });
  recorder_.Clear();
  queue_ = std::make_shared<ReaderQueue>(10);
  // The commit time is taken before the note that serves as the start time, so the reader has
  // already reached its end when it opens. Its result is ignored because only the command it sent
  // matters here.
  SetCommitting(Note());
  (void)NewReader(false, true)->Run(ctx_, nullptr, nullptr, Note(), ResumeToken());
  EXPECT_EQ(SentAggregate(0)["$_passthroughToShard"], Json::parse(R"({"shard":"s0"})"));
  EXPECT_EQ(Lines("Change Stream Reader 0 (CRUD) will watch change stream on shard s0."), 1u);
}

// No commit time is set and the queue holds a single payload, so the reader gets stuck handing
// over the next one. Cancelling the context is the only way out this test offers it.
TEST_F(ChangeStreamReader, ACancelledReaderBeforeAFullQueueClosesIt) {
  ASSERT_NO_FATAL_FAILURE(Start());
  queue_ = std::make_shared<ReaderQueue>(1);
  const bson::Timestamp start = Note();
  for (int i = 1; i <= 3; ++i) Insert(tc::I(i));
  auto [ctx, cancel] = ctx_.WithCancel();
  auto reader = NewReader();
  // Written by the routine and read only after join, so the two threads do not touch it at the
  // same time.
  LabeledError err;
  std::thread routine(
      [&, c = ctx] { err = reader->Run(c, nullptr, nullptr, start, ResumeToken()); });
  // Waiting for both a full queue and the first-event line means the cancel arrives when the
  // reader has an event in hand, not while it is still opening the stream.
  ASSERT_TRUE(testing::Eventually([&] {
    return queue_->Len() == 1 &&
           Lines(
               "Change Stream Reader 0 (CRUD) received the first event in the change event "
               "stream.") == 1;
  }));
  cancel(base::New("pause was called"));
  routine.join();
  ASSERT_TRUE(err);
  // The cancellation cause has to survive into the returned error, not just a general notice that
  // the context ended.
  EXPECT_NE(err.Message().find("pause was called"), std::string::npos) << err.Message();
  EXPECT_EQ(Lines("Change Stream Reader 0 (CRUD) exiting enqueue for `dispatchEvent` dispatcher "
                  "action."),
            1u);
  // What reached the queue stays charged; what was still held gave its charge back.
  std::vector<ReaderToDispatcherPtr> payloads = Drain();
  ASSERT_EQ(payloads.size(), 1u);
  int64_t queued = 0;
  // The one queued payload need not be an event; if it is another kind, the expected charge is
  // zero.
  for (const payload::DispatchEvent* e : Events(payloads))
    queued += static_cast<int64_t>(e->Event.size());
  EXPECT_EQ(limiter_->BytesInUse(), queued);
}

TEST_F(ChangeStreamReader, OnAPre60SourceCollectionsComeFromNamespacesAndDropsEndTheReader) {
  tc::ServerOptions o;
  o.version = "5.0.0";
  o.max_wire_version = 13;
  ASSERT_NO_FATAL_FAILURE(Start(o, {5, 0}));
  // The old version has to be set in two places: Start gave the client its 5.0 flags, and this
  // context carries the global ones. The reader is built and run with this context.
  const tdcontext::C old_ctx =
      ctx_.WithVersionFlags(versionflags::CreateGlobalVersionFlags({5, 0}));
  const quarrogo::uuid::UUID uuid = testing::CollUUID(7);
  // Stands in for what is known of the source's collections. Events from this source do not name
  // the collection's UUID, so the reader has to find it here by database and collection name.
  uuidMap_->InsertIntoNamespaceToSrcUUIDMap("db", "c", uuid);
  const bson::Timestamp start = Note();
  // No commit time is set in this test. The insert is dispatched, and the drop behind it ends Run
  // with an error.
  Insert(tc::I(1));
  Command("db", tc::D({{"drop", tc::S("c")}}));

  // Built by hand because NewReader fills in an operation-type filter whenever none is given and
  // uses ctx_, which lacks the old version flags.
  ChangeStreamReaderParams params;
  params.tandryID = kTandryID;
  params.srcClient = src_;
  params.srcClusterName = "cluster0";
  params.bufferedPayloadCh = queue_;
  params.crudPartitionFilterOpt = CRUDPartitionFilter{};  // no operation-type filter before 6.0
  params.syncedMetadata = smd_;
  params.uuidMap = uuidMap_;
  params.retrySettings = Quick();
  params.ceaMemoryLimiter = limiter_;
  params.ceaGroupIDAttr = CreateCEAGroupIDAttribute("crud", 0);
  auto reader = std::make_unique<tandry::cea::ChangeStreamReader>(old_ctx, params);
  LabeledError err = reader->Run(old_ctx, nullptr, nullptr, start, ResumeToken());
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrDDLEventsAreUnsupportedOnPre60Sources)) << err.Message();
  EXPECT_NE(err.Message().find("detected a `drop` event"), std::string::npos) << err.Message();
  EXPECT_EQ(err.Database(), "db");
  EXPECT_EQ(err.Collection(), "c");
  EXPECT_TRUE(err.Labels().Contains(le::kUnsupportedDDLOperationOnPre60SourceError));
  std::vector<ReaderToDispatcherPtr> payloads = Drain();
  std::vector<const payload::DispatchEvent*> events = Events(payloads);
  // Only the insert gets through; the drop is reported as the error and is not dispatched as well.
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0]->CollectionUUID);
  EXPECT_EQ(*events[0]->CollectionUUID, uuid) << "found through the namespace";
  const Json first = SentAggregate(0)["pipeline"][0]["$changeStream"];
  EXPECT_FALSE(first.contains("showExpandedEvents")) << first.dump();

  // A namespace the map does not know: the long message over the same error.
  queue_ = std::make_shared<ReaderQueue>(100);
  // Taken after the drop, so the second stream does not meet that event again and fails on the
  // unknown collection instead.
  const bson::Timestamp later = Note();
  Insert(tc::I(1), "unknown");
  params.bufferedPayloadCh = queue_;
  auto second = std::make_unique<tandry::cea::ChangeStreamReader>(old_ctx, params);
  err = second->Run(old_ctx, nullptr, nullptr, later, ResumeToken());
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrDDLEventsAreUnsupportedOnPre60Sources)) << err.Message();
  EXPECT_NE(err.Message().find("failed to map the `insert` event at cluster time {T:"),
            std::string::npos)
      << err.Message();
  EXPECT_NE(err.Message().find("this means there was likely a `create` or implicit create "
                               "operation on the source"),
            std::string::npos);
  // The error names the collection that could not be mapped, which is what tells a user where the
  // unsupported create took place.
  EXPECT_EQ(err.Collection(), "unknown");
}

}  // namespace change_stream_reader_test
}  // namespace tandry::cea
