// Helpers that the expression evaluator and its scalar operators share; not part of this
// library's interface. Operands are read through pointers, null for a missing value.

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "testcluster/core/errors.h"
#include "testcluster/core/value.h"

namespace testcluster::expression_internal {

using Opt = std::optional<Value>;
using Res = base::Result<Opt>;

inline constexpr int32_t kConversionFailure = 241;

inline std::unexpected<base::Error> Fail(int32_t code, std::string msg) {
  return base::Unexpected(CmdError(code, std::move(msg)));
}

inline std::string_view TypeOf(const Value* v) { return v ? TypeName(v->type) : "missing"; }
inline bool Nullish(const Value* v) {
  return !v || v->type == Type::kNull || v->type == Type::kUndefined;
}
inline bool Nullish(const Opt& v) { return Nullish(v ? &*v : nullptr); }
inline Res Some(Value v) { return Opt(std::move(v)); }
inline Res Null() { return Opt(Value::Null()); }

// Counts the code points of valid UTF-8 (continuation bytes do not start one).
inline size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
  return n;
}

// The byte offset of code point cp in s (s.size() past the end).
inline size_t ByteOfCodePoint(std::string_view s, size_t cp) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<uint8_t>(s[i]) & 0xC0) != 0x80) {
      if (seen == cp) return i;
      ++seen;
    }
  }
  return s.size();
}

}  // namespace testcluster::expression_internal
