// The auditor's change-event handling: bundles dispatched in order, CRUD events routed by their
// collection's phase to the stream hashers, every DDL type with its guards, the create options
// read from the operation description, renames of temporary collections, TTL indexes, the
// shardCollection balancer guard on a router, and the metadata-change guard.
#include "shared/logger/user_data.h"
#include "verifier/auditor/auditor_for_test.h"

namespace auditor_test {

namespace csevents = verifier::csevents;
using csevents::DDLType;

// Builds events by hand and feeds them to the auditor's dispatcher, so no event reader takes part.
// Each test calls Prepare with the starting records before its first Dispatch, then checks the
// state store, the controllers, the captured log lines and the failpoint counters.
class ChangeEventHandling : public AuditorFixture {
 protected:
  void SetUp() override {
    AuditorFixture::SetUp();
    shared::logger::SetCanLogUserDataForTest(true);
  }

  // Fills only the fields shared by all DDL events. A caller that needs a rename target, a shard
  // key or index operations sets them on the returned event; left alone, they stay unset, which
  // the guard test relies on.
  static std::shared_ptr<csevents::DDLEvent> DDL(DDLType type, const UUIDNamespace& ns,
                                                 const D& desc = {}) {
    auto ev = std::make_shared<csevents::DDLEvent>();
    ev->Type = type;
    ev->CollUUID = ns.UUID;
    ev->Ns = {ns.DB, ns.Coll};
    ev->OpTime = {9, 1};
    // Without a description OpDesc stays at its default instead of holding an encoded empty
    // document, so the plain cases cover an event that brings no options.
    if (!desc.empty()) {
      auto b = quarro::bson::Marshal(desc);
      // EXPECT_ is used because gtest's ASSERT_ macros can only be used in functions that return
      // void.
      EXPECT_TRUE(b);
      ev->OpDesc = quarro::bson::Raw(quarro::bson::SharedBytes(*b));
    }
    return ev;
  }
  // The number n sets the key, the hash and the time together, so events stay distinct: n = 3
  // gives the key named "k3", the hash of 1003 and the time {9, 3}.
  static std::shared_ptr<csevents::CRUDEvent> CRUD(const UUIDNamespace& ns, int n) {
    auto ev = std::make_shared<csevents::CRUDEvent>();
    ev->CollUUID = ns.UUID;
    ev->Ns = {ns.DB, ns.Coll};
    ev->Key = pfortest::KeyNamed("k" + std::to_string(n));
    ev->Hash = verifier::hashcomp::Sum(uint64_t(1000 + n));
    ev->OpTime = {9, uint32_t(n)};
    return ev;
  }
  // Each operation pairs an index name with an optional expiry; std::nullopt stands for an index
  // without one.
  static std::shared_ptr<csevents::DDLEvent> Indexes(DDLType type, const UUIDNamespace& ns,
                                                     csevents::IndexOps ops) {
    auto ev = DDL(type, ns);
    ev->Indexes = csevents::Indexes{std::move(ops)};
    return ev;
  }
  // Hands all the events over as one bundle, in list order, and returns the dispatcher's error. It
  // runs under the context of the auditor's own main state.
  base::Error Dispatch(va::ClusterAuditor& a, csevents::EventList events) {
    return a.dispatchEventBundle(a.MainForTest().egCtx, csevents::Bundle(std::move(events), {}));
  }
  // Queued, or already given a controller by the scheduler.
  static bool Scheduled(va::ClusterAuditor& a, const UUID& u) {
    return a.MainForTest().initialHashingQueue.contains(u) ||
           a.MainForTest().controllers.contains(u);
  }
  // Returns an index to pass to Triggered; the first call gives 0. The callback holds its own
  // reference to the counter, so the counter stays valid when the vector grows or the failpoint
  // fires late. It is atomic because the failpoint may be hit from another thread.
  int CountTriggers(const std::string& name) {
    auto n = std::make_shared<std::atomic<int>>(0);
    counters_.push_back(n);
    failpoints_->EnableCallbackFailpoint(name, [n](auto&) { ++*n; });
    return int(counters_.size()) - 1;
  }
  int Triggered(int which) const { return counters_[size_t(which)]->load(); }

