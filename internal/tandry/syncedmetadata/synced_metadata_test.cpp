// The holder against the in-process test cluster as a three-member replica set: the writes of
// each mask, transactions rolled back whole, mutator order under concurrency, reads during a
// write, restore, and the guard against calls from inside callbacks. Then, without a server,
// reads while the documents change under them.

#include "internal/tandry/syncedmetadata/synced_metadata.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/panic_for_test.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/dbtypes/test_support_test.h"
#include "quarro-driver/quarro/errors.h"

// Cases name only the options they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tandry::syncedmetadata {
namespace synced_metadata_test {

namespace tc = testcluster;
using util::dbtypes::testing::Json;
using util::dbtypes::testing::ToJson;

LabeledError le_failure() { return shared::labelederror::Newf("mutator failed"); }

// A mask gets a name only when it is exactly one known bit. 6 is 2 | 4, two known bits together,
// so it falls to the text with the number, as do 0 and 128, the first bit past the known ones.
TEST(WriteMaskString, NamesOneBitAndNothingElse) {
  const std::pair<WriteMask, const char*> cases[] = {
      {1, "Insert ResumeData"},          {2, "Update ResumeData"},   {4, "Insert GlobalState"},
      {8, "Update GlobalState"},         {16, "Update Phase Value"}, {32, "Update State Field"},
      {64, "Update Resume Stream Info"}, {6, "Unknown writeMask 6"}, {0, "Unknown writeMask 0"},
      {128, "Unknown writeMask 128"},
  };
  for (const auto& [mask, text] : cases) {
    SCOPED_TRACE(mask);
    EXPECT_EQ(String(mask), text);
  }
}

// A persisted extra object: one document in its own collection.
class MarkerDoc final : public PersistedData {
 public:
  // The fixed _id means that this can be persisted once per database: a second insert of "marker"
  // would break the unique _id and fail.
  LabeledError Persist(const tdcontext::C& ctx, const DstClient& dst) const override {
    const quarro::bson::D doc{{"_id", quarro::bson::Value(std::string("marker"))}};
    return dst->Database("__qdb_internal_tandry")
        .Collection("marker")
        .InsertOne(ctx, base::reflect::Value::OfConst(doc))
        .second;
  }
};

// Each test gets its own three-member set, empty metadata collections and a holder filled in
// memory only. Nothing of the two documents is on the server until a test writes it, which is why
// counts of 0 after a rollback mean something.
class Holder : public util::dbtypes::testing::HandlesFixture {
 protected:
  void SetUp() override {
    Start("rs", 3);
    // A fatal assertion inside Start returns from Start alone, so without this check SetUp would
    // go on and use a cluster that did not come up.
    if (HasFatalFailure()) return;
    uri_ = "quarrodb://" + cluster_->MemberAddresses()[0] + "/?replicaSet=rs";
    dst_ = util::dbtypes::NewDestinationClient(
        {client_,
         util::dbtypes::testing::SyncOptions(uri_, "linearizable"),
         {8, 0},
         util::dbtypes::CreatePerClientVersionFlags({8, 0}),
         {}});
    settings_.useQuickRetryingForTest = true;
    // The member starts with default settings, so the retryer is built again after quick retrying
    // is switched on. The tests also pass settings_ itself to the functions that read documents
    // back.
    retryer_ = retry::New(settings_);
    // A LabeledError converts to true when it holds an error, so ASSERT_FALSE on a call means that
    // the call succeeded. The same reading applies to Persist and Restore below.
    ASSERT_FALSE(resumedata::CreateResumeDataColl(ctx_, dst_, retryer_));
    ASSERT_FALSE(globalstate::CreateGlobalStateColl(ctx_, dst_, retryer_));
    holder_.ReplaceResumedata(
        std::make_shared<ResumeData>(resumedata::NewResumeData("coordinator", 2)));
    holder_.ReplaceGlobalState(
        std::make_shared<GlobalState>(globalstate::New({.Coordinator = "coordinator"})));
    // The commands sent by the set-up are dropped here, so that the exact counts in the tests
    // cover only what the tests send.
    recorder_.Clear();
  }

