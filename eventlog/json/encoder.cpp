/*
 * Appends the JSON text of keys, scalars, times, addresses and lists to the end of a caller's
 * string, reading back no more of it than its last byte or its size. Free text goes through
 * AppendString, integers through AppendIntegral and floats through AppendFloat, while hex and IP
 * text holds nothing that needs escaping and gets its quotes directly. The list functions add
 * brackets and commas around those same rules. No state is kept between calls, so the caller's
 * order of calls alone shapes the document: open an object, alternate AppendKey with one value,
 * close it.
 */
#include "eventlog/json/encoder.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/bytes.h"
#include "base/json_string.h"
#include "base/strconv.h"
#include "eventlog/json/time_layout.h"

namespace eventlog::json {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The longest 64-bit text, such as -9223372036854775808, has 20 characters, so to_chars cannot run
// out of the 24 bytes and its error code is not checked.
template <class T>
void AppendIntegral(std::string& dst, T v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  dst.append(buf, static_cast<size_t>(res.ptr - buf));
}

// fn must itself append one element to the same dst. The comma goes before each element but the
// first, so an empty span yields [].
template <class T, class Fn>
void AppendList(std::string& dst, std::span<const T> vals, Fn fn) {
  dst.push_back('[');
  for (size_t i = 0; i < vals.size(); ++i) {
    if (i > 0) dst.push_back(',');
    fn(vals[i]);
  }
  dst.push_back(']');
}

// Formats v (as a float when bits is 32) into buf; returns the length, or 0 when buf is too small.
size_t FormatFloat(char* buf, size_t size, double v, int bits, std::chars_format fmt,
                   int precision) {
  std::to_chars_result res;
  if (bits == 32) {
    // Narrowing back decides the shortest digits: 3.3f held in a double is about 3.29999995, yet
    // as a float its shortest text is 3.3.
    auto f = static_cast<float>(v);
    res = precision < 0 ? std::to_chars(buf, buf + size, f, fmt)
                        : std::to_chars(buf, buf + size, f, fmt, precision);
  } else {
    res = precision < 0 ? std::to_chars(buf, buf + size, v, fmt)
                        : std::to_chars(buf, buf + size, v, fmt, precision);
  }
  // A successful conversion writes at least one character, so 0 is free to mean failure.
  if (res.ec != std::errc()) return 0;
  return static_cast<size_t>(res.ptr - buf);
}

// True for ten zero bytes, then 0xFF 0xFF, then the four IPv4 bytes. The size test comes first
// because the indexing relies on it.
bool IsIPv4Mapped(std::span<const uint8_t> ip) {
  if (ip.size() != 16) return false;
  for (size_t i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xFF && ip[11] == 0xFF;
}

// The address's text without quotes (net.IP's String form).
void AppendIPText(std::string& dst, std::span<const uint8_t> ip) {
  if (ip.empty()) {
    dst.append("<nil>");
    return;
  }
  if (ip.size() == 4 || IsIPv4Mapped(ip)) {
    auto v4 = ip.last(4);
    for (size_t i = 0; i < 4; ++i) {
      if (i > 0) dst.push_back('.');
      AppendIntegral(dst, static_cast<unsigned>(v4[i]));
    }
    return;
  }
  // Lengths other than 4 and 16 end here, so the group code below can index 16 bytes.
  if (ip.size() != 16) {
    dst.push_back('?');
    for (uint8_t b : ip) {
      dst.push_back(kHexDigits[b >> 4]);
      dst.push_back(kHexDigits[b & 0xF]);
    }
    return;
  }
  // RFC 5952: the longest run of two or more zero groups (the first on a tie) becomes "::".
  std::array<unsigned, 8> groups{};
  for (size_t i = 0; i < 8; ++i) groups[i] = (unsigned{ip[2 * i]} << 8) | ip[2 * i + 1];
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[static_cast<size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[static_cast<size_t>(j)] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs: in 2001:db8:0:0:1:0:0:1 the runs
    // at groups 2 and 5 both have length 2, and group 2 stays.
    if (j - i >= 2 && j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    // For 2001:db8:0:0:0:0:0:1, best_start is 2 and best_len 5. At i = 2 the "::" is written and i
    // becomes 6, the loop step makes it 7, and the test below leaves out the colon there because
    // "::" already supplies it.
    if (i == best_start) {
      dst.append("::");
      i += best_len - 1;
      continue;
    }
    if (i > 0 && i != best_start + best_len) dst.push_back(':');
    char buf[8];
    auto res = std::to_chars(buf, buf + sizeof buf, groups[static_cast<size_t>(i)], 16);
    dst.append(buf, static_cast<size_t>(res.ptr - buf));
  }
}

// The prefix length of a canonical mask (ones then zeros), or -1.
int SimpleMaskLength(std::span<const uint8_t> mask) {
  int n = 0;
  for (size_t i = 0; i < mask.size(); ++i) {
    uint8_t v = mask[i];
    if (v == 0xFF) {
      n += 8;
      continue;
    }
    // Counts the leading ones of the first byte that is not 0xFF: 0xF0 adds 4 and leaves 0, while
    // 0xF1 leaves 0x10 and is rejected.
    while (v & 0x80) {
      ++n;
      v = static_cast<uint8_t>(v << 1);
    }
    if (v != 0) return -1;
    for (size_t j = i + 1; j < mask.size(); ++j) {
      if (mask[j] != 0) return -1;
    }
    break;
  }
  return n;
}

}  // namespace

void AppendKey(std::string& dst, std::string_view key) {
  if (!dst.empty() && dst.back() != '{') dst.push_back(',');
  AppendString(dst, key);
  dst.push_back(':');
}

void AppendObjectData(std::string& dst, std::string_view data) {
  if (!data.empty() && data.front() == '{') data.remove_prefix(1);
  // AppendKey looks at the last byte, but here the size decides, so dst must hold a single object
  // that starts at its first byte.
  if (dst.size() > 1) dst.push_back(',');
  dst.append(data);
}

void AppendString(std::string& dst, std::string_view s) {
  base::AppendJSONString(dst, s, {.del = true});
}

void AppendBytes(std::string& dst, std::span<const uint8_t> b) {
  AppendString(dst, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

void AppendInt(std::string& dst, int64_t v) { AppendIntegral(dst, v); }
void AppendUint(std::string& dst, uint64_t v) { AppendIntegral(dst, v); }

void AppendFloat(std::string& dst, double v, int bits, int precision) {
  // JSON has no number for NaN or infinity, hence the quoted strings. NaN needs its own test
  // because it compares false with both bounds below.
  if (std::isnan(v)) {
    dst.append("\"NaN\"");
    return;
  }
  if (v > std::numeric_limits<double>::max()) {
    dst.append("\"+Inf\"");
    return;
  }
  if (v < -std::numeric_limits<double>::max()) {
    dst.append("\"-Inf\"");
    return;
  }
  auto fmt = std::chars_format::fixed;
  if (precision == -1) {
    double abs = std::fabs(v);
    // Zero is below 1e-6 but must stay in plain notation, so it is kept out of the threshold test.
    if (abs != 0) {
      // For 32 bits the limits are compared as floats: 1e-6f widened to double is slightly below
      // 1e-6 and would wrongly switch to an exponent.
      bool exponent = bits == 32
                          ? (static_cast<float>(abs) < 1e-6f || static_cast<float>(abs) >= 1e21f)
                          : (abs < 1e-6 || abs >= 1e21);
      if (exponent) fmt = std::chars_format::scientific;
    }
  }
  if (precision == -1 && fmt == std::chars_format::fixed) {
    // The fewest digits that read back as the same value. std::to_chars in fixed notation would
    // print the exact binary value of a large number (123456788999999995904 for 1.23456789e20).
    dst.append(base::FormatFloat(v, 'f', -1, bits));
    return;
  }
  // Enough for the shortest exponent form. A requested precision can need more: 1e200 with
  // precision 2 takes 204 characters, and FormatFloat then returns 0.
  char small[128];
  size_t n = FormatFloat(small, sizeof small, v, bits, fmt, precision);
  if (n == 0) {
    // Plain notation of a huge value with many decimals: 309 integer digits at most.
    std::string big(static_cast<size_t>(precision) + 400, '\0');
    n = FormatFloat(big.data(), big.size(), v, bits, fmt, precision);
    dst.append(big.data(), n);
    return;
  }
  // "1e-07" becomes "1e-7"; positive exponents keep two digits ("1e+21").
  if (n >= 4 && small[n - 4] == 'e' && small[n - 3] == '-' && small[n - 2] == '0') {
    small[n - 2] = small[n - 1];
    --n;
  }
  dst.append(small, n);
}

void AppendHex(std::string& dst, std::span<const uint8_t> b) {
  dst.push_back('"');
  for (uint8_t v : b) {
    dst.push_back(kHexDigits[v >> 4]);
    dst.push_back(kHexDigits[v & 0xF]);
  }
  dst.push_back('"');
}

void AppendTime(std::string& dst, base::Time t, std::string_view format) {
  if (format == kTimeFormatUnix) {
    AppendInt(dst, t.Unix());
  } else if (format == kTimeFormatUnixMs) {
    // Truncation toward zero of the nanoseconds, as UnixMilli does not for negative times.
    AppendInt(dst, t.UnixNano() / 1'000'000);
  } else if (format == kTimeFormatUnixMicro) {
    AppendInt(dst, t.UnixNano() / 1'000);
  } else if (format == kTimeFormatUnixNano) {
    AppendInt(dst, t.UnixNano());
  } else {
    dst.push_back('"');
    AppendTimeLayout(dst, t, format);
    dst.push_back('"');
  }
}

void AppendDuration(std::string& dst, base::Duration d, base::Duration unit, bool use_int,
                    int precision) {
  // A zero unit cannot divide an integer; it takes the float path, whose result is quoted.
  if (use_int && unit.count() != 0) {
    // Integer division drops the fraction: 2500 microseconds over 1 millisecond gives 2, and -2500
    // gives -2.
    AppendInt(dst, d.count() / unit.count());
    return;
  }
  // Both counts use the same tick, which cancels out. Floating-point division by a zero unit gives
  // an infinity or NaN, which AppendFloat quotes.
  AppendFloat(dst, static_cast<double>(d.count()) / static_cast<double>(unit.count()), 64,
              precision);
}

void AppendIPAddr(std::string& dst, std::span<const uint8_t> ip) {
  dst.push_back('"');
  AppendIPText(dst, ip);
  dst.push_back('"');
}

void AppendIPPrefix(std::string& dst, std::span<const uint8_t> ip, std::span<const uint8_t> mask) {
  // An IPv4 address keeps its 4 bytes, and a 16-byte mask over it its last 4.
  if (ip.size() == 4 || IsIPv4Mapped(ip)) {
    ip = ip.last(4);
    if (mask.size() == 16) mask = mask.last(4);
  }
  dst.push_back('"');
  if (ip.empty() || mask.size() != ip.size()) {
    dst.append("<nil>");
  } else {
    AppendIPText(dst, ip);
    dst.push_back('/');
    int len = SimpleMaskLength(mask);
    if (len < 0) {
      for (uint8_t b : mask) {
        dst.push_back(kHexDigits[b >> 4]);
        dst.push_back(kHexDigits[b & 0xF]);
      }
    } else {
      AppendInt(dst, len);
    }
  }
  dst.push_back('"');
}

void AppendMACAddr(std::string& dst, std::span<const uint8_t> mac) {
  // The text is built in a small scratch buffer first so that it is escaped like any string.
  std::string text;
  text.reserve(32);
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i > 0) text.push_back(':');
    text.push_back(kHexDigits[mac[i] >> 4]);
    text.push_back(kHexDigits[mac[i] & 0xF]);
  }
  AppendString(dst, text);
}

void AppendStrings(std::string& dst, std::span<const std::string> vals) {
  AppendList(dst, vals, [&](const std::string& v) { AppendString(dst, v); });
}

void AppendBools(std::string& dst, const std::vector<bool>& vals) {
  // std::vector<bool> packs its elements and cannot be viewed as a std::span, so the loop of
  // AppendList is repeated here.
  dst.push_back('[');
  for (size_t i = 0; i < vals.size(); ++i) {
    if (i > 0) dst.push_back(',');
    AppendBool(dst, vals[i]);
  }
  dst.push_back(']');
}

void AppendInts(std::string& dst, std::span<const int64_t> vals) {
  AppendList(dst, vals, [&](int64_t v) { AppendIntegral(dst, v); });
}
void AppendInts8(std::string& dst, std::span<const int8_t> vals) {
  AppendList(dst, vals, [&](int8_t v) { AppendIntegral(dst, int{v}); });
}
void AppendInts16(std::string& dst, std::span<const int16_t> vals) {
  AppendList(dst, vals, [&](int16_t v) { AppendIntegral(dst, v); });
}
void AppendInts32(std::string& dst, std::span<const int32_t> vals) {
  AppendList(dst, vals, [&](int32_t v) { AppendIntegral(dst, v); });
}
void AppendUints(std::string& dst, std::span<const uint64_t> vals) {
  AppendList(dst, vals, [&](uint64_t v) { AppendIntegral(dst, v); });
}
void AppendUints8(std::string& dst, std::span<const uint8_t> vals) {
  AppendList(dst, vals, [&](uint8_t v) { AppendIntegral(dst, unsigned{v}); });
}
void AppendUints16(std::string& dst, std::span<const uint16_t> vals) {
  AppendList(dst, vals, [&](uint16_t v) { AppendIntegral(dst, v); });
}
void AppendUints32(std::string& dst, std::span<const uint32_t> vals) {
  AppendList(dst, vals, [&](uint32_t v) { AppendIntegral(dst, v); });
}
void AppendFloats32(std::string& dst, std::span<const float> vals, int precision) {
  // The float widens without loss, and bits = 32 makes the encoder narrow it again before it picks
  // the digits.
  AppendList(dst, vals, [&](float v) { AppendFloat(dst, v, 32, precision); });
}
void AppendFloats64(std::string& dst, std::span<const double> vals, int precision) {
  AppendList(dst, vals, [&](double v) { AppendFloat(dst, v, 64, precision); });
}
void AppendTimes(std::string& dst, std::span<const base::Time> vals, std::string_view format) {
  AppendList(dst, vals, [&](base::Time v) { AppendTime(dst, v, format); });
}
void AppendDurations(std::string& dst, std::span<const base::Duration> vals, base::Duration unit,
                     bool use_int, int precision) {
  AppendList(dst, vals,
             [&](base::Duration v) { AppendDuration(dst, v, unit, use_int, precision); });
}

}  // namespace eventlog::json
