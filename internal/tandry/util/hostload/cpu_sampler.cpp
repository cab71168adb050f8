/*
 * Keeps a CPU percentage up to date by reading the stat file on a timer and comparing each reading
 * with the one before. The constructor takes the first reading and arms the timer; each Tick
 * stores its result and arms the next. Readers, ticks and the destructor share State under mu,
 * while the file is read outside the lock.
 */
#include "internal/tandry/util/hostload/cpu_sampler.h"

#include <cassert>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/format.h"
#include "base/thread_annotations.h"

namespace tandry::util::hostload {
namespace {

base::Result<CPUTimes> ReadCPUTimes(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected(base::Errorf("open %s: cannot read the file", path));
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseProcStat(ss.str());
}

}  // namespace

struct CPUSampler::State {
  base::Clock* clock = nullptr;
  base::Duration interval{};
  std::string path;

  base::Mutex mu;
  bool stopped GUARDED_BY(mu) = false;
  std::optional<CPUTimes> previous GUARDED_BY(mu);  // the reading the current interval began at
  std::optional<base::Result<double>> last GUARDED_BY(mu);
  base::TimerHandle timer GUARDED_BY(mu);

  // The callback holds a weak pointer, so a pending timer does not keep State alive, and one that
  // fires after State is gone does nothing.
  void Schedule(const std::shared_ptr<State>& self) REQUIRES(mu) {
    std::weak_ptr<State> weak = self;
    timer = clock->AfterFunc(interval, [weak] {
      if (std::shared_ptr<State> s = weak.lock()) s->Tick(s);
    });
  }

  void Tick(const std::shared_ptr<State>& self) {
    base::Result<CPUTimes> now = ReadCPUTimes(path);
    base::MutexLock lock(mu);
    // A Tick that was already reading when the destructor ran ends here, storing nothing and
    // arming no new timer.
    if (stopped) return;
    if (!now) {
      last = std::unexpected(now.error());
      // Without a baseline the next good reading only starts an interval, so the error stays in
      // last until the one after it. With a 1 s interval, a failure at 4 s and good readings from
      // 5 s on give a percentage again at 6 s.
      previous.reset();
    } else {
      if (previous) last = CPUPercentBetween(*previous, *now);
      previous = *now;
    }
    Schedule(self);
  }
};

CPUSampler::CPUSampler(base::Clock& clock, base::Duration interval, const std::string& path)
    : state_(std::make_shared<State>()) {
  assert(interval > base::Duration::zero());
  state_->clock = &clock;
  state_->interval = interval;
  state_->path = path;
  base::Result<CPUTimes> first = ReadCPUTimes(path);
  base::MutexLock lock(state_->mu);
  if (first) {
    state_->previous = *first;
  } else {
    state_->last = std::unexpected(first.error());
  }
  state_->Schedule(state_);
}

CPUSampler::~CPUSampler() {
  // The handle is moved out so that Stop runs without holding mu, which a running Tick needs.
  base::TimerHandle timer;
  {
    base::MutexLock lock(state_->mu);
    state_->stopped = true;
    timer = std::move(state_->timer);
  }
  (void)timer.Stop();
}

base::Result<double> CPUSampler::Last() const {
  std::optional<CPUTimes> since;
  {
    base::MutexLock lock(state_->mu);
    if (state_->last) return *state_->last;
    since = state_->previous;
  }
  base::Result<CPUTimes> now = ReadCPUTimes(state_->path);
  if (!now) return std::unexpected(now.error());
  return since ? CPUPercentBetween(*since, *now) : 0.0;
}

}  // namespace tandry::util::hostload
