/*
 * Turns the call stack carried by an error into the value of a log field. MarshalStack looks for a
 * recorded stack and makes one string map per frame, and ShortFunctionName trims each function
 * name for it. Nothing is shared between calls.
 */
#include "shared/logger/stack.h"

#include <map>
#include <vector>

#include "quarro-go/sharederrors/message_error.h"

namespace shared::logger {

std::string ShortFunctionName(std::string_view demangled) {
  std::string name(demangled);
  constexpr std::string_view kAnonymous = "(anonymous namespace)::";
  for (std::size_t at; (at = name.find(kAnonymous)) != std::string::npos;) {
    name.erase(at, kAnonymous.size());
  }
  // The parameter list starts at the first "(" outside template arguments; the name proper after
  // the last "::" before it, again outside template arguments.
  int angle = 0;
  std::size_t end = name.size();
  std::size_t start = 0;
  // For "ns::F<a::B>(int)" start becomes 4 and end 11, which gives "F<a::B>": the "::" inside the
  // angle brackets is passed over because angle is 1 there.
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<') {
      ++angle;
    } else if (c == '>') {
      if (angle > 0) --angle;
    } else if (angle == 0 && c == '(' && i > 0) {
      end = i;
      break;
    } else if (angle == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      start = i + 2;
      ++i;
    }
  }
  // With nothing left between the two marks, the whole name is more useful than an empty one.
  if (start >= end) return name;
  return name.substr(start, end - start);
}

eventlog::Value MarshalStack(const base::Error& err) {
  const auto* tracer = base::As<quarrogo::sharederrors::StackTracer>(err);
  if (tracer == nullptr || tracer->StackTrace().empty()) return eventlog::Value();
  std::vector<std::map<std::string, std::string>> frames;
  for (const quarrogo::sharederrors::StackFrame& frame : tracer->StackTrace().Frames()) {
    frames.push_back({{"func", ShortFunctionName(frame.function)},
                      {"line", std::to_string(frame.line)},
                      {"source", frame.file}});
  }
  return eventlog::Value(std::move(frames));
}

}  // namespace shared::logger
