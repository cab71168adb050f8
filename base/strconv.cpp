/*
 * Converts numbers, booleans and quoted literals to and from text. Quoting decodes UTF-8 one rune
 * at a time and escapes what cannot be shown, and unquoting reads back one character or escape at
 * a time. Integer parsing runs through one unsigned digit loop with the sign handled around it,
 * and its errors carry the public function's name and the original input. Float parsing checks and
 * rewrites the text before std::from_chars reads it. Float formatting mostly takes digits and a
 * point position from std::to_chars and lays them out itself. The functions share no mutable
 * state.
 */
#include "base/strconv.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/panic.h"
#include "base/unicode.h"

namespace base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// ---- Quoting ----

void AppendHex(std::string& dst, char32_t v, int digits) {
  // Starts at the highest nibble, so leading zeros are kept: 0xE9 with 4 digits uses shifts 12, 8,
  // 4 and 0 and gives 00e9.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) dst += kLowerHex[(v >> shift) & 0xF];
}

void AppendEscapedRune(std::string& dst, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    dst += '\\';
    dst += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(dst, r);
    return;
  }
  switch (r) {
    case '\a':
      dst += "\\a";
      return;
    case '\b':
      dst += "\\b";
      return;
    case '\f':
      dst += "\\f";
      return;
    case '\n':
      dst += "\\n";
      return;
    case '\r':
      dst += "\\r";
      return;
    case '\t':
      dst += "\\t";
      return;
    case '\v':
      dst += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    dst += "\\x";
    AppendHex(dst, r, 2);
  } else if (!ValidRune(r) || r < 0x10000) {
    dst += "\\u";
    AppendHex(dst, ValidRune(r) ? r : kRuneError, 4);
  } else {
    dst += "\\U";
    AppendHex(dst, r, 8);
  }
}

void AppendQuotedWith(std::string& dst, std::string_view s, char quote, bool ascii_only) {
  dst.reserve(dst.size() + s.size() + 2);
  dst += quote;
  while (!s.empty()) {
    RuneResult rr = DecodeRune(s);
    // The size tells the two cases apart: a U+FFFD really present in the text takes three bytes
    // and is handled as an ordinary rune.
    if (rr.size == 1 && rr.rune == kRuneError) {
      // A byte that is not part of valid UTF-8 is shown as itself, not as U+FFFD.
      dst += "\\x";
      AppendHex(dst, static_cast<uint8_t>(s[0]), 2);
    } else {
      AppendEscapedRune(dst, rr.rune, quote, ascii_only);
    }
    s.remove_prefix(static_cast<size_t>(rr.size));
  }
  dst += quote;
}

std::string QuoteRuneWith(char32_t r, bool ascii_only) {
  std::string out = "'";
  AppendEscapedRune(out, ValidRune(r) ? r : kRuneError, '\'', ascii_only);
  out += '\'';
  return out;
}

int UnHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one character or escape at the front of s inside a literal delimited by quote, and
// appends it to out. Returns false on a syntax error; otherwise removes what it read from s.
bool UnquoteChar(std::string_view& s, char quote, std::string& out) {
  if (s.empty()) return false;
  const char c = s[0];
  // A bare delimiter inside the body is an error, but the other kind of quote is an ordinary
  // character, so "it's" is accepted.
  if (c == quote && (quote == '\'' || quote == '"')) return false;
  // A malformed byte decodes to kRuneError and is stored as U+FFFD, so it does not survive
  // unchanged; an \x escape does keep an arbitrary byte.
  if (static_cast<uint8_t>(c) >= 0x80) {
    RuneResult rr = DecodeRune(s);
    AppendRune(out, rr.rune);
    s.remove_prefix(static_cast<size_t>(rr.size));
    return true;
  }
  if (c != '\\') {
    out += c;
    s.remove_prefix(1);
    return true;
  }
  if (s.size() <= 1) return false;
  const char e = s[1];
  s.remove_prefix(2);
  switch (e) {
    case 'a':
      out += '\a';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'v':
      out += '\v';
      return true;
    case '\\':
      out += '\\';
      return true;
    case '\'':
    case '"':
      // Only the delimiter itself may be escaped: \' is an error between double quotes.
      if (e != quote) return false;
      out += e;
      return true;
    case 'x':
    case 'u':
    case 'U': {
      const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      // Eight hex digits fill the 32 bits exactly, so no shift loses a digit; ValidRune judges the
      // value afterwards.
      char32_t v = 0;
      for (size_t i = 0; i < n; ++i) {
        int d = UnHex(s[i]);
        if (d < 0) return false;
        v = (v << 4) | static_cast<char32_t>(d);
      }
      s.remove_prefix(n);
      if (e == 'x') {
        out += static_cast<char>(v);  // a single byte, which need not be valid UTF-8
        return true;
      }
      if (!ValidRune(v)) return false;
      AppendRune(out, v);
      return true;
    }
    default:
      break;
  }
  // An octal escape has exactly three digits, the first already in e. For \101, v goes 1, 8, 65,
  // which is 'A'; \400 would be 256 and is refused because it does not fit a byte.
  if (e >= '0' && e <= '7') {
    if (s.size() < 2) return false;
    int v = e - '0';
    for (int i = 0; i < 2; ++i) {
      int d = s[i] - '0';
      if (d < 0 || d > 7) return false;
      v = v * 8 + d;
    }
    if (v > 255) return false;
    s.remove_prefix(2);
    out += static_cast<char>(v);
    return true;
  }
  return false;
}

