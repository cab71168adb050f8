// The formatter's encoders: padding, precision cuts, and the digits of integers, floats, runes and
// byte strings under the flags of the verb being printed.

#include "base/format_printer.h"

#include <algorithm>
#include <memory>

#include "base/bytes.h"
#include "base/strconv.h"
#include "base/unicode.h"

namespace base::format_internal {

int RuneCount(std::string_view s) {
  int n = 0;
  while (!s.empty()) {
    s.remove_prefix(static_cast<size_t>(DecodeRune(s).size));
    ++n;
  }
  return n;
}

void Printer::WritePadding(int n) {
  if (n <= 0) return;
  buf_.append(static_cast<size_t>(n), f_.zero && !f_.minus ? '0' : ' ');
}

void Printer::Pad(std::string_view s) {
  if (!f_.wid_present || f_.wid == 0) {
    buf_ += s;
    return;
  }
  const int width = f_.wid - RuneCount(s);
  if (!f_.minus) {
    WritePadding(width);
    buf_ += s;
  } else {
    buf_ += s;
    WritePadding(width);
  }
}

// Pads with spaces even under the 0 flag, for texts that are not numbers.
void Printer::PadNoZero(std::string_view s) {
  const bool old = f_.zero;
  f_.zero = false;
  Pad(s);
  f_.zero = old;
}

std::string_view Printer::TruncateString(std::string_view s) const {
  if (!f_.prec_present) return s;
  int n = f_.prec;
  size_t i = 0;
  while (i < s.size()) {
    if (--n < 0) return s.substr(0, i);
    i += static_cast<size_t>(DecodeRune(s.substr(i)).size);
  }
  return s;
}

void Printer::FmtS(std::string_view s) { Pad(TruncateString(s)); }

void Printer::FmtQ(std::string_view s) {
  s = TruncateString(s);
  if (f_.sharp && CanBackquote(s)) {
    Pad("`" + std::string(s) + "`");
  } else if (f_.plus) {
    Pad(QuoteToASCII(s));
  } else {
    Pad(Quote(s));
  }
}

// Hex of the bytes of s: "%x" "deadbeef", "% x" "de ad", "%#x" "0xdead", "%# x" "0xde 0xad".
void Printer::FmtSbx(std::string_view s, std::string_view digits) {
  size_t length = s.size();
  if (f_.prec_present && static_cast<size_t>(f_.prec) < length) {
    length = static_cast<size_t>(f_.prec);
  }
  int width = static_cast<int>(2 * length);
  if (width == 0) {
    if (f_.wid_present) WritePadding(f_.wid);
    return;
  }
  if (f_.space) {
    if (f_.sharp) width *= 2;
    width += static_cast<int>(length) - 1;
  } else if (f_.sharp) {
    width += 2;
  }
  if (f_.wid_present && f_.wid > width && !f_.minus) WritePadding(f_.wid - width);
  if (f_.sharp) {
    buf_ += '0';
    buf_ += digits[16];
  }
  for (size_t i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf_ += ' ';
      if (f_.sharp) {
        buf_ += '0';
        buf_ += digits[16];
      }
    }
    const auto c = static_cast<uint8_t>(s[i]);
    buf_ += digits[c >> 4];
    buf_ += digits[c & 0xF];
  }
  if (f_.wid_present && f_.wid > width && f_.minus) WritePadding(f_.wid - width);
}

