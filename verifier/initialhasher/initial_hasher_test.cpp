// The initial scan against an in-process test cluster: the find command it sends at each server
// version, the payloads of an empty and of a large collection, the documents-hashed counter, a
// transient failure mid-scan (the scan starts over and the checksum is that of one pass), a
// killed query (no retry, a cursor error), and keys of a sharded collection.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/client_for_test.h"
#include "quarro-go/quarroext/error_codes.h"
#include "verifier/aggregator/memory_writer.h"
#include "verifier/clientutil/cluster_for_test.h"
#include "verifier/hashcomp/hash.h"
#include "verifier/initialhasher/initial_hasher.h"
#include "verifier/persistence/noop_client.h"

namespace verifier::initialhasher {
namespace initial_hasher_test {

namespace fortest = clientutil::fortest;
using hashcomp::Sum;
using quarro::bson::D;
using quarro::bson::Value;

// The total of the counter over every attribute set.
int64_t DocsHashedTotal() {
  // The reader is created on the first call and kept, so later calls collect through the same one.
  // The meter provider is global and earlier tests may have added to the counter, so a caller
  // compares two totals instead of reading one as its own count.
  static std::shared_ptr<tandry::metricsdk::Reader> reader =
      tandry::metricsdk::GlobalMeterProvider().NewReader();
  tandry::metricsdk::ResourceMetrics rm;
  EXPECT_FALSE(reader->Collect(&rm));
  int64_t total = 0;
  for (const auto& scope : rm.scopes) {
    for (const auto& m : scope.metrics) {
      if (m.name != "verifier_initial_hasher_docs_hashed_total") continue;
      for (const auto& p : m.points) total += std::get<int64_t>(p.value);
    }
  }
  return total;
}

// The tests start the cluster themselves, not in SetUp, because they differ in the version they
// need and one of them uses two in turn. Insert works out the expected checksum on its own, Scan
// collects what the hasher really sent, and recorder_ and lines_ show the commands and log lines
// behind it.
class InitialHasherTest : public ::testing::Test {
 protected:
  void StartCluster(std::string version = "7.0.0") {
    auto started = fortest::Start(0, version);
    ASSERT_TRUE(started) << started.error().Message();
    cluster_ = std::move(*started);
    auto opts = quarro::options::Client();
    opts->ApplyURI(cluster_.uri);
    // The monitor has to be in the options before Connect for recorder_ to see this client's
    // commands. The same options also go to the watcher client.
    opts->SetMonitor(recorder_.monitor());
    auto client = quarro::Client::Connect({opts});
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);
    // Takes one digit, so "7.0.0" gives 7 and "5.0.0" gives 5; the minor version is passed on as
    // 0. A major version of two digits would need real parsing.
    const int major = version[0] - '0';
    watcher_ = watcher::Client(client_, opts, quarrogo::versions::ServerVersion(major, 0),
                               quarrogo::clienttype::Source);
    vsettings::Settings s;
    s.RetryDurationLimit = s.LongRetryDurationLimit = std::chrono::seconds(20);
    settings_ = vsettings::New(s);
    // The collection exists before its UUID is read.
    ASSERT_FALSE(client_->Database("db").CreateCollection(base::Context(), "c"));
    uuid_ = ReadUUID();
  }
  // Also called by hand between two clusters in one test. That test then resets client_, so the
  // call made by the framework at the end finds it null and does not disconnect twice.
  void TearDown() override {
    if (client_) (void)client_->Disconnect(base::Context());
  }

  quarrogo::uuid::UUID ReadUUID() {
    auto specs = client_->Database("db").ListCollectionSpecifications(
        base::Context(), base::reflect::Value::OfConst(D{}));
    EXPECT_TRUE(specs);
    if (!specs) return {};
    for (const auto& spec : *specs) {
      // The size check keeps the copy below within the 16 bytes of the target. A spec that fails
      // it is passed over, and the test then fails with "no UUID for db.c".
      if (spec.Name != "c" || !spec.UUID || spec.UUID->Data.size() != 16) continue;
      quarrogo::uuid::UUID::Bytes bytes;
      std::copy(spec.UUID->Data.begin(), spec.UUID->Data.end(), bytes.begin());
      return quarrogo::uuid::UUID(bytes);
    }
    ADD_FAILURE() << "no UUID for db.c";
    return {};
  }