// ---- Integers ----

char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

Error SyntaxError(std::string_view func, std::string_view s) {
  return MakeError<NumError>(std::string(func), std::string(s), ErrSyntax);
}
Error RangeError(std::string_view func, std::string_view s) {
  return MakeError<NumError>(std::string(func), std::string(s), ErrRange);
}

// Underscores may only sit between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // "_1" fails here because nothing came before, and "1__0" because saw is already '_'. "0x_1"
      // passes, since the prefix set saw to '0'.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // Catches an underscore followed by a non-digit, as in "1_.5"; the final return catches one at
    // the end of the text.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// ParseUint with the function name and quoted input of the errors given by the caller.
Result<uint64_t> ParseUintAs(std::string_view func, std::string_view s0, std::string_view s,
                             int base, int bits) {
  if (s.empty()) return Unexpected(SyntaxError(func, s0));
  const bool base0 = base == 0;
  // A letter prefix counts only with something after it. "0x" therefore takes the octal branch and
  // fails on the 'x', while "0" leaves no digits to read and gives 0.
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return Unexpected(MakeError<NumError>(std::string(func), std::string(s0),
                                          New(fmt::format("invalid base {}", base))));
  }
  if (bits == 0) {
    bits = 64;
  } else if (bits < 0 || bits > 64) {
    return Unexpected(MakeError<NumError>(std::string(func), std::string(s0),
                                          New(fmt::format("invalid bit size {}", bits))));
  }
  // Shifting a 64-bit value by 64 is undefined, so the full width needs its own case.
  const uint64_t max_val =
      bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    // Underscores are skipped only when the base was taken from the text; with an explicit base
    // they reach the syntax error below.
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return Unexpected(SyntaxError(func, s0));
    }
    if (d >= base) return Unexpected(SyntaxError(func, s0));
    // n * base + d > max_val, asked without wrapping: a digit can exceed a narrow maximum alone.
    if (static_cast<uint64_t>(d) > max_val ||
        n > (max_val - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      // Reported at the first digit that overflows; later bad digits are not looked at.
      return Unexpected(RangeError(func, s0));
    }
    // Cannot wrap after the test above. With base 10 and 8 bits, "255" gets here with n = 25 and d
    // = 5, as 25 <= 250 / 10; "256" was stopped, as 25 > 249 / 10 = 24.
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // Positions are checked on the original text, because s has lost the prefix that may stand
  // before an underscore.
  if (underscores && !UnderscoreOK(s0)) return Unexpected(SyntaxError(func, s0));
  return n;
}

