#include "base/format.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/bytes.h"
#include "base/duration.h"
#include "base/strconv.h"
#include "base/unicode.h"

namespace base {
namespace {

// Digit tables; index 16 is the letter of the "0x" prefix.
constexpr std::string_view kLowerDigits = "0123456789abcdefx";
constexpr std::string_view kUpperDigits = "0123456789ABCDEFX";

// Widths and precisions past this are treated as malformed rather than honoured.
constexpr int kTooLarge = 1000000;

int RuneCount(std::string_view s) {
  int n = 0;
  while (!s.empty()) {
    s.remove_prefix(static_cast<size_t>(DecodeRune(s).size));
    ++n;
  }
  return n;
}

struct Flags {
  bool sharp = false;
  bool zero = false;
  bool plus = false;
  bool minus = false;
  bool space = false;
  bool sharp_v = false;  // %#v: the value as source code would spell it
  bool plus_v = false;   // %+v: records with their field names
  bool wid_present = false;
  bool prec_present = false;
  int wid = 0;
  int prec = 0;
};

// One formatting call: the output buffer, the flags of the verb being printed, and the state the
// interpreter keeps across verbs. The structure follows Go's fmt package closely so that
// its many small rules (which flag wins, where padding goes) come out the same.
class Printer {
 public:
  explicit Printer(bool wrap_errs) : wrap_errs_(wrap_errs) {}

  void DoPrintf(std::string_view format, std::span<const FormatArg> args);

  std::string& buf() { return buf_; }
  bool reordered() const { return reordered_; }
  const std::vector<size_t>& wrapped() const { return wrapped_; }

 private:
  // ---- Padding and the basic encoders ----

  void WritePadding(int n) {
    if (n <= 0) return;
    buf_.append(static_cast<size_t>(n), f_.zero && !f_.minus ? '0' : ' ');
  }

