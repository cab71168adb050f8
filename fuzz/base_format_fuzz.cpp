// Uses the input as a format string over a fixed set of arguments of every kind the formatter
// prints (numbers, text, bytes, errors, durations, lists, optionals, pointers, a type with
// String()), and over none at all: every verb, flag, width, precision and argument index it can
// spell must give some text (possibly "%!..." complaints) without crashing or allocating without
// bound.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/format.h"

namespace {

struct Named {
  std::string String() const { return "named"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view format(reinterpret_cast<const char*>(data), size);
  static const base::Error kCause = base::New("cause");
  static const base::Error kNoError;
  static const std::vector<int> kList = {1, -2, 3};
  static const std::vector<uint8_t> kBytes = {0x00, 0x7f, 0xff, 'a'};
  static const std::vector<std::string> kTexts = {"a b", "\"q\""};
  static const std::optional<int> kSome = 5;
  static const std::optional<std::string> kNone;
  static const Named kNamed;
  static const int kTarget = 0;

  (void)base::Sprintf(format);
  (void)base::Sprintf(format, 42, -7, "text", 3.5, true, kCause, base::Duration(1500000000), kList,
                      nullptr, uint64_t{18446744073709551615u}, kSome, kBytes, kNamed, kNone,
                      &kTarget, kTexts, -0.0f, int8_t{-128}, 'x', U'\u00e9', kNoError,
                      std::string_view("\xff\xfe"), 1e300, std::chrono::seconds(-3));
  const base::Error err = base::Errorf(format, kCause, "x", 1, kCause, kNoError);
  if (err == nullptr) std::abort();
  (void)err.Message();
  return 0;
}
