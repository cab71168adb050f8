/*
 * Carries each line through level writers down to byte sinks and turns failed system calls into
 * error values. Plain writers are wrapped first, so the multi-writer can call WriteLevel on each
 * destination. Close follows the same chain, looking for the Closer interface at run time.
 */
#include "eventlog/writer.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace eventlog {
namespace {

// errno to the project's error value, in one place.
base::Error ErrnoError(const char* op, int err) {
  return base::New(fmt::format("{}: {}", op, std::strerror(err)));
}

}  // namespace

base::Error CloseIfCloser(Writer* w) {
  // Writer and Closer are unrelated bases, so this is a run-time cross-cast; a null w yields null
  // and ends in success.
  if (auto* c = dynamic_cast<Closer*>(w)) return c->Close();
  return nullptr;
}

std::shared_ptr<LevelWriter> AsLevelWriter(std::shared_ptr<Writer> w) {
  if (auto lw = std::dynamic_pointer_cast<LevelWriter>(w)) return lw;
  return std::make_shared<LevelWriterAdapter>(std::move(w));
}

WriteResult MultiLevelWriter::Write(std::span<const char> p) {
  WriteResult result;
  bool failed = false;
  for (const auto& w : writers_) {
    WriteResult r = w->Write(p);
    // The first failure is latched while the loop goes on. If the second of three writers takes 3
    // of 5 bytes without an error, the result stays {3, ErrShortWrite} although the third still
    // gets the line.
    if (!failed && (r.err || r.n != p.size())) {
      failed = true;
      result = {r.n, r.err ? r.err : ErrShortWrite};
    } else if (!failed) {
      result = r;
    }
  }
  return result;
}

WriteResult MultiLevelWriter::WriteLevel(Level level, std::span<const char> p) {
  WriteResult result;
  bool failed = false;
  for (const auto& w : writers_) {
    WriteResult r = w->WriteLevel(level, p);
    if (!failed && (r.err || r.n != p.size())) {
      failed = true;
      result = {r.n, r.err ? r.err : ErrShortWrite};
    } else if (!failed) {
      result = r;
    }
  }
  return result;
}

base::Error MultiLevelWriter::Close() {
  for (const auto& w : writers_) {
    if (base::Error err = CloseIfCloser(w.get())) return err;
  }
  return nullptr;
}

std::shared_ptr<MultiLevelWriter> NewMultiLevelWriter(
    std::vector<std::shared_ptr<Writer>> writers) {
  std::vector<std::shared_ptr<LevelWriter>> level_writers;
  level_writers.reserve(writers.size());
  for (auto& w : writers) level_writers.push_back(AsLevelWriter(std::move(w)));
  return std::make_shared<MultiLevelWriter>(std::move(level_writers));
}

WriteResult FilteredLevelWriter::WriteLevel(Level level, std::span<const char> p) {
  // A line at exactly level_ passes. Claiming the full size keeps a MultiLevelWriter above from
  // taking the drop for a short write.
  if (level < level_) return {p.size(), nullptr};
  return writer_->WriteLevel(level, p);
}

WriteResult FdWriter::Write(std::span<const char> p) {
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
    if (n < 0) {
      // An interrupted call wrote nothing, so done is unchanged and the same range is tried again.
      if (errno == EINTR) continue;
      return {done, ErrnoError("write", errno)};
    }
    // If 4 of 10 bytes are taken, the next call starts at offset 4 with 6 left.
    done += static_cast<size_t>(n);
  }
  return {done, nullptr};
}

base::Error FdWriter::Close() {
  if (::close(fd_) != 0) return ErrnoError("close", errno);
  return nullptr;
}

WriteResult FileWriter::Write(std::span<const char> p) {
  ::flockfile(f_);
  // The lock spans write and flush, so no other thread's output on this stream lands between them.
  size_t n = std::fwrite(p.data(), 1, p.size(), f_);
  int flushed = std::fflush(f_);
  // Saved before unlocking, which could change errno.
  int err = errno;
  ::funlockfile(f_);
  if (n != p.size() || flushed != 0) return {n, ErrnoError("write", err)};
  return {n, nullptr};
}

base::Error FileWriter::Close() {
  if (std::fclose(f_) != 0) return ErrnoError("close", errno);
  return nullptr;
}

std::shared_ptr<FdWriter> Stderr() {
  // The heap-held pointer is never destroyed, so it stays usable during static destruction.
  static const auto* const kStderr = new std::shared_ptr<FdWriter>(std::make_shared<FdWriter>(2));
  return *kStderr;
}

}  // namespace eventlog
