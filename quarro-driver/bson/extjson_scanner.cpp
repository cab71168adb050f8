#include "quarro-driver/bson/extjson_scanner.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <string_view>
#include <system_error>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/panic.h"
#include "base/strconv.h"
#include "quarro-driver/bson/text_internal.h"

namespace quarro::bson {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// What may follow true, false or null. The colon is not among them: a literal is never a key.
bool IsLiteralDelimiter(uint8_t c) {
  return c == ',' || c == '}' || c == ']' || internal_text::IsWhitespace(c);
}

// What may follow a number (end of input is the caller's concern).
bool IsNumberTerminator(uint8_t c) {
  return c == ',' || c == ']' || c == '}' || internal_text::IsWhitespace(c);
}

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

base::Error EndOfInputInString() { return base::New("end of input in JSON string"); }

// The first unread byte of [p, end) that is a quote or a backslash, or end. Sixteen bytes at a time
// with SSE2, which every x86-64 processor has.
const uint8_t* FindQuoteOrBackslash(const uint8_t* p, const uint8_t* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int hits =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (hits != 0) return p + std::countr_zero(static_cast<unsigned>(hits));
    p += 16;
  }
#endif
  while (p < end && *p != '"' && *p != '\\') ++p;
  return p;
}

std::string_view View(const uint8_t* begin, const uint8_t* end) {
  return {reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin)};
}

}  // namespace

