// The collection state store: construction, the change operations with what each writes to the
// metadata cluster (the in-process test cluster), the invariant failures through the injectable
// fatal path, restarts from stored records (damaged ones included), write failures, the shared
// map of a reverse clone, and readers on other threads while the writer works.

#include "verifier/auditor/collectionstate/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/tandry/invariant/invariant.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bsoncore/append.h"
#include "verifier/persistence/noop_client.h"
#include "verifier/persistence/persistence_for_test.h"

namespace verifier::auditor::collectionstate {
namespace state_test {

namespace fortest = persistence::fortest;
using quarro::bson::D;
using quarro::bson::Value;
using quarrogo::uuid::UUID;

// Only the last byte varies, so Id(1) and Id(2) are distinct. The fixed 0xCD in front keeps even
// Id(0) apart from the empty UUID() that stands for a missing one in these tests.
UUID Id(uint8_t n) {
  UUID::Bytes b{};
  b[0] = 0xCD;
  b[15] = n;
  return UUID(b);
}

// The collection name and the UUID both derive from n: Rec(2) is db.c2 with Id(2). Two calls with
// equal arguments compare equal, which the tests use to check that a record is unchanged.
Collection Rec(uint8_t n, const phase::Collection& p = phase::NotStarted, std::string db = "db") {
  Collection c;
  c.Phase = p;
  c.Namespace = {std::move(db), "c" + std::to_string(n), Id(n)};
  // An ignored record needs at least one reason. UpdatePhaseForCollection treats the ignored phase
  // without reasons as a failed invariant, so the helper supplies one.
  if (p == phase::Ignored) c.SkipReasons = {ignorechecker::CappedCollectionType};
  return c;
}

// Encodes the document {x: 1} by hand. The offset returned by AppendDocumentStart must be handed
// to AppendDocumentEnd, which closes the document begun there.
quarrogo::shardkeys::Pattern Key() {
  std::vector<uint8_t> doc;
  const int32_t start = quarro::bsoncore::AppendDocumentStart(doc);
  quarro::bsoncore::AppendInt32Element(doc, "x", 1);
  (void)quarro::bsoncore::AppendDocumentEnd(doc, start);
  return *quarrogo::shardkeys::NewPattern(doc);
}

// Records the fatal lines of failed invariant checks while alive.
class Fatals {
 public:
  // Replaces the process-wide fatal function with one that only records. A failed check then
  // returns to its caller, so a test can go on to inspect the store afterwards. Because the hook
  // is global, two of these objects should not be alive at once.
  Fatals() {
    tandry::invariant::SetFatalFuncForTest([this](std::string_view m) { got.emplace_back(m); });
  }
  // The installed lambda captures this, so it has to be taken out before `got` is destroyed.
  ~Fatals() { tandry::invariant::SetFatalFuncForTest(nullptr); }
  // Holds copies, because the view passed to the hook need not outlive the call. Messages stay in
  // the order in which the checks failed.
  std::vector<std::string> got;
};

// Builds a store over a client that needs no cluster, for tests that look only at the state in
// memory. If construction fails, the expectation records it and the caller gets null, since
// EXPECT_TRUE does not end the function.
std::shared_ptr<State> NoopStore(std::vector<Collection> recs) {
  // A logger that writes: a silent one hands the fatal action no message.
  auto s =
      State::New(fortest::cfortest::TraceLogger(std::make_shared<fortest::cfortest::LogLines>()),
                 std::make_shared<persistence::NoopClient>(), recs);
  EXPECT_TRUE(s) << s.error().Message();
  return s ? *s : nullptr;
}

class StoreOnMetadata : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests can use m_ without checking
  // it.
  void SetUp() override {
    auto m = fortest::StartMetadata();
    ASSERT_TRUE(m) << m.error().Message();
    m_ = std::move(*m);
    ASSERT_FALSE(m_->client->CreateCollStateCollections(m_->ctx));
    // Started() counts from the captured lines, so they are cleared here to make Writes() begin at
    // 0 in each test, whatever the setup sent.
    m_->lines->Clear();
  }
  // Stores made by one test share the client and the captured lines. A second store therefore
  // works on the same stored records, and its commands are counted together with those of the
  // first.
  std::shared_ptr<State> Store(std::vector<Collection> recs) {
    auto s = State::New(fortest::cfortest::TraceLogger(m_->lines), m_->client, recs);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }
  // The empty filter matches each record. A failed count gives -1, so it can't be mistaken for an
  // empty collection in a check for 0.
  int64_t Stored() const {
    auto n = m_->client->CollStatesCollection().CountDocuments(base::Context(),
                                                               base::reflect::Value::OfConst(D{}));
    return n ? *n : -1;
  }
  // The stored record of uuid; a record with an empty UUID when there is none.
  Collection StoredRec(const UUID& uuid) const {
    // Records are keyed by the collection's UUID, so at most one can match.
    const D filter{{"_id", Value::Of(uuid)}};
    auto [raw, err] = m_->client->CollStatesCollection()
                          .FindOne(base::Context(), base::reflect::Value::OfConst(filter))
                          .Raw();
    Collection c;
    // A failed read ends here as well, so an empty UUID in the result does not by itself prove
    // that the record is absent.
    if (err) return c;
    EXPECT_FALSE(c.UnmarshalBSON(raw));
    return c;
  }
  // Counts commands that were started since the lines were last cleared, whether or not they
  // succeeded. An insert made to fail still counts as one.
  size_t Writes() const { return m_->Started("insert") + m_->Started("update"); }

