#include "quarro-driver/bson/extjson_scanner.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/panic.h"
#include "base/strconv.h"

namespace quarro::bson {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsWhitespace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What may follow true, false or null. The colon is not among them: a literal is never a key.
bool IsLiteralDelimiter(uint8_t c) { return c == ',' || c == '}' || c == ']' || IsWhitespace(c); }

// What may follow a number (end of input is the caller's concern).
bool IsNumberTerminator(uint8_t c) { return c == ',' || c == ']' || c == '}' || IsWhitespace(c); }

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 16-bit unit of four hex digits, most significant first; -1 when any is no hex digit.
int DecodeUnit(const std::array<uint8_t, 4>& hex) {
  int unit = 0;
  for (uint8_t c : hex) {
    const int d = HexValue(c);
    if (d < 0) return -1;
    unit = unit << 4 | d;
  }
  return unit;
}

bool IsSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDFFF; }
bool IsHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

std::string_view AsText(const std::array<uint8_t, 4>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The character whose code point is the byte's value, as UTF-8 (what %c prints for a byte).
std::string CharText(uint8_t c) {
  std::string out;
  base::AppendRune(out, c);
  return out;
}

base::Error EndOfInputInString() { return base::New("end of input in JSON string"); }

}  // namespace

// The stream interface hands back either bytes or an error, never both, so a fill never has to
// hold an error back while it serves bytes: the error simply surfaces on the fill after them.
base::Error JsonScanner::ReadIntoBuf() {
  if (last_read_err_) {
    len_ = 0;
    pos_ = 0;
    return last_read_err_;
  }
  if (buf_.empty()) buf_.resize(kBufferCapacity);
  for (int empty_reads = 1;; ++empty_reads) {
    auto n = r_.Read(std::span<uint8_t>(buf_));
    if (!n || (*n == 0 && empty_reads >= kMaxEmptyReads)) {
      last_read_err_ = n ? ErrNoProgress : n.error();
      len_ = 0;
      pos_ = 0;
      return last_read_err_;
    }
    if (*n > 0) {
      len_ = static_cast<int64_t>(std::min(*n, buf_.size()));
      pos_ = 0;
      return nullptr;
    }
  }
}

base::Result<uint8_t> JsonScanner::ReadNextByte() {
  if (pos_ >= len_) {
    if (base::Error err = ReadIntoBuf()) return base::Unexpected(std::move(err));
  }
  return buf_[static_cast<size_t>(pos_++)];
}

base::Error JsonScanner::ReadNNextBytes(std::span<uint8_t> dst, size_t n, size_t offset) {
  if (offset > dst.size() || n > dst.size() - offset) {
    base::Panic("JsonScanner::ReadNNextBytes: destination too small");
  }
  for (size_t i = 0; i < n; ++i) {
    auto b = ReadNextByte();
    dst[offset + i] = b ? *b : 0;
    if (!b) return b.error();
  }
  return nullptr;
}

base::Result<JsonToken> JsonScanner::NextToken() {
  uint8_t c = 0;
  for (;;) {
    auto b = ReadNextByte();
    if (!b) {
      if (base::Is(b.error(), ErrEOF)) return JsonToken{JsonTokenType::kEOF, {}, 0};
      return base::Unexpected(b.error());
    }
    c = *b;
    if (!IsWhitespace(c)) break;
  }
  const int64_t p = pos_ - 1;
  switch (c) {
    case '"':
      return ScanString();
    case '{':
      return JsonToken{JsonTokenType::kBeginObject, c, p};
    case '}':
      return JsonToken{JsonTokenType::kEndObject, c, p};
    case '[':
      return JsonToken{JsonTokenType::kBeginArray, c, p};
    case ']':
      return JsonToken{JsonTokenType::kEndArray, c, p};
    case ':':
      return JsonToken{JsonTokenType::kColon, c, p};
    case ',':
      return JsonToken{JsonTokenType::kComma, c, p};
    case 't':
    case 'f':
    case 'n':
      return ScanLiteral(c);
    default:
      if (c == '-' || IsDigit(c)) return ScanNumber(c);
      return base::Unexpected(base::New(
          fmt::format("invalid JSON input. Position: {}. Character: {}", p, CharText(c))));
  }
}

