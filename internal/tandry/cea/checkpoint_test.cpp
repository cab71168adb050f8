// Checkpoints: skipped passes, overlapping periodic passes behind a busy processor, keys, the
// failpoint and a failed write, the resume information written to an in-process test cluster,
// and a randomized run checking that every persisted token covers only applied events and that
// persisted tokens never go back.

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "internal/tandry/cea/cea_fakes_for_test.h"
#include "internal/tandry/cea/dispatcher.h"
#include "internal/tandry/util/dbtypes/test_support_test.h"

// Cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tandry::cea {
namespace checkpoint_test {

using testing::EventSpec;
using testing::Eventually;
using testing::Group;

// The helpers find checkpoint activity by matching the exact text of log messages captured in
// root_.writer, so rewording a message in the dispatcher makes these counts come back empty. Time
// is driven by the test through root_.clock: call Idle first, so that the periodic loop and the
// processors have armed their timers, then Tick. A timer armed after the advance would wait for
// the next one.
class Checkpoint : public ::testing::Test {
 protected:
  // The periodic loop's sleep plus one flush timer per processor.
  bool Idle(size_t processors) { return root_.clock.WaitForTimers(processors + 1); }
  // One second equals the checkpointIntervalSec of 1 that the tests using Tick set, so one call
  // makes one periodic pass due.
  void Tick() { root_.clock.Advance(std::chrono::seconds(1)); }
  // Joins type and reason as "type: reason", in log order, so a test can tell a skipped periodic
  // pass from a skipped final or foreground one.
  std::vector<std::string> SkipReasons() {
    std::vector<std::string> out;
    for (const auto& l : root_.writer->WithMessage("Skipping checkpoint.")) {
      out.push_back(l.value("checkpointType", "") + ": " + l.value("skipReason", ""));
    }
    return out;
  }
  // A line without a barrierKey yields -1, which no expected key equals, so a missing field shows
  // up as a mismatch instead of being dropped.
  std::vector<int64_t> BarrierKeys() {
    std::vector<int64_t> out;
    for (const auto& l : root_.writer->WithMessage(
             "Adding checkpoint boundary barrier to the checkpoint boundary barriers map.")) {
      out.push_back(l.value("barrierKey", int64_t{-1}));
    }
    return out;
  }
  // Counts log lines, not distinct tokens: two passes that write the same token count twice.
  size_t Writes() {
    return root_.writer->WithMessage("Persisting change stream resume info.").size();
  }

