/*
 * Exercises a buffer that copies documents into one fixed arena, and the pool that lends such
 * buffers out. The buffer tests copy in byte strings of known size and check the views handed back
 * by content and by address, which shows that documents lie end to end and stay where they were
 * put. The pool tests follow buffers by their address and by the free count, and end a wait
 * through a cancelled context. Broken preconditions are provoked with the fatal handler swapped
 * for a recorder, so the failing call returns and the state after it can be checked.
 */
#include "internal/tandry/dbp/doc_buffer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "shared/logger/logger.h"

namespace tandry::dbp {
namespace doc_buffer_test {

using Bytes = std::vector<uint8_t>;

class NullWriter final : public eventlog::Writer {
 public:
  // Reports the whole span as written with a null error, so the logger sees a complete write
  // although the bytes go nowhere.
  eventlog::WriteResult Write(std::span<const char> p) override { return {p.size(), nullptr}; }
};

// Builds the context that the pool calls need, with a logger at debug level whose output
// NullWriter discards and with default hidden flags.
tdcontext::C Root(base::Context ctx = base::Context()) {
  return tdcontext::New(
      std::move(ctx), {},
      shared::logger::NewLogger(std::make_shared<NullWriter>(), eventlog::DebugLevel),
      std::make_shared<const tdcontext::HiddenFlagValues>());
}

// A document of exactly n bytes: {"p": "<filler>"} (n >= 13), its filler bytes set to fill.
Bytes DocOf(size_t n, char fill = 'x') {
  Bytes d(n, 0);
  const uint32_t len = static_cast<uint32_t>(n);
  std::memcpy(d.data(), &len, 4);
  d[4] = 0x02;
  d[5] = 'p';
  const uint32_t slen = static_cast<uint32_t>(n - 11);
  std::memcpy(d.data() + 7, &slen, 4);
  // Filler starts at 11, after four length bytes, the type byte, the name with its zero byte and
  // four more length bytes. Filling n - 13 bytes leaves the last two at the zero the vector began
  // with, ending the string and the document: for n = 20 the filler is at 11 to 17 and the zeros
  // at 18 and 19. Below n = 13 the unsigned subtraction would wrap around.
  std::memset(d.data() + 11, fill, n - 13);
  return d;
}

constexpr int64_t kDefaultDocs = 10000;
// Lower than the arena's room, which the invariant message tested below puts at 16777196 + 20 =
// 16777216 bytes. A document can therefore pass this limit and still fit.
constexpr int64_t kDefaultBytes = 15728640;

// Collects invariant failures for as long as it lives, in the order they occur, so a test can go
// on after one and compare the texts.
class FatalRecorder {
 public:
  FatalRecorder() {
    // The handler keeps a pointer to this object, so the recorder must stay at its address until
    // the destructor has taken the handler away.
    invariant::SetFatalFuncForTest([this](std::string_view m) { messages.emplace_back(m); });
  }
  ~FatalRecorder() { invariant::SetFatalFuncForTest(nullptr); }
  std::vector<std::string> messages;
};

TEST(DocBuffer, CopiesDocumentsBackToBack) {
  DocBuffer buf(3, 100);
  EXPECT_TRUE(buf.IsEmpty());
  const Bytes a = DocOf(20, 'a'), b = DocOf(30, 'b');
  buf.CopyIntoBuffer(a);
  buf.CopyIntoBuffer(b);
  std::span<const quarro::bson::Raw> docs = buf.GetDocuments();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(Bytes(docs[0].bytes().begin(), docs[0].bytes().end()), a);
  EXPECT_EQ(Bytes(docs[1].bytes().begin(), docs[1].bytes().end()), b);
  // Slot 1 starts where slot 0 ends.
  EXPECT_EQ(docs[1].bytes().data(), docs[0].bytes().data() + a.size());
  EXPECT_EQ(buf.ByteCount(), 50);
  EXPECT_EQ(buf.DocCount(), 2);
  EXPECT_FALSE(buf.HasSingleLargeDocument());
  buf.Reset();
  EXPECT_TRUE(buf.IsEmpty());
  EXPECT_TRUE(buf.GetDocuments().empty());

  // Filled again, the reused slots view the new bytes, the first from the arena's start.
  const Bytes c = DocOf(40, 'c');
  buf.CopyIntoBuffer(c);
  buf.CopyIntoBuffer(a);
  buf.CopyIntoBuffer(b);
  // The views are fetched anew, since those taken before the reset describe the earlier fill.
  docs = buf.GetDocuments();
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(Bytes(docs[0].bytes().begin(), docs[0].bytes().end()), c);
  EXPECT_EQ(Bytes(docs[1].bytes().begin(), docs[1].bytes().end()), a);
  EXPECT_EQ(Bytes(docs[2].bytes().begin(), docs[2].bytes().end()), b);
  EXPECT_EQ(docs[2].bytes().data(), docs[0].bytes().data() + c.size() + a.size());
  // Both views name the same backing buffer, so neither document has storage of its own.
  EXPECT_EQ(docs[0].buffer(), docs[2].buffer());
}

TEST(DocBuffer, WillOverflowAtTheLimits) {
  DocBuffer held_bytes(kDefaultDocs, kDefaultBytes);
  // With 15000000 bytes held, 728640 remain of 15728640. Reaching the limit is allowed, one byte
  // more is not.
  held_bytes.CopyIntoBuffer(DocOf(15000000));
  EXPECT_FALSE(held_bytes.WillOverflow(728640));  // exactly the byte limit
  EXPECT_TRUE(held_bytes.WillOverflow(728641));

  DocBuffer held_docs(kDefaultDocs, kDefaultBytes);
  const Bytes small = DocOf(16);
  // These 10000 documents of 16 bytes come to 160000 bytes, far from the byte limit, so the
  // document count alone decides the two answers below, even for a size of 0.
  for (int i = 0; i < kDefaultDocs; ++i) held_docs.CopyIntoBuffer(small);
  EXPECT_TRUE(held_docs.WillOverflow(1));
  EXPECT_TRUE(held_docs.WillOverflow(0));

  // An empty buffer reports a document past the byte limit, and still takes it on its own.
  DocBuffer empty(kDefaultDocs, kDefaultBytes);
  EXPECT_TRUE(empty.WillOverflow(kDefaultBytes + 1));
  // At 15728641 bytes the document is over the limit but within the arena, and the copy goes by
  // the arena's room.
  empty.CopyIntoBuffer(DocOf(kDefaultBytes + 1));
  EXPECT_TRUE(empty.HasSingleLargeDocument());
}

TEST(DocBuffer, AWholeArenaDocumentFits) {
  DocBuffer buf(kDefaultDocs, kDefaultBytes);
  const Bytes big = DocOf(static_cast<size_t>(kDocBufferArenaBytes));
  buf.CopyIntoBuffer(big);
  EXPECT_EQ(buf.ByteCount(), kDocBufferArenaBytes);
  EXPECT_TRUE(buf.HasSingleLargeDocument());
  EXPECT_EQ(buf.GetDocuments()[0].size(), big.size());
}

// Documents fill the arena's room up to its last byte without moving the ones copied before, and
// a refill after a reset starts at the same place again.
TEST(DocBuffer, AFullArenaKeepsEveryDocumentInPlace) {
  DocBuffer buf(kDefaultDocs, kDefaultBytes);
  constexpr size_t kPieces = 16;
  // Each piece is 16777216 / 16 = 1048576 bytes. Fifteen of them reach the byte limit exactly; the
  // sixteenth goes past it and is still taken, because the arena has room.
  const size_t piece = static_cast<size_t>(kDocBufferArenaBytes) / kPieces;
  std::vector<Bytes> docs;
  // Each piece has its own filler letter, so a document written over or put in another's place
  // shows up as a content mismatch.
  for (size_t i = 0; i < kPieces; ++i) docs.push_back(DocOf(piece, static_cast<char>('a' + i)));
  for (const Bytes& d : docs) buf.CopyIntoBuffer(d);
  ASSERT_EQ(buf.ByteCount(), kDocBufferArenaBytes);
  std::span<const quarro::bson::Raw> held = buf.GetDocuments();
  ASSERT_EQ(held.size(), kPieces);
  const uint8_t* start = held[0].bytes().data();
  for (size_t i = 0; i < kPieces; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(held[i].bytes().data(), start + i * piece);
    EXPECT_EQ(Bytes(held[i].bytes().begin(), held[i].bytes().end()), docs[i]);
  }
  buf.Reset();
  buf.CopyIntoBuffer(docs[3]);
  EXPECT_EQ(buf.GetDocuments()[0].bytes().data(), start);
  EXPECT_EQ(Bytes(buf.GetDocuments()[0].bytes().begin(), buf.GetDocuments()[0].bytes().end()),
            docs[3]);
}

TEST(DocBuffer, CopyingWithoutRoomFailsAnInvariantAndCopiesNothing) {
  // Declared before the buffers, so it is in place for their failing copies and is destroyed after
  // them.
  FatalRecorder fatal;
  DocBuffer by_bytes(kDefaultDocs, kDefaultBytes);
  by_bytes.CopyIntoBuffer(DocOf(static_cast<size_t>(kDocBufferArenaBytes) - 20));
  // 16777196 + 21 is 16777217, one byte more than the arena holds.
  by_bytes.CopyIntoBuffer(DocOf(21));
  EXPECT_EQ(by_bytes.DocCount(), 1);
  DocBuffer by_docs(1, kDefaultBytes);
  by_docs.CopyIntoBuffer(DocOf(13));
  // Bytes are plentiful here; the limit of one document is what refuses the second copy.
  by_docs.CopyIntoBuffer(DocOf(13));
  EXPECT_EQ(by_docs.DocCount(), 1);
  EXPECT_EQ(by_docs.ByteCount(), 13);
  ASSERT_EQ(fatal.messages.size(), 2u);
  EXPECT_EQ(fatal.messages[0],
            "no room in docBuffer for a document of 21 bytes (holding 1 documents of 16777196 "
            "bytes, limit 10000 documents)");
}

TEST(DocBufferPool, TakesAndReturnsBuffers) {
  tdcontext::C ctx = Root();
  auto pool = NewDocBufferPool(kDefaultDocs, kDefaultBytes, 3);
  EXPECT_EQ(pool->GetFreePoolSize(), 3);
  auto [buf, err] = pool->GetFromPool(ctx);
  ASSERT_FALSE(err);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(pool->GetFreePoolSize(), 2);
  buf->CopyIntoBuffer(DocOf(40));
  pool->ReturnToPool(ctx, buf);
  EXPECT_EQ(pool->GetFreePoolSize(), 3);
  // Every buffer comes back empty; the returned one is among them.
  bool seen = false;
  // Taking all three makes sure the used buffer is among them, whatever order the pool hands them
  // out in.
  std::vector<DocBuffer*> taken;
  for (int i = 0; i < 3; ++i) {
    auto [b, e] = pool->GetFromPool(ctx);
    ASSERT_FALSE(e);
    EXPECT_TRUE(b->IsEmpty());
    EXPECT_TRUE(b->GetDocuments().empty());
    seen = seen || b == buf;
    taken.push_back(b);
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(pool->GetFreePoolSize(), 0);
  for (DocBuffer* b : taken) pool->ReturnToPool(ctx, b);
}

// The buffer returned last goes out first, so a pool with fewer buffers out than it holds keeps
// writing the same arenas.
TEST(DocBufferPool, TheLastReturnedBufferIsTakenFirst) {
  tdcontext::C ctx = Root();
  auto pool = NewDocBufferPool(kDefaultDocs, kDefaultBytes, 3);
  DocBuffer* taken[3];
  for (DocBuffer*& b : taken) b = pool->GetFromPool(ctx).first;
  pool->ReturnToPool(ctx, taken[0]);
  pool->ReturnToPool(ctx, taken[2]);
  EXPECT_EQ(pool->GetFromPool(ctx).first, taken[2]);
  pool->ReturnToPool(ctx, taken[2]);
  for (int round = 0; round < 3; ++round) {
    DocBuffer* b = pool->GetFromPool(ctx).first;
    EXPECT_EQ(b, taken[2]);
    pool->ReturnToPool(ctx, b);
  }
  EXPECT_EQ(pool->GetFromPool(ctx).first, taken[2]);
  EXPECT_EQ(pool->GetFromPool(ctx).first, taken[0]);
  // taken[1] was never returned and the other two have just been taken again, so each of the three
  // is out and goes back exactly once.
  for (DocBuffer* b : taken) pool->ReturnToPool(ctx, b);
}

TEST(DocBufferPool, WaitsForAReturnOrTheContext) {
  tdcontext::C root = Root();
  auto pool = NewDocBufferPool(10, 100, 1);
  auto [only, err] = pool->GetFromPool(root);
  ASSERT_FALSE(err);

  // A waiting taker gets the buffer once it is returned.
  DocBuffer* got = nullptr;
  // The thread may reach the pool before or after the return below, and either order must give it
  // the same buffer. Reading got is free of a race only after the join.
  std::thread taker([&] { got = pool->GetFromPool(root).first; });
  pool->ReturnToPool(root, only);
  taker.join();
  EXPECT_EQ(got, only);

  // With no free buffer, an ended context is the answer.
  auto [ctx, cancel] = root.WithCancel();
  // The single buffer is still out as got, so the next call can end only through the context,
  // whose cause becomes part of the error text.
  cancel(base::New("copier stopping"));
  auto [none, ended] = pool->GetFromPool(ctx);
  EXPECT_EQ(none, nullptr);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended.Message(), "context canceled: copier stopping");
  pool->ReturnToPool(root, got);
}

TEST(DocBufferPool, ReturningTwiceOrAForeignBufferFailsAnInvariant) {
  FatalRecorder fatal;
  tdcontext::C ctx = Root();
  auto pool = NewDocBufferPool(10, 100, 2);
  auto [buf, err] = pool->GetFromPool(ctx);
  ASSERT_FALSE(err);
  pool->ReturnToPool(ctx, buf);
  pool->ReturnToPool(ctx, buf);
  DocBuffer stranger(10, 100);
  pool->ReturnToPool(ctx, &stranger);
  // Neither the repeated return nor the foreign buffer added an entry; a duplicate entry would let
  // two takers share one arena.
  EXPECT_EQ(pool->GetFreePoolSize(), 2);
  ASSERT_EQ(fatal.messages.size(), 2u);
  char address[32];
  std::snprintf(address, sizeof(address), "%p", static_cast<void*>(buf));
  EXPECT_EQ(fatal.messages[0],
            std::string("docBuffer at address ") + address + " got returned twice");
  EXPECT_NE(fatal.messages[1].find("does not belong to this pool"), std::string::npos);

  // A queued buffer that the pool counts as held is taken twice.
  auto [first, e1] = pool->GetFromPool(ctx);
  auto [second, e2] = pool->GetFromPool(ctx);
  pool->ReturnToPool(ctx, first);
  // Puts the pool's two records at odds: the buffer waits in the queue but counts as held. Being
  // the last one returned, it is the next to be taken, and the pool reports it yet still hands it
  // out.
  pool->MarkHeldForTest(first);
  auto [again, e3] = pool->GetFromPool(ctx);
  EXPECT_EQ(again, first);
  ASSERT_EQ(fatal.messages.size(), 3u);
  std::snprintf(address, sizeof(address), "%p", static_cast<void*>(first));
  EXPECT_EQ(fatal.messages[2],
            std::string("docBuffer at address ") + address + " got acquired twice");
  pool->ReturnToPool(ctx, second);
}

}  // namespace doc_buffer_test
}  // namespace tandry::dbp
