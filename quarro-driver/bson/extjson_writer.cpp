/*
 * Turns BSON values into Extended JSON text, canonical or relaxed, gathered in buf_ and handed to
 * the sink, when there is one, as a top-level document ends. A stack of modes decides which call
 * may come next: WriteDocument, then for each element WriteDocumentElement followed by one value
 * or container, then WriteDocumentEnd. A lone value takes its own path and closes the writer to
 * anything further until Reset. Finished values leave a comma behind, which the next closing
 * bracket overwrites. AppendElementsFromBytes bypasses these calls and copies a document's raw
 * bytes straight to text, so its output has to match theirs byte for byte.
 */
#include "quarro-driver/bson/extjson_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/json_string.h"
#include "quarro-driver/bsoncore/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quarro::bson {
namespace {

constexpr char kHexChars[] = "0123456789abcdef";

// The last millisecond of the UTC year 9999: relaxed dates at or below it (and not before the
// epoch) are written as ISO-8601 text.
constexpr int64_t kMaxISODateMillis = 253402300799999;

// std::to_chars ignores the locale and writes no terminator, so the returned end pointer alone
// bounds the copy. The longest result is the 20 characters of the lowest int64_t.
template <class Int>
void AppendInt(std::vector<uint8_t>& buf, Int v) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  (void)ec;  // 24 bytes hold any 64-bit integer
  buf.insert(buf.end(), digits, end);
}

// High half of the byte first, in lowercase: 0x0A becomes "0a".
void AppendHex(std::vector<uint8_t>& buf, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    buf.push_back(static_cast<uint8_t>(kHexChars[b >> 4]));
    buf.push_back(static_cast<uint8_t>(kHexChars[b & 0x0F]));
  }
}

void AppendDouble(std::vector<uint8_t>& buf, double f) {
  char text[bsoncore::kMaxDoubleTextLength];
  const std::size_t n = bsoncore::FormatDoubleInto(text, f);
  buf.insert(buf.end(), text, text + n);
}

// ISO-8601 text of a millisecond count in the UTC years 1970..9999: YYYY-MM-DDTHH:MM:SS, then
// ".mmm" with trailing zeros removed when the milliseconds are not zero, then "Z"; written at out
// (room for 24 bytes), its length returned.
// REQUIRES: 0 <= ms <= kMaxISODateMillis.
size_t FormatISODate(uint8_t* out, int64_t ms) {
  // Plain division and remainder are enough because ms is not negative; below zero they would
  // round toward zero and give negative remainders.
  const int64_t secs = ms / 1000;
  const auto millis = static_cast<unsigned>(ms % 1000);
  const int64_t days = secs / 86400;
  const auto sod = static_cast<unsigned>(secs % 86400);
  // Civil date from days since 1970-01-01 in the proleptic Gregorian calendar, counting in
  // 400-year eras that start on March 1st so that the leap day ends each year.
  const int64_t z = days + 719468;
  const int64_t era = z / 146097;
  // Worked example: 951782400000 ms is day 11016, so z = 730484, era = 4 and doe = 146096, the
  // last day of its era. Then yoe = 399, doy = 365, mp = 11, day = 29, month = 2 and year = 399 +
  // 1600 + 1 = 2000, which is 2000-02-29.
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The divisions take out the leap days counted so far, so that dividing by 365 gives the year of
  // the era. Without the last term, the final day of an era would come out as year 400 instead of
  // 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are numbered from March = 0, which makes their lengths follow the pattern that 153 days
  // in 5 months describes.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the era year that began the March before, so they need one year
  // added.
  const auto year = static_cast<unsigned>(yoe + era * 400 + (month <= 2 ? 1 : 0));

  uint8_t* o = out;
  auto two = [&o](unsigned v) {
    *o++ = static_cast<uint8_t>('0' + v / 10);
    *o++ = static_cast<uint8_t>('0' + v % 10);
  };
  two(year / 100);
  two(year % 100);
  *o++ = '-';
  two(month);
  *o++ = '-';
  two(day);
  *o++ = 'T';
  two(sod / 3600);
  *o++ = ':';
  two(sod / 60 % 60);
  *o++ = ':';
  two(sod % 60);
  if (millis != 0) {
    // All three digits are set before trimming, which keeps leading zeros: 50 ms gives "050" and
    // then ".05", and 120 ms gives ".12". The trimming loop needs no lower bound because millis is
    // not zero, so some digit stops it.
    const uint8_t frac[3] = {static_cast<uint8_t>('0' + millis / 100),
                             static_cast<uint8_t>('0' + millis / 10 % 10),
                             static_cast<uint8_t>('0' + millis % 10)};
    size_t len = 3;
    while (frac[len - 1] == '0') --len;
    *o++ = '.';
    for (size_t i = 0; i < len; ++i) *o++ = frac[i];
  }
  *o++ = 'Z';
  return static_cast<size_t>(o - out);
}

