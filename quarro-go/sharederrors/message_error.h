// The two plain error kinds under every labeled error: a message error (a fixed text) and a message
// wrapper (a message in front of an inner error, "message: inner text"). Both record the call stack
// where they were made, which the log renderer prints.
//
// Thread-safety: both kinds are immutable; share and read them from any thread.
//
//   base::Error err = sharederrors::NewMessageError("no shards found");
//   base::Error wrapped = sharederrors::WrapWithMessage(err, "listing shards");  // "listing
//   shards: no shards found" base::RootCause(wrapped) == err;                                  //
//   true

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quarro-go/sharederrors/call_stack.h"

namespace quarrogo::sharederrors {

// Implemented by every error that recorded the stack it was made on.
class StackTracer {
 public:
  virtual ~StackTracer() = default;
  // The stack recorded at creation; lives as long as the error does.
  virtual const CallStack& StackTrace() const = 0;
};

// A fixed text, wrapping nothing. It ends a root-cause walk.
class MessageError final : public base::ErrorImpl, public StackTracer {
 public:
  MessageError(std::string message, CallStack stack);

  std::string Message() const override { return message_; }
  std::string_view TypeName() const override { return "quarrogo::sharederrors::MessageError"; }
  const CallStack& StackTrace() const override { return stack_; }

 private:
  const std::string message_;
  const CallStack stack_;
};

// "message: inner text". Unwraps to the inner error and names it as its cause.
class MessageWrapper final : public base::ErrorImpl, public StackTracer {
 public:
  // REQUIRES: inner is non-null.
  MessageWrapper(std::string message, base::Error inner, CallStack stack);

  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override { return {inner_}; }
  base::Error Cause() const override { return inner_; }
  std::string_view TypeName() const override { return "quarrogo::sharederrors::MessageWrapper"; }
  const CallStack& StackTrace() const override { return stack_; }

  // The message alone, without the inner error's text.
  const std::string& WrapMessage() const { return message_; }

 private:
  const std::string message_;
  const base::Error inner_;
  const CallStack stack_;
};

// A message error with the caller's stack.
base::Error NewMessageError(std::string message);

// A message wrapper of inner with the caller's stack; null when inner is null.
base::Error WrapWithMessage(const base::Error& inner, std::string message);

}  // namespace quarrogo::sharederrors