Result<int64_t> ParseIntAs(std::string_view func, std::string_view s, int base, int bits) {
  if (s.empty()) return Unexpected(SyntaxError(func, s));
  const std::string_view s0 = s;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  // The sign is already removed, so a lone "-" fails as empty input and "+-5" fails on its second
  // sign. The unsigned limit is twice the signed one, so the cutoff below still has to be applied.
  Result<uint64_t> un = ParseUintAs(func, s0, s, base, bits);
  if (!un) {
    const NumError* ne = As<NumError>(un.error());
    if (ne != nullptr && ne->Err() == ErrRange) return Unexpected(RangeError(func, s0));
    return Unexpected(un.error());
  }
  // ParseUintAs has accepted bits as 0 to 64 by now, which keeps the shift below between 0 and 63.
  if (bits == 0) bits = 64;
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  // The negative side reaches one further: with 8 bits the cutoff is 128, so "127" and "-128" pass
  // while "128" and "-129" are out of range.
  if (!neg && *un >= cutoff) return Unexpected(RangeError(func, s0));
  if (neg && *un > cutoff) return Unexpected(RangeError(func, s0));
  // Negating in unsigned arithmetic is well defined, including for the minimum value.
  return neg ? static_cast<int64_t>(uint64_t{0} - *un) : static_cast<int64_t>(*un);
}

// ---- Floating point text ----

bool EqualFoldPrefix(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    // Only s is folded, so word must be given in lower case.
    if (Lower(s[i]) != word[i]) return false;
  }
  return true;
}

// The mantissa and exponent of a floating-point text, checked against Go's float grammar and
// rewritten without underscores or a "+" so that std::from_chars can read it.
struct FloatText {
  std::string clean;  // [-]digits[.digits][e|p[-]digits], hex without its "0x"
  bool hex = false;
  bool neg = false;
  int64_t magnitude = 0;  // rough power of the base of the leading digit, for range decisions
};

// Scans sign, prefix, mantissa and exponent in one pass, copying what it accepts into out.clean,
// and fails if any text is left over. Pass a fresh FloatText: clean is appended to, and hex is set
// but not cleared.
bool ReadFloat(std::string_view s, FloatText& out) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    out.neg = s[i] == '-';
    ++i;
  }
  if (out.neg) out.clean += '-';
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    out.hex = true;
    i += 2;
  }
  bool underscores = false;
  bool saw_dot = false;
  bool saw_digits = false;
  bool saw_nonzero = false;
  int64_t int_digits = 0;  // significant digits before the point
  int64_t lead_zeros = 0;  // zeros after the point before the first non-zero digit
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
      out.clean += '.';
      continue;
    }
    const bool digit = (c >= '0' && c <= '9') || (out.hex && Lower(c) >= 'a' && Lower(c) <= 'f');
    if (!digit) break;
    saw_digits = true;
    out.clean += c;
    if (c != '0') saw_nonzero = true;
    // Leading zeros are left out of both counts' meaning of size: "0012.5" gives int_digits 2, and
    // "0.0012" gives int_digits 0 and lead_zeros 2.
    if (!saw_dot && saw_nonzero) ++int_digits;
    if (saw_dot && !saw_nonzero) ++lead_zeros;
  }
  if (!saw_digits) return false;
  int64_t exp = 0;
  const char exp_char = out.hex ? 'p' : 'e';
  if (i < s.size() && Lower(s[i]) == exp_char) {
    ++i;
    if (i >= s.size()) return false;
    bool exp_neg = false;
    if (s[i] == '+' || s[i] == '-') {
      exp_neg = s[i] == '-';
      ++i;
    }
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    out.clean += exp_char;
    if (exp_neg) out.clean += '-';
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      out.clean += s[i];
      // Stops growing at 100000000 so that a long exponent cannot overflow; clean still receives
      // every digit.
      if (exp < 100000000) exp = exp * 10 + (s[i] - '0');
    }
    if (exp_neg) exp = -exp;
  } else if (out.hex) {
    return false;  // hexadecimal mantissas need a 'p' exponent
  }
  if (i != s.size()) return false;
  if (underscores && !UnderscoreOK(s)) return false;
  const int64_t digits_scale = out.hex ? 4 : 1;  // a hex digit is four binary places
  // "123e5" gives 2 + 5 = 7, "0.001" gives -3, and "0x10p3" gives 4 + 3 = 7, matching 128 = 2^7.
  out.magnitude = int_digits > 0 ? (int_digits - 1) * digits_scale + exp
                                 : -(lead_zeros + 1) * digits_scale + exp;
  return true;
}

