/*
 * Writes logs to files that are moved aside when full, and builds the main, fatal and metrics
 * writers on top of that. A write opens the file when none is open, rotates if the new bytes would
 * not fit, then appends. Rotation renames the file to a timed backup and, if asked to, wakes a
 * background thread that gzips backups. File state is guarded by mu_ and the compression counters
 * by compress_mu_; where both are held, mu_ is taken first. SIGUSR1 reaches the rotation tasks
 * through pipes, because a signal handler may do very little itself.
 */
#include "shared/logger/log_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/strconv.h"
#include "base/thread_annotations.h"
#include "shared/logger/pipe.h"

namespace shared::logger {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

// The error number is a parameter so that a caller can save errno before cleanup calls change it.
// OsError("open", "a.log", ENOENT) reads "open a.log: No such file or directory".
base::Error OsError(std::string_view op, std::string_view path, int err) {
  return base::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Go's %#q: between back quotes when the text allows it, else quoted with escapes.
std::string BackquoteOrQuote(std::string_view s) {
  if (base::CanBackquote(s)) return fmt::format("`{}`", s);
  return base::Quote(s);
}

// The file name split at its extension (the last '.'; none when there is no dot).
std::pair<std::string, std::string> SplitExt(std::string_view name) {
  // The dot stays with the extension, so stem + ext is again the name: "app.log" gives "app" and
  // ".log".
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {std::string(name), std::string()};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

// Whether s has the shape of a backup time "2006-01-02T15-04-05.000".
bool IsBackupTime(std::string_view s) {
  // A 'd' stands for one digit and other characters for themselves. The shape must match the
  // format in BackupName, or CompressBackups would no longer recognize the backups.
  constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  }
  return true;
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link also counts as an existing name.
  return ::lstat(path.c_str(), &st) == 0;
}

// Writes all of p to fd, retrying after partial writes and EINTR.
eventlog::WriteResult WriteAll(int fd, std::span<const char> p, const std::string& path) {
  size_t n = 0;
  while (n < p.size()) {
    ssize_t w = ::write(fd, p.data() + n, p.size() - n);
    if (w < 0) {
      if (errno == EINTR) continue;
      // The bytes written before the failure are still reported, so the caller can keep its size
      // count in step with the file.
      return {n, OsError("write", path, errno)};
    }
    n += static_cast<size_t>(w);
  }
  return {n, nullptr};
}

// Compresses src into dst (gzip, same mode as src), then removes src. On failure dst is removed
// and src kept, so a later pass tries again.
base::Error GzipFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return OsError("open", src, errno);
  struct stat st;
  // Used when fstat fails: the compressed copy is then readable by the owner alone instead of
  // having a guessed wider mode.
  mode_t mode = 0600;
  if (::fstat(in, &st) == 0) mode = st.st_mode & 0777;
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(in);
    return OsError("open", dst, e);
  }
  // From here on gz owns out, and gzclose closes it. When gzdopen fails, ownership stays here and
  // out has to be closed by hand.
  gzFile gz = ::gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return base::New(fmt::format("gzip {}: cannot start compression", dst));
  }
  std::array<char, 64 * 1024> buf;
  base::Error err;
  for (;;) {
    ssize_t r = ::read(in, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      err = OsError("read", src, errno);
      break;
    }
    if (r == 0) break;
    if (::gzwrite(gz, buf.data(), static_cast<unsigned>(r)) != static_cast<int>(r)) {
      err = base::New(fmt::format("gzip {}: write failed", dst));
      break;
    }
  }
  ::close(in);
  // Closing flushes the remaining compressed data, so a failure here means dst is incomplete even
  // if each gzwrite succeeded. An earlier error is kept, as it is nearer the cause.
  if (::gzclose(gz) != Z_OK && !err) err = base::New(fmt::format("gzip {}: close failed", dst));
  if (err) {
    ::unlink(dst.c_str());
    return err;
  }
  // src goes last, once dst is complete. If the removal fails both files remain, and a later pass
  // writes dst afresh thanks to O_TRUNC.
  if (::unlink(src.c_str()) != 0) return OsError("remove", src, errno);
  return nullptr;
}

}  // namespace

// ---- RotatingFileWriter ----------------------------------------------------------------------

RotatingFileWriter::RotatingFileWriter(std::string path, int max_size_mib, bool compress,
                                       std::function<base::Time()> now)
    : path_(std::move(path)),
      max_size_(static_cast<int64_t>(max_size_mib > 0 ? max_size_mib : kDefaultMaxSizeMiB) * kMiB),
      compress_(compress),
      now_(now ? std::move(now) : [] { return base::Time::Now(); }) {}