  // Grows with each CountTriggers call and is not cleared between the cases of one test, so an
  // index stays valid. gtest makes a new fixture for each test, so counts do not carry over.
  std::vector<std::shared_ptr<std::atomic<int>>> counters_;
};

// The same name is used on both sides: a destination auditor holds such a collection back until
// its rename, while a source auditor schedules it like any other.
const std::string kTempName = "tandry.tmp.0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";

// Collects the metrics and returns the first point of the dispatch counter whose clientType equals
// side. The value covers everything counted so far, so callers compare two readings instead of
// expecting an absolute number.
int64_t DispatchedCount(tandry::metricsdk::Reader& reader, const std::string& side) {
  tandry::metricsdk::ResourceMetrics rm;
  EXPECT_FALSE(reader.Collect(&rm));
  for (const auto& scope : rm.scopes) {
    for (const auto& m : scope.metrics) {
      if (m.name != "verifier_stream_hashing_crud_payloads_dispatched") continue;
      for (const auto& p : m.points) {
        const auto* ct = p.attributes.Find("clientType");
        if (ct != nullptr && ct->AsString() == side) return std::get<int64_t>(p.value);
      }
    }
  }
  // No matching point means that nothing has been counted for this side yet, which is a valid
  // first reading and not a failure.
  return 0;
}

TEST_F(ChangeEventHandling, BundleOfCRUDCreateAndCRUDFollowsEachCollectionsPhase) {
  // Static, so a repeated run of this test in the same process reuses one reader instead of
  // registering another with the global provider.
  static std::shared_ptr<tandry::metricsdk::Reader> reader =
      tandry::metricsdk::GlobalMeterProvider().NewReader();
  Auditor& a = Make();
  const UUIDNamespace ignored = FakeNS("ignored");
  const UUIDNamespace unknown = FakeNS("unknown");
  // Unlike the two fakes, this collection is made through CreateColl, because no failpoint holds
  // back its initial scan in the first part of the test.
  const UUIDNamespace fresh = CreateColl(Unique("fresh"), 3);
  Prepare(a, {Rec(ignored, phase::Ignored)});
  const int created = CountTriggers("AfterCreateCollectionEvent");
  // Later checks subtract this reading, since the counter belongs to the process and may already
  // hold counts from other tests.
  const int64_t before = DispatchedCount(*reader, "source");

  // The order matters: the create comes before the CRUD event of the same collection. The other
  // way round, that event would be passed over as belonging to an unknown collection.
  ASSERT_FALSE(Dispatch(a, {CRUD(ignored, 1), CRUD(unknown, 2),
                            DDL(DDLType::CollectionCreated, fresh), CRUD(fresh, 3)}));
  EXPECT_EQ(lines_->WithMessage("Ignoring CRUD event for collection which is ignored.").size(), 1u);
  auto unknown_lines = lines_->WithMessage("Ignoring CRUD event for unknown collection.");
  ASSERT_EQ(unknown_lines.size(), 1u);
  EXPECT_EQ(unknown_lines[0].value("collectionUUID", ""), unknown.UUID.String());
  EXPECT_TRUE(unknown_lines[0].contains("event"));
  // The create queued the new collection; the scheduler started it, so its CRUD event reached
  // the new controller's stream hasher.
  EXPECT_EQ(Triggered(created), 1);
  ASSERT_TRUE(a.MainForTest().controllers.contains(fresh.UUID));
  EXPECT_EQ(PhaseOf(a, fresh.UUID), phase::InitialHashing);
  // Three CRUD events went in but only the one for fresh is counted, so the difference is 1; the
  // ignored and the unknown collection add nothing.
  EXPECT_EQ(DispatchedCount(*reader, "source") - before, 1);
  EXPECT_EQ(lines_->WithMessage("Handling CRUD event.").size(), 1u);

  // A queued collection has no controller: its CRUD event is not used.
  const UUIDNamespace queued = FakeNS("queued");
  failpoints_->EnableHangFailpoint("StartInitialHashing");
  // Put into the queue by hand and not through enqueueAndMaybeStartInitialHashing, so that this
  // step does not ask the scheduler to start it and give it a controller.
  a.MainForTest().initialHashingQueue.insert(queued.UUID);
  // The record is needed as well: without it the event would be dropped as unknown, and the
  // unchanged count would prove nothing about queued collections.
  a.SharedForTest().collState->StoreForUseInTestingOnly(queued.UUID,
                                                        Rec(queued, phase::NotStarted));
  ASSERT_FALSE(Dispatch(a, {CRUD(queued, 4)}));
  EXPECT_EQ(DispatchedCount(*reader, "source") - before, 1);

  // The first failure ends the bundle: what follows it is not handled.
  lines_->Clear();
  // The first event is passed over without an error, the null one fails, and the drop behind it is
  // the probe: had it been handled, fresh would be in phase Dropped.
  base::Error err =
      Dispatch(a, {CRUD(unknown, 5), nullptr, DDL(DDLType::CollectionDropped, fresh)});
  ASSERT_TRUE(err);
  // A null event is refused before the usual "failed to handle event (...)" wrapping, which would
  // need the event's text.
  EXPECT_EQ(err.Message(), "got an event that cannot be processed: <nil>");
  EXPECT_EQ(PhaseOf(a, fresh.UUID), phase::InitialHashing);
}

TEST_F(ChangeEventHandling, CreateEventsByOptionsSideAndName) {
  struct Case {
    std::string name;
    quarrogo::clienttype::ClientType side;
    std::string coll;
    D desc;
    // Compared only when scheduled is false. A scheduled collection has already moved on to
    // InitialHashing when the record is read, so its NotStarted here is not checked.
    phase::Collection want;
    std::vector<ignorechecker::ReasonType> reasons;
    bool scheduled;
    // An empty line means that the case checks no log message.
    std::string line;
  };
  const std::string ignoring = "Ignoring namespace from create event.";
  const std::string temp_line =
      "Saw create event for a tandry temp collection; delaying initial hashing until it is "
      "renamed.";
  // The expiry cases send the same option as int32, int64 and double, since each encoding must be
  // recognized; 60.9 counts as an expiry too. For collations, a missing locale, an empty one and
  // "simple" all let the collection be verified, and "fr" does not.
  const std::vector<Case> cases = {
      {"plain",
       quarrogo::clienttype::Source,
       "plain",
       {},
       phase::NotStarted,
       {},
       true,
       "Saw create event for a new collection. Adding it to the initial hashing queue."},
      {"capped",
       quarrogo::clienttype::Source,
       "capped",
       D{{"capped", Value(true)}},
       phase::Ignored,
       {ignorechecker::CappedCollectionType},
       false,
       ignoring},
      {"collation fr",
       quarrogo::clienttype::Source,
       "fr",
       D{{"collation", Value(D{{"locale", Value("fr")}})}},
       phase::Ignored,
       {ignorechecker::NonSimpleCollationType},
       false,
       ignoring},
      {"collation simple",
       quarrogo::clienttype::Source,
       "simple",
       D{{"collation", Value(D{{"locale", Value("simple")}})}},
       phase::NotStarted,
       {},
       true,
       ""},
      {"empty locale is no collation",
       quarrogo::clienttype::Source,
       "emptyloc",
       D{{"collation", Value(D{{"locale", Value("")}})}},
       phase::NotStarted,
       {},
       true,
       ""},
      {"expiry int32",
       quarrogo::clienttype::Source,
       "ttl32",
       D{{"expireAfterSeconds", Value(int32_t{60})}},
       phase::Ignored,
       {ignorechecker::TTLCollectionType},
       false,
       ignoring},
      {"expiry int64",
       quarrogo::clienttype::Source,
       "ttl64",
       D{{"expireAfterSeconds", Value(int64_t{60})}},
       phase::Ignored,
       {ignorechecker::TTLCollectionType},
       false,
       ignoring},
      {"expiry double",
       quarrogo::clienttype::Source,
       "ttld",
       D{{"expireAfterSeconds", Value(60.9)}},
       phase::Ignored,
       {ignorechecker::TTLCollectionType},
       false,
       ignoring},
      {"temporary on the destination",
       quarrogo::clienttype::Destination,
       kTempName,
       {},
       phase::NotStarted,
       {},
       false,
       temp_line},
      {"temporary on the source",
       quarrogo::clienttype::Source,
       kTempName,
       {},
       phase::NotStarted,
       {},
       true,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_->Clear();
    Auditor& a = Make(c.side);
    Prepare(a, {});
    // The hang keeps a started scan from going further, so the phase read below is reliably
    // InitialHashing. It also keeps the scan from working on a collection that exists only as a
    // made-up namespace.
    failpoints_->EnableHangFailpoint("StartInitialHashing");
    const UUIDNamespace ns = FakeNS(c.coll);
    ASSERT_FALSE(Dispatch(a, {DDL(DDLType::CollectionCreated, ns, c.desc)}));
    auto [rec, ok] = a.SharedForTest().collState->Load(ns.UUID);
    ASSERT_TRUE(ok);
    // A queued collection is started at once by the scheduler (its scan then hangs).
    EXPECT_EQ(rec.Phase, c.scheduled ? phase::InitialHashing : c.want);
    EXPECT_EQ(rec.SkipReasons, c.reasons);
    EXPECT_EQ(rec.Namespace, ns);
    // The held temporary collection is the case to watch: its phase is NotStarted and it has no
    // skip reasons, yet it must be neither queued nor running.
    EXPECT_EQ(Scheduled(a, ns.UUID), c.scheduled);
    if (!c.line.empty()) {
      EXPECT_EQ(lines_->WithMessage(c.line).size(), 1u);
    }
    if (c.line == ignoring) {
      EXPECT_FALSE(lines_->WithMessage(ignoring)[0].value("ignoreReason", "").empty());
    }
    // The hung scan is released before its auditor is destroyed. The next case then starts with no
    // failpoint set and an auditor of its own.
    failpoints_->DisableAllFailpoints();
    auditor_.reset();
  }
}

TEST_F(ChangeEventHandling, CreateOfAKnownCollectionOrWithBadOptions) {
  Auditor& a = Make();
  const UUIDNamespace known = FakeNS("known");
  Prepare(a, {Rec(known, phase::StreamHashing)});
  const int created = CountTriggers("AfterCreateCollectionEvent");
  // Even a create whose options would ignore it leaves the known record as it is.
  ASSERT_FALSE(Dispatch(a, {DDL(DDLType::CollectionCreated, known, D{{"capped", Value(true)}})}));
  EXPECT_EQ(PhaseOf(a, known.UUID), phase::StreamHashing);
  EXPECT_EQ(lines_
                ->WithMessage("Saw create event for a collection that is already known. Ignoring "
                              "this event.")
                .size(),
            1u);
  EXPECT_FALSE(Scheduled(a, known.UUID));
  // The early return for a known collection comes before this failpoint, so it is never hit.
  EXPECT_EQ(Triggered(created), 0);

  const UUIDNamespace bad = FakeNS("bad");
  // The capped option must be a boolean. A string is an error and is not read as true or false,
  // and the message names both the field and the type found.
  auto ev = DDL(DDLType::CollectionCreated, bad, D{{"capped", Value("yes")}});
  base::Error err = Dispatch(a, {ev});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to handle event (" + ev->String() +
                               "): failed to read create event: capped has BSON type string");
  // The failed create leaves no record behind, so a bad event cannot half-register a collection.
  EXPECT_FALSE(a.SharedForTest().collState->Load(bad.UUID).second);

  // Checks the adapter on its own: it presents a create event as the collection description that
  // the ignore checker reads. Options absent from the event come out as None.
  auto spec = va::newCreateSpec(*DDL(DDLType::CollectionCreated, FakeNS("s"),
                                     D{{"collation", Value(D{{"locale", Value("de")}})}}));
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->CollectionType(), "collection");
  EXPECT_EQ(spec->Namespace(), "adb.s");
  EXPECT_EQ(spec->CollationLocale().OrZero(), "de");
  EXPECT_TRUE(spec->ExpireAfterSeconds().IsNone());
  EXPECT_TRUE(spec->TTLIndex().IsNone());
}

// Follows one UUID through its names: temporary, "final", "final" again, then "onward". The UUID
// identifies the collection throughout and only the recorded name changes. The
// AfterRenameCollectionEvent counter stays at 0 until the last of these renames.
TEST_F(ChangeEventHandling, RenamesOfTemporaryHeldAndHashedCollections) {
  Auditor& a = Make(quarrogo::clienttype::Destination);
  Prepare(a, {});
  const int renamed = CountTriggers("AfterRenameCollectionEvent");
  // With the scan hanging at its start, the controller made after the first rename is still there
  // when the later rename looks for it.
  failpoints_->EnableHangFailpoint("StartInitialHashing");

  // A temporary collection of the sync waits for its rename to a final name.
  UUIDNamespace temp = FakeNS(kTempName);
  ASSERT_FALSE(Dispatch(a, {DDL(DDLType::CollectionCreated, temp)}));
  EXPECT_FALSE(Scheduled(a, temp.UUID));
  auto to_final = DDL(DDLType::CollectionRenamed, temp);
  to_final->ToNs = shared::ns::Namespace{"adb", "final"};
  ASSERT_FALSE(Dispatch(a, {to_final}));
  EXPECT_TRUE(Scheduled(a, temp.UUID));
  EXPECT_EQ(a.SharedForTest().collState->Load(temp.UUID).first.Namespace.Coll, "final");
  // The rename that releases a held collection schedules it and does not reach this failpoint.
  EXPECT_EQ(Triggered(renamed), 0);

  // The same rename again: the store already has the name, nothing else happens.
  ASSERT_FALSE(Dispatch(a, {to_final}));
  EXPECT_EQ(lines_
                ->WithMessage("Got a rename event but the collection state already contains the "
                              "new name, so we will ignore this event.")
                .size(),
            1u);
  EXPECT_EQ(Triggered(renamed), 0);

  // A collection being hashed: the controller follows the new name.
  ASSERT_TRUE(a.MainForTest().controllers.contains(temp.UUID));
  // Built with an explicit namespace because temp still carries the temporary name; only the UUID
  // is taken over from it.
  auto onward = DDL(DDLType::CollectionRenamed, {"adb", "final", temp.UUID});
  onward->ToNs = shared::ns::Namespace{"adb", "onward"};
  ASSERT_FALSE(Dispatch(a, {onward}));
  // The controller keeps a name of its own besides the one in the state store, so a rename has to
  // update both.
  EXPECT_EQ(a.MainForTest().controllers.at(temp.UUID)->NamespaceForTest().Coll, "onward");
  EXPECT_EQ(Triggered(renamed), 1);

  // An ignored collection's name follows its renames too.
  const UUIDNamespace ign = FakeNS("ign");
  a.SharedForTest().collState->StoreForUseInTestingOnly(ign.UUID, Rec(ign, phase::Ignored));
  auto ign_rename = DDL(DDLType::CollectionRenamed, ign);
  ign_rename->ToNs = shared::ns::Namespace{"adb", "ign2"};
  ASSERT_FALSE(Dispatch(a, {ign_rename}));
  EXPECT_EQ(a.SharedForTest().collState->Load(ign.UUID).first.Namespace.Coll, "ign2");
  EXPECT_EQ(PhaseOf(a, ign.UUID), phase::Ignored);
}

// The index event arrives while the collection is being hashed. The cases show which setting wins:
// failing on a TTL index returns an error, verifying TTL indexes lets hashing go on, and with both
// off the collection becomes ignored.
TEST_F(ChangeEventHandling, TTLIndexesBySettings) {
  struct Case {
    std::string name;
    bool fail_on_ttl;
    bool verify_ttl;
    DDLType type;
    bool with_ttl;
    phase::Collection want;
    // Holds a %s for the collection name, which is generated for each case and so cannot be
    // written into the table.
    std::string err;
  };
  const std::vector<Case> cases = {
      {"fail on TTL", true, false, DDLType::IndexCreated, true, phase::InitialHashing,
       "found TTL index (ttl_1) on collection %s after verifier was configured to fail on TTL "
       "indexes"},
      {"ignore without TTL verification", false, false, DDLType::IndexCreated, true, phase::Ignored,
       ""},
      {"modify ignores as well", false, false, DDLType::CollectionModified, true, phase::Ignored,
       ""},
      {"TTL verification on", false, true, DDLType::IndexCreated, true, phase::InitialHashing, ""},
      {"no TTL index", true, false, DDLType::IndexCreated, false, phase::InitialHashing, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_->Clear();
    // The settings are changed before Make, so that the new auditor is built with them.
    settings_.FailOnTTLIndex = c.fail_on_ttl;
    settings_.EnableTTLIndexVerification = c.verify_ttl;
    Auditor& a = Make();
    const UUIDNamespace ns = CreateColl(Unique("ttl"), 2);
    Prepare(a, {Rec(ns, phase::NotStarted)});
    failpoints_->EnableHangFailpoint("StartInitialHashing");
    // Starts the collection for real, so a controller exists when the event comes; the hang keeps
    // the phase at InitialHashing until then.
    ASSERT_FALSE(a.enqueueAndMaybeStartInitialHashing(a.MainForTest().egCtx, ns.UUID));
    // A plain index comes first in every case, so the TTL index must be found behind it and not
    // just in first place.
    csevents::IndexOps ops = {{"plain_1", std::nullopt}};
    if (c.with_ttl) ops.push_back({"ttl_1", int32_t{30}});
    auto ev = Indexes(c.type, ns, ops);
    base::Error err = Dispatch(a, {ev});
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(),
                "failed to handle event (" + ev->String() + "): " + base::Sprintf(c.err, ns.Coll));
    }
    auto [rec, ok] = a.SharedForTest().collState->Load(ns.UUID);
    EXPECT_EQ(rec.Phase, c.want);
    if (c.want == phase::Ignored) {
      EXPECT_EQ(rec.SkipReasons, std::vector{ignorechecker::TTLIndexType});
      // Ignoring a collection in the middle of hashing also removes its controller; the record
      // alone is not enough.
      EXPECT_FALSE(a.MainForTest().controllers.contains(ns.UUID));
      auto l = lines_->WithMessage(
          "Ignoring collection for verification because a TTL index was created during "
          "verification.");
      ASSERT_EQ(l.size(), 1u);
      EXPECT_EQ(l[0].value("indexName", ""), "ttl_1");
    } else {
      // This holds for the failing case too: the error is returned, but the record and the
      // controller stay as they were.
      EXPECT_TRUE(a.MainForTest().controllers.contains(ns.UUID));
    }
    failpoints_->DisableAllFailpoints();
    auditor_.reset();
  }
}

