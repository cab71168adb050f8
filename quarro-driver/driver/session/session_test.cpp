/*
 * Exercises client sessions, the pool of server sessions behind them, and the merging of cluster
 * times, with a manual clock in place of real time. Small BSON builders supply the server replies
 * that sessions learn from, and a fake pinned connection counts how it is released. The
 * transaction test is one long sequence on a single session, so its steps depend on the state and
 * transaction number left by the steps before. Pool tests feed topology descriptions through a
 * one-slot channel, since the session timeout that decides expiry comes from there.
 */
#include "quarro-driver/driver/session/session.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/manual_clock.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/session/cluster_clock.h"

namespace quarro::session {
namespace session_test {

using namespace std::chrono_literals;

// Builds {"$clusterTime": {"clusterTime": Timestamp(t, i)}}. The inner document is ended before
// the outer one because the outer length has to cover it. The checks are EXPECT, since gtest's
// ASSERT macros cannot be used in a function that returns a value.
std::vector<uint8_t> ClusterTimeDoc(uint32_t t, uint32_t i) {
  std::vector<uint8_t> doc;
  const int32_t outer = bsoncore::AppendDocumentStart(doc);
  const int32_t inner = bsoncore::AppendDocumentElementStart(doc, "$clusterTime");
  bsoncore::AppendTimestampElement(doc, "clusterTime", t, i);
  EXPECT_EQ(bsoncore::AppendDocumentEnd(doc, inner), nullptr);
  EXPECT_EQ(bsoncore::AppendDocumentEnd(doc, outer), nullptr);
  return doc;
}

// Wraps one element in a document. The callback chooses the element's type, which lets a test put
// a value of the wrong type under a key the session looks for.
std::vector<uint8_t> DocWith(std::string_view key, auto append) {
  std::vector<uint8_t> doc;
  const int32_t start = bsoncore::AppendDocumentStart(doc);
  append(doc, key);
  EXPECT_EQ(bsoncore::AppendDocumentEnd(doc, start), nullptr);
  return doc;
}

// Timestamps compare by seconds first and by increment second, so (6, 0) beats (5, 9) in either
// argument order. An empty document loses to one that holds a timestamp.
TEST(MaxClusterTime, LaterTimestampWinsAndTiesKeepTheFirst) {
  const std::vector<uint8_t> empty;
  const auto a52 = ClusterTimeDoc(5, 2);
  const auto b52 = ClusterTimeDoc(5, 2);
  const auto t51 = ClusterTimeDoc(5, 1);
  const auto t60 = ClusterTimeDoc(6, 0);
  const auto t59 = ClusterTimeDoc(5, 9);
  // The key is right but its value is an int32, so the nested "clusterTime" cannot be found and
  // the document counts as time (0, 0).
  const auto not_ts = DocWith("$clusterTime", [](std::vector<uint8_t>& d, std::string_view k) {
    bsoncore::AppendInt32Element(d, k, 7);
  });
  EXPECT_EQ(MaxClusterTime(empty, t51), t51);
  EXPECT_EQ(MaxClusterTime(t51, empty), t51);
  EXPECT_EQ(MaxClusterTime(a52, b52).data() == a52.data(), false);  // a copy
  EXPECT_EQ(MaxClusterTime(a52, b52), a52);
  EXPECT_EQ(MaxClusterTime(t60, t59), t60);
  EXPECT_EQ(MaxClusterTime(t59, t60), t60);
  EXPECT_EQ(MaxClusterTime(not_ts, t51), t51);
  // Both sides count as (0, 0) here. That is a tie, so the first argument comes back although it
  // holds no timestamp.
  EXPECT_EQ(MaxClusterTime(not_ts, empty), not_ts);
  // Unsigned comparison: 2^31 seconds is later than 1.
  EXPECT_EQ(MaxClusterTime(ClusterTimeDoc(1, 0), ClusterTimeDoc(0x80000000u, 0)),
            ClusterTimeDoc(0x80000000u, 0));

  // The clock starts with no time and applies the same rule on each advance: (5, 1) arriving after
  // (5, 9) is ignored, so late replies cannot move it back.
  ClusterClock clock;
  EXPECT_TRUE(clock.GetClusterTime().empty());
  clock.AdvanceClusterTime(t59);
  clock.AdvanceClusterTime(t51);
  EXPECT_EQ(clock.GetClusterTime(), t59);
}

// The clock is declared before the pool because members are built in declaration order and the
// pool is constructed from it. With a null channel, no topology description reaches this pool.
struct Fixture {
  base::ManualClock clock;
  Pool pool{nullptr, clock};
};

// Every variant of a document: each byte set to a few values, and each truncation.
std::vector<std::vector<uint8_t>> Variants(const std::vector<uint8_t>& doc) {
  std::vector<std::vector<uint8_t>> out;
  // Six changed copies per byte plus one truncation per length give 7 variants a byte: the 45
  // bytes of ClusterTimeDoc(7, 3) make 315. Some copies equal the original, where the byte already
  // had the value.
  for (size_t i = 0; i < doc.size(); ++i) {
    // The neighbours are computed as int and cut back to a byte, so 0xff + 1 becomes 0x00 and 0x00
    // - 1 becomes 0xff.
    for (int v : {0x00, 0x01, 0x7f, 0xff, doc[i] + 1, doc[i] - 1}) {
      out.push_back(doc);
      out.back()[i] = static_cast<uint8_t>(v);
    }
  }
  // Starts at n = 0, so the empty document is among the variants.
  for (size_t n = 0; n < doc.size(); ++n) out.emplace_back(doc.begin(), doc.begin() + n);
  return out;
}

// The cluster timestamp is read in place for the usual layout; whatever the bytes, it must be
// what the lookup of "$clusterTime"."clusterTime" gives.
TEST(ClusterTimestamp, AgreesWithTheLookupOnAnyBytes) {
  // The reference answer, found by the general document lookup. Empty input, damaged bytes and a
  // value that is not a timestamp all come out as (0, 0), which is what the in-place read has to
  // return for them too.
  auto looked_up = [](std::span<const uint8_t> ct) -> std::pair<uint32_t, uint32_t> {
    if (ct.empty()) return {0, 0};
    auto ts = bsoncore::Document(ct).Lookup("$clusterTime", "clusterTime").TimestampOK();
    if (!ts) return {0, 0};
    return {ts->t, ts->i};
  };
  // A fuller document, with a "signature" after the timestamp and an "ok" after "$clusterTime".
  // The eight timestamp bytes are all different, so a swapped order of bytes or of t and i would
  // show.
  std::vector<uint8_t> signed_ct;
  {
    const int32_t outer = bsoncore::AppendDocumentStart(signed_ct);
    const int32_t inner = bsoncore::AppendDocumentElementStart(signed_ct, "$clusterTime");
    bsoncore::AppendTimestampElement(signed_ct, "clusterTime", 0x01020304, 0x05060708);
    const int32_t sig = bsoncore::AppendDocumentElementStart(signed_ct, "signature");
    bsoncore::AppendInt64Element(signed_ct, "keyId", 9);
    ASSERT_EQ(bsoncore::AppendDocumentEnd(signed_ct, sig), nullptr);
    ASSERT_EQ(bsoncore::AppendDocumentEnd(signed_ct, inner), nullptr);
    bsoncore::AppendInt32Element(signed_ct, "ok", 1);
    ASSERT_EQ(bsoncore::AppendDocumentEnd(signed_ct, outer), nullptr);
  }
  const std::vector<uint8_t> bases[] = {ClusterTimeDoc(7, 3), signed_ct};
  for (const std::vector<uint8_t>& base : bases) {
    // The intact document has to give a real time first. Otherwise two readers that both answered
    // (0, 0) would agree on each variant and prove nothing.
    ASSERT_NE(ClusterTimestamp(base), (std::pair<uint32_t, uint32_t>{0, 0}));
    for (const std::vector<uint8_t>& v : Variants(base)) {
      ASSERT_EQ(ClusterTimestamp(v), looked_up(v)) << ::testing::PrintToString(v);
    }
  }
}

// Later options override earlier ones field by field, and conflicts are judged on the merged
// result. With nothing set a session is causally consistent; asking for a snapshot turns that
// default off, while asking for both is an error.
TEST(NewClientSession, OptionMerging) {
  // An explicitly empty option, used to show that a later entry without a value leaves the earlier
  // false in place.
  const std::optional<bool> unset;
  const struct {
    const char* name;
    std::vector<ClientOptions> opts;
    bool consistent;
    bool snapshot;
    const char* error;
  } cases[] = {
      {"defaults", {}, true, false, nullptr},
      {"snapshot only", {{.Snapshot = true}}, false, true, nullptr},
      {"both",
       {{.CausalConsistency = true, .Snapshot = true}},
       false,
       false,
       "causal consistency and snapshot cannot both be set for a session"},
      {"snapshot time without snapshot",
       {{.SnapshotTime = Timestamp{1, 1}}},
       true,
       false,
       "snapshotTime cannot be set when snapshot is false"},
      {"last setter wins",
       {{.CausalConsistency = false}, {.CausalConsistency = true}},
       true,
       false,
       nullptr},
      {"unset does not override",
       {{.CausalConsistency = false}, {.CausalConsistency = unset}},
       false,
       false,
       nullptr},
      {"snapshot across options",
       {{.Snapshot = true}, {.SnapshotTime = Timestamp{3, 4}}},
       false,
       true,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::vector<const ClientOptions*> ptrs;
    for (const auto& o : c.opts) ptrs.push_back(&o);
    // The trailing null pointer checks that a missing options entry is skipped rather than
    // dereferenced.
    ptrs.push_back(nullptr);
    auto s = NewClientSession(&f.pool, {}, ptrs);
    if (c.error != nullptr) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
      // Refused options must not leave a server session checked out.
      EXPECT_EQ(f.pool.CheckedOut(), 0);
      continue;
    }
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ((*s)->Consistent, c.consistent);
    EXPECT_EQ((*s)->Snapshot, c.snapshot);
    // An explicit session takes its server session at creation, unlike the implicit one tested at
    // the end.
    ASSERT_NE((*s)->Server, nullptr);
    EXPECT_EQ(f.pool.CheckedOut(), 1);
  }
}

TEST(Client, TimesAndReplies) {
  Fixture f;
  auto s = *NewClientSession(&f.pool, {}, {});
  // Advancing to an older time is not an error; the call returns null and the stored time stays.
  // After (5, 2), the call with (5, 1) changes nothing, while (6, 0) does.
  EXPECT_EQ(s->AdvanceOperationTime({5, 2}), nullptr);
  EXPECT_EQ(s->AdvanceOperationTime({5, 1}), nullptr);
  EXPECT_EQ(s->OperationTime, (Timestamp{5, 2}));
  EXPECT_EQ(s->AdvanceOperationTime({6, 0}), nullptr);
  EXPECT_EQ(s->OperationTime, (Timestamp{6, 0}));
  EXPECT_EQ(s->AdvanceClusterTime(ClusterTimeDoc(9, 9)), nullptr);
  EXPECT_EQ(s->AdvanceClusterTime(ClusterTimeDoc(1, 1)), nullptr);
  EXPECT_EQ(s->ClusterTime, ClusterTimeDoc(9, 9));

  // A recovery token has to be an embedded document. The int32 under the same key is ignored and
  // the token stays empty.
  s->UpdateRecoveryToken(DocWith("recoveryToken", [](std::vector<uint8_t>& d, std::string_view k) {
    bsoncore::AppendInt32Element(d, k, 1);
  }));
  EXPECT_TRUE(s->RecoveryToken.empty());
  // Any document serves as a token, so the cluster time builder is reused just for its shape.
  const std::vector<uint8_t> token = ClusterTimeDoc(1, 2);
  s->UpdateRecoveryToken(DocWith("recoveryToken", [&](std::vector<uint8_t>& d, std::string_view k) {
    bsoncore::AppendDocumentElement(d, k, token);
  }));
  EXPECT_EQ(s->RecoveryToken, token);

  s->EndSession();
  EXPECT_TRUE(s->Terminated);
  EXPECT_EQ(s->AdvanceOperationTime({7, 0}), ErrSessionEnded);
  EXPECT_EQ(s->AdvanceClusterTime(ClusterTimeDoc(10, 0)), ErrSessionEnded);
  EXPECT_EQ(s->UpdateUseTime(), ErrSessionEnded);
  s->EndSession();  // again: nothing
  // Zero after two calls to EndSession shows that the server session was given back once, not
  // twice.
  EXPECT_EQ(f.pool.CheckedOut(), 0);
}

TEST(Client, SnapshotTimeIsFixedByTheFirstRead) {
  Fixture f;
  ClientOptions snap{.Snapshot = true};
  auto s = *NewClientSession(&f.pool, {}, {&snap});
  // Builds a reply of the form {"cursor": {"atClusterTime": Timestamp(t, 1)}}, where the session
  // looks for the snapshot time.
  auto at = [](uint32_t t) {
    return DocWith("cursor", [t](std::vector<uint8_t>& d, std::string_view k) {
      const int32_t c = bsoncore::AppendDocumentElementStart(d, k);
      bsoncore::AppendTimestampElement(d, "atClusterTime", t, 1);
      EXPECT_EQ(bsoncore::AppendDocumentEnd(d, c), nullptr);
    });
  };
  s->UpdateSnapshotTime(at(10));
  EXPECT_TRUE(s->SnapshotTimeSet);
  EXPECT_EQ(s->SnapshotTime, (Timestamp{10, 1}));
  // The later reply carries time 20, yet 10 stays, so all reads of the session see the same
  // snapshot.
  s->UpdateSnapshotTime(at(20));
  EXPECT_EQ(s->SnapshotTime, (Timestamp{10, 1}));
}

// A pinned connection that records what it was asked.
class FakeConnection final : public LoadBalancedTransactionConnection {
 public:
  int unpins = 0;
  int closes = 0;
  // Returned by UnpinFromTransaction. Null means success; a test sets it to see what the session
  // does when the release fails.
  base::Error unpin_error;

