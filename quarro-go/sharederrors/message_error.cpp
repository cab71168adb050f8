/*
 * Builds plain and wrapping errors and records the stack in their factory functions. A wrapper
 * composes its text on demand by asking the inner error for its own, so a chain of wrappers reads
 * from the outermost message inward.
 */
#include "quarro-go/sharederrors/message_error.h"

#include <utility>

#include "base/panic.h"

namespace quarrogo::sharederrors {

MessageError::MessageError(std::string message, CallStack stack)
    : message_(std::move(message)), stack_(std::move(stack)) {}

MessageWrapper::MessageWrapper(std::string message, base::Error inner, CallStack stack)
    : message_(std::move(message)), inner_(std::move(inner)), stack_(std::move(stack)) {
  // Message() uses inner_ unchecked, so a null one must stop here; WrapWithMessage returns before
  // reaching this.
  if (!inner_) base::Panic("MessageWrapper needs an inner error");
}

std::string MessageWrapper::Message() const {
  std::string text = message_;
  text += ": ";
  text += inner_.Message();
  return text;
}

// Both constructors skip their own frame so the stack starts at the code that reported the failure.
base::Error NewMessageError(std::string message) {
  return base::MakeError<MessageError>(std::move(message), CallStack::Capture(1));
}

base::Error WrapWithMessage(const base::Error& inner, std::string message) {
  if (!inner) return nullptr;
  return base::MakeError<MessageWrapper>(std::move(message), inner, CallStack::Capture(1));
}

}  // namespace quarrogo::sharederrors
