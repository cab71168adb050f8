// Test support for the fatal path (base/panic.h): while a FatalThrowsForTest lives, Panic and
// FatalExit throw a FatalCallForTest instead of ending the process, so a test asserts on the
// message as on any other result. Only for code that reaches the path through functions that may
// throw: a fatal call inside a noexcept function or a destructor still ends the process (keep a
// death test there). The handler is process-wide; use it from one test thread at a time.
//
//   EXPECT_THAT(base::PanicMessageForTest([&] { (void)doc.Index(9); }),
//               testing::Optional(testing::HasSubstr("out of bounds")));

#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/panic.h"

namespace base {

// One call of the fatal path: its message and status (kPanicStatus for Panic).
class FatalCallForTest final : public std::exception {
 public:
  FatalCallForTest(std::string message, int status)
      : message_(std::move(message)), status_(status) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  int status() const { return status_; }

 private:
  std::string message_;
  int status_;
};

// Installs the throwing handler for its lifetime and restores the previous one after.
class FatalThrowsForTest {
 public:
  FatalThrowsForTest() : previous_(SetFatalHandlerForTest(&Throw)) {}
  ~FatalThrowsForTest() { SetFatalHandlerForTest(previous_); }
  FatalThrowsForTest(const FatalThrowsForTest&) = delete;
  FatalThrowsForTest& operator=(const FatalThrowsForTest&) = delete;

 private:
  static void Throw(std::string_view message, int status) {
    throw FatalCallForTest(std::string(message), status);
  }
  FatalHandler previous_;
};

// Runs fn with the throwing handler installed: the fatal call it made, or nothing when it
// returned normally.
template <class Fn>
std::optional<FatalCallForTest> CatchFatalForTest(Fn&& fn) {
  FatalThrowsForTest throws;
  try {
    std::forward<Fn>(fn)();
  } catch (const FatalCallForTest& call) {
    return call;
  }
  return std::nullopt;
}

// The message of the Panic that fn made, or nothing when fn returned normally. A FatalExit
// counts as well; its message is prefixed with "exit <status>: ".
template <class Fn>
std::optional<std::string> PanicMessageForTest(Fn&& fn) {
  std::optional<FatalCallForTest> call = CatchFatalForTest(std::forward<Fn>(fn));
  if (!call) return std::nullopt;
  if (call->status() == kPanicStatus) return call->message();
  return "exit " + std::to_string(call->status()) + ": " + call->message();
}

}  // namespace base
