// Round trips through the text conversions: quoting and unquoting, integers in every base, floats
// in every format at the shortest precision, and durations. The input is used whole as text for
// each parser; its first bytes also pick a base and bit size, and its first eight bytes read as a
// double and as a duration give values to format. Nothing may crash, and every value a parser
// accepts must format and parse back to itself.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/strconv.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void CheckQuoting(std::string_view text) {
  const auto back = base::Unquote(base::Quote(text));
  Check(back && *back == text);
  const auto ascii = base::Unquote(base::QuoteToASCII(text));
  Check(ascii && *ascii == text);
  if (base::CanBackquote(text)) {
    const auto raw = base::Unquote("`" + std::string(text) + "`");
    Check(raw && *raw == text);
  }
  // Whatever Unquote accepts is a text that quotes and unquotes back to itself.
  if (const auto unquoted = base::Unquote(text)) {
    const auto again = base::Unquote(base::Quote(*unquoted));
    Check(again && *again == *unquoted);
  }
}

void CheckIntegers(std::string_view text, uint8_t selector) {
  constexpr int kBases[] = {0, 2, 8, 10, 16, 36, 7, 0};
  constexpr int kBits[] = {0, 8, 16, 32, 64, 1, 63, 0};
  const int base = kBases[selector & 7];
  const int bits = kBits[(selector >> 3) & 7];
  const int out_base = base == 0 ? 10 : base;
  if (const auto v = base::ParseInt(text, base, bits)) {
    const auto back = base::ParseInt(base::FormatInt(*v, out_base), out_base, bits);
    Check(back && *back == *v);
  } else {
    Check(!v.error().Message().empty());
  }
  if (const auto v = base::ParseInt(text, base, bits); v && bits == 0) {
    // Every base writes the value so that it reads back.
    const auto b = 2 + (selector % 35);
    const auto back = base::ParseInt(base::FormatInt(*v, b), b, 64);
    Check(back && *back == *v);
  }
  if (const auto v = base::ParseUint(text, base, bits)) {
    const auto back = base::ParseUint(base::FormatUint(*v, out_base), out_base, bits);
    Check(back && *back == *v);
  }
}

// The shortest text of every format reads back as the same value of the same width.
void CheckShortestFloat(double v, int bits) {
  for (char fmt : {'e', 'E', 'f', 'g', 'G'}) {
    const std::string text = base::FormatFloat(v, fmt, -1, bits);
    const auto back = base::ParseFloat(text, bits);
    Check(back.has_value());
    if (v != v) {
      Check(*back != *back);
    } else {
      Check(SameBits(*back, v));
    }
  }
}

void CheckFloats(std::string_view text, const uint8_t* data, size_t size) {
  if (const auto v = base::ParseFloat(text, 64)) CheckShortestFloat(*v, 64);
  if (const auto v = base::ParseFloat(text, 32)) CheckShortestFloat(*v, 32);
  if (size < 8) return;
  double raw;
  std::memcpy(&raw, data, sizeof raw);
  CheckShortestFloat(raw, 64);
  CheckShortestFloat(static_cast<double>(static_cast<float>(raw)), 32);
  // Fixed precisions only need to produce text; the ninth byte picks one up to 40 digits.
  const int prec = size > 8 ? data[8] % 41 : 6;
  for (char fmt : {'e', 'f', 'g'}) (void)base::FormatFloat(raw, fmt, prec, 64);
}

void CheckDurations(std::string_view text, const uint8_t* data, size_t size) {
  if (const auto d = base::ParseDuration(text)) {
    const std::string formatted = base::FormatDuration(*d);
    const auto back = base::ParseDuration(formatted);
    Check(back && *back == *d);
    Check(base::FormatDuration(*back) == formatted);
  }
  if (size < 8) return;
  int64_t ns;
  std::memcpy(&ns, data, sizeof ns);
  const auto back = base::ParseDuration(base::FormatDuration(base::Duration(ns)));
  Check(back && back->count() == ns);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckQuoting(text);
  CheckIntegers(text, size > 0 ? data[0] : 0);
  if (size > 0) CheckIntegers(text.substr(1), data[0]);
  CheckFloats(text, data, size);
  CheckDurations(text, data, size);
  (void)base::ParseBool(text);
  return 0;
}