  // Inserts documents {_id: i, pad: ...} for i in [0, n) and returns their checksum.
  Sum Insert(int n, const quarrogo::shardkeys::Pattern& pattern = {}, size_t pad_bytes = 40) {
    std::vector<D> docs;
    Sum sum;
    for (int i = 0; i < n; ++i) {
      D d{{"_id", Value(int32_t{i})}, {"pad", Value(std::string(pad_bytes, 'x'))}};
      auto bytes = quarro::bson::Marshal(d);
      auto h = hashcomp::HashDocument(pattern, quarro::bsoncore::Document(*bytes));
      EXPECT_TRUE(h);
      // XOR does not depend on order, so a sum built in ascending _id order can be compared with
      // that of a scan which reads in the opposite direction. A document combined twice would
      // cancel itself out.
      sum ^= h->sum;
      docs.push_back(std::move(d));
    }
    // Limits one insert to 1000 documents and about 8 MiB of padding. With 40 bytes of padding the
    // count limit applies; with 100 KiB it is 8388608 / 102400 = 81 documents. The lower bound of
    // 1 keeps the loop moving when a single pad exceeds 8 MiB. pad_bytes must not be 0, as it is
    // the divisor.
    const size_t per_insert = std::max<size_t>(1, std::min<size_t>(1000, (8 << 20) / pad_bytes));
    for (size_t at = 0; at < docs.size(); at += per_insert) {
      // The end is clipped for the last part: 500 documents at 81 per insert make six full parts
      // and a seventh of 14.
      std::vector<D> part(docs.begin() + at, docs.begin() + std::min(docs.size(), at + per_insert));
      auto res = client_->Database("db").Collection("c").InsertMany(base::Context(), part);
      EXPECT_FALSE(res.err) << res.err.Message();
    }
    return sum;
  }

  // keys has one entry per payload received, in order of arrival, so a scan that starts over can
  // list a key twice. checksum and count come from the writer instead.
  struct Outcome {
    base::Error err;
    Sum checksum;
    int64_t count = 0;
    std::vector<hashcomp::Key> keys;
  };

  // One Run, its payloads fed to an in-memory writer as an aggregator would; every key seen.
  Outcome Scan(quarrogo::option::Option<quarrogo::shardkeys::Pattern> shard_key = {}) {
    auto ch = aggregator::NewInputChannel();
    const shared::ns::UUIDNamespace ns{.DB = "db", .Coll = "c", .UUID = uuid_};
    aggregator::memoryWriter writer(shared::logger::Logger(), quarrogo::clienttype::Source);
    Outcome out;
    // Receives while Run is still sending, so the hasher does not depend on the channel having
    // room for the whole scan. Until the join, only this thread touches writer and out.keys; the
    // main thread writes out.err, a separate member.
    std::jthread consumer([&] {
      for (;;) {
        auto got = ch->Recv(base::Context());
        // Both a failed receive and an empty result end the thread; the latter is how the closed
        // channel shows once Run is over.
        if (!got || !*got) return;
        for (const auto& input : **got) {
          auto [p, ok] = input.GetPayload();
          ASSERT_TRUE(ok);
          out.keys.push_back(p->Key());
          writer.HandlePayload(base::Context(), *p);
        }
      }
    });
    InitialHasher h({.Settings = settings_,
                     .Logger = fortest::TraceLogger(lines_),
                     .WatcherClient = watcher_,
                     .NamespaceCB = [ns] { return ns; },
                     .AggCh = ch,
                     .ShardKey = shard_key});
    out.err = h.Run(vcontext::Wrap(base::Context()).WithSettings(settings_),
                    quarro::bson::Timestamp{1, 1});
    // The order matters: without Close the consumer would wait in Recv for ever and the join would
    // hang, and without the join the reads of writer below would race with the consumer.
    ch->Close();
    consumer.join();
    out.checksum = writer.Checksum();
    out.count = writer.DocumentCount();
    return out;
  }