void AppendISODate(std::vector<uint8_t>& buf, int64_t ms) {
  uint8_t text[32];
  const size_t n = FormatISODate(text, ms);
  buf.insert(buf.end(), text, text + n);
}

}  // namespace

ExtJSONValueWriter::ExtJSONValueWriter(ByteSink* w, bool canonical, bool escape_html)
    : w_(w), canonical_(canonical), escape_html_(escape_html) {
  // Entry 0 of the stack stands for the top level and stays there for the life of the writer;
  // containers and value slots go above it.
  stack_.reserve(kInitialFrames);
  stack_.push_back(Mode::kTopLevel);
}

// Makes the writer ready for new output while keeping the stack's storage. The buffer passed in
// may already hold text, and new output goes after it, but WriteLoneValue then refuses to run
// because it needs an empty buffer.
void ExtJSONValueWriter::Reset(std::vector<uint8_t> buf, ByteSink* w, bool canonical,
                               bool escape_html) {
  buf_ = std::move(buf);
  w_ = w;
  canonical_ = canonical;
  escape_html_ = escape_html;
  if (stack_.capacity() == 0) stack_.reserve(kInitialFrames);
  stack_.resize(1);
  stack_[0] = Mode::kTopLevel;
  frame_ = 0;
  lone_ = false;
}

// ---- Frames -------------------------------------------------------------------------------------

base::Error ExtJSONValueWriter::Transition(const char* name, Mode destination,
                                           std::vector<Mode> modes) const {
  // At the top level there is no frame below, so the error carries a default Mode as the parent.
  const Mode parent = frame_ > 0 ? stack_[static_cast<size_t>(frame_ - 1)] : Mode{};
  return base::MakeError<TransitionError>(name, parent, Current(), destination, std::move(modes),
                                          "write");
}

// The gate in front of the value writers: a null error means a value may be written now. They call
// it before touching buf_, so a refused call leaves no partial text.
base::Error ExtJSONValueWriter::CheckValueSlot(const char* name, Mode destination) const {
  const Mode m = Current();
  if (m == Mode::kElement || m == Mode::kValue) return nullptr;
  return Transition(name, destination, {Mode::kElement, Mode::kValue});
}

void ExtJSONValueWriter::Push(Mode m) {
  // Pop lowers frame_ without shrinking stack_, so frame_ is the real depth and entries above it
  // are stale. With frame_ at 1 and three entries, the next Push overwrites entry 2; the vector
  // grows only when the depth passes its size.
  ++frame_;
  if (static_cast<size_t>(frame_) >= stack_.size()) {
    stack_.push_back(m);
  } else {
    stack_[static_cast<size_t>(frame_)] = m;
  }
}

void ExtJSONValueWriter::Pop() {
  // How many frames go depends on the mode being ended. The clamp keeps the top level current even
  // if that count is larger than the frames left.
  frame_ -= FramesEndedBy(Current());
  if (frame_ < 0) frame_ = 0;
}

// Every value in an element or array slot is followed by a comma; a closing bracket takes the
// place of the last one.
void ExtJSONValueWriter::Close(char c) {
  // An empty container has no comma to replace: "[" becomes "[]", while "[1," becomes "[1]". A
  // trailing comma here cannot be the end of a string value, since strings end in a quote.
  if (!buf_.empty() && buf_.back() == ',') {
    buf_.back() = static_cast<uint8_t>(c);
  } else {
    buf_.push_back(static_cast<uint8_t>(c));
  }
}

void ExtJSONValueWriter::EndValue() {
  // The separator has to come first, because it is decided by the slot that Pop is about to
  // remove.
  Separator(frame_);
  Pop();
}

// A quoted JSON string; see the header for what is escaped and how.
void ExtJSONValueWriter::AppendEscaped(std::string_view text) {
  base::AppendJSONString(buf_, text, {.html = escape_html_, .line_separators = true});
}

