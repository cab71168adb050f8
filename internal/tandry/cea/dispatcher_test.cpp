// The dispatcher in a group of recording processors: routing by document and by collection, the
// foreground checkpoints around exclusive events, counting, renames against the namespace filter,
// collections unknown to the UUID map, the end after the reader closes, and the queue statistics.

#include "internal/tandry/cea/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "internal/tandry/cea/applier_errors.h"
#include "internal/tandry/cea/cea_fakes_for_test.h"
#include "shared/labelederror/label.h"

// Cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tandry::cea {
namespace dispatcher_test {

using testing::CollUUID;
using testing::EventSpec;
using testing::Eventually;
using testing::Group;

// Fixture for the cases below. It shares its name with the class under test, which the enclosing
// dispatcher_test namespace permits; inside the cases the plain name means the fixture, and the
// real dispatcher is reached through a group's dispatcher member.
class ChangeStreamDispatcher : public ::testing::Test {
 protected:
  std::unique_ptr<Group> NewGroup(Group::Options o = {}) {
    return std::make_unique<Group>(root_.ctx, o);
  }
  // Call it after Join, when the errors are final. An empty barrier map shows that each checkpoint
  // took its barrier out again, and zero bytes in the limiter that what was charged for the events
  // was given back.
  void ExpectCleanEnd(Group& g) {
    EXPECT_FALSE(g.dispatcherErr) << g.dispatcherErr.Message();
    for (const LabeledError& e : g.processorErrs) EXPECT_FALSE(e) << e.Message();
    EXPECT_EQ(g.barriers->Len(), 0u);
    EXPECT_EQ(g.limiter->BytesInUse(), 0);
  }
  // The second UUID is n + 100 in a uint8_t, so n has to stay at 155 or below or it wraps round. A
  // failed ASSERT here leaves this helper but not the calling test.
  void AddEntry(Group& g, uint8_t n, const globalstate::NewUUIDEntryOpts& opts) {
    ASSERT_TRUE(g.uuidMap->InsertCachedEntry(
        root_.ctx, globalstate::NewUUIDEntryWithOpts(
                       "db", "c" + std::to_string(n), "c" + std::to_string(n), CollUUID(n),
                       CollUUID(static_cast<uint8_t>(n + 100)), opts)));
  }