  void Pad(std::string_view s) {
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
  void PadNoZero(std::string_view s) {
    const bool old = f_.zero;
    f_.zero = false;
    Pad(s);
    f_.zero = old;
  }

  std::string_view TruncateString(std::string_view s) const {
    if (!f_.prec_present) return s;
    int n = f_.prec;
    size_t i = 0;
    while (i < s.size()) {
      if (--n < 0) return s.substr(0, i);
      i += static_cast<size_t>(DecodeRune(s.substr(i)).size);
    }
    return s;
  }

  void FmtS(std::string_view s) { Pad(TruncateString(s)); }

  void FmtQ(std::string_view s) {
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
  void FmtSbx(std::string_view s, std::string_view digits) {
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

  void FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, std::string_view digits) {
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

  void Fmt0x64(uint64_t u, bool leading0x) {
    const bool old = f_.sharp;
    f_.sharp = leading0x;
    FmtInteger(u, 16, false, 'v', kLowerDigits);
    f_.sharp = old;
  }

  // "U+0041", and with # "U+0041 'A'" when the rune prints.
  void FmtUnicode(uint64_t u) {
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

  void FmtC(uint64_t c) {
    std::string out;
    AppendRune(out, c > kMaxRune ? kRuneError : static_cast<char32_t>(c));
    Pad(out);
  }

  void FmtQc(uint64_t c) {
    const char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
    Pad(f_.plus ? QuoteRuneToASCII(r) : QuoteRune(r));
  }

  void FmtFloat(double v, int size, char verb, int prec) {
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

  // ---- Values ----

  std::string TypeNameOfArg(const FormatArg& arg) const {
    if (arg.kind == FormatArg::Kind::kError) {
      return arg.err->IsNil() ? "<nil>" : std::string(arg.err->TypeName());
    }
    if (arg.type_name == nullptr) return "<nil>";
    return arg.type_name();
  }

  static bool IsNil(const FormatArg& arg) {
    return arg.kind == FormatArg::Kind::kNil ||
           (arg.kind == FormatArg::Kind::kError && arg.err->IsNil());
  }

  // "%!verb(type=value)": a verb the value cannot take. The value is printed as %v with the
  // current flags.
  void BadVerb(char32_t verb) {
    erroring_ = true;
    buf_ += "%!";
    AppendRune(buf_, verb);
    buf_ += '(';
    if (arg_ == nullptr || IsNil(*arg_)) {
      buf_ += "<nil>";
    } else {
      buf_ += TypeNameOfArg(*arg_);
      buf_ += '=';
      PrintArg(*arg_, 'v', depth_);
    }
    buf_ += ')';
    erroring_ = false;
  }

  void PrintBool(bool v, char32_t verb) {
    if (verb == 't' || verb == 'v') {
      Pad(v ? "true" : "false");
    } else {
      BadVerb(verb);
    }
  }

  void PrintInteger(uint64_t v, bool is_signed, char32_t verb) {
    switch (verb) {
      case 'v':
        if (f_.sharp_v && !is_signed) {
          Fmt0x64(v, true);
        } else {
          FmtInteger(v, 10, is_signed, verb, kLowerDigits);
        }
        return;
      case 'd':
        FmtInteger(v, 10, is_signed, verb, kLowerDigits);
        return;
      case 'b':
        FmtInteger(v, 2, is_signed, verb, kLowerDigits);
        return;
      case 'o':
      case 'O':
        FmtInteger(v, 8, is_signed, verb, kLowerDigits);
        return;
      case 'x':
        FmtInteger(v, 16, is_signed, verb, kLowerDigits);
        return;
      case 'X':
        FmtInteger(v, 16, is_signed, verb, kUpperDigits);
        return;
      case 'c':
        FmtC(v);
        return;
      case 'q':
        FmtQc(v);
        return;
      case 'U':
        FmtUnicode(v);
        return;
      default:
        BadVerb(verb);
        return;
    }
  }

  void PrintFloat(double v, int size, char32_t verb) {
    switch (verb) {
      case 'v':
        FmtFloat(v, size, 'g', -1);
        return;
      case 'g':
      case 'G':
        FmtFloat(v, size, static_cast<char>(verb), -1);
        return;
      case 'e':
      case 'E':
      case 'f':
        FmtFloat(v, size, static_cast<char>(verb), 6);
        return;
      case 'F':
        FmtFloat(v, size, 'f', 6);
        return;
      default:
        BadVerb(verb);
        return;
    }
  }

  void PrintString(std::string_view v, char32_t verb) {
    switch (verb) {
      case 'v':
        if (f_.sharp_v) {
          FmtQ(v);
        } else {
          FmtS(v);
        }
        return;
      case 's':
        FmtS(v);
        return;
      case 'x':
        FmtSbx(v, kLowerDigits);
        return;
      case 'X':
        FmtSbx(v, kUpperDigits);
        return;
      case 'q':
        FmtQ(v);
        return;
      default:
        BadVerb(verb);
        return;
    }
  }

  static bool Stringable(char32_t verb) {
    return verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q';
  }

  void PrintBytes(std::string_view v, char32_t verb) {
    switch (verb) {
      case 'v':
      case 'd':
        if (f_.sharp_v) {
          buf_ += "[]byte{";
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) buf_ += ", ";
            Fmt0x64(static_cast<uint8_t>(v[i]), true);
          }
          buf_ += '}';
        } else {
          buf_ += '[';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) buf_ += ' ';
            FmtInteger(static_cast<uint8_t>(v[i]), 10, false, verb, kLowerDigits);
          }
          buf_ += ']';
        }
        return;
      case 's':
        FmtS(v);
        return;
      case 'x':
        FmtSbx(v, kLowerDigits);
        return;
      case 'X':
        FmtSbx(v, kUpperDigits);
        return;
      case 'q':
        FmtQ(v);
        return;
      default:
        // Any other verb applies to each byte, as for other sequences.
        buf_ += '[';
        for (size_t i = 0; i < v.size(); ++i) {
          if (i > 0) buf_ += ' ';
          const FormatArg elem = MakeFormatArg(static_cast<uint8_t>(v[i]));
          PrintArg(elem, verb, depth_ + 1);
        }
        buf_ += ']';
        return;
    }
  }

  void PrintPointer(const void* p, char32_t verb) {
    const auto u = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
    switch (verb) {
      case 'v':
        if (f_.sharp_v) {
          buf_ += '(';
          buf_ += TypeNameOfArg(*arg_);
          buf_ += ")(";
          if (u == 0) {
            buf_ += "nil";
          } else {
            Fmt0x64(u, true);
          }
          buf_ += ')';
        } else if (u == 0) {
          Pad("<nil>");
        } else {
          Fmt0x64(u, !f_.sharp);
        }
        return;
      case 'p':
        Fmt0x64(u, !f_.sharp);
        return;
      case 'b':
      case 'o':
      case 'd':
      case 'x':
      case 'X':
        PrintInteger(u, false, verb);
        return;
      default:
        BadVerb(verb);
        return;
    }
  }

  void PrintList(const FormatArg& arg, char32_t verb, int depth) {
    if (f_.sharp_v) {
      buf_ += TypeNameOfArg(arg);
      buf_ += '{';
      for (size_t i = 0; i < arg.list.size; ++i) {
        if (i > 0) buf_ += ", ";
        const FormatArg elem = arg.list.elem(arg.list.obj, i);
        PrintArg(elem, verb, depth + 1);
      }
      buf_ += '}';
      return;
    }
    buf_ += '[';
    for (size_t i = 0; i < arg.list.size; ++i) {
      if (i > 0) buf_ += ' ';
      const FormatArg elem = arg.list.elem(arg.list.obj, i);
      PrintArg(elem, verb, depth + 1);
    }
    buf_ += ']';
  }

  void PrintArg(const FormatArg& arg, char32_t verb, int depth) {
    const FormatArg* saved_arg = arg_;
    const int saved_depth = depth_;
    arg_ = &arg;
    depth_ = depth;
    PrintArgInner(arg, verb, depth);
    arg_ = saved_arg;
    depth_ = saved_depth;
  }

  void PrintArgInner(const FormatArg& arg, char32_t verb, int depth) {
    using Kind = FormatArg::Kind;
    if (IsNil(arg)) {
      if (arg.kind == Kind::kError && depth > 0) {
        buf_ += "<nil>";  // a null error inside a sequence prints plainly, whatever the verb
      } else if (verb == 'T' || verb == 'v') {
        Pad("<nil>");
      } else {
        BadVerb(verb);
      }
      return;
    }
    if (verb == 'T') {
      FmtS(TypeNameOfArg(arg));
      return;
    }
    if (verb == 'p' && arg.kind != Kind::kPointer) {
      BadVerb(verb);
      return;
    }
    if (verb == 'w') {
      // %w takes an error, and only in Errorf; there it prints as %v.
      if (arg.kind != Kind::kError || !wrap_errs_) {
        BadVerb(verb);
        return;
      }
      verb = 'v';
    }
    switch (arg.kind) {
      case Kind::kBool:
        PrintBool(arg.b, verb);
        return;
      case Kind::kInt:
        PrintInteger(static_cast<uint64_t>(arg.i), true, verb);
        return;
      case Kind::kUint:
        PrintInteger(arg.u, false, verb);
        return;
      case Kind::kFloat32:
        PrintFloat(arg.f, 32, verb);
        return;
      case Kind::kFloat64:
        PrintFloat(arg.f, 64, verb);
        return;
      case Kind::kString:
        PrintString(std::string_view(arg.text.data, arg.text.size), verb);
        return;
      case Kind::kBytes:
        PrintBytes(std::string_view(arg.text.data, arg.text.size), verb);
        return;
      case Kind::kError:
        if (f_.sharp_v) {
          FmtS(arg.err->Message());
        } else if (Stringable(verb)) {
          PrintString(arg.err->Message(), verb);
        } else {
          BadVerb(verb);
        }
        return;
      case Kind::kDuration:
        if (!f_.sharp_v && Stringable(verb)) {
          PrintString(FormatDuration(Duration(arg.i)), verb);
        } else {
          PrintInteger(static_cast<uint64_t>(arg.i), true, verb);
        }
        return;
      case Kind::kStringer: {
        std::string text;
        if (f_.sharp_v && arg.user.go_string_fn != nullptr) {
          arg.user.go_string_fn(arg.user.obj, text);
          FmtS(text);
          return;
        }
        if (arg.user.string_fn != nullptr) {
          arg.user.string_fn(arg.user.obj, text);
        } else {
          arg.user.go_string_fn(arg.user.obj, text);
        }
        if (f_.sharp_v) {
          FmtS(text);
        } else if (Stringable(verb)) {
          PrintString(text, verb);
        } else {
          BadVerb(verb);
        }
        return;
      }
      case Kind::kPointer:
        PrintPointer(arg.ptr, verb);
        return;
      case Kind::kOptional:
        if (arg.list.size == 0) {
          if (verb == 'v') {
            Pad("<nil>");
          } else {
            BadVerb(verb);
          }
        } else {
          const FormatArg elem = arg.list.elem(arg.list.obj, 0);
          PrintArg(elem, verb, depth);
        }
        return;
      case Kind::kList:
        PrintList(arg, verb, depth);
        return;
      case Kind::kNil:
        return;  // handled above
    }
  }

  // "[n]" at format[i]: selects argument n (1-based) for what follows.
  size_t ArgNumber(size_t& arg_num, std::string_view format, size_t i, size_t num_args,
                   bool& found) {
    found = false;
    if (i >= format.size() || format[i] != '[') return i;
    reordered_ = true;
    // There must be at least three bytes: [n].
    std::string_view rest = format.substr(i);
    size_t wid = 1;
    bool ok = false;
    int index = 0;
    if (rest.size() >= 3) {
      for (size_t j = 1; j < rest.size(); ++j) {
        if (rest[j] != ']') continue;
        size_t end = 1;
        int num = 0;
        bool is_num = ParseNum(rest, end, j, num);
        wid = j + 1;
        if (is_num && end == j) {
          ok = true;
          index = num - 1;
        }
        break;
      }
    }
    if (ok && index >= 0 && static_cast<size_t>(index) < num_args) {
      arg_num = static_cast<size_t>(index);
      found = true;
      return i + wid;
    }
    good_arg_num_ = false;
    found = ok;
    return i + wid;
  }

  // Reads decimal digits from s[i..end); false when there are none or they are too many.
  static bool ParseNum(std::string_view s, size_t& i, size_t end, int& num) {
    num = 0;
    bool is_num = false;
    if (i >= end) {
      i = end;
      return false;
    }
    for (; i < end && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (num > kTooLarge) {
        i = end;
        num = 0;
        return false;  // overflow: most likely a malformed format
      }
      num = num * 10 + (s[i] - '0');
      is_num = true;
    }
    return is_num;
  }

  // A width or precision given by an argument ("%*d"): it must be an integer of sane size.
  bool IntFromArg(std::span<const FormatArg> args, size_t& arg_num, int& out) {
    out = 0;
    if (arg_num >= args.size()) return false;
    const FormatArg& a = args[arg_num++];
    bool is_int = false;
    int64_t v = 0;
    if (a.kind == FormatArg::Kind::kInt) {
      v = a.i;
      is_int = true;
    } else if (a.kind == FormatArg::Kind::kUint && a.u <= static_cast<uint64_t>(INT64_MAX)) {
      v = static_cast<int64_t>(a.u);
      is_int = true;
    }
    if (!is_int || v > kTooLarge || v < -kTooLarge) return false;
    out = static_cast<int>(v);
    return true;
  }

  std::string buf_;
  Flags f_;
  const bool wrap_errs_;
  bool erroring_ = false;
  bool reordered_ = false;
  bool good_arg_num_ = true;
  const FormatArg* arg_ = nullptr;  // the argument being printed, for BadVerb
  int depth_ = 0;
  std::vector<size_t> wrapped_;  // argument numbers taken by %w, in format order
};

void Printer::DoPrintf(std::string_view format, std::span<const FormatArg> args) {
  const size_t end = format.size();
  size_t arg_num = 0;
  bool after_index = false;  // the previous item was an index like [3]
  reordered_ = false;
  size_t i = 0;
  while (i < end) {
    good_arg_num_ = true;
    const size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) buf_.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // the '%'

    f_ = Flags();
    bool simple_done = false;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = !f_.minus;  // zero padding only ever goes on the left
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        // The common case: flags and a lower-case verb, no width, precision or index.
        if (c >= 'a' && c <= 'z' && arg_num < args.size()) {
          if (c == 'w') wrapped_.push_back(arg_num);
          if (c == 'v' || c == 'w') {
            f_.sharp_v = f_.sharp;
            f_.sharp = false;
            f_.plus_v = f_.plus;
            f_.plus = false;
          }
          PrintArg(args[arg_num], static_cast<char32_t>(c), 0);
          ++arg_num;
          ++i;
          simple_done = true;
        }
        break;
      }
    }
    if (simple_done) continue;

