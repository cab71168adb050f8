/*
 * Checks the index checker service against a source and a destination side, with a catalog of
 * entries that name the indexes to compare. Two tests drive Run on a manual clock in a second
 * thread, where StartRun, Advance and Stop must be called in that order. The others call single
 * passes directly and read the outcome from the catalog entry, the command logs of both sides, the
 * UUID map and the log lines. A recurring pattern is that a pass which changes the destination
 * leaves the entry open, and a later pass that finds both sides in agreement closes it.
 */
#include "internal/tandry/indexcatalog/index_checker_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/tandry/indexcatalog/checker_fixture_for_test.h"
#include "quarro-go/quarroext/error_codes.h"

namespace tandry::indexcatalog {
namespace index_checker_service_test {

using quarrogo::uuid::UUID;
using testing::A;
using testing::D;
using util::dbtypes::testing::Json;

// The first factor is 64-bit so that the products built on it are too: 5 * kGiB is already beyond
// a 32-bit integer.
constexpr int64_t kGiB = int64_t{1024} * 1024 * 1024;

// Polls (in real time, up to 10 s) until pred holds.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the final sleep, so a predicate that turns true within the last 5 ms still
  // counts.
  return pred();
}

// Named after the API: inside, the service type is spelled indexcatalog::IndexCheckerService.
class IndexCheckerService : public testing::CheckerFixture {
 protected:
  // Run on a manual clock in a thread of its own, counting the cycles that started and ended.
  struct Running {
    base::ManualClock clock;
    std::optional<tdcontext::C> ctx;
    base::CancelFunc cancel;
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    // Written by the service thread when Run returns and not atomic, so read it after Stop has
    // joined that thread.
    shared::labelederror::LabeledError err;
    std::thread thread;
  };
  // The service is captured by reference and has to outlive the thread. The caller must also Stop
  // before dropping the result, because destroying a std::thread that is still joinable terminates
  // the process.
  std::unique_ptr<Running> StartRun(indexcatalog::IndexCheckerService& svc) {
    auto r = std::make_unique<Running>();
    auto [c, cancel] = ManualCtx(r->clock).WithCancel();
    r->ctx.emplace(c);
    r->cancel = cancel;
    // The callbacks and the thread keep this plain pointer; it stays valid when the unique_ptr is
    // returned, since the Running object itself does not move.
    Running* raw = r.get();
    c.EnableCallbackFailpoint("IndexCheckerBeforeCycle", [raw](auto&) { ++raw->started; });
    c.EnableCallbackFailpoint("IndexCheckerAfterCycle", [raw](auto&) { ++raw->ended; });
    r->thread = std::thread([raw, &svc] { raw->err = svc.Run(*raw->ctx); });
    // Waits until the loop sleeps on the clock. Were the clock advanced before the timer exists,
    // the timer would be set from the later time and the cycle would come later than the test
    // expects.
    EXPECT_TRUE(r->clock.WaitForTimers(1));
    return r;
  }
  // Advances by d and, when a cycle is due, waits for it to end and the loop to sleep again.
  void Advance(Running& r, base::Duration d, bool cycle_due) {
    // Taken before the clock moves: a quick cycle could otherwise end before the count is read,
    // and the wait for a higher one would time out.
    const int ended = r.ended.load();
    r.clock.Advance(d);
    if (!cycle_due) return;
    EXPECT_TRUE(Eventually([&] { return r.ended.load() > ended; }));
    EXPECT_TRUE(r.clock.WaitForTimers(1));
  }
  void Stop(Running& r) {
    r.cancel();
    r.thread.join();
  }
  // Returns the `collection` field of the matching lines, not their messages, in the order logged
  // and with repeats kept, which is what lets a test compare visiting order.
  std::vector<std::string> MessagesStartingWith(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : writer_->Lines()) {
      Json j = Json::parse(l);
      const std::string m = j.value("message", "");
      if (m.starts_with(prefix)) out.push_back(j.value("collection", ""));
    }
    return out;
  }
};