  // Googletest builds a new fixture for each test, so the context, clock and log writer start
  // afresh, while the groups made within one test share them.
  testing::Root root_;
};

TEST_F(ChangeStreamDispatcher, SpreadsDocumentsOverProcessorsAndKeepsEachDocumentInOrder) {
  auto g = NewGroup();
  g->Start();
  // Five events for each of 40 documents: 1, 41, 81, 121 and 161 all belong to document 1.
  for (int64_t s = 1; s <= 200; ++s) g->Send(EventSpec{.seq = s, .doc = s % 40});
  g->Join();
  ExpectCleanEnd(*g);

  std::map<int64_t, size_t> processor_of_doc;
  size_t used = 0;
  for (size_t p = 0; p < g->appliers.size(); ++p) {
    std::vector<int64_t> applied = g->appliers[p]->Applied();
    if (!applied.empty()) ++used;
    EXPECT_TRUE(std::is_sorted(applied.begin(), applied.end()));
    for (int64_t s : applied) {
      // emplace leaves an existing entry alone, so it->second is the processor that first showed
      // this document, and any later sighting elsewhere fails the comparison.
      auto [it, fresh] = processor_of_doc.emplace(s % 40, p);
      EXPECT_EQ(it->second, p) << "document " << s % 40 << " on two processors";
    }
  }
  EXPECT_GT(used, 1u);
  EXPECT_EQ(g->AllApplied().size(), 200u);
  EXPECT_EQ(g->PersistedSeq(), 200);
  // The timestamps used here are 1000 plus the sequence number, so event 200 gives 1200.
  EXPECT_EQ(g->Info(0).LastEventTs, (quarro::bson::Timestamp{1200, 1}));
}

// What a processor is handed shares the reader's payload, which lives as long as the records do
// and no longer: each record shows its event's bytes, collection, operation type and the
// dispatcher's stamp with nothing else holding the payload, in order per processor, and once the
// records are dropped the payloads are gone.
TEST_F(ChangeStreamDispatcher, HandsOnRecordsThatKeepTheirEventsAliveAndNoLonger) {
  constexpr size_t kProcessors = 3;
  auto g = NewGroup({.processors = kProcessors});
  // Build without Start, because this test runs the dispatcher and empties the processor queues on
  // threads of its own.
  g->Build();
  const std::string ops[] = {"insert", "update", "replace", "delete"};
  std::vector<std::weak_ptr<const payload::DispatchEvent>> sent;
  std::map<int64_t, std::vector<uint8_t>> bytes_of;
  for (int64_t s = 1; s <= 120; ++s) {
    // The operation, document and collection all follow from s, so the checks at the end can work
    // them out again: s = 5 is an update of document 5 in collection 1.
    auto d = testing::Dispatch(
        EventSpec{.seq = s, .op = ops[s % 4], .doc = s % 17, .uuid = CollUUID(s % 2 ? 1 : 2)});
    // A copy of the bytes, so that the later comparison needs no reference to the payload, which
    // would spoil the lifetime check.
    bytes_of[s].assign(d->Event.bytes().begin(), d->Event.bytes().end());
    // Weak pointers watch the payloads without owning them; the last strong reference on the
    // test's side goes when d leaves scope.
    sent.push_back(d);
    g->Send(d);
  }
  // Closing before Run loses nothing: the dispatcher still takes the 120 queued payloads, then
  // writes its final checkpoint and returns. The reader queue must have room for them all, as
  // nothing empties it yet.
  g->reader->Close();
  LabeledError err;
  std::thread dispatcher([&] { err = g->dispatcher->Run(root_.ctx); });
  // Stand-ins for the processors: they keep every record and answer every boundary.
  std::vector<std::vector<ApplyEventPtr>> kept(kProcessors);
  // One slot of kept per thread, so the takers need no lock. They have to run before the
  // dispatcher is joined, since its final checkpoint waits for their answers.
  std::vector<std::thread> takers;
  for (size_t p = 0; p < kProcessors; ++p) {
    takers.emplace_back([&, p] {
      std::vector<DispatcherToProcessorPtr> got;
      for (;;) {
        got.clear();
        const ProcessorQueue::PopResult r = g->queues[p]->PopAll(root_.ctx, got, 64);
        for (const DispatcherToProcessorPtr& pl : got) {
          // A boundary is told apart by its dynamic type; everything else is taken to be an
          // ApplyEvent, so a further kind of payload in this queue would need a branch of its own
          // before the static_cast.
          if (auto b = dynamic_cast<const payload::FlushEventsAndReleaseBatchBoundary*>(pl.get())) {
            auto [barrier, found] = g->barriers->Load(*b->CheckpointBoundaryKey);
            // The checkpoint waits for one unit from each of the three processors. Were one left
            // out, Run would stay in the checkpoint and the join below would hang.
            if (found) barrier->Release(1);
          } else {
            // The record is built from the popped pointer together with the downcast address, so
            // it keeps that payload alive after got is cleared.
            kept[p].emplace_back(pl, static_cast<const payload::ApplyEvent*>(pl.get()));
          }
        }
        // Tested after the batch is handled, so payloads that arrive together with the closed flag
        // are still kept or answered.
        if (r.closed || r.canceled) return;
      }
    });
  }
  dispatcher.join();
  for (std::thread& t : takers) t.join();
  ASSERT_FALSE(err) << err.Message();

  size_t records = 0;
  for (const std::vector<ApplyEventPtr>& run : kept) {
    int64_t last = 0;
    for (const ApplyEventPtr& r : run) {
      const int64_t s = testing::SeqOf(r->Event);
      EXPECT_GT(s, last) << "out of order";
      last = s;
      ++records;
      EXPECT_TRUE(std::equal(r->Event.bytes().begin(), r->Event.bytes().end(), bytes_of[s].begin(),
                             bytes_of[s].end()))
          << s;
      ASSERT_TRUE(r->CollectionUUID) << s;
      EXPECT_EQ(*r->CollectionUUID, CollUUID(s % 2 ? 1 : 2)) << s;
      EXPECT_EQ(r->OperationType, ops[s % 4]) << s;
      // Equality with the present time works because the test clock stands still between the
      // dispatch and this check.
      EXPECT_EQ(r->EnqueuedAtNanoTS, root_.clock.Now().UnixNano()) << s;
    }
  }
  // The checks in the loop would also pass with no records at all, so the total has to be compared
  // as well.
  EXPECT_EQ(records, 120u);
  for (const auto& w : sent) EXPECT_FALSE(w.expired()) << "a payload went before its record";
  // The group and its dispatcher are still alive at this point, so a payload the dispatcher itself
  // held on to, for instance through its last-seen record, would show up as not expired.
  kept.clear();
  for (const auto& w : sent) EXPECT_TRUE(w.expired()) << "a payload outlived its records";
}

// Every event is measured once, with the whole milliseconds it waited in the reader's queue.
TEST_F(ChangeStreamDispatcher, MeasuresEveryEventsWaitInTheReaderQueue) {
  // The meter provider is global to the process, so the reader is made before the group starts, to
  // be there for the first measurement.
  std::shared_ptr<metricsdk::Reader> reader = metricsdk::GlobalMeterProvider().NewReader();
  auto g = NewGroup();
  g->Start();
  const int64_t now = root_.clock.Now().UnixNano();
  int64_t want_sum = 0;
  for (int64_t s = 1; s <= 300; ++s) {
    // Remainders 0 to 3 wait 5 ms and 4 to 6 wait 12 ms. Over 300 events that is 171 times 5 and
    // 129 times 12, a sum of 2403.
    const int64_t waited_ms = s % 7 < 4 ? 5 : 12;
    want_sum += waited_ms;
    g->Send(testing::Dispatch(EventSpec{.seq = s, .doc = s}, now - waited_ms * 1'000'000));
  }
  g->Join();
  ExpectCleanEnd(*g);
  const testing::HistogramTotal got =
      testing::CollectHistogram(*reader, "tandry_cea_reader_to_dispatcher_queue_wait");
  EXPECT_EQ(got.count, 300u);
  EXPECT_EQ(got.sum, want_sum);
}

TEST_F(ChangeStreamDispatcher, SendsACappedCollectionToOneProcessor) {
  auto g = NewGroup();
  // The events below leave their uuid at its default, so the entry has to be registered under that
  // same collection number for the capped routing to apply.
  AddEntry(*g, 1, {.CappedSpec = quarrogo::option::Some(globalstate::CappedSpec{.Size = 4096})});
  g->Start();
  for (int64_t s = 1; s <= 100; ++s) g->Send(EventSpec{.seq = s, .doc = s});
  g->Join();
  ExpectCleanEnd(*g);
  size_t holders = 0;
  for (const auto& a : g->appliers) {
    std::vector<int64_t> applied = a->Applied();
    if (applied.empty()) continue;
    ++holders;
    EXPECT_EQ(applied.size(), 100u);
    // Sorted across a hundred different documents: for a capped collection the order holds for the
    // collection as a whole and not just within a document.
    EXPECT_TRUE(std::is_sorted(applied.begin(), applied.end()));
  }
  EXPECT_EQ(holders, 1u);
  std::optional<resumedata::CollAttrCounts> counts;
  g->metadata->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState*) {
        counts = rd->EventsReceivedPerCollAttrAndOpType;
      });
  ASSERT_TRUE(counts.has_value());
  // A capped insert is counted twice, under its attribute and under "any". The counters reach the
  // resume data with a checkpoint write, hence the read after Join.
  EXPECT_EQ((*counts)["capped"]["insert"], 100);
  EXPECT_EQ((*counts)["any"]["insert"], 100);
}

