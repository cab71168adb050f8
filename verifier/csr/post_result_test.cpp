// The post-result guards against the in-process test cluster: which changes after the final time
// fail a result and which (TTL expiries, the destination's expiry changes) are tolerated, the
// metadata database guard, cancellation, opening and stream failures, and the TTL index cache.
// A tolerated change shows as the guard going on to fail at a later insert into db.sentinel.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-go/errgroup/errgroup.h"
#include "shared/vantordependencies/vantor_dependencies.h"
#include "verifier/clientutil/cluster_for_test.h"
#include "verifier/csr/reader.h"
#include "verifier/persistence/db_client.h"

namespace verifier::csr {
namespace post_result_test {

namespace bson = quarro::bson;
namespace fortest = clientutil::fortest;
namespace tc = testcluster;
using auditor::readerapi::CollectionStateView;
using quarrogo::clienttype::ClientType;
using quarrogo::resumetoken::TimestampText;
using quarrogo::uuid::UUID;

// The same state for every collection.
struct FixedStates final : auditor::readerapi::CollectionStates {
  // Set before the guard starts. Load ignores the UUID it is asked for, so this one view governs
  // db.c and db.sentinel alike.
  CollectionStateView view;
  CollectionStateView Load(const UUID&) const override { return view; }
};

// A marshalling failure is recorded with EXPECT, because a function that returns a value cannot
// use ASSERT; the caller then carries on with a Raw over no bytes.
bson::Raw RawOf(const bson::D& d) {
  auto bytes = bson::Marshal(d);
  EXPECT_TRUE(bytes) << bytes.error().Message();
  return bson::Raw(bson::SharedBytes(bytes ? *bytes : std::vector<uint8_t>{}));
}

// Subtype 4 is the BSON binary subtype for UUIDs.
bson::Binary UUIDValue(const UUID& u) {
  return bson::Binary{4, std::vector<uint8_t>(u.bytes().begin(), u.bytes().end())};
}

// Start builds one cluster with a client, a reader and an error group joined to it. The tests then
// write through Cmd and its wrappers, let a guard run in group_, and read the guard's verdict from
// group_->Wait(). The members are public because the table's lambdas are not members of the
// fixture.
class PostResultGuards : public ::testing::Test {
 public:  // the table cases drive the cluster through a reference to the fixture
  // Also called by hand between table cases, so it has to cope with a fixture on which nothing was
  // started. The order matters: cancel first so that running guards can end, then drop the group
  // that holds them, then the reader that started them, and disconnect the client they used last.
  void TearDown() override {
    // Start fills ctx_ after it has assigned cancel_, so a set ctx_ means there is a cancel
    // function to call.
    if (ctx_) cancel_(base::New("test ended"));
    group_.reset();
    reader_.reset();
    if (watcher_.RawClient()) (void)watcher_.RawClient()->Disconnect(base::Context());
  }

