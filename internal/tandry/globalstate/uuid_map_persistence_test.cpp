// The UUID map's persistence against the in-process test cluster as a replica set: transient
// failures injected with failCommand, duplicate keys from the real _id index, and Persist inside a
// transaction of a client session. Retry waits are the 5 ms test waits.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "base/panic_for_test.h"
#include "base/thread_annotations.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/test_support_test.h"
#include "internal/tandry/globalstate/uuid_map_store.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/cursor.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "quarro-driver/quarro/session.h"
#include "testcluster/cluster.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/raw_client.h"

// Cases name only the options they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tandry::globalstate {
namespace uuid_map_persistence_test {

namespace tc = testcluster;
using quarrogo::option::Some;
using shared::labelederror::LabeledError;
using testing::NewEntry;
using testing::Root;

// Shared by the maps and by the transaction test's own retry loop, so both wait the same short
// time between attempts.
retry::Settings Quick() {
  retry::Settings s;
  s.useQuickRetryingForTest = true;
  return s;
}

// Each test starts its own cluster, so documents and fail points do not carry over from one test
// to another. The store under test works through client_, while Persisted and Coll go straight to
// the collection and so check the store independently.
class UUIDMapPersistence : public ::testing::Test {
 protected:
  // Called by the tests themselves rather than from SetUp, since the transaction test asks for
  // three members and the others for one.
  void Start(size_t members = 1) {
    tc::ClusterOptions o;
    o.repl_set = "rs";
    o.members.resize(members);
    auto c = tc::Cluster::Start(std::move(o));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    cluster_ = std::move(*c);
    std::string hosts;
    for (const std::string& h : cluster_->MemberAddresses())
      hosts += (hosts.empty() ? "" : ",") + h;
    auto co = quarro::options::Client();
    // The driver's own retries are switched off. With them on, the driver could absorb an injected
    // failure, and the tests that count "Waiting " lines or attempts would no longer measure the
    // map's retryer.
    co->ApplyURI(
        "quarrodb://" + hosts +
        "/?replicaSet=rs&retryWrites=false&retryReads=false&serverSelectionTimeoutMS=2000");
    auto client = quarro::Client::Connect({co});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    client_ = std::move(*client);
    store_ = std::make_unique<QuarroUUIDMapStore>(client_);
  }
  void TearDown() override {
    // The client is null if Start gave up before connecting. Disconnecting here happens while the
    // cluster is still running, as members are destroyed after TearDown.
    if (client_) (void)client_->Disconnect(base::Context());
  }

  // Makes the server on member 0 fail the next `times` runs of one command, after which the fail
  // point stops by itself. data_extra supplies how it fails, such as an error code or error
  // labels. It counts server commands, so both a single and a bulk insert use up one "insert".
  void FailCommand(const char* command, int times, tc::Document data_extra) {
    tc::Document data = tc::D({{"failCommands", tc::Arr({tc::S(command)})}});
    for (tc::Field& f : data_extra.fields()) data.Append(f.key, f.value);
    // A separate raw connection carries the setup, so it does not pass through the client and
    // store being tested.
    auto raw = tc::RawClient::Connect(cluster_->member_port(0));
    ASSERT_TRUE(raw.has_value());
    auto r = raw->Command("admin", tc::D({{"configureFailPoint", tc::S("failCommand")},
                                          {"mode", tc::Obj({{"times", tc::I(times)}})},
                                          {"data", tc::Value::Doc(std::move(data))}}));
    ASSERT_TRUE(r) << r.error().Message();
  }

  quarro::Collection Coll(const std::string& name = std::string(kUUIDMapCollName)) const {
    return client_->Database(std::string(kMetadataDBName)).Collection(name);
  }

  // Every document of uuidMap decoded, by source UUID.
  std::map<UUID, std::shared_ptr<UUIDEntry>> Persisted() const {
    std::map<UUID, std::shared_ptr<UUIDEntry>> out;
    quarro::bson::Raw all(quarro::bson::SharedBytes(std::vector<uint8_t>{5, 0, 0, 0, 0}));
    auto cur = Coll().Find(base::Context(), base::reflect::Value::OfConst(all));
    // A non-fatal check with an explicit return, because the fatal assertions of the test library
    // need a function that returns void.
    EXPECT_TRUE(cur.has_value());
    if (!cur) return out;
    while ((*cur)->Next(base::Context())) {
      auto e = UnmarshalUUIDEntry((*cur)->Current);
      EXPECT_TRUE(e.has_value());
      if (e) out[(*e)->SrcUUID] = *e;
    }
    // Next returns false both at the end and on a failure, so without this check a broken read
    // would pass for a shorter collection.
    EXPECT_FALSE((*cur)->Err());
    (void)(*cur)->Close(base::Context());
    return out;
  }