void Printer::FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb,
                         std::string_view digits) {
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  if (negative) u = uint64_t{0} - u;
  // Digits, zeros for the precision, a "0x"-style prefix and a sign, built right to left.
  // 68 bytes hold any 64-bit value in base 2 with a sign and prefix; a larger width or
  // precision (at most a million each) takes a heap buffer.
  char stack_buf[72];
  std::unique_ptr<char[]> heap_buf;
  size_t size = sizeof(stack_buf);
  if ((f_.wid_present || f_.prec_present) && static_cast<size_t>(3 + f_.wid + f_.prec) > size) {
    size = static_cast<size_t>(3 + f_.wid + f_.prec);
    heap_buf = std::make_unique<char[]>(size);
  }
  const std::span<char> out(heap_buf ? heap_buf.get() : stack_buf, size);
  // Two ways to ask for leading zeros: %.3d and %03d. With both, the 0 flag is ignored.
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    if (prec == 0 && u == 0) {  // precision 0 prints nothing for zero, but still pads
      const bool old = f_.zero;
      f_.zero = false;
      WritePadding(f_.wid);
      f_.zero = old;
      return;
    }
  } else if (f_.zero && !f_.minus && f_.wid_present) {
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }
  size_t i = out.size();
  const uint64_t b = static_cast<uint64_t>(base);
  while (u >= b) {
    out[--i] = digits[u % b];
    u /= b;
  }
  out[--i] = digits[u];
  while (i > 0 && prec > static_cast<int>(out.size() - i)) out[--i] = '0';
  if (f_.sharp) {
    if (base == 2) {
      out[--i] = 'b';
      out[--i] = '0';
    } else if (base == 8) {
      if (out[i] != '0') out[--i] = '0';
    } else if (base == 16) {
      out[--i] = digits[16];
      out[--i] = '0';
    }
  }
  if (verb == 'O') {
    out[--i] = 'o';
    out[--i] = '0';
  }
  if (negative) {
    out[--i] = '-';
  } else if (f_.plus) {
    out[--i] = '+';
  } else if (f_.space) {
    out[--i] = ' ';
  }
  // Zero padding was done above as precision, or is ignored because of an explicit precision.
  PadNoZero(std::string_view(out.data() + i, out.size() - i));
}

void Printer::Fmt0x64(uint64_t u, bool leading0x) {
  const bool old = f_.sharp;
  f_.sharp = leading0x;
  FmtInteger(u, 16, false, 'v', kLowerDigits);
  f_.sharp = old;
}

// "U+0041", and with # "U+0041 'A'" when the rune prints.
void Printer::FmtUnicode(uint64_t u) {
  int prec = 4;
  if (f_.prec_present && f_.prec > 4) prec = f_.prec;
  std::string hex;
  uint64_t v = u;
  do {
    hex.insert(hex.begin(), kUpperDigits[v & 0xF]);
    v >>= 4;
    --prec;
  } while (v != 0);
  std::string out = "U+";
  out.append(static_cast<size_t>(std::max(prec, 0)), '0');
  out += hex;
  if (f_.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    out += " '";
    AppendRune(out, static_cast<char32_t>(u));
    out += '\'';
  }
  PadNoZero(out);
}

void Printer::FmtC(uint64_t c) {
  std::string out;
  AppendRune(out, c > kMaxRune ? kRuneError : static_cast<char32_t>(c));
  Pad(out);
}

void Printer::FmtQc(uint64_t c) {
  const char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  Pad(f_.plus ? QuoteRuneToASCII(r) : QuoteRune(r));
}

void Printer::FmtFloat(double v, int size, char verb, int prec) {
  if (f_.prec_present) prec = f_.prec;
  std::string num = FormatFloat(v, verb, prec, size);
  // num always starts with a sign here, so the flags below can replace or drop it.
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    // Infinities and NaN are not numbers to pad with zeros; NaN shows a sign only if asked.
    std::string_view text = num;
    if (num[1] == 'N' && !f_.space && !f_.plus) text.remove_prefix(1);
    PadNoZero(text);
    return;
  }
  if (f_.sharp) {
    // # keeps the decimal point and, for %g, the trailing zeros up to the precision.
    int digits = 0;
    if (verb == 'g' || verb == 'G') digits = prec == -1 ? 6 : prec;
    std::string tail;
    bool has_point = false;
    bool saw_nonzero = false;
    for (size_t i = 1; i < num.size(); ++i) {
      const char c = num[i];
      if (c == '.') {
        has_point = true;
      } else if (c == 'e' || c == 'E') {
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        if (c != '0') saw_nonzero = true;
        if (saw_nonzero) --digits;
      }
    }
    if (!has_point) {
      if (num.size() == 2 && num[1] == '0') --digits;  // a lone 0 counts as a digit
      num += '.';
    }
    while (digits-- > 0) num += '0';
    num += tail;
  }
  if (f_.plus || num[0] != '+') {
    // With zero padding the sign goes before the zeros.
    if (f_.zero && !f_.minus && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      buf_ += num[0];
      WritePadding(f_.wid - static_cast<int>(num.size()));
      buf_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

}  // namespace base::format_internal
