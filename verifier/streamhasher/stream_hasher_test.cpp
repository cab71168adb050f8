// The stream hasher's two modes: payloads held back in arrival order (one per key, the last) and
// drained behind the scan, events passed straight through afterwards, the payload of each event
// type, the refusal of empty keys, a drain cut short by its context, and a document moved to
// another shard, from the raw events to the aggregator.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quarro-driver/bson/marshal.h"
#include "verifier/aggregator/aggregator.h"
#include "verifier/csevents/event_bytes_for_test.h"
#include "verifier/csevents/parsed_event.h"
#include "verifier/hashcomp/hash.h"
#include "verifier/persistence/noop_client.h"
#include "verifier/streamhasher/stream_hasher.h"

namespace verifier::streamhasher {
namespace stream_hasher_test {

using hashcomp::Key;
using hashcomp::Sum;
using quarro::bson::D;
using quarro::bson::Value;

Key IDKey(int32_t id) { return Key(*quarro::bson::Marshal(D{{"_id", Value(id)}})); }

csevents::CRUDEvent Event(csevents::CRUDType type, Key key, uint64_t hash = 0) {
  csevents::CRUDEvent e;
  e.Type = type;
  e.Key = std::move(key);
  e.Hash = Sum(hash);
  e.Ns = {.DB = "db", .Coll = "c"};
  return e;
}
csevents::CRUDEvent Ins(int32_t id, uint64_t hash) {
  return Event(csevents::CRUDType::Insert, IDKey(id), hash);
}
csevents::CRUDEvent Del(int32_t id) { return Event(csevents::CRUDType::Delete, IDKey(id)); }

struct Seen {
  Key key;
  bool has_sum;
  uint64_t sum;
  bool is_delete;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// Everything queued so far, without waiting.
std::vector<Seen> Drain(aggregator::InputChannel& ch) {
  std::vector<Seen> out;
  for (;;) {
    aggregator::InputQueue::Taken got = ch.TryTake();
    if (!got.batch) return out;
    for (const auto& input : *got.batch) {
      auto [p, ok] = input.GetPayload();
      EXPECT_TRUE(ok);
      if (!ok) continue;
      out.push_back(
          {p->Key(), p->Checksum().IsSome(), p->Checksum().OrZero().Value(), p->IsDelete()});
    }
  }
}

const quarrogo::clienttype::ClientType kSource("source");

TEST(StreamHasher, BuffersInArrivalOrderKeepingEachKeysLastPayloadThenPassesThrough) {
  auto ch = aggregator::NewInputChannel();
  StreamHasher h(shared::logger::Logger(), ch, kSource);
  EXPECT_EQ(h.Mode(), mode::bufferingMode);
  const base::Context ctx = base::Context();
  for (const auto& e : {Ins(3, 0x30), Ins(1, 0x10), Del(3), Ins(2, 0x20), Ins(3, 0x31)}) {
    ASSERT_FALSE(h.ProcessEvent(ctx, e));
  }
  EXPECT_TRUE(Drain(*ch).empty()) << "nothing may reach the aggregator while the scan runs";
  EXPECT_EQ(h.BufferLenForTest(), 3u);

  ASSERT_FALSE(h.SendPayloadBufferToAggregator(ctx));
  EXPECT_EQ(h.Mode(), mode::activeMode);
  EXPECT_EQ(Drain(*ch), (std::vector<Seen>{{IDKey(3), true, 0x31, false},
                                           {IDKey(1), true, 0x10, false},
                                           {IDKey(2), true, 0x20, false}}));

  ASSERT_FALSE(h.ProcessEvent(ctx, Del(1)));
  EXPECT_EQ(Drain(*ch), (std::vector<Seen>{{IDKey(1), false, 0, true}}));
  EXPECT_EQ(h.BufferLenForTest(), 0u);
}

TEST(StreamHasher, EmptyDrainSwitchesToActiveMode) {
  auto ch = aggregator::NewInputChannel();
  StreamHasher h(shared::logger::Logger(), ch, kSource);
  ASSERT_FALSE(h.SendPayloadBufferToAggregator(base::Context()));
  EXPECT_EQ(h.Mode(), mode::activeMode);
  EXPECT_TRUE(Drain(*ch).empty());
}

TEST(StreamHasher, EmptyKeyIsRefusedInBothModes) {
  auto ch = aggregator::NewInputChannel();
  StreamHasher h(shared::logger::Logger(), ch, kSource);
  const base::Context ctx = base::Context();
  const auto empty = Event(csevents::CRUDType::Delete, Key());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(ModeString(h.Mode()));
    base::Error err = h.ProcessEvent(ctx, empty);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "received an event with empty key - " + empty.String());
    ASSERT_FALSE(h.SendPayloadBufferToAggregator(ctx));
  }
  EXPECT_TRUE(Drain(*ch).empty());
}

TEST(StreamHasher, DrainCutShortLeavesBufferAndMode) {
  // A queue nobody reads, already full: the drain cannot hand anything over.
  auto ch = aggregator::NewInputChannel();
  for (size_t i = 0; i < aggregator::kInputQueueBatches; ++i) {
    ASSERT_FALSE(ch->TrySend(aggregator::InputBatch{}));
  }
  StreamHasher h(shared::logger::Logger(), ch, kSource);
  ASSERT_FALSE(h.ProcessEvent(base::Context(), Ins(1, 1)));
  auto [ctx, cancel] = base::WithCancelCause(base::Context());
  cancel(base::New("auditor stopping"));
  base::Error err = h.SendPayloadBufferToAggregator(ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  EXPECT_EQ(h.Mode(), mode::bufferingMode);
  EXPECT_EQ(h.BufferLenForTest(), 1u);
}

TEST(StreamHasher, ChangesDuringTheScanOverrideTheScanInTheAggregator) {
  auto ch = aggregator::NewInputChannel();
  auto agg = aggregator::New({.PersistenceClient = std::make_shared<persistence::NoopClient>(),
                              .NamespaceCB = [] { return shared::ns::UUIDNamespace{}; },
                              .InputCh = ch});
  base::Error run_err;
  std::jthread run([&] { run_err = agg->Run(base::Context()); });
  StreamHasher h(shared::logger::Logger(), ch, kSource);
  const base::Context ctx = base::Context();
  // Scan payloads: keys 1 and 2. Meanwhile key 1 is deleted, inserted again and updated (a
  // delete and an insert), and key 2 deleted.
  for (const auto& e : {Del(1), Ins(1, 0x11), Del(1), Ins(1, 0x12), Del(2)}) {
    ASSERT_FALSE(h.ProcessEvent(ctx, e));
  }
  aggregator::InputBatch scan;
  for (int32_t id : {1, 2}) {
    scan.push_back(components::AggregatorInput::FromPayload(
        std::make_shared<StreamPayload>(IDKey(id), Sum(0x100 * id), false)));
  }
  ASSERT_FALSE(ch->Send(ctx, std::move(scan)));
  ASSERT_FALSE(h.SendPayloadBufferToAggregator(ctx));
  ASSERT_FALSE(agg->DoCheckpoint(ctx));
  EXPECT_EQ(agg->Checksum(), Sum(0x12));
  EXPECT_EQ(agg->DocumentCount(), 1);
  ch->Close();
  run.join();
  EXPECT_FALSE(run_err);
}

// A document of a collection sharded on a moves from a: 1 to a: 9, as a server's events carry it:
// a delete under the old key and an insert under the new one (in either order: the events of one
// transaction share their time), or one update or replace under the new key, which a change of
// the key within one shard gives. From the raw events through their conversion, while the scan
// runs and after it, the aggregator ends as a scan after the move would leave it: the other
// document, and the moved one under its new key alone.
TEST(StreamHasher, AMovedDocumentIsCountedOnceUnderItsNewKey) {
  using csevents::fortest::Doc;
  const quarrogo::shardkeys::Pattern pattern =
      *quarrogo::shardkeys::NewPattern(Doc().I32("a", 1).bytes());
  const Doc before = Doc().I32("_id", 7).I32("a", 1).Str("x", "old");
  const Doc after = Doc().I32("_id", 7).I32("a", 9).Str("x", "new");
  const Doc other = Doc().I32("_id", 8).I32("a", 2);
  auto hashed = [&](const Doc& d) {
    auto h = hashcomp::HashDocument(pattern, d.Raw().Core());
    EXPECT_TRUE(h) << h.error().Message();
    return *h;
  };
  auto key = [](int32_t a) { return Doc().I32("a", a).I32("_id", 7); };
  auto event = [](std::string_view op, const Doc& doc_key, const Doc* full) {
    Doc d =
        csevents::fortest::EventHead(op).UUID("collectionUUID", 0x11).Sub("documentKey", doc_key);
    if (full != nullptr) d.Sub("fullDocument", *full);
    return d;
  };
  struct Case {
    const char* name;
    std::vector<Doc> events;
  };
  const std::vector<Case> cases = {
      {"the delete and the insert of a move",
       {event("delete", key(1), nullptr), event("insert", key(9), &after)}},
      {"the insert of a move before its delete",
       {event("insert", key(9), &after), event("delete", key(1), nullptr)}},
      {"an update under the new key", {event("update", key(9), &after)}},
      {"a replace under the new key", {event("replace", key(9), &after)}},
  };
  const Sum want = hashed(after).sum ^ hashed(other).sum;
  const base::Context ctx = base::Context();
  for (const Case& c : cases) {
    for (bool during_scan : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (during_scan ? " during the scan" : " after it"));
      auto ch = aggregator::NewInputChannel();
      auto agg = aggregator::New({.PersistenceClient = std::make_shared<persistence::NoopClient>(),
                                  .NamespaceCB = [] { return shared::ns::UUIDNamespace{}; },
                                  .InputCh = ch});
      base::Error run_err;
      std::jthread run([&] { run_err = agg->Run(base::Context()); });
      StreamHasher h(shared::logger::Logger(), ch, kSource);
      auto process = [&] {
        for (const Doc& raw : c.events) {
          auto parsed = csevents::Parse(raw.Raw());
          ASSERT_TRUE(parsed) << parsed.error().Message();
          auto conv =
              parsed->ToCRUDBundleWithPotentialConversion(shared::logger::Logger(), pattern);
          ASSERT_TRUE(conv) << conv.error().Message();
          for (const auto& ev : conv->bundle.Events) {
            const auto* crud = dynamic_cast<const csevents::CRUDEvent*>(ev.get());
            ASSERT_NE(crud, nullptr);
            ASSERT_FALSE(h.ProcessEvent(ctx, *crud));
          }
        }
      };
      auto scan = [&] {
        aggregator::InputBatch batch;
        for (const Doc* d : {&before, &other}) {
          hashcomp::HashedDocument r = hashed(*d);
          batch.push_back(components::AggregatorInput::FromPayload(
              std::make_shared<StreamPayload>(r.key, r.sum, false)));
        }
        ASSERT_FALSE(ch->Send(ctx, std::move(batch)));
      };
      if (during_scan) {
        process();
        scan();
        ASSERT_FALSE(h.SendPayloadBufferToAggregator(ctx));
      } else {
        scan();
        ASSERT_FALSE(h.SendPayloadBufferToAggregator(ctx));
        process();
      }
      ASSERT_FALSE(agg->DoCheckpoint(ctx));
      EXPECT_EQ(agg->Checksum(), want);
      EXPECT_EQ(agg->DocumentCount(), 2);
      ch->Close();
      run.join();
      EXPECT_FALSE(run_err);
    }
  }
}

TEST(StreamHasher, ModeText) {
  EXPECT_EQ(ModeString(mode::bufferingMode), "bufferingMode");
  EXPECT_EQ(ModeString(mode::activeMode), "activeMode");
  EXPECT_EQ(ModeString(static_cast<mode>(7)), "mode(7)");
}

}  // namespace stream_hasher_test
}  // namespace verifier::streamhasher
