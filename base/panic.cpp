#include "base/panic.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace base {
namespace {

std::atomic<FatalHandler> g_handler{nullptr};

void RunHandler(std::string_view message, int status) {
  if (FatalHandler handler = g_handler.load(std::memory_order_acquire)) handler(message, status);
}

}  // namespace

void Panic(const std::string& message) {
  RunHandler(message, kPanicStatus);
  std::fprintf(stderr, "panic: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

void FatalExit(int status, std::string_view message) {
  RunHandler(message, status);
  // Other threads are still running: destroying the statics under them (std::exit) is a
  // use-after-free. Only the standard streams are flushed and the at_quick_exit handlers run.
  std::fflush(nullptr);
  std::quick_exit(status);
}

FatalHandler SetFatalHandlerForTest(FatalHandler handler) {
  return g_handler.exchange(handler, std::memory_order_acq_rel);
}

}  // namespace base
