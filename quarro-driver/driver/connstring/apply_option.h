// Not part of this library's interface: the parser's option table and the key folding the
// redactor shares. Pure functions over the record being built; callable from any thread.

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quarro-driver/driver/connstring/connstring.h"

namespace quarro::connstring::internal_connstring {

// What the parser remembers across options.
struct OptionState {
  bool srv = false;               // the seed-list form
  std::optional<bool> tls_first;  // SSL after the first tls/ssl option
};

// Applies one option. `lower_key` is the decoded key lower-cased, `key` the decoded key as
// written (for messages), `value` the decoded value. `*known` is set to whether the table knows
// the key; unknown keys are not an error.
[[nodiscard]] base::Error ApplyOption(ConnString& cs, OptionState& state,
                                      std::string_view lower_key, std::string_view key,
                                      const std::string& value, bool* known);

std::string ToLower(std::string_view s);

}  // namespace quarro::connstring::internal_connstring