RotatingFileWriter::~RotatingFileWriter() {
  // The thread exists only if a rotation asked for compression. Without the stop request the join
  // would hang, since the loop would wait for another rotation. Compression that is already
  // requested is still finished before the thread ends.
  if (compressor_.joinable()) {
    compressor_.request_stop();
    compressor_.join();
  }
  base::MutexLock lock(mu_);
  CloseLocked();
}

eventlog::WriteResult RotatingFileWriter::Write(std::span<const char> p) {
  base::MutexLock lock(mu_);
  const auto len = static_cast<int64_t>(p.size());
  // Such a write would not fit even into an empty file, so it is refused before any file is opened
  // or rotated.
  if (len > max_size_) {
    return {0,
            base::New(fmt::format("write length {} exceeds maximum file size {}", len, max_size_))};
  }
  if (fd_ < 0) {
    if (base::Error err = OpenExistingOrNew(p.size())) return {0, err};
  } else if (size_ + len > max_size_) {
    if (base::Error err = RotateLocked()) return {0, err};
  }
  eventlog::WriteResult r = WriteAll(fd_, p, path_);
  // Counts what reached the file, also after a failed write.
  size_ += static_cast<int64_t>(r.n);
  return r;
}

base::Error RotatingFileWriter::Rotate() {
  base::MutexLock lock(mu_);
  return RotateLocked();
}

// Not final: a later Write finds fd_ below 0 and opens the file again.
base::Error RotatingFileWriter::Close() {
  base::MutexLock lock(mu_);
  CloseLocked();
  return nullptr;
}

void RotatingFileWriter::CloseLocked() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting both fields makes a second close harmless and sends the next Write through
  // OpenExistingOrNew.
  fd_ = -1;
  size_ = 0;
}

base::Error RotatingFileWriter::OpenExistingOrNew(size_t write_len) {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return OsError("stat", path_, errno);
  }
  // The file may come from an earlier run and already be nearly full, so its size on disk is
  // checked against the limit like that of an open file.
  if (st.st_size + static_cast<int64_t>(write_len) > max_size_) return RotateLocked();
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file that cannot be appended to is replaced by a new one.
  if (fd < 0) return OpenNew();
  fd_ = fd;
  // Counting starts at the present size, because O_APPEND adds to what is there.
  size_ = st.st_size;
  return nullptr;
}

std::string RotatingFileWriter::BackupName(base::Time t) const {
  std::filesystem::path p(path_);
  auto [stem, ext] = SplitExt(p.filename().string());
  // Whole milliseconds, rounded down: 7900000 ns gives 7, and "app.log" becomes something like
  // "app-2006-01-02T15-04-05.007.log". The time uses '-' instead of ':' and has a fixed width, so
  // names sort by time.
  const int ms = t.Nanosecond() / 1000000;
  std::string name =
      fmt::format("{}-{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}{}", stem, t.Year(),
                  t.Month(), t.Day(), t.Hour(), t.Minute(), t.Second(), ms, ext);
  return (p.parent_path() / name).string();
}

