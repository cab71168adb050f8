#include "testcluster/wire/transport.h"

#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace testcluster {
namespace transport_test {

using Pieces = std::vector<std::vector<uint8_t>>;

// Pieces of the given sizes, each byte telling its place in the whole stream.
Pieces MakePieces(const std::vector<size_t>& sizes) {
  Pieces pieces;
  uint32_t n = 0;
  for (size_t size : sizes) {
    std::vector<uint8_t> p(size);
    for (uint8_t& b : p) b = static_cast<uint8_t>((n++ * 131) >> 3);
    pieces.push_back(std::move(p));
  }
  return pieces;
}

std::vector<std::span<const uint8_t>> Views(const Pieces& pieces) {
  return {pieces.begin(), pieces.end()};
}

std::vector<uint8_t> Joined(const Pieces& pieces) {
  std::vector<uint8_t> all;
  for (const auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct Layout {
  std::string name;
  std::vector<size_t> sizes;
};

// Layouts that cross the window of one system call and the chunk of the copying writer.
std::vector<Layout> Layouts() {
  std::vector<size_t> cursor_batch;  // a batch's element headers between 1 KiB documents
  for (int i = 0; i < 3 * IOV_MAX + 7; ++i) {
    cursor_batch.push_back(i % 2 == 0 ? 6 : 1024);
  }
  std::vector<size_t> with_empty = {0, 5, 0, 0, kGatherChunkBytes, 0, 3, 0};
  return {
      {"none", {}},
      {"one small piece", {10}},
      {"one piece over the chunk", {3 * kGatherChunkBytes + 11}},
      {"pieces around the chunk size",
       {kGatherChunkBytes - 1, 2, kGatherChunkBytes, 1, kGatherChunkBytes + 1}},
      {"more pieces than one call takes", cursor_batch},
      {"empty pieces among them", with_empty},
  };
}

// Reads everything from fd until the writer closes it.
std::vector<uint8_t> ReadToEnd(int fd) {
  std::vector<uint8_t> got;
  uint8_t buf[7000];  // an odd size, so that reads end inside pieces
  while (true) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) return got;
    got.insert(got.end(), buf, buf + n);
  }
}

// A socket with a small send buffer makes the kernel take each call's pieces only in part, so
// that the writer must go on from inside a piece.
TEST(SocketTransportWriteAllGathered, DeliversEveryByteInOrderAcrossShortWrites) {
  for (const Layout& layout : Layouts()) {
    SCOPED_TRACE(layout.name);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    int small = 4096;
    ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    std::vector<uint8_t> got;
    std::thread reader([&] { got = ReadToEnd(fds[1]); });
    Pieces pieces = MakePieces(layout.sizes);
    SocketTransport t(fds[0]);
    EXPECT_TRUE(t.WriteAllGathered(Views(pieces)));
    shutdown(fds[0], SHUT_WR);
    reader.join();
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(got, Joined(pieces));
  }
}

// A peer that goes away in the middle of a message fails the write; the process takes no
// SIGPIPE for it.
TEST(SocketTransportWriteAllGathered, FailsWhenThePeerClosesMidway) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::thread reader([&] {
    uint8_t buf[1000];
    (void)read(fds[1], buf, sizeof(buf));
    close(fds[1]);
  });
  Pieces pieces = MakePieces(std::vector<size_t>(4096, 4096));  // 16 MiB
  SocketTransport t(fds[0]);
  EXPECT_FALSE(t.WriteAllGathered(Views(pieces)));
  reader.join();
  close(fds[0]);
}

// Records what WriteAll is given, failing from a chosen call on.
class RecordingTransport final : public Transport {
 public:
  explicit RecordingTransport(size_t fail_at = SIZE_MAX) : fail_at_(fail_at) {}
  size_t Read(std::span<uint8_t>) override { return 0; }
  bool WriteAll(std::span<const uint8_t> bytes) override {
    if (writes.size() == fail_at_) return false;
    writes.emplace_back(bytes.begin(), bytes.end());
    return true;
  }
  Pieces writes;

 private:
  size_t fail_at_;
};

// The copying writer, which a TLS session uses: the same stream, in writes no larger than a
// chunk unless one piece alone is, and never an empty one.
TEST(TransportWriteAllGathered, CopiesThePiecesIntoChunks) {
  for (const Layout& layout : Layouts()) {
    SCOPED_TRACE(layout.name);
    Pieces pieces = MakePieces(layout.sizes);
    RecordingTransport t;
    EXPECT_TRUE(t.Transport::WriteAllGathered(Views(pieces)));
    EXPECT_EQ(Joined(t.writes), Joined(pieces));
    for (const auto& w : t.writes) {
      EXPECT_FALSE(w.empty());
      bool one_piece = false;
      for (const auto& p : pieces) one_piece = one_piece || p.size() == w.size();
      EXPECT_TRUE(w.size() <= kGatherChunkBytes || one_piece) << w.size();
    }
  }
  Pieces pieces = MakePieces({kGatherChunkBytes, kGatherChunkBytes, 10});
  RecordingTransport failing(1);
  EXPECT_FALSE(failing.Transport::WriteAllGathered(Views(pieces)));
}

}  // namespace transport_test
}  // namespace testcluster
