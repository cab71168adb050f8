/*
 * Drives the writers against an in-memory fake and a real pipe. The fake's public fields set its
 * failures beforehand and afterwards show which bytes and Close calls reached it through the
 * wrappers.
 */
#include "eventlog/writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace eventlog {
namespace writer_test {

// Records what it is given; can be told to fail or to take fewer bytes.
class FakeWriter final : public Writer, public Closer {
 public:
  WriteResult Write(std::span<const char> p) override {
    // Recorded before any failure is reported, so a failing fake still proves that the line
    // arrived.
    got.append(p.data(), p.size());
    if (fail) return {1, fail};
    // Clamped because size_t would wrap: short_by 5 on a 4-byte line gives 0.
    return {short_by > p.size() ? 0 : p.size() - short_by, nullptr};
  }
  base::Error Close() override {
    ++closes;
    return close_err;
  }
  std::string got;
  base::Error fail;
  size_t short_by = 0;
  int closes = 0;
  base::Error close_err;
};

std::span<const char> Bytes(std::string_view s) { return {s.data(), s.size()}; }

TEST(MultiLevelWriter, GoesOnAfterAWriterFailsAndReportsTheFirstFailure) {
  auto a = std::make_shared<FakeWriter>();
  auto b = std::make_shared<FakeWriter>();
  auto c = std::make_shared<FakeWriter>();
  b->fail = base::New("disk full");
  auto multi = NewMultiLevelWriter({a, b, c});
  WriteResult r = multi->WriteLevel(InfoLevel, Bytes("line\n"));
  EXPECT_EQ("line\n", a->got);
  EXPECT_EQ("line\n", b->got);
  EXPECT_EQ("line\n", c->got);
  // The fake's failure count of 1, not the 5 that c reports after it.
  EXPECT_EQ(1u, r.n);
  EXPECT_EQ(b->fail, r.err);
}

TEST(MultiLevelWriter, ShortWriteAndSuccess) {
  auto a = std::make_shared<FakeWriter>();
  auto b = std::make_shared<FakeWriter>();
  a->short_by = 2;
  WriteResult r = NewMultiLevelWriter({a, b})->Write(Bytes("abcd"));
  // Writer a takes 4 - 2 = 2 bytes, and b's later full count of 4 does not replace that.
  EXPECT_EQ(2u, r.n);
  EXPECT_TRUE(base::Is(r.err, ErrShortWrite));
  EXPECT_EQ("abcd", b->got);

  a->short_by = 0;
  r = NewMultiLevelWriter({a, b})->Write(Bytes("xy"));
  EXPECT_EQ(2u, r.n);
  EXPECT_FALSE(r.err);
}

TEST(MultiLevelWriter, CloseStopsAtFirstError) {
  auto a = std::make_shared<FakeWriter>();
  auto b = std::make_shared<FakeWriter>();
  auto c = std::make_shared<FakeWriter>();
  b->close_err = base::New("busy");
  // The fakes are not LevelWriters, so each sits in an adapter whose Close forwards to it.
  auto multi = NewMultiLevelWriter({a, b, c});
  EXPECT_EQ(b->close_err, multi->Close());
  EXPECT_EQ(1, a->closes);
  EXPECT_EQ(1, b->closes);
  EXPECT_EQ(0, c->closes);
}

TEST(FilteredLevelWriter, DropsLowLevelsButPassesPlainWrites) {
  auto sink = std::make_shared<FakeWriter>();
  FilteredLevelWriter f(std::make_shared<LevelWriterAdapter>(sink), FatalLevel);
  WriteResult r = f.WriteLevel(InfoLevel, Bytes("info\n"));
  // The dropped line counts as written: 5 is the length of "info\n", though the sink received
  // nothing.
  EXPECT_EQ(5u, r.n);
  EXPECT_FALSE(r.err);
  EXPECT_EQ("", sink->got);
  (void)f.WriteLevel(FatalLevel, Bytes("fatal\n"));
  (void)f.Write(Bytes("plain\n"));
  EXPECT_EQ("fatal\nplain\n", sink->got);
  EXPECT_FALSE(f.Close());
  // Close passed from the filter through the adapter to the fake, one CloseIfCloser call at each
  // step.
  EXPECT_EQ(1, sink->closes);
}

TEST(LevelWriterAdapter, CloseSucceedsOnWritersThatCannotClose) {
  // DiscardWriter does not implement Closer, so the cast finds nothing to close.
  LevelWriterAdapter a(std::make_shared<DiscardWriter>());
  EXPECT_FALSE(a.Close());
}

TEST(FdWriter, WritesWholeLineAndReportsErrors) {
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  FdWriter w(fds[1]);
  // Six bytes fit in the pipe's buffer, so the write returns before anyone reads.
  WriteResult r = w.Write(Bytes("hello\n"));
  EXPECT_EQ(6u, r.n);
  EXPECT_FALSE(r.err);
  char buf[16] = {};
  ASSERT_EQ(6, ::read(fds[0], buf, sizeof buf));
  EXPECT_EQ("hello\n", std::string(buf, 6));
  EXPECT_FALSE(w.Close());
  ::close(fds[0]);
  // The descriptor is already closed, so the first write fails and the count stays 0.
  r = w.Write(Bytes("x"));
  EXPECT_TRUE(r.err);
  EXPECT_EQ(0u, r.n);
}

}  // namespace writer_test
}  // namespace eventlog