// Moves a file at path_ out of the way and opens an empty one there. Both callers arrive with fd_
// at -1, and it stays so on failure, so the next Write tries again.
base::Error RotatingFileWriter::OpenNew() {
  mode_t mode = 0600;
  struct stat st;
  bool replaced = false;
  if (::stat(path_.c_str(), &st) == 0) {
    // The successor keeps the permissions of the file it replaces; a first file gets 0600.
    mode = st.st_mode & 0777;
    replaced = true;
    // Two rotations within one millisecond would give the same backup name; a later time keeps
    // the earlier backup instead of renaming over it.
    base::Time t = now_();
    std::string backup = BackupName(t);
    // The ".gz" name counts too: after compression the plain backup is gone and just the
    // compressed file still holds that time.
    while (Exists(backup) || Exists(backup + ".gz")) {
      t = t.Add(std::chrono::milliseconds(1));
      backup = BackupName(t);
    }
    if (::rename(path_.c_str(), backup.c_str()) != 0) return OsError("rename", path_, errno);
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return OsError("open", path_, errno);
  if (replaced) {
    // Keep the owner of the replaced file (possible only with the privilege to do so).
    [[maybe_unused]] int ignored = ::fchown(fd, st.st_uid, st.st_gid);
  }
  fd_ = fd;
  size_ = 0;
  return nullptr;
}

// Requires mu_. The old descriptor is closed first, so after a failed OpenNew the writer is in the
// closed state and can recover on the next Write.
base::Error RotatingFileWriter::RotateLocked() {
  CloseLocked();
  if (base::Error err = OpenNew()) return err;
  if (compress_) {
    base::MutexLock lock(compress_mu_);
    // A counter rather than a flag, so that CompressLoop can tell requests made during a pass from
    // those the pass covers.
    ++requested_;
    // The thread is started by the first rotation that needs it; later ones just wake it.
    if (!compressor_.joinable()) {
      compressor_ = std::jthread([this](std::stop_token stop) { CompressLoop(stop); });
    }
    compress_cv_.notify_all();
  }
  return nullptr;
}

void RotatingFileWriter::CompressLoop(std::stop_token stop) {
  base::MutexLock lock(compress_mu_);
  for (;;) {
    // On a stop request the wait returns the predicate's value, so the loop ends only when no
    // request is outstanding.
    if (!compress_cv_.wait(lock, stop,
                           [this]() REQUIRES(compress_mu_) { return done_ < requested_; })) {
      return;
    }
    // Taken before the directory is read. If requested_ goes from 3 to 4 during the pass, done_
    // becomes 3, the predicate holds again and another pass picks up the new backup.
    const uint64_t target = requested_;
    // Rotations take compress_mu_ while holding mu_, so keeping it during compression would stall
    // log writes.
    lock.unlock();
    CompressBackups();
    lock.lock();
    done_ = target;
    compress_cv_.notify_all();
  }
}

// Looks for backups by name instead of keeping a list, so those left by an earlier run or a failed
// pass are compressed as well.
void RotatingFileWriter::CompressBackups() {
  std::filesystem::path p(path_);
  auto [stem, ext] = SplitExt(p.filename().string());
  const std::string prefix = stem + "-";
  std::string dir = p.parent_path().string();
  // A bare file name has no parent path, and opendir needs a real directory name.
  if (dir.empty()) dir = ".";
  std::vector<std::string> backups;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name(e->d_name);
      // The length check keeps the substr length below from wrapping around when prefix and
      // extension overlap in a short name. Compressed files drop out as well: "app-….log.gz" does
      // not end in ".log".
      if (name.size() < prefix.size() + ext.size() || !name.starts_with(prefix) ||
          !name.ends_with(ext)) {
        continue;
      }
      std::string_view middle =
          name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
      if (IsBackupTime(middle)) backups.push_back((std::filesystem::path(dir) / name).string());
    }
    ::closedir(d);
  }
  // A failed compression leaves the backup as it is; the next rotation tries it again.
  for (const std::string& b : backups) (void)GzipFile(b, b + ".gz");
}

void RotatingFileWriter::WaitForCompressionForTest() {
  base::MutexLock lock(compress_mu_);
  // Fixed at entry, so rotations that come later do not prolong the wait. With no rotation so far
  // it is 0 and the wait returns at once.
  const uint64_t target = requested_;
  compress_cv_.wait(lock, [&]() REQUIRES(compress_mu_) { return done_ >= target; });
}

// ---- Directories and the three writers ------------------------------------------------------

base::Error MkdirAll(const std::string& dir, unsigned mode) {
  if (dir.empty()) return nullptr;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return OsError("mkdir", dir, ENOTDIR);
  }
  std::filesystem::path p(dir);
  std::string parent = p.parent_path().string();
  // parent_path of "/" is "/" itself, so this comparison ends the recursion at the root.
  if (!parent.empty() && parent != dir) {
    if (base::Error err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    int e = errno;
    // Something else may have created the directory since the stat above. A trailing slash also
    // leads here: for "a/b/" the parent is "a/b", which the recursion has just created.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
    return OsError("mkdir", dir, e);
  }
  return nullptr;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined = dir.empty() ? std::string(name) : fmt::format("{}/{}", dir, name);
  // Removes "." parts and doubled slashes: "./metrics" and "m.log" give "metrics/m.log".
  std::string clean = std::filesystem::path(joined).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? std::string(".") : clean;
}

base::Result<std::shared_ptr<RotatingFileWriter>> NewRotatingWriter(const std::string& dir) {
  if (base::Error err = MkdirAll(dir, 0740)) return base::Unexpected(err);
  return std::make_shared<RotatingFileWriter>(JoinPath(dir, kMainLogFileName), 0, true);
}

