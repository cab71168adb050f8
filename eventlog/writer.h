// Destinations of finished log lines. A `Writer` takes one whole line per call; a `LevelWriter`
// also learns the line's level. The level writers route lines: an adapter over a plain writer, a
// multi-writer that copies each line to several destinations, and a filter that drops lines below
// a level. Wrappers of file descriptors and std::FILE* streams are the concrete sinks.
//
// The level writers keep no state beyond their fixed fields and take no locks; whether a sink
// accepts concurrent writes is the sink's matter (FdWriter and FileWriter do: one write(2) or one
// locked fwrite per line). The bytes handed to Write are valid only during the call.

#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "eventlog/level.h"

namespace eventlog {

// The outcome of a write: the bytes taken and the error, both meaningful at once (a short write
// reports its count with its error).
struct WriteResult {
  size_t n = 0;
  base::Error err;
};

// Returned by MultiLevelWriter when a writer took fewer bytes than given without an error.
inline const base::Error ErrShortWrite = base::New("short write");

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes one whole line; p is valid only during the call.
  [[nodiscard]] virtual WriteResult Write(std::span<const char> p) = 0;
};

// Writers that can be closed implement this as well; the logger finds it with dynamic_cast.
class Closer {
 public:
  virtual ~Closer() = default;
  [[nodiscard]] virtual base::Error Close() = 0;
};

class LevelWriter : public Writer {
 public:
  [[nodiscard]] virtual WriteResult WriteLevel(Level level, std::span<const char> p) = 0;
};

// Closes w when it implements Closer; succeeds otherwise.
[[nodiscard]] base::Error CloseIfCloser(Writer* w);

// Passes every line to a plain writer, ignoring the level. Owns a share of the writer.
class LevelWriterAdapter final : public LevelWriter, public Closer {
 public:
  explicit LevelWriterAdapter(std::shared_ptr<Writer> writer) : writer_(std::move(writer)) {}
  WriteResult Write(std::span<const char> p) override { return writer_->Write(p); }
  WriteResult WriteLevel(Level, std::span<const char> p) override { return writer_->Write(p); }
  base::Error Close() override { return CloseIfCloser(writer_.get()); }
  const std::shared_ptr<Writer>& writer() const { return writer_; }

 private:
  const std::shared_ptr<Writer> writer_;
};

// The writer as a LevelWriter: itself when it is one, else wrapped in a LevelWriterAdapter.
std::shared_ptr<LevelWriter> AsLevelWriter(std::shared_ptr<Writer> w);

// Copies every line to each writer in order, always to all of them. The first writer that fails
// (or writes short) decides the result; otherwise the last writer's count. Close closes the
// writers in order and stops at the first error.
class MultiLevelWriter final : public LevelWriter, public Closer {
 public:
  explicit MultiLevelWriter(std::vector<std::shared_ptr<LevelWriter>> writers)
      : writers_(std::move(writers)) {}
  WriteResult Write(std::span<const char> p) override;
  WriteResult WriteLevel(Level level, std::span<const char> p) override;
  base::Error Close() override;

 private:
  const std::vector<std::shared_ptr<LevelWriter>> writers_;
};

// A MultiLevelWriter over the writers (each made a LevelWriter by AsLevelWriter).
std::shared_ptr<MultiLevelWriter> NewMultiLevelWriter(std::vector<std::shared_ptr<Writer>> writers);

// Drops lines below `level` from WriteLevel (reporting them fully written); Write always passes.
class FilteredLevelWriter final : public LevelWriter, public Closer {
 public:
  FilteredLevelWriter(std::shared_ptr<LevelWriter> writer, Level level)
      : writer_(std::move(writer)), level_(level) {}
  WriteResult Write(std::span<const char> p) override { return writer_->Write(p); }
  WriteResult WriteLevel(Level level, std::span<const char> p) override;
  base::Error Close() override { return CloseIfCloser(writer_.get()); }

 private:
  const std::shared_ptr<LevelWriter> writer_;
  const Level level_;
};

// A file descriptor as a sink: one write(2) per line (more only after a partial write, with
// EINTR retried). Close closes the descriptor. The descriptor must stay open until Close.
class FdWriter final : public Writer, public Closer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  WriteResult Write(std::span<const char> p) override;
  base::Error Close() override;

 private:
  const int fd_;
};

// A std::FILE* stream as a sink: one fwrite and a flush per line under the stream's own lock.
// Close calls fclose. The stream must stay open until Close.
class FileWriter final : public Writer, public Closer {
 public:
  explicit FileWriter(std::FILE* f) : f_(f) {}
  WriteResult Write(std::span<const char> p) override;
  base::Error Close() override;

 private:
  std::FILE* const f_;
};

// Takes every line and keeps nothing.
class DiscardWriter final : public LevelWriter {
 public:
  WriteResult Write(std::span<const char> p) override { return {p.size(), nullptr}; }
  WriteResult WriteLevel(Level, std::span<const char> p) override { return {p.size(), nullptr}; }
};

// The standard error stream (file descriptor 2), shared by every user.
std::shared_ptr<FdWriter> Stderr();

}  // namespace eventlog