// Each exclusive event is applied only after the token of the payload before it is persisted,
// and the event after it only after its own token is.
TEST_F(ChangeStreamDispatcher, RunsExclusiveEventsAloneBetweenTwoCheckpoints) {
  struct Case {
    const char* name;
    std::vector<EventSpec> events;
    // sequence number -> token persisted when it is applied
    std::map<int64_t, int64_t> persisted_when_applied;
  };
  // In the first case the drop sees token 3 and the insert behind it token 4. Events 1 to 3 are
  // not listed, as no foreground checkpoint fixes what they see. In the second nothing precedes
  // event 1, so it sees -1, the value for nothing persisted.
  const Case cases[] = {
      {"a drop between inserts",
       {{.seq = 1, .doc = 1},
        {.seq = 2, .doc = 2},
        {.seq = 3, .doc = 3},
        {.seq = 4, .op = "drop"},
        {.seq = 5, .doc = 5}},
       {{4, 3}, {5, 4}}},
      {"two exclusive events in a row",
       {{.seq = 1, .op = "drop"}, {.seq = 2, .op = "dropDatabase"}, {.seq = 3, .doc = 3}},
       {{1, -1}, {2, 1}, {3, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = NewGroup();
    base::Mutex mu;
    std::map<int64_t, int64_t> seen;
    for (auto& a : g->appliers) {
      a->on_apply = [&, gp = g.get()](const testing::Call& call) {
        // Read from inside the apply call, before the event counts as done: its own token cannot
        // be persisted yet, because its processor has not reached the boundary behind it.
        const int64_t persisted = gp->PersistedSeq();
        base::MutexLock lock(mu);
        for (int64_t s : call.seqs) seen[s] = persisted;
      };
    }
    g->Start();
    for (const EventSpec& e : c.events) g->Send(e);
    g->Join();
    ExpectCleanEnd(*g);
    for (const auto& [seq, persisted] : c.persisted_when_applied) {
      // An event that was not applied reads as 0 here, which none of the expected tokens equals,
      // so it fails too.
      EXPECT_EQ(seen[seq], persisted) << "event " << seq;
    }
    for (const EventSpec& e : c.events) {
      if (types::TypeOfOpType(e.op) == types::Exclusive) {
        // Single matches a call that holds this one event, so an exclusive event batched with
        // others would not be found.
        const std::vector<testing::Call> calls = g->appliers[0]->Calls();
        EXPECT_TRUE(std::find(calls.begin(), calls.end(), testing::Single(e.seq, e.op)) !=
                    calls.end())
            << e.op << " not applied alone by processor 0";
      }
    }
    EXPECT_EQ(g->PersistedSeq(), c.events.back().seq);
  }
}

// A resume position has no event and never lowers the barrier an exclusive event raised: with
// the create held on processor 0, nothing sent after it is applied until it is, whatever
// positions come between; and what came before it was applied before it.
TEST_F(ChangeStreamDispatcher, ResumePositionsKeepTheBarrierOfAnExclusiveEvent) {
  struct Case {
    const char* name;
    // "create", "insert" (eight documents) or "info" (a resume position), in stream order
    std::vector<const char*> ops;
  };
  const Case cases[] = {
      {"create, position, inserts", {"create", "info", "insert"}},
      {"create, two positions, inserts", {"create", "info", "info", "insert"}},
      {"create, inserts, position", {"create", "insert", "info"}},
      {"position, create, inserts", {"info", "create", "insert"}},
      {"inserts, position, create, position", {"insert", "info", "create", "info"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One event a batch: a processor applies each event as it takes it.
    auto g = NewGroup({.maxBatch = 1});
    base::Mutex mu;
    std::condition_variable_any cv;
    std::vector<int64_t> order;  // sequence numbers as applied, all processors
    bool create_reached = false;
    bool create_released = false;
    // The create is held inside its applier call until released (on every way out).
    for (auto& a : g->appliers) {
      a->on_apply = [&](const testing::Call& call) {
        base::MutexLock lock(mu);
        if (call.op == "create") {
          create_reached = true;
          cv.notify_all();
          // The wait gives up mu, so other processors can go on recording while the create is
          // held. The create enters order after its release, which puts anything applied in the
          // meantime ahead of it.
          cv.wait(lock, [&]() REQUIRES(mu) { return create_released; });
        }
        order.insert(order.end(), call.seqs.begin(), call.seqs.end());
      };
    }
    auto release = [&] {
      {
        base::MutexLock lock(mu);
        create_released = true;
      }
      cv.notify_all();
    };
    // A failed ASSERT returns from the test body at once. This object is declared after the group
    // and so is destroyed before it, which frees the held processor in time. A second release on
    // the normal path changes nothing.
    struct Releaser {
      std::function<void()> f;
      ~Releaser() { f(); }
    } releaser{release};
    auto applied = [&] {
      base::MutexLock lock(mu);
      return order;
    };
    g->Start();
    int64_t seq = 0;
    // Zero means that no create has been sent yet; send uses this to sort events into before and
    // after.
    int64_t create_seq = 0;
    std::vector<int64_t> before, after;  // event sequence numbers around the create
    auto send = [&](std::string_view op) {
      if (op == "info") {
        ++seq;
        // A position uses up a sequence number and builds its token and timestamp from it as
        // events do, so it can be compared with PersistedSeq. It joins neither list, because no
        // processor applies it.
        g->Send(std::make_shared<const payload::UpdateResumeInfo>(
            quarrogo::resumetoken::ResumeToken(
                testing::DocBuilder().Str("_data", testing::TokenData(seq)).Raw()),
            quarro::bson::Timestamp{static_cast<uint32_t>(1000 + seq), 1}));
        return;
      }
      if (op == "create") {
        g->Send({.seq = create_seq = ++seq, .op = "create", .coll = "new"});
        return;
      }
      // Documents spread over every processor, so some of them never wait for processor 0.
      for (int64_t d = 1; d <= 8; ++d) {
        g->Send({.seq = ++seq, .doc = d});
        (create_seq == 0 ? before : after).push_back(seq);
      }
    };
    size_t i = 0;
    // The loop has no bound of its own: each case must contain a "create". What comes before it is
    // sent first, then the create itself.
    for (; std::string_view(c.ops[i]) != "create"; ++i) send(c.ops[i]);
    send(c.ops[i]);
    // The rest is sent once the create is known to be held; otherwise it might already be finished
    // and the check for overtaking would prove nothing.
    ASSERT_TRUE(Eventually([&] {
      base::MutexLock lock(mu);
      return create_reached;
    }));
    for (++i; i < c.ops.size(); ++i) send(c.ops[i]);
    // In the last case nothing but a position follows the create, so there is no event that could
    // overtake it.
    if (!after.empty()) {
      // The dispatcher either holds the events back behind a checkpoint boundary, or (the fault)
      // has sent them on and some processor applies one.
      ASSERT_TRUE(Eventually([&] {
        const std::vector<int64_t> got = applied();
        return g->barriers->Len() > 0 || std::ranges::any_of(after, [&](int64_t s) {
                 return std::ranges::count(got, s) > 0;
               });
      }));
      for (int64_t s : after) {
        EXPECT_EQ(std::ranges::count(applied(), s), 0) << "event " << s << " before the create";
      }
    }
    // Must come before Join, which waits for the processor still held in the create.
    release();
    g->Join();
    ExpectCleanEnd(*g);
    const std::vector<int64_t> got = applied();
    const auto at = std::ranges::find(got, create_seq);
    ASSERT_NE(at, got.end());
    // The search covers what was applied before the create, and find returns its end, at, when the
    // event is missing there.
    for (int64_t s : before) EXPECT_NE(std::find(got.begin(), at, s), at) << "event " << s;
    for (int64_t s : after) EXPECT_NE(std::find(at, got.end(), s), got.end()) << "event " << s;
    // Catches events applied twice and positions applied by mistake: the first case gives 0 + 8 +
    // 1 = 9.
    EXPECT_EQ(got.size(), before.size() + after.size() + 1);
    // A trailing position counts as progress too. In the last case the inserts are 1 to 8, the
    // position 9, the create 10 and the last position 11, so 11 is persisted.
    EXPECT_EQ(g->PersistedSeq(), seq);
  }
}

TEST_F(ChangeStreamDispatcher, CountsCRUDEventsInCRUDGroupsAndEverythingInTheDDLGroup) {
  struct Case {
    const char* name;
    bool ddl;
    std::vector<EventSpec> events;
    resumedata::OpTypeCounts want;
  };
  // "insert", "update" and "delete" have six letters each, so a count that went by length would
  // merge them; "drop" and "dropIndexes" do the same for a shared beginning.
  const Case cases[] = {
      {"a create in a CRUD group is sent but not counted",
       false,
       {{.seq = 1, .doc = 1}, {.seq = 2, .op = "create"}, {.seq = 3, .op = "delete", .doc = 3}},
       {{"delete", 1}, {"insert", 1}}},
      {"the DDL group counts its creates",
       true,
       {{.seq = 1, .op = "create"}, {.seq = 2, .op = "drop"}},
       {{"create", 1}, {"drop", 1}}},
      {"batched types of one length, interleaved, keep counts of their own",
       false,
       {{.seq = 1, .doc = 1},
        {.seq = 2, .op = "update", .doc = 2},
        {.seq = 3, .op = "delete", .doc = 3},
        {.seq = 4, .doc = 4},
        {.seq = 5, .op = "replace", .doc = 5},
        {.seq = 6, .op = "update", .doc = 6}},
       {{"delete", 1}, {"insert", 2}, {"replace", 1}, {"update", 2}}},
      {"types the processors do not batch are told apart by name",
       true,
       {{.seq = 1, .op = "drop"},
        {.seq = 2, .op = "dropIndexes"},
        {.seq = 3, .op = "drop"},
        {.seq = 4, .op = "createIndexes"},
        {.seq = 5, .op = "create"},
        {.seq = 6, .op = "modify"},
        {.seq = 7, .op = "dropIndexes"}},
       {{"create", 1}, {"createIndexes", 1}, {"drop", 2}, {"dropIndexes", 2}, {"modify", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = NewGroup({.processors = c.ddl ? 1 : 4, .ddl = c.ddl});
    g->Start();
    for (const EventSpec& e : c.events) g->Send(e);
    g->Join();
    ExpectCleanEnd(*g);
    // All events are applied, including those the group leaves out of its counts.
    EXPECT_EQ(g->AllApplied().size(), c.events.size());
    std::optional<resumedata::OpTypeCounts> got;
    g->metadata->CallWithReadData(
        [&](const resumedata::ResumeData* rd, const globalstate::GlobalState*) {
          got = c.ddl ? rd->DDLEventsReceivedPerOpType : rd->CRUDEventsReceivedPerOpType;
        });
    EXPECT_EQ(got.value_or(resumedata::OpTypeCounts{}), c.want);
    // The DDL dispatcher's resume entry is looked up under -1, that of the first CRUD dispatcher
    // under 0.
    EXPECT_EQ(g->PersistedSeq(c.ddl ? -1 : 0), c.events.back().seq);
  }
  auto g = NewGroup();
  g->Start();
  g->Send({.seq = 1, .op = "create"});
  g->Join();
  EXPECT_EQ(g->appliers[0]->Calls(), std::vector<testing::Call>{testing::Single(1, "create")});
}

TEST_F(ChangeStreamDispatcher, RefusesRenamesAcrossTheNamespaceFilter) {
  struct Case {
    const char* name;
    bool filter;
    std::optional<bool> orig;
    std::optional<bool> target;
    bool (*kind)(const base::Error&);  // null: the rename passes
    std::string message;
  };
  const Case cases[] = {
      {"out of the filter", true, true, false,
       [](const base::Error& e) {
         return base::As<NsFilterRenamingOutOfFilterError>(e) != nullptr;
       },
       "cannot process rename because of the specified namespace filter; original namespace db.c "
       "would be migrated but target namespace db.d would not be migrated: a collection cannot be "
       "renamed out of the included namespaces filter"},
      {"into the filter", true, false, true,
       [](const base::Error& e) { return base::As<NsFilterRenamingIntoFilterError>(e) != nullptr; },
       "cannot process rename because of the specified namespace filter; original namespace db.c "
       "would not be migrated but target namespace db.d would be migrated: a collection cannot be "
       "renamed into the included namespaces filter"},
      {"both migrated", true, true, true, nullptr, ""},
      {"neither migrated", true, false, false, nullptr, ""},
      {"no filter", false, true, false, nullptr, ""},
      {"flags missing", true, std::nullopt, std::nullopt, nullptr,
       "Change Stream Dispatcher 0 (CRUD) failed to process rename for filtered sync"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = NewGroup();
    if (c.filter) {
      // Set before Start, so that the filter is in place when the rename is dispatched.
      g->metadata->CallWithWriteData([](resumedata::ResumeData*, globalstate::GlobalState* gs) {
        gs->NamespaceFilter = testing::DocBuilder().Str("include", "db.*").Raw();
      });
    }
    g->Start();
    g->Send({.seq = 1, .op = "rename", .origMigrated = c.orig, .targetMigrated = c.target});
    g->Join();
    // A null kind alone does not mean that the rename passes: the case with missing flags has no
    // kind but does have a message, and goes on to the failure checks.
    if (c.kind == nullptr && c.message.empty()) {
      ExpectCleanEnd(*g);
      EXPECT_EQ(g->appliers[0]->Calls(), std::vector<testing::Call>{testing::Single(1, "rename")});
      continue;
    }
    ASSERT_TRUE(g->dispatcherErr);
    EXPECT_NE(g->dispatcherErr.Message().find(c.message), std::string::npos)
        << g->dispatcherErr.Message();
    // The refusal comes before the rename is handed to a processor, so nothing is applied.
    EXPECT_TRUE(g->AllApplied().empty());
    if (c.kind != nullptr) {
      EXPECT_TRUE(c.kind(g->dispatcherErr));
      const shared::labelederror::LabelSet labels =
          shared::labelederror::LabelsInChain(g->dispatcherErr);
      EXPECT_TRUE(labels.Contains(shared::labelederror::kUnsupportedOperationOnSourceError));
      EXPECT_TRUE(labels.Contains(shared::labelederror::kNonTransientError));
    }
  }
}

TEST_F(ChangeStreamDispatcher, CountsCollectionAttributesFromTheUUIDMap) {
  auto g = NewGroup();
  AddEntry(*g, 1,
           {.Clustered = quarrogo::option::Some(true), .Sharded = quarrogo::option::Some(true)});
  g->Start();
  g->Send({.seq = 1, .doc = 1, .uuid = CollUUID(1)});
  g->Send({.seq = 2, .doc = 2, .uuid = CollUUID(9)});   // not in the map
  g->Send({.seq = 3, .doc = 3, .uuid = std::nullopt});  // no UUID, no namespace entry
  // A view's create and drop carry no UUID either: a view has none, and nothing is under-reported.
  g->Send({.seq = 4, .op = "create", .coll = "v", .uuid = std::nullopt});
  g->Send({.seq = 5, .op = "drop", .coll = "v", .uuid = std::nullopt});
  // A dropDatabase names no collection at all, and neither does any other database-wide event.
  g->Send({.seq = 6, .op = "dropDatabase", .coll = "", .uuid = std::nullopt});
  g->Send({.seq = 7, .op = "someDatabaseWideEvent", .coll = "", .uuid = std::nullopt});
  g->Join();
  ExpectCleanEnd(*g);
  EXPECT_EQ(g->AllApplied().size(), 7u);
  std::optional<resumedata::CollAttrCounts> counts;
  g->metadata->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState*) {
        counts = rd->EventsReceivedPerCollAttrAndOpType;
      });
  ASSERT_TRUE(counts.has_value());
  // The three inserts count under "any", but only event 1 has a map entry to supply attributes.
  // The creates and drops are absent because this is a CRUD group.
  EXPECT_EQ(*counts, (resumedata::CollAttrCounts{{"any", {{"insert", 3}}},
                                                 {"clustered", {{"insert", 1}}},
                                                 {"sharded", {{"insert", 1}}}}));
  // The one warning belongs to event 3. Event 2 has a UUID that the map does not know, and events
  // 4 to 7 lack one legitimately.
  EXPECT_EQ(root_.writer
                ->WithMessage("cannot get coll UUID for event; telemetry may under-report some "
                              "collection attributes")
                .size(),
            1u);
}

TEST_F(ChangeStreamDispatcher, EndsOnlyAfterEverythingQueuedIsAppliedAndPersisted) {
  auto g = NewGroup();
  for (auto& a : g->appliers) a->Hold();
  g->Start();
  for (int64_t s = 1; s <= 20; ++s) g->Send(EventSpec{.seq = s, .doc = s});
  g->reader->Close();
  ASSERT_TRUE(Eventually([&] {
    int waiting = 0;
    for (auto& a : g->appliers) waiting += a->Waiting();
    return waiting > 0;
  }));
  // The final checkpoint's boundary is queued behind the held events, so no token can be written
  // yet.
  EXPECT_EQ(g->PersistedSeq(), -1);
  EXPECT_FALSE(g->queues[0]->Push(root_.ctx, testing::Boundary(99)));  // queues still open
  auto barrier = std::make_shared<base::WeightedSemaphore>(1);
  // A processor answers a boundary by releasing one unit, so the semaphore's only unit has to be
  // taken beforehand.
  ASSERT_TRUE(barrier->TryAcquire(1));
  g->barriers->Store(99, barrier);
  for (auto& a : g->appliers) a->Release();
  g->Join();
  // ExpectCleanEnd would also demand an empty barrier map, but key 99 was put there by this test
  // and not by a checkpoint.
  EXPECT_FALSE(g->dispatcherErr) << g->dispatcherErr.Message();
  EXPECT_EQ(g->AllApplied().size(), 20u);
  EXPECT_EQ(g->PersistedSeq(), 20);
  for (const auto& q : g->queues) {
    EXPECT_EQ(q->Push(root_.ctx, testing::Boundary(1)), base::ErrChannelClosed);
  }
}

TEST_F(ChangeStreamDispatcher, ReportsProcessorQueueLengthsAndCapacity) {
  // Built but not started, so nothing takes the three boundaries out again and the lengths stay
  // fixed. With one processor the aggregated capacity is 1 times 8,000,000.
  auto g = NewGroup({.processors = 1, .queueCap = 8'000'000});
  g->Build();
  for (int64_t k = 1; k <= 3; ++k)
    ASSERT_FALSE(g->queues[0]->Push(root_.ctx, testing::Boundary(k)));
  EXPECT_EQ(g->dispatcher->GetAggregatedProcessorChannelStats(),
            (std::pair<size_t, size_t>{3, 8'000'000}));
  auto [lens, cap] = g->dispatcher->GetProcessorChannelStats();
  EXPECT_EQ(lens, std::vector<size_t>{3});
  EXPECT_EQ(cap, std::optional<size_t>(8'000'000));
  EXPECT_EQ(g->dispatcher->GetBufferedPayloadChannelStats(),
            (std::pair<size_t, size_t>{0, 8'000'000}));
  EXPECT_EQ(g->dispatcher->String(), "Change Stream Dispatcher 0 (CRUD)");
}

}  // namespace dispatcher_test
}  // namespace tandry::cea
