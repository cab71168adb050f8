// The test cluster's send of one cursor reply (a getMore's nextBatch of 10,000 1 KiB stored
// documents, about 10 MB) over loopback TCP to a thread that reads each message whole and answers
// it with one byte, beside the same bytes sent from one buffer. Rates are reply bytes per second
// of the sending thread's CPU time (the kernel's copy into the socket included), over
// interleaved rounds:
//
// - BM_ReplyGathered: what a connection does for an uncompressed reply: the reply's own bytes
//   encoded into a small buffer, the stored documents left where they lie, one gathered write
//   (SocketTransport::WriteAllGathered);
// - BM_ReplyCopied: the reply encoded whole into a kept buffer, the documents copied there, then
//   one write (what a compressed reply still needs before compression);
// - BM_ReplyChunked: the gathered pieces copied into 256 KiB chunks, each written in turn (the
//   default Transport::WriteAllGathered, which a TLS session uses);
// - BM_RawSend: the reply's bytes from one prebuilt buffer, the bound of any send path.
//
// The documents lie back to back in one slab, as a large insert leaves them in the store.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "bench/loopback_pair.h"
#include "bench/rate_report.h"
#include "bench/sample_batch.h"
#include "testcluster/core/value.h"
#include "testcluster/wire/transport.h"
#include "testcluster/wire/wire.h"

namespace {

namespace tc = testcluster;
using Bytes = std::vector<uint8_t>;

constexpr size_t kDocuments = 10'000;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "reply_send_bench: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// The reply of a getMore: the batch as stored documents in one slab.
struct Reply {
  std::shared_ptr<tc::DocumentSlab> slab;
  tc::Document body;
  size_t bytes = 0;  // the whole message

  static Reply& Get() {
    static Reply r = [] {
      Reply r;
      Bytes sample = tandry_bench::MakeSampleBatch(kDocuments * tandry_bench::kSampleDocumentBytes);
      tc::ByteBlock block{std::make_unique<uint8_t[]>(sample.size()), sample.size()};
      std::memcpy(block.data.get(), sample.data(), sample.size());
      r.slab =
          std::make_shared<tc::DocumentSlab>(std::move(block), sample.size(), kDocuments, nullptr);
      std::vector<tc::DocPtr> docs;
      for (size_t i = 0; i < kDocuments; ++i) {
        std::span<const uint8_t> doc = r.slab->bytes().subspan(
            i * tandry_bench::kSampleDocumentBytes, tandry_bench::kSampleDocumentBytes);
        docs.push_back(tc::DocumentSlab::View(r.slab, i, doc));
      }
      tc::Document cursor;
      cursor.Append("nextBatch", tc::Value::StoredArray(std::move(docs)))
          .Append("id", tc::Value::Int64(0x5eed5eed5eed))
          .Append("ns", tc::Value::String("bench.copy"));
      r.body.Append("cursor", tc::Value::Doc(std::move(cursor))).Append("ok", tc::Value::Double(1));
      r.bytes = tc::kHeaderSize + 5 + tc::EncodeDocument(r.body).size();
      return r;
    }();
    return r;
  }
};

// A loopback TCP connection whose far end reads whole messages (by their length) and answers
// each with one byte.
struct Loopback {
  int fd = -1;
  std::jthread reader;

  static Loopback& Get() {
    static Loopback l = [] {
      Loopback l;
      const tandry_bench::LoopbackPair pair = tandry_bench::ConnectLoopbackPair();
      if (pair.failed != nullptr) Fail(pair.failed);
      l.fd = pair.client;
      const int server = pair.server;
      l.reader = std::jthread([server] {
        Bytes buf(1 << 20);
        size_t have = 0;  // bytes of the current message read so far
        size_t want = 0;  // its length, once known
        uint8_t length[4];
        for (;;) {
          ssize_t n = read(server, buf.data(), buf.size());
          if (n <= 0) break;
          size_t at = 0;
          while (at < static_cast<size_t>(n)) {
            if (have < 4) length[have] = buf[at];
            size_t take = 1;
            if (have >= 4) take = std::min(static_cast<size_t>(n) - at, want - have);
            at += take;
            have += take;
            if (have == 4) {
              int32_t v = 0;
              std::memcpy(&v, length, 4);
              want = static_cast<size_t>(v);
            }
            if (have >= 4 && have == want) {
              have = 0;
              uint8_t ack = 1;
              if (write(server, &ack, 1) != 1) return;
            }
          }
        }
        close(server);
      });
      return l;
    }();
    return l;
  }

