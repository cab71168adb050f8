#include "internal/webserver/pprof_server.h"

#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <httplib.h>
#include <malloc.h>
#include <signal.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/thread_annotations.h"
#include "internal/webserver/connections.h"

namespace tandry::webserver {
namespace {

constexpr std::string_view kProfilePrefix = "/debug/pprof/";

// --- CPU samples -------------------------------------------------------------------------------
// SIGPROF fires on the process's CPU time; the handler records the interrupted thread's stack
// into a fixed table (no allocation, no lock: a slot is claimed with one atomic increment).

constexpr int kMaxDepth = 48;
// Room for 16384 samples. At 100 per CPU second that is about 163 CPU seconds, or some 41 seconds
// with four cores busy; samples beyond it are dropped.
constexpr size_t kMaxSamples = 1 << 14;

// Only the first depth entries of frames are valid, innermost call first, as backtrace fills them.
struct Sample {
  int depth;
  std::array<void*, kMaxDepth> frames;
};

// Borrowed from the running ProfileCPU, which owns the table; null when no profile runs.
std::array<Sample, kMaxSamples>* g_samples = nullptr;
// Keeps counting after the table is full, so it must be clamped before it is used as a number of
// samples.
std::atomic<size_t> g_next_sample{0};
std::atomic<bool> g_profiling{false};

void OnSigprof(int) {
  // The signal can land between a failed call and the interrupted code's look at errno, so
  // backtrace must not leave a changed value behind.
  const int saved = errno;
  // Relaxed order is enough to keep threads apart: each increment returns a different slot.
  size_t slot = g_next_sample.fetch_add(1, std::memory_order_relaxed);
  if (slot < kMaxSamples && g_samples != nullptr) {
    Sample& s = (*g_samples)[slot];
    s.depth = backtrace(s.frames.data(), kMaxDepth);
  }
  errno = saved;
}

// dladdr knows only dynamic symbols, so a static function, for one, comes out as its hex address.
// C++ names stay mangled.
std::string SymbolOf(void* addr) {
  Dl_info info{};
  if (dladdr(addr, &info) != 0 && info.dli_sname != nullptr) return info.dli_sname;
  return base::Sprintf("0x%x", reinterpret_cast<uintptr_t>(addr));
}

// Samples for the given time and writes one line per distinct stack, outermost frame first, in
// the folded form "count frame;frame;...". Stops early when stop() turns true.
std::string ProfileCPU(std::chrono::seconds duration, const std::function<bool()>& stop) {
  // About 6.4 MB on a 64-bit system (392 bytes a sample), hence on the heap. It is zeroed, so a
  // slot never filled has depth 0.
  auto samples = std::make_unique<std::array<Sample, kMaxSamples>>();
  {
    // The first backtrace may load a library and allocate, which a signal handler must not do.
    void* warm[1];
    backtrace(warm, 1);  // loads the unwinder before the handler needs it
  }
  // The table and the counter are ready before the handler is installed and the timer started,
  // since a signal may come at once.
  g_samples = samples.get();
  g_next_sample.store(0);
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = OnSigprof;
  // System calls interrupted in other threads are resumed where the kernel allows it, rather than
  // failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPROF, &action, &previous);
  itimerval timer{};
  timer.it_interval.tv_usec = 10000;  // 100 samples per CPU second
  timer.it_value.tv_usec = 10000;
  setitimer(ITIMER_PROF, &timer, nullptr);

  // stop() is polled every 50 ms, which bounds how long a cancelled profile goes on sampling.
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end && !stop()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // The timer is stopped before the old handler is put back: the default action of SIGPROF ends
  // the process.
  itimerval off{};
  setitimer(ITIMER_PROF, &off, nullptr);
  sigaction(SIGPROF, &previous, nullptr);
  // With 20000 signals counted, taken is 16384, the slots that exist.
  const size_t taken = std::min(g_next_sample.load(), kMaxSamples);
  g_samples = nullptr;

  std::map<std::string, size_t> folded;
  for (size_t i = 0; i < taken; ++i) {
    const Sample& s = (*samples)[i];
    // Names are looked up here and not in the handler, where dladdr is not allowed. With depth 5,
    // frames 4, 3 and 2 are joined in that order, so the line starts at the outermost call.
    std::string stack;
    // Frame 0 and 1 are the handler and the signal trampoline.
    for (int f = s.depth - 1; f >= 2; --f) {
      if (!stack.empty()) stack += ';';
      stack += SymbolOf(s.frames[static_cast<size_t>(f)]);
    }
    ++folded[stack];
  }
  std::string out = base::Sprintf("# cpu samples: %d over %v at 100 Hz\n", taken,
                                  std::chrono::duration_cast<base::Duration>(duration));
  for (const auto& [stack, count] : folded) out += base::Sprintf("%d %s\n", count, stack);
  return out;
}

// --- Process state -----------------------------------------------------------------------------

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return s;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// One line per thread: its id, state and name.
std::string Threads() {
  std::vector<std::string> lines;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const std::string base = std::string("/proc/self/task/") + e->d_name;
      // A thread may end after it was listed; its files then read as empty and its state is shown
      // as "?".
      std::string stat = ReadFile(base + "/stat");
      // The state follows the parenthesised name.
      size_t close = stat.rfind(')');
      // The name may itself hold a parenthesis, so the last one counts: in "12 (a) b) S 1" the
      // state S is two characters after it.
      std::string state = close != std::string::npos && close + 2 < stat.size()
                              ? std::string(1, stat[close + 2])
                              : "?";
      lines.push_back(
          base::Sprintf("thread %s [%s] %s", e->d_name, state, Trim(ReadFile(base + "/comm"))));
    }
    closedir(dir);
  }
  // Sorted as text, so thread 10 comes before thread 9.
  std::sort(lines.begin(), lines.end());
  std::string out = base::Sprintf("threads: total %d\n", lines.size());
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

std::string Heap() {
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  if (f == nullptr) return "";
  malloc_info(0, f);
  // buf and size are settled only once the stream is closed, so this precedes the copy. The buffer
  // is then ours to free.
  fclose(f);
  std::string out(buf, size);
  free(buf);
  return out;
}

// "num_symbols: 1" without a query; else one "address name" line per '+'-separated address.
std::string Symbols(const std::string& query) {
  if (query.empty()) return "num_symbols: 1\n";
  std::string out;
  size_t start = 0;
  // For "0x10+0x20" (9 characters) start goes 0, 5, 10, and 10 ends the loop.
  while (start <= query.size()) {
    size_t end = query.find('+', start);
    if (end == std::string::npos) end = query.size();
    std::string word = query.substr(start, end - start);
    char* rest = nullptr;
    // Base 0 takes hex with 0x, octal with a leading 0, and decimal.
    uintptr_t addr = std::strtoull(word.c_str(), &rest, 0);
    Dl_info info{};
    // An empty word would parse as address 0, so it is ruled out first. Words that are malformed
    // or have no symbol are left out of the answer.
    if (!word.empty() && *rest == '\0' && dladdr(reinterpret_cast<void*>(addr), &info) != 0 &&
        info.dli_sname != nullptr) {
      out += word + " " + info.dli_sname + "\n";
    }
    start = end + 1;
  }
  return out;
}

constexpr std::string_view kIndex =
    "<html><head><title>/debug/pprof/</title></head><body>\n"
    "<p>Profiles of this process:</p>\n"
    "<ul>\n"
    "<li><a href=\"goroutine\">goroutine</a>: the threads now running</li>\n"
    "<li><a href=\"heap\">heap</a>: the allocator's state (malloc_info)</li>\n"
    "<li><a href=\"threadcreate\">threadcreate</a>: the threads created</li>\n"
    "<li><a href=\"profile\">profile</a>: CPU samples for ?seconds=N (default 30)</li>\n"
    "<li><a href=\"symbol\">symbol</a>: names of program addresses</li>\n"
    "</ul>\n"
    "<p>allocs, block, mutex and trace are not recorded by this process.</p>\n"
    "</body></html>\n";

}  // namespace