  std::unique_ptr<fortest::Metadata> m_;
};

// Three records with two distinct UUIDs go in, so Len() is 2. Id(1) must load as `later`, with 4
// attempts, and not as the first Rec(1). Construction alone sends nothing to the cluster; that is
// left to Persist.
TEST_F(StoreOnMetadata, NewValidatesInOrderKeepsTheLastOfAUUIDAndWritesNothing) {
  Collection later = Rec(1, phase::StreamHashing);
  later.HashingAttemptsCount = 4;
  auto s = Store({Rec(1), Rec(2), later});
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->IsInitialized());
  EXPECT_TRUE(IsInitialized(s.get()));
  EXPECT_FALSE(IsInitialized(nullptr));
  EXPECT_EQ(s->Len(), 2u);
  EXPECT_EQ(s->Load(Id(1)).first, later);
  EXPECT_EQ(Stored(), 0);
  EXPECT_EQ(Writes(), 0u);

  // Both of these records are invalid, and no_db comes first in the list. The error must name
  // Id(3), which shows that validation follows the order of the input.
  Collection no_db = Rec(3);
  no_db.Namespace.DB.clear();
  Collection no_uuid = Rec(4);
  no_uuid.Namespace.UUID = UUID();
  // Rec(1) in front is valid, so the failure also shows that one bad record refuses the whole
  // list.
  auto bad = State::New(shared::logger::Logger(), m_->client, {Rec(1), no_db, no_uuid});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "cannot persist a collection state for UUID `" + Id(3).String() +
                                       "` without a database name");
}