  // Runs one holder write whose mutator succeeds. Without a `change` the documents stay as they
  // are but are still written according to the mask. `extra` holds plain pointers, so the objects
  // must outlive the call.
  LabeledError Persist(WriteMask mask, std::vector<const PersistedData*> extra = {},
                       std::function<void(ResumeData*, GlobalState*)> change = {}) {
    return holder_.CallWithWriteDataAndPersist(
        ctx_, mask, dst_, retryer_,
        [&](const tdcontext::C&, ResumeData* rd, GlobalState* gs) -> LabeledError {
          if (change) change(rd, gs);
          return nullptr;
        },
        extra);
  }
  // Asks the server itself rather than the holder. A failed command yields 0 but also records a
  // test failure, so a caller expecting 0 cannot pass because the count could not be taken.
  size_t Count(const std::string& coll) {
    auto raw = Raw();
    auto r = raw->Command("__qdb_internal_tandry", tc::D({{"count", tc::S(coll)}}));
    EXPECT_TRUE(r) << r.error().Message();
    int64_t n = 0;
    if (r) {
      EXPECT_TRUE(r->Get("n")->AsInt64(&n));
    }
    return static_cast<size_t>(n);
  }

  retry::Settings settings_;
  retry::Retryer<> retryer_ = retry::New(retry::Settings{});
  SyncedMetadata holder_;
};

// The blocks run against one holder and one server: the recorder is cleared between them, but
// stored documents stay. The order therefore matters for the counts of documents, not for those of
// commands.
TEST_F(Holder, EachMaskWritesItsDocumentsInOrder) {
  {
    SCOPED_TRACE("2: one write, no transaction");
    ASSERT_FALSE(Persist(UpdateResumeData));
    EXPECT_EQ(recorder_.Named("update").size(), 1u);
    EXPECT_EQ(recorder_.Named("commitTransaction").size(), 0u);
    // The collection was empty before, so the single update also had to create the document.
    EXPECT_EQ(Count("resumeData"), 1u);
  }
  {
    SCOPED_TRACE("2 with persisted data: a transaction");
    recorder_.Clear();
    MarkerDoc marker;
    // One mask bit alone needs no transaction, as the block above shows. The extra object makes a
    // second write, and the two must be stored together or not at all.
    ASSERT_FALSE(Persist(UpdateResumeData, {&marker}));
    EXPECT_EQ(recorder_.Named("commitTransaction").size(), 1u);
    EXPECT_EQ(Count("marker"), 1u);
  }
  {
    SCOPED_TRACE("3: the resume document twice, in one transaction");
    recorder_.Clear();
    ASSERT_FALSE(Persist(InsertResumeData | UpdateResumeData));
    // Both bits, 1 and 2, send an update command, so the insert of the resume document is not seen
    // as a separate insert command here.
    EXPECT_EQ(recorder_.Named("update").size(), 2u);
    EXPECT_EQ(recorder_.Named("commitTransaction").size(), 1u);
  }
  {
    SCOPED_TRACE("48: state before phase");
    recorder_.Clear();
    // 48 is 16 | 32. The state has the higher bit, yet it is written first, so the order of writes
    // does not follow the order of the bits.
    ASSERT_FALSE(
        Persist(UpdateStateField | UpdatePhaseField, {}, [&](ResumeData* rd, GlobalState*) {
          rd->TransitionState(&ctx_, resumedata::StateRunning);
          rd->UpdatePhase(&ctx_, resumedata::phase::CollectionCopy);
        }));
    std::vector<quarro::testing::Sent> sent = recorder_.Named("findAndModify");
    // Two bits give three commands: one for the state, then two for the phase, which sets
    // syncPhase and records phaseTransitions separately.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(ToJson(sent[0].command)["update"]["$set"].contains("state"));
    EXPECT_TRUE(ToJson(sent[1].command)["update"]["$set"].contains("syncPhase"));
    EXPECT_TRUE(ToJson(sent[2].command)["update"]["$set"].contains("phaseTransitions"));
    EXPECT_EQ(recorder_.Named("commitTransaction").size(), 1u);
    // The log names the writes as a list of quoted descriptions.
    EXPECT_EQ(writer_
                  ->WithMessage("Persisting synced metadata with the following operations: "
                                "[`Update State Field` `Update Phase Value`].")
                  .size(),
              1u);
  }
  {
    SCOPED_TRACE("128 + 2: the unknown bit is ignored");
    recorder_.Clear();
    // An unknown bit does no harm beside a known one. On its own it is an invariant failure, as
    // InvalidMasksAreInvariantFailures shows.
    ASSERT_FALSE(Persist(128 | UpdateResumeData));
    EXPECT_EQ(recorder_.Named("update").size(), 1u);
  }
}

TEST_F(Holder, ADuplicateInsertRollsBackTheWholeTransaction) {
  // The global state has a fixed _id, so this stored document collides with the holder's insert
  // even though the coordinators differ.
  ASSERT_FALSE(globalstate::New({.Coordinator = "other"}).Insert(ctx_, dst_, retryer_, false));
  LabeledError err = Persist(UpdateResumeData | InsertGlobalState);
  ASSERT_TRUE(err);
  // The driver's error must stay recognisable through the labels and the transaction, because
  // callers can tell a duplicate key only from the error they get back.
  EXPECT_TRUE(quarro::IsDuplicateKeyError(err.ToError())) << err.Message();
  // The resume document had no stored copy before, so 0 shows that its update was undone together
  // with the failed insert.
  EXPECT_EQ(Count("resumeData"), 0u);
  EXPECT_EQ(recorder_.Named("commitTransaction").size(), 0u);
}

TEST_F(Holder, TransientFailuresAreRetried) {
  // The label on the injected error marks the whole transaction as one to run again. The failure
  // fires once, so the second attempt goes through; the first never gets to its commit, which
  // leaves one commitTransaction in the record.
  FailCommand("update", 1,
              tc::D({{"errorCode", tc::I(112)},
                     {"errorLabels", tc::Arr({tc::S("TransientTransactionError")})}}));
  ASSERT_FALSE(Persist(UpdateResumeData | UpdateGlobalState));
  EXPECT_EQ(Count("resumeData"), 1u);
  EXPECT_EQ(Count("globalState"), 1u);
  EXPECT_EQ(recorder_.Named("commitTransaction").size(), 1u);

  // A single write that loses its connection is retried on its own.
  recorder_.Clear();
  FailCommand("update", 1, tc::D({{"closeConnection", tc::Value::Bool(true)}}));
  ASSERT_FALSE(Persist(UpdateResumeData, {},
                       [](ResumeData* rd, GlobalState*) { rd->ResumeDataReversalCount = 3; }));
  // Two updates are recorded: the one whose connection was closed and its retry.
  EXPECT_EQ(recorder_.Named("update").size(), 2u);
  // Reading back from the server proves that the retry carried the mutator's value, which the
  // holder's own documents could not show.
  auto [boot, err] = resumedata::GetPersistedBootstrapData(ctx_, settings_, dst_, "coordinator");
  ASSERT_FALSE(err);
  EXPECT_EQ(boot.ResumeDataReversalCount, 3);
}

TEST_F(Holder, InvalidMasksAreInvariantFailures) {
  std::vector<std::string> fatal;
  // With this hook set, an invariant failure is recorded and the call goes on to return an error,
  // so one test can go through several bad masks.
  invariant::SetFatalFuncForTest([&](std::string_view m) { fatal.emplace_back(m); });
  EXPECT_TRUE(Persist(0));
  EXPECT_TRUE(Persist(128));
  // The three field bits are valid masks, but this holder has no documents to take the fields
  // from. That must fail as well.
  SyncedMetadata empty;
  for (WriteMask m : {UpdateStateField, UpdatePhaseField, UpdateResumeStreamInfo}) {
    EXPECT_TRUE(empty.CallWithWriteDataAndPersist(
        ctx_, m, dst_, retryer_,
        [](const tdcontext::C&, ResumeData*, GlobalState*) -> LabeledError { return nullptr; }));
  }
  // The hook refers to the local vector, so it is removed before the vector goes away.
  invariant::SetFatalFuncForTest(nullptr);
  // Two bad masks on the filled holder and three field masks on the empty one make five failures,
  // one for each call.
  EXPECT_EQ(fatal.size(), 5u);
  EXPECT_EQ(recorder_.Named("update").size() + recorder_.Named("findAndModify").size(), 0u);
}

TEST_F(Holder, AFailingMutatorChangesNothing) {
  // The mutator edits both documents before it fails, so a holder that let it work directly on
  // what readers see would expose 99 and "changed".
  LabeledError err = holder_.CallWithWriteDataAndPersist(
      ctx_, UpdateResumeData | UpdateGlobalState, dst_, retryer_,
      [](const tdcontext::C&, ResumeData* rd, GlobalState* gs) -> LabeledError {
        rd->ResumeDataReversalCount = 99;
        gs->Coordinator = "changed";
        return le_failure();
      });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "mutator failed");
  holder_.CallWithReadData([](const ResumeData* rd, const GlobalState* gs) {
    // A new resume document starts with a reversal count of 1, the value that the concurrency test
    // below also counts from.
    EXPECT_EQ(rd->ResumeDataReversalCount, 1);
    EXPECT_EQ(gs->Coordinator, "coordinator");
  });
  // A later write does not carry the failed change either.
  ASSERT_FALSE(Persist(UpdateGlobalState));
  auto [stored, rerr] = globalstate::GetPersistedGlobalState(ctx_, settings_, dst_);
  ASSERT_FALSE(rerr);
  EXPECT_EQ(stored->Coordinator, "coordinator");
  // The recorder was clear when the test began, so this one update belongs to the second write:
  // the failed mutator sent nothing.
  EXPECT_EQ(recorder_.Named("update").size(), 1u);
}

