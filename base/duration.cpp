#include "base/duration.h"

#include <limits>

namespace base {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// Writes the fraction v / 10^prec (".125") in front of *w, without trailing zeros and without the
// point when the fraction is zero; returns the integer part.
uint64_t PutFrac(char* buf, int& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void PutInt(char* buf, int& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// Duration error texts quote their input more simply than Quote does: every byte below space or
// past ASCII becomes \xNN, and only " and \ get a backslash.
std::string QuoteForDuration(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<uint8_t>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

Error InvalidDuration(std::string_view orig) {
  return New("time: invalid duration " + QuoteForDuration(orig));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

uint64_t UnitValue(std::string_view u) {
  if (u == "ns") return kNanosecond;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return 0;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest text is "-2562047h47m16.854775808s".
  char buf[32];
  int w = sizeof(buf);
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Unsigned negation keeps the most negative value representable.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < kSecond) {
    // Below a second one smaller unit with a fraction reads best: "1.2ms".
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < kMicrosecond) {
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 micro sign, 0xC2 0xB5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = PutFrac(buf, w, u, prec);
    PutInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = PutFrac(buf, w, u, 9);
    PutInt(buf, w, u % 60);  // seconds
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      PutInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        PutInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, buf + sizeof(buf));
}

Result<Duration> ParseDuration(std::string_view s) {
  // Grammar: [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+
  const std::string_view orig = s;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Unexpected(InvalidDuration(orig));
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Unexpected(InvalidDuration(orig));
    // The integer part; more than 2^63 cannot be a duration in any unit.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (v > kTwo63 / 10) return Unexpected(InvalidDuration(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kTwo63) return Unexpected(InvalidDuration(orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction: digits past what 63 bits hold add no precision and are skipped.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kTwo63 - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kTwo63) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Unexpected(InvalidDuration(orig));  // ".s" or "-.s"
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) ++k;
    if (k == 0) return Unexpected(New("time: missing unit in duration " + QuoteForDuration(orig)));
    const std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    const uint64_t unit = UnitValue(unit_text);
    if (unit == 0) {
      return Unexpected(New("time: unknown unit " + QuoteForDuration(unit_text) + " in duration " +
                            QuoteForDuration(orig)));
    }
    if (v > kTwo63 / unit) return Unexpected(InvalidDuration(orig));
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond (at most 3.6e12 ns).
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwo63) return Unexpected(InvalidDuration(orig));
    }
    // Both terms are at most 2^63, so the sum can reach 2^64 and wrap to zero: check first.
    if (v > kTwo63 - d) return Unexpected(InvalidDuration(orig));
    d += v;
  }
  if (neg) return Duration(static_cast<int64_t>(uint64_t{0} - d));
  if (d > kTwo63 - 1) return Unexpected(InvalidDuration(orig));
  return Duration(static_cast<int64_t>(d));
}

Duration SaturatingAdd(Duration a, Duration b) {
  int64_t out;
  if (__builtin_add_overflow(a.count(), b.count(), &out)) {
    return b.count() > 0 ? Duration::max() : Duration::min();
  }
  return Duration(out);
}

Duration SaturatingMul(Duration d, int64_t n) {
  int64_t out;
  if (__builtin_mul_overflow(d.count(), n, &out)) {
    return (d.count() < 0) == (n < 0) ? Duration::max() : Duration::min();
  }
  return Duration(out);
}

}  // namespace base