TEST_F(ChangeEventHandling, GuardsPassOverViewsUnknownDroppedAndIgnored) {
  Auditor& a = Make();
  const UUIDNamespace ign = FakeNS("ign");
  const UUIDNamespace gone = FakeNS("gone");
  const UUIDNamespace unknown = FakeNS("unknown");
  Prepare(a, {Rec(ign, phase::Ignored), Rec(gone, phase::Dropped)});

  // A view's events, whatever their type, change nothing, even a create.
  UUIDNamespace view = FakeNS("view");
  // An event with the zero UUID is taken as a view's event. This test comes before the lookup by
  // UUID, so the log speaks of a view and not of an unknown collection.
  view.UUID = UUID();
  for (DDLType t : {DDLType::CollectionCreated, DDLType::CollectionDropped, DDLType::IndexCreated,
                    DDLType::DropDatabase}) {
    ASSERT_FALSE(Dispatch(a, {DDL(t, view)}));
  }
  EXPECT_EQ(lines_->WithMessage("Received a DDL event for a view, so the verifier is ignoring it.")
                .size(),
            4u);
  // Only the two records given to Prepare are there: the view's create stored nothing.
  EXPECT_EQ(a.SharedForTest().collState->Len(), 2u);

  ASSERT_FALSE(Dispatch(a, {DDL(DDLType::CollectionDropped, unknown)}));
  EXPECT_EQ(lines_->WithMessage("Ignoring DDL event for unknown collection.").size(), 1u);
  // The event has no shard key on purpose. It still succeeds, which shows that the dropped guard
  // runs before the key is looked at.
  ASSERT_FALSE(Dispatch(a, {DDL(DDLType::ShardCollection, gone)}));
  EXPECT_EQ(
      lines_->WithMessage("Received an event for a collection that was already dropped.").size(),
      1u);

  // A modify of an ignored collection is passed over; its drop is not.
  ASSERT_FALSE(Dispatch(a, {Indexes(DDLType::CollectionModified, ign, {{"ttl_1", int32_t{5}}})}));
  auto ign_lines = lines_->WithMessage(
      "Received a DDL event for an ignored collection so this event will be ignored.");
  ASSERT_EQ(ign_lines.size(), 1u);
  // The reasons are still those of the stored record; the TTL index in the event adds none.
  EXPECT_EQ(ign_lines[0]["skipReasons"], nlohmann::ordered_json::array({"CappedCollectionType"}));
  EXPECT_EQ(PhaseOf(a, ign.UUID), phase::Ignored);
  ASSERT_FALSE(Dispatch(a, {DDL(DDLType::CollectionDropped, ign)}));
  EXPECT_EQ(PhaseOf(a, ign.UUID), phase::Dropped);
  EXPECT_EQ(lines_->WithMessage("Dropping collection in response to drop event.").size(), 1u);

  // A rename without target or a shardCollection without key fails instead of reading nothing.
  const UUIDNamespace held = FakeNS("held");
  // Stored as NotStarted so that the events get past the unknown, dropped and ignored guards and
  // reach the check of their own fields.
  a.SharedForTest().collState->StoreForUseInTestingOnly(held.UUID, Rec(held, phase::NotStarted));
  for (auto [type, want] : {std::pair{DDLType::CollectionRenamed,
                                      "rename event without a target "
                                      "namespace"},
                            std::pair{DDLType::ShardCollection,
                                      "shardCollection event without a "
                                      "shard key"}}) {
    auto ev = DDL(type, held);
    base::Error err = Dispatch(a, {ev});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "failed to handle event (" + ev->String() + "): " + want);
  }

  // A type the reader never delivers is a programming error.
  const UUIDNamespace live = FakeNS("live");
  a.SharedForTest().collState->StoreForUseInTestingOnly(live.UUID, Rec(live, phase::NotStarted));
  // Must be in place before the dispatch so that it records the fatal message. The returned error
  // is of no interest and is discarded.
  Fatals f;
  (void)Dispatch(a, {DDL(DDLType::DropIndexes, live)});
  EXPECT_TRUE(f.Has("unknown DDL event type: DropIndexes"));
}

