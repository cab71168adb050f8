#include "quarro-driver/bson/extjson_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/json_string.h"
#include "quarro-driver/bsoncore/text.h"

namespace quarro::bson {
namespace {

constexpr size_t kInitialFrames = 5;
constexpr char kHexChars[] = "0123456789abcdef";

// The last millisecond of the UTC year 9999: relaxed dates at or below it (and not before the
// epoch) are written as ISO-8601 text.
constexpr int64_t kMaxISODateMillis = 253402300799999;

template <class Int>
void AppendInt(std::vector<uint8_t>& buf, Int v) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  (void)ec;  // 24 bytes hold any 64-bit integer
  buf.insert(buf.end(), digits, end);
}

void AppendTwoDigits(std::vector<uint8_t>& buf, unsigned v) {
  buf.push_back(static_cast<uint8_t>('0' + v / 10));
  buf.push_back(static_cast<uint8_t>('0' + v % 10));
}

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
// ".mmm" with trailing zeros removed when the milliseconds are not zero, then "Z".
// REQUIRES: 0 <= ms <= kMaxISODateMillis.
void AppendISODate(std::vector<uint8_t>& buf, int64_t ms) {
  const int64_t secs = ms / 1000;
  const auto millis = static_cast<unsigned>(ms % 1000);
  const int64_t days = secs / 86400;
  const auto sod = static_cast<unsigned>(secs % 86400);
  // Civil date from days since 1970-01-01 in the proleptic Gregorian calendar, counting in
  // 400-year eras that start on March 1st so that the leap day ends each year.
  const int64_t z = days + 719468;
  const int64_t era = z / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const auto year = static_cast<unsigned>(yoe + era * 400 + (month <= 2 ? 1 : 0));

  AppendTwoDigits(buf, year / 100);
  AppendTwoDigits(buf, year % 100);
  buf.push_back('-');
  AppendTwoDigits(buf, month);
  buf.push_back('-');
  AppendTwoDigits(buf, day);
  buf.push_back('T');
  AppendTwoDigits(buf, sod / 3600);
  buf.push_back(':');
  AppendTwoDigits(buf, sod / 60 % 60);
  buf.push_back(':');
  AppendTwoDigits(buf, sod % 60);
  if (millis != 0) {
    const char frac[3] = {static_cast<char>('0' + millis / 100),
                          static_cast<char>('0' + millis / 10 % 10),
                          static_cast<char>('0' + millis % 10)};
    size_t len = 3;
    while (frac[len - 1] == '0') --len;
    buf.push_back('.');
    buf.insert(buf.end(), frac, frac + len);
  }
  buf.push_back('Z');
}

}  // namespace

ExtJSONValueWriter::ExtJSONValueWriter(ByteSink* w, bool canonical, bool escape_html)
    : w_(w), canonical_(canonical), escape_html_(escape_html) {
  stack_.reserve(kInitialFrames);
  stack_.push_back(Mode::kTopLevel);
}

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
}

// ---- Frames -------------------------------------------------------------------------------------

base::Error ExtJSONValueWriter::Transition(const char* name, Mode destination,
                                           std::vector<Mode> modes) const {
  const Mode parent = frame_ > 0 ? stack_[static_cast<size_t>(frame_ - 1)] : Mode{};
  return base::MakeError<TransitionError>(name, parent, Current(), destination, std::move(modes),
                                          "write");
}

base::Error ExtJSONValueWriter::CheckValueSlot(const char* name, Mode destination) const {
  const Mode m = Current();
  if (m == Mode::kElement || m == Mode::kValue) return nullptr;
  return Transition(name, destination, {Mode::kElement, Mode::kValue});
}

void ExtJSONValueWriter::Push(Mode m) {
  ++frame_;
  if (static_cast<size_t>(frame_) >= stack_.size()) {
    stack_.push_back(m);
  } else {
    stack_[static_cast<size_t>(frame_)] = m;
  }
}

void ExtJSONValueWriter::Pop() {
  frame_ -= FramesEndedBy(Current());
  if (frame_ < 0) frame_ = 0;
}

// Every value in an element or array slot is followed by a comma; a closing bracket takes the
// place of the last one.
void ExtJSONValueWriter::Close(char c) {
  if (!buf_.empty() && buf_.back() == ',') {
    buf_.back() = static_cast<uint8_t>(c);
  } else {
    buf_.push_back(static_cast<uint8_t>(c));
  }
}

void ExtJSONValueWriter::EndValue() {
  buf_.push_back(',');
  Pop();
}

// A quoted JSON string; see the header for what is escaped and how.
void ExtJSONValueWriter::AppendEscaped(std::string_view text) {
  base::AppendJSONString(buf_, text, {.html = escape_html_, .line_separators = true});
}

// ---- Containers ---------------------------------------------------------------------------------

base::Result<DocumentWriter*> ExtJSONValueWriter::WriteDocument() {
  const Mode m = Current();
  if (m == Mode::kTopLevel) {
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
  Push(Mode::kCodeWithScope);
  return this;
}

base::Result<ValueWriter*> ExtJSONValueWriter::WriteDocumentElement(std::string_view key) {
  const Mode m = Current();
  if (m != Mode::kDocument && m != Mode::kTopLevel && m != Mode::kCodeWithScope) {
    return base::Unexpected(Transition("WriteDocumentElement", Mode::kElement,
                                       {Mode::kDocument, Mode::kTopLevel, Mode::kCodeWithScope}));
  }
  AppendEscaped(key);
  buf_.push_back(':');
  Push(Mode::kElement);
  return this;
}

base::Result<ValueWriter*> ExtJSONValueWriter::WriteArrayElement() {
  if (Current() != Mode::kArray) {
    return base::Unexpected(Transition("WriteArrayElement", Mode::kValue, {Mode::kArray}));
  }
  Push(Mode::kValue);
  return this;
}

base::Error ExtJSONValueWriter::WriteDocumentEnd() {
  const Mode m = Current();
  if (m != Mode::kTopLevel && m != Mode::kDocument && m != Mode::kCodeWithScope) {
    return base::New(fmt::format("incorrect mode to end document: {}", String(m)));
  }
  // With nothing in the buffer there is no opening brace to match: a caller ended a document it
  // never began (or ended one twice with a sink in between).
  if (buf_.empty()) return base::New("no document to end: WriteDocument was not called");
  Close('}');
  switch (m) {
    case Mode::kDocument:
      buf_.push_back(',');
      break;
    case Mode::kCodeWithScope:
      buf_.insert(buf_.end(), {'}', ','});
      break;
    default:  // the top level
      if (newlines_) buf_.push_back('\n');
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
  buf_.push_back(',');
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

}  // namespace quarro::bson