base::Result<std::shared_ptr<RotatingFileWriter>> NewFatalLogWriter(const std::string& dir) {
  if (base::Error err = MkdirAll(dir, 0750)) {
    return base::Unexpected(base::Wrap(err, fmt::format("failed to create directory: {}", dir)));
  }
  const std::string path = JoinPath(dir, kFatalLogFileName);
  struct stat st;
  // A stat error other than "no such file" also leads to the unlink, whose own error then says why
  // the path is unusable.
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
    if (::unlink(path.c_str()) != 0) {
      return base::Unexpected(
          base::Wrap(OsError("remove", path, errno),
                     fmt::format("failed to remove pre-existing file: {}", path)));
    }
  }
  // No file is created yet; the writer opens it on the first write. Size 0 selects the default
  // limit, and backups stay uncompressed.
  return std::make_shared<RotatingFileWriter>(path, 0, false);
}

base::Result<std::shared_ptr<RotatingFileWriter>> NewMetricsWriter(const Logger& log,
                                                                   const std::string& dir,
                                                                   int max_size_mib) {
  if (base::Error err = MkdirAll(dir, 0740)) return base::Unexpected(err);
  const std::string path = JoinPath(dir, kMetricsLogFileName);
  auto w = std::make_shared<RotatingFileWriter>(path, max_size_mib, true);
  // A new run starts with a file of its own. Failure to rotate is not fatal: the writer is still
  // returned, and its first Write opens or creates the file.
  if (Exists(path)) {
    if (base::Error err = w->Rotate()) {
      log.Debug().Err(err).Msgf(
          "Failed to rotate pre-existing metrics file at {}; instead appending to existing "
          "file\n.",
          path);
    }
  }
  return w;
}

// Logs the outcome either way. user_provided affects just the warning text; the fallback itself is
// done by CreateMetricsLogger.
base::Result<std::shared_ptr<RotatingFileWriter>> createMetricsWriter(const Logger& log,
                                                                      const std::string& dir,
                                                                      bool user_provided) {
  auto w = NewMetricsWriter(log, dir, kMetricsLogMaxSizeMiB);
  if (!w) {
    std::string msg =
        fmt::format("Failed to create metrics writer writing to file(s) in {} directory",
                    BackquoteOrQuote(dir));
    if (user_provided) msg += "; falling back to default path instead.";
    log.Warn().Err(w.error()).Msg(msg);
    return w;
  }
  log.Info().Msgf("Successfully initialized metrics logger writing to file(s) at directory {}.",
                  BackquoteOrQuote(dir));
  return w;
}

base::Result<Logger> CreateMetricsLogger(const Logger& log, const std::optional<std::string>& dir) {
  // A placeholder error, so that a missing dir takes the same path as a failed one: the next step
  // tries "./metrics". If that fails too, its error is the one returned.
  base::Result<std::shared_ptr<RotatingFileWriter>> w = base::Unexpected(base::New("no directory"));
  if (dir) w = createMetricsWriter(log, *dir, true);
  if (!w) w = createMetricsWriter(log, "./metrics", false);
  if (!w) return base::Unexpected(w.error());
  return NewLogger(*w, eventlog::InfoLevel);
}

void Rotate(const Logger& log) {
  // A logger with another kind of writer is left alone. The error can be dropped because a failed
  // rotation leaves the file closed and the next Write opens it again.
  if (auto* w = dynamic_cast<RotatingFileWriter*>(log.GetWriter().get())) (void)w->Rotate();
}

base::Error Close(const Logger& log, base::Clock& clock) {
  // The result unless the writer is a PipeWriter. The wait and the one second sleep below happen
  // in either case, and the error is returned after them.
  base::Error err = ErrLogWriterCannotBeClosed;
  if (auto* w = dynamic_cast<PipeWriter*>(log.GetWriter().get())) err = w->Close();
  log.ExitWaitGroup()->Wait();
  (void)clock.SleepFor(base::Context::Background(), std::chrono::seconds(1));
  return err;
}

// ---- SIGUSR1 rotation -----------------------------------------------------------------------

namespace {

// One slot per running rotation task: the write end of its signal pipe and whether a signal is
// pending for it. The handler only touches these atomics and write(2), both async-signal-safe.
struct SignalSlot {
  // -1 marks a free slot; a task claims it by swapping in its write end.
  std::atomic<int> fd{-1};
  std::atomic<bool> pending{false};
};
constexpr int kMaxRotators = 8;
std::array<SignalSlot, kMaxRotators> g_slots;

void OnSigusr1(int) {
  // write may change errno, and the interrupted code could be about to read it.
  const int saved = errno;
  for (SignalSlot& s : g_slots) {
    int fd = s.fd.load();
    // Room for one pending signal per task: a signal that finds one pending merges into it.
    if (fd >= 0 && !s.pending.exchange(true)) {
      [[maybe_unused]] ssize_t ignored = ::write(fd, "x", 1);
    }
  }
  errno = saved;
}

void InstallHandlerOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa = {};
    sa.sa_handler = OnSigusr1;
    sigemptyset(&sa.sa_mask);
    // Restarts many interrupted system calls elsewhere in the process. poll is not among them,
    // which is why the rotation loop handles EINTR.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR1, &sa, nullptr);
  });
}