  // The order matters: members are destroyed in reverse, so the store goes before the client it
  // uses, and the cluster goes last.
  std::unique_ptr<tc::Cluster> cluster_;
  std::shared_ptr<quarro::Client> client_;
  std::unique_ptr<QuarroUUIDMapStore> store_;
};

// Takes one entry through lookup, insert, refused insert, replace and delete. The cache of the map
// is not filled at any point, which shows that these methods work on the collection alone.
TEST_F(UUIDMapPersistence, SingleEntryOperations) {
  Start();
  // The line about an entry that was already persisted is logged at trace level and would be
  // missing at a higher one.
  Root root(eventlog::TraceLevel);
  GlobalUUIDMap map(Quick());
  auto e = NewEntry("db", "a", "b",
                    {.Collation = Some(quarro::bson::D{{"locale", "fr"}}),
                     .CappedSpec = Some(CappedSpec{.Size = 64})});

  // An absent document is an ordinary result: a null entry and no error.
  auto [absent, get_err] = map.GetPersistedEntry(root.ctx, *store_, e->SrcUUID);
  EXPECT_FALSE(get_err) << get_err.Message();
  EXPECT_EQ(absent, nullptr);

  auto [inserted, ins_err] = map.InsertPersistedEntry(root.ctx, *store_, *e);
  EXPECT_FALSE(ins_err) << ins_err.Message();
  EXPECT_TRUE(inserted);
  auto [found, found_err] = map.GetPersistedEntry(root.ctx, *store_, e->SrcUUID);
  ASSERT_NE(found, nullptr) << found_err.Message();
  EXPECT_EQ(*found, *e);

  // The real _id index refuses the second insert; the document stays as it was.
  auto changed = e->shallowCopy();
  // The copy keeps the source UUID and so collides on _id, while the different destination name
  // reveals which version the collection holds afterwards.
  changed->DstCollName = "other";
  auto [again, again_err] = map.InsertPersistedEntry(root.ctx, *store_, *changed);
  EXPECT_FALSE(again_err) << again_err.Message();
  // False with no error is how a duplicate differs from a failure.
  EXPECT_FALSE(again);
  auto lines = root.writer->WithMessage("UUID map entry was already persisted.");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["entry"], changed->String());
  EXPECT_EQ(lines[0]["clientType"], "destination");
  EXPECT_EQ(Persisted().at(e->SrcUUID)->DstCollName, "b");

  // A replace never creates a document.
  auto stranger = NewEntry("db", "s", "s");
  // This entry was not inserted, so the replace matches nothing and the update must turn that into
  // an error.
  LabeledError upd = map.UpdatePersistedEntry(root.ctx, *store_, *stranger);
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd.Message(), "failed to find persisted UUID entry to update: " + stranger->String());
  EXPECT_FALSE(Persisted().contains(stranger->SrcUUID));
  // The same changed copy that the insert refused is accepted as a replacement, and the stored
  // name goes from "b" to "other".
  EXPECT_FALSE(map.UpdatePersistedEntry(root.ctx, *store_, *changed));
  EXPECT_EQ(Persisted().at(e->SrcUUID)->DstCollName, "other");

  auto [deleted, del_err] = map.DeletePersistedEntry(root.ctx, *store_, e->SrcUUID);
  EXPECT_FALSE(del_err);
  EXPECT_TRUE(deleted);
  // The second delete finds nothing and reports false.
  EXPECT_FALSE(map.DeletePersistedEntry(root.ctx, *store_, e->SrcUUID).first);
  EXPECT_TRUE(Persisted().empty());
  // Nothing above was retried.
  EXPECT_TRUE(root.writer->WithMessage("Waiting ").empty());
}

TEST_F(UUIDMapPersistence, TransientErrorsAreRetriedOthersAreNot) {
  Start();
  Root root;
  GlobalUUIDMap map(Quick());
  auto e = NewEntry("db", "a", "b");
  // Two failures with code 91 mean that the first two attempts fail and the third succeeds, with
  // one wait before each repeat, hence two "Waiting " lines.
  FailCommand("insert", 2, tc::D({{"errorCode", tc::I(91)}}));
  auto [inserted, err] = map.InsertPersistedEntry(root.ctx, *store_, *e);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(inserted);
  EXPECT_EQ(root.writer->WithMessage("Waiting ").size(), 2u);

  // Code 2 is not retried, so a single failure is enough to make the call fail.
  FailCommand("find", 1, tc::D({{"errorCode", tc::I(2)}}));
  auto [none, get_err] = map.GetPersistedEntry(root.ctx, *store_, e->SrcUUID);
  ASSERT_TRUE(get_err);
  // Finding the text at position 0 is a prefix check; what follows the prefix comes from the
  // server's error and is not pinned down.
  EXPECT_EQ(
      get_err.Message().rfind(
          "failed to get persisted UUID entry for source UUID `" + e->SrcUUID.String() + "`: ", 0),
      0u)
      << get_err.Message();
  // The log accumulates over the test, so a count still at two shows that the failed lookup added
  // no wait.
  EXPECT_EQ(root.writer->WithMessage("Waiting ").size(), 2u);
}

