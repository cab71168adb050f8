/*
 * Compiles regular expressions with PCRE2 and searches strings with them, turning failures into
 * command errors. Validation and matching share one compile step backed by a per-thread cache, so
 * a pattern validated on a thread is usually ready when that thread matches with it. The caller's
 * RegexUse changes only the code and wording of compile errors, not how a pattern matches.
 */
#include "testcluster/query/regex.h"

// Must come before the include: it maps the unsuffixed pcre2_ names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <list>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "testcluster/core/errors.h"

namespace testcluster {
namespace {

// The Option and Expr codes serve kExpression; other uses report kBadValue for a bad flag and the
// Query code for a bad pattern. Execution failures share one code.
constexpr int32_t kLocationInvalidRegexOption = 51108;
constexpr int32_t kLocationInvalidRegexQuery = 51091;
constexpr int32_t kLocationInvalidRegexExpr = 51111;
constexpr int32_t kLocationRegexExecution = 51156;

// Enough for any honest pattern over a document's strings; a catastrophic one stops here.
constexpr uint32_t kMatchLimit = 200000;
constexpr uint32_t kDepthLimit = 5000;
// PCRE2 takes this limit in kibibytes, so the value is 16 MiB.
constexpr uint32_t kHeapLimitKiB = 16 * 1024;
constexpr size_t kCacheSize = 64;

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};

// Options are compared as written, so "im" and "mi" take separate entries.
struct Compiled {
  std::string pattern;
  std::string options;
  std::unique_ptr<pcre2_code, CodeDeleter> code;
};

std::string PcreMessage(int rc) {
  PCRE2_UCHAR buf[256];
  if (pcre2_get_error_message(rc, buf, sizeof buf) < 0) return fmt::format("error {}", rc);
  return reinterpret_cast<const char*>(buf);
}

// The pointer refers into this thread's cache and lasts until its entry is evicted, so use it
// before compiling other patterns.
base::Result<const Compiled*> Compile(std::string_view pattern, std::string_view options,
                                      RegexUse use) {
  thread_local std::list<Compiled> cache;  // most recently used first
  // Only successful compiles are stored, so a hit can skip the checks below, and use need not be
  // part of the key.
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->pattern == pattern && it->options == options) {
      // Splicing relinks the node without moving the entry, so the compiled code stays where it
      // is.
      cache.splice(cache.begin(), cache, it);
      return &cache.front();
    }
  }
  uint32_t flags = PCRE2_UTF;
  for (char c : options) {
    switch (c) {
      case 'i':
        flags |= PCRE2_CASELESS;
        break;
      case 'm':
        flags |= PCRE2_MULTILINE;
        break;
      case 's':
        flags |= PCRE2_DOTALL;
        break;
      case 'x':
        flags |= PCRE2_EXTENDED;
        break;
      case 'u':
        break;  // always UTF
      default:
        return base::Unexpected(
            CmdError(use == RegexUse::kExpression ? kLocationInvalidRegexOption : kBadValue,
                     use == RegexUse::kExpression
                         ? fmt::format("$regexMatch: invalid flag in regex options: {}", c)
                         : fmt::format("invalid flag in regex options: {}", c)));
    }
  }
  // The pattern is passed with its length, so PCRE2 itself would accept a null byte.
  if (pattern.find('\0') != std::string_view::npos) {
    return base::Unexpected(CmdError(
        use == RegexUse::kExpression ? kLocationInvalidRegexExpr : kLocationInvalidRegexQuery,
        "Regular expression cannot contain an embedded null byte"));
  }
  int rc = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   flags, &rc, &offset, nullptr);
  if (code == nullptr) {
    if (use == RegexUse::kExpression) {
      return base::Unexpected(CmdError(
          kLocationInvalidRegexExpr,
          fmt::format("Invalid Regex in $regexMatch: {} at offset {}", PcreMessage(rc), offset)));
    }
    return base::Unexpected(CmdError(
        kLocationInvalidRegexQuery,
        fmt::format("Regular expression is invalid: {} at offset {}", PcreMessage(rc), offset)));
  }
  // Evicting only after a successful compile keeps bad patterns from pushing out good ones.
  if (cache.size() >= kCacheSize) cache.pop_back();
  cache.push_front(Compiled{std::string(pattern), std::string(options),
                            std::unique_ptr<pcre2_code, CodeDeleter>(code)});
  return &cache.front();
}

}  // namespace

// The search is unanchored: "b" matches "abc".
base::Result<bool> RegexMatches(std::string_view pattern, std::string_view options,
                                std::string_view subject, RegexUse use) {
  base::Result<const Compiled*> c = Compile(pattern, options, use);
  if (!c) return base::Unexpected(c.error());
  // Built on a thread's first match and reused, so the limits are set once per thread.
  thread_local std::unique_ptr<pcre2_match_context, void (*)(pcre2_match_context*)> ctx = [] {
    pcre2_match_context* m = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(m, kMatchLimit);
    pcre2_set_depth_limit(m, kDepthLimit);
    pcre2_set_heap_limit(m, kHeapLimitKiB);
    return std::unique_ptr<pcre2_match_context, void (*)(pcre2_match_context*)>(
        m, pcre2_match_context_free);
  }();
  pcre2_match_data* md = pcre2_match_data_create_from_pattern((*c)->code.get(), nullptr);
  int rc = pcre2_match((*c)->code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                       subject.size(), 0, 0, md, ctx.get());
  // Freed before rc is examined, so no return path below leaks it.
  pcre2_match_data_free(md);
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  // Reached limits and subjects that are not valid UTF-8 end here as errors, not as a plain false.
  return base::Unexpected(CmdError(
      kLocationRegexExecution,
      fmt::format("Error occurred while executing the regular expression. Result code: {} ({})", rc,
                  PcreMessage(rc))));
}

base::Error ValidateRegex(std::string_view pattern, std::string_view options, RegexUse use) {
  base::Result<const Compiled*> c = Compile(pattern, options, use);
  if (!c) return c.error();
  return nullptr;
}

}  // namespace testcluster