  Loopback() = default;
  Loopback(Loopback&&) = default;
  ~Loopback() {
    if (reader.joinable()) close(fd);
  }

  void AwaitAck() const {
    uint8_t ack = 0;
    if (read(fd, &ack, 1) != 1) Fail("loopback read");
  }
};

// The start of the message: header and flags and the body section's kind byte, its length set.
void StartMessage(Bytes& out) {
  out.clear();
  tc::AppendHeader(out, tc::MessageHeader{0, 7, 6, tc::kOpMsg});
  out.insert(out.end(), {0, 0, 0, 0, 0});
}

void SetLength(Bytes& out, size_t total) {
  auto v = static_cast<int32_t>(total);
  std::memcpy(out.data(), &v, 4);
}

// A reply of the gathering send: out with the borrowed documents put back as pieces.
std::vector<std::span<const uint8_t>>& GatherPieces(Bytes& out) {
  static std::vector<tc::BorrowedBytes> borrowed;
  static std::vector<std::span<const uint8_t>> pieces;
  StartMessage(out);
  borrowed.clear();
  size_t n = tc::AppendDocumentBorrowing(out, Reply::Get().body, borrowed);
  SetLength(out, out.size() + n);
  pieces.clear();
  size_t from = 0;
  for (const tc::BorrowedBytes& b : borrowed) {
    if (b.at > from) pieces.emplace_back(out.data() + from, b.at - from);
    pieces.push_back(b.bytes);
    from = b.at;
  }
  if (from < out.size()) pieces.emplace_back(out.data() + from, out.size() - from);
  return pieces;
}

// Writes through a SocketTransport or, for the chunked copy, the base Transport's gathering.
class ChunkedTransport final : public tc::Transport {
 public:
  explicit ChunkedTransport(int fd) : socket_(fd) {}
  size_t Read(std::span<uint8_t> out) override { return socket_.Read(out); }
  bool WriteAll(std::span<const uint8_t> bytes) override { return socket_.WriteAll(bytes); }

 private:
  tc::SocketTransport socket_;
};

void GatheredPass() {
  static Bytes out;
  Loopback& l = Loopback::Get();
  tc::SocketTransport t(l.fd);
  if (!t.WriteAllGathered(GatherPieces(out))) Fail("gathered write");
  l.AwaitAck();
}

void ChunkedPass() {
  static Bytes out;
  Loopback& l = Loopback::Get();
  static ChunkedTransport t(l.fd);
  if (!t.WriteAllGathered(GatherPieces(out))) Fail("chunked write");
  l.AwaitAck();
}

void CopiedPass() {
  static Bytes out;
  Loopback& l = Loopback::Get();
  StartMessage(out);
  tc::AppendDocument(out, Reply::Get().body);
  SetLength(out, out.size());
  tc::SocketTransport t(l.fd);
  if (!t.WriteAll(out)) Fail("write");
  l.AwaitAck();
}

void RawPass() {
  static const Bytes message = [] {
    Bytes out;
    StartMessage(out);
    tc::AppendDocument(out, Reply::Get().body);
    SetLength(out, out.size());
    return out;
  }();
  Loopback& l = Loopback::Get();
  tc::SocketTransport t(l.fd);
  if (!t.WriteAll(message)) Fail("raw write");
  l.AwaitAck();
}

}  // namespace

// --rounds=N (default 15) interleaved rounds after the table; the benchmark library's flags.
int main(int argc, char** argv) {
  const double bytes = static_cast<double>(Reply::Get().bytes);
  return tandry_bench::RunWithRoundReport(argc, argv,
                                          {{"BM_ReplyGathered", GatheredPass, bytes},
                                           {"BM_ReplyCopied", CopiedPass, bytes},
                                           {"BM_ReplyChunked", ChunkedPass, bytes},
                                           {"BM_RawSend", RawPass, bytes}},
                                          {{"BM_ReplyGathered", "BM_RawSend"},
                                           {"BM_ReplyCopied", "BM_RawSend"},
                                           {"BM_ReplyChunked", "BM_RawSend"},
                                           {"BM_ReplyGathered", "BM_ReplyCopied"}},
                                          tandry_bench::RateUnit::kMBPerSecond);
}