  // A failed ASSERT in here returns from Start but does not stop the calling test. The defaults
  // give a 7.0.0 cluster, no TTL index verification and no UUID map.
  void Start(const ClientType& side, std::string version = "7.0.0", bool ttl_verification = false,
             std::optional<NamespaceUUIDMap> uuid_map = std::nullopt) {
    auto started = fortest::Start(0, version);
    ASSERT_TRUE(started) << started.error().Message();
    cluster_ = std::move(*started);
    vsettings::Settings s;
    // Caps retrying at 20 seconds, so that a test whose stream keeps failing still comes to an
    // end.
    s.RetryDurationLimit = s.LongRetryDurationLimit = std::chrono::seconds(20);
    s.EnableTTLIndexVerification = ttl_verification;
    s.Failpoints = quarrogo::failpoints::New(fortest::TraceLogger(lines_).CoreLogger());
    settings_ = vsettings::New(s);
    // The client is created under a context of its own rather than under ctx_, so cancel_ ends the
    // guards and leaves the client to be disconnected separately.
    const vcontext::Context plain = vcontext::Wrap(base::Context()).WithSettings(settings_);
    auto [client, err] =
        watcher::NewClient(plain, fortest::TraceLogger(lines_), cluster_.uri, side);
    ASSERT_FALSE(err) << err.Message();
    watcher_ = std::move(client);
    Options o;
    o.Logger = fortest::TraceLogger(lines_);
    // The fixture keeps its own handle as well, for UUIDOf, for the metadata DBClient and for the
    // disconnect in TearDown.
    o.WatcherClient = watcher_;
    o.ClientType = side;
    o.UUIDMap = std::move(uuid_map);
    o.ShardKeyMap = std::make_shared<ShardKeyPatterns>();
    o.NamespaceFilter = std::make_shared<namespacefilter::Filter>();
    o.Settings = settings_;
    reader_ = New(std::move(o));
    // The contexts form a chain: base_ctx is ended by cancel_, the group's context derives from
    // it, and ctx_ wraps the group's. Guards given ctx_ therefore stop both on cancel_ and when
    // the group ends its context after a task has failed.
    auto [base_ctx, cancel] = base::WithCancelCause(base::Context());
    cancel_ = cancel;
    auto [group, gctx] = quarrogo::errgroup::WithContext(base_ctx, eventlog::Logger());
    group_ = std::move(group);
    gctx_ = gctx;
    ctx_.emplace(vcontext::Wrap(gctx_.Context()).WithSettings(settings_));
  }

  // Runs a command on the cluster directly, not through the client under test. Failures are
  // recorded with EXPECT and the test goes on; if there was no reply at all the result is an empty
  // document, which OpTime turns into a zero timestamp.
  tc::Document Cmd(std::string_view db, tc::Document command) {
    auto reply = fortest::Raw(cluster_.port, db, std::move(command));
    EXPECT_TRUE(reply) << reply.error().Message();
    if (!reply) return tc::Document();
    const tc::Value* ok = reply->Get("ok");
    EXPECT_TRUE(ok != nullptr && ok->AsDouble() != 0) << "command failed";
    return *reply;
  }
  // The operation time arrives as one 64-bit number with the seconds in the upper half and the
  // increment in the lower: (101 << 32) | 2 becomes {101, 2}. A reply without the field gives {0,
  // 0}.
  static bson::Timestamp OpTime(const tc::Document& reply) {
    const tc::Value* v = reply.Get("operationTime");
    if (v == nullptr) return {};
    const auto bits = static_cast<uint64_t>(v->num);
    return bson::Timestamp{static_cast<uint32_t>(bits >> 32), static_cast<uint32_t>(bits)};
  }
  // Appending an oplog note moves the cluster's time on without changing a collection. The
  // returned time thus lies after the set-up writes, and the note is no change that a guard would
  // report.
  bson::Timestamp Now() {
    return OpTime(Cmd("admin", tc::D({{"appendOplogNote", tc::I(1)},
                                      {"data", tc::Obj({{"test", tc::S("now")}})}})));
  }
  // The returned operation time is that of the insert itself, so tests compare it directly with
  // the time the guard prints for the event.
  bson::Timestamp Insert(std::string_view db, std::string_view coll, int id) {
    return OpTime(Cmd(db, tc::D({{"insert", tc::S(coll)},
                                 {"documents", tc::Arr({tc::Obj({{"_id", tc::I(id)}})})}})));
  }
  // Works on database "db" and removes at most the one document with this _id, which gives a
  // single delete event.
  bson::Timestamp Delete(std::string_view coll, int id) {
    return OpTime(
        Cmd("db", tc::D({{"delete", tc::S(coll)},
                         {"deletes", tc::Arr({tc::Obj({{"q", tc::Obj({{"_id", tc::I(id)}})},
                                                       {"limit", tc::I(1)}})})}})));
  }
  // The index name ts_1 is what the collMod cases refer to. Documents from Insert have no ts
  // field, so this index expires none of them, and the deletes a guard sees are those the test
  // makes.
  void TTLIndex(std::string_view coll) {
    Cmd("db", tc::D({{"createIndexes", tc::S(coll)},
                     {"indexes", tc::Arr({tc::Obj({{"key", tc::Obj({{"ts", tc::I(1)}})},
                                                   {"name", tc::S("ts_1")},
                                                   {"expireAfterSeconds", tc::I(3600)}})})}}));
  }
  // Asks the cluster through the client for the UUID the collection really has. If there is not
  // exactly one match with a UUID, the failure is recorded and the zero UUID returned.
  UUID UUIDOf(std::string_view db, std::string_view coll) {
    auto specs = watcher_->Database(std::string(db))
                     .ListCollectionSpecifications(
                         base::Context(),
                         base::reflect::Value::OfConst(bson::D{{"name", std::string(coll)}}));
    EXPECT_TRUE(specs && specs->size() == 1 && (*specs)[0].UUID);
    if (!specs || specs->size() != 1 || !(*specs)[0].UUID) return UUID();
    auto u = quarrogo::uuid::ParseBinary((*specs)[0].UUID->Data);
    return u ? *u : UUID();
  }
  // Counts from the last lines_->Clear(), so a test clears the log just before the part whose
  // listings it wants to count.
  size_t IndexListings() const {
    return lines_->ForCommand("Command started.", "listIndexes").size();
  }