// F is the requested width, so a 32-bit parse rounds once, straight to float; reading a double
// first and narrowing it could round twice. Widening the float to the returned double is exact.
template <class F>
Result<double> ConvertFloat(std::string_view s0, const FloatText& text) {
  F value{};
  const char* first = text.clean.data();
  const char* last = first + text.clean.size();
  auto [ptr, ec] = std::from_chars(first, last, value,
                                   text.hex ? std::chars_format::hex : std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow with the same code, and the sign of magnitude
    // separates them: "1e400" has 400 and is a range error, while "1e-400" has -400 and becomes
    // zero with its sign kept.
    if (text.magnitude > 0) return Unexpected(RangeError("ParseFloat", s0));
    return text.neg ? -0.0 : 0.0;  // too small: rounds to zero without an error
  }
  if (ec != std::errc() || ptr != last) return Unexpected(SyntaxError("ParseFloat", s0));
  if (std::isinf(value)) return Unexpected(RangeError("ParseFloat", s0));
  return static_cast<double>(value);
}

// ---- Floating point formatting ----

// Decimal digits d1 d2 ... dn (no trailing zeros, none at all for zero) of a value 0.d1d2...dn
// times 10^dp.
struct Digits {
  std::string d;
  int dp = 0;
};

// Fills digits from std::to_chars scientific output "d[.ddd]e±XX".
Digits FromScientific(std::string_view text) {
  Digits out;
  size_t e = text.find('e');
  for (size_t i = 0; i < e; ++i) {
    if (text[i] != '.') out.d += text[i];
  }
  int exp = 0;
  // std::from_chars does not accept a leading '+', so that sign is stepped over, while '-' is left
  // for it to read.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  // "1.25e+02" has digits 125 and exp 2, so dp is 3: 0.125 times 10^3. Zero loses all its digits
  // above and gets dp 0.
  out.dp = out.d.empty() ? 0 : exp + 1;
  return out;
}

// The digits of |v|: the shortest that read back as v (prec < 0), or v rounded to `prec`
// significant digits.
Digits DecimalDigits(double v, int prec, int bits) {
  // Holds the longest request made below: one digit, the point, 800 more digits and the exponent.
  char buf[1100];
  std::to_chars_result r;
  if (prec < 0) {
    if (bits == 32) {
      // The float overload finds the shortest digits that identify a float: 0.1f gives just 1,
      // where the same value as a double needs 10000000149011612.
      r = std::to_chars(buf, buf + sizeof(buf), std::fabs(static_cast<float>(v)),
                        std::chars_format::scientific);
    } else {
      r = std::to_chars(buf, buf + sizeof(buf), std::fabs(v), std::chars_format::scientific);
    }
  } else {
    // A float converts to double exactly, so rounding the double's digits is the float's too.
    // No double has more than 767 significant digits; past that every digit is zero, and the
    // callers pad zeros themselves, so asking for more would only overflow the buffer.
    r = std::to_chars(buf, buf + sizeof(buf), std::fabs(v), std::chars_format::scientific,
                      std::clamp(prec - 1, 0, 800));
  }
  return FromScientific(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// -d.ddddde±dd with prec digits after the point.
void FormatE(std::string& dst, bool neg, const Digits& d, int prec, char fmt) {
  if (neg) dst += '-';
  dst += d.d.empty() ? '0' : d.d[0];
  if (prec > 0) {
    dst += '.';
    int i = 1;
    // Digits past prec are cut, not rounded, so the caller must pass digits already rounded to
    // prec + 1 places. Missing ones become zeros: 125 with prec 3 prints 1.250e+02.
    const int m = std::min(static_cast<int>(d.d.size()), prec + 1);
    if (i < m) {
      dst.append(d.d, static_cast<size_t>(i), static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) dst += '0';
  }
  dst += fmt;
  // One digit stands before the point here but none in Digits, hence the exponent is dp - 1.
  int exp = d.d.empty() ? 0 : d.dp - 1;
  if (exp < 0) {
    dst += '-';
    exp = -exp;
  } else {
    dst += '+';
  }
  if (exp < 10) dst += '0';
  dst += std::to_string(exp);
}

// -ddddd.dddd with prec digits after the point.
void FormatF(std::string& dst, bool neg, const Digits& d, int prec) {
  if (neg) dst += '-';
  const int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    // Zeros fill the places between the last digit and the point: digit 5 with dp 3 prints 500.
    int m = std::min(nd, d.dp);
    dst.append(d.d, 0, static_cast<size_t>(m));
    for (; m < d.dp; ++m) dst += '0';
  } else {
    dst += '0';
  }
  if (prec > 0) {
    dst += '.';
    for (int i = 1; i <= prec; ++i) {
      // j is the index of the digit at decimal place i, negative in the zeros right after the
      // point. For 0.05 (digit 5, dp -1), place 1 has j = -1 and prints 0, and place 2 has j = 0
      // and prints 5.
      const int j = d.dp + i - 1;
      dst += (j >= 0 && j < nd) ? d.d[static_cast<size_t>(j)] : '0';
    }
  }
}

}  // namespace

// Quoting the input shows its control characters and malformed bytes as escapes in the message.
std::string NumError::Message() const {
  return "strconv." + func_ + ": parsing " + Quote(num_) + ": " + err_.Message();
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuotedWith(out, s, '"', false);
  return out;
}

void AppendQuote(std::string& dst, std::string_view s) { AppendQuotedWith(dst, s, '"', false); }

std::string QuoteToASCII(std::string_view s) {
  std::string out;
  AppendQuotedWith(out, s, '"', true);
  return out;
}

std::string QuoteRune(char32_t r) { return QuoteRuneWith(r, false); }
std::string QuoteRuneToASCII(char32_t r) { return QuoteRuneWith(r, true); }

// Accepts only text that Unquote gives back unchanged from between backquotes. Control characters
// other than tab are refused, including '\r', which Unquote drops from raw literals, and '\n', so
// the text is a single line.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    RuneResult rr = DecodeRune(s);
    s.remove_prefix(static_cast<size_t>(rr.size));
    if (rr.size > 1) {
      if (rr.rune == U'\uFEFF') return false;  // an invisible byte order mark
      continue;
    }
    // Only one-byte results get here, so this means malformed UTF-8; an encoded U+FFFD took the
    // branch above and is allowed.
    if (rr.rune == kRuneError) return false;
    if ((rr.rune < ' ' && rr.rune != '\t') || rr.rune == '`' || rr.rune == 0x7F) return false;
  }
  return true;
}