// With persistence off the call succeeds without touching the reader; with it on, the reader's
// metadata guard is called once. Both calls share one error group.
TEST_F(ChangeEventHandling, RejectNewMetadataEventsOnlyWithPersistence) {
  Auditor& off = Make();
  Prepare(off, {});
  auto group = vcontext::NewErrgroup(Ctx(), eventlog::Logger());
  ASSERT_FALSE(off.RejectNewMetadataEvents(Ctx(), *group.group));
  EXPECT_EQ(reader_->metadataGuardCalls, 0);
  EXPECT_TRUE(lines_->WithMessage("Running appendOplogNote command.").empty());
  // The first auditor is destroyed before the settings change, because the second one has to be
  // built with persistence on.
  auditor_.reset();

  settings_.EnablePersistence = true;
  Auditor& on = Make();
  Prepare(on, {});
  on.SharedForTest().pclient = meta_->client;
  ASSERT_FALSE(on.RejectNewMetadataEvents(Ctx(), *group.group));
  EXPECT_EQ(reader_->metadataGuardCalls, 1);
  // The guard has to be given an actual operation time; a zero one would mean that none was
  // obtained.
  EXPECT_GT(reader_->metadataGuardAt.T, 0u);
  (void)group.group->Wait();
}

// --- shardCollection on a router ----------------------------------------------------------------