// The timeline is 4 + 1 = 5 s to the first cycle, then 59 + 1 = 60 s to the second, with a check
// just short of each limit. The flag starts as true so that its clearing by the first pass can be
// seen.
TEST_F(IndexCheckerService, RunPassesAfterFiveSecondsThenEveryMinuteOnceNothingIsLeft) {
  building_ = true;
  auto svc = Service(Params());
  auto run = StartRun(*svc);
  Advance(*run, std::chrono::seconds(4), false);
  EXPECT_EQ(run->started.load(), 0);
  Advance(*run, std::chrono::seconds(1), true);
  EXPECT_EQ(run->started.load(), 1);
  // No entry: an empty group waited, nothing left, the flag cleared, a minute's pause.
  EXPECT_EQ(Lines("All createIndexes threads have stopped.").size(), 1u);
  EXPECT_FALSE(building_.load());
  Advance(*run, std::chrono::seconds(59), false);
  EXPECT_EQ(run->started.load(), 1);
  Advance(*run, std::chrono::seconds(1), true);
  EXPECT_EQ(run->started.load(), 2);
  Stop(*run);
  // Cancelling is a normal way to end Run: it returns no error and logs that it is exiting.
  EXPECT_FALSE(run->err) << run->err.Message();
  std::vector<Json> start = Lines("Service is starting.");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["serviceName"], "Index Checker Service");
  EXPECT_EQ(start[0]["intervalSeconds"], 60);
  EXPECT_EQ(Lines("Index Checker Service exiting due to a canceled context.").size(), 1u);
}

TEST_F(IndexCheckerService, AFailedPassIsLoggedAndRetriedFiveSecondsLater) {
  building_ = true;
  // The read of the entries to check fails once with an error that is not retried.
  dst_.FailCommands(A{"find"}, 1, D{{"errorCode", 2}});
  auto svc = Service(Params());
  auto run = StartRun(*svc);
  Advance(*run, std::chrono::seconds(5), true);
  std::vector<Json> failed = Lines(
      "Index Checker Service failed to check indexes during this cycle. Checking will be retried "
      "in the next cycle.");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["cycle"], 1);
  EXPECT_NE(failed[0].dump().find("failed to get indexes that need to be checked by the Index "
                                  "Checker Service"),
            std::string::npos);
  EXPECT_TRUE(building_.load());  // the pass counts as having left indexes
  // Five seconds are enough here, not sixty, because the failed pass did not report that nothing
  // was left. The failure was set for one find, so this pass reads an empty catalog and clears the
  // flag.
  Advance(*run, std::chrono::seconds(5), true);
  EXPECT_EQ(run->started.load(), 2);
  EXPECT_FALSE(building_.load());
  Stop(*run);
  EXPECT_FALSE(run->err);
}

// The first pass creates the index on the destination but returns false and leaves the entry open.
// The second finds the index there, records counter 1 as corrected and keeps `unique` in the
// entry's collMod options.
TEST_F(IndexCheckerService, ACreatedIndexIsFinishedOnePassLaterWithItsDeferredOptions) {
  const UUID src = Migrated("app", "c");
  src_.CreateIndexes("app", "c", A{D{{"key", D{{"a", 1}}}, {"name", "a_1"}, {"unique", true}}});
  ToCheck("app", src, "a_1");
  auto svc = Service(Params());

  EXPECT_FALSE(Pass(*svc));
  EXPECT_EQ(svc->IndexesLeftToCheck(), 1u);
  EXPECT_TRUE(building_.load());
  EXPECT_EQ(dst_.IndexNames("app", "c"), (std::vector<std::string>{"_id_", "a_1"}));
  EXPECT_TRUE(StillToCheck("app", src, "a_1"));
  // The source's unique index is known on the UUID map entry after the pass.
  EXPECT_TRUE(map_->GetCachedEntry(src)->HasUniqueIndex);

  EXPECT_TRUE(Pass(*svc));
  EXPECT_EQ(svc->IndexesLeftToCheck(), 0u);
  const IndexCorrectionEntry e = Entry("app", src, "a_1");
  EXPECT_EQ(e.LastCorrectedCounter, 1);
  ASSERT_TRUE(e.CollModOptions.has_value());
  EXPECT_EQ(e.CollModOptions->Unique, std::optional<bool>(true));
}

