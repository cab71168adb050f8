// DecodeError: a decoding failure with the path of keys (document keys, list positions in decimal)
// that led to the failing value, so a failure three levels down reads "error decoding key a.3.b:
// ...". Built from the inside out by newDecodeError as the error travels up through the record,
// map, list and document decoders. Immutable once made, like every error.

#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace legacybson::bsoncodec {

class DecodeError final : public base::ErrorImpl {
 public:
  // `keys` innermost first.
  DecodeError(std::vector<std::string> keys, base::Error wrapped)
      : keys_(std::move(keys)), wrapped_(std::move(wrapped)) {}

  // "error decoding key %s: %v": the keys outermost first joined with ".", the wrapped text.
  std::string Message() const override;
  std::string_view TypeName() const override { return "bsoncodec.DecodeError"; }
  std::vector<base::Error> Unwrap() const override { return {wrapped_}; }

  // A new list of the keys, outermost first.
  std::vector<std::string> Keys() const;
  const base::Error& Wrapped() const { return wrapped_; }

 private:
  friend base::Error newDecodeError(std::string_view key, const base::Error& err);
  std::vector<std::string> keys_;  // innermost first
  base::Error wrapped_;
};

// `err` with `key` added outermost: when err is, or wraps anywhere in its chain, a DecodeError,
// that error's path grows by the key and any wrapper around it is dropped; otherwise a new
// DecodeError for the key wrapping err. Errors are immutable here, so the longer path is a new
// error value rather than the old one changed in place; callers see the same text and keys.
[[nodiscard]] base::Error newDecodeError(std::string_view key, const base::Error& err);

}  // namespace legacybson::bsoncodec