class ShardCollectionEvent : public ChangeEventHandling {
 protected:
  void SetUp() override {
    ChangeEventHandling::SetUp();
    ASSERT_FALSE(router_.Start());
  }
  // The reverse of SetUp: the base teardown runs while the router is still up, and the router
  // stops last.
  void TearDown() override {
    ChangeEventHandling::TearDown();
    router_.Stop();
  }
  // Replaces the watcher before Make, so the auditor is built on the router and its balancer check
  // gets an answer from there.
  Auditor& MakeOnRouter(quarrogo::clienttype::ClientType side) {
    watcher_ = router_.Watcher(side);
    return Make(side);
  }

  TestRouter router_;
};

TEST_F(ShardCollectionEvent, BalancerGuardNewKeyAndRescan) {
  struct Case {
    std::string name;
    quarrogo::clienttype::ClientType side;
    bool balancer_on;
    bool ignore_pre_existing;
    bool want_err;
  };
  // Only the source, or a destination that does not ignore pre-existing data, insists on the
  // balancer being off. The third case has it on and still succeeds.
  const std::vector<Case> cases = {
      {"balancer off", quarrogo::clienttype::Source, false, false, false},
      {"balancer on", quarrogo::clienttype::Source, true, false, true},
      {"destination ignoring pre-existing data", quarrogo::clienttype::Destination, true, true,
       false},
      {"destination checks otherwise", quarrogo::clienttype::Destination, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_->Clear();
    router_.Balancer(c.balancer_on);
    settings_.IgnorePreExistingData = c.ignore_pre_existing;
    // Keeps retries short, so the cases that must fail on the balancer end soon.
    settings_.RetryDurationLimit = std::chrono::seconds(1);
    Auditor& a = MakeOnRouter(c.side);
    const UUIDNamespace ns = FakeNS("sharded");
    // Starts with 7 attempts, so a reset can be told from a mere increment: a requeued scan shows
    // 1, an untouched record still 7, and a missing reset would show 8.
    Prepare(a, {Rec(ns, phase::StreamHashing, 7)});
    failpoints_->EnableHangFailpoint("StartInitialHashing");
    const int after = CountTriggers("AfterShardCollectionEvent");
    auto ev = DDL(DDLType::ShardCollection, ns);
    auto key = quarrogo::shardkeys::Pattern::FromRaw(*quarro::bson::Marshal(D{{"k", Value(1)}}));
    ASSERT_TRUE(key);
    ev->ShardKey = *key;
    base::Error err = Dispatch(a, {ev});
    auto [rec, ok] = a.SharedForTest().collState->Load(ns.UUID);
    if (c.want_err) {
      ASSERT_TRUE(err);
      // Searches for the text instead of comparing the whole message, because the underlying cause
      // may follow it.
      EXPECT_NE(err.Message().find(
                    "failed to handle event (" + ev->String() +
                    "): failed to ensure that the cluster's shard balancer is off; "
                    "shardCollection change events are only supported if the cluster's balancer "
                    "is off"),
                std::string::npos)
          << err.Message();
      // The balancer check comes before any change: after the error the record has no shard key
      // and keeps its attempts.
      EXPECT_TRUE(rec.ShardKey.IsNone());
      EXPECT_EQ(rec.HashingAttemptsCount, 7);
      EXPECT_EQ(Triggered(after), 0);
    } else {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(rec.ShardKey.OrZero().String(), key->String());
      // The attempts start over with the new key: this scan is the first one.
      EXPECT_EQ(rec.HashingAttemptsCount, 1);
      EXPECT_EQ(rec.Phase, phase::InitialHashing);
      EXPECT_TRUE(Scheduled(a, ns.UUID));
      EXPECT_EQ(lines_
                    ->WithMessage(
                        "Requeuing collection for initial hashing because collection was sharded.")
                    .size(),
                1u);
      EXPECT_EQ(Triggered(after), 1);
    }
    failpoints_->DisableAllFailpoints();
    auditor_.reset();
  }
}

}  // namespace auditor_test