  fortest::StartedCluster cluster_;
  std::shared_ptr<quarro::Client> client_;
  quarro::testing::Recorder recorder_;
  watcher::Client watcher_;
  vsettings::Settings settings_;
  // Read anew by each StartCluster, since the collection is created again on the new cluster.
  quarrogo::uuid::UUID uuid_;
  std::shared_ptr<fortest::LogLines> lines_ = std::make_shared<fortest::LogLines>();
};

TEST_F(InitialHasherTest, FindCommandCarriesTheUUIDFromSixZeroOnly) {
  for (const std::string version : {"7.0.0", "5.0.0"}) {
    SCOPED_TRACE(version);
    StartCluster(version);
    // Drops the commands of the previous round, so that the single find expected below belongs to
    // this version.
    recorder_.Clear();
    Outcome out = Scan();
    ASSERT_FALSE(out.err) << out.err.Message();
    auto finds = recorder_.Named("find");
    ASSERT_EQ(finds.size(), 1u);
    quarro::bson::Raw cmd(finds[0].command);
    std::vector<std::string> names;
    auto elems = cmd.Elements();
    ASSERT_TRUE(elems);
    for (const auto& e : *elems) names.push_back(std::string(e.Key()));
    std::vector<std::string> want = {"find", "readConcern", "noCursorTimeout", "sort"};
    if (version == "7.0.0") want.push_back("collectionUUID");
    // The client adds its own fields ($db, lsid, ...) after the command's.
    ASSERT_GE(names.size(), want.size());
    // Compares the order as well as the names: five fields at 7.0.0, four at 5.0.0. The command
    // name has to be the first field.
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + want.size()), want);
    EXPECT_EQ(cmd.Lookup("readConcern", "level").StringValue(), "majority");
    EXPECT_EQ(cmd.Lookup("sort", "$natural").Int32(), -1);
    EXPECT_TRUE(cmd.Lookup("noCursorTimeout").Boolean());
    // Looking up an absent field gives a zero value, so this checks that no batch size is sent.
    EXPECT_TRUE(cmd.Lookup("batchSize").IsZero());
    TearDown();
    client_.reset();
  }
}

TEST_F(InitialHasherTest, EmptyCollectionSendsNothing) {
  StartCluster();
  Outcome out = Scan();
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.count, 0);
  // With no payloads nothing is combined, and the checksum stays at its initial value. The
  // completion line is still logged once.
  EXPECT_EQ(out.checksum, Sum());
  EXPECT_EQ(
      lines_
          ->WithMessage("Completed initial hashing for this collection after hashing 0 documents.")
          .size(),
      1u);
}

TEST_F(InitialHasherTest, LargeCollectionHashesEveryDocumentAndCountsInThousands) {
  StartCluster();
  const Sum want = Insert(2500);
  // Taken right before the scan, so that the difference below is this scan's share alone.
  const int64_t before = DocsHashedTotal();
  Outcome out = Scan();
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.count, 2500);
  EXPECT_EQ(out.checksum, want);
  // The counter moves in whole thousands: of 2500 documents it shows 2000, and the last 500 do not
  // appear in it, though the writer has them all.
  EXPECT_EQ(DocsHashedTotal() - before, 2000);
  auto started = lines_->WithMessage("Starting initial hashing for this collection.");
  ASSERT_EQ(started.size(), 1u);
  // This is the timestamp {1, 1} that Scan passes to Run.
  EXPECT_EQ(started[0]["afterClusterTime"], "{1 1}");
}

TEST_F(InitialHasherTest, PayloadsReachTheAggregatorInCursorOrderAcrossReplies) {
  // About 50 MB of documents come in several 16 MiB replies, which the hashing threads take in
  // turn: the aggregator must still get the payloads in the cursor's order (newest first), as
  // from one thread, since a later payload of a key replaces an earlier one.
  StartCluster();
  constexpr int kDocs = 500;
  const Sum want = Insert(kDocs, {}, 100 << 10);
  recorder_.Clear();
  Outcome out = Scan();
  ASSERT_FALSE(out.err) << out.err.Message();
  // 500 documents of 100 KiB are about 48.8 MiB, more than three replies of 16 MiB can hold. At
  // least four replies are needed: the find's own and three from getMore.
  EXPECT_GE(recorder_.Named("getMore").size(), 3u);
  EXPECT_EQ(out.checksum, want);
  // Has to stop the test on a mismatch, because the loop below indexes keys up to kDocs - 1.
  ASSERT_EQ(out.keys.size(), static_cast<size_t>(kDocs));
  for (int i = 0; i < kDocs; ++i) {
    // Documents went in with rising _id and come back newest first: payload 0 has _id 499 and
    // payload 499 has _id 0.
    ASSERT_EQ(out.keys[static_cast<size_t>(i)].ID().Int32(), kDocs - 1 - i) << "payload " << i;
  }
}

TEST_F(InitialHasherTest, AggregatorGoneEndsTheScanWithItsError) {
  // Hashing runs a batch behind the fetch: a hand-off that fails must stop the fetch too and
  // come back as the scan's error, not hang or pass as a finished scan.
  StartCluster();
  (void)Insert(2500);
  // Scan is not used here because it opens a channel of its own with a consumer. This one is
  // closed before Run starts, so the first hand-off already fails.
  auto ch = aggregator::NewInputChannel();
  ch->Close();
  const shared::ns::UUIDNamespace ns{.DB = "db", .Coll = "c", .UUID = uuid_};
  InitialHasher h({.Settings = settings_,
                   .Logger = fortest::TraceLogger(lines_),
                   .WatcherClient = watcher_,
                   .NamespaceCB = [ns] { return ns; },
                   .AggCh = ch});
  base::Error err =
      h.Run(vcontext::Wrap(base::Context()).WithSettings(settings_), quarro::bson::Timestamp{1, 1});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(base::ErrChannelClosed.Message()), std::string::npos)
      << err.Message();
  EXPECT_TRUE(lines_
                  ->WithMessage("Completed initial hashing for this collection after hashing "
                                "2500 documents.")
                  .empty());
}