// What a reader of the logs and the metrics sees of the store's calls: each failure names the
// operation, the side and the namespace, and the writes are timed under the context's kind.
TEST_F(UUIDMapPersistence, StoreCallsAreLabelledByOperationAndWritesAreTimed) {
  Start();
  Root root;
  // The operation kind is set on a derived context, while the counter is read through the root
  // context; the test relies on both sharing the same statistics.
  const tdcontext::C ctx = root.ctx.WithTimedOp(tdcontext::CEADestinationWriteOperation);
  tdcontext::OpTimeStat& timed = root.ctx.GetOpTimeStats()->CEADestinationWriteOpTimeStats;
  const std::vector<uint8_t> doc = *MarshalUUIDEntry(*NewEntry("db", "a", "a"));
  const UUID id = UUID::New();
  struct Case {
    const char* wire;       // the command the server fails
    const char* operation;  // the label
    bool write;
    std::function<LabeledError()> call;
  };
  // The wire command and the label are separate columns because they differ: InsertOne and
  // InsertMany are both "insert" to the server, and DeleteOne and DeleteMany both "delete". Each
  // call is made to fail, so no case leaves a document for the next.
  const Case cases[] = {
      {"insert", "InsertOne", true, [&] { return store_->InsertOne(ctx, doc); }},
      {"insert", "InsertMany", true, [&] { return store_->InsertManyOrdered(ctx, {doc}); }},
      {"update", "ReplaceOne", true, [&] { return store_->ReplaceOne(ctx, id, doc).second; }},
      {"delete", "DeleteOne", true, [&] { return store_->DeleteOne(ctx, id).second; }},
      {"delete", "DeleteMany", true, [&] { return store_->DeleteMany(ctx); }},
      {"find", "FindOne", false, [&] { return store_->FindOne(ctx, id).second; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    FailCommand(c.wire, 1, tc::D({{"errorCode", tc::I(2)}}));
    // The counter runs on through the cases, so the check below compares the difference and not
    // the total.
    const int64_t before = timed.NumOperations();
    LabeledError err = c.call();
    ASSERT_TRUE(err);
    // The label is looked up in the error chain, so the check holds even if it sits under other
    // wrapping.
    LabeledError label = LabeledError::FirstInChain(err.ToError());
    EXPECT_EQ(label.FailedCommand(), c.operation);
    EXPECT_EQ(label.ClientType(), "destination");
    EXPECT_EQ(label.Database(), std::string(kMetadataDBName));
    EXPECT_EQ(label.Collection(), std::string(kUUIDMapCollName));
    // A write counts once even though it failed, and the lookup does not count at all.
    EXPECT_EQ(timed.NumOperations() - before, c.write ? 1 : 0);
  }
}

TEST_F(UUIDMapPersistence, AttributeUpdates) {
  Start();
  Root root;
  GlobalUUIDMap map(Quick());
  auto e = NewEntry("db", "a", "b",
                    {.CappedSpec = Some(CappedSpec{.Size = 100, .Max = 5}),
                     .HasUniqueIndex = Some(true),
                     .Sharded = Some(true)});
  auto bare = NewEntry("db", "c", "c");
  // Both places must be filled: the updates look the entry up in the cache and end the process
  // without it, and the replace needs an existing document.
  for (const auto& x : {e, bare}) {
    ASSERT_TRUE(map.InsertCachedEntry(root.ctx, x));
    ASSERT_TRUE(map.InsertPersistedEntry(root.ctx, *store_, *x).first);
  }
  // One row is one update call. `publishes` tells whether the cached entry should be replaced by a
  // new object, and an empty message skips the log check.
  struct Case {
    const char* name;
    std::function<LabeledError()> call;
    const UUIDEntry* entry;
    bool publishes;
    std::function<void(const UUIDEntry&)> check;  // on the cached entry and on the document
    std::string message;
  };
  // The rows run in order on the same two entries and build on each other. The row with equal
  // index flags, for instance, must come before the one that sets the TTL flag, and later rows see
  // the earlier changes.
  const Case cases[] = {
      {"sharded, unchanged value",
       [&] { return map.UpdateSharded(root.ctx, *store_, e->SrcUUID, true); }, e.get(), true,
       [](const UUIDEntry& x) { EXPECT_TRUE(x.Sharded); },
       "Updating `Sharded` attribute from true to true."},
      {"index flags equal",
       [&] { return map.MaybeUpdateIndexCollAttr(root.ctx, *store_, e->SrcUUID, true, false); },
       e.get(), false, [](const UUIDEntry& x) { EXPECT_TRUE(x.HasUniqueIndex); }, ""},
      {"one index flag differs",
       [&] { return map.MaybeUpdateIndexCollAttr(root.ctx, *store_, e->SrcUUID, true, true); },
       e.get(), true,
       [](const UUIDEntry& x) {
         EXPECT_TRUE(x.HasUniqueIndex);
         EXPECT_TRUE(x.HasTTLIndex);
       },
       "Updating collection hasUniqueIndex from true to true, hasTTLIndex from false to true"},
      {"capped max only",
       [&] {
         return map.UpdateCappedSpec(
             root.ctx, *store_,
             {.CollectionUUID = e->SrcUUID, .Namespace = "db.a", .CappedMax = 9});
       },
       e.get(), true,
       [](const UUIDEntry& x) { EXPECT_EQ(x.CappedSpec->String(), "{size: 100, max: 9}"); },
       "Updating collection capped spec {size: 100, max: 5} to {size: 100, max: 9}."},
      {"capped size on an entry without spec",
       [&] {
         return map.UpdateCappedSpec(
             root.ctx, *store_,
             {.CollectionUUID = bare->SrcUUID, .Namespace = "db.c", .CappedSize = 7});
       },
       bare.get(), true,
       [](const UUIDEntry& x) { EXPECT_EQ(x.CappedSpec->String(), "{size: 7, max: nil}"); },
       "Updating collection capped spec <nil> to {size: 7, max: nil}."},
      {"validation level",
       [&] { return map.UpdateValidationLevel(root.ctx, *store_, bare->SrcUUID, "moderate"); },
       bare.get(), true, [](const UUIDEntry& x) { EXPECT_EQ(x.ValidationLevel, "moderate"); },
       "Updating `ValidationLevel` attribute from `` to `moderate`."},
      {"prepare constraint flag",
       [&] {
         return map.UpdatePrepareConstraintValidationLevel(root.ctx, *store_, bare->SrcUUID, true);
       },
       bare.get(), true,
       [](const UUIDEntry& x) { EXPECT_TRUE(x.PrepareConstraintValidationLevel); },
       "Updating `PrepareConstraintValidationLevel` attribute from false to true."},
      {"dummy shard key index",
       [&] { return map.TrackDummyShardKeyIndex(root.ctx, *store_, bare->SrcUUID); }, bare.get(),
       true, [](const UUIDEntry& x) { EXPECT_TRUE(x.HasDummyShardKeyIndex); },
       "Tracking dummy shard key index."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UUIDEntry* before = map.GetCachedEntry(c.entry->SrcUUID);
    LabeledError err = c.call();
    EXPECT_FALSE(err) << err.Message();
    const UUIDEntry* after = map.GetCachedEntry(c.entry->SrcUUID);
    // A published change is a new object, so comparing pointers detects it even where the values
    // are equal, as in the row that sets `Sharded` from true to true.
    EXPECT_EQ(after != before, c.publishes);
    c.check(*after);
    auto doc = Persisted().at(c.entry->SrcUUID);
    c.check(*doc);
    // Compares the whole entry, so an update that wrote its own field but lost another in the
    // document would fail here.
    EXPECT_EQ(*doc, *after);
    if (!c.message.empty()) {
      auto lines = root.writer->WithMessage(c.message);
      // Exactly one line per message also shows that the change function ran and was logged once.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0]["collection"], c.entry->SrcCollName);
    }
  }

  // An event without a collection UUID is refused, naming its namespace.
  LabeledError no_uuid =
      map.UpdateCappedSpec(root.ctx, *store_, {.Namespace = "db.x", .CappedMax = 1});
  // The error is returned, in contrast to an uncached source UUID, which ends the process further
  // down.
  ASSERT_TRUE(no_uuid);
  EXPECT_NE(no_uuid.Message().find("db.x"), std::string::npos);

  // A failed replace keeps the change in the cache and the old document.
  FailCommand("update", 1, tc::D({{"errorCode", tc::I(2)}}));
  LabeledError failed = map.UpdateSharded(root.ctx, *store_, e->SrcUUID, false);
  ASSERT_TRUE(failed);
  // The expected text is built from two layers: the change message and wrapping of
  // updateEntryAndPersist, then the wrapping of UpdatePersistedEntry. The ".:" comes from a
  // message that ends in a full stop and is followed by the separator.
  const std::string want_prefix =
      "Updating `Sharded` attribute from true to false.: failed to "
      "persist UUID entry " +
      map.GetCachedEntry(e->SrcUUID)->String() +
      " with updated attribute: failed to set persisted UUID entry: ";
  EXPECT_EQ(failed.Message().rfind(want_prefix, 0), 0u) << failed.Message();
  // The cache already says false while the document still says true, since the entry is published
  // before the write and not taken back.
  EXPECT_FALSE(map.GetCachedEntry(e->SrcUUID)->Sharded);
  EXPECT_TRUE(Persisted().at(e->SrcUUID)->Sharded);

  // A missing entry ends the process.
  const UUID missing = UUID::New();
  auto fatal =
      base::CatchFatalForTest([&] { (void)map.UpdateSharded(root.ctx, *store_, missing, true); });
  ASSERT_TRUE(fatal.has_value());
  EXPECT_EQ(fatal->message(),
            "UUID map does not have entry with srcUUID " + missing.String() + " to update");
}

// Covers the way back from the collection to the cache: a full restore into an empty map, then a
// refresh of destination UUIDs, then the inputs that stop either one.
TEST_F(UUIDMapPersistence, RestoreAndRefresh) {
  Start();
  Root root;
  GlobalUUIDMap map(Quick());
  std::vector<std::shared_ptr<UUIDEntry>> entries;
  for (int i = 0; i < 5; ++i) {
    entries.push_back(NewEntry("db", "c" + std::to_string(i), "d",
                               {.Collation = Some(quarro::bson::D{{"locale", "fr"}})}));
    ASSERT_TRUE(map.InsertPersistedEntry(root.ctx, *store_, *entries.back()).first);
  }
  // The first read of the restore fails and is repeated. The restored map must then hold five
  // entries, with no duplicates from the extra attempt.
  FailCommand("find", 1, tc::D({{"errorCode", tc::I(91)}}));
  GlobalUUIDMap restored(Quick());
  LabeledError err = restored.RestoreUUIDMap(root.ctx, *store_);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(restored.NumEntries(), 5u);
  for (const auto& e : entries) EXPECT_EQ(*restored.GetCachedEntry(e->SrcUUID), *e);

  // Another instance re-created a destination collection and flagged its document.
  auto recreated = entries[2]->DeepCopy();
  recreated->DstUUID = UUID::New();
  recreated->IsDstUUIDUpdatedInCCPhase = true;
  // Writes the document only. The cached entry in `restored` keeps the old destination UUID until
  // the sync below, which is the situation of a change made by another instance.
  ASSERT_FALSE(restored.UpdatePersistedEntry(root.ctx, *store_, *recreated));
  const UUIDEntry* untouched = restored.GetCachedEntry(entries[0]->SrcUUID);
  EXPECT_FALSE(restored.SyncCachedEntriesDstUUIDFromPersistedEntries(root.ctx, *store_));
  EXPECT_EQ(restored.GetCachedEntry(entries[2]->SrcUUID)->DstUUID, recreated->DstUUID);
  // The same pointer as before shows that the entry without the flag was not even republished.
  EXPECT_EQ(restored.GetCachedEntry(entries[0]->SrcUUID), untouched);
  // Unchanged destination UUIDs change nothing.
  const UUIDEntry* synced = restored.GetCachedEntry(entries[2]->SrcUUID);
  EXPECT_FALSE(restored.SyncCachedEntriesDstUUIDFromPersistedEntries(root.ctx, *store_));
  // The flag is still set in the collection, so the document is read again, but its UUID now
  // equals the cached one and the entry object stays.
  EXPECT_EQ(restored.GetCachedEntry(entries[2]->SrcUUID), synced);

  // A source UUID cached already, or a flagged document not cached, ends the process.
  GlobalUUIDMap partial(Quick());
  ASSERT_TRUE(partial.InsertCachedEntry(root.ctx, entries[3]));
  // entries[3] is in both the cache and the collection, so inserting the decoded copy returns
  // false and trips the assertion in RestoreUUIDMap.
  auto dup = base::CatchFatalForTest([&] { (void)partial.RestoreUUIDMap(root.ctx, *store_); });
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->message(),
            "Found duplicate source collection UUID in UUID map: " + entries[3]->SrcUUID.String());
  GlobalUUIDMap empty(Quick());
  auto missing = base::CatchFatalForTest(
      [&] { (void)empty.SyncCachedEntriesDstUUIDFromPersistedEntries(root.ctx, *store_); });
  ASSERT_TRUE(missing.has_value());
  // Of the five documents only that of entries[2] carries the flag, so it is the one that reaches
  // the empty cache and is named in the message.
  EXPECT_NE(missing->message().find(entries[2]->SrcUUID.String()), std::string::npos);

  // A document that does not decode fails the restore and leaves the map as it was.
  // A flag of the wrong type fails the decode.
  quarro::bson::D bad{{"_id", "bad"}, {"sharded", "yes"}};
  // Inserted through the collection directly, because an entry encoded by the map could not have a
  // string where the flag belongs.
  ASSERT_FALSE(Coll().InsertOne(root.ctx, base::reflect::Value::OfConst(bad)).err);
  GlobalUUIDMap fresh(Quick());
  LabeledError bad_err = fresh.RestoreUUIDMap(root.ctx, *store_);
  ASSERT_TRUE(bad_err);
  EXPECT_EQ(bad_err.Message().rfind("failed to get global UUID map from destination: ", 0), 0u)
      << bad_err.Message();
  EXPECT_NE(bad_err.Message().find("failed to decode UUID entry"), std::string::npos);
  // Five good documents are in the collection as well, yet none of them may reach the cache, as
  // entries are inserted only after the whole read has succeeded.
  EXPECT_EQ(fresh.NumEntries(), 0u);
}

TEST_F(UUIDMapPersistence, PersistWholeMap) {
  Start();
  // `listed` is how many entries the debug line should show and `ellipsis` whether it should end
  // as a cut list.
  struct Case {
    const char* name;
    eventlog::Level level;
    int entries;
    size_t listed;
    bool ellipsis;
  };
  // The rows sit on both sides of the limit of ten: exactly ten is listed in full, eleven is cut
  // to ten at debug level, and eleven is listed in full once trace is on.
  const Case cases[] = {
      {"debug, ten", eventlog::DebugLevel, 10, 10, false},
      {"debug, eleven", eventlog::DebugLevel, 11, 10, true},
      {"trace, eleven", eventlog::TraceLevel, 11, 11, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Root root(c.level);
    // The rows share one cluster, so the documents of the previous row are removed before the next
    // count.
    ASSERT_FALSE(Coll().DeleteMany(root.ctx, base::reflect::Value::OfConst(quarro::bson::D{})).err);
    auto stale = NewEntry("db", "stale", "stale");
    // A document without a counterpart in the map being persisted. A throwaway map will do, since
    // the insert does not touch a cache.
    ASSERT_TRUE(GlobalUUIDMap(Quick()).InsertPersistedEntry(root.ctx, *store_, *stale).first);
    GlobalUUIDMap map(Quick());
    for (int i = 0; i < c.entries; ++i) {
      ASSERT_TRUE(map.InsertCachedEntry(root.ctx, NewEntry("db", "c" + std::to_string(i), "d")));
    }
    LabeledError err = map.Persist(root.ctx, *store_);
    ASSERT_FALSE(err) << err.Message();
    auto docs = Persisted();
    EXPECT_EQ(docs.size(), static_cast<size_t>(c.entries));
    // The stale document must be gone: Persist replaces the contents of the collection and does
    // not merge into them.
    EXPECT_FALSE(docs.contains(stale->SrcUUID));
    for (const UUIDEntry* e : map.GetAllCachedEntries()) EXPECT_EQ(*docs.at(e->SrcUUID), *e);
    auto lines = root.writer->WithMessage("Persisting the entire UUID map consisting of " +
                                          std::to_string(c.entries) + " entries: [");
    ASSERT_EQ(lines.size(), 1u);
    const std::string msg = lines[0]["message"];
    size_t listed = 0;
    // Counts the entries in the message by the text that opens each one, moving one character past
    // a hit before searching on.
    for (size_t at = msg.find("{srcUUID: "); at != std::string::npos;
         at = msg.find("{srcUUID: ", at + 1)) {
      ++listed;
    }
    EXPECT_EQ(listed, c.listed);
    EXPECT_EQ(msg.ends_with(", ...]"), c.ellipsis) << msg;
  }

  // An empty map leaves the documents.
  Root root;
  // The eleven documents of the last row are still there and must survive, because Persist returns
  // on an empty map before it deletes.
  GlobalUUIDMap empty(Quick());
  EXPECT_FALSE(empty.Persist(root.ctx, *store_));
  EXPECT_EQ(Persisted().size(), 11u);
  EXPECT_EQ(root.writer->WithMessage("Found no UUID entries to persist.").size(), 1u);
}

// Persist rides in a transaction beside another metadata write (here a resume document), as the
// synced metadata holder runs it: a transient error reruns the whole transaction, and a failure
// leaves both collections as the aborted transaction found them.
TEST_F(UUIDMapPersistence, PersistInsideATransaction) {
  Start(3);
  Root root;
  GlobalUUIDMap map(Quick());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(map.InsertCachedEntry(root.ctx, NewEntry("db", "c" + std::to_string(i), "d")));
  }
  // Stored beforehand and absent from the map, this document tells the outcomes apart: it is still
  // there after an abort and gone after a commit.
  auto old = NewEntry("db", "old", "old");
  ASSERT_TRUE(GlobalUUIDMap(Quick()).InsertPersistedEntry(root.ctx, *store_, *old).first);

  int attempts = 0;
  // One attempt at the whole transaction: start, write the resume document, persist the map,
  // commit. Each step runs only if no earlier one failed, and the first error is what the caller
  // gets.
  auto write_both = [&](const tdcontext::C& ctx, int32_t resume_value) -> LabeledError {
    auto session = client_->StartSession();
    if (!session) return shared::labelederror::NewFromError(session.error());
    // Store calls join the transaction through this context. Passing the outer one to Persist
    // would run its delete and insert outside the transaction, and the abort would not undo them.
    tdcontext::C sctx = ctx.WithNewWrappedCtx(quarro::NewSessionContext(ctx, *session));
    LabeledError err;
    if (base::Error e = (*session)->StartTransaction()) err = shared::labelederror::NewFromError(e);
    if (!err) {
      quarro::bson::D resume{{"_id", "resume"}, {"v", resume_value}};
      // The upsert creates the resume document on the first commit, when there is none to replace.
      auto opt = quarro::options::Replace().SetUpsert(true);
      err = shared::labelederror::NewFromDriverCommandError(
          Coll("resumeData")
              .ReplaceOne(sctx, base::reflect::Value::OfConst(quarro::bson::D{{"_id", "resume"}}),
                          base::reflect::Value::OfConst(resume), {&opt})
              .err);
    }
    if (!err) err = map.Persist(sctx, *store_);
    if (!err)
      err = shared::labelederror::NewFromDriverCommandError((*session)->CommitTransaction(sctx));
    // Also reached when the commit itself failed; the result of the abort is ignored so that the
    // original error is the one returned.
    if (err) (void)(*session)->AbortTransaction(sctx);
    (*session)->EndSession(ctx);
    return err;
  };
  // The retry loop surrounds the transaction and not a single write, because an aborted
  // transaction has to be repeated from its start. A new session is opened for each attempt.
  auto holder_run = [&](int32_t resume_value) {
    return retry::New(Quick()).RunForTransientErrorsOnly(
        root.ctx, "persisting synced metadata", [&](const tdcontext::C& ctx, retry::State&) {
          ++attempts;
          return write_both(ctx, resume_value);
        });
  };
  // No document gives an empty optional, which is how the test sees that the resume write was
  // rolled back.
  auto resume_value = [&]() -> std::optional<int32_t> {
    auto r = Coll("resumeData").FindOne(root.ctx, base::reflect::Value::OfConst(quarro::bson::D{}));
    auto [raw, err] = r.Raw();
    if (err) return std::nullopt;
    return quarro::bsoncore::Document(raw).Lookup("v").Int32OK();
  };

  // A failure leaves both collections as they were.
  FailCommand("insert", 1, tc::D({{"errorCode", tc::I(2)}}));
  LabeledError failed = holder_run(1);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed.Message().find("failed to persist UUID entries"), std::string::npos)
      << failed.Message();
  // The error is not transient, so the transaction ran once.
  EXPECT_EQ(attempts, 1);
  auto docs = Persisted();
  EXPECT_EQ(docs.size(), 1u);
  EXPECT_TRUE(docs.contains(old->SrcUUID));
  EXPECT_EQ(resume_value(), std::nullopt);

  // A transient error reruns the whole transaction, which then commits both.
  attempts = 0;
  // The error now carries the TransientTransactionError label. The fail point is used up by the
  // first attempt, so the second one can commit.
  FailCommand("insert", 1,
              tc::D({{"errorCode", tc::I(112)},
                     {"errorLabels", tc::Arr({tc::S("TransientTransactionError")})}}));
  LabeledError err = holder_run(2);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(attempts, 2);
  docs = Persisted();
  // Three documents from the map and none from before, together with a resume value of 2, show
  // that the second attempt committed both writes.
  EXPECT_EQ(docs.size(), 3u);
  EXPECT_FALSE(docs.contains(old->SrcUUID));
  EXPECT_EQ(resume_value(), 2);
}

TEST_F(UUIDMapPersistence, CreateUUIDMapColl) {
  Start();
  Root root;
  GlobalUUIDMap map(Quick());
  EXPECT_FALSE(map.CreateUUIDMapColl(root.ctx, *store_));
  LabeledError again = map.CreateUUIDMapColl(root.ctx, *store_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message().rfind("failed to create uuid map collection: ", 0), 0u)
      << again.Message();
  // The code is looked up through the wrapped error, so callers can still recognise a collection
  // that exists despite the added message.
  EXPECT_TRUE(quarrogo::quarroext::ErrorCodesFromError(again.ToError())
                  .contains(quarrogo::quarroext::NamespaceExists));
  // Neither the successful call nor the refused one was retried, although the run has an extra
  // error code to retry on.
  EXPECT_TRUE(root.writer->WithMessage("Waiting ").empty());
  EXPECT_FALSE(UpgradeUUIDMapMetadata(root.ctx, *store_, 0));
}

// A store that records, per entry, the destination name of every document replaced, in order.
class RecordingStore final : public UUIDMapStore {
 public:
  // Keeps a reference, so the inner store must outlive this one.
  explicit RecordingStore(const UUIDMapStore& inner) : inner_(inner) {}
  LabeledError InsertOne(const tdcontext::C& c, const Document& d) const override {
    return inner_.InsertOne(c, d);
  }
  LabeledError InsertManyOrdered(const tdcontext::C& c,
                                 const std::vector<Document>& d) const override {
    return inner_.InsertManyOrdered(c, d);
  }
  std::pair<int64_t, LabeledError> ReplaceOne(const tdcontext::C& c, const UUID& id,
                                              const Document& d) const override {
    // The inner write is made first and recorded afterwards, whatever its result; a retried write
    // would appear twice. updateEntryAndPersist holds the entry's lock across this call, so the
    // records of one entry come in the order of its writes. The mutex protects the map, which
    // writers of different entries share.
    auto r = inner_.ReplaceOne(c, id, d);
    base::MutexLock lock(mu_);
    // Requires a destination name that is a number, which holds for the counting entries of the
    // stress test.
    written_[id].push_back(std::stoi((*UnmarshalUUIDEntry(d))->DstCollName));
    return r;
  }
  std::pair<int64_t, LabeledError> DeleteOne(const tdcontext::C& c, const UUID& id) const override {
    return inner_.DeleteOne(c, id);
  }
  LabeledError DeleteMany(const tdcontext::C& c) const override { return inner_.DeleteMany(c); }
  std::pair<std::optional<Document>, LabeledError> FindOne(const tdcontext::C& c,
                                                           const UUID& id) const override {
    return inner_.FindOne(c, id);
  }
  LabeledError FindLinearizable(const tdcontext::C& c, const Document& f,
                                const DocumentFn& fn) const override {
    return inner_.FindLinearizable(c, f, fn);
  }
  LabeledError CreateCollection(const tdcontext::C& c) const override {
    return inner_.CreateCollection(c);
  }
  // Returns a copy made under the lock, so the caller can read it freely.
  std::map<UUID, std::vector<int>> Written() const {
    base::MutexLock lock(mu_);
    return written_;
  }

 private:
  const UUIDMapStore& inner_;
  // Mutable because the store interface is const throughout, while recording changes state.
  mutable base::Mutex mu_;
  mutable std::map<UUID, std::vector<int>> written_ GUARDED_BY(mu_);
};

// Eight readers look entries up while four writers count them up through updateEntryAndPersist:
// every read sees a whole entry (both names carry the same count), no update is lost, and each
// entry's documents are written in the order of its changes.
TEST_F(UUIDMapPersistence, ReadersAndWritersStress) {
  Start();
  Root root(eventlog::WarnLevel);
  GlobalUUIDMap map(Quick());
  RecordingStore store(*store_);
  constexpr int kEntries = 3;
  constexpr int kWriters = 4;
  constexpr int kUpdatesPerWriter = 40;
  std::vector<UUID> ids;
  for (int i = 0; i < kEntries; ++i) {
    // Both names start at "0" and are raised together, so they serve as a counter whose two halves
    // must agree.
    auto e = NewEntry("db", "0", "0");
    ids.push_back(e->SrcUUID);
    ASSERT_TRUE(map.InsertCachedEntry(root.ctx, e));
    ASSERT_TRUE(map.InsertPersistedEntry(root.ctx, store, *e).first);
  }
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int64_t> reads{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937 rng(r);
      while (!done.load(std::memory_order_relaxed)) {
        // Looks the entry up without taking the holder's lock, while writers publish replacements;
        // the pointer must lead to a complete entry.
        const UUIDEntry* e = map.GetCachedEntry(ids[rng() % kEntries]);
        // A null result counts as torn too, since the entries are inserted before the threads
        // start and are not removed.
        if (e == nullptr || e->SrcCollName != e->DstCollName) torn.fetch_add(1);
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::atomic<int> failures{0};
  {
    // The inner scope ends by joining the writers, so `done` is set only after the last update has
    // been made.
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kUpdatesPerWriter; ++i) {
          LabeledError err = map.updateEntryAndPersist(
              root.ctx, store,
              [](const UUIDEntry& old, UUIDEntry& next) {
                // The new count comes from the old entry passed in. If two writers could start
                // from the same one, both would write the same number and the total would fall
                // short.
                const std::string n = std::to_string(std::stoi(old.DstCollName) + 1);
                next.SrcCollName = n;
                next.DstCollName = n;
                return std::pair<bool, std::string>{true, "count " + n};
              },
              ids[(i + w) % kEntries]);
          if (err) failures.fetch_add(1);
        }
      });
    }
  }
  // Must be set before the readers are cleared: clearing joins the threads, and they loop until
  // they see the flag.
  done = true;
  readers.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  int total = 0;
  auto persisted = Persisted();
  auto written = store.Written();
  for (const UUID& id : ids) {
    const int count = std::stoi(map.GetCachedEntry(id)->DstCollName);
    total += count;
    EXPECT_EQ(persisted.at(id)->DstCollName, std::to_string(count));
    std::vector<int> want(count);
    // For a count of 3 the expected record is 1, 2, 3. The initial "0" is missing because it went
    // in through an insert, and only replaces are recorded.
    for (int i = 0; i < count; ++i) want[i] = i + 1;
    EXPECT_EQ(written[id], want);  // every change written, in order
  }
  // Four writers with 40 updates each make 160; a lost update would leave the sum lower.
  EXPECT_EQ(total, kWriters * kUpdatesPerWriter);
}

}  // namespace uuid_map_persistence_test
}  // namespace tandry::globalstate
