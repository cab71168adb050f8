// Regular expressions as queries and expressions use them, over PCRE2 in UTF mode, with the
// server's option letters (i, m, s, x, u). Matching is bounded by a match limit and a depth limit,
// so a pattern that backtracks without end fails instead of hanging. Compiled patterns are cached
// per thread; safe from any thread.

#pragma once

#include <string_view>

#include "base/error.h"

namespace testcluster {

// Where a regex is used: the query operator and the expression report the server's own codes.
enum class RegexUse { kQuery, kExpression };

// Whether subject matches pattern with options. Errors: an unknown option letter, a pattern PCRE2
// refuses, and a match that runs past its limits.
[[nodiscard]] base::Result<bool> RegexMatches(std::string_view pattern, std::string_view options,
                                              std::string_view subject, RegexUse use);

// Checks pattern and options without matching.
[[nodiscard]] base::Error ValidateRegex(std::string_view pattern, std::string_view options,
                                        RegexUse use);

}  // namespace testcluster