// ---- Containers ---------------------------------------------------------------------------------

base::Result<DocumentWriter*> ExtJSONValueWriter::WriteDocument() {
  const Mode m = Current();
  // Frame 0 already serves as the top-level document, so only the brace is written and nothing is
  // pushed. A nested document gets a frame of its own above the slot it fills.
  if (m == Mode::kTopLevel) {
    if (base::Error err = CheckNoLoneValue("WriteDocument")) return base::Unexpected(err);
    buf_.push_back('{');
    return this;
  }
  if (m != Mode::kElement && m != Mode::kValue) {
    return base::Unexpected(Transition("WriteDocument", Mode::kDocument,
                                       {Mode::kElement, Mode::kValue, Mode::kTopLevel}));
  }
  buf_.push_back('{');
  Push(Mode::kDocument);
  return this;
}

base::Result<ArrayWriter*> ExtJSONValueWriter::WriteArray() {
  if (base::Error err = CheckValueSlot("WriteArray", Mode::kArray)) return base::Unexpected(err);
  buf_.push_back('[');
  Push(Mode::kArray);
  return this;
}

// {"$code":<code>,"$scope":{ ... the scope's elements ... }}
base::Result<DocumentWriter*> ExtJSONValueWriter::WriteCodeWithScope(std::string_view code) {
  if (base::Error err = CheckValueSlot("WriteCodeWithScope", Mode::kCodeWithScope)) {
    return base::Unexpected(err);
  }
  Append(R"({"$code":)");
  AppendEscaped(code);
  Append(R"(,"$scope":{)");
  // One frame covers both the wrapper and the scope, whose elements are then written like those of
  // a document. WriteDocumentEnd closes both braces for this mode.
  Push(Mode::kCodeWithScope);
  return this;
}

base::Result<ValueWriter*> ExtJSONValueWriter::WriteDocumentElement(std::string_view key) {
  const Mode m = Current();
  if (m != Mode::kDocument && m != Mode::kTopLevel && m != Mode::kCodeWithScope) {
    return base::Unexpected(Transition("WriteDocumentElement", Mode::kElement,
                                       {Mode::kDocument, Mode::kTopLevel, Mode::kCodeWithScope}));
  }
  if (m == Mode::kTopLevel) {
    if (base::Error err = CheckNoLoneValue("WriteDocumentElement")) return base::Unexpected(err);
  }
  AppendEscaped(key);
  buf_.push_back(':');
  // The slot pushed here accepts exactly one value or container; until that is written, another
  // WriteDocumentElement fails the mode check above.
  Push(Mode::kElement);
  return this;
}

base::Result<ValueWriter*> ExtJSONValueWriter::WriteLoneValue() {
  if (frame_ != 0 || Current() != Mode::kTopLevel) {
    return base::Unexpected(Transition("WriteLoneValue", Mode::kValue, {Mode::kTopLevel}));
  }
  // Checked before the empty-buffer test so that a second lone value is reported as such and not
  // as text already in the buffer.
  if (base::Error err = CheckNoLoneValue("WriteLoneValue")) return base::Unexpected(err);
  if (!buf_.empty()) {
    return base::Unexpected(
        base::New("WriteLoneValue: a lone value must be the first thing the writer writes"));
  }
  // Stays set after the value is finished, which is how later calls at the top level are refused;
  // Reset clears it.
  lone_ = true;
  Push(Mode::kValue);
  return this;
}

std::optional<std::string_view> ExtJSONValueWriter::LoneValueText() const {
  // While the value is still being written its slot keeps frame_ above 0, so the text is given out
  // only once it is complete.
  if (!lone_ || frame_ != 0 || buf_.empty()) return std::nullopt;
  return Text();
}

base::Error ExtJSONValueWriter::CheckNoLoneValue(const char* name) const {
  if (!lone_) return nullptr;
  return base::New(
      fmt::format("{}: a lone value was written; the writer takes nothing after it", name));
}

// Array elements have no key in JSON, so this writes nothing and only opens the slot for the
// value.
base::Result<ValueWriter*> ExtJSONValueWriter::WriteArrayElement() {
  if (Current() != Mode::kArray) {
    return base::Unexpected(Transition("WriteArrayElement", Mode::kValue, {Mode::kArray}));
  }
  Push(Mode::kValue);
  return this;
}