// Eight threads with 125 writes each make 1000 updates. Every mutator adds one to a count that
// starts at 1, so the recorded commands must carry 2, 3 and so on up to 1001. If a write could
// leave after a later mutator's write, the server would end up with an older document.
TEST_F(Holder, WritesReachTheServerInMutatorOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 125;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        if (Persist(UpdateResumeData, {},
                    [](ResumeData* rd, GlobalState*) { ++rd->ResumeDataReversalCount; })) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  std::vector<quarro::testing::Sent> sent = recorder_.Named("update");
  ASSERT_EQ(sent.size(), static_cast<size_t>(kThreads * kPerThread));
  int64_t last = 1;
  for (const quarro::testing::Sent& s : sent) {
    // The command is rendered as extended JSON, where a 64-bit integer is an object holding a
    // string, such as {"$numberLong": "2"}; hence the conversion from text.
    const int64_t n =
        std::stoll(ToJson(s.command)["updates"][0]["u"]["resumeDataReversalCount"]["$numberLong"]
                       .get<std::string>());
    // Comparing with last + 1 rather than just asking for growth catches a lost increment as well
    // as two writes that changed places.
    ASSERT_EQ(n, last + 1);
    last = n;
  }
}

TEST_F(Holder, ReadsDoNotWaitForAWriteInFlight) {
  // The server holds the first update for three seconds, which leaves time for a read while the
  // write is under way.
  FailCommand("update", 1,
              tc::D({{"blockConnection", tc::Value::Bool(true)}, {"blockTimeMS", tc::I(3000)}}));
  std::atomic<bool> written{false};
  std::thread writer([&] {
    EXPECT_FALSE(Persist(UpdateResumeData, {},
                         [](ResumeData* rd, GlobalState*) { rd->ResumeDataReversalCount = 7; }));
    written = true;
  });
  while (recorder_.Named("update").empty()) std::this_thread::yield();
  int64_t seen = 0;
  // The update command has been recorded, so the mutator has already run. The read returns its 7
  // although the server has not answered yet: readers see a change before it is stored.
  holder_.CallWithReadData(
      [&](const ResumeData* rd, const GlobalState*) { seen = rd->ResumeDataReversalCount; });
  // Had the read waited for the write, the writer would most likely have finished by now. The flag
  // is set only after Persist returns.
  EXPECT_FALSE(written.load());
  EXPECT_EQ(seen, 7);
  writer.join();
}