Result<std::string> Unquote(std::string_view s) {
  // A single quote character would otherwise match itself as both ends.
  if (s.size() < 2) return Unexpected(ErrSyntax);
  const char quote = s[0];
  if (quote != s.back()) return Unexpected(ErrSyntax);
  std::string_view body = s.substr(1, s.size() - 2);
  std::string out;
  if (quote == '`') {
    if (body.find('`') != std::string_view::npos) return Unexpected(ErrSyntax);
    for (char c : body) {
      if (c != '\r') out += c;
    }
    return out;
  }
  if (quote != '"' && quote != '\'') return Unexpected(ErrSyntax);
  while (!body.empty()) {
    // A raw line break is refused at every position; the two-character escape \n is handled by
    // UnquoteChar.
    if (body[0] == '\n') return Unexpected(ErrSyntax);
    if (!UnquoteChar(body, quote, out)) return Unexpected(ErrSyntax);
    if (quote == '\'') break;  // a rune literal holds exactly one character
  }
  // Text left after the one character, as in 'ab', and an empty '' are both errors, while an empty
  // "" is valid.
  if (!body.empty() || (quote == '\'' && out.empty())) return Unexpected(ErrSyntax);
  return out;
}

Result<uint64_t> ParseUint(std::string_view s, int base, int bits) {
  return ParseUintAs("ParseUint", s, s, base, bits);
}

Result<int64_t> ParseInt(std::string_view s, int base, int bits) {
  return ParseIntAs("ParseInt", s, base, bits);
}

Result<int64_t> Atoi(std::string_view s) { return ParseIntAs("Atoi", s, 10, 0); }

// Fills buf from its end, because the lowest digit is produced first. Base 2 needs at most 64
// characters, and the do-while makes zero print as "0".
std::string FormatUint(uint64_t v, int base) {
  if (base < 2 || base > 36) Panic("strconv: illegal AppendInt/FormatInt base");
  char buf[65];
  char* p = buf + sizeof(buf);
  const uint64_t b = static_cast<uint64_t>(base);
  do {
    *--p = kDigits[v % b];
    v /= b;
  } while (v != 0);
  return std::string(p, buf + sizeof(buf));
}

std::string FormatInt(int64_t v, int base) {
  if (v >= 0) return FormatUint(static_cast<uint64_t>(v), base);
  // Negating as unsigned also works for the minimum value, whose magnitude, 2^63, does not fit
  // int64_t.
  return "-" + FormatUint(uint64_t{0} - static_cast<uint64_t>(v), base);
}