    i = ArgNumber(arg_num, format, i, args.size(), after_index);

    // Width.
    if (i < end && format[i] == '*') {
      ++i;
      f_.wid_present = IntFromArg(args, arg_num, f_.wid);
      if (!f_.wid_present) buf_ += "%!(BADWIDTH)";
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      after_index = false;
    } else {
      f_.wid_present = ParseNum(format, i, end, f_.wid);
      if (after_index && f_.wid_present) good_arg_num_ = false;  // "%[3]2d"
    }

    // Precision.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;  // "%[3].2d"
      i = ArgNumber(arg_num, format, i, args.size(), after_index);
      if (i < end && format[i] == '*') {
        ++i;
        f_.prec_present = IntFromArg(args, arg_num, f_.prec);
        if (f_.prec < 0) {  // a negative precision means none
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) buf_ += "%!(BADPREC)";
        after_index = false;
      } else {
        f_.prec_present = ParseNum(format, i, end, f_.prec);
        if (!f_.prec_present) {
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }

    if (!after_index) i = ArgNumber(arg_num, format, i, args.size(), after_index);

    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }

    char32_t verb = static_cast<uint8_t>(format[i]);
    size_t size = 1;
    if (verb >= 0x80) {
      RuneResult rr = DecodeRune(format.substr(i));
      verb = rr.rune;
      size = static_cast<size_t>(rr.size);
    }
    i += size;

