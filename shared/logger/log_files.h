// The log files behind the application logger: the main log `tandry.log` (rotated by size with
// gzip-compressed backups, and on demand on SIGUSR1), the fatal-only log `tandry_fatal.log`, and
// the metrics log `tandry_metrics.log`. A RotatingFileWriter may be written and rotated by any
// number of threads at once; its own lock serialises every write and rotation.

#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "eventlog/writer.h"
#include "shared/logger/logger.h"

namespace shared::logger {

inline constexpr std::string_view kMainLogFileName = "tandry.log";
inline constexpr std::string_view kFatalLogFileName = "tandry_fatal.log";
inline constexpr std::string_view kMetricsLogFileName = "tandry_metrics.log";
// The size limit of the metrics log, in MiB.
inline constexpr int kMetricsLogMaxSizeMiB = 200;
// The size limit used when none (0) is given, in MiB.
inline constexpr int kDefaultMaxSizeMiB = 100;

// A file that is rotated by size. The file is opened at the first write or rotation. Before a
// write that would take the file past the limit the file is renamed, in its directory, to
// "<name without extension>-<UTC time as 2006-01-02T15-04-05.000><extension>" and a new empty
// file is started (mode 0600, or the mode of the file it replaces). A single write larger than
// the limit is refused. With compression on, a background thread of the writer gzips every
// uncompressed backup into "<backup>.gz" and removes the backup. No backup is ever deleted.
class RotatingFileWriter final : public eventlog::Writer, public eventlog::Closer {
 public:
  // max_size_mib of 0 selects kDefaultMaxSizeMiB. `now` gives the rotation time (UTC); by default
  // the system clock.
  RotatingFileWriter(std::string path, int max_size_mib, bool compress,
                     std::function<base::Time()> now = nullptr);
  // Closes the file and waits for the compression thread to finish its current pass.
  ~RotatingFileWriter() override;

  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  eventlog::WriteResult Write(std::span<const char> p) override;
  // Renames the current file (if there is one) to a backup and opens a new empty file.
  [[nodiscard]] base::Error Rotate();
  // Closes the file; a later write opens it again.
  base::Error Close() override;

  const std::string& path() const { return path_; }
  int64_t max_size() const { return max_size_; }
  // Blocks until every backup that exists when it is called has been compressed.
  void WaitForCompressionForTest() EXCLUDES(compress_mu_);

 private:
  base::Error OpenExistingOrNew(size_t write_len) REQUIRES(mu_) EXCLUDES(compress_mu_);
  base::Error RotateLocked() REQUIRES(mu_) EXCLUDES(compress_mu_);
  base::Error OpenNew() REQUIRES(mu_);
  void CloseLocked() REQUIRES(mu_);
  std::string BackupName(base::Time t) const;
  void CompressLoop(std::stop_token stop) EXCLUDES(compress_mu_);
  void CompressBackups();

  const std::string path_;
  const int64_t max_size_;
  const bool compress_;
  const std::function<base::Time()> now_;

  base::Mutex mu_;  // one write or rotation at a time
  int fd_ GUARDED_BY(mu_) = -1;
  int64_t size_ GUARDED_BY(mu_) = 0;

  // Compression requests: `requested_` counts rotations, `done_` the passes that started after
  // them. The thread starts at the first rotation. Lock order: mu_, then compress_mu_ (a rotation
  // requests a pass).
  base::Mutex compress_mu_ ACQUIRED_AFTER(mu_);
  std::condition_variable_any compress_cv_;
  uint64_t requested_ GUARDED_BY(compress_mu_) = 0;
  uint64_t done_ GUARDED_BY(compress_mu_) = 0;
  std::jthread compressor_ GUARDED_BY(compress_mu_);
};

// Creates dir (and missing parents) with the given mode; the process's file-creation mask applies.
[[nodiscard]] base::Error MkdirAll(const std::string& dir, unsigned mode);

// dir joined with name, cleaned lexically (doubled separators removed, dot elements resolved).
std::string JoinPath(std::string_view dir, std::string_view name);

// The writer of the main log: dir (created with mode 0740; that error is returned unchanged) and
// its tandry.log, compressed backups, default size limit.
[[nodiscard]] base::Result<std::shared_ptr<RotatingFileWriter>> NewRotatingWriter(
    const std::string& dir);

// The writer of the fatal-only log: dir (created with mode 0750) and its tandry_fatal.log, which
// is removed when it exists so that it holds only the fatal lines of this run. No compression.
[[nodiscard]] base::Result<std::shared_ptr<RotatingFileWriter>> NewFatalLogWriter(
    const std::string& dir);

// The writer of the metrics log: dir (mode 0740) and its tandry_metrics.log with the given limit
// and compression; an existing file is rotated away at once (a failure is logged at debug level
// through log and the existing file is appended to).
[[nodiscard]] base::Result<std::shared_ptr<RotatingFileWriter>> NewMetricsWriter(
    const Logger& log, const std::string& dir, int max_size_mib);

// NewMetricsWriter with the metrics size limit, announcing the outcome through log (a warning on
// failure, with a fallback note when user_provided; an info line on success).
[[nodiscard]] base::Result<std::shared_ptr<RotatingFileWriter>> createMetricsWriter(
    const Logger& log, const std::string& dir, bool user_provided);

// The logger of the metrics exporter, at info level, over the metrics log in dir or, when none is
// given or it cannot be prepared, in "./metrics".
[[nodiscard]] base::Result<Logger> CreateMetricsLogger(const Logger& log,
                                                       const std::optional<std::string>& dir);

// Rotates the logger's main writer now when it is a RotatingFileWriter (errors are ignored: the
// old file stays in use); does nothing for any other writer.
void Rotate(const Logger& log);

// Returned by Close for a main writer other than a pipe's writing end.
inline const base::Error ErrLogWriterCannotBeClosed = base::New("the log writer cannot be closed");

// Closes the logger's main writer when it is the writing end of an in-memory pipe (pipe.h) and
// returns the result of that close; any other writer gives "the log writer cannot be closed". In
// both cases it then waits on the logger's ExitWaitGroup and sleeps one second on clock before it
// returns.
[[nodiscard]] base::Error Close(const Logger& log, base::Clock& clock = base::RealClock());

// Starts the task that calls Rotate(log) for each SIGUSR1 until ctx ends, and returns at once.
// Signals that arrive while one is pending are merged into it. The SIGUSR1 handler stays
// installed after the task ends, so later signals are caught and ignored. The task is a thread
// owned by the process; it is also stopped and joined when the process exits normally.
void RunLogRotator(const base::Context& ctx, const Logger& log);

}  // namespace shared::logger