  address::Address Address() const override { return address::Address("lb:27017"); }
  base::Error Close() override {
    ++closes;
    return nullptr;
  }
  description::Server Description() const override { return {}; }
  int64_t DriverConnectionID() const override { return 1; }
  std::string ID() const override { return "lb:27017[-1]"; }
  std::optional<uint64_t> OIDCTokenGenID() const override { return std::nullopt; }
  base::Error PinToCursor() override { return nullptr; }
  base::Error PinToTransaction() override { return nullptr; }
  base::Result<std::vector<uint8_t>> Read(const base::Context&) override {
    return std::vector<uint8_t>{};
  }
  std::optional<int64_t> ServerConnectionID() const override { return std::nullopt; }
  void SetOIDCTokenGenID(uint64_t) override {}
  bool Stale() const override { return false; }
  base::Error UnpinFromCursor() override { return nullptr; }
  // The call is counted before the result is chosen, so failed attempts count as well.
  base::Error UnpinFromTransaction() override {
    ++unpins;
    return unpin_error;
  }
  base::Error Write(const base::Context&, std::span<const uint8_t>) override { return nullptr; }
};

// Takes one session from none through starting, in progress and committed back to none, then
// through starting and aborted to starting again. The order matters: each expected error and
// number follows from the steps before it.
TEST(Client, TransactionStateMachine) {
  Fixture f;
  auto s = *NewClientSession(&f.pool, {}, {});
  EXPECT_EQ(String(s->State), "none");
  // 9 lies outside the enumerators, so String needs a fallback for values it does not know.
  EXPECT_EQ(String(static_cast<TransactionState>(9)), "unknown");
  EXPECT_EQ(s->CommitTransaction(), ErrNoTransactStarted);
  EXPECT_EQ(s->AbortTransaction(), ErrNoTransactStarted);

  // w 0 without journal: refused, the state unchanged, the number already raised.
  auto w0 = std::make_shared<const writeconcern::WriteConcern>(
      writeconcern::WriteConcern{.W = int64_t{0}, .Journal = std::nullopt});
  TransactionOptions unack{.WriteConcern = w0};
  EXPECT_EQ(s->StartTransaction(&unack), ErrUnackWCUnsupported);
  EXPECT_EQ(s->State, TransactionState::None);
  EXPECT_EQ(s->Server->TxnNumber, 1);
  EXPECT_EQ(s->CurrentWc, nullptr);

  // The same w 0 with journaling on is accepted, because a journaled write is acknowledged.
  auto w0j = std::make_shared<const writeconcern::WriteConcern>(
      writeconcern::WriteConcern{.W = int64_t{0}, .Journal = true});
  TransactionOptions journaled{.WriteConcern = w0j};
  // Stands for a pin left over from earlier work. A successful start has to release it: one unpin,
  // one close, and the pointer dropped.
  auto pinned = std::make_shared<FakeConnection>();
  s->PinnedConnection = pinned;
  ASSERT_EQ(s->StartTransaction(&journaled), nullptr);
  EXPECT_EQ(s->State, TransactionState::Starting);
  EXPECT_EQ(String(s->State), "starting");
  EXPECT_EQ(s->Server->TxnNumber, 2);
  EXPECT_EQ(pinned->unpins, 1);
  EXPECT_EQ(pinned->closes, 1);
  EXPECT_EQ(s->PinnedConnection, nullptr);
  EXPECT_EQ(s->StartTransaction(nullptr), ErrTransactInProgress);

  description::Server router;
  router.Kind = description::ServerKind::Quarros;
  router.Addr = address::Address("r1:27017");
  // The first command moves starting to in progress and, as the server is a router, records its
  // address so that later commands of the transaction go to the same one.
  EXPECT_EQ(s->ApplyCommand(router), nullptr);
  EXPECT_EQ(s->State, TransactionState::InProgress);
  EXPECT_EQ(String(s->State), "in progress");
  EXPECT_EQ(s->PinnedServerAddr, address::Address("r1:27017"));
  EXPECT_EQ(s->StartTransaction(nullptr), ErrTransactInProgress);
  EXPECT_EQ(s->StartCommand(), nullptr);
  EXPECT_TRUE(s->PinnedServerAddr.has_value());  // kept inside the transaction

  EXPECT_EQ(s->CommitTransaction(), nullptr);
  // A second commit is allowed, so that a caller can retry one whose outcome it did not learn.
  EXPECT_EQ(s->CommitTransaction(), nullptr);
  EXPECT_EQ(String(s->State), "committed");
  EXPECT_EQ(s->AbortTransaction(), ErrAbortAfterCommit);
  // While the flag is set, ApplyCommand must leave the state alone, or the commit command itself
  // would end the committed state. Once it is cleared, the next command returns the session to
  // none and drops the pinned router.
  s->Committing = true;
  EXPECT_EQ(s->ApplyCommand(router), nullptr);  // nothing while committing
  EXPECT_EQ(s->State, TransactionState::Committed);
  s->Committing = false;
  EXPECT_EQ(s->ApplyCommand(router), nullptr);
  EXPECT_EQ(s->State, TransactionState::None);
  EXPECT_FALSE(s->PinnedServerAddr.has_value());

  // A transaction that never sent a command can still be aborted: the state goes from starting
  // straight to aborted.
  ASSERT_EQ(s->StartTransaction(nullptr), nullptr);
  EXPECT_EQ(s->AbortTransaction(), nullptr);
  EXPECT_EQ(String(s->State), "aborted");
  EXPECT_EQ(s->AbortTransaction(), ErrAbortTwice);
  EXPECT_EQ(s->CommitTransaction(), ErrCommitAfterAbort);
  ASSERT_EQ(s->StartTransaction(nullptr), nullptr);  // from aborted
  // Four starts raised the number: the refused w 0, the journaled one and the two with null
  // options. The starts refused with ErrTransactInProgress did not.
  EXPECT_EQ(s->Server->TxnNumber, 4);

  ClientOptions snap{.Snapshot = true};
  auto snapshot = *NewClientSession(&f.pool, {}, {&snap});
  EXPECT_EQ(snapshot->StartTransaction(nullptr), ErrSnapshotTransaction);
}

TEST(Client, TransactionOptionsAndDefaults) {
  Fixture f;
  auto majority =
      std::make_shared<const readconcern::ReadConcern>(readconcern::ReadConcern{"majority"});
  auto local = std::make_shared<const readconcern::ReadConcern>(readconcern::ReadConcern{"local"});
  auto w1 = std::make_shared<const writeconcern::WriteConcern>(
      writeconcern::WriteConcern{.W = int64_t{1}, .Journal = std::nullopt});
  ClientOptions defaults{.DefaultReadConcern = majority, .DefaultWriteConcern = w1};
  auto s = *NewClientSession(&f.pool, {}, {&defaults});
  // Just the read concern is given, so the write concern falls back to the session default, and
  // the read preference stays null because neither names one.
  TransactionOptions opts{.ReadConcern = local};
  ASSERT_EQ(s->StartTransaction(&opts), nullptr);
  EXPECT_EQ(s->CurrentRc, local);
  EXPECT_EQ(s->CurrentWc, w1);
  EXPECT_EQ(s->CurrentRp, nullptr);

  // Replaces w 1 with majority and a 10 second timeout.
  s->UpdateCommitTransactionWriteConcern();
  ASSERT_NE(s->CurrentWc, nullptr);
  EXPECT_EQ(s->CurrentWc->W, writeconcern::WValue(std::string("majority")));
  EXPECT_EQ(s->CurrentWTimeout, base::Duration(10s));

  // A failing unpin is returned and the connection stays recorded.
  auto pinned = std::make_shared<FakeConnection>();
  pinned->unpin_error = base::New("unpin failed");
  s->PinnedConnection = pinned;
  EXPECT_EQ(s->ClearPinnedResources(), pinned->unpin_error);
  EXPECT_EQ(s->PinnedConnection, pinned);
  // With the error cleared, EndSession can release the connection. The close count of 1 also shows
  // that the failed attempt before did not close it.
  pinned->unpin_error = nullptr;
  s->EndSession();
  EXPECT_EQ(pinned->closes, 1);
  EXPECT_EQ(s->PinnedConnection, nullptr);
}

// Sends a topology description the pool takes on its next call.
void Announce(base::Channel<description::Topology>& ch, description::TopologyKind kind,
              std::optional<int64_t> timeout) {
  description::Topology t;
  t.Kind = kind;
  t.SessionTimeoutMinutes = timeout;
  // The channels used here hold one description, so the pool must have taken the previous one
  // before another is sent. A failed ASSERT leaves just this helper, not the calling test.
  ASSERT_EQ(ch.TrySend(std::move(t)), nullptr);
}

TEST(Pool, ExpiryDirtyAndOrder) {
  base::ManualClock clock;
  auto ch = std::make_shared<base::Channel<description::Topology>>(1);
  Pool pool(ch, clock);

  // Without any description the timeout is unknown: a returned session is discarded.
  auto first = *pool.GetSession();
  pool.ReturnSession(first);
  EXPECT_TRUE(pool.IDSlice().empty());
  EXPECT_EQ(pool.CheckedOut(), 0);

  Announce(*ch, description::TopologyKind::ReplicaSetWithPrimary, 30);
  auto a = *pool.GetSession();
  auto b = *pool.GetSession();
  EXPECT_EQ(pool.CheckedOut(), 2);
  pool.ReturnSession(a);  // takes the description
  pool.ReturnSession(b);
  EXPECT_EQ(pool.IDSlice(), (std::vector<std::vector<uint8_t>>{b->SessionID, a->SessionID}));
  EXPECT_EQ(pool.String().find("{\"id\": {\"$binary\""), 0u) << pool.String();
  // Most recently returned first.
  EXPECT_EQ(*pool.GetSession(), b);

  // Dirty: dropped, and CheckedOut still goes down.
  b->MarkDirty();
  // Only a is left idle afterwards, which the next step relies on.
  pool.ReturnSession(b);
  EXPECT_EQ(pool.CheckedOut(), 0);
  EXPECT_EQ(pool.IDSlice().size(), 1u);

  // 29 minutes and 1 second idle under a 30-minute timeout is expired.
  clock.Advance(29min);
  auto fresh = *pool.GetSession();
  // A session is dropped once less than a minute of its timeout remains. At 29 of 30 minutes
  // exactly one minute is left, so it is still handed out.
  EXPECT_EQ(fresh, a);  // 29 minutes exactly: not yet
  pool.ReturnSession(fresh);
  // Restarts the idle time by hand. After 29 minutes and 1 second more, 59 seconds remain and the
  // pool makes a new session instead.
  a->LastUsed = clock.Now();
  clock.Advance(29min + 1s);
  auto c = *pool.GetSession();
  EXPECT_NE(c, a);
  EXPECT_TRUE(pool.IDSlice().empty());

  // When every idle session has expired, returning a fresh one leaves just that one.
  auto d = *pool.GetSession();
  pool.ReturnSession(d);
  clock.Advance(31min);
  auto e = *pool.GetSession();  // d has expired: a new session
  EXPECT_NE(e, d);
  // c was created at the same clock time as d, 31 minutes ago, so it is discarded on return
  // instead of being kept.
  pool.ReturnSession(c);  // c is older than 29 minutes too
  EXPECT_TRUE(pool.IDSlice().empty());
  pool.ReturnSession(e);
  EXPECT_EQ(pool.IDSlice(), (std::vector<std::vector<uint8_t>>{e->SessionID}));
  EXPECT_EQ(*pool.GetSession(), e);
  // e is the one session out: returning c lowered the count even though the pool did not keep it.
  EXPECT_EQ(pool.CheckedOut(), 1);
}

TEST(Pool, LoadBalancedNeverExpires) {
  base::ManualClock clock;
  auto ch = std::make_shared<base::Channel<description::Topology>>(1);
  Pool pool(ch, clock);
  Announce(*ch, description::TopologyKind::LoadBalanced, std::nullopt);
  auto s = *pool.GetSession();
  // The first day passes while the session is out and the second while it is idle, so expiry is
  // tried both on return and on the next GetSession. The description carries no timeout at all.
  clock.Advance(24h);
  pool.ReturnSession(s);
  clock.Advance(24h);
  EXPECT_EQ(*pool.GetSession(), s);
}

TEST(Client, ImplicitSessionTakesItsServerSessionLater) {
  Fixture f;
  auto s = NewImplicitClientSession(&f.pool, {});
  EXPECT_TRUE(s->IsImplicit);
  EXPECT_EQ(s->Server, nullptr);
  EXPECT_EQ(f.pool.CheckedOut(), 0);
  ASSERT_EQ(s->SetServer(), nullptr);
  EXPECT_NE(s->Server, nullptr);
  EXPECT_EQ(f.pool.CheckedOut(), 1);
  // Moves the clock away from the creation time, so the check below can tell a refreshed LastUsed
  // from the original one.
  f.clock.Advance(1min);
  ASSERT_EQ(s->UpdateUseTime(), nullptr);
  EXPECT_EQ(s->Server->LastUsed, f.clock.Now());
}

}  // namespace session_test
}  // namespace quarro::session