TEST_F(StoreOnMetadata, PersistAndRestart) {
  // An empty store writes and logs nothing.
  auto empty = Store({});
  ASSERT_FALSE(empty->Persist(m_->ctx));
  EXPECT_EQ(Writes(), 0u);
  EXPECT_TRUE(m_->lines->All().find("Persisting collection metadata") == std::string::npos);

  // This record fills the optional shard key and a nonzero attempt count, and Rec(3,
  // phase::Ignored) fills the skip reasons, so the comparison after the restart covers fields that
  // a plain record leaves at their defaults.
  Collection sharded = Rec(2, phase::StreamHashing);
  sharded.ShardKey = quarrogo::option::Some(Key());
  sharded.HashingAttemptsCount = 2;
  const std::vector<Collection> recs = {Rec(1), sharded, Rec(3, phase::Ignored),
                                        Rec(4, phase::Dropped)};
  auto s = Store(recs);
  ASSERT_FALSE(s->Persist(m_->ctx));
  auto logged = m_->lines->WithMessage(
      "Persisting collection metadata by inserting 4 documents into the "
      "__qdb_internal_tandry_verifier_src.collection_states namespace.");
  // One summary line is expected for the whole call, not one for each of the 4 documents.
  EXPECT_EQ(logged.size(), 1u);
  EXPECT_EQ(Stored(), 4);
  // A second Persist meets its own records and succeeds.
  ASSERT_FALSE(s->Persist(m_->ctx));
  EXPECT_EQ(Stored(), 4);

  // Builds a second store purely from what the cluster holds. It shares no memory with `s`, so a
  // field lost in encoding or decoding would show up in the comparisons below.
  auto back = State::NewFromPersistedData(m_->ctx, shared::logger::Logger(), m_->client);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ((*back)->Len(), 4u);
  for (const Collection& r : recs) {
    SCOPED_TRACE(r.Namespace.NS());
    EXPECT_EQ((*back)->Load(r.UUID()).first, r);
  }
}

// With three records to write, the first insert is made to fail. One started insert and no stored
// record show that Persist neither repeats it nor goes on to the other two.
TEST_F(StoreOnMetadata, PersistStopsAtTheFirstFailure) {
  auto s = Store({Rec(1), Rec(2), Rec(3)});
  ASSERT_FALSE(
      fortest::FailNext(*m_, {"insert"}, 1, fortest::tc::D({{"errorCode", fortest::tc::I(2)}})));
  base::Error err = s->Persist(m_->ctx);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err.Message().find("failed to insert one document with _id = "), std::string::npos)
      << err.Message();
  EXPECT_EQ(m_->Started("insert"), 1u);
  EXPECT_EQ(Stored(), 0);
}

// Stores a record that can't be decoded and expects the restart to fail as a whole. Skipping it
// would silently lose a collection's state.
TEST_F(StoreOnMetadata, RestartRefusesDamagedRecordsAndReportsReadFailures) {
  std::vector<uint8_t> bad;
  const int32_t start = quarro::bsoncore::AppendDocumentStart(bad);
  const UUID id = Id(7);
  // Binary subtype 4 is the BSON subtype for UUIDs, so the _id itself is well formed and the error
  // can name the record by it.
  quarro::bsoncore::AppendBinaryElement(bad, "_id", 4,
                                        std::span<const uint8_t>(id.bytes().data(), 16));
  // The phase is written as a number and the other fields are left out.
  quarro::bsoncore::AppendInt32Element(bad, "phase", 3);
  ASSERT_FALSE(quarro::bsoncore::AppendDocumentEnd(bad, start));
  const quarro::bson::Raw raw{quarro::bson::SharedBytes(bad)};
  ASSERT_FALSE(m_->client->CollStatesCollection()
                   .InsertOne(base::Context(), base::reflect::Value::OfConst(raw))
                   .err);
  auto r = State::NewFromPersistedData(m_->ctx, shared::logger::Logger(), m_->client);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("unmarshal persisted collection state doc: "))
      << r.error().Message();
  EXPECT_NE(r.error().Message().find(Id(7).String()), std::string::npos) << r.error().Message();

  // The damaged record is still stored, but the find now fails before it can be read. The expected
  // prefix therefore changes from the decoding error to the fetching one.
  ASSERT_FALSE(
      fortest::FailNext(*m_, {"find"}, 1, fortest::tc::D({{"errorCode", fortest::tc::I(2)}})));
  r = State::NewFromPersistedData(m_->ctx, shared::logger::Logger(), m_->client);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to fetch all collection state docs: "))
      << r.error().Message();
}

