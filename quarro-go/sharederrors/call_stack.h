// The call stack recorded when an error is made, so the log renderer can show where a failure was
// first reported. Capturing is cheap (raw return addresses); names are resolved only when Frames()
// is called, typically once, while a log line is written.
//
// Thread-safety: a CallStack is immutable after capture; copies may be read from any thread.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarrogo::sharederrors {

// One frame of a recorded stack. `function` is the demangled function name when the binary exports
// its symbols (linked with -rdynamic), otherwise the frame's address in hexadecimal; `file` is the
// object file that holds the code (the executable or a shared library) and `line` is 0, since no
// line tables are read at run time.
struct StackFrame {
  std::string function;
  std::string file;
  int line = 0;
};

class CallStack {
 public:
  // Records the caller's stack, leaving out `skip` innermost frames besides Capture's own.
  static CallStack Capture(int skip = 0);

  CallStack() = default;

  // The frames, innermost first, resolved now.
  std::vector<StackFrame> Frames() const;

  bool empty() const { return addresses_.empty(); }
  std::size_t size() const { return addresses_.size(); }

 private:
  std::vector<uintptr_t> addresses_;
};

}  // namespace quarrogo::sharederrors
