// The post-commit change stream monitor against the in-process test cluster: a quiet source ends
// at the stop time, each kind of write after the commit time fails the commit, TTL deletes pass,
// unknown collections are a metadata error, the hidden flag turns it off, and a retried attempt
// reads again from the commit time.

#include "internal/tandry/changestreammonitor/monitor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "internal/tandry/util/dbtypes/test_support_test.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/label.h"
#include "testcluster/core/value.h"
#include "testcluster/core/values_for_test.h"

namespace tandry::changestreammonitor {
namespace monitor_test {

namespace tc = testcluster;
namespace bson = quarro::bson;
namespace le = shared::labelederror;
using util::dbtypes::testing::Json;
using util::dbtypes::testing::ToJson;

// Sets both retry limits to three seconds, which bounds how long a failing monitor can keep
// retrying in a test.
retry::Settings Quick() {
  retry::Settings s;
  s.RetryDurationLimit = s.LongRetryDurationLimit = std::chrono::seconds(3);
  s.useQuickRetryingForTest = true;
  return s;
}

// Gives each test a cluster with db.c holding _id 1 and 2, a commit time taken after those
// inserts, and an empty UUID map. Tests that delete and expect the collection to be known must
// call MapCollection first.
class MonitorTest : public util::dbtypes::testing::HandlesFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHandles("rs"));
    Write("db", tc::D({{"insert", tc::S("c")},
                       {"documents",
                        tc::Arr({tc::Obj({{"_id", tc::I(1)}}), tc::Obj({{"_id", tc::I(2)}})})}}));
    // Written after the seed documents, so a stream opened at this time does not see their
    // inserts. The note itself must not count as a change either, or the quiet-source test would
    // fail.
    commit_ = Write("admin", tc::D({{"appendOplogNote", tc::I(1)}, {"data", tc::Obj({})}}));
  }

  // Runs the command and returns the operationTime of its reply, or a zero timestamp after
  // recording a test failure.
  bson::Timestamp Write(const std::string& db, tc::Document cmd) {
    auto raw = Raw();
    EXPECT_TRUE(raw);
    if (!raw) return {};
    auto r = raw->Command(db, std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    const tc::Value* t = r->Get("operationTime");
    // The 64-bit value holds the seconds in its upper half and the increment in its lower half:
    // 0x0000000500000002 becomes {T:5 I:2}. A reply without operationTime gives {T:0 I:0}.
    const auto bits = t ? static_cast<uint64_t>(t->num) : 0;
    return {static_cast<uint32_t>(bits >> 32), static_cast<uint32_t>(bits & 0xffffffff)};
  }
  // db.c's collection UUID, from listCollections.
  quarrogo::uuid::UUID CollUUID() {
    auto raw = Raw();
    auto r = raw->Command(
        "db", tc::D({{"listCollections", tc::I(1)}, {"filter", tc::Obj({{"name", tc::S("c")}})}}));
    EXPECT_TRUE(r);
    // The name filter leaves db.c as the first item. The reference points into the reply r, which
    // has to live until the bytes are parsed.
    const std::string& bytes =
        r->Get("cursor")->doc.Get("firstBatch")->Items()[0]->doc.Get("info")->doc.Get("uuid")->str;
    auto uuid = quarrogo::uuid::ParseBinary(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(uuid);
    return uuid ? *uuid : quarrogo::uuid::UUID{};
  }
  // Takes the source UUID from the live collection, so that the entry is found for the events the
  // stream delivers. The destination UUID is a fixed value, as the monitor does not read it.
  void MapCollection(bool has_ttl) {
    auto entry = std::make_shared<globalstate::UUIDEntry>();
    entry->SrcUUID = CollUUID();
    entry->DstUUID = quarrogo::uuid::UUID::Parse("0f4e3f4a-5b6c-4d7e-8f90-a1b2c3d4e5f6").value();
    entry->DbName = "db";
    entry->SrcCollName = entry->DstCollName = "c";
    entry->HasTTLIndex = has_ttl;
    ASSERT_TRUE(uuidMap_->InsertCachedEntry(ctx_, entry));
  }
  // Runs one fresh monitor from commit_. Writes made in after_start fall between the commit time
  // and the stop time, since Cancel reads the latter only afterwards. Because commit_ stays as it
  // is, a second call in the same test reads the first call's writes again.
  LabeledError StartAndCancel(const std::function<void()>& after_start,
                              const tdcontext::C* ctx = nullptr) {
    const tdcontext::C& c = ctx != nullptr ? *ctx : ctx_;
    Monitor m(src_, Quick(), uuidMap_);
    m.Start(c, commit_, std::nullopt);
    after_start();
    return m.Cancel(c);
  }

  bson::Timestamp commit_;
  std::shared_ptr<globalstate::GlobalUUIDMap> uuidMap_ =
      std::make_shared<globalstate::GlobalUUIDMap>(retry::Settings{});
};

TEST_F(MonitorTest, AQuietSourceEndsOnceTheStreamReachesTheStopTime) {
  Monitor m(src_, Quick(), uuidMap_);
  EXPECT_EQ(m.String(), "change stream monitor");
  m.Start(ctx_, commit_, std::nullopt);
  ASSERT_FALSE(m.Cancel(ctx_));
  ASSERT_TRUE(m.CancelTsForTest());
  // The stop time must lie strictly after the commit time even though this test writes nothing in
  // between.
  EXPECT_TRUE(commit_.Before(*m.CancelTsForTest()));
  const std::string desc =
      base::Sprintf("change stream monitor on the source after {T:%d I:%d}", commit_.T, commit_.I);
  EXPECT_EQ(writer_->WithMessage("starting " + desc).size(), 1u);
  // This line is logged only in the stop-time branch of iterate, so one match shows the watch
  // ended there and not through an error.
  EXPECT_EQ(writer_
                ->WithMessage("Stopped watching " + desc +
                              " because resumeTokenTs is greater than cancelTs.")
                .size(),
            1u);
  // The stream opened at the commit time, one event per batch.
  Json agg = LastSent("aggregate");
  EXPECT_EQ(agg["pipeline"][0]["$changeStream"]["startAtOperationTime"]["$timestamp"]["t"],
            commit_.T);
  EXPECT_EQ(agg["pipeline"][0]["$changeStream"]["showExpandedEvents"], true);
  // The command is rendered as extended JSON, in which a 32-bit integer is an object holding a
  // string.
  EXPECT_EQ(agg["cursor"]["batchSize"], Json::parse(R"({"$numberInt":"1"})"));
  // A second Cancel keeps the first stop time and returns the same result.
  const bson::Timestamp first = *m.CancelTsForTest();
  // cancelTs_ is already set, so this call goes straight to waiting on the finished group.
  EXPECT_FALSE(m.Cancel(ctx_));
  EXPECT_TRUE(first.Equal(*m.CancelTsForTest()));
}

// Each case makes one write after a fresh commit time and expects the label, the operation name
// and the write's own time in the error.
TEST_F(MonitorTest, AnyWriteAfterTheCommitTimeFailsTheCommit) {
  struct Case {
    const char* name;
    const char* db;
    tc::Document cmd;
    const char* op;
  };
  const std::vector<Case> cases = {
      {"insert", "db",
       tc::D({{"insert", tc::S("c")}, {"documents", tc::Arr({tc::Obj({{"_id", tc::I(9)}})})}}),
       "insert"},
      {"update", "db",
       tc::D({{"update", tc::S("c")},
              {"updates",
               tc::Arr({tc::Obj({{"q", tc::Obj({{"_id", tc::I(1)}})},
                                 {"u", tc::Obj({{"$set", tc::Obj({{"x", tc::I(1)}})}})}})})}}),
       "update"},
      {"delete without a TTL index", "db",
       tc::D({{"delete", tc::S("c")},
              {"deletes",
               tc::Arr({tc::Obj({{"q", tc::Obj({{"_id", tc::I(2)}})}, {"limit", tc::I(1)}})})}}),
       "delete"},
      {"a DDL event", "db", tc::D({{"create", tc::S("made")}}), "create"},
  };
  // Needed for the delete case: without an entry it would end as a metadata error, and with a TTL
  // index it would be ignored.
  MapCollection(/*has_ttl=*/false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Moves the commit time past the previous case's write. Otherwise the update case would
    // already fail on the insert event.
    commit_ = Write("admin", tc::D({{"appendOplogNote", tc::I(1)}, {"data", tc::Obj({})}}));
    bson::Timestamp at;
    LabeledError err = StartAndCancel([&] { at = Write(c.db, c.cmd); });
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Labels().Contains(le::kChangeStreamMonitorTriggeredError)) << err.Message();
    // The expected text stops after "coll: " because the create case names another collection than
    // the others.
    EXPECT_NE(err.Message().find(base::Sprintf(
                  "the source cluster was modified after tandry started committing at {T:%d I:%d}; "
                  "saw `%s` event on { db: db, coll: ",
                  commit_.T, commit_.I, c.op)),
              std::string::npos)
        << err.Message();
    // at is the write's operationTime, which has to match the cluster time reported for the event.
    EXPECT_NE(err.Message().find(base::Sprintf(" at {T:%d I:%d}", at.T, at.I)), std::string::npos)
        << err.Message();
  }
}