// Runs one store through a chain of changes and compares memory with the stored record along the
// way. The steps build on one another, so moving one changes what the later ones expect.
TEST_F(StoreOnMetadata, ChangesAreWrittenThrough) {
  // The 50 attempts make two later effects visible: the rename must keep them and shardCollection
  // must reset them.
  Collection limit = Rec(2, phase::StreamHashing);
  limit.HashingAttemptsCount = 50;
  auto s = Store({Rec(1), limit});
  ASSERT_FALSE(s->Persist(m_->ctx));
  // Drops the two inserts of Persist from the count, so Writes() below covers only the change
  // operations.
  m_->lines->Clear();

  // A create of a known UUID answers true and writes nothing.
  auto [known, kerr] = s->HandleCreateCollection(m_->ctx, {"other", "name", Id(1)}, {});
  EXPECT_TRUE(known);
  EXPECT_FALSE(kerr);
  // The create carried the names other.name for Id(1), yet the record still reads db.c1. A
  // repeated create event must not act as a rename.
  EXPECT_EQ(s->Load(Id(1)).first, Rec(1));
  EXPECT_EQ(Writes(), 0u);
  // New ones are inserted, "ignored" with reasons.
  auto [fresh, ferr] = s->HandleCreateCollection(m_->ctx, {"db", "n", Id(3)}, {});
  EXPECT_FALSE(fresh);
  EXPECT_FALSE(ferr);
  auto [skipped, serr] =
      s->HandleCreateCollection(m_->ctx, {"db", "t", Id(4)}, {ignorechecker::TTLCollectionType});
  EXPECT_FALSE(skipped);
  EXPECT_FALSE(serr);
  EXPECT_EQ(StoredRec(Id(3)).Phase, phase::NotStarted);
  EXPECT_EQ(StoredRec(Id(4)).Phase, phase::Ignored);
  EXPECT_EQ(StoredRec(Id(4)).SkipReasonStrings(), std::vector<std::string>{"TTLCollectionType"});
  // Two inserts for the two new UUIDs; the create of the known one added none.
  EXPECT_EQ(m_->Started("insert"), 2u);

  // "not started" again is allowed and rewrites the record.
  m_->lines->Clear();
  auto [same, perr] = s->UpdatePhaseForCollection(m_->ctx, Id(1), phase::NotStarted, {});
  EXPECT_FALSE(perr);
  EXPECT_EQ(same, Rec(1));
  EXPECT_EQ(m_->Started("update"), 1u);

  // Starting counts an attempt.
  auto [started, herr] = s->HandleStartHashing(m_->ctx, Id(1));
  ASSERT_FALSE(herr);
  EXPECT_EQ(started.Phase, phase::InitialHashing);
  EXPECT_EQ(started.HashingAttemptsCount, 1);
  EXPECT_EQ(StoredRec(Id(1)), started);

  // A rename to the same names writes nothing; across databases only the namespace changes.
  m_->lines->Clear();
  auto [in_place, rerr] = s->HandleRenameCollection(m_->ctx, Id(2), {"db", "c2", Id(2)});
  EXPECT_TRUE(in_place);
  EXPECT_FALSE(rerr);
  EXPECT_EQ(Writes(), 0u);
  auto [moved, merr] = s->HandleRenameCollection(m_->ctx, Id(2), {"elsewhere", "renamed", Id(2)});
  EXPECT_FALSE(moved);
  EXPECT_FALSE(merr);
  // `want` follows the expected record of Id(2) through the next steps. It starts as stream
  // hashing with 50 attempts, and only the fields that an operation may change are altered.
  Collection want = limit;
  want.Namespace = {"elsewhere", "renamed", Id(2)};
  EXPECT_EQ(s->Load(Id(2)).first, want);
  EXPECT_EQ(StoredRec(Id(2)), want);

  // shardCollection takes the attempts back to 0 and keeps the phase.
  auto [found, sherr] = s->HandleShardCollection(m_->ctx, Id(2), Key());
  EXPECT_TRUE(found);
  EXPECT_FALSE(sherr);
  want.ShardKey = quarrogo::option::Some(Key());
  want.HashingAttemptsCount = 0;
  EXPECT_EQ(s->Load(Id(2)).first, want);
  EXPECT_EQ(StoredRec(Id(2)), want);

  // Ignoring replaces the reasons; a later drop clears them.
  auto [ignored, ierr] = s->UpdatePhaseForCollection(m_->ctx, Id(2), phase::Ignored,
                                                     {ignorechecker::NonSimpleCollationType});
  ASSERT_FALSE(ierr);
  EXPECT_EQ(StoredRec(Id(2)).SkipReasonStrings(),
            std::vector<std::string>{"NonSimpleCollationType"});
  auto [dropped, derr] = s->UpdatePhaseForCollection(m_->ctx, Id(2), phase::Dropped, {});
  ASSERT_FALSE(derr);
  EXPECT_TRUE(StoredRec(Id(2)).SkipReasons.empty());
  EXPECT_EQ(StoredRec(Id(2)).Phase, phase::Dropped);
}

