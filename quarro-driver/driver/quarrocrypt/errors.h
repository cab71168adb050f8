// The error of the client-side encryption layer: a code and a message. This library carries no
// encryption engine, so nothing below the client API produces one; the client's error boundary
// still recognises it, and a client asked for automatic encryption fails with
// kNotSupportedMessage.
//
// Thread-safety: an error is immutable once built.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarro::quarrocrypt {

// What a client asked for automatic encryption is told.
inline constexpr std::string_view kNotSupportedMessage =
    "client-side encryption not enabled. add the cse build tag to support";

class Error final : public base::ErrorImpl {
 public:
  Error(int32_t code, std::string message) : code(code), message(std::move(message)) {}

  const int32_t code;
  const std::string message;

  // Without an encryption engine every such error means the engine is missing.
  std::string Message() const override { return std::string(kNotSupportedMessage); }
  std::string_view TypeName() const override { return "quarro::quarrocrypt::Error"; }
};

}  // namespace quarro::quarrocrypt