TEST_F(MonitorTest, TTLDeletesPassAndUnknownCollectionsAreAMetadataError) {
  const tc::Document del =
      tc::D({{"delete", tc::S("c")},
             {"deletes",
              tc::Arr({tc::Obj({{"q", tc::Obj({{"_id", tc::I(1)}})}, {"limit", tc::I(1)}})})}});
  // The map is still empty, so the delete is parsed but finds no entry.
  LabeledError unknown = StartAndCancel([&] { Write("db", del); });
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown.Labels().Contains(le::kInvalidMetadataStateError)) << unknown.Message();
  EXPECT_NE(unknown.Message().find("get uuid entry from delete event"), std::string::npos);

  MapCollection(/*has_ttl=*/true);
  // commit_ has not moved, so this run meets the delete of _id 1 from the first run as well as its
  // own of _id 2. That makes two ignored deletes; the first run logged none, as it failed at the
  // entry lookup.
  LabeledError ttl = StartAndCancel([&] {
    Write("db", tc::D({{"delete", tc::S("c")},
                       {"deletes", tc::Arr({tc::Obj({{"q", tc::Obj({{"_id", tc::I(2)}})},
                                                     {"limit", tc::I(1)}})})}}));
  });
  EXPECT_FALSE(ttl) << ttl.Message();
  EXPECT_EQ(writer_->WithMessage("Ignoring delete from TTL namespace during commit.").size(), 2u)
      << "both deletes are read again from the commit time";
}

