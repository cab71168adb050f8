// DecodeError: a decoding failure with the path of document keys (and array positions) that lead
// to the failing value, built from the inside out as the error travels up through nested record,
// document, array and map decoders. Immutable, like every error.
//
//   error decoding key a.2.b: cannot decode string into an integer type

#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quarro::bson {

class DecodeError final : public base::ErrorImpl {
 public:
  // `keys` innermost first.
  DecodeError(std::vector<std::string> keys, base::Error wrapped)
      : keys_(std::move(keys)), wrapped_(std::move(wrapped)) {}

  // "error decoding key " + the keys outermost first joined with "." + ": " + the wrapped text.
  std::string Message() const override;
  std::string_view TypeName() const override { return "quarro::bson::DecodeError"; }
  std::vector<base::Error> Unwrap() const override { return {wrapped_}; }

  // The keys, outermost first (a new list).
  std::vector<std::string> Keys() const;
  const base::Error& Wrapped() const { return wrapped_; }
  // The keys innermost first, as NewDecodeError extends them.
  const std::vector<std::string>& keys_for_extension() const { return keys_; }

 private:
  std::vector<std::string> keys_;  // innermost first
  base::Error wrapped_;
};

// `err` with `key` added to its path: when `err` is, or wraps at any depth, a DecodeError, that
// error with the key appended outermost (any wrapper around it is dropped); otherwise a new
// DecodeError for `key` wrapping `err`.
[[nodiscard]] base::Error NewDecodeError(std::string_view key, const base::Error& err);

}  // namespace quarro::bson
