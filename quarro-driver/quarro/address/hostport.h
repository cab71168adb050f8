// Splitting "host:port" texts by the standard rules: the port follows the last colon and an IPv6
// literal must sit in square brackets ("[::1]:27017"). Used by addresses, connection strings and
// seed lists. Pure functions; callable from any thread.

#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarro::address {

// Reasons a split can fail; `AddrError::Reason()` is one of these.
inline constexpr std::string_view kMissingPort = "missing port in address";
inline constexpr std::string_view kTooManyColons = "too many colons in address";
inline constexpr std::string_view kMissingBracket = "missing ']' in address";
inline constexpr std::string_view kUnexpectedOpenBracket = "unexpected '[' in address";
inline constexpr std::string_view kUnexpectedCloseBracket = "unexpected ']' in address";

// A text that cannot be split: "address <text>: <reason>".
class AddrError final : public base::ErrorImpl {
 public:
  AddrError(std::string reason, std::string addr)
      : reason_(std::move(reason)), addr_(std::move(addr)) {}
  std::string Message() const override { return "address " + addr_ + ": " + reason_; }
  std::string_view TypeName() const override { return "quarro::address::AddrError"; }
  const std::string& Reason() const { return reason_; }
  const std::string& Addr() const { return addr_; }

 private:
  std::string reason_;
  std::string addr_;
};

struct HostPort {
  std::string host;  // brackets of an IPv6 literal removed
  std::string port;  // may be empty ("host:")
};

// Splits `text` into host and port. A text without a port fails with reason kMissingPort.
[[nodiscard]] base::Result<HostPort> SplitHostPort(std::string_view text);

// True when err is an AddrError whose reason is kMissingPort.
bool IsMissingPort(const base::Error& err);

}  // namespace quarro::address