    if (verb == '%') {
      buf_ += '%';  // takes no argument and ignores width and precision
    } else if (!good_arg_num_) {
      buf_ += "%!";
      AppendRune(buf_, verb);
      buf_ += "(BADINDEX)";
    } else if (arg_num >= args.size()) {
      buf_ += "%!";
      AppendRune(buf_, verb);
      buf_ += "(MISSING)";
    } else {
      if (verb == 'w') wrapped_.push_back(arg_num);
      if (verb == 'v' || verb == 'w') {
        f_.sharp_v = f_.sharp;
        f_.sharp = false;
        f_.plus_v = f_.plus;
        f_.plus = false;
      }
      PrintArg(args[arg_num], verb, 0);
      ++arg_num;
    }
  }

  // Unused arguments are listed, unless indexes were used: then some may be skipped on purpose.
  if (!reordered_ && arg_num < args.size()) {
    f_ = Flags();
    buf_ += "%!(EXTRA ";
    for (size_t k = arg_num; k < args.size(); ++k) {
      if (k > arg_num) buf_ += ", ";
      if (IsNil(args[k])) {
        buf_ += "<nil>";
      } else {
        buf_ += TypeNameOfArg(args[k]);
        buf_ += '=';
        PrintArg(args[k], 'v', 0);
      }
    }
    buf_ += ')';
  }
}

}  // namespace

std::string DemangledTypeName(const std::type_info& info) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(info.name(), nullptr, nullptr, &status), std::free);
  if (status != 0 || name == nullptr) return info.name();
  return name.get();
}

std::string VSprintf(std::string_view format, std::span<const FormatArg> args) {
  Printer p(false);
  p.DoPrintf(format, args);
  return std::move(p.buf());
}

Error VErrorf(std::string_view format, std::span<const FormatArg> args) {
  Printer p(true);
  p.DoPrintf(format, args);
  std::vector<size_t> indexes = p.wrapped();
  if (indexes.empty()) return New(std::move(p.buf()));
  if (p.reordered()) std::sort(indexes.begin(), indexes.end());
  std::vector<Error> causes;
  for (size_t k = 0; k < indexes.size(); ++k) {
    if (k > 0 && indexes[k] == indexes[k - 1]) continue;  // the same argument wrapped twice
    const FormatArg& a = args[indexes[k]];
    if (a.kind == FormatArg::Kind::kError && !a.err->IsNil()) causes.push_back(*a.err);
  }
  // NewWrapped makes a plain error when no %w had an error to keep.
  return NewWrapped(std::move(p.buf()), std::move(causes));
}

}  // namespace base