TEST_F(Holder, RestoreKeepsTheLiveGlobalStateAndReplacesTheResumeDocument) {
  // The stored documents differ from the live ones in each value checked below: a count of 5
  // against 1, and "elsewhere" against "coordinator".
  auto stored_rd = resumedata::NewResumeData("coordinator", 1);
  stored_rd.ResumeDataReversalCount = 5;
  ASSERT_FALSE(stored_rd.Persist(ctx_, dst_, retryer_, false));
  ASSERT_FALSE(globalstate::New({.Coordinator = "elsewhere", .VerificationMode = "disabled"})
                   .Insert(ctx_, dst_, retryer_, false));
  auto live = std::make_shared<GlobalState>(globalstate::New({.Coordinator = "coordinator"}));
  auto old_rd = std::make_shared<ResumeData>(resumedata::NewResumeData("coordinator", 2));
  holder_.ReplaceGlobalState(live);
  holder_.ReplaceResumedata(old_rd);
  // The two documents are treated differently. The global state is filled in place, so pointers to
  // it stay current, while the resume document is exchanged for a new object and the old one keeps
  // its contents.
  ASSERT_FALSE(holder_.Restore(ctx_, "coordinator", settings_, dst_));
  EXPECT_EQ(live->Coordinator, "elsewhere");
  EXPECT_EQ(holder_.GetCoordinator(), "elsewhere");
  EXPECT_EQ(holder_.GetVerificationMode(), "disabled");
  EXPECT_FALSE(holder_.IsCoordinator());
  EXPECT_EQ(old_rd->ResumeDataReversalCount, 1);
  holder_.CallWithReadData([&](const ResumeData* rd, const GlobalState* gs) {
    EXPECT_EQ(gs, live.get());
    EXPECT_NE(rd, old_rd.get());
    EXPECT_EQ(rd->ResumeDataReversalCount, 5);
  });

  // Without a client there is nothing to load from, and the result is a pair of new documents
  // rather than an error.
  auto [docs, err] = LoadMetadata(ctx_, "fresh", settings_, nullptr);
  ASSERT_FALSE(err);
  EXPECT_EQ(docs.first->TandryID, "fresh");
  EXPECT_EQ(docs.first->CRUDResumeInfo.size(), 4u);
  EXPECT_EQ(docs.second->ID, "globalStateDoc");
}

