// The auditor's construction checks and initialization against an in-process cluster that is both
// the watched and (persistence on) the metadata cluster, with the real catalog initializer,
// last-op service and change stream reader: fresh starts, the persisted state without token, the
// order of the persisted records, the guardrails, the persistence client, the reader's inputs and
// the balancer checker choice; then resumes from persisted phases, and a run stopped mid-way and
// restarted against the same cluster while writes go on.
#include <algorithm>
#include <map>
#include <set>

#include "shared/appendoplognote/appendoplognote.h"
#include "shared/labelederror/label.h"
#include "verifier/auditor/auditor_for_test.h"

namespace auditor_test {

const std::string kTempColl = "tandry.tmp.0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";

class InitFixture : public AuditorFixture {
 protected:
  void TearDown() override {
    // The last-op service runs in the auditor's group until the context ends.
    if (ctx_made_) cancel_(base::New("test over"));
    AuditorFixture::TearDown();
  }
  // Initialization alone, under a routine group of its own (Run's first step).
  base::Result<Timestamp> Init(Auditor& a) {
    auto made = vcontext::NewErrgroup(Ctx(), eventlog::Logger());
    a.MainForTest().eg = std::move(made.group);
    a.MainForTest().egCtx = made.ctx;
    return a.initialize(a.MainForTest().egCtx);
  }
  Auditor& MakePersisted(quarrogo::clienttype::ClientType side = quarrogo::clienttype::Source) {
    settings_.EnablePersistence = true;
    return Make(side);
  }
  verifier::watcher::Client WatcherAt(quarrogo::versions::ServerVersion v,
                                      bool with_options = true) {
    std::shared_ptr<quarro::options::ClientOptions> opts;
    if (with_options) {
      opts = quarro::options::Client();
      opts->ApplyURI(meta_->started.uri);
    }
    return verifier::watcher::Client(meta_->raw, opts, v, quarrogo::clienttype::Source);
  }
  std::optional<verifier::persistence::VerifierStateDoc> StateDoc() {
    auto doc = meta_->client->VerifierStateDoc(meta_->ctx);
    EXPECT_TRUE(doc) << doc.error().Message();
    if (!doc || doc->IsNone()) return std::nullopt;
    return doc->MustGet();
  }
};

class AuditorInitialization : public InitFixture {};
class AuditorResume : public InitFixture {};

TEST_F(AuditorInitialization, FreshStartListsTheCatalogAndHoldsBackDestinationTempCollections) {
  const UUIDNamespace plain = CreateColl("plain", 2);
  const UUIDNamespace temp = CreateColl(kTempColl, 1);
  for (auto side : {quarrogo::clienttype::Source, quarrogo::clienttype::Destination}) {
    SCOPED_TRACE(side.String());
    lines_->Clear();
    Auditor& a = Make(side);
    auto start = Init(a);
    ASSERT_TRUE(start) << start.error().Message();
    EXPECT_GT(start->T, 0u);
    EXPECT_EQ(lines_->WithMessage("Initializing auditor from scratch.").size(), 1u);
    EXPECT_TRUE(lines_->WithMessage("Restoring auditor state from persisted metadata.").empty());
    auto& queue = a.MainForTest().initialHashingQueue;
    EXPECT_TRUE(queue.contains(plain.UUID));
    EXPECT_EQ(PhaseOf(a, temp.UUID), phase::NotStarted);
    EXPECT_EQ(queue.contains(temp.UUID), side == quarrogo::clienttype::Source);
    EXPECT_EQ(lines_
                  ->WithMessage("Found tandry temp collection during initialization; delaying "
                                "initial hashing until it is renamed.")
                  .size(),
              side == quarrogo::clienttype::Destination ? 1u : 0u);
    EXPECT_TRUE(a.SharedForTest().isInitialized);
    EXPECT_TRUE(a.SharedForTest().hasStreamReader);
    EXPECT_NE(a.SharedForTest().streamReader, nullptr);
    EXPECT_FALSE(a.SharedForTest().restartedDuringCommit);
    EXPECT_EQ(a.MainForTest().balanceChecker, nullptr);  // a replica set
    EXPECT_TRUE(a.SharedForTest().pclient->IsNoop());
    {
      Fatals f;
      (void)a.initialize(a.MainForTest().egCtx);
      EXPECT_TRUE(f.Has("must not call initialize() on an already-initialized auditor"));
    }
    cancel_(base::New("next side"));
    auditor_.reset();
    ctx_made_ = false;
  }
}

TEST_F(AuditorInitialization, StateWithoutTokenStartsOverAndTheStateRecordComesLast) {
  const UUIDNamespace coll = CreateColl("c", 3);
  // What a run that stopped before its first checkpoint left: a state record without token, and
  // stray data in the side's metadata database.
  ASSERT_FALSE(meta_->client->InitializeAndPersistVerifierStateDoc(meta_->ctx, {}));
  const D stray{{"_id", Value(1)}};
  ASSERT_FALSE(meta_->client->DB()
                   .Collection("stray")
                   .InsertOne(base::Context(), base::reflect::Value::OfConst(stray))
                   .err);
  // The state record is written after everything else: stopped just before it, there is none.
  failpoints_->EnableFailpoint("BeforeVerifierStateDocPersisted", nullptr, false,
                               base::New("stopped before the state record"));
  Auditor& a = MakePersisted();
  auto start = Init(a);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().Message(), "stopped before the state record");
  EXPECT_EQ(lines_->WithMessage("Verifier state doc had no resume token; will not resume.").size(),
            1u);
  EXPECT_EQ(lines_->WithMessage("Initializing auditor from scratch.").size(), 1u);
  EXPECT_FALSE(StateDoc());
  auto names =
      meta_->client->DB().ListCollectionNames(base::Context(), base::reflect::Value::OfConst(D{}));
  ASSERT_TRUE(names);
  EXPECT_EQ(std::count(names->begin(), names->end(), "stray"), 0);
  auto stored = meta_->client->AllCollectionStateDocs(meta_->ctx);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), a.SharedForTest().collState->Len());
  EXPECT_TRUE(a.SharedForTest().collState->Load(coll.UUID).second);

  // Without the failpoint the next start again starts over and ends with the tokenless record.
  failpoints_->DisableAllFailpoints();
  cancel_(base::New("restart"));
  auditor_.reset();
  ctx_made_ = false;
  lines_->Clear();
  Auditor& b = MakePersisted();
  ASSERT_TRUE(Init(b));
  EXPECT_EQ(lines_->WithMessage("Initializing auditor from scratch.").size(), 1u);
  auto doc = StateDoc();
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->ResumeToken.IsNone());
}