// The change is applied in memory and stays there when the update fails. Memory then says dropped
// while the stored record still says not started, and the caller learns of the difference only
// through the error.
TEST_F(StoreOnMetadata, AFailedWriteKeepsTheChangeInMemory) {
  auto s = Store({Rec(1)});
  ASSERT_FALSE(s->Persist(m_->ctx));
  ASSERT_FALSE(
      fortest::FailNext(*m_, {"update"}, 1, fortest::tc::D({{"errorCode", fortest::tc::I(2)}})));
  auto [rec, err] = s->UpdatePhaseForCollection(m_->ctx, Id(1), phase::Dropped, {});
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err.Message().starts_with(
      "error updating the __qdb_internal_tandry_verifier_src.collection_states collection with "
      "the new phase for _id = " +
      Id(1).String() + ": "))
      << err.Message();
  // The changed record is returned together with the error, so a caller must test the error and
  // not the record.
  EXPECT_EQ(rec.Phase, phase::Dropped);
  EXPECT_EQ(s->Load(Id(1)).first.Phase, phase::Dropped);
  EXPECT_EQ(StoredRec(Id(1)).Phase, phase::NotStarted);
}

// These three operations report an unknown UUID as a NoStateForCollError that callers can
// recognise by type. A rename of an unknown UUID is instead a failed invariant, covered in the
// next test.
TEST(CollectionStateStore, UnknownUUIDs) {
  auto s = NoopStore({Rec(1)});
  const std::string want = "could not find state for collection UUID " + Id(9).String();
  auto [r1, e1] = s->UpdatePhaseForCollection(vcontext::Context(), Id(9), phase::Dropped, {});
  auto [r2, e2] = s->HandleStartHashing(vcontext::Context(), Id(9));
  auto [found, e3] = s->HandleShardCollection(vcontext::Context(), Id(9), Key());
  EXPECT_FALSE(found);
  for (const base::Error& e : {e1, e2, e3}) {
    ASSERT_NE(base::As<NoStateForCollError>(e), nullptr);
    EXPECT_EQ(base::As<NoStateForCollError>(e)->UUID(), Id(9));
    EXPECT_EQ(e.Message(), want);
  }
  EXPECT_EQ(s->Len(), 1u);
}

