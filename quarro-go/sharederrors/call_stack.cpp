/*
 * Captures raw return addresses with backtrace and leaves symbol lookup to a separate, later step.
 * Capture keeps the addresses in the CallStack; Frames asks the dynamic linker about each one and
 * demangles the names it gets. Nothing resolved is stored, so each call of Frames repeats the
 * lookup.
 */
#include "quarro-go/sharederrors/call_stack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>

#include <fmt/format.h>

namespace quarrogo::sharederrors {
namespace {

// Deep enough for any real call path of the program; deeper frames are dropped, not the top ones.
constexpr int kMaxFrames = 64;

// __cxa_demangle returns a malloc'ed buffer, hence the copy and the free; a name it cannot
// demangle comes back unchanged.
std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string result(out);
  std::free(out);
  return result;
}

}  // namespace

CallStack CallStack::Capture(int skip) {
  void* raw[kMaxFrames];
  int n = backtrace(raw, kMaxFrames);
  CallStack stack;
  // Frame 0 is Capture itself.
  for (int i = 1 + (skip > 0 ? skip : 0); i < n; ++i) {
    // With skip 1 the first address kept is raw[2]; a skip past the depth leaves the stack empty.
    stack.addresses_.push_back(reinterpret_cast<uintptr_t>(raw[i]));
  }
  return stack;
}

std::vector<StackFrame> CallStack::Frames() const {
  std::vector<StackFrame> frames;
  frames.reserve(addresses_.size());
  for (uintptr_t address : addresses_) {
    StackFrame frame;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(address), &info) != 0) {
      if (info.dli_sname != nullptr) frame.function = Demangle(info.dli_sname);
      if (info.dli_fname != nullptr) frame.file = info.dli_fname;
    }
    if (frame.function.empty()) frame.function = fmt::format("{:#x}", address);
    frames.push_back(std::move(frame));
  }
  return frames;
}

}  // namespace quarrogo::sharederrors
