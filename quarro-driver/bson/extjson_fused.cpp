/*
 * Turns one Extended JSON document held in memory into BSON in a single recursive pass, moving a
 * read pointer over the text and a write pointer over the output buffer. Each element's type byte
 * and each length are left open and filled in once the value is known. Any function may give up by
 * returning false, which travels up to Run; there the buffer is cut back to its starting size and
 * the caller reads the document again with the full parser. So no error is reported from here, and
 * an unusual form needs only to be declined, not handled.
 */
#include "quarro-driver/bson/extjson_fused.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/strconv.h"
#include "quarro-driver/bson/extjson_scanner.h"
#include "quarro-driver/bson/extjson_wrappers.h"
#include "quarro-driver/bson/text_internal.h"

namespace quarro::bson {
namespace {

// Containers open at once (the top-level document counts; a wrapper's braces do not), kept far
// below every limit of the parser and of the copy so that a document near them is the parser's.
constexpr int kMaxFusedParseDepth = 64;
// Room made before each element's fixed parts: type, an array index, terminator, a scalar.
constexpr size_t kSlack = 64;
// The largest int32, the type of BSON's length fields. Close holds the whole buffer against it, so
// bytes that stood in dst before this document count too.
constexpr size_t kMaxDocumentBytes = 2147483647;

// What may follow a number or a literal inside a document.
bool IsTerminator(uint8_t c) {
  // Callers look at this byte without consuming it. It makes 12x or truely a decline instead of a
  // value followed by stray text.
  return c == ',' || c == ']' || c == '}' || internal_text::IsWhitespace(c);
}

// Gives -1 for anything but a hex digit; callers rely on that being negative.
int HexDigit(uint8_t c) {
  if (internal_text::IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads four bytes unconditionally, so the caller must have checked that they are there. For 00e9
// the unit grows 0, 0, 14, 233; one bad digit makes the result -1.
int Hex4(const uint8_t* p) {
  int unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = HexDigit(p[i]);
    if (d < 0) return -1;
    unit = unit << 4 | d;
  }
  return unit;
}

// The decimal text under $numberInt, $numberLong and $date's $numberLong, as the conversions read
// it: an optional minus and at most 18 digits directly, anything else through base::ParseInt.
std::optional<int64_t> DecimalInt64(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string_view digits = text.substr(negative ? 1 : 0);
  // Eighteen digits reach at most 999999999999999999, below the int64 limit of about 9.22e18, so
  // neither the sum nor its negation can overflow.
  if (!digits.empty() && digits.size() <= 18) {
    int64_t n = 0;
    size_t i = 0;
    for (; i < digits.size(); ++i) {
      // Unsigned subtraction wraps characters below '0' to huge values, so the single test against
      // 9 rejects both sides.
      const unsigned d = static_cast<unsigned char>(digits[i]) - unsigned{'0'};
      if (d > 9) break;
      n = n * 10 + static_cast<int64_t>(d);
    }
    if (i == digits.size()) return negative ? -n : n;
  }
  // Reached by an empty text, a lone minus, a character that is no digit, or 19 and more digits;
  // the whole text is passed, sign included.
  auto n = base::ParseInt(text, 10, 64);
  if (!n) return std::nullopt;
  return *n;
}

// Indexed by the size of the decimal exponent. It ends at 1e22 because that is the last power of
// ten a double holds exactly (5 to the 22nd still fits 53 bits).
constexpr std::array<double, 23> kPowersOfTen = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// What ParseJsonDouble gives for text: a number with at most 19 digits whose significand fits 53
// bits and whose decimal exponent is within 22 is one exact product or quotient of two doubles,
// which IEEE arithmetic rounds correctly, as the general conversion does; others go to it.
std::optional<double> JsonDouble(std::string_view text) {
  // Returns nothing when the text is not digits with an optional fraction and exponent. The
  // callers differ in what they do then: Number declines, while $numberDouble tries the general
  // float conversion.
  const char* p = text.data();
  const char* const end = p + text.size();
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  // May wrap for texts of 20 digits or more. The digit count below keeps such a value from being
  // used; 19 digits always fit in 64 bits.
  uint64_t m = 0;
  int digits = 0;
  int fraction = 0;
  const char* start = p;
  for (; p != end && internal_text::IsDigit(static_cast<uint8_t>(*p)); ++p, ++digits)
    m = m * 10 + (*p - '0');
  if (p == start) return std::nullopt;
  if (p != end && *p == '.') {
    ++p;
    start = p;
    for (; p != end && internal_text::IsDigit(static_cast<uint8_t>(*p));
         ++p, ++digits, ++fraction) {
      m = m * 10 + (*p - '0');
    }
    if (p == start) return std::nullopt;
  }
  int exponent = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exp_negative = false;
    if (p != end && (*p == '+' || *p == '-')) exp_negative = *p++ == '-';
    start = p;
    for (; p != end && internal_text::IsDigit(static_cast<uint8_t>(*p)); ++p) {
      // Stops growing at 10000 or above, which keeps a long exponent from overflowing int while
      // leaving it far outside the range of the quick path.
      if (exponent < 10000) exponent = exponent * 10 + (*p - '0');
    }
    if (p == start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (p != end) return std::nullopt;
  // Each fraction digit read into m shifts the exponent down by one: 1.25e3 gives m 125, fraction
  // 2 and exponent 3, so e10 is 1 and the result 125 * 10 = 1250.
  const int e10 = exponent - fraction;
  if (digits <= 19 && m <= (uint64_t{1} << 53) && e10 >= -22 && e10 <= 22) {
    double d = static_cast<double>(m);
    d = e10 < 0 ? d / kPowersOfTen[static_cast<size_t>(-e10)]
                : d * kPowersOfTen[static_cast<size_t>(e10)];
    // The sign is applied to the double, not to m, so that -0.0 keeps its negative zero.
    return negative ? -d : d;
  }
  return ParseJsonDouble(text);
}

// Decides how ObjectValue goes on: kNone means a plain document and kOther a decline.
enum class Wrapper : uint8_t { kNone, kObjectID, kInt32, kInt64, kDouble, kDate, kOther };

// What a nested object's first key makes of it; kOther for the wrapper keys read only by the
// parser.
Wrapper WrapperOf(std::string_view key) {
  // The shortest wrapper key, $oid, has four characters, so most field names leave here without a
  // comparison.
  if (key.size() < 4 || key[0] != '$') return Wrapper::kNone;
  static constexpr std::string_view kOthers[] = {
      "$uuid",      "$symbol",    "$binary",    "$minKey",        "$maxKey",
      "$timestamp", "$dbPointer", "$undefined", "$numberDecimal", "$regularExpression",
      "$code",      "$scope"};
  if (key == "$oid") return Wrapper::kObjectID;
  if (key == "$numberInt") return Wrapper::kInt32;
  if (key == "$numberLong") return Wrapper::kInt64;
  if (key == "$numberDouble") return Wrapper::kDouble;
  if (key == "$date") return Wrapper::kDate;
  for (std::string_view other : kOthers) {
    if (key == other) return Wrapper::kOther;
  }
  // Other names that start with $ are ordinary fields: {"$regex":"x"} becomes a nested document.
  return Wrapper::kNone;
}

// Holds the state of one run. The vector's size serves as room to write in, not as the length of
// the output, so until Run trims it the true end is o_. Growth can move the buffer, so positions
// needed later are kept as offsets from base_, not as pointers.
class Fused {
 public:
  Fused(std::string_view text, bool canonical_only, std::vector<uint8_t>& dst)
      : begin_(reinterpret_cast<const uint8_t*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        canonical_only_(canonical_only),
        dst_(dst),
        start_(dst.size()) {
    Reset();
  }

  // With first_key, the text begins after that key and the opening brace is already consumed;
  // without it, the brace is still to come.
  FusedOutcome Run(const std::string_view* first_key) {
    FusedOutcome out;
    bool ok = false;
    if (first_key != nullptr) {
      ok = Object(1, first_key);
    } else {
      SkipWhitespace();
      if (p_ < end_ && *p_ == '{') {
        ++p_;
        ok = Object(1, nullptr);
      }
    }
    // Success trims the spare room behind the last byte; a decline drops everything written since
    // construction. This is the one place that cleans up, so the other methods can return at once.
    dst_.resize(ok ? Offset() : start_);
    out.done = ok;
    out.used = static_cast<size_t>(p_ - begin_);
    out.nested_key = nested_key_;
    return out;
  }

 private:
  // ---- output ----
  size_t Offset() const { return static_cast<size_t>(o_ - base_); }
  // Puts the write pointer behind the bytes dst_ already held; they are not touched.
  void Reset() {
    base_ = dst_.data();
    o_ = base_ + start_;
    limit_ = base_ + dst_.size();
  }
  // Makes room without moving o_. Writers such as PutValue and PutIndex do not check for
  // themselves and depend on an earlier call.
  void Ensure(size_t n) {
    if (static_cast<size_t>(limit_ - o_) < n) Grow(n);
  }
  void Grow(size_t n) {
    const size_t used = Offset();
    // Grows by at least what this run has written, so copying costs stay proportional to the
    // output: with start_ 0 and 3000 bytes used, a request for 64 gives a size of 6000.
    dst_.resize(used + std::max({n, used - start_, size_t{2048}}));
    base_ = dst_.data();
    o_ = base_ + used;
    limit_ = base_ + dst_.size();
  }
  // Copies in the machine's byte order, so the little-endian lengths BSON wants depend on a
  // little-endian machine; PutValue does the same.
  void Put32(size_t at, uint32_t v) { std::memcpy(base_ + at, &v, 4); }
  template <class T>
  void PutValue(T v) {
    std::memcpy(o_, &v, sizeof v);
    o_ += sizeof v;
  }
  // The end of a container whose length placeholder is at `at`; the size limit as the writer
  // checks it, on everything in dst.
  bool Close(size_t at) {
    Ensure(1);
    *o_++ = 0;
    if (Offset() > kMaxDocumentBytes) return false;
    // The length counts its own four bytes and the closing 0x00, so an empty container has length
    // 5.
    Put32(at, static_cast<uint32_t>(Offset() - at));
    return true;
  }

  // ---- input ----
  void SkipWhitespace() {
    while (p_ < end_ && internal_text::IsWhitespace(*p_)) ++p_;
  }
  // Skips whitespace and consumes c.
  bool Expect(uint8_t c) {
    SkipWhitespace();
    if (p_ >= end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // A string's text without escapes, the opening quote consumed; declines on a backslash.
  bool PlainString(std::string_view& s) {
    // The result is a view into the input, not a copy, and the cursor moves only on success. A raw
    // 0x00 does not stop the scan.
    const uint8_t* from = p_;
    const uint8_t* q = from;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    for (;; q += 16) {
      // With fewer than 16 bytes left a full load would read past the text, so the tail goes byte
      // by byte.
      if (end_ - q < 16) {
        while (q < end_ && *q != '"' && *q != '\\') ++q;
        break;
      }
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      const int hits =
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
      if (hits != 0) {
        // Bit k of the mask stands for byte k, so the count of trailing zeros is the distance to
        // the first hit.
        q += std::countr_zero(static_cast<unsigned>(hits));
        break;
      }
    }
#else
    while (q < end_ && *q != '"' && *q != '\\') ++q;
#endif
    if (q >= end_ || *q != '"') return false;
    s = std::string_view(reinterpret_cast<const char*>(from), static_cast<size_t>(q - from));
    p_ = q + 1;
    return true;
  }

  // Writes one to four UTF-8 bytes without checking for room; Escape has made it.
  void PutRune(uint32_t r) {
    if (r < 0x80) {
      *o_++ = static_cast<uint8_t>(r);
    } else if (r < 0x800) {
      *o_++ = static_cast<uint8_t>(0xC0 | r >> 6);
      *o_++ = static_cast<uint8_t>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
      *o_++ = static_cast<uint8_t>(0xE0 | r >> 12);
      *o_++ = static_cast<uint8_t>(0x80 | (r >> 6 & 0x3F));
      *o_++ = static_cast<uint8_t>(0x80 | (r & 0x3F));
    } else {
      *o_++ = static_cast<uint8_t>(0xF0 | r >> 18);
      *o_++ = static_cast<uint8_t>(0x80 | (r >> 12 & 0x3F));
      *o_++ = static_cast<uint8_t>(0x80 | (r >> 6 & 0x3F));
      *o_++ = static_cast<uint8_t>(0x80 | (r & 0x3F));
    }
  }

  // One escape, p_ on its backslash, written decoded. Escapes the scanner would answer with
  // U+FFFD (bad hex, a surrogate half without its partner) are declined. A key declines a
  // decoded 0x00.
  template <bool kKey>
  bool Escape() {
    // The backslash and the character after it must both be present.
    if (end_ - p_ < 2) return false;
    const uint8_t e = p_[1];
    p_ += 2;
    Ensure(8);
    switch (e) {
      case '"':
      case '/':
      case '\\':
        *o_++ = e;
        return true;
      case 'b':
        *o_++ = '\b';
        return true;
      case 'f':
        *o_++ = '\f';
        return true;
      case 'n':
        *o_++ = '\n';
        return true;
      case 'r':
        *o_++ = '\r';
        return true;
      case 't':
        *o_++ = '\t';
        return true;
      case 'u': {
        if (end_ - p_ < 4) return false;
        const int unit = Hex4(p_);
        // Hex4 answers -1 for bad digits. A zero is fine in a string value, whose length is
        // stored, but would end a key early.
        if (unit < 0 || (kKey && unit == 0)) return false;
        p_ += 4;
        if (unit < 0xD800 || unit > 0xDFFF) {
          PutRune(static_cast<uint32_t>(unit));
          return true;
        }
        if (unit > 0xDBFF || end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
        // A -1 for bad digits falls below 0xDC00, so the range test covers it.
        const int low = Hex4(p_ + 2);
        if (low < 0xDC00 || low > 0xDFFF) return false;
        p_ += 6;
        PutRune(0x10000 + (static_cast<uint32_t>(unit - 0xD800) << 10) +
                static_cast<uint32_t>(low - 0xDC00));
        return true;
      }
      default:
        return false;
    }
  }

  // A string's decoded text written at o_, the opening quote consumed, up to its closing quote.
  // Sixteen bytes are copied at a time and the write stops where a quote or backslash stood; a
  // key also stops at 0x00 and declines it (the writer refuses such keys).
  template <bool kKey>
  bool CopyString() {
    // Each round copies a run of plain bytes and then handles what stopped it: the closing quote
    // ends the string, an escape is decoded and the next run begins.
    for (;;) {
#if defined(__SSE2__)
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i backslash = _mm_set1_epi8('\\');
      const __m128i zero = _mm_setzero_si128();
      for (;;) {
        // Covers the full block store below, and also the bytewise tail, which is shorter than 16.
        Ensure(16);
        if (end_ - p_ < 16) {
          while (p_ < end_ && *p_ != '"' && *p_ != '\\' && (!kKey || *p_ != 0)) *o_++ = *p_++;
          break;
        }
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
        // Stored before the block is examined. Bytes behind a hit are harmless, as o_ moves only
        // up to the hit and later writes cover them.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o_), v);
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
        if (kKey) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, zero));
        const int hits = _mm_movemask_epi8(hit);
        if (hits != 0) {
          const int k = std::countr_zero(static_cast<unsigned>(hits));
          p_ += k;
          o_ += k;
          break;
        }
        p_ += 16;
        o_ += 16;
      }
#else
      Ensure(static_cast<size_t>(end_ - p_) + 1);
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && (!kKey || *p_ != 0)) *o_++ = *p_++;
#endif
      // The text ended before the closing quote.
      if (p_ >= end_) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (kKey && *p_ == 0) return false;
      if (!Escape<kKey>()) return false;
    }
  }

  void PutKey(std::string_view key) {
    // The slack behind the key leaves room for its terminator and for a scalar value.
    Ensure(key.size() + kSlack);
    std::memcpy(o_, key.data(), key.size());
    o_ += key.size();
    *o_++ = 0;
  }

  void PutIndex(uint32_t i) {
    if (i < 10) {
      *o_++ = static_cast<uint8_t>('0' + i);
    } else {
      // Ten digits hold the largest uint32, 4294967295. The loop fills them from the right, and
      // the caller's slack takes them with the terminator.
      char digits[10];
      char* d = digits + sizeof digits;
      do {
        *--d = static_cast<char>('0' + i % 10);
        i /= 10;
      } while (i != 0);
      const size_t n = static_cast<size_t>(digits + sizeof digits - d);
      std::memcpy(o_, d, n);
      o_ += n;
    }
    *o_++ = 0;
  }

  // ---- values ----

  // The document's elements up to and including its }, the { consumed; with first, its first key
  // is read already and the colon after it comes next.
  bool Object(int depth, const std::string_view* first) {
    if (depth > kMaxFusedParseDepth) return false;
    Ensure(kSlack);
    // Kept as an offset, since the elements may make the buffer grow before Close fills in the
    // length.
    const size_t at = Offset();
    o_ += 4;
    if (first == nullptr) {
      SkipWhitespace();
      if (p_ >= end_) return false;
      if (*p_ == '}') {
        ++p_;
        return Close(at);
      }
    }
    // Each round starts with p_ on a byte inside the text and whitespace skipped, unless the first
    // key was handed in.
    for (;;) {
      Ensure(kSlack);
      const size_t type_at = Offset();
      ++o_;
      if (first != nullptr) {
        // A key that comes as a view has not passed the zero check CopyString makes for keys, so
        // it is made here.
        if (std::memchr(first->data(), 0, first->size()) != nullptr) return false;
        PutKey(*first);
        first = nullptr;
      } else {
        // Also declines a trailing comma, as the brace after it is no quote.
        if (*p_ != '"') return false;
        ++p_;
        if (!CopyString<true>()) return false;
        // The key may have used up the room made above, so the slack is renewed for the terminator
        // and the value.
        Ensure(kSlack);
        *o_++ = 0;
      }
      if (!Expect(':')) return false;
      SkipWhitespace();
      if (p_ >= end_ || !Value(type_at, depth)) return false;
      SkipWhitespace();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        SkipWhitespace();
        if (p_ >= end_) return false;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      return Close(at);
    }
  }

  bool Array(int depth) {
    if (depth > kMaxFusedParseDepth) return false;
    Ensure(kSlack);
    const size_t at = Offset();
    o_ += 4;
    SkipWhitespace();
    if (p_ >= end_) return false;
    if (*p_ == ']') {
      ++p_;
      return Close(at);
    }
    for (uint32_t i = 0;; ++i) {
      Ensure(kSlack);
      const size_t type_at = Offset();
      ++o_;
      PutIndex(i);
      // For [1,] this meets the closing bracket, which Number refuses, so a trailing comma is
      // declined.
      if (!Value(type_at, depth)) return false;
      SkipWhitespace();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        SkipWhitespace();
        if (p_ >= end_) return false;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      return Close(at);
    }
  }

  // One value, p_ on its first byte; its element's type byte stands at type_at, its key written.
  bool Value(size_t type_at, int depth) {
    // The first byte settles the kind of value. Branches write the type through base_ and the
    // offset, which stay right after a growth.
    switch (*p_) {
      case '"': {
        ++p_;
        base_[type_at] = 0x02;
        const size_t at = Offset();
        o_ += 4;  // within the slack made for the element
        if (!CopyString<false>()) return false;
        Ensure(1);
        *o_++ = 0;
        // Unlike a container's length, this one leaves out its own four bytes but counts the final
        // 0x00: "hi" gives 3.
        Put32(at, static_cast<uint32_t>(Offset() - at - 4));
        return true;
      }
      case '{':
        ++p_;
        return ObjectValue(type_at, depth + 1);
      case '[':
        ++p_;
        base_[type_at] = 0x04;
        return Array(depth + 1);
      case 't':
        if (!Literal("true")) return false;
        base_[type_at] = 0x08;
        *o_++ = 1;
        return true;
      case 'f':
        if (!Literal("false")) return false;
        base_[type_at] = 0x08;
        *o_++ = 0;
        return true;
      case 'n':
        if (!Literal("null")) return false;
        base_[type_at] = 0x0A;
        return true;
      default:
        return Number(type_at);
    }
  }

  bool Literal(std::string_view word) {
    // The comparison is <= because the byte after the word must exist to be tested as a
    // terminator.
    if (static_cast<size_t>(end_ - p_) <= word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0 || !IsTerminator(p_[word.size()])) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // The scanner's number grammar, -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?, then a
  // terminator; integers by range as int32 or int64, the rest (and integers past 64 bits) as
  // doubles.
  bool Number(size_t type_at) {
    const uint8_t* p = p_;
    const bool negative = *p == '-';
    if (negative) ++p;
    if (p >= end_ || !internal_text::IsDigit(*p)) return false;
    const uint8_t* digits = p;
    uint64_t m = 0;
    // A leading zero stands alone: in 01 the 1 is no terminator, so the number is declined.
    if (*p == '0') {
      ++p;
    } else {
      for (; p < end_ && internal_text::IsDigit(*p); ++p) m = m * 10 + (*p - '0');
    }
    const size_t int_digits = static_cast<size_t>(p - digits);
    bool is_double = false;
    if (p < end_ && *p == '.') {
      ++p;
      if (p >= end_ || !internal_text::IsDigit(*p)) return false;
      while (p < end_ && internal_text::IsDigit(*p)) ++p;
      is_double = true;
    }
    if (p < end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end_ && (*p == '+' || *p == '-')) ++p;
      if (p >= end_ || !internal_text::IsDigit(*p)) return false;
      while (p < end_ && internal_text::IsDigit(*p)) ++p;
      is_double = true;
    }
    if (p >= end_ || !IsTerminator(*p)) return false;
    const std::string_view text(reinterpret_cast<const char*>(p_), static_cast<size_t>(p - p_));
    p_ = p;
    if (!is_double) {
      int64_t n = 0;
      bool integer = true;
      // Up to 18 digits m is exact and fits int64. Longer integers may have wrapped m, so they are
      // read again from the text; those out of range fall through to the double conversion.
      if (int_digits <= 18) {
        n = negative ? -static_cast<int64_t>(m) : static_cast<int64_t>(m);
      } else {
        const auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        integer = ec == std::errc() && stop == text.data() + text.size();
      }
      if (integer) {
        // The smallest type that holds the value wins: 2147483647 becomes an int32, 2147483648 an
        // int64.
        if (n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max()) {
          base_[type_at] = 0x10;
          PutValue(static_cast<int32_t>(n));
        } else {
          base_[type_at] = 0x12;
          PutValue(n);
        }
        return true;
      }
    }
    const std::optional<double> d = JsonDouble(text);
    if (!d) return false;
    base_[type_at] = 0x01;
    PutValue(*d);
    return true;
  }

  // A nested object, its { consumed: a plain document, or one of the wrappers read here.
  bool ObjectValue(size_t type_at, int depth) {
    SkipWhitespace();
    if (p_ >= end_) return false;
    if (*p_ == '}') {
      ++p_;
      base_[type_at] = 0x03;
      // An empty document is written out at once: length 5 and its closing 0x00.
      PutValue(uint32_t{5});
      *o_++ = 0;
      return true;
    }
    if (*p_ != '"') return false;
    ++p_;
    std::string_view key;
    // An escaped first key is declined, because the wrapper names are compared with the raw text.
    if (!PlainString(key)) return false;
    nested_key_ = true;
    switch (WrapperOf(key)) {
      case Wrapper::kNone:
        base_[type_at] = 0x03;
        // The key is already consumed, so it is handed on and Object continues at the colon.
        return Object(depth, &key);
      case Wrapper::kObjectID:
        return ObjectID(type_at);
      case Wrapper::kInt32: {
        std::string_view text;
        if (!WrapperString(text)) return false;
        const std::optional<int64_t> n = DecimalInt64(text);
        // A value such as 2147483648 is declined here, not narrowed.
        if (!n || *n < std::numeric_limits<int32_t>::min() ||
            *n > std::numeric_limits<int32_t>::max()) {
          return false;
        }
        base_[type_at] = 0x10;
        PutValue(static_cast<int32_t>(*n));
        return true;
      }
      case Wrapper::kInt64: {
        std::string_view text;
        if (!WrapperString(text)) return false;
        const std::optional<int64_t> n = DecimalInt64(text);
        if (!n) return false;
        base_[type_at] = 0x12;
        PutValue(*n);
        return true;
      }
      case Wrapper::kDouble: {
        std::string_view text;
        if (!WrapperString(text)) return false;
        double d = 0;
        if (text == "Infinity") {
          d = std::numeric_limits<double>::infinity();
        } else if (text == "-Infinity") {
          d = -std::numeric_limits<double>::infinity();
        } else if (text == "NaN") {
          // Spelled out as bits because quiet_NaN() does not promise a particular pattern, and the
          // bytes written must not vary.
          d = std::bit_cast<double>(uint64_t{0x7FF8000000000001});
        } else if (std::optional<double> fast = JsonDouble(text)) {
          d = *fast;
        } else {
          // Takes texts outside the JSON number form, such as .5, which JsonDouble turns down.
          auto slow = base::ParseFloat(text, 64);
          if (!slow) return false;
          d = *slow;
        }
        base_[type_at] = 0x01;
        PutValue(d);
        return true;
      }
      case Wrapper::kDate:
        return Date(type_at);
      case Wrapper::kOther:
        return false;
    }
    return false;
  }

  // : "<text>" } after a one-scalar wrapper's key; escaped text is declined.
  bool WrapperString(std::string_view& text) {
    // The closing brace must follow the string directly, apart from whitespace, so a wrapper with
    // a second member is declined.
    if (!Expect(':') || !Expect('"') || !PlainString(text)) return false;
    return Expect('}');
  }

  bool ObjectID(size_t type_at) {
    std::string_view text;
    if (!WrapperString(text) || text.size() != 24) return false;
    std::array<uint8_t, 12> bytes{};
    for (size_t i = 0; i < 12; ++i) {
      const int hi = HexDigit(static_cast<uint8_t>(text[2 * i]));
      const int lo = HexDigit(static_cast<uint8_t>(text[2 * i + 1]));
      // The or of both digits is negative when either is -1, so one test covers the pair.
      if ((hi | lo) < 0) return false;
      bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    base_[type_at] = 0x07;
    std::memcpy(o_, bytes.data(), bytes.size());
    o_ += bytes.size();
    return true;
  }

  // {"$numberLong": "<ms>"}, or (relaxed) a date text; other forms go to the parser.
  bool Date(size_t type_at) {
    if (!Expect(':')) return false;
    SkipWhitespace();
    if (p_ >= end_) return false;
    int64_t ms = 0;
    if (*p_ == '{') {
      ++p_;
      std::string_view key;
      std::string_view text;
      // WrapperString consumes the inner closing brace; the one that ends the $date object is
      // taken after both branches.
      if (!Expect('"') || !PlainString(key) || key != "$numberLong" || !WrapperString(text)) {
        return false;
      }
      const std::optional<int64_t> n = DecimalInt64(text);
      if (!n) return false;
      ms = *n;
    } else if (*p_ == '"' && !canonical_only_) {
      ++p_;
      std::string_view text;
      if (!PlainString(text)) return false;
      auto parsed = ParseDatetimeString(text);
      if (!parsed) return false;
      ms = *parsed;
    } else {
      return false;
    }
    if (!Expect('}')) return false;
    base_[type_at] = 0x09;
    PutValue(ms);
    return true;
  }

  const uint8_t* const begin_;
  const uint8_t* p_;
  const uint8_t* const end_;
  const bool canonical_only_;
  std::vector<uint8_t>& dst_;
  // The size of dst_ at construction; bytes before it belong to the caller.
  const size_t start_;
  uint8_t* base_ = nullptr;   // dst_.data()
  uint8_t* o_ = nullptr;      // the next byte to write
  uint8_t* limit_ = nullptr;  // the end of dst_'s size
  // Set when a nested object's first key is read, wrappers included, and passed out with the
  // outcome.
  bool nested_key_ = false;
};

}  // namespace

// On a decline dst has its old size and contents, though its capacity may have grown. The used
// count runs from the start of text and is meaningful to the caller when done is set.
FusedOutcome AppendFusedDocument(std::string_view text, const std::string_view* first_key,
                                 bool canonical_only, std::vector<uint8_t>& dst) {
  return Fused(text, canonical_only, dst).Run(first_key);
}

}  // namespace quarro::bson