// Each case starts from one record in phase `from`, runs `op`, and expects exactly one fatal
// message, `want`, with the store left as it was.
TEST(CollectionStateStore, ProgrammingErrorsStopTheProcess) {
  const std::string id = Id(1).String();
  struct Case {
    const char* name;
    phase::Collection from;
    std::function<void(State&)> op;
    std::string want;
  };
  const vcontext::Context ctx;
  // The lambdas capture ctx by reference, and the messages are built from `id`, so both have to be
  // declared before this table and outlive it.
  const Case cases[] = {
      {"start from initial hashing", phase::InitialHashing,
       [&](State& s) { (void)s.HandleStartHashing(ctx, Id(1)); },
       "cannot update phase for collection UUID " + id +
           " to initial hashing: cannot transition a collection's phase from initial hashing to "
           "initial hashing"},
      {"start from stream hashing", phase::StreamHashing,
       [&](State& s) { (void)s.HandleStartHashing(ctx, Id(1)); },
       "cannot update phase for collection UUID " + id +
           " to initial hashing: cannot transition a collection's phase from stream hashing to "
           "initial hashing"},
      {"out of dropped", phase::Dropped,
       [&](State& s) { (void)s.UpdatePhaseForCollection(ctx, Id(1), phase::NotStarted, {}); },
       "cannot update phase for collection UUID " + id +
           " to not started: cannot transition a collection's phase from dropped to not started"},
      {"ignored without reasons", phase::NotStarted,
       [&](State& s) { (void)s.UpdatePhaseForCollection(ctx, Id(1), phase::Ignored, {}); },
       "cannot update phase for collection UUID " + id + " to ignored: skip reason is required"},
      {"reasons with another phase", phase::NotStarted,
       [&](State& s) {
         (void)s.UpdatePhaseForCollection(ctx, Id(1), phase::Dropped,
                                          {ignorechecker::TTLIndexType});
       },
       "cannot update phase for collection UUID " + id +
           " to dropped: the new phase does not allow setting skip reasons"},
      {"rename of an unknown UUID", phase::NotStarted,
       [&](State& s) {
         (void)s.HandleRenameCollection(ctx, Id(8), {"a", "b", Id(8)});
       },
       "cannot rename a collection UUID " + Id(8).String() + " which doesn't exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collection rec = Rec(1, c.from);
    // A fresh store for each case keeps one case's operation from influencing the next.
    auto s = NoopStore({rec});
    // Installed after the store is built, so `got` holds only what the operation itself reports,
    // and taken out again at the end of each pass.
    Fatals fatals;
    c.op(*s);
    EXPECT_EQ(fatals.got, std::vector<std::string>{c.want});
    EXPECT_EQ(s->Load(Id(1)).first, rec);  // unchanged
    EXPECT_EQ(s->Len(), 1u);
  }
}

// Starts with one dropped and one ignored record. IncludedCollIter must pass over both, so its
// callback never runs, although Len() and the view still count them.
TEST(CollectionStateStore, IterationsAndViews) {
  auto s = NoopStore({Rec(1, phase::Dropped), Rec(2, phase::Ignored)});
  int included = 0;
  s->IncludedCollIter([&](const UUID&, const Collection&) {
    ++included;
    return true;
  });
  EXPECT_EQ(included, 0);
  EXPECT_EQ(s->Len(), 2u);
  // Taken before Id(3) is created. That the same view later shows 3 UUIDs proves that it reads the
  // live map and not a snapshot.
  const ReadOnlyState view = s->AsReadOnly();
  EXPECT_EQ(view.AllUUIDs(), (std::set<UUID>{Id(1), Id(2)}));
  // A default-constructed view has no store behind it and must answer with an empty set.
  EXPECT_TRUE(ReadOnlyState().AllUUIDs().empty());

  // Creates go into the same map the view reads; Iter sees all, IncludedCollIter the live ones.
  ASSERT_FALSE(s->HandleCreateCollection(vcontext::Context(), {"db", "x", Id(3)}, {}).second);
  std::set<UUID> seen;
  s->IncludedCollIter([&](const UUID& u, const Collection&) {
    seen.insert(u);
    return true;
  });
  EXPECT_EQ(seen, std::set<UUID>{Id(3)});
  int all = 0;
  s->Iter([&](const UUID&, const Collection&) { return ++all < 2; });  // stops when asked
  // The callback returns true at 1 and false at 2, so iteration ends after two of the three
  // records.
  EXPECT_EQ(all, 2);
  EXPECT_EQ(s->All().size(), 3u);
  EXPECT_EQ(view.AllUUIDs().size(), 3u);

  // A reverse clone shares the records both ways.
  auto clone =
      s->CloneForReverse(shared::logger::Logger(), std::make_shared<persistence::NoopClient>());
  EXPECT_TRUE(clone->IsInitialized());
  // The clone makes this change and the original must see it. The create further down goes the
  // other way, from the original to the clone.
  ASSERT_FALSE(clone->HandleStartHashing(vcontext::Context(), Id(3)).second);
  EXPECT_EQ(s->Load(Id(3)).first.Phase, phase::InitialHashing);
  ASSERT_FALSE(s->HandleCreateCollection(vcontext::Context(), {"db", "y", Id(4)}, {}).second);
  EXPECT_TRUE(clone->Load(Id(4)).second);

  // StoreForUseInTestingOnly takes anything.
  Collection odd;
  s->StoreForUseInTestingOnly(Id(5), odd);
  // The default record has an empty UUID but is stored under Id(5). This call skips the validation
  // that State::New applies.
  EXPECT_EQ(s->Load(Id(5)).first, odd);
}

// Three readers check records continuously while this thread changes them. A torn record would
// show up as a UUID, database, phase or attempt count that doesn't fit with the rest.
TEST(CollectionStateStore, ReadersOnOtherThreadsSeeWholeRecords) {
  std::vector<Collection> recs;
  for (uint8_t i = 1; i <= 8; ++i) recs.push_back(Rec(i));
  auto s = NoopStore(recs);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  auto whole = [](const UUID& u, const Collection& c) {
    // A record is consistent with its key, and initial hashing always has an odd count here.
    const bool hashing_ok = c.Phase != phase::InitialHashing || c.HashingAttemptsCount % 2 == 1;
    return c.UUID() == u && c.Namespace.DB == "db" && hashing_ok;
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        for (uint8_t i = 1; i <= 8; ++i) {
          auto [c, ok] = s->Load(Id(i));
          // Faults are counted in an atomic and checked once after the join, so the reader threads
          // make no gtest assertions of their own.
          if (!ok || !whole(Id(i), c)) bad.fetch_add(1);
        }
        s->Iter([&](const UUID& u, const Collection& c) {
          if (!whole(u, c)) bad.fetch_add(1);
          return true;
        });
        // The writer only changes existing records, so a view taken at any moment must hold all 8.
        if (s->AsReadOnly().AllUUIDs().size() != 8) bad.fetch_add(1);
      }
    });
  }
  const vcontext::Context ctx;
  // Each round: start (odd count, initial hashing), requeue to not started, and one bump more so
  // that a later start is odd again.
  for (int round = 0; round < 300; ++round) {
    for (uint8_t i = 1; i <= 8; ++i) {
      ASSERT_FALSE(s->HandleStartHashing(ctx, Id(i)).second);
      ASSERT_FALSE(s->UpdatePhaseForCollection(ctx, Id(i), phase::NotStarted, {}).second);
      // Works on a copy and stores it whole, so readers see either the old record or the new one.
      // The separate load and store lose no update because this is the only writing thread.
      Collection c = s->Load(Id(i)).first;
      c.HashingAttemptsCount++;
      s->StoreForUseInTestingOnly(Id(i), c);
    }
  }
  // The readers loop until this is set, so joining them first would never return.
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Each round adds 2, one by the start and one by the extra bump, so the count goes 0, 1, 2 in
  // the first round and reaches 600 after 300.
  EXPECT_EQ(s->Load(Id(1)).first.HashingAttemptsCount, 600);
}

}  // namespace state_test
}  // namespace verifier::auditor::collectionstate