TEST_F(Holder, CallingTheHolderFromACallbackStops) {
  // While this object lives, a fatal stop is thrown as an exception that the test can catch;
  // otherwise the process would end.
  base::FatalThrowsForTest throws;
  try {
    // A read inside a write callback would wait for a lock that its own thread may hold. The guard
    // stops at the inner call, and the message names that call, not the outer one.
    holder_.CallWithWriteData([&](ResumeData*, GlobalState*) {
      holder_.CallWithReadData([](const ResumeData*, const GlobalState*) {});
    });
    ADD_FAILURE() << "no stop";
  } catch (const base::FatalCallForTest& f) {
    EXPECT_EQ(f.message(), "function: SyncedMetadata::CallWithReadData cannot call itself");
  }
  try {
    // The plain getters are guarded too, and a read callback counts the same as a write callback.
    holder_.CallWithReadData(
        [&](const ResumeData*, const GlobalState*) { (void)holder_.GetCoordinator(); });
    ADD_FAILURE() << "no stop";
  } catch (const base::FatalCallForTest& f) {
    EXPECT_EQ(f.message(), "function: SyncedMetadata::GetCoordinator cannot call itself");
  }
  // Both locks were let go.
  EXPECT_EQ(holder_.GetCoordinator(), "coordinator");
}

// Reads without a server: what readers see while the documents change under them.

// A text of a length that changes with n, so that each change reallocates the strings a reader
// may be copying (a read of a freed buffer is an ASan report).
std::string Mark(int64_t n) { return std::string(24 + n % 41, 'm') + std::to_string(n); }

// One number goes into three fields across both documents, so a reader can detect a half-made
// change. Mark(5) is 29 letters m followed by 5, while Mark(41) is back to 24 letters followed by
// 41.
void SetMark(ResumeData* rd, GlobalState* gs, int64_t n) {
  rd->ResumeDataReversalCount = n;
  rd->TandryID = Mark(n);
  gs->Coordinator = Mark(n);
}