TEST_F(AuditorInitialization, PostConnectGuardrails) {
  namespace vv = quarrogo::versions;
  struct Case {
    std::string name;
    vv::ServerVersion version;
    quarrogo::clienttype::ClientType side;
    bool with_options;
    std::string err;  // empty: no error
  };
  const std::string unsupported =
      "the embedded verifier does not support the provided QuarroDB server version";
  const std::vector<Case> cases = {
      {"source 4.4", vv::ServerVersion(4, 4), quarrogo::clienttype::Source, true,
       "source cluster version must be at least 5.0: " + unsupported},
      {"source 5.0", vv::ServerVersion(5, 0), quarrogo::clienttype::Source, true, ""},
      {"destination 6.0", vv::ServerVersion(6, 0), quarrogo::clienttype::Destination, true,
       "destination cluster version must be at least 7.0: " + unsupported},
      {"destination 7.0", vv::ServerVersion(7, 0), quarrogo::clienttype::Destination, true, ""},
      {"destination 8.0", vv::ServerVersion(8, 0), quarrogo::clienttype::Destination, true, ""},
      {"no connection string", vv::ServerVersion(7, 0), quarrogo::clienttype::Source, false,
       "failed to parse and validate connection string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = va::checkPostConnectGuardrails(WatcherAt(c.version, c.with_options), c.side);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.err, 0), 0u) << err.Message();
    EXPECT_EQ(base::Is(err, va::errUnsupportedServerVersion),
              c.err.find(unsupported) != c.err.npos);
  }
  {
    Fatals f;
    (void)va::checkPostConnectGuardrails(WatcherAt(vv::ServerVersion(7, 0)),
                                         quarrogo::clienttype::ClientType(""));
    EXPECT_TRUE(f.Has("a ClientType option must be provided when creating a new auditor"));
  }
  // New refuses a source that is too old.
  watcher_ = WatcherAt(vv::ServerVersion(4, 4));
  auto a = Auditor::New(Ctx(), {.Logger = cfortest::TraceLogger(lines_),
                                .WatcherClient = watcher_,
                                .ClientType = quarrogo::clienttype::Source,
                                .Settings = settings_});
  ASSERT_FALSE(a);
  EXPECT_TRUE(base::Is(a.error(), va::errUnsupportedServerVersion));
}

TEST_F(AuditorInitialization, PersistenceClientFromOptions) {
  const shared::logger::Logger l = cfortest::TraceLogger(lines_);
  va::Options o{.Logger = l, .ClientType = quarrogo::clienttype::Source, .Settings = settings_};
  auto noop = va::persistenceClientFromOpts(Ctx(), l, o);
  ASSERT_TRUE(noop);
  EXPECT_TRUE((*noop)->IsNoop());

  o.Settings.EnablePersistence = true;
  o.Settings.RetryDurationLimit = std::chrono::seconds(1);
  o.MetadataConnString = meta_->started.uri;
  auto db = va::persistenceClientFromOpts(Ctx(), l, o);
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_FALSE((*db)->IsNoop());
  EXPECT_EQ((*db)->AsDBClient()->DBName(), meta_->client->DBName());
  (void)(*db)->AsDBClient()->RawClient()->Disconnect(base::Context());

  o.MetadataConnString =
      "quarrodb://127.0.0.1:1/?serverSelectionTimeoutMS=200&connectTimeoutMS=200";
  auto refused = va::persistenceClientFromOpts(Ctx(), l, o);
  ASSERT_FALSE(refused);
  const std::string refused_text = refused.error().Message();
  EXPECT_EQ(refused_text.rfind("could not create persistence client: ", 0), 0u) << refused_text;
  EXPECT_NE(refused_text.find("failed to connect to metadata cluster"), std::string::npos);
  auto labeled = shared::labelederror::LabeledError::FirstInChain(refused.error());
  ASSERT_TRUE(labeled);
  EXPECT_TRUE(labeled.Labels().Contains(shared::labelederror::kFailedDBOperationError));

  Fatals f;
  o.mockClient = meta_->raw;
  (void)va::persistenceClientFromOpts(Ctx(), l, o);
  EXPECT_TRUE(f.Has("You must provide opts.version if you provide opts.mockClient."));
}

TEST_F(AuditorInitialization, ReaderNamespaceMapBeforeSixAndBalancerCheckerChoice) {
  Auditor& a = Make();
  const UUIDNamespace first = FakeNS("same");
  UUIDNamespace later = FakeNS("same");
  const UUIDNamespace dropped = FakeNS("dropped");
  const std::vector<cs::Collection> recs = {
      Rec(first, phase::StreamHashing), Rec(dropped, phase::Dropped), Rec(later, phase::Ignored)};
  a.SharedForTest().wclient = WatcherAt(quarrogo::versions::ServerVersion(5, 0));
  auto m = a.makeUUIDMapForStreamReader(recs);
  ASSERT_TRUE(m);
  const std::map<std::string, UUID> want = {{"adb.same", later.UUID},
                                            {"adb.dropped", dropped.UUID}};
  EXPECT_EQ(*m, want);
  for (auto v :
       {quarrogo::versions::ServerVersion(6, 0), quarrogo::versions::ServerVersion(7, 0)}) {
    a.SharedForTest().wclient = WatcherAt(v);
    EXPECT_FALSE(a.makeUUIDMapForStreamReader(recs));
  }

  struct Choice {
    bool sharded, source, filter;
    va::balancerCheckerChoice want;
  };
  const std::vector<Choice> choices = {
      {false, true, false, {}},
      {false, false, false, {}},
      {true, true, false, {.make = true, .perCollection = false}},
      {true, true, true, {.make = true, .perCollection = true}},
      {true, false, false, {.make = true, .perCollection = false}},
      {true, false, true, {}},
  };
  for (const Choice& c : choices) {
    EXPECT_EQ(va::chooseBalancerChecker(c.sharded, c.source, c.filter), c.want)
        << c.sharded << c.source << c.filter;
  }
}

// --- AuditorResume ------------------------------------------------------------------------------

TEST_F(AuditorResume, EachPersistedPhaseResumesItsOwnWay) {
  namespace pst = verifier::persistence;
  const UUIDNamespace queued = CreateColl("queued", 1);
  const UUIDNamespace scan_bare = CreateColl("scanbare", 1);
  const UUIDNamespace scan_data = CreateColl("scandata", 1);
  const UUIDNamespace streaming = CreateColl("streaming", 4);
  const UUIDNamespace dropped = FakeNS("dropped");
  const UUIDNamespace ignored = FakeNS("ignored");
  // The persisted state of an earlier run, resumable: it has a token and was stopped at commit.
  ASSERT_FALSE(meta_->client->CreateCollStateCollections(meta_->ctx));
  ASSERT_FALSE(meta_->client->InitializeAndPersistVerifierStateDoc(
      meta_->ctx, quarrogo::option::Some(FilterOnX())));
  ASSERT_FALSE(meta_->client->UpdateResumeToken(meta_->ctx, Token(3)));
  ASSERT_FALSE(meta_->client->UpdateFinishAtTs(meta_->ctx, {44, 4}));
  auto earlier = cs::State::New(
      cfortest::TraceLogger(lines_), meta_->client,
      {Rec(queued, phase::NotStarted), Rec(scan_bare, phase::InitialHashing, 3),
       Rec(scan_data, phase::InitialHashing, 2), Rec(streaming, phase::StreamHashing, 1),
       Rec(dropped, phase::Dropped), Rec(ignored, phase::Ignored)});
  ASSERT_TRUE(earlier);
  ASSERT_FALSE((*earlier)->Persist(meta_->ctx));
  const pst::DocHashCollection partial = meta_->client->NewDocHashCollection(scan_data.UUID);
  ASSERT_FALSE(partial.Create(meta_->ctx));
  ASSERT_FALSE(meta_->client->ReplaceCollectionChecksumDoc(
      meta_->ctx, {scan_data.UUID, verifier::hashcomp::Sum(9), 1, partial.Name()}));
  ASSERT_FALSE(meta_->client->ReplaceCollectionChecksumDoc(
      meta_->ctx, {streaming.UUID, verifier::hashcomp::Sum(0x55), 4, "streamingHashes"}));

  Auditor& a = MakePersisted();
  auto start = Init(a);
  ASSERT_TRUE(start) << start.error().Message();
  EXPECT_EQ(lines_->WithMessage("Restoring auditor state from persisted metadata.").size(), 1u);
  EXPECT_TRUE(lines_->WithMessage("Initializing auditor from scratch.").empty());
  EXPECT_EQ(a.MainForTest().lastResumeToken, Token(3));
  EXPECT_TRUE(a.HasNamespaceFilter());
  EXPECT_TRUE(a.SharedForTest().restartedDuringCommit);
  {
    base::MutexLock lock(a.SharedForTest().mu);
    EXPECT_EQ(a.SharedForTest().finishAtTs, (Timestamp{44, 4}));
  }
  const std::set<UUID> want_queue = {queued.UUID, scan_bare.UUID, scan_data.UUID};
  EXPECT_EQ(a.MainForTest().initialHashingQueue, want_queue);
  auto rec_bare = a.SharedForTest().collState->Load(scan_bare.UUID).first;
  EXPECT_EQ(rec_bare.Phase, phase::NotStarted);
  EXPECT_EQ(rec_bare.HashingAttemptsCount, 3);
  EXPECT_EQ(PhaseOf(a, scan_data.UUID), phase::NotStarted);
  // The interrupted scan's data is gone; the stream-hashing collection keeps its checksum.
  auto sums = meta_->client->AllCollectionChecksumDocs(meta_->ctx);
  ASSERT_TRUE(sums);
  ASSERT_EQ(sums->size(), 1u);
  EXPECT_EQ((*sums)[0].UUID, streaming.UUID);
  auto names =
      meta_->client->DB().ListCollectionNames(base::Context(), base::reflect::Value::OfConst(D{}));
  ASSERT_TRUE(names);
  EXPECT_EQ(std::count(names->begin(), names->end(), partial.Name()), 0);
  ASSERT_EQ(a.MainForTest().controllers.size(), 1u);
  auto& ctrl = *a.MainForTest().controllers.at(streaming.UUID);
  EXPECT_EQ(ctrl.Aggregator().DocumentCount(), 4);
  EXPECT_EQ(ctrl.Aggregator().Checksum(), verifier::hashcomp::Sum(0x55));
  EXPECT_EQ(PhaseOf(a, dropped.UUID), phase::Dropped);
  EXPECT_EQ(PhaseOf(a, ignored.UUID), phase::Ignored);
  // The restored phases were written through.
  auto stored =
      cs::State::NewFromPersistedData(meta_->ctx, cfortest::TraceLogger(lines_), meta_->client);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)->Load(scan_data.UUID).first.Phase, phase::NotStarted);
}