  testing::Root root_;
};

// Four periodic passes run here: skipped, written (token 1), skipped, written (token 5). The
// checkpoint on Join is skipped as well, which leaves three skips, two writes and two barrier
// keys.
TEST_F(Checkpoint, SkipsWhenNothingNewWasPassedOn) {
  auto g = std::make_unique<Group>(root_.ctx,
                                   Group::Options{.processors = 2, .checkpointIntervalSec = 1});
  g->Start();
  {
    SCOPED_TRACE("nothing dispatched");
    // With two processors this waits for three timers. Ticking earlier could advance the clock
    // before the loop sleeps, and the expected pass would not come.
    ASSERT_TRUE(Idle(2));
    Tick();
    ASSERT_TRUE(Eventually([&] { return SkipReasons().size() == 1; }));
    EXPECT_EQ(SkipReasons()[0], "periodicBackground: No payload is stored.");
  }
  {
    SCOPED_TRACE("a pass persists the insert; the next one finds it persisted");
    g->Send(EventSpec{.seq = 1, .doc = 1});
    // An empty reader only shows that the insert was taken. The next wait is needed too, because a
    // pass that runs before the dispatcher has recorded the payload would be skipped with nothing
    // stored.
    ASSERT_TRUE(Eventually([&] { return g->reader->Len() == 0; }));
    ASSERT_TRUE(Eventually([&] { return g->dispatcher->LastSeenPayloadForTest() != nullptr; }));
    ASSERT_TRUE(Idle(2));
    Tick();
    ASSERT_TRUE(Eventually([&] { return g->PersistedSeq() == 1; }));
    // Waiting for the barrier to go as well as for the token lets the first pass finish before the
    // clock moves again; otherwise the next pass might not find the payload persisted.
    ASSERT_TRUE(Eventually([&] { return g->barriers->Len() == 0; }));
    ASSERT_TRUE(Idle(2));
    Tick();
    ASSERT_TRUE(Eventually([&] { return SkipReasons().size() == 2; }));
    EXPECT_EQ(SkipReasons()[1], "periodicBackground: Stored payload was already persisted.");
  }
  {
    SCOPED_TRACE("a resume-info payload gives the next pass a token to write");
    g->Send(std::make_shared<const payload::UpdateResumeInfo>(
        quarrogo::resumetoken::ResumeToken(
            testing::DocBuilder().Str("_data", testing::TokenData(5)).Raw()),
        quarro::bson::Timestamp{1005, 1}));
    ASSERT_TRUE(Eventually([&] { return g->reader->Len() == 0; }));
    // After the insert was persisted, both accessors return the same payload, so a difference
    // means that the resume-info payload has been seen.
    ASSERT_TRUE(Eventually([&] {
      return g->dispatcher->LastSeenPayloadForTest() !=
             g->dispatcher->LastPersistedPayloadForTest();
    }));
    ASSERT_TRUE(Idle(2));
    Tick();
    ASSERT_TRUE(Eventually([&] { return g->PersistedSeq() == 5 && g->barriers->Len() == 0; }));
    // The timestamp comes from the payload itself; its seconds follow the 1000 + sequence number
    // pattern that the other tests expect of events.
    EXPECT_EQ(g->Info(0).LastEventTs, (quarro::bson::Timestamp{1005, 1}));
  }
  g->Join();
  EXPECT_FALSE(g->dispatcherErr) << g->dispatcherErr.Message();
  EXPECT_EQ(SkipReasons().back(), "finalUponExit: Stored payload was already persisted.");
  EXPECT_EQ(Writes(), 2u);
  // Skipped passes take no key: the second written pass gets key 2 although a skipped one ran
  // between the two.
  EXPECT_EQ(BarrierKeys(), (std::vector<int64_t>{1, 2}));
}

TEST_F(Checkpoint, AnOverlappingPassWaitsBehindABusyProcessorAndWritesTheSameToken) {
  auto g = std::make_unique<Group>(root_.ctx,
                                   Group::Options{.processors = 4, .checkpointIntervalSec = 1});
  // Build makes the appliers without starting the group, so applier 2 can be held before any event
  // reaches it.
  g->Build();
  g->appliers[2]->Hold();
  g->Start();
  for (int64_t s = 1; s <= 40; ++s) g->Send(EventSpec{.seq = s, .doc = s});
  ASSERT_TRUE(Eventually([&] { return g->reader->Len() == 0; }));
  // The last seen payload is null until the first one is recorded. Waiting for sequence number 40
  // makes the first pass carry token 40, so the later passes carry the same token.
  ASSERT_TRUE(Eventually([&] {
    auto last = g->dispatcher->LastSeenPayloadForTest();
    return last && testing::SeqOfToken(last->resumeToken) == 40;
  }));
  ASSERT_TRUE(Idle(4));
  Tick();  // pass 1: processor 2 blocks in the batch its boundary flushes
  ASSERT_TRUE(Eventually([&] { return g->appliers[2]->Waiting() == 1; }));
  // Pass 2 and later: the payload is not persisted yet, so they are not skipped. The busy
  // processor keeps its flush timer from being armed again, so tick until the loop has run.
  ASSERT_TRUE(Eventually([&] {
    Tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return BarrierKeys().size() >= 2;
  }));
  // With one processor held, the boundary is not reached by all four, so nothing may be written
  // even though the other three can finish; -1 stands for no persisted token.
  EXPECT_EQ(g->PersistedSeq(), -1);
  EXPECT_EQ(Writes(), 0u);
  EXPECT_TRUE(Eventually([&] {
    return root_.writer
               ->WithMessage(
                   "Change Stream Dispatcher 0 (CRUD) waiting for all 4 processors to "
                   "reach checkpoint boundary 1.")
               .size() == 1;
  }));

  g->appliers[2]->Release();
  ASSERT_TRUE(Eventually([&] { return g->PersistedSeq() == 40 && g->barriers->Len() == 0; }));
  // Confirms that the 40 documents were spread over all four processors; if processor 2 had
  // received nothing, holding it would have tested nothing.
  for (size_t p = 0; p < 4; ++p) {
    EXPECT_FALSE(g->appliers[p]->Applied().empty()) << "processor " << p;
  }
  g->Join();
  EXPECT_FALSE(g->dispatcherErr) << g->dispatcherErr.Message();
  EXPECT_EQ(g->AllApplied().size(), 40u);
  // Every pass filed a barrier, keys 1, 2, ...; the final checkpoint was skipped.
  const std::vector<int64_t> keys = BarrierKeys();
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], static_cast<int64_t>(i) + 1);
  EXPECT_EQ(SkipReasons().back(), "finalUponExit: Stored payload was already persisted.");
  // Only a lower bound: how many passes overlap depends on how many ticks the loop above needed.
  EXPECT_GE(Writes(), 1u);
}