base::Error ExtJSONValueWriter::WriteDocumentEnd() {
  // The mode is taken once, up front, because it selects the closing steps below and Pop changes
  // what Current returns.
  const Mode m = Current();
  if (m != Mode::kTopLevel && m != Mode::kDocument && m != Mode::kCodeWithScope) {
    return base::New(fmt::format("incorrect mode to end document: {}", String(m)));
  }
  if (m == Mode::kTopLevel) {
    if (base::Error err = CheckNoLoneValue("WriteDocumentEnd")) return err;
  }
  // With nothing in the buffer there is no opening brace to match: a caller ended a document it
  // never began (or ended one twice with a sink in between).
  if (buf_.empty()) return base::New("no document to end: WriteDocument was not called");
  Close('}');
  switch (m) {
    case Mode::kDocument:
      // The slot that holds this document is one frame below, and that slot decides the separator.
      Separator(frame_ - 1);
      break;
    case Mode::kCodeWithScope:
      // Close has ended the scope; this second brace ends the wrapper, as in
      // {"$code":"f","$scope":{"x":1}}.
      buf_.push_back('}');
      Separator(frame_ - 1);
      break;
    default:  // the top level
      if (newlines_) buf_.push_back('\n');
      // Without a sink the text stays in buf_ for the caller to take. With one, the buffer is
      // cleared only after a successful write, so an error leaves its text in place.
      if (w_ != nullptr) {
        if (base::Error err = w_->Write(buf_)) return err;
        buf_.clear();
      }
      break;
  }
  Pop();
  return nullptr;
}

base::Error ExtJSONValueWriter::WriteArrayEnd() {
  const Mode m = Current();
  if (m != Mode::kArray) {
    return base::New(fmt::format("incorrect mode to end array: {}", String(m)));
  }
  Close(']');
  // As for a nested document, the comma belongs to the slot one frame below the array, and must be
  // written before Pop removes both from view.
  Separator(frame_ - 1);
  Pop();
  return nullptr;
}

// ---- Values -------------------------------------------------------------------------------------

base::Error ExtJSONValueWriter::WriteBinary(std::span<const uint8_t> data) {
  return WriteBinaryWithSubtype(data, TypeBinaryGeneric);
}

base::Error ExtJSONValueWriter::WriteBinaryWithSubtype(std::span<const uint8_t> data,
                                                       uint8_t subtype) {
  if (base::Error err = CheckValueSlot("WriteBinaryWithSubtype")) return err;
  Append(R"({"$binary":{"base64":")");
  Append(base::Base64Encode(data));
  Append(R"(","subType":")");
  // The subtype is always two hex digits, so 0 is written as "00".
  buf_.push_back(static_cast<uint8_t>(kHexChars[subtype >> 4]));
  buf_.push_back(static_cast<uint8_t>(kHexChars[subtype & 0x0F]));
  Append(R"("}})");
  EndValue();
  return nullptr;
}

base::Error ExtJSONValueWriter::WriteBoolean(bool b) {
  if (base::Error err = CheckValueSlot("WriteBoolean")) return err;
  Append(b ? "true" : "false");
  EndValue();
  return nullptr;
}

base::Error ExtJSONValueWriter::WriteDBPointer(std::string_view ns, const ObjectID& oid) {
  if (base::Error err = CheckValueSlot("WriteDBPointer")) return err;
  Append(R"({"$dbPointer":{"$ref":)");
  AppendEscaped(ns);
  Append(R"(,"$id":{"$oid":")");
  AppendHex(buf_, oid);
  Append(R"("}}})");
  EndValue();
  return nullptr;
}

base::Error ExtJSONValueWriter::WriteDateTime(int64_t millis) {
  if (base::Error err = CheckValueSlot("WriteDateTime")) return err;
  // Dates outside the ISO range keep the number form even in relaxed mode: 0 gives
  // {"$date":"1970-01-01T00:00:00Z"}, while -1 gives {"$date":{"$numberLong":"-1"}}. FormatISODate
  // relies on this range check.
  if (!canonical_ && millis >= 0 && millis <= kMaxISODateMillis) {
    Append(R"({"$date":")");
    AppendISODate(buf_, millis);
    Append(R"("})");
  } else {
    Append(R"({"$date":{"$numberLong":")");
    AppendInt(buf_, millis);
    Append(R"("}})");
  }
  EndValue();
  return nullptr;
}