PprofServer::PprofServer(int pprof_port) : pprof_port_(pprof_port) {}

PprofServer::~PprofServer() {
  if (srv_) srv_->stop();
}

void PprofServer::RunPprofServer(const tdcontext::C& ctx) {
  const shared::logger::Logger& logger = ctx.GetLogger();
  srv_ = std::make_unique<httplib::Server>();
  srv_->set_read_timeout(60);
  auto [srv_ctx, cancel] = ctx.WithCancel();
  std::mutex profile_mu;  // one CPU profile at a time
  ConnectionTracker connections;
  // httplib calls its logger once a response has been written, which makes it the counterpart of
  // the Begin in handle.
  srv_->set_logger(
      [&](const httplib::Request& req, const httplib::Response&) { connections.End(req); });

  auto handle = [&, srv_ctx = srv_ctx](const httplib::Request& req, httplib::Response& res) {
    const auto start = std::chrono::steady_clock::now();
    connections.Begin(req);
    const std::string& path = req.path;
    // The prefix ends in a slash, so "/debug/pprof" without one is answered 404 and only the exact
    // prefix gives the index.
    if (path.rfind(kProfilePrefix, 0) != 0) {
      res.status = 404;
      res.set_content("404 page not found", "text/plain");
    } else if (req.method != "GET") {
      res.status = 405;
      res.set_content("405 method not allowed", "text/plain");
    } else {
      const std::string name = path.substr(kProfilePrefix.size());
      if (name.empty()) {
        res.set_content(std::string(kIndex), "text/html; charset=utf-8");
      } else if (name == "cmdline") {
        res.status = 403;
        res.set_content(
            R"({"error":"Command line information is forbidden due to potential password exposure."})",
            "application/json; charset=utf-8");
      } else if (name == "heap") {
        res.set_content(Heap(), "text/xml; charset=utf-8");
      } else if (name == "goroutine" || name == "threadcreate") {
        res.set_content(Threads(), "text/plain; charset=utf-8");
      } else if (name == "symbol") {
        // Taken from the raw target, because httplib's parameter decoding turns '+', the separator
        // here, into a space.
        std::string query;
        if (size_t q = req.target.find('?'); q != std::string::npos) {
          query = req.target.substr(q + 1);
        }
        res.set_content(Symbols(query), "text/plain; charset=utf-8");
      } else if (name == "profile") {
        long seconds = 30;
        if (req.has_param("seconds")) {
          char* rest = nullptr;
          const std::string text = req.get_param_value("seconds");
          // "", "30x", "0" and "-5" are all answered 400; seconds is then set to 0 so that the
          // profile below is skipped.
          seconds = std::strtol(text.c_str(), &rest, 10);
          if (text.empty() || *rest != '\0' || seconds <= 0) {
            res.status = 400;
            res.set_content("invalid seconds parameter", "text/plain; charset=utf-8");
            seconds = 0;
          }
        }
        if (seconds > 0) {
          // A second request is refused at once instead of waiting out the first one's profile.
          std::unique_lock<std::mutex> lock(profile_mu, std::try_to_lock);
          if (!lock.owns_lock()) {
            res.status = 500;
            res.set_content("Could not enable CPU profiling: a profile is already running",
                            "text/plain; charset=utf-8");
          } else {
            res.set_content(
                ProfileCPU(std::chrono::seconds(seconds), [&srv_ctx] { return srv_ctx.Done(); }),
                "text/plain; charset=utf-8");
          }
        }
      } else if (name == "allocs" || name == "block" || name == "mutex" || name == "trace") {
        res.status = 501;
        res.set_content(name + " profile is not available: this process does not record it",
                        "text/plain; charset=utf-8");
      } else {
        res.status = 404;
        res.set_content("Unknown profile", "text/plain; charset=utf-8");
      }
    }
    logger.Debug()
        .CoreEvent()
        .Str("method", req.method)
        .Str("uri", req.target)
        .Int("status", res.status)
        .Dur("latency",
             std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start))
        .Str("clientIP", req.remote_addr)
        .Msg("Served profiling request.");
  };
  // The other methods are registered too, so that they reach handle and get its 405.
  srv_->Get(".*", handle);
  srv_->Post(".*", handle);
  srv_->Put(".*", handle);
  srv_->Delete(".*", handle);

  logger.Info().CoreEvent().Int("pprofPort", pprof_port_).Msg("Running pprof server.");
  // Binding happens before the thread starts, so a failure can be reported and returned from with
  // nothing to join. Port 0 lets the system choose, and port then holds its choice.
  int port = pprof_port_ == 0 ? srv_->bind_to_any_port("127.0.0.1")
                              : (srv_->bind_to_port("127.0.0.1", pprof_port_) ? pprof_port_ : -1);
  if (port <= 0) {
    base::Error err = base::Errorf("failed to listen on localhost:%d", pprof_port_);
    logger.Warn().Err(err).Msg("Pprof server failed to handle incoming requests.");
    cancel(base::New("Pprof server failed to handle incoming requests."));
    return;
  }
  bound_port_.store(port);
  logger.Info().Msgf(
      "Profiling pages are served at http://localhost:{}/debug/pprof/ ; a profiler reads "
      "http://localhost:{}/debug/pprof/profile?seconds=30 from the command line.",
      port, port);

  base::Mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  std::atomic<bool> returned{false};
  std::thread serve([&] {
    srv_->listen_after_bind();
    returned.store(true);
    // done changes under mu, so neither wait below can miss the notification.
    base::MutexLock lock(mu);
    done = true;
    cv.notify_all();
  });
  {
    base::MutexLock lock(mu);
    // Wakes on cancellation or when listening ends. Listening that ends while the context is live
    // is a failure, and it cancels the context.
    cv.wait(lock, srv_ctx.StopToken(), [&] { return done; });
    if (done && !srv_ctx.Done()) {
      logger.Warn()
          .Err(base::New("listener closed"))
          .Msg("Pprof server failed to handle incoming requests.");
      cancel(base::New("Pprof server failed to handle incoming requests."));
    }
  }
  // mu is released by now, as the serving thread needs it to set done.
  StopServer(*srv_, returned);
  connections.Shutdown(port);
  const auto limit = std::chrono::seconds(20);
  bool finished = false;
  {
    // The limit decides only which message is logged.
    base::MutexLock lock(mu);
    finished = cv.wait_for(lock, limit, [&] { return done; });
  }
  if (finished) {
    logger.Info().Msg("Pprof server has been shut down.");
  } else {
    logger.Warn()
        .Err(base::Errorf("Pprof server shutdown took more than %v",
                          std::chrono::duration_cast<base::Duration>(limit)))
        .Msg("Pprof server could not gracefully shut down.");
  }
  // Waits without a limit: the thread and the request handlers use locals of this function by
  // reference.
  serve.join();
}

}  // namespace tandry::webserver