TEST_F(AuditorResume, StreamHashingWithoutChecksumRecordFails) {
  const UUIDNamespace streaming = FakeNS("streaming");
  ASSERT_FALSE(meta_->client->CreateCollStateCollections(meta_->ctx));
  ASSERT_FALSE(meta_->client->InitializeAndPersistVerifierStateDoc(meta_->ctx, {}));
  ASSERT_FALSE(meta_->client->UpdateResumeToken(meta_->ctx, Token(1)));
  auto earlier = cs::State::New(cfortest::TraceLogger(lines_), meta_->client,
                                {Rec(streaming, phase::StreamHashing)});
  ASSERT_TRUE(earlier);
  ASSERT_FALSE((*earlier)->Persist(meta_->ctx));
  Auditor& a = MakePersisted();
  auto start = Init(a);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().Message(), "no checksum doc found for StreamHashing collection " +
                                         streaming.UUID.String() + " during resume");
  EXPECT_FALSE(a.SharedForTest().isInitialized);
}

// Inserts, updates and deletes on the collections, one round every few milliseconds, until
// stopped (or after at most two minutes).
class Writer {
 public:
  Writer(std::shared_ptr<quarro::Client> client, std::vector<std::string> colls)
      : client_(std::move(client)), colls_(std::move(colls)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~Writer() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Rounds() const { return rounds_.load(); }

 private:
  void Loop() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (int32_t i = 0; !stop_ && std::chrono::steady_clock::now() < until; ++i) {
      for (const std::string& name : colls_) {
        auto coll = client_->Database("adb").Collection(name);
        const D ins{{"_id", Value(int32_t{1000 + i})}, {"v", Value(i)}};
        const D upd_filter{{"_id", Value(int32_t{i % 20})}};
        const D upd{{"$set", Value(D{{"v", Value(int32_t{-i})}})}};
        const D del{{"_id", Value(int32_t{1000 + i / 2})}};
        (void)coll.InsertOne(base::Context(), base::reflect::Value::OfConst(ins));
        (void)coll.UpdateOne(base::Context(), base::reflect::Value::OfConst(upd_filter),
                             base::reflect::Value::OfConst(upd));
        if (i % 3 == 0) (void)coll.DeleteOne(base::Context(), base::reflect::Value::OfConst(del));
      }
      ++rounds_;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::shared_ptr<quarro::Client> client_;
  std::vector<std::string> colls_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::thread thread_;
};

TEST_F(AuditorResume, RunStoppedMidwayAndRestartedEndsWithTheSumsOfAnUninterruptedRun) {
  const std::vector<UUIDNamespace> colls = {CreateColl("r1", 40), CreateColl("r2", 25)};
  settings_.PeriodicCheckpointInterval = std::chrono::milliseconds(300);
  struct Running {
    std::unique_ptr<Auditor> a;
    base::CancelFunc stop;
    std::thread t;
    base::Error err;
    ~Running() {
      if (!t.joinable()) return;
      stop(base::New("test over"));
      t.join();
    }
  };
  auto start = [&](bool persisted) {
    vsettings::Settings s = settings_;
    s.EnablePersistence = persisted;
    auto made = Auditor::New(Ctx(), {.Logger = cfortest::TraceLogger(lines_),
                                     .WatcherClient = watcher_,
                                     .ClientType = quarrogo::clienttype::Source,
                                     .Settings = s,
                                     .BatchLimiter = limiter_,
                                     .mockClient = persisted ? meta_->raw : nullptr,
                                     .version = quarrogo::versions::ServerVersion(7, 0)});
    EXPECT_TRUE(made) << made.error().Message();
    auto r = std::make_unique<Running>();
    r->a = std::move(*made);
    auto [c, cancel] = base::WithCancelCause(base_ctx_);
    r->stop = cancel;
    Running* raw = r.get();
    r->t = std::thread([raw, c, s] { raw->err = raw->a->Run(vcontext::Wrap(c).WithSettings(s)); });
    return r;
  };
  auto stored_token = [&] {
    for (int i = 0; i < 600; ++i) {
      auto doc = StateDoc();
      if (doc && doc->ResumeToken.IsSome()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  (void)Ctx();
  auto reference = start(false);
  auto first = start(true);
  Writer writer(meta_->raw, {colls[0].Coll, colls[1].Coll});
  ASSERT_TRUE(stored_token());
  // Stopped between two checkpoints, without a last one: the restart reads again what came after
  // the stored token.
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  first->stop(base::New("process killed"));
  first->t.join();
  ASSERT_TRUE(first->err);
  first.reset();
  auto second = start(true);
  const int rounds = writer.Rounds();
  while (writer.Rounds() < rounds + 100) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  writer.Stop();
  ASSERT_TRUE(WaitForLine("Restoring auditor state from persisted metadata."));

  const quarro::bson::D note{{"test", Value("finish")}};
  auto [finish, nerr] = shared::appendoplognote::RunCommand(
      base::Context(), meta_->raw->Database("admin"), std::nullopt, note);
  ASSERT_FALSE(nerr);
  for (auto* r : {reference.get(), second.get()}) {
    base::Error err = r->a->FinishHashing(base::Context(), finish);
    EXPECT_FALSE(err) << err.Message();
    r->t.join();
  }
  for (const UUIDNamespace& ns : colls) {
    SCOPED_TRACE(ns.Coll);
    auto [want, ok_want] = reference->a->HashAggregatorForCollection(ns.Namespace());
    auto [got, ok_got] = second->a->HashAggregatorForCollection(ns.Namespace());
    ASSERT_TRUE(ok_want && ok_got);
    const D all{};
    auto n = meta_->raw->Database("adb").Collection(ns.Coll).CountDocuments(
        base::Context(), base::reflect::Value::OfConst(all));
    ASSERT_TRUE(n);
    EXPECT_EQ(want->DocumentCount(), *n);
    EXPECT_EQ(got->DocumentCount(), want->DocumentCount());
    EXPECT_EQ(got->Checksum().String(), want->Checksum().String());
  }
}

}  // namespace auditor_test