// String bytes pass through as they are (control characters and invalid UTF-8 included); only
// escapes are rewritten. A \u escape naming a surrogate half looks for its partner in the next
// escape; whatever cannot pair becomes U+FFFD, and the byte or escape that broke the pair is then
// handled as if it had come on its own.
base::Result<JsonToken> JsonScanner::ScanString() {
  const int64_t p = pos_ - 1;
  std::string text;
  std::array<uint8_t, 4> hex{};

  auto read = [this]() -> base::Result<uint8_t> {
    auto b = ReadNextByte();
    if (!b && base::Is(b.error(), ErrEOF)) return base::Unexpected(EndOfInputInString());
    return b;
  };
  auto read_unit = [this, &hex]() -> base::Result<int> {
    if (ReadNNextBytes(hex, 4, 0)) {
      return base::Unexpected(
          base::New(fmt::format("invalid unicode sequence in JSON string: {}", AsText(hex))));
    }
    return DecodeUnit(hex);
  };

  // A byte already read that the next round must treat as string content or as an escape char.
  enum class Pending { kNone, kByte, kEscape };
  Pending pending = Pending::kNone;
  uint8_t pending_byte = 0;

  for (;;) {
    uint8_t esc = 0;
    if (pending == Pending::kEscape) {
      esc = pending_byte;
      pending = Pending::kNone;
    } else {
      uint8_t c = pending_byte;
      if (pending == Pending::kNone) {
        auto b = read();
        if (!b) return base::Unexpected(b.error());
        c = *b;
      }
      pending = Pending::kNone;
      if (c == '"') return JsonToken{JsonTokenType::kString, std::move(text), p};
      if (c != '\\') {
        text.push_back(static_cast<char>(c));
        continue;
      }
      auto e = read();
      if (!e) return base::Unexpected(e.error());
      esc = *e;
    }

    switch (esc) {
      case '"':
      case '/':
      case '\\':
        text.push_back(static_cast<char>(esc));
        break;
      case 'b':
        text.push_back('\b');
        break;
      case 'f':
        text.push_back('\f');
        break;
      case 'n':
        text.push_back('\n');
        break;
      case 'r':
        text.push_back('\r');
        break;
      case 't':
        text.push_back('\t');
        break;
      case 'u': {
        hex = {};
        auto unit = read_unit();
        if (!unit) return base::Unexpected(unit.error());
        if (*unit < 0) {
          base::AppendRune(text, kReplacement);
          break;
        }
        if (!IsSurrogate(*unit)) {
          base::AppendRune(text, static_cast<char32_t>(*unit));
          break;
        }
        auto b = read();
        if (!b) return base::Unexpected(b.error());
        if (*b != '\\') {
          base::AppendRune(text, kReplacement);
          pending = Pending::kByte;
          pending_byte = *b;
          break;
        }
        auto e = read();
        if (!e) return base::Unexpected(e.error());
        if (*e != 'u') {
          base::AppendRune(text, kReplacement);
          pending = Pending::kEscape;
          pending_byte = *e;
          break;
        }
        auto second = read_unit();  // reuses hex: a failed read shows what is left of the first
        if (!second) return base::Unexpected(second.error());
        if (IsHighSurrogate(*unit) && IsLowSurrogate(*second)) {
          base::AppendRune(
              text, static_cast<char32_t>(0x10000 + ((*unit - 0xD800) << 10) + (*second - 0xDC00)));
          break;
        }
        base::AppendRune(text, kReplacement);
        if (*second < 0 || IsSurrogate(*second)) {
          base::AppendRune(text, kReplacement);
        } else {
          base::AppendRune(text, static_cast<char32_t>(*second));
        }
        break;
      }
      default:
        return base::Unexpected(
            base::New(fmt::format("invalid escape sequence in JSON string '\\{}'", CharText(esc))));
    }
  }
}

