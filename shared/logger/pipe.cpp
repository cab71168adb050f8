#include "shared/logger/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace shared::logger {
namespace internal_pipe {

struct State {
  std::mutex mu;
  std::condition_variable cv;
  // The bytes of the write in progress that no reader has taken yet; empty between writes.
  std::span<const char> pending;  // guarded by mu
  bool writing = false;           // guarded by mu; a write owns `pending`
  bool writer_closed = false;     // guarded by mu
  bool reader_closed = false;     // guarded by mu
};

}  // namespace internal_pipe

PipeReadResult PipeReader::Read(std::span<char> buf) {
  internal_pipe::State& s = *state_;
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.reader_closed || s.writer_closed || !s.pending.empty(); });
  if (s.reader_closed) return {0, ErrClosedPipe};
  if (s.pending.empty()) return {0, ErrPipeEOF};  // closed, and nothing left of the last write
  size_t n = std::min(buf.size(), s.pending.size());
  std::memcpy(buf.data(), s.pending.data(), n);
  s.pending = s.pending.subspan(n);
  if (s.pending.empty()) s.cv.notify_all();
  return {n, nullptr};
}

base::Error PipeReader::Close() {
  std::lock_guard lock(state_->mu);
  state_->reader_closed = true;
  state_->cv.notify_all();
  return nullptr;
}

eventlog::WriteResult PipeWriter::Write(std::span<const char> p) {
  internal_pipe::State& s = *state_;
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return !s.writing || s.writer_closed || s.reader_closed; });
  if (s.writer_closed || s.reader_closed) return {0, ErrClosedPipe};
  if (p.empty()) return {0, nullptr};
  s.writing = true;
  s.pending = p;
  s.cv.notify_all();
  // The reader copies out of p, so this call must not return while p is still pending.
  s.cv.wait(lock, [&] { return s.pending.empty() || s.reader_closed; });
  size_t n = p.size() - s.pending.size();
  s.pending = {};
  s.writing = false;
  s.cv.notify_all();
  return {n, n < p.size() ? ErrClosedPipe : nullptr};
}

base::Error PipeWriter::Close() {
  std::lock_guard lock(state_->mu);
  state_->writer_closed = true;
  state_->cv.notify_all();
  return nullptr;
}

std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> NewPipe() {
  auto state = std::make_shared<internal_pipe::State>();
  return {std::make_shared<PipeReader>(state), std::make_shared<PipeWriter>(state)};
}

}  // namespace shared::logger