// Takes these exact spellings only: mixed case such as "tRUE" is a syntax error.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Unexpected(SyntaxError("ParseBool", s));
}

Result<double> ParseFloat(std::string_view s, int bits) {
  // Infinities and NaN first: "inf" and "infinity" (signed) and "nan", in any case.
  {
    std::string_view rest = s;
    bool neg = false;
    bool signed_text = false;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
      neg = rest[0] == '-';
      signed_text = true;
      rest.remove_prefix(1);
    }
    // The length tests turn the prefix match into a whole-word match, so "info" goes on to
    // ReadFloat and fails there.
    if ((rest.size() == 3 && EqualFoldPrefix(rest, "inf")) ||
        (rest.size() == 8 && EqualFoldPrefix(rest, "infinity"))) {
      return neg ? -std::numeric_limits<double>::infinity()
                 : std::numeric_limits<double>::infinity();
    }
    // A signed NaN is not accepted: "+nan" falls through and fails in ReadFloat for lack of
    // digits.
    if (!signed_text && rest.size() == 3 && EqualFoldPrefix(rest, "nan")) {
      return std::numeric_limits<double>::quiet_NaN();
    }
  }
  FloatText text;
  if (!ReadFloat(s, text)) return Unexpected(SyntaxError("ParseFloat", s));
  if (bits == 32) return ConvertFloat<float>(s, text);
  return ConvertFloat<double>(s, text);
}

std::string FormatFloat(double v, char fmt, int prec, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Narrowing first makes the exact digits printed for a given precision those of the float.
  if (bits == 32) v = static_cast<float>(v);
  // signbit also sees the sign of negative zero, which v < 0 would miss.
  const bool neg = std::signbit(v);
  std::string out;
  const bool shortest = prec < 0;
  switch (fmt) {
    case 'e':
    case 'E': {
      // One digit stands before the point, so prec places after it need prec + 1 significant
      // digits.
      Digits d = DecimalDigits(v, shortest ? -1 : prec + 1, bits);
      FormatE(out, neg, d, shortest ? std::max(static_cast<int>(d.d.size()) - 1, 0) : prec, fmt);
      return out;
    }
    case 'f': {
      if (shortest) {
        Digits d = DecimalDigits(v, -1, bits);
        // Just enough places for the digits: 1.5 (digits 15, dp 1) gets one, and 100 (digit 1, dp
        // 3) gets none.
        FormatF(out, neg, d, std::max(static_cast<int>(d.d.size()) - d.dp, 0));
        return out;
      }
      // Exact rounding at a fixed place, which to_chars does for any magnitude.
      std::string buf(static_cast<size_t>(330 + prec), '\0');
      // The buffer has room for a sign, the up to 309 integer digits of a double, the point and
      // prec places.
      auto r =
          std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, prec);
      buf.resize(static_cast<size_t>(r.ptr - buf.data()));
      return buf;
    }
    case 'g':
    case 'G': {
      if (prec == 0) prec = 1;
      Digits d = DecimalDigits(v, shortest ? -1 : prec, bits);
      const int nd = static_cast<int>(d.d.size());
      if (shortest) prec = nd;
      int eprec = prec;
      if (eprec > nd && nd >= d.dp) eprec = nd;
      // The shortest form switches to an exponent from a million up (and below 1e-4).
      if (shortest) eprec = 6;
      const int exp = d.dp - 1;
      // In the shortest form 999999 has exp 5 and stays fixed, while 1000000 has exp 6 and prints
      // 1e+06. At the low end 0.0001 has exp -4 and stays fixed, and 0.00001 prints 1e-05.
      if (exp < -4 || exp >= eprec) {
        if (prec > nd) prec = nd;
        FormatE(out, neg, d, prec - 1, fmt == 'g' ? 'e' : 'E');
        return out;
      }
      // Drops trailing zeros after the point: 2.5 with prec 5 has two digits and dp 1, so prec
      // becomes 2 and one place is printed. When prec is no larger than dp, no places are printed.
      if (prec > d.dp) prec = nd;
      FormatF(out, neg, d, std::max(prec - d.dp, 0));
      return out;
    }
    default:
      Panic(fmt::format("FormatFloat: unsupported format '{}'", fmt));
  }
}

}  // namespace base