base::Error ExtJSONValueWriter::WriteDecimal128(const Decimal128& d) {
  if (base::Error err = CheckValueSlot("WriteDecimal128")) return err;
  Append(R"({"$numberDecimal":")");
  Append(d.String());
  Append(R"("})");
  EndValue();
  return nullptr;
}

base::Error ExtJSONValueWriter::WriteDouble(double f) {
  if (base::Error err = CheckValueSlot("WriteDouble")) return err;
  // JSON has no number for NaN or the infinities, so they are wrapped as strings in relaxed mode
  // too.
  if (canonical_ || !std::isfinite(f)) {
    Append(R"({"$numberDouble":")");
    AppendDouble(buf_, f);
    Append(R"("})");
  } else {
    AppendDouble(buf_, f);
  }
  EndValue();
  return nullptr;
}

base::Error ExtJSONValueWriter::WriteInt32(int32_t i) {
  if (base::Error err = CheckValueSlot("WriteInt32")) return err;
  // The wrapper is what keeps the type in canonical text: 5 is written as {"$numberInt":"5"} here
  // and {"$numberLong":"5"} by WriteInt64, while relaxed mode writes a bare 5 for both.
  if (canonical_) {
    Append(R"({"$numberInt":")");
    AppendInt(buf_, i);
    Append(R"("})");
  } else {
    AppendInt(buf_, i);
  }
  EndValue();
  return nullptr;
}

base::Error ExtJSONValueWriter::WriteInt64(int64_t i) {
  if (base::Error err = CheckValueSlot("WriteInt64")) return err;
  if (canonical_) {
    Append(R"({"$numberLong":")");
    AppendInt(buf_, i);
    Append(R"("})");
  } else {
    AppendInt(buf_, i);
  }
  EndValue();
  return nullptr;
}

base::Error ExtJSONValueWriter::WriteJavascript(std::string_view code) {
  if (base::Error err = CheckValueSlot("WriteJavascript")) return err;
  Append(R"({"$code":)");
  AppendEscaped(code);
  buf_.push_back('}');
  EndValue();
  return nullptr;
}

base::Error ExtJSONValueWriter::WriteMaxKey() {
  if (base::Error err = CheckValueSlot("WriteMaxKey")) return err;
  Append(R"({"$maxKey":1})");
  EndValue();
  return nullptr;
}

base::Error ExtJSONValueWriter::WriteMinKey() {
  if (base::Error err = CheckValueSlot("WriteMinKey")) return err;
  Append(R"({"$minKey":1})");
  EndValue();
  return nullptr;
}

base::Error ExtJSONValueWriter::WriteNull() {
  if (base::Error err = CheckValueSlot("WriteNull")) return err;
  Append("null");
  EndValue();
  return nullptr;
}

base::Error ExtJSONValueWriter::WriteObjectID(const ObjectID& oid) {
  if (base::Error err = CheckValueSlot("WriteObjectID")) return err;
  Append(R"({"$oid":")");
  AppendHex(buf_, oid);
  Append(R"("})");
  EndValue();
  return nullptr;
}

base::Error ExtJSONValueWriter::WriteRegex(std::string_view pattern, std::string_view options) {
  if (base::Error err = CheckValueSlot("WriteRegex")) return err;
  Append(R"({"$regularExpression":{"pattern":)");
  AppendEscaped(pattern);
  Append(R"(,"options":)");
  // The options pass through SortedOptions before escaping, so the text need not keep the caller's
  // order.
  AppendEscaped(bsoncore::SortedOptions(options));
  Append("}}");
  EndValue();
  return nullptr;
}

base::Error ExtJSONValueWriter::WriteString(std::string_view s) {
  if (base::Error err = CheckValueSlot("WriteString")) return err;
  AppendEscaped(s);
  EndValue();
  return nullptr;
}

base::Error ExtJSONValueWriter::WriteSymbol(std::string_view symbol) {
  if (base::Error err = CheckValueSlot("WriteSymbol")) return err;
  Append(R"({"$symbol":)");
  AppendEscaped(symbol);
  buf_.push_back('}');
  EndValue();
  return nullptr;
}

base::Error ExtJSONValueWriter::WriteTimestamp(uint32_t t, uint32_t i) {
  if (base::Error err = CheckValueSlot("WriteTimestamp")) return err;
  Append(R"({"$timestamp":{"t":)");
  // Both parts are unsigned, so values above 2147483647 are written as positive numbers.
  AppendInt(buf_, t);
  Append(R"(,"i":)");
  AppendInt(buf_, i);
  Append("}}");
  EndValue();
  return nullptr;
}