TEST_F(InitialHasherTest, TransientFailureMidScanStartsOverWithOnePassChecksum) {
  StartCluster();
  const Sum want = Insert(300);
  // Fails one getMore. The 300 documents must not all fit in the find's reply, or no getMore would
  // be sent and the failure would never be met.
  ASSERT_TRUE(fortest::FailCommand(cluster_.port, {"getMore"}, 1,
                                   quarrogo::quarroext::HostUnreachable.Int()));
  recorder_.Clear();
  Outcome out = Scan();
  ASSERT_FALSE(out.err) << out.err.Message();
  // Documents hashed before the failure may reach the writer again in the second pass; each must
  // still count once.
  EXPECT_EQ(out.count, 300);
  EXPECT_EQ(out.checksum, want);
  // One find for the pass that broke off and one for the pass that started over.
  EXPECT_EQ(recorder_.Named("find").size(), 2u);
}

TEST_F(InitialHasherTest, KilledQueryIsNotRetried) {
  StartCluster();
  (void)Insert(300);
  ASSERT_TRUE(fortest::FailCommand(cluster_.port, {"getMore"}, 1,
                                   quarrogo::quarroext::QueryPlanKilled.Int()));
  recorder_.Clear();
  Outcome out = Scan();
  ASSERT_TRUE(out.err);
  EXPECT_EQ(recorder_.Named("find").size(), 1u);
  EXPECT_NE(base::As<CursorError>(out.err), nullptr) << out.err.Message();
  const std::string text = out.err.Message();
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(text.rfind("failed to scan and hash collection db.c: ", 0), 0u) << text;
  EXPECT_NE(text.find("failed to read a cursor to find all docs in a collection"),
            std::string::npos)
      << text;
  auto labeled = shared::labelederror::LabeledError::FirstInChain(out.err);
  ASSERT_TRUE(labeled);
  EXPECT_EQ(labeled.Database(), "db");
  EXPECT_EQ(labeled.Collection(), "c");
  EXPECT_EQ(labeled.CollectionUUID(), uuid_.String());
  EXPECT_TRUE(labeled.Labels().Contains(shared::labelederror::kFailedDBOperationError));
}

TEST_F(InitialHasherTest, ShardKeyPathAcrossAnArrayIsLeftOutOfTheKey) {
  StartCluster();
  auto pattern =
      quarrogo::shardkeys::Pattern::FromRaw(*quarro::bson::Marshal(D{{"a.b", Value(int32_t{1})}}));
  ASSERT_TRUE(pattern);
  // Here a.b leads through an array, so the expected key is {_id: 1} alone. In sub_doc a is a
  // plain subdocument, and the key is {"a.b": 8, _id: 2}, with the dotted path as one field name
  // ahead of _id.
  const D arr_doc{{"_id", Value(int32_t{1})},
                  {"a", Value(quarro::bson::A{Value(D{{"b", Value(int32_t{7})}})})}};
  const D sub_doc{{"_id", Value(int32_t{2})}, {"a", Value(D{{"b", Value(int32_t{8})}})}};
  auto res = client_->Database("db").Collection("c").InsertMany(base::Context(),
                                                                std::vector<D>{arr_doc, sub_doc});
  ASSERT_FALSE(res.err);
  Outcome out = Scan(quarrogo::option::Some(*pattern));
  ASSERT_FALSE(out.err) << out.err.Message();
  ASSERT_EQ(out.count, 2);
  std::vector<hashcomp::Key> want = {
      hashcomp::Key(*quarro::bson::Marshal(D{{"_id", Value(int32_t{1})}})),
      hashcomp::Key(
          *quarro::bson::Marshal(D{{"a.b", Value(int32_t{8})}, {"_id", Value(int32_t{2})}}))};
  // Both lists are sorted because this test is about the keys and not the order in which the
  // cursor returns them.
  std::sort(out.keys.begin(), out.keys.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(out.keys, want);
}

}  // namespace initial_hasher_test
}  // namespace verifier::initialhasher