// Both documents of a fresh holder carry mark n.
void InstallMarked(SyncedMetadata& holder, int64_t n) {
  auto rd = std::make_shared<ResumeData>();
  auto gs = std::make_shared<GlobalState>();
  SetMark(rd.get(), gs.get(), n);
  // Both documents go in before any reader thread starts, because the readers below use the two
  // pointers without a null check.
  holder.ReplaceResumedata(std::move(rd));
  holder.ReplaceGlobalState(std::move(gs));
}

// Eight readers that, until `done`, count in `bad` every read whose two documents carry different
// marks, whose mark is older than `returned` (the last change a returned call made) when the read
// started, or older than the reader's previous read.
std::vector<std::thread> StartCheckingReaders(const SyncedMetadata& holder,
                                              const std::atomic<int64_t>& returned,
                                              const std::atomic<bool>& done,
                                              std::atomic<int>& bad) {
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    // The threads outlive this function, so they carry the addresses of the caller's objects,
    // which must stay alive until the readers are joined.
    readers.emplace_back([holder = &holder, returned = &returned, done = &done, bad = &bad] {
      int64_t last = 0;
      while (!done->load()) {
        // This is loaded before the read on purpose. Loaded afterwards, it could include a change
        // that returned during the read, and a correct result would be counted as bad.
        const int64_t floor = returned->load();
        int64_t n = -1;
        std::string id;
        std::string coordinator;
        // The strings are copied inside the callback and compared outside it, since the documents
        // may change or be freed once the callback is over.
        holder->CallWithReadData([&](const ResumeData* rd, const GlobalState* gs) {
          n = rd->ResumeDataReversalCount;
          id = rd->TandryID;
          coordinator = gs->Coordinator;
        });
        if (id != Mark(n) || coordinator != Mark(n) || n < floor || n < last) ++*bad;
        last = n;
      }
    });
  }
  return readers;
}

TEST(HolderReads, SeeEveryChangeWholeAndNeverAnOlderOne) {
  SyncedMetadata holder;
  InstallMarked(holder, 0);

  // Writers take turns through order_mu so that a replacement document can carry the marks of the
  // current change; marks only grow. `returned` is the last change whose call has returned.
  std::mutex order_mu;
  int64_t mark = 0;
  std::atomic<int64_t> returned{0};
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};

  std::vector<std::thread> readers = StartCheckingReaders(holder, returned, done, bad);
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 600; ++i) {
        // Held through the call and the store to `returned`, so that value cannot go backwards and
        // `mark` needs no atomic.
        std::lock_guard<std::mutex> lock(order_mu);
        // Adding w starts the writers at different cases. In 600 rounds each writer takes each
        // case 200 times, so two writers raise the mark to 400.
        switch ((i + w) % 3) {
          case 0:  // a change of both documents in place
            ++mark;
            holder.CallWithWriteData(
                [&](ResumeData* rd, GlobalState* gs) { SetMark(rd, gs, mark); });
            break;
          case 1: {  // a new resume document; the old one is freed once unread
            // A replacement covers one document only, so it repeats the current mark. A new mark
            // would differ from the other document's and look like a torn change.
            auto next = std::make_shared<ResumeData>();
            next->ResumeDataReversalCount = mark;
            next->TandryID = Mark(mark);
            holder.ReplaceResumedata(std::move(next));
            break;
          }
          case 2: {  // a new global state
            auto next = std::make_shared<GlobalState>();
            next->Coordinator = Mark(mark);
            holder.ReplaceGlobalState(std::move(next));
            break;
          }
        }
        returned.store(mark);
      }
    });
  }
  for (std::thread& t : writers) t.join();
  // The readers stop only after the last writer is done, so they check during the whole run. The
  // joins also make the plain read of `mark` below well defined.
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(holder.GetCoordinator(), Mark(mark));
}