base::Error ExtJSONValueWriter::WriteUndefined() {
  if (base::Error err = CheckValueSlot("WriteUndefined")) return err;
  Append(R"({"$undefined":true})");
  EndValue();
  return nullptr;
}

// ---- Fused copy from BSON bytes -----------------------------------------------------------------

namespace {

// Containers open at once below the top-level document before the copy is left to the walk.
constexpr int kMaxFusedWriteDepth = 64;
// Room made before each element's fixed parts (wrapper text, a number, separators).
constexpr size_t kFusedSlack = 96;

// Whether the JSON string of s is s between quotes: printable ASCII only, no quote or backslash,
// and no <, > or & when those are escaped. DEL is copied as it is.
bool PlainJSONText(std::string_view s, bool html) {
  // A false answer merely sends the string to the full escaper, so the test may be strict. Every
  // byte from 0x80 up is refused, which also keeps the U+2028 and U+2029 line separators off the
  // plain path.
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const uint8_t* const end = p + s.size();
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed: bytes from 0x80 up are negative, so one comparison finds them and the controls.
    __m128i bad =
        _mm_or_si128(_mm_cmplt_epi8(v, space),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (html) {
      bad = _mm_or_si128(bad,
                         _mm_or_si128(_mm_cmpeq_epi8(v, lt),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    }
    if (_mm_movemask_epi8(bad) != 0) return false;
  }
#endif
  // Handles the last 0 to 15 bytes after the vector loop, or the whole string where SSE2 is not
  // available. Both loops must reject the same bytes.
  for (; p < end; ++p) {
    const uint8_t c = *p;
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
    if (html && (c == '<' || c == '>' || c == '&')) return false;
  }
  return true;
}

// The text of a whole document's elements, straight from its bytes, as the walk through the
// binary reader and this writer's calls writes it. It takes well-formed documents of the common
// types only (declared lengths that agree, counted strings ending in 0x00, booleans 0 or 1) and
// declines everything else, leaving it to the walk and its errors.
class FusedText {
 public:
  // start_ marks where the caller's text ends. Growth is measured from it, and a declined document
  // is cut back to it.
  FusedText(std::vector<uint8_t>& buf, bool canonical, bool html)
      : buf_(buf), start_(buf.size()), canonical_(canonical), html_(html) {
    Reset();
  }

  bool Run(std::span<const uint8_t> doc) {
    const bool ok = Elements(doc, 0, /*array=*/false);
    // During the run buf_ is larger than the text in it. Success trims the unused tail; failure
    // drops everything written since the start, leaving the caller's bytes as they were.
    buf_.resize(ok ? Offset() : start_);
    return ok;
  }

 private:
  size_t Offset() const { return static_cast<size_t>(o_ - base_); }
  void Reset() {
    base_ = buf_.data();
    o_ = base_ + start_;
    limit_ = base_ + buf_.size();
  }
  // Makes room for n bytes after o_. It may move the buffer, so no pointer into buf_ other than
  // the three members may be held across a call.
  void Ensure(size_t n) {
    if (static_cast<size_t>(limit_ - o_) < n) Grow(n);
  }
  void Grow(size_t n) {
    const size_t used = Offset();
    // Grows by at least the text written so far, so repeated growth stays cheap on large
    // documents. With start_ = 1, used = 5001 and n = 96 the new size is 5001 + 5000 = 10001;
    // small outputs grow by 2048.
    buf_.resize(used + std::max({n, used - start_, size_t{2048}}));
    base_ = buf_.data();
    o_ = base_ + used;
    limit_ = base_ + buf_.size();
  }
  // No bounds check: the caller must have called Ensure for these bytes.
  void Put(std::string_view text) {
    std::memcpy(o_, text.data(), text.size());
    o_ += text.size();
  }
  template <class Int>
  void PutInt(Int v) {
    o_ = reinterpret_cast<uint8_t*>(
        std::to_chars(reinterpret_cast<char*>(o_), reinterpret_cast<char*>(o_) + 24, v).ptr);
  }
  void PutDouble(double f) { o_ += bsoncore::FormatDoubleInto(reinterpret_cast<char*>(o_), f); }
  // A quoted, escaped string as AppendEscaped writes it.
  void PutString(std::string_view s) {
    // Enough for the text, its two quotes and the fixed parts that follow, so after a key the
    // value's wrapper fits without another check.
    Ensure(s.size() + kFusedSlack);
    if (PlainJSONText(s, html_)) {
      *o_++ = '"';
      Put(s);
      *o_++ = '"';
      return;
    }
    // Escaping can make a string several times longer, so it is built aside first and room is made
    // for its real size. The result already has its quotes, and scratch_ keeps its storage between
    // strings.
    std::vector<uint8_t>& tmp = scratch_;
    tmp.clear();
    base::AppendJSONString(tmp, s, {.html = html_, .line_separators = true});
    Ensure(tmp.size() + kFusedSlack);
    std::memcpy(o_, tmp.data(), tmp.size());
    o_ += tmp.size();
  }

  // The elements of the document (or array) d, each followed by a comma. REQUIRES: the opening
  // brace or bracket is written.
  bool Elements(std::span<const uint8_t> d, int depth, bool array) {
    if (depth > kMaxFusedWriteDepth || d.size() < 5) return false;
    int32_t length = 0;
    std::memcpy(&length, d.data(), 4);
    // The declared length counts its own 4 bytes and the final 0x00, so the shortest document is
    // the 5 bytes 05 00 00 00 00.
    if (length < 5 || static_cast<size_t>(length) > d.size() || d[length - 1] != 0) return false;
    const uint8_t* p = d.data() + 4;
    const uint8_t* const end = d.data() + length - 1;  // the end byte
    while (p < end) {
      const uint8_t t = *p++;
      const auto* key = reinterpret_cast<const char*>(p);
      const auto* key_end =
          static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
      // The search stops before the end byte, so a key without its own terminator is declined
      // instead of borrowing the document's.
      if (key_end == nullptr) return false;
      const auto key_size = static_cast<size_t>(key_end - p);
      p = key_end + 1;
      Ensure(kFusedSlack);
      if (!array) {  // array keys are not read, as the walk does not read them
        PutString(std::string_view(key, key_size));
        *o_++ = ':';
      }
      // Bytes left before the end byte. Each case with a payload checks it before reading, so p
      // cannot pass end.
      const size_t left = static_cast<size_t>(end - p);
      switch (t) {
        case 0x01: {
          if (left < 8) return false;
          double f = 0;
          std::memcpy(&f, p, 8);
          p += 8;
          if (canonical_ || !std::isfinite(f)) {
            Put(R"({"$numberDouble":")");
            PutDouble(f);
            Put(R"("})");
          } else {
            PutDouble(f);
          }
          break;
        }
        case 0x02: {
          if (left < 5) return false;
          int32_t n = 0;
          std::memcpy(&n, p, 4);
          // The count includes the closing 0x00: "hi" has n = 3, its terminator is p[6], two bytes
          // are written and p moves on by 7. Zero bytes inside the string are kept, since the
          // length comes from the count.
          if (n <= 0 || static_cast<size_t>(n) > left - 4 || p[4 + n - 1] != 0) return false;
          PutString(
              std::string_view(reinterpret_cast<const char*>(p + 4), static_cast<size_t>(n) - 1));
          p += 4 + n;
          break;
        }
        case 0x03:
        case 0x04: {
          if (left < 5) return false;
          int32_t n = 0;
          std::memcpy(&n, p, 4);
          if (n < 5 || static_cast<size_t>(n) > left) return false;
          *o_++ = t == 0x03 ? '{' : '[';
          // The nested call may move the buffer, so the closing step below works from o_ as it
          // stands afterwards. For an empty container the byte before o_ is still the opening
          // bracket, and the closing one is added after it.
          if (!Elements(std::span<const uint8_t>(p, static_cast<size_t>(n)), depth + 1,
                        t == 0x04)) {
            return false;
          }
          // The closing bracket over the last comma, as Close does.
          const uint8_t close = t == 0x03 ? '}' : ']';
          Ensure(kFusedSlack);
          if (o_[-1] == ',') {
            o_[-1] = close;
          } else {
            *o_++ = close;
          }
          p += n;
          break;
        }
        case 0x05: {
          // The old binary subtype carries a length of its own inside; the walk reads that one.
          if (left < 5) return false;
          int32_t n = 0;
          std::memcpy(&n, p, 4);
          const uint8_t subtype = p[4];
          // The subtraction cannot wrap because left is at least 5 here. A count of 0 is accepted
          // and gives an empty base64 string.
          if (n < 0 || static_cast<size_t>(n) > left - 5 || subtype == 0x02) return false;
          const std::string base64 =
              base::Base64Encode(std::span<const uint8_t>(p + 5, static_cast<size_t>(n)));
          Ensure(base64.size() + kFusedSlack);
          Put(R"({"$binary":{"base64":")");
          Put(base64);
          Put(R"(","subType":")");
          *o_++ = static_cast<uint8_t>(kHexChars[subtype >> 4]);
          *o_++ = static_cast<uint8_t>(kHexChars[subtype & 0x0F]);
          Put(R"("}})");
          p += 5 + n;
          break;
        }
        case 0x07: {
          if (left < 12) return false;
          Put(R"({"$oid":")");
          for (int i = 0; i < 12; ++i) {
            *o_++ = static_cast<uint8_t>(kHexChars[p[i] >> 4]);
            *o_++ = static_cast<uint8_t>(kHexChars[p[i] & 0x0F]);
          }
          Put(R"("})");
          p += 12;
          break;
        }
        case 0x08:
          if (left < 1 || *p > 1) return false;
          Put(*p == 1 ? std::string_view("true") : std::string_view("false"));
          ++p;
          break;
        case 0x09: {
          if (left < 8) return false;
          int64_t ms = 0;
          std::memcpy(&ms, p, 8);
          p += 8;
          if (!canonical_ && ms >= 0 && ms <= kMaxISODateMillis) {
            Put(R"({"$date":")");
            // Writes directly into the buffer; its 24 bytes at most are covered by the slack made
            // for this element.
            o_ += FormatISODate(o_, ms);
            Put(R"("})");
          } else {
            Put(R"({"$date":{"$numberLong":")");
            PutInt(ms);
            Put(R"("}})");
          }
          break;
        }
        case 0x0A:
          Put("null");
          break;
        case 0x10: {
          if (left < 4) return false;
          int32_t i = 0;
          std::memcpy(&i, p, 4);
          p += 4;
          if (canonical_) {
            Put(R"({"$numberInt":")");
            PutInt(i);
            Put(R"("})");
          } else {
            PutInt(i);
          }
          break;
        }
        case 0x11: {
          if (left < 8) return false;
          uint32_t increment = 0;
          uint32_t seconds = 0;
          // The increment comes first in the bytes and the seconds second, the reverse of their
          // order in the JSON text.
          std::memcpy(&increment, p, 4);
          std::memcpy(&seconds, p + 4, 4);
          p += 8;
          Put(R"({"$timestamp":{"t":)");
          PutInt(seconds);
          Put(R"(,"i":)");
          PutInt(increment);
          Put("}}");
          break;
        }
        case 0x12: {
          if (left < 8) return false;
          int64_t i = 0;
          std::memcpy(&i, p, 8);
          p += 8;
          if (canonical_) {
            Put(R"({"$numberLong":")");
            PutInt(i);
            Put(R"("})");
          } else {
            PutInt(i);
          }
          break;
        }
        // Types such as regular expressions, code and decimal128 end up here. One of them, at any
        // depth, declines the whole document, and Run then discards what was written before it.
        default:
          return false;
      }
      *o_++ = ',';
    }
    return p == end;
  }

  std::vector<uint8_t>& buf_;
  const size_t start_;
  const bool canonical_;
  const bool html_;
  // base_ is the start of buf_, o_ the next byte to write and limit_ the end of the room, with
  // base_ <= o_ <= limit_. All three must be set again after each resize of buf_.
  uint8_t* base_ = nullptr;
  uint8_t* o_ = nullptr;
  uint8_t* limit_ = nullptr;
  std::vector<uint8_t> scratch_;
};

}  // namespace

bool ExtJSONValueWriter::AppendElementsFromBytes(std::span<const uint8_t> doc) {
  // Works only directly inside a top-level document whose opening text is already in buf_. On
  // success the last comma is left for WriteDocumentEnd to replace, and the frames are unchanged,
  // so more elements may follow. On false the text in buf_ is as before, so the caller can write
  // the same document through the ordinary calls.
  if (lone_ || frame_ != 0 || Current() != Mode::kTopLevel || buf_.empty()) return false;
  return FusedText(buf_, canonical_, escape_html_).Run(doc);
}

}  // namespace quarro::bson
