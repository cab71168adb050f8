// The verifier's change stream reader against the in-process test cluster: the bundles of every
// kind of event on a live stream, the refusals, backfill (gone documents, renames and drops after
// the event), the finish time, resume tokens, idle no-op bundles on a manual clock, the one-batch
// fallback for an oversized event, and a failure in the middle of a stream that loses and repeats
// nothing.

#include "verifier/csr/reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/manual_clock.h"
#include "quarro-driver/bson/extjson.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-go/ctxutil/ctxutil.h"
#include "verifier/clientutil/cluster_for_test.h"
#include "verifier/lastop/service.h"
#include "verifier/retryer/retryer.h"

namespace verifier::csr {
namespace reader_test {

namespace bson = quarro::bson;
namespace fortest = clientutil::fortest;
namespace tc = testcluster;
using auditor::readerapi::BundleRun;
using csevents::Bundle;
using Entry = tandry::webserver::api::NamespaceFilterEntry;

// Waits (bounded, in real time) until cond holds.
bool Eventually(const std::function<bool()>& cond) {
  // 6000 tries with a 5 ms sleep after each give the condition at least 30 s of real time,
  // whatever clock the reader runs on.
  for (int i = 0; i < 6000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more check, because the condition may have become true during the last sleep.
  return cond();
}

// "insert db.c", "CollectionRenamed db.a -> db.b", the events of one bundle joined with " + ".
std::string Summary(const Bundle& b) {
  // The casts tell the two kinds of event apart. A bundle without events gives an empty string, so
  // a no-op bundle would show up in a comparison as "".
  std::string out;
  for (const auto& ev : b.Events) {
    if (!out.empty()) out += " + ";
    if (const auto* c = dynamic_cast<const csevents::CRUDEvent*>(ev.get())) {
      out += csevents::String(c->Type) + " " + c->Ns.String();
    } else if (const auto* d = dynamic_cast<const csevents::DDLEvent*>(ev.get())) {
      out += csevents::String(d->Type) + " " + d->Ns.String();
      if (d->ToNs) out += " -> " + d->ToNs->String();
    }
  }
  return out;
}

// Keeps one string per bundle in hand-over order, so comparing against a list checks the order and
// the grouping of events as well as their kinds.
std::vector<std::string> Summaries(const std::vector<Bundle>& bundles) {
  std::vector<std::string> out;
  for (const Bundle& b : bundles) out.push_back(Summary(b));
  return out;
}

// A resume token whose _data opens with {t, i}.
bson::D Token(uint32_t t, uint32_t i) {
  // The time and the increment are each written as eight hex digits after the leading 82: Token(7,
  // 1) gives 8200000007000000012B0229296E04. Fixed width keeps the two numbers at the same place
  // in every token.
  return bson::D{{"_data", base::Sprintf("82%08X%08X2B0229296E04", t, i)}};
}

// Uses EXPECT rather than ASSERT because the function returns a value. A failed encoding is
// recorded and the caller goes on with empty bytes.
bson::Raw RawOf(const bson::D& d) {
  auto bytes = bson::Marshal(d);
  EXPECT_TRUE(bytes) << bytes.error().Message();
  return bson::Raw(bson::SharedBytes(bytes ? *bytes : std::vector<uint8_t>{}));
}

// Subtype 4 is the BSON subtype for UUIDs, the form in which servers send collectionUUID.
bson::Binary UUIDValue(const quarrogo::uuid::UUID& u) {
  return bson::Binary{4, std::vector<uint8_t>(u.bytes().begin(), u.bytes().end())};
}

// Holds one test cluster, its client and whatever threads a test starts. Start must run before the
// other helpers, since it sets the cluster, the settings and the context they use. Readers,
// contexts and failpoints share settings_, and their log output goes to lines_, which is how tests
// observe steps that yield no bundle.
class ReaderTest : public ::testing::Test {
 protected:
  // The order matters: cancelling first lets a run that is blocked on a hand-over or a poll
  // return, so the join can finish. The clock advancer stops after the runner, so a run still
  // waiting on the manual clock keeps getting time until it ends.
  void TearDown() override {
    // ctx_ and cancel_ are set together at the end of Start, so after a failed Start there is
    // nothing to cancel.
    if (ctx_) cancel_(base::New("test ended"));
    if (runner_.joinable()) runner_.join();
    advancing_ = false;
    if (advancer_.joinable()) advancer_.join();
    // Takes a new context because ctx_ is cancelled by now. An error here has no bearing on the
    // test's result.
    if (client_) (void)client_->Disconnect(base::Context());
  }

  // A one-member replica set at version (or a router), a client to it, and the reader's context:
  // on the manual clock when manual, else on the real one.
  void Start(std::string version = "7.0.0", bool manual = false) {
    auto started = fortest::Start(0, version);
    ASSERT_TRUE(started) << started.error().Message();
    cluster_ = std::move(*started);
    opts_ = quarro::options::Client();
    opts_->ApplyURI(cluster_.uri);
    auto client = quarro::Client::Connect({opts_});
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);
    auto parsed = quarrogo::versions::ParseAnyServerVersion(version);
    // A version text that does not parse falls back to 7.0, so version_ always holds a usable
    // value for Watcher.
    version_ = parsed ? *parsed : quarrogo::versions::ServerVersion(7, 0);
    vsettings::Settings s;
    s.RetryDurationLimit = s.LongRetryDurationLimit = std::chrono::seconds(20);
    // The failpoints live in the settings, which both the context and the readers get. Enabling
    // one through ctx_ therefore reaches a reader that is already running.
    s.Failpoints = quarrogo::failpoints::New(fortest::TraceLogger(lines_).CoreLogger());
    settings_ = vsettings::New(s);
    // The clock is attached to the root, below the cancellation, so what the run derives from ctx_
    // sees the manual time. Collect and RecvFor in the tests use a plain base::Context and keep
    // counting real time.
    base::Context root = manual ? base::WithClock(base::Context(), clock_) : base::Context();
    auto [ctx, cancel] = vcontext::WithCancelCause(vcontext::Wrap(root).WithSettings(settings_));
    ctx_.emplace(ctx);
    cancel_ = cancel;
  }

  // A new live context on the real clock, for work after a run was cancelled.
  void FreshContext() {
    // Keeps settings_, so readers and failpoints stay the same across the change. Threads started
    // by Drain or StartRun read ctx_ themselves and must have been joined before this replaces it.
    auto [ctx, cancel] =
        vcontext::WithCancelCause(vcontext::Wrap(base::Context()).WithSettings(settings_));
    ctx_.emplace(ctx);
    cancel_ = cancel;
  }
  // Receives (and drops) everything until the queue closes or the test ends.
  std::thread Drain(Reader& reader) {
    // The queue is unbuffered, so a run with no receiver would block at its first hand-over. The
    // loop ends on a receive error, such as a cancelled ctx_, or on the empty value of a closed
    // queue. A failed run leaves the queue open, so such tests must cancel before they join this
    // thread.
    return std::thread([this, &reader] {
      while (true) {
        auto got = reader.EventBundleCh().Recv(*ctx_);
        if (!got || !*got) return;
      }
    });
  }

  watcher::Client Watcher() const {
    return watcher::Client(client_, opts_, version_, quarrogo::clienttype::Source);
  }

  // The reader lives as long as the test (a run may still use it until TearDown).
  Reader* MakeReader(Options o = {}) {
    // Logger, client, client type and settings are overwritten whatever the test passed. The shard
    // key map and the filter get a default only when missing, because New stops the process
    // without them.
    o.Logger = fortest::TraceLogger(lines_);
    o.WatcherClient = Watcher();
    o.ClientType = quarrogo::clienttype::Source;
    if (!o.ShardKeyMap) o.ShardKeyMap = std::make_shared<ShardKeyPatterns>();
    if (!o.NamespaceFilter) o.NamespaceFilter = std::make_shared<namespacefilter::Filter>();
    o.Settings = settings_;
    // The vector owns the readers through pointers, so the returned address stays valid when a
    // test makes further readers.
    readers_.push_back(New(std::move(o)));
    return readers_.back().get();
  }

  // Runs command on db; the reply (an empty document after a failed assertion).
  tc::Document Cmd(std::string_view db, tc::Document command) {
    // Goes to the cluster's port directly instead of through client_, so test commands do not pass
    // through the client that the reader uses.
    auto reply = fortest::Raw(cluster_.port, db, std::move(command));
    EXPECT_TRUE(reply) << reply.error().Message();
    if (!reply) return tc::Document();
    const tc::Value* ok = reply->Get("ok");
    // A reply without an ok field counts as a failure too. The reply text is added so that the
    // server's error message shows in the test output.
    EXPECT_TRUE(ok != nullptr && ok->AsDouble() != 0) << "command failed: " << Text(*reply);
    return *reply;
  }
  // Bridges the test cluster's document type to the driver's: encodes to BSON bytes, then prints
  // those as extended JSON. It serves failure messages, so a conversion error becomes "?" instead
  // of a second failure.
  static std::string Text(const tc::Document& d) {
    std::vector<uint8_t> bytes = tc::EncodeDocument(d);
    auto text = bson::MarshalExtJSON(bson::Raw(bson::SharedBytes(std::move(bytes))), false, false);
    return text ? *text : std::string("?");
  }
  // The reply packs the time into 64 bits, seconds in the high half and the increment in the low
  // half: 30064771073 is 7 * 2^32 + 1 and becomes {7, 1}. A reply without the field gives the zero
  // time.
  static bson::Timestamp OpTime(const tc::Document& reply) {
    const tc::Value* v = reply.Get("operationTime");
    if (v == nullptr) return {};
    const auto bits = static_cast<uint64_t>(v->num);
    return bson::Timestamp{static_cast<uint32_t>(bits >> 32), static_cast<uint32_t>(bits)};
  }
  // A time before anything the test does next.
  bson::Timestamp Now() {
    // The note is itself an oplog write, so its time lies after whatever the test wrote before.
    // Setup done ahead of this call therefore stays out of a stream that starts here.
    return OpTime(Cmd("admin", tc::D({{"appendOplogNote", tc::I(1)},
                                      {"data", tc::Obj({{"test", tc::S("start")}})}})));
  }
  tc::Document Insert(std::string_view db, std::string_view coll, int id) {
    // Inserting into a collection that does not exist creates it, so a stream covering this moment
    // shows a CollectionCreated before the insert. Tests that do not want that event insert once
    // before they call Now.
    return Cmd(db,
               tc::D({{"insert", tc::S(coll)},
                      {"documents", tc::Arr({tc::Obj({{"_id", tc::I(id)}, {"x", tc::I(id)}})})}}));
  }

  void StartRun(Reader& reader, bson::Timestamp start) {
    // The thread holds the reader by reference and writes runResult_, which may be read only after
    // the join. One run at a time: assigning over a runner_ that is still joinable would end the
    // process.
    runner_ = std::thread([this, &reader, start] { runResult_ = reader.Run(*ctx_, start); });
  }
  base::Error JoinRun() {
    // Needs an earlier StartRun. The join also makes the run thread's write to runResult_ visible
    // here, and leaves runner_ free for another StartRun.
    runner_.join();
    return runResult_;
  }
  // Advances the manual clock whenever something waits on it: for the retry pauses.
  void AutoAdvance() {
    // Set before the thread starts; otherwise the loop could see false and end at once.
    advancing_ = true;
    advancer_ = std::thread([this] {
      while (advancing_) {
        // Time moves one second per step, and only while a timer is pending, so a pause of 10 s
        // passes in about ten steps, or some 20 ms of real time. With nothing waiting, the clock
        // stands still.
        if (clock_.PendingTimers() > 0) clock_.Advance(std::chrono::seconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }

  // The next n bundles that hold events (no-op bundles are skipped); fewer when the queue closed
  // or nothing came for a minute.
  std::vector<Bundle> Collect(Reader& reader, size_t n) {
    std::vector<Bundle> out;
    while (out.size() < n) {
      // The 60 s bound one receive, not the whole collection, and no-op bundles start it anew. The
      // plain context means that neither the manual clock nor cancel_ affects the wait.
      auto got = reader.EventBundleCh().RecvFor(base::Context(), std::chrono::seconds(60));
      if (!got || !*got) break;
      // A run is taken whole, so the result can be longer than n when the last run holds more
      // bundles than were still wanted.
      for (Bundle& b : **got) {
        if (!b.Events.empty()) out.push_back(std::move(b));
      }
    }
    return out;
  }

  std::vector<std::unique_ptr<Reader>> readers_;
  fortest::StartedCluster cluster_;
  std::shared_ptr<quarro::options::ClientOptions> opts_;
  std::shared_ptr<quarro::Client> client_;
  quarrogo::versions::ServerVersion version_;
  std::shared_ptr<fortest::LogLines> lines_ = std::make_shared<fortest::LogLines>();
  vsettings::Settings settings_;
  base::ManualClock clock_;
  // Optional because there is no context until Start has built one; emplace replaces it in
  // FreshContext.
  std::optional<vcontext::Context> ctx_;
  base::CancelFunc cancel_;
  std::thread runner_;
  // Written on the thread that executes Run, so it is valid only after that thread was joined.
  base::Error runResult_;
  // Atomic because TearDown clears it while the advancer thread is reading it.
  std::atomic<bool> advancing_{false};
  std::thread advancer_;
};

TEST_F(ReaderTest, EveryKindOfEventBecomesItsBundle) {
  Start();
  // All commands below finish before the reader starts, so the stream replays a fixed history
  // while document lookups see the final state.
  const bson::Timestamp start = Now();
  Insert("db", "c", 1);
  // An operator update sends no full document by itself; the stream has to look it up, and by then
  // the later delete has removed it.
  Cmd("db",
      tc::D({{"update", tc::S("c")},
             {"updates",
              tc::Arr({tc::Obj({{"q", tc::Obj({{"_id", tc::I(1)}})},
                                {"u", tc::Obj({{"$set", tc::Obj({{"x", tc::I(5)}})}})}})})}}));
  // An update without $ operators replaces the document. Its event carries the new document, so no
  // lookup is needed and the bundle holds a delete and an insert.
  Cmd("db", tc::D({{"update", tc::S("c")},
                   {"updates", tc::Arr({tc::Obj({{"q", tc::Obj({{"_id", tc::I(1)}})},
                                                 {"u", tc::Obj({{"y", tc::I(2)}})}})})}}));
  Cmd("db",
      tc::D({{"createIndexes", tc::S("c")},
             {"indexes",
              tc::Arr({tc::Obj({{"key", tc::Obj({{"x", tc::I(1)}})}, {"name", tc::S("x_1")}})})}}));
  Cmd("db", tc::D({{"collMod", tc::S("c")}, {"validationLevel", tc::S("moderate")}}));
  Cmd("db", tc::D({{"dropIndexes", tc::S("c")}, {"index", tc::S("x_1")}}));
  Cmd("db",
      tc::D({{"delete", tc::S("c")},
             {"deletes",
              tc::Arr({tc::Obj({{"q", tc::Obj({{"_id", tc::I(1)}})}, {"limit", tc::I(1)}})})}}));
  // Creates the rename's target, so that dropTarget has something to drop and the rename yields a
  // bundle with two events.
  Insert("db", "t", 2);
  Cmd("admin", tc::D({{"renameCollection", tc::S("db.c")},
                      {"to", tc::S("db.t")},
                      {"dropTarget", tc::Value::Bool(true)}}));
  Cmd("db", tc::D({{"create", tc::S("v")}, {"viewOn", tc::S("t")}, {"pipeline", tc::Arr({})}}));
  Cmd("db", tc::D({{"drop", tc::S("t")}}));
  Insert("other", "x", 3);
  Cmd("other", tc::D({{"dropDatabase", tc::I(1)}}));
  // Comes after the dropDatabase. Events are handled in order on one thread, so once this insert's
  // bundle has arrived, the log lines for the ignored events counted below have been written.
  Insert("db", "last", 4);

  auto reader = MakeReader();
  StartRun(*reader, start);
  const std::vector<std::string> want = {
      "CollectionCreated db.c",
      "insert db.c",
      "delete db.c",                // update: the document is gone by the lookup
      "delete db.c + insert db.c",  // replace: it carries its document
      "IndexCreated db.c",
      "CollectionModified db.c",
      "delete db.c",
      "CollectionCreated db.t",
      "insert db.t",
      "CollectionDropped db.t + CollectionRenamed db.c -> db.t",
      "CollectionCreated db.v",
      "CollectionDropped db.t",
      "CollectionCreated other.x",
      "insert other.x",
      "CollectionDropped other.x",  // dropDatabase itself is ignored
      "CollectionCreated db.last",
      "insert db.last",
  };
  const std::vector<Bundle> got = Collect(*reader, want.size());
  EXPECT_EQ(want, Summaries(got));
  // Guards the fixed indexes used below. The comparison before it runs first so that a short
  // result still prints both lists.
  ASSERT_EQ(want.size(), got.size());
  // Each bundle resumes after its own event, and the CRUD events carry their hash.
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_TRUE(
        got[i - 1].ResumeToken.Timestamp().first.Before(got[i].ResumeToken.Timestamp().first) ||
        got[i - 1].ResumeToken.Timestamp().first == got[i].ResumeToken.Timestamp().first);
  }
  const auto* ins = dynamic_cast<const csevents::CRUDEvent*>(got[1].Events[0].get());
  ASSERT_NE(nullptr, ins);
  EXPECT_NE(0u, ins->Hash.Value());
  // Index 10 is the creation of db.v, the view made above.
  const auto* view = dynamic_cast<const csevents::DDLEvent*>(got[10].Events[0].get());
  ASSERT_NE(nullptr, view);
  EXPECT_TRUE(view->IsNonstandardCollection());
  EXPECT_EQ(
      2u,
      lines_->WithMessage("Ignoring irrelevant DDL event.").size());  // dropIndexes, dropDatabase
  // No finish time was given, so the run is still going at this point; TearDown cancels it.
  EXPECT_FALSE(reader->EventBundleCh().Closed());
}

TEST_F(ReaderTest, OpensWithThePipelineAndOptionsOfItsMode) {
  Start();
  std::vector<Entry> include(1);
  include[0].Database = "in";
  Options o;
  o.NamespaceFilter = std::make_shared<namespacefilter::Filter>(include, std::vector<Entry>{});
  auto reader = MakeReader(std::move(o));
  // The pipelines depend on the constructor's options alone, so the reader is never started here.
  const bson::A included = reader->PipelineForTest(fullDocumentMode::included);
  const bson::A omitted = reader->PipelineForTest(fullDocumentMode::omittedTemporarily);
  ASSERT_EQ(3u, included.size());
  EXPECT_EQ(R"({"$project":{"updateDescription":{"$numberInt":"0"}}})",
            included[0].As<bson::D>()->String());
  // This mode excludes fullDocument on top of updateDescription, which takes the large part out of
  // the event before the server has to send it.
  EXPECT_EQ(
      R"({"$project":{"updateDescription":{"$numberInt":"0"},"fullDocument":{"$numberInt":"0"}}})",
      omitted[0].As<bson::D>()->String());
  EXPECT_NE(std::string::npos, included[1].As<bson::D>()->String().find("$ns.db"));
  // The last stage must be exactly what the filter itself generates, so that the stream and the
  // filter agree on which namespaces count.
  EXPECT_EQ(namespacefilter::Filter(include, {}).CreateBSONForCSRMatchStage().String(),
            included[2].As<bson::D>()->String());
}

TEST_F(ReaderTest, RenamesAcrossTheFilterAreRefused) {
  struct Case {
    std::string name;
    std::string from, to;
    std::string want_error;  // empty: the rename is dispatched
  };
  // in.y and in.w are the two names missing from the include list below, so x to y leaves the
  // filter and w to z enters it. The rename wholly outside must still be handed over without an
  // error.
  const std::vector<Case> cases = {
      {"inside", "in.a", "in.b", ""},
      {"outside", "out.a", "out.b", ""},
      {"in to out", "in.x", "in.y", "namespace filter traversal detected"},
      {"out to in", "in.w", "in.z", "namespace filter traversal detected"},
  };
  Start();
  // The check evaluates the filter in an aggregate over admin.system.version, whose one document
  // this server lists only to find: give the aggregate a document to start from.
  Cmd("admin", tc::D({{"insert", tc::S("system.version")},
                      {"documents", tc::Arr({tc::Obj({{"_id", tc::S("featureCompatibilityVersion")},
                                                      {"version", tc::S("7.0")}})})}}));
  // Renames stay within a database, as a server streams them (one across databases reaches a
  // stream as a copy, a rename within the target database and a drop): the filter takes some of
  // the database's collections, so a rename can cross it.
  std::vector<Entry> include(1);
  include[0].Database = "in";
  include[0].Collections = std::vector<std::string>{"a", "b", "x", "z", "marker"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is shared by all cases; clearing it makes the count of one traversal line below
    // apply to this case alone.
    lines_->Clear();
    const auto dot = c.from.find('.');
    Insert(c.from.substr(0, dot), c.from.substr(dot + 1), 1);
    // Taken after the insert, so the creation of the source collection stays out and the rename is
    // the first event the stream can show.
    const bson::Timestamp start = Now();
    Cmd("admin", tc::D({{"renameCollection", tc::S(c.from)}, {"to", tc::S(c.to)}}));
    // An event the filter takes, right behind the rename. If the rename were left out, Collect
    // would return this one and the summary would differ, instead of a wait of a minute for
    // nothing.
    Insert("in", "marker", 1);
    Options o;
    o.NamespaceFilter = std::make_shared<namespacefilter::Filter>(include, std::vector<Entry>{});
    auto reader = MakeReader(std::move(o));
    std::thread run([&] { runResult_ = reader->Run(*ctx_, start); });
    if (c.want_error.empty()) {
      const std::vector<Bundle> got = Collect(*reader, 1);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ("CollectionRenamed " + c.from + " -> " + c.to, Summary(got[0]));
      // A run that meets no error and has no finish time does not end by itself, so it is
      // cancelled, and the cancellation is then the result to expect.
      cancel_(base::New("case done"));
      run.join();
      EXPECT_TRUE(base::Is(runResult_, base::ErrCanceled)) << runResult_.Message();
      FreshContext();
    } else {
      std::thread drain = Drain(*reader);  // a no-op bundle may come first
      // Here Run ends by itself with the refusal. The queue stays open after a failure, so the
      // drain thread needs the cancel that follows before it can be joined.
      run.join();
      cancel_(base::New("case done"));
      drain.join();
      FreshContext();
      ASSERT_TRUE(runResult_);
      EXPECT_NE(std::string::npos, runResult_.Message().find(c.want_error)) << runResult_.Message();
      // The text alone could come from a wrapped message; this checks that the error's identity
      // survives the wrapping, for callers that use base::Is.
      EXPECT_TRUE(base::Is(runResult_, errTraversalDetected));
      EXPECT_EQ(1u, lines_->WithMessage("Namespace filter traversal detected.").size());
      EXPECT_FALSE(reader->EventBundleCh().Closed());
    }
    // The rename took place on the server even where the reader refused it, so the target exists
    // in every case. The drop comes before the next case takes its start time and so stays out of
    // its stream.
    Cmd(c.to.substr(0, c.to.find('.')), tc::D({{"drop", tc::S(c.to.substr(c.to.find('.') + 1))}}));
  }
}

// Events the server does not produce, or refusals, handed straight to the per-event road.
TEST_F(ReaderTest, RefusedAndSpecialEvents) {
  Start();
  const auto uuid = quarrogo::uuid::UUID::New();
  // The fields these events share. The cases append their own operationDescription, and the type
  // decides which check or dispatch step sees the event.
  auto head = [&](std::string op) {
    return bson::D{{"_id", Token(7, 1)},
                   {"operationType", op},
                   {"clusterTime", bson::Timestamp{7, 1}},
                   {"collectionUUID", UUIDValue(uuid)},
                   {"ns", bson::D{{"db", "db"}, {"coll", "c"}}}};
  };
  struct Case {
    std::string name;
    bson::D event;
    std::string want;  // the error text, or the bundle summary
    bool is_error;
  };
  // The name in viewOn decides: system.buckets.c is refused, while c2 in the next case is an
  // ordinary view and is handed over.
  bson::D sys_view = head("create");
  sys_view.push_back({"operationDescription", bson::D{{"viewOn", "system.buckets.c"}}});
  bson::D view = head("create");
  view.push_back({"operationDescription", bson::D{{"viewOn", "c2"}}});
  bson::D bad_view = head("create");
  bad_view.push_back({"operationDescription", bson::D{{"viewOn", int32_t{3}}}});
  bson::D refine = head("refineCollectionShardKey");
  refine.push_back({"operationDescription", bson::D{}});
  bson::D reshard = head("reshardCollection");
  reshard.push_back({"operationDescription", bson::D{}});
  // Built without head, which always sets a UUID. The insert also lacks fullDocument, so the
  // reader turns to the backfill, and that is the step which needs the UUID.
  bson::D no_uuid = bson::D{{"_id", Token(7, 1)},
                            {"operationType", "insert"},
                            {"clusterTime", bson::Timestamp{7, 1}},
                            {"ns", bson::D{{"db", "db"}, {"coll", "c"}}},
                            {"documentKey", bson::D{{"_id", int32_t{1}}}}};
  const std::vector<Case> cases = {
      {"system view", sys_view,
       "views on system collections are not supported;this likely indicates that the create "
       "event is for a timeseries collection",
       true},
      {"other view", view, "CollectionCreated db.c", false},
      {"viewOn not a string", bad_view,
       R"(failed to convert viewOn raw value `{"$numberInt":"3"}` to a string)", true},
      {"refine", refine,
       "failed to dispatch parsed event: saw a refineCollectionShardKey event for collection "
       "db.c; this event is not supported",
       true},
      {"reshard", reshard,
       "failed to dispatch parsed event: saw a reshardCollection event for collection db.c; this "
       "event is not supported",
       true},
      {"insert without UUID", no_uuid,
       "backfill missing document: missing UUID for backfill: ", true},
  };
  auto reader = MakeReader();
  // Only the "other view" case hands over a bundle, so waiting for one is enough. Without this
  // receiver, that dispatch would block on the unbuffered queue.
  std::thread drain([&] { (void)Collect(*reader, 1); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The one bundle among these goes to the drain thread.
    base::Error err = reader->DispatchRawEventForTest(*ctx_, RawOf(c.event), true);
    if (c.is_error) {
      ASSERT_TRUE(err);
      EXPECT_NE(std::string::npos, err.Message().find(c.want)) << err.Message();
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
  }
  drain.join();
  // Runs after the drain thread has ended; that works because the event is refused before anything
  // is handed over.
  EXPECT_TRUE(base::Is(reader->DispatchRawEventForTest(*ctx_, RawOf(sys_view), true),
                       errMaybeTimeseriesCreateEvent));
}

TEST_F(ReaderTest, AShardCollectionEventKeysLaterEventsByItsPattern) {
  Start();
  // Creates the collection ahead of the start time, so the first bundle of the stream is the
  // second insert and not a creation.
  Insert("db", "c", 1);
  const bson::Timestamp start = Now();
  Insert("db", "c", 2);
  auto reader = MakeReader();
  StartRun(*reader, start);
  std::vector<Bundle> live = Collect(*reader, 1);
  ASSERT_EQ(1u, live.size());
  // The events made by hand below must name the same collection as the live one, so its real UUID
  // is taken from the stream.
  const auto uuid = live[0].Events[0]->CollectionUUID();
  const auto before = dynamic_cast<const csevents::CRUDEvent&>(*live[0].Events[0]).Key;
  // The direct dispatch calls below touch state that belongs to the run's thread, so the run has
  // to be cancelled and joined first.
  cancel_(base::New("live part done"));
  (void)JoinRun();

  FreshContext();  // Run has ended; the reader keeps its map
  bson::D shard{{"_id", Token(9, 1)},
                {"operationType", "shardCollection"},
                {"clusterTime", bson::Timestamp{9, 1}},
                {"collectionUUID", UUIDValue(uuid)},
                {"ns", bson::D{{"db", "db"}, {"coll", "c"}}},
                {"operationDescription", bson::D{{"shardKey", bson::D{{"x", int32_t{1}}}}}}};
  // documentKey holds only _id here. For the event's key to contain x, the reader must combine the
  // pattern learnt from the previous event with the value in fullDocument.
  bson::D insert{{"_id", Token(9, 2)},
                 {"operationType", "insert"},
                 {"clusterTime", bson::Timestamp{9, 2}},
                 {"collectionUUID", UUIDValue(uuid)},
                 {"ns", bson::D{{"db", "db"}, {"coll", "c"}}},
                 {"fullDocument", bson::D{{"_id", int32_t{2}}, {"x", int32_t{2}}}},
                 {"documentKey", bson::D{{"_id", int32_t{2}}}}};
  std::vector<Bundle> got;
  std::thread drain([&] { got = Collect(*reader, 2); });
  ASSERT_FALSE(reader->DispatchRawEventForTest(*ctx_, RawOf(shard), true));
  ASSERT_FALSE(reader->DispatchRawEventForTest(*ctx_, RawOf(insert), true));
  drain.join();
  EXPECT_EQ((std::vector<std::string>{"ShardCollection db.c", "insert db.c"}), Summaries(got));
  // The map started out empty, so this entry can only come from the shardCollection event.
  ASSERT_EQ(1u, reader->ShardKeyMapForTest().count(uuid));
  ASSERT_EQ(2u, got.size());
  const auto after = dynamic_cast<const csevents::CRUDEvent&>(*got[1].Events[0]).Key;
  EXPECT_NE(before.String(), after.String());  // the key now holds x beside _id
  EXPECT_GT(after.String().size(), before.String().size());
}

TEST_F(ReaderTest, PreSixServersTakeUUIDsFromTheMapAndRefuseDDL) {
  Start("5.0.0");
  Insert("db", "c", 1);
  const bson::Timestamp start = Now();
  Insert("db", "c", 2);
  // This collection is not in the map given to the reader. The insert creates it implicitly, and
  // the reader notices only when it finds no UUID for the namespace.
  Insert("db", "unknown", 3);
  // A random value rather than the collection's real UUID, so the equality below proves that the
  // event's UUID came from the map.
  const auto uuid = quarrogo::uuid::UUID::New();
  {
    Options o;
    o.UUIDMap = NamespaceUUIDMap{{"db.c", uuid}};
    auto reader = MakeReader(std::move(o));
    StartRun(*reader, start);
    std::vector<Bundle> got = Collect(*reader, 1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("insert db.c", Summary(got[0]));
    EXPECT_EQ(uuid, got[0].Events[0]->CollectionUUID());
    // No cancel is needed: the insert into db.unknown makes the run fail by itself.
    base::Error err = JoinRun();
    ASSERT_TRUE(err);
    EXPECT_NE(std::string::npos,
              err.Message().find("got an event for an unknown namespace `db.unknown`: this means "
                                 "there was likely a `create` or implicit create operation on the "
                                 "cluster: DDL events are unsupported on pre-6.0 clusters during "
                                 "the migration"))
        << err.Message();
    EXPECT_TRUE(base::Is(err, errDDLEventsAreUnsupportedOnPre60));
    EXPECT_FALSE(reader->EventBundleCh().Closed());  // a failure leaves the queue open
  }
  // Taken after the insert into db.unknown, so the second reader meets the drop instead of failing
  // on that insert again.
  const bson::Timestamp before_drop = Now();
  Cmd("db", tc::D({{"drop", tc::S("c")}}));
  Options o;
  o.UUIDMap = NamespaceUUIDMap{{"db.c", uuid}};
  auto reader = MakeReader(std::move(o));
  std::thread drain = Drain(*reader);
  base::Error err = reader->Run(*ctx_, before_drop);
  // The failed run has left the queue open, so the drain thread ends only through this cancel.
  cancel_(base::New("run ended"));
  drain.join();
  ASSERT_TRUE(err);
  EXPECT_NE(std::string::npos,
            err.Message().find("detected a `drop` event: DDL events are unsupported on pre-6.0 "
                               "clusters during the migration"))
      << err.Message();
  // Both streams opened at all: a 5.0 server refuses showExpandedEvents and
  // matchCollectionUUIDForUpdateLookup as unknown stage fields.
}

TEST_F(ReaderTest, BackfillFollowsGoneDocumentsRenamesAndDrops) {
  Start();
  // An update whose document is gone by the time the stream looks it up becomes a delete.
  const bson::Timestamp start = Now();
  Insert("db", "c", 1);
  Cmd("db",
      tc::D({{"update", tc::S("c")},
             {"updates",
              tc::Arr({tc::Obj({{"q", tc::Obj({{"_id", tc::I(1)}})},
                                {"u", tc::Obj({{"$set", tc::Obj({{"x", tc::I(5)}})}})}})})}}));
  Cmd("db",
      tc::D({{"delete", tc::S("c")},
             {"deletes",
              tc::Arr({tc::Obj({{"q", tc::Obj({{"_id", tc::I(1)}})}, {"limit", tc::I(1)}})})}}));
  // This document is kept, for the hand-made updates further down to find.
  Insert("db", "c", 2);
  auto reader = MakeReader();
  StartRun(*reader, start);
  std::vector<Bundle> got = Collect(*reader, 5);
  EXPECT_EQ((std::vector<std::string>{"CollectionCreated db.c", "insert db.c", "delete db.c",
                                      "delete db.c", "insert db.c"}),
            Summaries(got));
  EXPECT_EQ(1u, lines_->WithMessage("On backfill, got no doc.").size());
  ASSERT_EQ(5u, got.size());
  // The backfill looks documents up by collection UUID, so the later events need the real one.
  const auto uuid = got[1].Events[0]->CollectionUUID();
  cancel_(base::New("live part done"));
  (void)JoinRun();
  FreshContext();

  // The collection was renamed after the event: one 361, then the new name, which the next event
  // of the collection uses at once.
  Cmd("admin", tc::D({{"renameCollection", tc::S("db.c")}, {"to", tc::S("db.renamed")}}));
  // Each event takes its token time from a new note, so the time lies after every change the test
  // has made so far, the rename or the drop included. ns keeps the old name on purpose: following
  // the collection to its new name is what is being tested.
  auto update = [&](int id) {
    return bson::D{
        {"_id",
         Token(
             OpTime(Cmd("admin", tc::D({{"appendOplogNote", tc::I(1)}, {"data", tc::Obj({})}}))).T,
             1)},
        {"operationType", "update"},
        {"clusterTime", bson::Timestamp{1, 1}},
        {"collectionUUID", UUIDValue(uuid)},
        {"ns", bson::D{{"db", "db"}, {"coll", "c"}}},
        {"documentKey", bson::D{{"_id", int32_t{id}}}}};
  };
  std::vector<Bundle> fetched;
  // Expects one bundle per dispatch below. The first two find the document and become delete plus
  // insert; the third finds none and is a lone delete.
  std::thread drain([&] { fetched = Collect(*reader, 3); });
  ASSERT_FALSE(reader->DispatchRawEventForTest(*ctx_, RawOf(update(2)), true));
  EXPECT_EQ(0u, lines_->WithMessage("Using cached collection name for backfill.").size());
  ASSERT_FALSE(reader->DispatchRawEventForTest(*ctx_, RawOf(update(2)), true));
  EXPECT_EQ(1u, lines_->WithMessage("Using cached collection name for backfill.").size());

  // Dropped: no document, remembered, and the fetch skipped from then on.
  Cmd("db", tc::D({{"drop", tc::S("renamed")}}));
  lines_->Clear();
  // The cache still maps the collection to its new name when this starts, so the reader must find
  // out about the drop in spite of a remembered name.
  ASSERT_FALSE(reader->DispatchRawEventForTest(*ctx_, RawOf(update(2)), true));
  EXPECT_EQ(1u, lines_->WithMessage("On backfill, found dropped collection.").size());
  drain.join();
  EXPECT_EQ((std::vector<std::string>{"delete db.c + insert db.c", "delete db.c + insert db.c",
                                      "delete db.c"}),
            Summaries(fetched));
}

TEST_F(ReaderTest, StopsAtTheFinishTimeAndResumesAfterAGivenToken) {
  Start();
  const bson::Timestamp start = Now();
  Insert("db", "c", 1);
  // The reply's operationTime is the time of this very insert, which makes it a finish time that
  // falls exactly on an event.
  const bson::Timestamp second = OpTime(Insert("db", "c", 2));
  Insert("db", "c", 3);
  Insert("db", "c", 4);
  {
    // FinishAt given while nothing has been read: the zero time is not past it; the reader stops
    // at the event at the finish time, and a later Finish changes nothing.
    Options o;
    o.FinishAt = second;
    auto reader = MakeReader(std::move(o));
    // If this call replaced the earlier finish time, the run would go on 100 s past the second
    // insert and deliver the other two as well.
    reader->Finish(bson::Timestamp{second.T + 100, 0});
    EXPECT_EQ(bson::Timestamp{}, reader->LastOpTime());
    StartRun(*reader, start);
    // Asks for more than can come. The loop ends because the reader closes the queue at the finish
    // time, so got shows everything that was handed over.
    std::vector<Bundle> got = Collect(*reader, 10);
    EXPECT_FALSE(JoinRun());
    EXPECT_TRUE(reader->EventBundleCh().Closed());
    // The event at the finish time itself is still delivered, while the third insert is not.
    EXPECT_EQ((std::vector<std::string>{"CollectionCreated db.c", "insert db.c", "insert db.c"}),
              Summaries(got));
    EXPECT_EQ(second, reader->LastOpTime());
    ASSERT_EQ(3u, got.size());
    // Given the token of the second insert, a new reader starts with the third.
    Options r;
    r.ResumeToken = got[2].ResumeToken;
    auto resumed = MakeReader(std::move(r));
    lines_->Clear();
    // The start time is passed again, but the token takes precedence: the stream opens at the
    // second insert's time, as the log line below shows, and the first two inserts do not come
    // back.
    StartRun(*resumed, start);
    std::vector<Bundle> next = Collect(*resumed, 2);
    EXPECT_EQ((std::vector<std::string>{"insert db.c", "insert db.c"}), Summaries(next));
    auto opened = lines_->WithMessage(base::Sprintf("Watching change stream from timestamp of %s.",
                                                    quarrogo::resumetoken::TimestampText(second)));
    ASSERT_EQ(1u, opened.size());
    // The default of false makes a log line without the field fail the check too.
    EXPECT_TRUE(opened[0].value("fromResumeToken", false));
  }
}

TEST_F(ReaderTest, ADamagedTokenEndsRunWithoutRetrying) {
  Start();
  Options o;
  // "zz" is not hexadecimal, so no time can be read from this token.
  o.ResumeToken = quarrogo::resumetoken::ResumeToken(RawOf(bson::D{{"_data", "zz"}}));
  auto reader = MakeReader(std::move(o));
  // Runs on the test's own thread with nobody receiving, which works because the error comes
  // before any hand-over.
  base::Error err = reader->Run(*ctx_, Now());
  ASSERT_TRUE(err);
  EXPECT_NE(std::string::npos,
            err.Message().find("got an error when getting a timestamp from the change stream "
                               "reader's resume token: "))
      << err.Message();
  EXPECT_FALSE(reader->EventBundleCh().Closed());
}

TEST_F(ReaderTest, AnIdleStreamSendsANoOpBundleAtOnceThenEveryTenSeconds) {
  Start("7.0.0", /*manual=*/true);
  const bson::Timestamp start = Now();
  auto reader = MakeReader();
  StartRun(*reader, start);
  // The 60 s are real time, since the plain context does not carry the manual clock; the reader's
  // idle time does not move while this waits.
  auto first = reader->EventBundleCh().RecvFor(base::Context(), std::chrono::seconds(60));
  ASSERT_TRUE(first && *first);
  ASSERT_EQ(1u, (*first)->size());
  EXPECT_TRUE((**first)[0].Events.empty());
  // The token is the whole purpose of a bundle without events: it gives the receiver a newer
  // position to resume from.
  EXPECT_FALSE((**first)[0].ResumeToken.IsEmpty());
  // The reader polls on without sending: a waiting send would stop its polls.
  const std::string poll = "Will not exit because no finishAt timestamp has been set.";
  const size_t polls = lines_->WithMessage(poll).size();
  // Three further polls after the first bundle show that the loop went round without stopping at a
  // send. The queue is unbuffered, so TryRecv would also have found a send that was waiting.
  ASSERT_TRUE(Eventually([&] { return lines_->WithMessage(poll).size() >= polls + 3; }));
  auto none = reader->EventBundleCh().TryRecv();
  EXPECT_FALSE(none);
  // Exactly maxIdleDuration, so the next no-op bundle is due without a longer wait.
  clock_.Advance(std::chrono::seconds(10));
  auto second = reader->EventBundleCh().RecvFor(base::Context(), std::chrono::seconds(60));
  ASSERT_TRUE(second && *second);
  EXPECT_TRUE((**second)[0].Events.empty());
  EXPECT_FALSE(reader->LastOpTime().Before((**second)[0].ResumeToken.Timestamp().first));
}

TEST_F(ReaderTest, AnIdleClusterReachesTheFinishTimeThroughTheNotes) {
  Start();
  lastop::Service notes(settings_, fortest::TraceLogger(lines_), Watcher());
  std::thread noting([&] { (void)notes.Run(*ctx_); });
  const bson::Timestamp start = Now();
  auto reader = MakeReader();
  // Set before the run starts, two seconds past the start time. The test writes no data after
  // start, so the run can end only if the stream's time moves on without data events.
  reader->Finish(bson::Timestamp{start.T + 2, 0});
  std::thread drain = Drain(*reader);
  base::Error err = reader->Run(*ctx_, start);
  drain.join();  // the queue is closed
  // ctx_ is still live, so the service has to be told to stop. Its thread is joined before the
  // service goes out of scope.
  notes.Shutdown();
  noting.join();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(reader->EventBundleCh().Closed());
  EXPECT_FALSE(reader->LastOpTime().Before(bson::Timestamp{start.T + 2, 0}));
}

TEST_F(ReaderTest, AnOversizedEventIsReadInOneBatchWithoutFullDocuments) {
  Start();
  const bson::Timestamp start = Now();
  // A document just under the limit: its event with the document is above it.
  const std::string big(16 * 1024 * 1024 - 100, 'x');
  // The string is 16777116 bytes long and the document 16777138, which leaves 78 bytes below the
  // 16 MiB limit of 16777216. The namespace, token and other fields of the event need more than
  // that.
  Cmd("db", tc::D({{"insert", tc::S("c")},
                   {"documents", tc::Arr({tc::Obj({{"_id", tc::I(1)}, {"s", tc::S(big)}})})}}));
  // These two show that nothing behind the large event is lost and that reading goes on after the
  // special batch.
  Insert("db", "c", 2);
  Insert("db", "c", 3);
  auto reader = MakeReader();
  StartRun(*reader, start);
  std::vector<Bundle> got = Collect(*reader, 4);
  EXPECT_EQ((std::vector<std::string>{"CollectionCreated db.c", "insert db.c", "insert db.c",
                                      "insert db.c"}),
            Summaries(got));
  EXPECT_EQ(1u, lines_
                    ->WithMessage("Got a BSONObjectTooLarge error while watching the change "
                                  "stream. Will redo one batch with the fullDocument field "
                                  "projected out.")
                    .size());
  // The line follows the batch's last bundle, so it may come just after the bundle is received.
  const std::string exiting = "Exiting change stream watching after processing one batch.";
  EXPECT_TRUE(Eventually([&] { return !lines_->WithMessage(exiting).empty(); }));
  EXPECT_EQ(1u, lines_->WithMessage(exiting).size());
  // At least one, not exactly one: the batch without full documents may also include the small
  // inserts, and then they are fetched in the same way.
  EXPECT_GE(lines_->WithMessage("On backfill, got new doc.").size(), 1u);
  ASSERT_EQ(4u, got.size());
  const auto* big_insert = dynamic_cast<const csevents::CRUDEvent*>(got[1].Events[0].get());
  ASSERT_NE(nullptr, big_insert);
  // A fetched document must not turn the event into a delete plus insert, as it does for an
  // update.
  EXPECT_EQ(csevents::CRUDType::Insert, big_insert->Type);
}

TEST_F(ReaderTest, AFailureInTheMiddleHandsNothingTwiceAndLosesNothing) {
  Start("7.0.0", /*manual=*/true);
  std::vector<Entry> include(1);
  // Takes the whole database, so both names of the rename below are inside and the check passes
  // once the failpoint is off.
  include[0].Database = "in";
  // Creates in.a before the start time, so the stream begins with the five inserts.
  Insert("in", "a", 100);
  const bson::Timestamp start = Now();
  for (int i = 1; i <= 5; ++i) Insert("in", "a", i);
  Cmd("admin", tc::D({{"renameCollection", tc::S("in.a")}, {"to", tc::S("in.b")}}));
  for (int i = 6; i <= 8; ++i) Insert("in", "b", i);
  // The traversal check of the rename fails once with an error the policy retries.
  ctx_->Failpoints()->EnableFailpoint("CheckFilterTraversal", nullptr, false,
                                      retryer::ErrRetryableForTest);
  Options o;
  o.NamespaceFilter = std::make_shared<namespacefilter::Filter>(include, std::vector<Entry>{});
  auto reader = MakeReader(std::move(o));
  StartRun(*reader, start);
  std::vector<Bundle> before = Collect(*reader, 5);
  // The failure hits the rename, the sixth event. Receiving all five before any retry shows that
  // bundles already gathered are handed over when a later event fails.
  EXPECT_EQ(5u, before.size());
  // The inserts went over before the failure returned; the reader now waits out its pause.
  ctx_->Failpoints()->DisableFailpoint("CheckFilterTraversal");
  // Started only after the failpoint is off. Until now the manual clock held the reader in its
  // retry pause; advancing it earlier would have let retries run into the same failure.
  AutoAdvance();
  // The rename and the three inserts behind it; an insert repeated after the reopening would
  // appear here first.
  std::vector<Bundle> after = Collect(*reader, 4);
  std::vector<std::string> all = Summaries(before);
  for (const std::string& s : Summaries(after)) all.push_back(s);
  EXPECT_EQ((std::vector<std::string>{"insert in.a", "insert in.a", "insert in.a", "insert in.a",
                                      "insert in.a", "CollectionRenamed in.a -> in.b",
                                      "insert in.b", "insert in.b", "insert in.b"}),
            all);
  std::vector<Bundle> every = before;
  for (Bundle& b : after) every.push_back(b);
  // The summaries of the inserts are identical and cannot reveal a repeat, so neighbouring bundles
  // must also differ in their resume tokens.
  for (size_t i = 1; i < every.size(); ++i) {
    EXPECT_FALSE(every[i - 1].ResumeToken.Equals(every[i].ResumeToken)) << i;
  }
}

TEST_F(ReaderTest, AKilledCursorLosesAndRepeatsNothing) {
  Start();
  const bson::Timestamp start = Now();
  for (int i = 1; i <= 3; ++i) Insert("db", "c", i);
  // The stream's first getMore finds its cursor gone.
  auto failed = fortest::FailCommand(cluster_.port, {"getMore"}, 1, 43);
  ASSERT_TRUE(failed) << failed.error().Message();
  auto reader = MakeReader();
  StartRun(*reader, start);
  // Four bundles, because the first insert also creates the collection.
  std::vector<Bundle> got = Collect(*reader, 4);
  // Written after the cursor failure has been dealt with or is under way, so the last three
  // inserts have to come through the reopened stream.
  for (int i = 4; i <= 6; ++i) Insert("db", "c", i);
  for (Bundle& b : Collect(*reader, 3)) got.push_back(std::move(b));
  std::vector<int32_t> ids;
  for (const Bundle& b : got) {
    // Index 0 is valid because Collect leaves out bundles without events. The creation is not a
    // CRUD event and is passed over below.
    const auto* c = dynamic_cast<const csevents::CRUDEvent*>(b.Events[0].get());
    if (c == nullptr) continue;
    bson::D key;
    ASSERT_FALSE(bson::Unmarshal(c->Key.Bytes(), key));
    // The collection is not sharded, so _id is the first field of the key.
    ids.push_back(*key[0].Value.As<int32_t>());
  }
  // Comparing the exact sequence catches a lost, a repeated and a reordered insert alike.
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4, 5, 6}), ids);
}

}  // namespace reader_test
}  // namespace verifier::csr