TEST(HolderReads, ConcurrentChangesEachStartFromTheLastAndAreSeenWhole) {
  SyncedMetadata holder;
  InstallMarked(holder, 0);

  // Writers race with nothing but the holder ordering them; a change that started from anything
  // but the one before it would lose an increment. `returned` is the highest mark a returned call
  // set.
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 400;
  std::atomic<int64_t> returned{0};
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers = StartCheckingReaders(holder, returned, done, bad);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kPerWriter; ++i) {
        int64_t set = 0;
        holder.CallWithWriteData([&](ResumeData* rd, GlobalState* gs) {
          // The next value comes from the document that the mutator is given, not from a shared
          // counter, so two mutators starting from the same state would set the same mark.
          set = rd->ResumeDataReversalCount + 1;
          SetMark(rd, gs, set);
        });
        // Raises `returned` to `set` but never lowers it. If the thread that set 6 stores first,
        // the one that set 5 sees 6 and leaves it. A failed exchange reloads `seen`, and the test
        // runs again.
        for (int64_t seen = returned.load();
             seen < set && !returned.compare_exchange_weak(seen, set);) {
        }
      }
    });
  }
  for (std::thread& t : writers) t.join();
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Three writers with 400 changes each must end at 1200; one lost increment would leave a lower
  // mark.
  EXPECT_EQ(holder.GetCoordinator(), Mark(kWriters * kPerWriter));
}

TEST(HolderReads, AReaderInsideItsCallbackHoldsNoReaderOrMutatorUpAndKeepsWhatItSees) {
  SyncedMetadata holder;
  InstallMarked(holder, 1);

  std::atomic<bool> inside{false};
  std::atomic<bool> let_go{false};
  const GlobalState* live = nullptr;
  int64_t kept_n = 0;
  std::string kept_coordinator;
  std::thread parked([&] {
    holder.CallWithReadData([&](const ResumeData* rd, const GlobalState* gs) {
      // No change has been made yet, so this is the live document. Its address is compared at the
      // end.
      live = gs;
      inside = true;
      while (!let_go.load()) std::this_thread::yield();
      // Read only after both changes are visible to others, so the value 1 here shows that they
      // were not made in the objects this callback holds.
      kept_n = rd->ResumeDataReversalCount;
      kept_coordinator = gs->Coordinator;
    });
  });
  while (!inside.load()) std::this_thread::yield();

  // Two changes one after the other: the second's mutator does not wait for the first, which
  // waits for the parked read before it writes into the live documents.
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  writers.emplace_back([&] {
    holder.CallWithWriteData([](ResumeData* rd, GlobalState* gs) { SetMark(rd, gs, 2); });
    ++written;
  });
  // New reads see each change while the parked read still runs, and do not wait for it.
  auto wait_to_see = [&](int64_t n) {
    std::string seen;
    while (seen != Mark(n)) {
      holder.CallWithReadData(
          [&](const ResumeData*, const GlobalState* gs) { seen = gs->Coordinator; });
    }
  };
  // The second writer starts only once the first change is visible, which fixes the order of the
  // two.
  wait_to_see(2);
  writers.emplace_back([&] {
    holder.CallWithWriteData([&](ResumeData* rd, GlobalState* gs) {
      // The second mutator starts from 2 although the live documents still hold 1, so changes
      // build on the latest accepted state and not on the live objects.
      EXPECT_EQ(rd->ResumeDataReversalCount, 2);
      SetMark(rd, gs, 3);
    });
    ++written;
  });
  wait_to_see(3);
  // The changes go into the live documents only once the parked read is over.
  EXPECT_EQ(written.load(), 0);
  let_go = true;
  parked.join();
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(kept_n, 1);
  EXPECT_EQ(kept_coordinator, Mark(1));
  holder.CallWithReadData([&](const ResumeData* rd, const GlobalState* gs) {
    // The new reads got 2 and 3 from other objects while this one was in use. In the end the same
    // live object is read again and carries the last change.
    EXPECT_EQ(gs, live);
    EXPECT_EQ(rd->ResumeDataReversalCount, 3);
    EXPECT_EQ(gs->Coordinator, Mark(3));
  });
}

}  // namespace synced_metadata_test
}  // namespace tandry::syncedmetadata