// The insert would fail an active monitor, so a result without error already shows that nothing
// was watching.
TEST_F(MonitorTest, TheHiddenFlagTurnsItOff) {
  const tdcontext::C off = ctx_.WithUpdatedHiddenFlags(
      [](tdcontext::HiddenFlagValues& f) { f.DisableCommitChangeStreamMonitor = true; });
  // Drops what was recorded before, so the checks for absent commands below cover this run alone.
  recorder_.Clear();
  LabeledError err = StartAndCancel(
      [&] {
        Write("db", tc::D({{"insert", tc::S("c")},
                           {"documents", tc::Arr({tc::Obj({{"_id", tc::I(7)}})})}}));
      },
      &off);
  EXPECT_FALSE(err);
  EXPECT_TRUE(recorder_.Named("aggregate").empty());
  // Cancel has to stay silent as well: it returns before it asks the source for a stop time.
  EXPECT_TRUE(recorder_.Named("appendOplogNote").empty());
}

TEST_F(MonitorTest, ARetriedAttemptReadsAgainFromTheCommitTime) {
  const tdcontext::C c = ctx_.WithNewFailpointsAndTestCh();
  // Fires after the first stream has opened and makes that attempt fail with an error that is
  // retried at once.
  c.EnableFailpoint(kStreamOpenedFailpoint, nullptr, false, retry::ErrRetryImmediately);
  recorder_.Clear();
  LabeledError err = StartAndCancel([] {}, &c);
  EXPECT_FALSE(err) << err.Message();
  std::vector<quarro::testing::Sent> aggs = recorder_.Named("aggregate");
  ASSERT_EQ(aggs.size(), 2u) << "the failed first attempt, then the retry";
  for (const quarro::testing::Sent& s : aggs) {
    // Compares the increment of the start time; the quiet-source test compares its seconds.
    EXPECT_EQ(
        ToJson(
            s.command)["pipeline"][0]["$changeStream"]["startAtOperationTime"]["$timestamp"]["i"],
        commit_.I);
  }
  // One closing line per opened stream, the one of the failed attempt included.
  EXPECT_EQ(writer_->WithMessage("change stream monitor is closing change stream.").size(), 2u);
}

}  // namespace monitor_test
}  // namespace tandry::changestreammonitor
