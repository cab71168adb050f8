// Inserts from many connections into one collection at once: _id stays unique across them, and
// every change reaches the history once, in commit order.

#include <thread>

#include <gtest/gtest.h>

#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace testcluster {
namespace parallel_insert_test {

// A watcher opens a change stream, sixteen threads insert, and the result is then checked three
// ways: by the n of the replies, by a count, and by the events in the stream.
TEST(ParallelInsert, SixteenConnectionsWithDistinctAndOverlappingIds) {
  CapturedLog log;
  ServerOptions o;
  o.log = log.log();
  o.repl_set = "rs";
  auto server = Server::Start(o);
  ASSERT_TRUE(server) << server.error().Message();
  auto watcher = RawClient::Connect((*server)->port());
  ASSERT_TRUE(watcher) << watcher.error().Message();
  // Opened before any thread starts, so that every insert falls after the cursor's starting point.
  base::Result<Document> watch =
      watcher->Command("db", D({{"aggregate", S("c")},
                                {"pipeline", Arr({Obj({{"$changeStream", Obj({})}})})},
                                {"cursor", Obj({})}}));
  ASSERT_TRUE(watch);
  int64_t cursor = watch->Get("cursor")->doc.Get("id")->num;

  constexpr int kConnections = 16;
  constexpr int kBatches = 4;
  constexpr int kPerBatch = 50;
  // Connection k inserts its own ids k*1000+..., and every connection the shared ids 0..99.
  std::vector<int64_t> inserted(kConnections, 0);
  // Each thread writes only the slot of its own k, here and in inserted, and the slots are read
  // after the joins, so no lock is needed.
  std::vector<std::string> failures(kConnections);
  std::vector<std::thread> threads;
  for (int k = 0; k < kConnections; ++k) {
    threads.emplace_back([&, k] {
      auto client = RawClient::Connect((*server)->port());
      if (!client) {
        failures[k] = client.error().Message();
        return;
      }
      for (int b = 0; b < kBatches; ++b) {
        std::vector<Value> docs;
        for (int i = 0; i < kPerBatch; ++i) {
          // For k = 2, b = 1, i = 3 the id is 102053. A connection uses 200 ids of its 1000, so
          // the ranges never meet each other or the shared ids.
          docs.push_back(Obj({{"_id", I(100000 + k * 1000 + b * kPerBatch + i)}}));
          // Every second i adds a shared id: b = 1, i = 4 gives 25 + 2 = 27, and the last one, b =
          // 3, i = 48, gives 99.
          if (i % 2 == 0) docs.push_back(Obj({{"_id", I(b * kPerBatch / 2 + i / 2)}}));
        }
        // Unordered, so a shared id that is already taken does not stop the rest of the batch; n
        // counts just the documents that went in.
        base::Result<Document> r = client->Command("db", D({{"insert", S("c")},
                                                            {"documents", Arr(std::move(docs))},
                                                            {"ordered", Value::Bool(false)}}));
        if (!r) {
          failures[k] = r.error().Message();
          return;
        }
        inserted[k] += r->Get("n")->num;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& f : failures) ASSERT_EQ(f, "");
  // 16 * 4 * 50 = 3200 own ids, plus 4 * 50 / 2 = 100 shared ones, makes 3300 documents.
  const int64_t distinct = kConnections * kBatches * kPerBatch;
  const int64_t shared = kBatches * kPerBatch / 2;
  int64_t total = 0;
  for (int64_t n : inserted) total += n;
  // Each shared _id went in once, whichever connection came first.
  EXPECT_EQ(total, distinct + shared);
  base::Result<Document> count = watcher->Command("db", D({{"count", S("c")}}));
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Get("n")->num, distinct + shared);

  // The history holds each insert once, in non-decreasing cluster time.
  int64_t events = 0;
  uint64_t last = 0;
  while (events < distinct + shared) {
    base::Result<Document> more = watcher->Command(
        "db",
        D({{"getMore", Value::Int64(cursor)}, {"collection", S("c")}, {"maxTimeMS", I(2000)}}));
    ASSERT_TRUE(more);
    std::vector<const Value*> batch = more->Get("cursor")->doc.Get("nextBatch")->Items();
    // An empty batch after the two-second wait ends the loop, so missing events fail the count
    // below instead of hanging the test.
    if (batch.empty()) break;
    for (const Value* e : batch) {
      auto t = static_cast<uint64_t>(e->doc.Get("clusterTime")->num);
      EXPECT_LE(last, t);
      last = t;
      ++events;
    }
  }
  EXPECT_EQ(events, distinct + shared);
}

}  // namespace parallel_insert_test
}  // namespace testcluster
