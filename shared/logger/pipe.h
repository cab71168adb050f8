// An in-memory pipe: what one side writes, the other reads, with no buffer in between. Each
// Write blocks until readers have taken all of its bytes (or the reading end is closed); each Read
// takes what one pending write still holds, up to the size of its buffer. A logger whose main
// writer is a PipeWriter can be closed (Close in log_files.h), which ends the reader's stream.
// Both ends may be used from any number of threads at once; parallel writes are served one by one.
//
//   auto [reader, writer] = NewPipe();
//   Logger log = NewLogger(writer, eventlog::InfoLevel);   // a thread reads lines from reader

#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "base/error.h"
#include "eventlog/writer.h"

namespace shared::logger {

// A write to a pipe whose writing end is closed, or any use of a closed reading end.
inline const base::Error ErrClosedPipe = base::New("io: read/write on closed pipe");
// The reader's end of the stream: the writing end was closed and every written byte was read.
inline const base::Error ErrPipeEOF = base::New("EOF");

namespace internal_pipe {
struct State;
}

// Result of a read: the bytes copied into the caller's buffer and the error (ErrPipeEOF at the
// end).
struct PipeReadResult {
  size_t n = 0;
  base::Error err;
};

class PipeReader {
 public:
  explicit PipeReader(std::shared_ptr<internal_pipe::State> state) : state_(std::move(state)) {}
  // Blocks until a write is pending or the writing end is closed.
  PipeReadResult Read(std::span<char> buf);
  // Later reads fail and pending and later writes fail with ErrClosedPipe. Always succeeds.
  base::Error Close();

 private:
  std::shared_ptr<internal_pipe::State> state_;
};

class PipeWriter final : public eventlog::Writer, public eventlog::Closer {
 public:
  explicit PipeWriter(std::shared_ptr<internal_pipe::State> state) : state_(std::move(state)) {}
  eventlog::WriteResult Write(std::span<const char> p) override;
  // Readers see the end of the stream once the bytes written before are read; later writes fail
  // with ErrClosedPipe. Always succeeds.
  base::Error Close() override;

 private:
  std::shared_ptr<internal_pipe::State> state_;
};

// The two ends of a new pipe.
std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> NewPipe();

}  // namespace shared::logger
