#include "tandry-cmd/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

#include "quarro-go/sharederrors/caught_signal_error.h"

namespace tandry::cmd {
namespace {

sigset_t caughtSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGPIPE);
  return set;
}

}  // namespace

void BlockProcessSignals() {
  sigset_t set = caughtSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalTask::SignalTask(base::CancelFunc cancel_root)
    : cancel_root_(std::move(cancel_root)), thread_([this](std::stop_token stop) { Run(stop); }) {}

SignalTask::~SignalTask() { Stop(); }

void SignalTask::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SignalTask::Run(std::stop_token stop) {
  const sigset_t set = caughtSignals();
  bool stopping = false;
  // A short wait so that Stop ends the task promptly; the signals themselves stay pending in the
  // kernel between waits, so none is lost.
  const timespec wait{.tv_sec = 0, .tv_nsec = 100'000'000};
  while (!stop.stop_requested()) {
    siginfo_t info;
    int sig = sigtimedwait(&set, &info, &wait);
    if (sig < 0) continue;  // EAGAIN (timeout) or EINTR
    if (sig == SIGPIPE) continue;
    if (!stopping) {
      stopping = true;
      cancel_root_(quarrogo::sharederrors::NewCaughtSignalError(sig));
    }
    // Later stop signals are taken and dropped.
  }
}

}  // namespace tandry::cmd