  // "<side>.ErrorOnChangeEventsAfterClusterTime: error while watching ...: <the change>".
  std::string ChangeError(const ClientType& side, bson::Timestamp ts, const std::string& op,
                          const std::string& ns, const UUID& uuid, bson::Timestamp at) {
    // Two times go into the text: ts is the final time the guard was given, and at is the time of
    // the event that broke it. Swapping them at a call would still compile.
    return side.String() +
           ".ErrorOnChangeEventsAfterClusterTime: error while watching for change stream events: " +
           shared::vantordependencies::ClusterModifiedPostResultErrStr(side, ts) + "; saw `" + op +
           "` event on " + ns + " (" + uuid.String() + ") at " + TimestampText(at);
  }

  fortest::StartedCluster cluster_;
  // Collects what the client, the reader and the failpoints log. It outlives a single Start, which
  // is why the table test clears it between cases.
  std::shared_ptr<fortest::LogLines> lines_ = std::make_shared<fortest::LogLines>();
  vsettings::Settings settings_;
  watcher::Client watcher_;
  std::unique_ptr<Reader> reader_;
  base::CancelFunc cancel_;
  std::unique_ptr<quarrogo::errgroup::Group> group_;
  quarrogo::contextplus::C gctx_;
  // Empty until Start has run nearly to its end; handed to the guards and to the direct event
  // handler.
  std::optional<vcontext::Context> ctx_;
};

// Each case runs on a cluster of its own: set up, take the final time, start the guard, make the
// change, insert into the sentinel and wait. The sentinel insert is made in every case, so Wait
// returns even when the change is tolerated, and the event named in the error tells which of the
// two ended the guard.
TEST_F(PostResultGuards, ChangesAfterTheFinalTimeFailTheResultUnlessTolerated) {
  struct Case {
    std::string name;
    ClientType side = quarrogo::clienttype::Source;
    bool ttl_verification = false;
    CollectionStateView state;
    std::function<void(PostResultGuards&)> before;  // ahead of the final time
    // The change after the final time; the time of the event it should fail with.
    std::function<bson::Timestamp(PostResultGuards&)> change;
    std::string want_op;  // empty: tolerated (the guard fails at the sentinel insert)
    // How many listIndexes commands the guard may send. Cases that leave it out expect 0, which
    // holds them to deciding without asking the cluster.
    size_t want_listings = 0;
  };
  // Two documents, because one of the cases deletes both.
  auto seed = [](PostResultGuards& t) {
    t.Insert("db", "c", 1);
    t.Insert("db", "c", 2);
  };
  auto delete_one = [](PostResultGuards& t) { return t.Delete("c", 1); };
  // The index document is captured by value, since the returned lambda runs long after the
  // argument has gone.
  auto expiry_mod = [](tc::Document index) {
    return [index](PostResultGuards& t) {
      return OpTime(
          t.Cmd("db", tc::D({{"collMod", tc::S("c")}, {"index", tc::Value::Doc(index)}})));
    };
  };
  // The index exists before the final time, so creating it is no change for the guard, and the
  // later collMod has something to modify.
  const auto ttl_before = [seed](PostResultGuards& t) {
    seed(t);
    t.TTLIndex("c");
  };
  // With verification off, the state decides on deletes: "ignored" with TTLCollectionType and
  // "stream hashing" with TTLIndexType are tolerated, while "stream hashing" with
  // TTLCollectionType is not. With verification on, the collection's real indexes decide instead:
  // an empty type set passes because a TTL index exists, and the "ignored" TTL state that passed
  // before now fails because none does. The last case shows that a state which excuses deletes
  // does not excuse an insert.
  const std::vector<Case> cases = {
      {"a TTL collection's delete",
       quarrogo::clienttype::Source,
       false,
       {"ignored", {"TTLCollectionType"}},
       seed,
       delete_one,
       ""},
      {"a verified collection's delete",
       quarrogo::clienttype::Source,
       false,
       {"stream hashing", {}},
       seed,
       delete_one,
       "delete"},
      {"a TTL collection's delete while not skipped",
       quarrogo::clienttype::Source,
       false,
       {"stream hashing", {"TTLCollectionType"}},
       seed,
       delete_one,
       "delete"},
      {"a TTL-indexed delete while hashing",
       quarrogo::clienttype::Destination,
       false,
       {"stream hashing", {"TTLIndexType"}},
       seed,
       delete_one,
       ""},
      {"TTL verification: two deletes, one listing",
       quarrogo::clienttype::Source,
       true,
       {"stream hashing", {}},
       ttl_before,
       [](PostResultGuards& t) {
         // Both deletes raise the question whether db.c has a TTL index. One expected listing
         // means the second delete is answered from the cache.
         t.Delete("c", 1);
         t.Delete("c", 2);
         // No time is needed here: a tolerated case is checked against the time of the sentinel
         // insert.
         return bson::Timestamp{};
       },
       "",
       1},
      {"TTL verification without a TTL index",
       quarrogo::clienttype::Source,
       true,
       {"ignored", {"TTLCollectionType"}},
       seed,
       delete_one,
       "delete",
       1},
      {"a destination expiry change",
       quarrogo::clienttype::Destination,
       false,
       {},
       ttl_before,
       expiry_mod(tc::D({{"name", tc::S("ts_1")}, {"expireAfterSeconds", tc::I(60)}})),
       ""},
      {"an expiry change that also hides",
       quarrogo::clienttype::Destination,
       false,
       {},
       ttl_before,
       expiry_mod(tc::D({{"name", tc::S("ts_1")},
                         {"expireAfterSeconds", tc::I(60)},
                         {"hidden", tc::Value::Bool(true)}})),
       "modify"},
      {"a source expiry change",
       quarrogo::clienttype::Source,
       false,
       {},
       ttl_before,
       expiry_mod(tc::D({{"name", tc::S("ts_1")}, {"expireAfterSeconds", tc::I(60)}})),
       "modify"},
      {"an insert",
       quarrogo::clienttype::Destination,
       false,
       {"ignored", {"TTLCollectionType"}},
       seed,
       [](PostResultGuards& t) { return t.Insert("db", "c", 3); },
       "insert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest calls TearDown once per test, not per case, so the previous case's guard, reader and
    // client are removed here before Start replaces them.
    TearDown();
    lines_->Clear();
    Start(c.side, "7.0.0", c.ttl_verification);
    c.before(*this);
    // Read before the change, and before the log is cleared, so the lookup leaves no trace in what
    // is counted.
    const UUID uuid = UUIDOf("db", "c");
    // Inserting into a missing collection creates it, and that creation would itself be a change
    // after the final time. Creating the sentinel ahead leaves its insert as the one event it
    // causes.
    Cmd("db", tc::D({{"create", tc::S("sentinel")}}));
    const bson::Timestamp ts = Now();
    FixedStates states;
    states.view = c.state;
    // Drops what the set-up logged, so that IndexListings counts the guard's own commands.
    lines_->Clear();
    // A null return means the stream is open and the guard is running in the group. Whatever it
    // finds later comes out of Wait, not from this call.
    ASSERT_FALSE(reader_->ErrorOnChangeEventsAfterClusterTime(*ctx_, *group_, ts, states));
    const bson::Timestamp at = c.change(*this);
    const bson::Timestamp sentinel_at = Insert("db", "sentinel", 1);
    // Blocks until the guard has ended and returns its error.
    base::Error err = group_->Wait();
    ASSERT_TRUE(err);
    if (c.want_op.empty()) {
      // The change precedes the sentinel insert in the stream, so an error that names the sentinel
      // shows the guard went past the change.
      EXPECT_EQ(
          ChangeError(c.side, ts, "insert", "db.sentinel", UUIDOf("db", "sentinel"), sentinel_at),
          err.Message());
    } else {
      // The full text is compared, including the collection's UUID and the event's time, so the
      // guard must have stopped at the change itself and not at the sentinel behind it.
      EXPECT_EQ(ChangeError(c.side, ts, c.want_op, "db.c", uuid, at), err.Message());
    }
    // Checked after Wait, when the guard has ended and can send no further listing.
    EXPECT_EQ(c.want_listings, IndexListings());
  }
}

// A 5.0 server's change events do not carry the collection's UUID, so the reader has to look it up
// by namespace in the map from its options.
TEST_F(PostResultGuards, APreSixSourceTakesTheUUIDFromTheMap) {
  // Freshly made UUIDs, unrelated to those the cluster gave its collections. The sentinel's can
  // therefore reach the error message by way of the map alone.
  const UUID mapped = UUID::New();
  const UUID sentinel = UUID::New();
  Start(quarrogo::clienttype::Source, "5.0.0", false,
        NamespaceUUIDMap{{"db.c", mapped}, {"db.sentinel", sentinel}});
  Insert("db", "c", 1);
  Cmd("db", tc::D({{"create", tc::S("sentinel")}}));
  const bson::Timestamp ts = Now();
  FixedStates states;
  states.view = {"ignored", {"TTLCollectionType"}};
  ASSERT_FALSE(reader_->ErrorOnChangeEventsAfterClusterTime(*ctx_, *group_, ts, states));
  Delete("c", 1);  // tolerated through the mapped UUID
  const bson::Timestamp at = Insert("db", "sentinel", 1);
  base::Error err = group_->Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(ChangeError(quarrogo::clienttype::Source, ts, "insert", "db.sentinel", sentinel, at),
            err.Message());
}

// The events are built by hand and passed straight to the handler, without a stream or a group, to
// reach forms that a real collMod cannot produce. The destination side is used because that is
// where an expiry change can be tolerated.
TEST_F(PostResultGuards, EventFormsNoServerSends) {
  Start(quarrogo::clienttype::Destination);
  const UUID uuid = UUID::New();
  // Earlier than the {101, 2} and {101, 3} of the events below, so each of them counts as a change
  // after the final time.
  const bson::Timestamp ts{100, 1};
  auto modify = [&](bson::D desc) {
    return RawOf(bson::D{{"_id", bson::D{{"_data", std::string("00")}}},
                         {"operationType", std::string("modify")},
                         {"clusterTime", bson::Timestamp{101, 2}},
                         {"ns", bson::D{{"db", std::string("db")}, {"coll", std::string("c")}}},
                         {"collectionUUID", UUIDValue(uuid)},
                         {"operationDescription", std::move(desc)}});
  };
  // Lacks the "destination.ErrorOnChangeEventsAfterClusterTime" label that ChangeError puts in
  // front, because the handler is called directly.
  const std::string modified = shared::vantordependencies::ClusterModifiedPostResultErrStr(
                                   quarrogo::clienttype::Destination, ts) +
                               "; saw `modify` event on db.c (" + uuid.String() +
                               ") at {T:101 I:2}";
  struct Case {
    std::string name;
    bson::Raw event;
    std::string want;  // empty: tolerated
  };
  // Three outcomes are told apart. An index that is no document is a parse error; a string expiry
  // is readable but no number, so the event counts as an ordinary modify and fails the result; and
  // 60.5 is a number, so it is tolerated as an expiry change. An event without collectionUUID is
  // still reported, with the zero UUID in the text.
  const std::vector<Case> cases = {
      {"index is no document", modify(bson::D{{"index", std::string("ts_1")}}),
       "error reading the change stream during post-result event processing: failed to parse "
       "CollMod operation description (database: db, collection: c, collectionUUID: " +
           uuid.String() + "): index value is not a valid document"},
      {"an expiry as a string",
       modify(bson::D{{"index", bson::D{{"name", std::string("ts_1")},
                                        {"expireAfterSeconds", std::string("60")}}}}),
       modified},
      {"an expiry as a double",
       modify(bson::D{
           {"index", bson::D{{"name", std::string("ts_1")}, {"expireAfterSeconds", 60.5}}}}),
       ""},
      {"a view's create has no UUID",
       RawOf(bson::D{{"_id", bson::D{{"_data", std::string("00")}}},
                     {"operationType", std::string("create")},
                     {"clusterTime", bson::Timestamp{101, 3}},
                     {"ns", bson::D{{"db", std::string("db")}, {"coll", std::string("v")}}},
                     {"operationDescription", bson::D{{"viewOn", std::string("c")}}}}),
       shared::vantordependencies::ClusterModifiedPostResultErrStr(
           quarrogo::clienttype::Destination, ts) +
           "; saw `create` event on db.v (00000000-0000-0000-0000-000000000000) at {T:101 I:3}"},
  };
  FixedStates states;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = reader_->HandlePostResultEventForTest(*ctx_, c.event, ts, states);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(c.want, err.Message());
    }
  }
}

// Needs no cluster, so Start is never called and TearDown finds nothing to cancel.
TEST_F(PostResultGuards, ExpiriesAreReadFromAnyNumberWithinRange) {
  // The expected value is nullopt where the description is valid but holds no usable expiry, which
  // is different from an error.
  struct Case {
    bson::D index;
    std::optional<int32_t> want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Numbers of other types are brought into the int32 range: 1 << 40 is 1099511627776 and becomes
  // INT32_MAX, its negative INT32_MIN, and 1e300 INT32_MAX. Fractions are cut towards zero, so
  // -7.9 gives -7 and not -8, and NaN gives 0. The order of the fields does not matter, but the
  // name must be present, and a boolean is not taken for a number.
  const std::vector<Case> cases = {
      {{{"name", std::string("a")}, {"expireAfterSeconds", int32_t{60}}}, 60},
      {{{"expireAfterSeconds", int64_t{1} << 40}, {"name", std::string("a")}}, INT32_MAX},
      {{{"name", std::string("a")}, {"expireAfterSeconds", int64_t{-(int64_t{1} << 40)}}},
       INT32_MIN},
      {{{"name", std::string("a")}, {"expireAfterSeconds", -7.9}}, -7},
      {{{"name", std::string("a")}, {"expireAfterSeconds", 1e300}}, INT32_MAX},
      {{{"name", std::string("a")}, {"expireAfterSeconds", nan}}, 0},
      {{{"name", std::string("a")}, {"expireAfterSeconds", true}}, std::nullopt},
      {{{"expireAfterSeconds", int32_t{60}}}, std::nullopt},
      {{{"name", std::string("a")}, {"hidden", true}}, std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto got = extractExpireAfterSeconds(RawOf(bson::D{{"index", cases[i].index}}));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(cases[i].want, *got);
  }
  // Only a description of exactly the one `index` element carries an expiry.
  auto two = extractExpireAfterSeconds(
      RawOf(bson::D{{"index", bson::D{{"name", std::string("a")}, {"expireAfterSeconds", 1}}},
                    {"validationLevel", std::string("off")}}));
  // A second element is no error either: the call succeeds and reports that there is no expiry.
  ASSERT_TRUE(two);
  EXPECT_EQ(std::nullopt, *two);
}

TEST_F(PostResultGuards, AnInsertIntoTheMetadataDatabaseFailsTheMetadataGuard) {
  Start(quarrogo::clienttype::Destination);
  // Uses the same client and side as the reader; DBName() gives the database that the guard
  // watches.
  persistence::DBClient db(fortest::TraceLogger(lines_), watcher_.RawClient(),
                           quarrogo::clienttype::Destination, watcher_.Version(), settings_);
  // Created before the final time for the same reason as the sentinel: the insert below must be
  // the first event the guard sees.
  Cmd(db.DBName(), tc::D({{"create", tc::S("x")}}));
  const bson::Timestamp ts = Now();
  ASSERT_FALSE(reader_->ErrorOnChangeEventsOnMetadataDB(*ctx_, *group_, ts, db));
  Insert("db", "c", 1);  // another database: not watched by this guard
  const bson::Timestamp at = Insert(db.DBName(), "x", 1);
  base::Error err = group_->Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(
      "destination.ErrorOnChangeEventsOnMetadataDB: error while watching for change stream "
      "events on the metadata database: verifier metadata db was modified while analyzing "
      "result; saw `insert` event on " +
          db.DBName() + ".x at " + TimestampText(at),
      err.Message());
  // The typed error sits beneath the guard's label, and As has to find it through that wrapping,
  // so that callers can read the operation and the time without taking the message apart.
  const auto* typed = base::As<metadataDBModifiedError>(err);
  ASSERT_NE(nullptr, typed);
  EXPECT_EQ("insert", typed->OpType());
  EXPECT_EQ(at, typed->ClusterTime());
}

// Both guards share one group and one final time, so a single cancel must end them together.
TEST_F(PostResultGuards, CancellingTheGroupEndsBothGuardsWithoutError) {
  Start(quarrogo::clienttype::Source);
  persistence::DBClient db(fortest::TraceLogger(lines_), watcher_.RawClient(),
                           quarrogo::clienttype::Source, watcher_.Version(), settings_);
  FixedStates states;
  const bson::Timestamp ts = Now();
  ASSERT_FALSE(reader_->ErrorOnChangeEventsAfterClusterTime(*ctx_, *group_, ts, states));
  ASSERT_FALSE(reader_->ErrorOnChangeEventsOnMetadataDB(*ctx_, *group_, ts, db));
  // Compared as an ordered list, in the order in which the two guards were started.
  const std::vector<std::string> both = {"source.ErrorOnChangeEventsAfterClusterTime",
                                         "source.ErrorOnChangeEventsOnMetadataDB"};
  // Waits up to 2000 times 5 ms, about 10 seconds, until both guards are running, so that the
  // cancel meets them at work and not before they have begun.
  for (int i = 0; i < 2000 && group_->RunningForTest() != both; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(both, group_->RunningForTest());
  cancel_(base::New("result done"));
  // Cancellation is the normal way to end a guard once the result is done, so the group must
  // report no error.
  EXPECT_FALSE(group_->Wait());
  // One message from the cluster-time guard and one from the metadata guard make the 2.
  EXPECT_EQ(2u, lines_->WithMessage(
                          "Stopped watching " +
                          base::Sprintf("change stream on the source after %s", TimestampText(ts)) +
                          " because the context was canceled.")
                        .size() +
                    lines_
                        ->WithMessage(base::Sprintf(
                            "Stopped watching change stream on metadata database %#q after %s "
                            "because the context was canceled.",
                            db.DBName(), TimestampText(ts)))
                        .size());
}

TEST_F(PostResultGuards, OpeningAndStreamFailures) {
  Start(quarrogo::clienttype::Source);
  FixedStates states;
  const bson::Timestamp ts = Now();
  // A refused open is returned, labelled, and starts nothing.
  ASSERT_TRUE(fortest::FailCommand(cluster_.port, {"aggregate"}, 1, 2));
  base::Error open = reader_->ErrorOnChangeEventsAfterClusterTime(*ctx_, *group_, ts, states);
  ASSERT_TRUE(open);
  // Position 0 means that the message has to begin with this label.
  EXPECT_EQ(0u, open.Message().find("failed to open change stream on the source after " +
                                    TimestampText(ts)))
      << open.Message();
  EXPECT_TRUE(group_->RunningForTest().empty());
  // A stream that fails for good ends the guard with the failure, labelled with the stream.
  ASSERT_FALSE(reader_->ErrorOnChangeEventsAfterClusterTime(*ctx_, *group_, ts, states));
  // Set after the guard has opened its stream, and aimed at getMore, so it is the reading that
  // fails here and not the opening.
  ASSERT_TRUE(fortest::FailCommand(cluster_.port, {"getMore"}, 100, 2));
  base::Error err = group_->Wait();
  ASSERT_TRUE(err);
  // Searched for anywhere in the message, since an error that comes through the group has the
  // guard's own label in front.
  EXPECT_NE(std::string::npos, err.Message().find("failed to get next from change stream on the "
                                                  "source after " +
                                                  TimestampText(ts)))
      << err.Message();
}

// A listing that failed says nothing about the collection's indexes. Were it remembered, later
// deletes would be judged by an answer nobody gave.
TEST_F(PostResultGuards, AFailedIndexListingIsNotCached) {
  Start(quarrogo::clienttype::Source, "7.0.0", /*ttl_verification=*/true);
  Insert("db", "c", 1);
  TTLIndex("c");
  const UUID uuid = UUIDOf("db", "c");
  // One delete event, handled three times below, at {101, 2} and so after the final time {100, 1}.
  const bson::Raw del =
      RawOf(bson::D{{"_id", bson::D{{"_data", std::string("00")}}},
                    {"operationType", std::string("delete")},
                    {"clusterTime", bson::Timestamp{101, 2}},
                    {"ns", bson::D{{"db", std::string("db")}, {"coll", std::string("c")}}},
                    {"collectionUUID", UUIDValue(uuid)},
                    {"documentKey", bson::D{{"_id", int32_t{1}}}}});
  // The view stays empty, so nothing in the state excuses the delete; the TTL index found by the
  // listing has to.
  FixedStates states;
  lines_->Clear();
  ASSERT_TRUE(fortest::FailCommand(cluster_.port, {"listIndexes"}, 1, 2));
  base::Error failed = reader_->HandlePostResultEventForTest(*ctx_, del, {100, 1}, states);
  ASSERT_TRUE(failed);
  EXPECT_EQ(0u, failed.Message().find("error reading the change stream during post-result event "
                                      "processing: failed to retrieve if collection db.c has any "
                                      "TTL indexes: failed to list indexes for a collection"))
      << failed.Message();
  // The failed listing is used up, so this event lists the indexes again, finds ts_1 and is
  // tolerated. The same event after it must be answered from the cache.
  EXPECT_FALSE(reader_->HandlePostResultEventForTest(*ctx_, del, {100, 1}, states));
  EXPECT_FALSE(reader_->HandlePostResultEventForTest(*ctx_, del, {100, 1}, states));
  // The failed listing and the successful one. A cached failure would have given 1, and no caching
  // at all 3.
  EXPECT_EQ(2u, IndexListings());
}

}  // namespace post_result_test
}  // namespace verifier::csr