// The index exists on the destination alone, so the decision is to drop it. The injected error 27
// answers the first drop without removing anything, which makes three passes: drop ignored, drop
// done, entry finished. The log holds two drop commands because the failed one is recorded as
// well.
TEST_F(IndexCheckerService, ADropAnsweredIndexNotFoundIsSuccessAndTheNextPassDecidesAgain) {
  const UUID src = Migrated("app", "c");
  dst_.CreateIndexes("app", "c", A{D{{"key", D{{"x", 1}}}, {"name", "x_1"}}});
  ToCheck("app", src, "x_1");
  auto svc = Service(Params());
  dst_.FailCommands(A{"dropIndexes"}, 1, D{{"errorCode", 27}});
  EXPECT_FALSE(Pass(*svc));
  std::vector<Json> ignored = Lines(
      "Index Checker Service is ignoring the IndexNotFound server response when dropping "
      "the index on the destination.");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0]["indexName"], "x_1");
  EXPECT_EQ(ignored[0]["clientType"], "destination");
  EXPECT_TRUE(StillToCheck("app", src, "x_1"));
  // Decided again: dropped for real, then finished as dropped.
  EXPECT_FALSE(Pass(*svc));
  EXPECT_EQ(dst_.IndexNames("app", "c"), (std::vector<std::string>{"_id_"}));
  EXPECT_TRUE(Pass(*svc));
  EXPECT_FALSE(StillToCheck("app", src, "x_1"));
  const std::vector<Json> drops = dst_.log.Named("dropIndexes");
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_EQ(drops[1]["dropIndexes"], "c");
  EXPECT_EQ(drops[1]["index"], "x_1");
  EXPECT_TRUE(drops[1].contains("collectionUUID"));
}

// The map entry starts with the unique flag set although neither side has a unique index, so the
// first pass has to correct it.
TEST_F(IndexCheckerService, ALostLastUniqueIndexUpdatesTheUUIDEntryAndUnchangedOnesWriteNothing) {
  globalstate::NewUUIDEntryOpts unique;
  unique.HasUniqueIndex = quarrogo::option::Some(true);
  const UUID src = Migrated("app", "c", unique);
  dst_.CreateIndexes("app", "c", A{D{{"key", D{{"u", 1}}}, {"name", "u_1"}}});
  ToCheck("app", src, "u_1");
  auto svc = Service(Params());
  EXPECT_FALSE(Pass(*svc));  // Drop
  EXPECT_FALSE(map_->GetCachedEntry(src)->HasUniqueIndex);
  globalstate::QuarroUUIDMapStore store(dst_.client);
  // Reads the stored entry as well as the cached one, to show that the pass wrote the change to
  // the destination and did not just alter memory.
  auto [persisted, err] = map_->GetPersistedEntry(ctx_, store, src);
  ASSERT_FALSE(err);
  ASSERT_TRUE(persisted);
  EXPECT_FALSE(persisted->HasUniqueIndex);
  auto uuid_map_writes = [&] {
    size_t n = 0;
    for (const Json& cmd : dst_.log.Named("update")) n += cmd["update"] == "uuidMap" ? 1 : 0;
    return n;
  };
  const size_t writes = uuid_map_writes();
  EXPECT_EQ(writes, 1u);
  EXPECT_TRUE(Pass(*svc));  // DoneDrop; the attributes are as they were
  EXPECT_EQ(uuid_map_writes(), writes);
}