// No interval is set here; the expected keys come from the checkpoints around the drops and from
// the final one.
TEST_F(Checkpoint, KeysStartAtOneAndGrowByOnePerCheckpoint) {
  auto g = std::make_unique<Group>(root_.ctx, Group::Options{.processors = 3});
  g->Start();
  g->Send({.seq = 1, .op = "drop"});  // nothing stored yet: skipped, no key
  g->Send({.seq = 2, .op = "drop", .coll = "e"});
  g->Send({.seq = 3, .doc = 3});
  g->Join();
  EXPECT_FALSE(g->dispatcherErr) << g->dispatcherErr.Message();
  // drop 2 (persists 1), insert 3 (persists 2), the final one (persists 3).
  EXPECT_EQ(BarrierKeys(), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(g->PersistedSeq(), 3);
  EXPECT_EQ(SkipReasons(),
            std::vector<std::string>{"exclusiveEventForeground: No payload is stored."});
}

// The only checkpoint expected here is the final one on Join, so the injected error surfaces
// through the dispatcher's error after both events were applied.
TEST_F(Checkpoint, AFailedWriteKeepsTheCountsAndTheBarrier) {
  // Enabled before the group exists, so that the first attempt to persist already meets it.
  root_.ctx.EnableFailpoint(std::string(kCheckpointFailpoint), {}, false, base::New("injected"));
  auto g = std::make_unique<Group>(root_.ctx, Group::Options{.processors = 2});
  g->Start();
  g->Send({.seq = 1, .doc = 1});
  g->Send({.seq = 2, .op = "update", .doc = 2});
  g->Join();
  ASSERT_TRUE(g->dispatcherErr);
  EXPECT_NE(g->dispatcherErr.Message().find(
                "Change Stream Dispatcher 0 (CRUD) failed to wait for processors to finish "
                "applying all dispatched events after buffered channel being closed: injected"),
            std::string::npos)
      << g->dispatcherErr.Message();
  // Applying and persisting fail separately: both events reached the appliers, yet no token and no
  // persisted payload may be recorded.
  EXPECT_EQ(g->AllApplied().size(), 2u);
  EXPECT_EQ(g->PersistedSeq(), -1);
  EXPECT_EQ(g->dispatcher->LastPersistedPayloadForTest(), nullptr);
  EXPECT_EQ(g->barriers->Len(), 1u);
  // The counts must survive the failed write; clearing them before the write succeeded would lose
  // the insert and the update from the statistics.
  const payload::EventMetrics kept = g->dispatcher->EventMetricsForTest();
  EXPECT_EQ(kept.eventsPerOpType, (payload::EventsPerOpType{{"insert", 1}, {"update", 1}}));
  for (const LabeledError& e : g->processorErrs) EXPECT_FALSE(e) << e.Message();
}

// Against the test cluster: the checkpoints write through the synced metadata holder.
class CheckpointWrites : public util::dbtypes::testing::HandlesFixture {
 protected:
  void SetUp() override {
    StartHandles("rs");
    // A fatal assertion inside StartHandles only returns from that helper, so SetUp has to stop
    // here itself before it uses the handles.
    if (HasFatalFailure()) return;
    retryer_ = retry::New(testing::QuickRetry());
    ASSERT_FALSE(resumedata::CreateResumeDataColl(ctx_, dst_, retryer_));
  }
  // Stores this instance's resume document, then runs the group over the events.
  std::unique_ptr<Group> Run(Group::Options o, const std::vector<EventSpec>& events) {
    o.client = dst_;
    // Two streams give the stored document two CRUD entries, so a test can check that the one not
    // owned by the dispatcher stays empty.
    o.crudStreams = 2;
    auto g = std::make_unique<Group>(ctx_, o);
    StoreResumeData(*g);
    g->Start();
    for (const EventSpec& e : events) g->Send(e);
    g->Join();
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
    EXPECT_FALSE(g->dispatcherErr) << g->dispatcherErr.Message();
    return g;
  }
  // Reads the document back from the cluster, not from the holder in memory. If none is found it
  // returns an empty one, and the callers' size checks then fail.
  resumedata::ResumeData Stored() {
    auto [docs, err] = syncedmetadata::LoadMetadata(ctx_, "tandry-1", testing::QuickRetry(), dst_);
    EXPECT_FALSE(err) << err.Message();
    return docs.first ? *docs.first : resumedata::ResumeData{};
  }

  // The callback changes nothing and returns no error, so the holder's current data is what
  // InsertResumeData gets to write.
  void StoreResumeData(Group& g) {
    EXPECT_FALSE(g.metadata->CallWithWriteDataAndPersist(
        ctx_, syncedmetadata::InsertResumeData, dst_, retryer_,
        [](const tdcontext::C&, resumedata::ResumeData*,
           globalstate::GlobalState*) -> LabeledError { return nullptr; }));
  }

  retry::Retryer<> retryer_ = retry::New(retry::Settings{});
  std::set<int64_t> resumeInfoSeqs_;  // the sequence numbers sent as resume-info payloads
};

TEST_F(CheckpointWrites, CheckpointEachDispatcherWritesOnlyItsOwnEntry) {
  {
    SCOPED_TRACE("the DDL dispatcher");
    auto g = Run({.processors = 1, .ddl = true}, {{.seq = 7, .op = "create"}});
    resumedata::ResumeData rd = Stored();
    EXPECT_EQ(testing::SeqOfToken(rd.DDLResumeInfo.ChangeStreamResumeToken), 7);
    EXPECT_EQ(rd.DDLResumeInfo.LastEventTs, (quarro::bson::Timestamp{1007, 1}));
    ASSERT_EQ(rd.CRUDResumeInfo.size(), 2u);
    EXPECT_TRUE(rd.CRUDResumeInfo[0].ChangeStreamResumeToken.empty());
    EXPECT_TRUE(rd.CRUDResumeInfo[1].ChangeStreamResumeToken.empty());
    EXPECT_EQ(g->stats->GetLastAppliedDDLTs().MustGet(), (quarro::bson::Timestamp{1007, 1}));
  }
  {
    SCOPED_TRACE("CRUD dispatcher 1");
    // Run stores the resume document anew, so DDL token 7 from the block above is expected to be
    // gone. Of events 8 and 9 the later one gives the token, in entry 1 only.
    auto g = Run({.processors = 3, .id = 1}, {{.seq = 8, .doc = 1}, {.seq = 9, .doc = 2}});
    resumedata::ResumeData rd = Stored();
    ASSERT_EQ(rd.CRUDResumeInfo.size(), 2u);
    EXPECT_TRUE(rd.CRUDResumeInfo[0].ChangeStreamResumeToken.empty());
    EXPECT_EQ(testing::SeqOfToken(rd.CRUDResumeInfo[1].ChangeStreamResumeToken), 9);
    EXPECT_EQ(rd.CRUDResumeInfo[1].LastEventTs, (quarro::bson::Timestamp{1009, 1}));
    EXPECT_TRUE(rd.DDLResumeInfo.ChangeStreamResumeToken.empty());
    EXPECT_EQ(g->Info(1).LastEventTs, (quarro::bson::Timestamp{1009, 1}));
  }
}

// Many threads at once: a reader sending inserts over a few documents, drops and resume-info
// payloads; four processors whose appliers stall at random; periodic checkpoints back to back;
// and a reader of the queue statistics. At every write, every event sent before the written
// token must already be applied, and no write may go back.
TEST_F(CheckpointWrites, CheckpointPersistsOnlyAppliedPrefixesAndNeverGoesBack) {
  // The seed is traced so that a failure reports it; it fixes the event mix, but not how the
  // threads interleave.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  Group::Options o{.processors = 4, .checkpointIntervalSec = 0, .maxBatch = 8, .queueCap = 64};
  o.client = dst_;
  // The steps of Run are spelled out here because the hooks must be installed between Build and
  // Start.
  auto g = std::make_unique<Group>(ctx_, o);
  StoreResumeData(*g);
  g->Build();

  // Guards applied, written, problems and resumeInfoSeqs_, which the appliers, the persist hook
  // and the sending thread share.
  base::Mutex mu;
  std::set<int64_t> applied;
  for (size_t p = 0; p < g->appliers.size(); ++p) {
    g->appliers[p]->on_apply = [&, p](const testing::Call& call) {
      thread_local std::mt19937 rng(seed + static_cast<unsigned>(p));
      // Stalls about one call in eight for up to 299 microseconds, before taking the lock, so that
      // one slow applier does not hold up the others or the hook.
      if (rng() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
      base::MutexLock lock(mu);
      applied.insert(call.seqs.begin(), call.seqs.end());
    };
  }
  std::vector<int64_t> written;
  std::vector<std::string> problems;
  g->dispatcher->SetOnPersistedForTest([&](const LastPayload& pl) {
    const int64_t seq = testing::SeqOfToken(pl.resumeToken);
    base::MutexLock lock(mu);
    // An equal token is allowed, since overlapping passes may write the same one; only a smaller
    // one is going back.
    if (!written.empty() && seq < written.back()) {
      problems.push_back("token " + std::to_string(seq) + " after " +
                         std::to_string(written.back()));
    }
    written.push_back(seq);
    // Sequence numbers are sent without gaps from 1, so any number below the token that is in
    // neither set is an event the token would skip on resume. The first gap is enough for one
    // write.
    for (int64_t s = 1; s < seq; ++s) {
      if (!applied.contains(s) && !resumeInfoSeqs_.contains(s)) {
        problems.push_back("token " + std::to_string(seq) + " written before event " +
                           std::to_string(s) + " was applied");
        break;
      }
    }
  });
  g->Start();
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    while (!stop) {
      auto [n, cap] = g->dispatcher->GetAggregatedProcessorChannelStats();
      // Four processors with queues of 64 give a constant capacity of 256, whatever the load.
      EXPECT_EQ(cap, 4u * 64u);
      EXPECT_LE(n, cap);
      std::this_thread::yield();
    }
  });
  std::mt19937 rng(seed);
  constexpr int64_t kEvents = 3000;
  for (int64_t s = 1; s <= kEvents; ++s) {
    // Out of 100 draws, about 2 are drops, 4 resume-info payloads, 34 updates (6 to 39) and 60
    // inserts, the last two spread over 12 documents.
    const unsigned r = rng() % 100;
    if (r < 2) {
      g->Send({.seq = s, .op = "drop", .coll = "c" + std::to_string(s)});
    } else if (r < 6) {
      {
        base::MutexLock lock(mu);
        // Recorded before the send: a checkpoint may write this token or a later one at once, and
        // the hook would otherwise report the number as never applied.
        resumeInfoSeqs_.insert(s);
      }
      g->Send(std::make_shared<const payload::UpdateResumeInfo>(
          quarrogo::resumetoken::ResumeToken(
              testing::DocBuilder().Str("_data", testing::TokenData(s)).Raw()),
          quarro::bson::Timestamp{static_cast<uint32_t>(1000 + s), 1}));
    } else {
      g->Send(
          {.seq = s, .op = r < 40 ? "update" : "insert", .doc = static_cast<int64_t>(rng() % 12)});
    }
  }
  g->Join();
  stop = true;
  // The watcher uses g and the local stop flag, so it must end before either goes out of scope.
  watcher.join();
  EXPECT_FALSE(g->dispatcherErr) << g->dispatcherErr.Message();
  base::MutexLock lock(mu);
  // GoogleTest evaluates the streamed part only when the check fails, so front() is not called on
  // an empty vector.
  EXPECT_TRUE(problems.empty()) << problems.front();
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.back(), kEvents);
  // Each number went out either as an event or as resume info, so the two sets together must
  // account for all 3000, drops included.
  EXPECT_EQ(applied.size() + resumeInfoSeqs_.size(), static_cast<size_t>(kEvents));
  EXPECT_EQ(testing::SeqOfToken(Stored().CRUDResumeInfo[0].ChangeStreamResumeToken),
            written.back());
}

}  // namespace checkpoint_test
}  // namespace tandry::cea
