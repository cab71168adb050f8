// JsonScanner cuts Extended JSON text, pulled from a ByteStream in 512-byte fills (or read where it
// lies when the stream is a MemoryByteStream over the whole text), into JSON tokens: punctuation,
// numbers already classified as 32-bit, 64-bit or double, strings with their escapes resolved, the
// literals true, false and null, and end of input. It knows nothing of wrapper keys; the Extended
// JSON parser (extjson_parser.h) owns one and drives it token by token. A scanner serves one caller
// on one thread.
//
//   IstreamByteStream in(file);
//   JsonScanner js(in);
//   auto tok = js.NextToken();   // {JsonTokenType::kBeginObject, uint8_t{'{'}, 0}

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "quarro-driver/bson/byte_source.h"

namespace quarro::bson {

// A stream answered this many reads in a row with neither bytes nor an error; the scanner gives up
// instead of spinning. Kept as the scanner's read error from then on.
inline const base::Error& ErrNoProgress =
    base::Sentinel(base::New("multiple Read calls return no data or error"));

enum class JsonTokenType : uint8_t {
  kBeginObject = 0,  // {
  kEndObject = 1,    // }
  kBeginArray = 2,   // [
  kEndArray = 3,     // ]
  kColon = 4,        // :
  kComma = 5,        // ,
  kInt32 = 6,        // an integer in the signed 32-bit range
  kInt64 = 7,        // any other integer that fits signed 64 bits
  kDouble = 8,       // a number with a fraction or exponent, or an integer too large for 64 bits
  kString = 9,       // a string, escapes resolved
  kBool = 10,        // true or false
  kNull = 11,        // null
  kEOF = 12,         // end of input
};

// The value a token carries: the punctuation byte itself (uint8_t), the number, the decoded text
// (UTF-8 bytes as given, not validated), the boolean, or nothing (null and end of input).
using JsonTokenValue =
    std::variant<std::monostate, uint8_t, int32_t, int64_t, double, std::string, bool>;

struct JsonToken {
  JsonTokenType t = JsonTokenType::kEOF;
  JsonTokenValue v;
  // Offset of the token's first byte (a string's opening quote) within the buffer fill in which
  // the scanner met it, not within the whole input; the end-of-input token is always at 0.
  int64_t p = 0;
};

// A token as the parser takes it, without a copy of a string's text: s views the input, or the
// scanner's own buffer when escapes were resolved or the text spanned fills, and lives until the
// scanner's next call. Only the member of the token's type is meaningful.
struct JsonTokenView {
  JsonTokenType t = JsonTokenType::kEOF;
  uint8_t punct = 0;
  bool b = false;
  int32_t i32 = 0;
  int64_t i64 = 0;
  double d = 0;
  std::string_view s;
  int64_t p = 0;  // as JsonToken::p
};

// The double a number of the JSON grammar (-?digits(.digits)?([eE][+-]?digits)?, leading zeros
// allowed) denotes, correctly rounded as base::ParseFloat rounds it; nullopt for any other text
// and for values ParseFloat would answer with a range error or must judge itself (overflow,
// underflow), so a caller falls back to ParseFloat and keeps its answers.
[[nodiscard]] std::optional<double> ParseJsonDouble(std::string_view text);

class JsonScanner {
 public:
  // Every fill asks the stream for this many bytes.
  static constexpr size_t kBufferCapacity = 512;
  // Consecutive empty reads (no bytes, no error) tolerated before failing with ErrNoProgress.
  static constexpr int kMaxEmptyReads = 100;

  // The stream is not owned and must outlive the scanner.
  explicit JsonScanner(ByteStream& r) : r_(r) {}
  JsonScanner(const JsonScanner&) = delete;
  JsonScanner& operator=(const JsonScanner&) = delete;

  // The next token. The stream's end (ErrEOF) gives a kEOF token, again on every later call; a
  // malformed token, or any other stream error, is returned as the error.
  [[nodiscard]] base::Result<JsonToken> NextToken();
  // The same token into tok (its text as a view); the error, with tok unspecified, on failure.
  [[nodiscard]] base::Error Next(JsonTokenView& tok);

  // The unread rest of a text scanned in place (one fill holding the whole input), for a reader
  // that reads a stretch of it by itself; nullopt when the text comes in fills or the stream
  // failed. Skip(n) then steps past the n bytes it read. REQUIRES for Skip: n <= the rest's size.
  [[nodiscard]] std::optional<std::string_view> InPlaceRest() const {
    if (!in_place_ || last_read_err_) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(data_ + pos_),
                            static_cast<size_t>(len_ - pos_));
  }
  void SkipInPlace(size_t n) { pos_ += static_cast<int64_t>(n); }

 private:
  // One fill of the buffer; after the stream has failed once it is never read again and the same
  // error is returned by every fill.
  base::Error ReadIntoBuf();
  // The next byte, refilling as needed; 0 with the error on failure.
  [[nodiscard]] base::Result<uint8_t> ReadNextByte();
  // Reads n bytes one at a time into dst[offset...]; a failing read stores 0 at its position and
  // ends the call with its error. REQUIRES: offset + n <= dst.size().
  base::Error ReadNNextBytes(std::span<uint8_t> dst, size_t n, size_t offset);
  // Gives back the byte read last so the next NextToken sees it again (never before the fill).
  void StepBack() { pos_ = pos_ > 0 ? pos_ - 1 : 0; }

  // A token's position as the fill-by-fill reading counts it: in place, fills are as long as a
  // full one, so the answers do not depend on whether the text was read in place.
  int64_t TokenPos(int64_t pos) const {
    return in_place_ ? pos % static_cast<int64_t>(kBufferCapacity) : pos;
  }

  // Each is entered with the token's first byte consumed.
  [[nodiscard]] base::Error ScanString(JsonTokenView& tok);
  [[nodiscard]] base::Error ScanLiteral(uint8_t first, JsonTokenView& tok);
  [[nodiscard]] base::Error ScanNumber(uint8_t first, JsonTokenView& tok);

  ByteStream& r_;
  std::vector<uint8_t> buf_;       // empty until the first fill, then kBufferCapacity bytes, reused
  const uint8_t* data_ = nullptr;  // the bytes of the current fill: buf_, or the text in place
  int64_t len_ = 0;                // bytes the last fill delivered
  int64_t pos_ = 0;                // next unread byte of data_
  bool in_place_ = false;          // the fill is the stream's whole text, read where it lies
  bool first_fill_ = true;
  base::Error last_read_err_;  // sticky: the stream's error once seen
  std::string text_;           // a string's or number's text when it cannot be a view
};

}  // namespace quarro::bson