base::Result<JsonToken> JsonScanner::ScanLiteral(uint8_t first) {
  const int64_t p = pos_ - 1;
  std::array<uint8_t, 4> word{first, 0, 0, 0};
  if (base::Error err = ReadNNextBytes(word, 3, 1)) return base::Unexpected(std::move(err));

  // The byte after the word decides whether the word stands alone.
  auto ends_here = [](const base::Result<uint8_t>& b) {
    return b ? IsLiteralDelimiter(*b) : base::Is(b.error(), ErrEOF);
  };
  const std::string_view text = AsText(word);
  auto d = ReadNextByte();
  if (text == "true" && ends_here(d)) {
    StepBack();
    return JsonToken{JsonTokenType::kBool, true, p};
  }
  if (text == "null" && ends_here(d)) {
    StepBack();
    return JsonToken{JsonTokenType::kNull, {}, p};
  }
  if (text == "fals" && d && *d == 'e') {
    if (ends_here(ReadNextByte())) {
      StepBack();
      return JsonToken{JsonTokenType::kBool, false, p};
    }
  }
  return base::Unexpected(
      base::New(fmt::format("invalid JSON literal. Position: {}, literal: {}", p, text)));
}

// Grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?, followed by a terminator or the
// end of input. Integers become int32 or int64 tokens by range; anything with a fraction or an
// exponent, and integers beyond 64 bits, become doubles.
base::Result<JsonToken> JsonScanner::ScanNumber(uint8_t first) {
  enum class State {
    kAfterMinus,
    kLeadingZero,
    kIntegerDigits,
    kAfterPoint,
    kFractionDigits,
    kAfterExponentMark,
    kAfterExponentSign,
    kExponentDigits,
    kDone,
    kInvalid,
  };
  const int64_t p = pos_ - 1;
  std::string text(1, static_cast<char>(first));
  State s = first == '-'   ? State::kAfterMinus
            : first == '0' ? State::kLeadingZero
                           : State::kIntegerDigits;
  bool is_double = false;

  while (s != State::kDone) {
    auto b = ReadNextByte();
    if (!b && !base::Is(b.error(), ErrEOF)) return base::Unexpected(b.error());
    const uint8_t c = b ? *b : 0;
    const bool term = !b || IsNumberTerminator(c);
    const bool exp_mark = c == 'e' || c == 'E';
    switch (s) {
      case State::kAfterMinus:
        s = c == '0' ? State::kLeadingZero : IsDigit(c) ? State::kIntegerDigits : State::kInvalid;
        break;
      case State::kLeadingZero:
        s = c == '.'   ? State::kAfterPoint
            : exp_mark ? State::kAfterExponentMark
            : term     ? State::kDone
                       : State::kInvalid;
        break;
      case State::kIntegerDigits:
        s = term         ? State::kDone
            : c == '.'   ? State::kAfterPoint
            : exp_mark   ? State::kAfterExponentMark
            : IsDigit(c) ? State::kIntegerDigits
                         : State::kInvalid;
        break;
      case State::kAfterPoint:
        is_double = true;
        s = IsDigit(c) ? State::kFractionDigits : State::kInvalid;
        break;
      case State::kFractionDigits:
        s = term         ? State::kDone
            : exp_mark   ? State::kAfterExponentMark
            : IsDigit(c) ? State::kFractionDigits
                         : State::kInvalid;
        break;
      case State::kAfterExponentMark:
        is_double = true;
        s = (c == '+' || c == '-') ? State::kAfterExponentSign
            : IsDigit(c)           ? State::kExponentDigits
                                   : State::kInvalid;
        break;
      case State::kAfterExponentSign:
        s = IsDigit(c) ? State::kExponentDigits : State::kInvalid;
        break;
      case State::kExponentDigits:
        s = term ? State::kDone : IsDigit(c) ? State::kExponentDigits : State::kInvalid;
        break;
      case State::kDone:
      case State::kInvalid:
        break;
    }
    if (s == State::kInvalid) {
      return base::Unexpected(base::New(fmt::format("invalid JSON number. Position: {}", p)));
    }
    if (s != State::kDone) text.push_back(static_cast<char>(c));
  }
  StepBack();

  if (!is_double) {
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size()) {
      if (n >= INT32_MIN && n <= INT32_MAX) {
        return JsonToken{JsonTokenType::kInt32, static_cast<int32_t>(n), p};
      }
      return JsonToken{JsonTokenType::kInt64, n, p};
    }
    // Beyond 64 bits: the integer is carried as the nearest double instead.
  }
  auto d = base::ParseFloat(text, 64);
  if (!d) return base::Unexpected(d.error());
  return JsonToken{JsonTokenType::kDouble, *d, p};
}

}  // namespace quarro::bson
