// The server against clients that lie or hoard: memory follows the bytes a client sent, not the
// sizes it claimed; a connection that cannot get a thread, or one past the connection limit, is
// refused and logged while the server goes on serving others.

#include <sys/socket.h>

#include <chrono>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"
#include "testcluster/wire/compression.h"
#include "testcluster/wire/wire.h"

// The sanitizer runtime's count of live heap bytes, when the test runs under it.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace testcluster {
namespace hostile_input_test {

constexpr int64_t kOneMegabyte = 1 << 20;

// Each test starts one server whose log it reads.
class HostileInput : public ::testing::Test {
 protected:
  // Starts the server with `o` (and the captured log); the test ends at a null result.
  Server* Start(ServerOptions o = {}) {
    o.log = log_.log();
    auto s = Server::Start(std::move(o));
    EXPECT_TRUE(s) << s.error().Message();
    if (s) server_ = std::move(*s);
    return server_.get();
  }

  CapturedLog log_;

 private:
  std::unique_ptr<Server> server_;
};

// True when the server on `port` answers a ping on a new connection.
bool Answers(uint16_t port) {
  auto c = RawClient::Connect(port);
  if (!c) return false;
  base::Result<Document> r = c->Command("admin", D({{"ping", I(1)}}));
  return r && r->Get("ok") != nullptr && r->Get("ok")->dbl == 1;
}

// Expects the server on `port` to close a new connection without answering it.
void ExpectRefused(uint16_t port) {
  auto c = RawClient::Connect(port);
  ASSERT_TRUE(c);
  base::Result<Document> r = c->Command("admin", D({{"ping", I(1)}}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrConnectionClosed)) << r.error().Message();
}

int64_t HeapBytes() {
  return __sanitizer_get_current_allocated_bytes != nullptr
             ? static_cast<int64_t>(__sanitizer_get_current_allocated_bytes())
             : 0;
}

TEST_F(HostileInput, AClaimedLengthCostsOnlyTheBytesThatArrive) {
  Server* server = Start();
  ASSERT_NE(server, nullptr);
  auto c = RawClient::Connect(server->port());
  ASSERT_TRUE(c);
  int64_t heap_before = HeapBytes();

  // A header claiming 48,000,000 bytes, then 100 bytes of body, then nothing.
  std::vector<uint8_t> claim = {0x00, 0x6c, 0xdc, 0x02, 1, 0, 0, 0, 0, 0, 0, 0, 0xdd, 0x07, 0, 0};
  claim.resize(claim.size() + 100, 'x');
  ASSERT_FALSE(c->Write(claim));
  const BufferGauge& gauge = server->IncomingBytesForTest();
  for (int i = 0; i < 500 && gauge.held() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GT(gauge.held(), 0);
  EXPECT_LT(gauge.peak(), kOneMegabyte);
  EXPECT_LT(HeapBytes() - heap_before, kOneMegabyte);

  // The connection waits for the rest, as a real server does, and the server serves others.
  base::Result<std::vector<uint8_t>> nothing = c->Read(std::chrono::milliseconds(100));
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(base::Is(nothing.error(), ErrReadTimeout));
  EXPECT_TRUE(Answers(server->port()));
}

// Past a megabyte a large message lands in a block of its length, checked as it arrives; a peer
// that stops half way and hangs up leaves nothing held and the server serving.
TEST_F(HostileInput, ALargeMessageCutShortLetsItsBlockGo) {
  Server* server = Start();
  ASSERT_NE(server, nullptr);
  const BufferGauge& gauge = server->IncomingBytesForTest();
  int64_t before = gauge.held();
  {
    auto c = RawClient::Connect(server->port());
    ASSERT_TRUE(c);
    // An insert of 3000 documents of 1 KiB, sent up to its middle document.
    std::vector<std::vector<uint8_t>> docs;
    for (int i = 0; i < 3000; ++i) {
      docs.push_back(EncodeDocument(D({{"_id", I(i)}, {"pad", S(std::string(1000, 'p'))}})));
    }
    DocumentSequence seq;
    seq.identifier = "documents";
    for (const auto& d : docs) seq.documents.emplace_back(d);
    std::vector<uint8_t> msg =
        BuildOpMsg(1, 0, 0, EncodeDocument(D({{"insert", S("c")}, {"$db", S("db")}})), {seq});
    msg.resize(msg.size() / 2);
    ASSERT_FALSE(c->Write(msg));
    for (int i = 0; i < 500 && gauge.held() < static_cast<int64_t>(msg.size()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(gauge.held(), static_cast<int64_t>(msg.size())) << "the block of the message";
  }
  for (int i = 0; i < 500 && gauge.held() > before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(gauge.held(), before);
  EXPECT_TRUE(Answers(server->port()));
}

TEST_F(HostileInput, AClaimedUncompressedSizeCostsOnlyWhatTheDataInflatesTo) {
  Server* server = Start();
  ASSERT_NE(server, nullptr);
  int64_t heap_before = HeapBytes();
  for (CompressorId id : {CompressorId::kZlib, CompressorId::kZstd, CompressorId::kSnappy}) {
    SCOPED_TRACE(std::string(CompressorName(id)));
    auto c = RawClient::Connect(server->port());
    ASSERT_TRUE(c);
    // Five messages claiming 47,999,984 uncompressed bytes; the first one ends the connection.
    base::Result<std::vector<uint8_t>> packed = CompressMessage(
        id, BuildOpMsg(1, 0, 0, EncodeDocument(D({{"ping", I(1)}, {"$db", S("admin")}}))));
    ASSERT_TRUE(packed);
    base::StoreLE32(packed->data() + 20, 47999984);
    for (int i = 0; i < 5; ++i) (void)c->Write(*packed);
    base::Result<std::vector<uint8_t>> reply = c->Read();
    ASSERT_FALSE(reply);
    EXPECT_TRUE(base::Is(reply.error(), ErrConnectionClosed)) << reply.error().Message();
  }
  EXPECT_LT(server->IncomingBytesForTest().peak(), kOneMegabyte);
  EXPECT_LT(HeapBytes() - heap_before, kOneMegabyte);
  EXPECT_FALSE(log_.WaitFor("returned less data than expected").empty());
}

TEST_F(HostileInput, AConnectionWithoutAThreadIsRefusedAndTheNextIsServed) {
  std::atomic<int> failures{1};
  ServerOptions o;
  o.start_thread_for_test = [&failures](std::function<void()> body) {
    if (failures.fetch_sub(1) > 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(body));
  };
  Server* server = Start(o);
  ASSERT_NE(server, nullptr);

  ExpectRefused(server->port());
  std::string line = log_.WaitFor("Failed to create service entry worker thread");
  EXPECT_NE(line.find("\"ctx\":\"listener\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"remote\":\"127.0.0.1:"), std::string::npos) << line;
  EXPECT_NE(line.find("\"error\":\"Resource temporarily unavailable\""), std::string::npos) << line;

  EXPECT_TRUE(Answers(server->port()));
}

TEST_F(HostileInput, ConnectionsPastMaxConnsAreRefusedAndIdleOnesKept) {
  ServerOptions o;
  o.max_conns = 2;
  Server* server = Start(o);
  ASSERT_NE(server, nullptr);

  // Two idle connections fill the limit and stay open.
  auto first = RawClient::Connect(server->port());
  auto second = RawClient::Connect(server->port());
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->Command("admin", D({{"ping", I(1)}})));
  ASSERT_TRUE(second->Command("admin", D({{"ping", I(1)}})));

  ExpectRefused(server->port());
  std::string line = log_.WaitFor("Connection refused because there are too many open connections");
  EXPECT_NE(line.find("\"connectionCount\":2"), std::string::npos) << line;

  EXPECT_TRUE(first->Command("admin", D({{"ping", I(1)}})));
  // Once one closes, a new connection gets its place.
  { RawClient gone = std::move(*second); }
  bool admitted = false;
  for (int i = 0; i < 100 && !admitted; ++i) {
    admitted = Answers(server->port());
    if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(admitted);
}

}  // namespace hostile_input_test
}  // namespace testcluster
