#include "shared/logger/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>

#include "base/thread_annotations.h"

namespace shared::logger {
namespace internal_pipe {

struct State {
  base::Mutex mu;
  std::condition_variable_any cv;
  // The bytes of the write in progress that no reader has taken yet; empty between writes.
  std::span<const char> pending GUARDED_BY(mu);
  bool writing GUARDED_BY(mu) = false;  // a write owns `pending`
  bool writer_closed GUARDED_BY(mu) = false;
  bool reader_closed GUARDED_BY(mu) = false;
};

}  // namespace internal_pipe

PipeReadResult PipeReader::Read(std::span<char> buf) {
  internal_pipe::State& s = *state_;
  base::MutexLock lock(s.mu);
  s.cv.wait(lock, [&]() REQUIRES(s.mu) {
    return s.reader_closed || s.writer_closed || !s.pending.empty();
  });
  if (s.reader_closed) return {0, ErrClosedPipe};
  if (s.pending.empty()) return {0, ErrPipeEOF};  // closed, and nothing left of the last write
  size_t n = std::min(buf.size(), s.pending.size());
  std::memcpy(buf.data(), s.pending.data(), n);
  s.pending = s.pending.subspan(n);
  if (s.pending.empty()) s.cv.notify_all();
  return {n, nullptr};
}

base::Error PipeReader::Close() {
  base::MutexLock lock(state_->mu);
  state_->reader_closed = true;
  state_->cv.notify_all();
  return nullptr;
}

eventlog::WriteResult PipeWriter::Write(std::span<const char> p) {
  internal_pipe::State& s = *state_;
  base::MutexLock lock(s.mu);
  s.cv.wait(lock,
            [&]() REQUIRES(s.mu) { return !s.writing || s.writer_closed || s.reader_closed; });
  if (s.writer_closed || s.reader_closed) return {0, ErrClosedPipe};
  if (p.empty()) return {0, nullptr};
  s.writing = true;
  s.pending = p;
  s.cv.notify_all();
  // The reader copies out of p, so this call must not return while p is still pending.
  s.cv.wait(lock, [&]() REQUIRES(s.mu) { return s.pending.empty() || s.reader_closed; });
  size_t n = p.size() - s.pending.size();
  s.pending = {};
  s.writing = false;
  s.cv.notify_all();
  return {n, n < p.size() ? ErrClosedPipe : nullptr};
}

base::Error PipeWriter::Close() {
  base::MutexLock lock(state_->mu);
  state_->writer_closed = true;
  state_->cv.notify_all();
  return nullptr;
}

std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> NewPipe() {
  auto state = std::make_shared<internal_pipe::State>();
  return {std::make_shared<PipeReader>(state), std::make_shared<PipeWriter>(state)};
}

}  // namespace shared::logger