// The stream interface hands back either bytes or an error, never both, so a fill never has to
// hold an error back while it serves bytes: the error simply surfaces on the fill after them.
base::Error JsonScanner::ReadIntoBuf() {
  if (last_read_err_) {
    len_ = 0;
    pos_ = 0;
    return last_read_err_;
  }
  if (std::exchange(first_fill_, false)) {
    // A whole text in memory is scanned where it lies, as one fill.
    if (auto* memory = dynamic_cast<MemoryByteStream*>(&r_)) {
      if (auto rest = memory->TakeRest(); rest && !rest->empty()) {
        data_ = rest->data();
        len_ = static_cast<int64_t>(rest->size());
        pos_ = 0;
        in_place_ = true;
        return nullptr;
      }
    }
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
      data_ = buf_.data();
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
  return data_[pos_++];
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
  JsonTokenView tok;
  if (base::Error err = Next(tok)) return base::Unexpected(std::move(err));
  JsonToken out{tok.t, {}, tok.p};
  switch (tok.t) {
    case JsonTokenType::kBeginObject:
    case JsonTokenType::kEndObject:
    case JsonTokenType::kBeginArray:
    case JsonTokenType::kEndArray:
    case JsonTokenType::kColon:
    case JsonTokenType::kComma:
      out.v = tok.punct;
      break;
    case JsonTokenType::kInt32:
      out.v = tok.i32;
      break;
    case JsonTokenType::kInt64:
      out.v = tok.i64;
      break;
    case JsonTokenType::kDouble:
      out.v = tok.d;
      break;
    case JsonTokenType::kString:
      out.v = std::string(tok.s);
      break;
    case JsonTokenType::kBool:
      out.v = tok.b;
      break;
    case JsonTokenType::kNull:
    case JsonTokenType::kEOF:
      break;
  }
  return out;
}

base::Error JsonScanner::Next(JsonTokenView& tok) {
  uint8_t c = 0;
  for (bool found = false; !found;) {
    while (pos_ < len_) {
      c = data_[pos_++];
      if (!internal_text::IsWhitespace(c)) {
        found = true;
        break;
      }
    }
    if (found) break;
    if (base::Error err = ReadIntoBuf()) {
      if (!base::Is(err, ErrEOF)) return err;
      tok.t = JsonTokenType::kEOF;
      tok.p = 0;
      return nullptr;
    }
  }
  const int64_t p = TokenPos(pos_ - 1);
  tok.p = p;
  auto punct = [&](JsonTokenType t) {
    tok.t = t;
    tok.punct = c;
    return base::Error();
  };
  switch (c) {
    case '"':
      return ScanString(tok);
    case '{':
      return punct(JsonTokenType::kBeginObject);
    case '}':
      return punct(JsonTokenType::kEndObject);
    case '[':
      return punct(JsonTokenType::kBeginArray);
    case ']':
      return punct(JsonTokenType::kEndArray);
    case ':':
      return punct(JsonTokenType::kColon);
    case ',':
      return punct(JsonTokenType::kComma);
    case 't':
    case 'f':
    case 'n':
      return ScanLiteral(c, tok);
    default:
      if (c == '-' || internal_text::IsDigit(c)) return ScanNumber(c, tok);
      return base::New(fmt::format("invalid JSON input. Position: {}. Character: {}", p,
                                   internal_text::CharText(c)));
  }
}

// String bytes pass through as they are (control characters and invalid UTF-8 included); only
// escapes are rewritten. A \u escape naming a surrogate half looks for its partner in the next
// escape; whatever cannot pair becomes U+FFFD, and the byte or escape that broke the pair is then
// handled as if it had come on its own (it is given back and read again).
//
// Runs of plain bytes are found in bulk; a string with no escape inside one fill is handed out as
// a view of the fill, any other is gathered in text_.
base::Error JsonScanner::ScanString(JsonTokenView& tok) {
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

  bool gathered = false;  // text_ holds the string's start
  for (;;) {
    const uint8_t* from = data_ + pos_;
    const uint8_t* end = data_ + len_;
    const uint8_t* stop = FindQuoteOrBackslash(from, end);
    if (stop != end && *stop == '"' && !gathered) {
      pos_ = stop + 1 - data_;
      tok.t = JsonTokenType::kString;
      tok.s = View(from, stop);
      return nullptr;
    }
    if (!std::exchange(gathered, true)) text_.clear();
    text_.append(reinterpret_cast<const char*>(from), static_cast<size_t>(stop - from));
    if (stop == end) {
      pos_ = len_;
      if (base::Error err = ReadIntoBuf()) {
        return base::Is(err, ErrEOF) ? EndOfInputInString() : err;
      }
      continue;
    }
    pos_ = stop + 1 - data_;
    if (*stop == '"') {
      tok.t = JsonTokenType::kString;
      tok.s = text_;
      return nullptr;
    }

    // A backslash: the escape character follows (again, after a broken surrogate pair).
    for (bool escape = true; escape;) {
      escape = false;
      auto e = read();
      if (!e) return e.error();
      switch (*e) {
        case '"':
        case '/':
        case '\\':
          text_.push_back(static_cast<char>(*e));
          break;
        case 'b':
          text_.push_back('\b');
          break;
        case 'f':
          text_.push_back('\f');
          break;
        case 'n':
          text_.push_back('\n');
          break;
        case 'r':
          text_.push_back('\r');
          break;
        case 't':
          text_.push_back('\t');
          break;
        case 'u': {
          hex = {};
          auto unit = read_unit();
          if (!unit) return unit.error();
          if (*unit < 0) {
            base::AppendRune(text_, kReplacement);
            break;
          }
          if (!IsSurrogate(*unit)) {
            base::AppendRune(text_, static_cast<char32_t>(*unit));
            break;
          }
          auto b = read();
          if (!b) return b.error();
          if (*b != '\\') {
            base::AppendRune(text_, kReplacement);
            StepBack();  // string content (or the closing quote) after all
            break;
          }
          auto u = read();
          if (!u) return u.error();
          if (*u != 'u') {
            base::AppendRune(text_, kReplacement);
            StepBack();  // the escape character of an escape of its own
            escape = true;
            break;
          }
          auto second = read_unit();  // reuses hex: a failed read shows what is left of the first
          if (!second) return second.error();
          if (IsHighSurrogate(*unit) && IsLowSurrogate(*second)) {
            base::AppendRune(text_, static_cast<char32_t>(0x10000 + ((*unit - 0xD800) << 10) +
                                                          (*second - 0xDC00)));
            break;
          }
          base::AppendRune(text_, kReplacement);
          if (*second < 0 || IsSurrogate(*second)) {
            base::AppendRune(text_, kReplacement);
          } else {
            base::AppendRune(text_, static_cast<char32_t>(*second));
          }
          break;
        }
        default:
          return base::New(fmt::format("invalid escape sequence in JSON string '\\{}'",
                                       internal_text::CharText(*e)));
      }
    }
  }
}

base::Error JsonScanner::ScanLiteral(uint8_t first, JsonTokenView& tok) {
  const int64_t p = TokenPos(pos_ - 1);
  std::array<uint8_t, 4> word{first, 0, 0, 0};
  if (base::Error err = ReadNNextBytes(word, 3, 1)) return err;

  // The byte after the word decides whether the word stands alone.
  auto ends_here = [](const base::Result<uint8_t>& b) {
    return b ? IsLiteralDelimiter(*b) : base::Is(b.error(), ErrEOF);
  };
  const std::string_view text = AsText(word);
  auto d = ReadNextByte();
  if (text == "true" && ends_here(d)) {
    StepBack();
    tok.t = JsonTokenType::kBool;
    tok.b = true;
    return nullptr;
  }
  if (text == "null" && ends_here(d)) {
    StepBack();
    tok.t = JsonTokenType::kNull;
    return nullptr;
  }
  if (text == "fals" && d && *d == 'e') {
    if (ends_here(ReadNextByte())) {
      StepBack();
      tok.t = JsonTokenType::kBool;
      tok.b = false;
      return nullptr;
    }
  }
  return base::New(fmt::format("invalid JSON literal. Position: {}, literal: {}", p, text));
}

// Grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?, followed by a terminator or the
// end of input. Integers become int32 or int64 tokens by range; anything with a fraction or an
// exponent, and integers beyond 64 bits, become doubles. The text is read where it lies unless it
// spans fills.
base::Error JsonScanner::ScanNumber(uint8_t first, JsonTokenView& tok) {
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
  const int64_t p = TokenPos(pos_ - 1);
  int64_t begin = pos_ - 1;  // the number's first byte in this fill
  bool gathered = false;     // text_ holds the part from earlier fills
  bool at_end = false;       // the input ended after the number
  State s = first == '-'   ? State::kAfterMinus
            : first == '0' ? State::kLeadingZero
                           : State::kIntegerDigits;
  bool is_double = false;

  while (s != State::kDone) {
    if (pos_ >= len_) {
      if (!std::exchange(gathered, true)) text_.clear();
      text_.append(reinterpret_cast<const char*>(data_ + begin), static_cast<size_t>(len_ - begin));
      begin = 0;
      if (base::Error err = ReadIntoBuf()) {
        if (!base::Is(err, ErrEOF)) return err;
        at_end = true;
      }
    }
    const uint8_t c = at_end ? 0 : data_[pos_++];
    const bool term = at_end || IsNumberTerminator(c);
    const bool exp_mark = c == 'e' || c == 'E';
    switch (s) {
      case State::kAfterMinus:
        s = c == '0'                    ? State::kLeadingZero
            : internal_text::IsDigit(c) ? State::kIntegerDigits
                                        : State::kInvalid;
        break;
      case State::kLeadingZero:
        s = c == '.'   ? State::kAfterPoint
            : exp_mark ? State::kAfterExponentMark
            : term     ? State::kDone
                       : State::kInvalid;
        break;
      case State::kIntegerDigits:
        s = term                        ? State::kDone
            : c == '.'                  ? State::kAfterPoint
            : exp_mark                  ? State::kAfterExponentMark
            : internal_text::IsDigit(c) ? State::kIntegerDigits
                                        : State::kInvalid;
        break;
      case State::kAfterPoint:
        is_double = true;
        s = internal_text::IsDigit(c) ? State::kFractionDigits : State::kInvalid;
        break;
      case State::kFractionDigits:
        s = term                        ? State::kDone
            : exp_mark                  ? State::kAfterExponentMark
            : internal_text::IsDigit(c) ? State::kFractionDigits
                                        : State::kInvalid;
        break;
      case State::kAfterExponentMark:
        is_double = true;
        s = (c == '+' || c == '-')      ? State::kAfterExponentSign
            : internal_text::IsDigit(c) ? State::kExponentDigits
                                        : State::kInvalid;
        break;
      case State::kAfterExponentSign:
        s = internal_text::IsDigit(c) ? State::kExponentDigits : State::kInvalid;
        break;
      case State::kExponentDigits:
        s = term                        ? State::kDone
            : internal_text::IsDigit(c) ? State::kExponentDigits
                                        : State::kInvalid;
        break;
      case State::kDone:
      case State::kInvalid:
        break;
    }
    if (s == State::kInvalid) {
      return base::New(fmt::format("invalid JSON number. Position: {}", p));
    }
  }
  if (!at_end) --pos_;  // the terminator is the next token's
  std::string_view text = View(data_ + begin, data_ + pos_);
  if (gathered) {
    text_.append(text);
    text = text_;
  }

  if (!is_double) {
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size()) {
      if (n >= INT32_MIN && n <= INT32_MAX) {
        tok.t = JsonTokenType::kInt32;
        tok.i32 = static_cast<int32_t>(n);
      } else {
        tok.t = JsonTokenType::kInt64;
        tok.i64 = n;
      }
      return nullptr;
    }
    // Beyond 64 bits: the integer is carried as the nearest double instead.
  }
  if (std::optional<double> fast = ParseJsonDouble(text)) {
    tok.t = JsonTokenType::kDouble;
    tok.d = *fast;
    return nullptr;
  }
  auto d = base::ParseFloat(text, 64);
  if (!d) return d.error();
  tok.t = JsonTokenType::kDouble;
  tok.d = *d;
  return nullptr;
}

// Both conversions round correctly, so where both accept the text they agree; from_chars reports
// overflow and underflow to zero as out of range, and those go to ParseFloat.
std::optional<double> ParseJsonDouble(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  auto digits = [&] {
    const char* start = p;
    while (p != end && static_cast<unsigned>(*p - '0') <= 9) ++p;
    return p != start;
  };
  if (p != end && *p == '-') ++p;
  if (!digits()) return std::nullopt;
  if (p != end && *p == '.') {
    ++p;
    if (!digits()) return std::nullopt;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (!digits()) return std::nullopt;
  }
  if (p != end) return std::nullopt;
  double d = 0;
  const auto [stop, ec] = std::from_chars(text.data(), end, d);
  if (ec != std::errc() || stop != end) return std::nullopt;
  return d;
}

}  // namespace quarro::bson