TEST_F(IndexCheckerService, ACounterRaisedDuringThePassKeepsTheIndexToCheck) {
  const UUID src = Migrated("app", "c");
  // Both sides hold the same index, so one pass has nothing to correct and the raised counter is
  // the sole reason for the entry to stay open.
  for (testing::CheckerSide* s : {&src_, &dst_}) {
    s->CreateIndexes("app", "c", A{D{{"key", D{{"a", 1}}}, {"name", "a_1"}}});
  }
  ToCheck("app", src, "a_1");
  auto svc = Service(Params());
  // The source listing is held for a while; meanwhile an index event raises the counter.
  src_.FailCommands(A{"aggregate"}, 1, D{{"blockConnection", true}, {"blockTimeMS", 1500}});
  // Cleared so that the event thread reacts to the aggregate of the pass below and not to one
  // logged during setup.
  src_.log.Clear();
  std::thread event([&] {
    EXPECT_TRUE(Eventually([&] { return !src_.log.Named("aggregate").empty(); }));
    EXPECT_FALSE(catalog_.IncrementShouldCorrectCounter(ctx_, Key("app", src, "a_1"),
                                                        quarro::bson::Timestamp{1, 1}));
  });
  const bool nothing_left = Pass(*svc);
  event.join();
  // The pass finished what it had read, at counter 1, and so reports nothing left. The entry still
  // shows 2 against 1, which is what brings the index back in the next pass.
  EXPECT_TRUE(nothing_left);
  IndexCorrectionEntry e = Entry("app", src, "a_1");
  EXPECT_EQ(e.ShouldCorrectCounter, 2);
  EXPECT_EQ(e.LastCorrectedCounter, 1);
  // The next pass reads the index again and finishes it at the new counter.
  EXPECT_TRUE(Pass(*svc));
  EXPECT_FALSE(StillToCheck("app", src, "a_1"));
}

// The entries are added as five, none, big, so neither insertion order nor its reverse gives the
// expected result. The collection without a size comes last, after 200 GiB and 5 GiB.
TEST_F(IndexCheckerService, CollectionsAreVisitedLargestFirst) {
  std::vector<UUID> uuids;
  for (const char* coll : {"five", "none", "big"}) {
    uuids.push_back(Migrated("app", coll));
    ToCheck("app", uuids.back(), "_id_");
  }
  IndexCheckerServiceParameters p = Params();
  p.CollSizes = std::make_shared<const CollSizesMap>(
      CollSizesMap{{uuids[0], 5 * kGiB}, {uuids[2], 200 * kGiB}});
  auto svc = Service(p);
  EXPECT_TRUE(Pass(*svc));
  EXPECT_EQ(MessagesStartingWith("Index Checker Service checking the following indexes: "),
            (std::vector<std::string>{"big", "five", "none"}));
}

TEST_F(IndexCheckerService, ATTLBeyondThirtyTwoBitsIsRetriedAndFailsTheCommitNamingTheIndex) {
  const UUID src = Migrated("app", "c");
  // 3000000000 is above 2147483647, the largest signed 32-bit value.
  src_.CreateIndexes(
      "app", "c",
      A{D{{"key", D{{"t", 1}}}, {"name", "t_1"}, {"expireAfterSeconds", int64_t{3000000000}}}});
  ToCheck("app", src, "t_1");
  auto svc = Service(Params());
  // The source's listing cannot convert the expiry: warned about, the index left to check (the
  // pass then fails where it lists the collection's indexes for its attributes, and Run tries
  // again in 5 s).
  for (int pass = 0; pass < 2; ++pass) {
    // Called directly, since this test needs the error along with the flag.
    auto [nothing_left, err] = svc->CheckIndexesForCollections(ctx_);
    EXPECT_FALSE(nothing_left);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("failed to list indexes")) << err.Message();
  }
  EXPECT_TRUE(StillToCheck("app", src, "t_1"));
  EXPECT_TRUE(dst_.log.Named("createIndexes").empty());
  std::vector<Json> warned = Lines(
      "Index Checker Service cannot migrate the options of index `t_1`. Checking will be retried "
      "in the next cycle.");
  // One warning for each of the two passes: the index is tried afresh, not skipped after its first
  // failure.
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0]["indexName"], "t_1");
  EXPECT_EQ(warned[0]["level"], "warn");

  IndexCheckerServiceParameters p = Params();
  // During commit the same index is no longer put off with a warning. The pass returns a
  // non-transient error that carries the expiry value, the index name and the database.
  p.IsDuringCommit = true;
  auto at_commit = Service(p);
  auto [nothing_left, err] = at_commit->CheckIndexesForCollections(ctx_);
  ASSERT_TRUE(err);
  EXPECT_FALSE(nothing_left);
  EXPECT_NE(err.Message().find("3000000000"), std::string::npos) << err.Message();
  EXPECT_EQ(err.IndexName(), "t_1");
  EXPECT_EQ(err.Database(), "app");
  EXPECT_TRUE(err.Labels().Contains(shared::labelederror::kNonTransientError));
}

}  // namespace index_checker_service_test
}  // namespace tandry::indexcatalog