// The rotation threads, joined at process exit (each also stops on its stop token).
struct Rotators {
  base::Mutex mu;
  std::vector<std::jthread> threads GUARDED_BY(mu);
};
Rotators& AllRotators() {
  static Rotators* r = new Rotators();  // never destroyed; threads joined by JoinRotatorsAtExit
  return *r;
}
void JoinRotatorsAtExit() {
  Rotators& r = AllRotators();
  std::vector<std::jthread> threads;
  {
    base::MutexLock lock(r.mu);
    // The threads are moved out under the lock and joined after its release, so the mutex is not
    // held while waiting for them.
    threads.swap(r.threads);
  }
  threads.clear();  // requests stop and joins each
}

}  // namespace

// Starts a background task and returns. The task ends when ctx is done or its thread is asked to
// stop. If a pipe cannot be made or all eight slots are taken, it returns silently and SIGUSR1
// does not rotate on behalf of this call.
void RunLogRotator(const base::Context& ctx, const Logger& log) {
  int sig_pipe[2];
  int stop_pipe[2];
  // Non-blocking on both ends: the handler cannot get stuck in write, and the loop that drains the
  // pipe ends once it is empty.
  if (::pipe2(sig_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(sig_pipe[0]);
    ::close(sig_pipe[1]);
    return;
  }
  SignalSlot* slot = nullptr;
  for (SignalSlot& s : g_slots) {
    // Set again for each slot, because a failed exchange overwrites it with the descriptor found
    // there.
    int expected = -1;
    if (s.fd.compare_exchange_strong(expected, sig_pipe[1])) {
      // A flag left set by an earlier task of this slot would silence every signal.
      s.pending.store(false);
      slot = &s;
      break;
    }
  }
  if (slot == nullptr) {
    for (int fd : {sig_pipe[0], sig_pipe[1], stop_pipe[0], stop_pipe[1]}) ::close(fd);
    return;
  }
  // Comes after the slot is claimed, so the first signal the handler sees already has a task to go
  // to.
  InstallHandlerOnce();

  static std::once_flag at_exit_once;
  std::call_once(at_exit_once, [] {
    std::atexit(JoinRotatorsAtExit);
    std::at_quick_exit(JoinRotatorsAtExit);  // the fatal path's ending
  });

  // ctx and log are captured by value, since the task outlives this call and its references.
  std::jthread task([ctx, log, slot, sig_read = sig_pipe[0], sig_write = sig_pipe[1],
                     stop_read = stop_pipe[0], stop_write = stop_pipe[1]](std::stop_token st) {
    auto wake = [stop_write] { [[maybe_unused]] ssize_t n = ::write(stop_write, "x", 1); };
    {
      base::DoneRegistration on_done = base::AfterFunc(ctx, wake);
      // If stop was already requested, the callback runs right here. The byte stays in the pipe,
      // so the poll below still sees it.
      std::stop_callback on_stop(st, wake);
      for (;;) {
        pollfd fds[2] = {{sig_read, POLLIN, 0}, {stop_read, POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        // Stop is checked before the signal, so when both are ready the task ends without another
        // rotation.
        if (r < 0 || (fds[1].revents & POLLIN) != 0) break;
        if ((fds[0].revents & POLLIN) != 0) {
          char buf[16];
          while (::read(sig_read, buf, sizeof(buf)) > 0) {
          }
          // Cleared before rotating: a signal that arrives during the rotation writes a new byte
          // and causes one more, instead of merging into the one under way.
          slot->pending.store(false);
          Rotate(log);
        }
      }
    }  // both wake-ups unregistered: nothing writes to the stop pipe any more
    // Frees the slot for a later task and keeps new signals from writing to this pipe.
    slot->fd.store(-1);
    // Both ends of the signal pipe stay open (two descriptors per task, for the life of the
    // process): a handler running right now may still write, and must neither hit a reused
    // descriptor nor a pipe without a reader (which would raise SIGPIPE).
    (void)sig_write;
    ::close(stop_read);
    ::close(stop_write);
  });
  Rotators& all = AllRotators();
  base::MutexLock lock(all.mu);
  all.threads.push_back(std::move(task));
}

}  // namespace shared::logger
