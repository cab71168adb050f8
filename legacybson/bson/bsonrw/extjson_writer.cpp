// Every value is followed by "," and every close replaces the trailing "," of its last member by
// the bracket, so no separator is ever written speculatively twice. Frames: the top-level frame is
// the outermost document's own; a nested document, array or code-with-scope frame sits on the
// element or value frame that holds it, and its close leaves both.

#include "legacybson/bson/bsonrw/extjson_writer.h"

#include <cmath>
#include <iterator>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/json_string.h"
#include "base/strconv.h"
#include "legacybson/bsoncore/value.h"

namespace legacybson::bsonrw {

namespace {

// 10000-01-01T00:00:00Z in milliseconds since the epoch: the relaxed date text ends before it.
constexpr int64_t kFirstMillisOfYear10000 = 253402300800000;

// The proleptic Gregorian date of a day count since 1970-01-01 (days >= 0).
struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};
// Counts from 1 March of year 0, so that the leap day is the last day of a year and needs no
// special case. Day 0 becomes 719468, which is era 4, year 369 of the era and day 306 of that
// year: 1 January 1970.
CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  // An era is 400 years, or 146097 days, after which the calendar repeats. The division rounds
  // toward zero, which is right only for counts that are not negative.
  const int64_t era = z / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The leap days are taken out before dividing by 365; otherwise the last days of a later year
  // would land in the next one.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month 0 is March and month 11 is February. From March on, each run of five months has 153
  // days, which gives both the month and, on the next line, its first day.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February still belong to the year that began in March, so they need one added to
  // reach the calendar year.
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// {"$date":"YYYY-MM-DDTHH:MM:SS[.fff]Z"}, the fraction without trailing zeros, into out.
// REQUIRES: 0 <= ms < kFirstMillisOfYear10000.
void AppendRelaxedDate(std::vector<uint8_t>& out, int64_t ms) {
  const int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  const CivilDate date = CivilFromDays(secs / 86400);
  const int64_t tod = secs % 86400;
  // The longest text is 36 characters: 10 for the opening, 19 for date and time, 4 for the
  // fraction and 3 for the end. This holds only while the year has four digits, as the
  // precondition demands.
  char text[48];
  char* end = fmt::format_to(text, R"({{"$date":"{:04}-{:02}-{:02}T{:02}:{:02}:{:02})", date.year,
                             date.month, date.day, tod / 3600, tod / 60 % 60, tod % 60);
  if (frac != 0) {
    // The digit count shrinks with the fraction, so the leading zeros survive: 120 gives ".12", 50
    // gives ".05" and 5 gives ".005". The loop ends because the fraction is not zero.
    int digits = 3;
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    end = fmt::format_to(end, ".{:0{}}", frac, digits);
  }
  end = fmt::format_to(end, "Z\"}}");
  out.insert(out.end(), text, end);
}

// A formatted text on the stack, for the scalar writes: most values need no heap allocation.
struct Formatted {
  fmt::memory_buffer b;
  // The view points into this object. It may be passed straight to writeScalar, as the temporary
  // lives until that call returns, but it must not be stored.
  operator std::string_view() const { return {b.data(), b.size()}; }
};
// Doubled braces in the format come out as single ones, so the braces of the JSON text are written
// twice in the callers.
template <class... Args>
Formatted Fmt(fmt::format_string<Args...> f, Args&&... args) {
  Formatted out;
  fmt::format_to(std::back_inserter(out.b), f, std::forward<Args>(args)...);
  return out;
}

}  // namespace

// Infinities and NaN are handled first, with the words Extended JSON uses for them.
std::string formatDouble(double f) {
  if (std::isnan(f)) return "NaN";
  if (f > std::numeric_limits<double>::max()) return "Infinity";
  if (f < -std::numeric_limits<double>::max()) return "-Infinity";
  std::string out = base::FormatFloat(f, 'G', -1, 64);
  // A whole number gets ".0", so 1 is written as 1.0 and a relaxed reader still sees a double and
  // not an integer.
  if (out.find_first_of("E.") == std::string::npos) out.append(".0");
  return out;
}

// ---- frames and text ----

void extJSONValueWriter::reset(ByteSink* w, bool canonical, bool escapeHTML) {
  // Reserves on the first use only; a pooled writer keeps the room its stack has grown to.
  if (stack_.empty()) stack_.reserve(kInitialFrames);
  stack_.assign(1, mode::mTopLevel);
  frame_ = 0;
  canonical_ = canonical;
  escapeHTML_ = escapeHTML;
  w_ = w;
  // A null w is allowed: the cast gives null, and the finished text then stays in the buffer.
  slice_ = dynamic_cast<SliceWriter*>(w);
  if (slice_ != nullptr) {
    // The text goes straight into the slice's storage, after the bytes it already holds.
    buf_ = std::move(slice_->buf);
    // A moved-from vector has no promised content, so it is emptied explicitly. From here until
    // the document ends or the writer is detached, the sink does not show its earlier bytes.
    slice_->buf.clear();
    slice_prefix_ = buf_.size();
  } else {
    buf_.clear();
    slice_prefix_ = 0;
  }
}

// Makes the writer fit to lie idle in the pool. The sink must still be alive at this point, as it
// is looked at once more.
void extJSONValueWriter::detach() {
  if (slice_ != nullptr) {
    // The slice is still attached only if the document was not finished. The partial text is cut
    // off and the sink gets back exactly the bytes it had before.
    buf_.resize(slice_prefix_);
    slice_->buf = std::move(buf_);
  }
  // Storage that a slice writer lent is never kept.
  if (dynamic_cast<SliceWriter*>(w_) != nullptr) buf_ = {};
  w_ = nullptr;
  slice_ = nullptr;
  slice_prefix_ = 0;
}

// Frames above the current one stay in the vector after a pop, so a push grows it only past its
// highest level so far and otherwise overwrites an old entry.
void extJSONValueWriter::push(mode m) {
  ++frame_;
  if (Index(frame_) >= stack_.size()) stack_.push_back(m);
  stack_[Index(frame_)] = m;
}

void extJSONValueWriter::pop() {
  switch (Current()) {
    case mode::mElement:
    case mode::mValue:
      frame_ -= 1;
      break;
    case mode::mDocument:
    case mode::mArray:
    case mode::mCodeWithScope:
      // With the top level at 0, an element at 1 and its document at 2, closing the document
      // returns to 0, ready for the next key. The top-level frame itself falls to the default and
      // is never removed.
      frame_ -= 2;
      break;
    default:
      break;
  }
}

// Only checks the mode and changes nothing. The last argument affects just the list of modes in
// the error text; it does not make a value at the top level acceptable.
base::Error extJSONValueWriter::ensureValue(const char* name, mode destination,
                                            bool top_level_too) {
  const mode m = Current();
  if (m == mode::mElement || m == mode::mValue) return nullptr;
  std::vector<mode> modes = {mode::mElement, mode::mValue};
  if (top_level_too) modes.push_back(mode::mTopLevel);
  return NewTransitionError(name, ParentMode(), m, destination, std::move(modes), "write");
}

// Writes the quotes as well as the escaped text. Text from the caller must go through here, as
// writeRaw escapes nothing.
void extJSONValueWriter::writeString(std::string_view s) {
  base::AppendJSONString(buf_, s, {.html = escapeHTML_, .line_separators = true, .del = false});
}

void extJSONValueWriter::writeRaw(std::string_view s) {
  buf_.insert(buf_.end(), s.begin(), s.end());
}

void extJSONValueWriter::endValue() {
  buf_.push_back(',');
  pop();
}

// The mode is checked before the first byte is written, so a refused value leaves the text as it
// was. The text must be one complete JSON value.
base::Error extJSONValueWriter::writeScalar(const char* name, std::string_view text) {
  if (base::Error err = ensureValue(name, mode::kUnknown, false)) return err;
  writeRaw(text);
  endValue();
  return nullptr;
}

void extJSONValueWriter::closeWith(char c) {
  // Only this writer's own text: the bytes a slice held before belong to the slice.
  const size_t own_start = slice_ != nullptr ? slice_prefix_ : 0;
  // After a member, {"a":1, becomes {"a":1}. An empty container ends in its opening bracket, so
  // the closing one is appended.
  if (buf_.size() > own_start && buf_.back() == ',') {
    buf_.back() = static_cast<uint8_t>(c);
  } else {
    buf_.push_back(static_cast<uint8_t>(c));
  }
}

base::Error extJSONValueWriter::handOver() {
  if (w_ == nullptr) return nullptr;
  if (slice_ != nullptr) {
    // The text already stands in the slice's storage: give it back instead of copying.
    slice_->buf = std::move(buf_);
    buf_ = {};
    // Marks the text as delivered, so that a later detach does not cut it off. A further document
    // without a reset would go through the sink's Write.
    slice_ = nullptr;
    slice_prefix_ = 0;
    return nullptr;
  }
  auto n = w_->Write(buf_);
  if (!n) return n.error();
  // Cleared only after a successful write; on an error the text is kept.
  buf_.clear();
  return nullptr;
}

// ---- containers ----

base::Result<DocumentWriter*> extJSONValueWriter::WriteDocument() {
  // No frame is pushed here, because the top-level frame stands for the outermost document. That
  // is why elements are also accepted in that mode.
  if (Current() == mode::mTopLevel) {
    buf_.push_back('{');
    return this;
  }
  if (base::Error err = ensureValue("WriteDocument", mode::mDocument, true)) {
    return base::Unexpected(err);
  }
  buf_.push_back('{');
  push(mode::mDocument);
  return this;
}

base::Result<ValueWriter*> extJSONValueWriter::WriteDocumentElement(std::string_view key) {
  const mode m = Current();
  if (m != mode::mDocument && m != mode::mTopLevel && m != mode::mCodeWithScope) {
    return base::Unexpected(
        NewTransitionError("WriteDocumentElement", ParentMode(), m, mode::mElement,
                           {mode::mDocument, mode::mTopLevel, mode::mCodeWithScope}, "write"));
  }
  writeString(key);
  buf_.push_back(':');
  // The value written next pops this frame again, which brings the writer back to the document for
  // another key.
  push(mode::mElement);
  return this;
}

base::Result<ArrayWriter*> extJSONValueWriter::WriteArray() {
  if (base::Error err = ensureValue("WriteArray", mode::mArray, false)) {
    return base::Unexpected(err);
  }
  buf_.push_back('[');
  push(mode::mArray);
  return this;
}

base::Result<ValueWriter*> extJSONValueWriter::WriteArrayElement() {
  if (Current() != mode::mArray) {
    return base::Unexpected(NewTransitionError("WriteArrayElement", ParentMode(), Current(),
                                               mode::mValue, {mode::mArray}, "write"));
  }
  // Nothing is written for the element itself: arrays have no keys in JSON, and the comma comes
  // after the value.
  push(mode::mValue);
  return this;
}

base::Result<DocumentWriter*> extJSONValueWriter::WriteCodeWithScope(std::string_view code) {
  if (base::Error err = ensureValue("WriteCodeWithScope", mode::mCodeWithScope, false)) {
    return base::Unexpected(err);
  }
  writeRaw("{\"$code\":");
  writeString(code);
  writeRaw(",\"$scope\":{");
  // Two objects are open now, the outer one and the scope, but only one frame is pushed. The
  // scope's elements follow as in a document, and WriteDocumentEnd closes both objects.
  push(mode::mCodeWithScope);
  return this;
}

base::Error extJSONValueWriter::WriteDocumentEnd() {
  const mode m = Current();
  if (m != mode::mTopLevel && m != mode::mDocument && m != mode::mCodeWithScope) {
    return base::New(fmt::format("incorrect mode to end document: {}", String(m)));
  }
  // Closes the innermost object. A nested document then needs a comma like any other value, while
  // the outermost one gets none and goes to the sink.
  closeWith('}');
  if (m == mode::mDocument) {
    buf_.push_back(',');
  } else if (m == mode::mCodeWithScope) {
    // The first bracket closed the scope and this one closes the object around it, as in
    // {"$code":"f","$scope":{"a":1}}, with the comma behind.
    writeRaw("},");
  } else if (base::Error err = handOver()) {
    return err;
  }
  pop();
  return nullptr;
}

base::Error extJSONValueWriter::WriteArrayEnd() {
  if (Current() != mode::mArray) {
    return base::New(fmt::format("incorrect mode to end array: {}", String(Current())));
  }
  closeWith(']');
  buf_.push_back(',');
  pop();
  return nullptr;
}

// ---- scalars ----

base::Error extJSONValueWriter::WriteBinary(std::span<const uint8_t> data) {
  return WriteBinaryWithSubtype(data, bsontype::BinaryGeneric);
}

// Base64 text holds no character that JSON must escape, so it can be formatted in directly. The
// subtype has two hex digits, so 2 is written as "02".
base::Error extJSONValueWriter::WriteBinaryWithSubtype(std::span<const uint8_t> data,
                                                       uint8_t subtype) {
  return writeScalar("WriteBinaryWithSubtype",
                     Fmt(R"({{"$binary":{{"base64":"{}","subType":"{:02x}"}}}})",
                         base::Base64Encode(data), subtype));
}

base::Error extJSONValueWriter::WriteBoolean(bool b) {
  return writeScalar("WriteBoolean", b ? "true" : "false");
}

base::Error extJSONValueWriter::WriteDBPointer(std::string_view ns,
                                               const primitive::ObjectID& oid) {
  if (base::Error err = ensureValue("WriteDBPointer", mode::kUnknown, false)) return err;
  writeRaw(R"({"$dbPointer":{"$ref":)");
  writeString(ns);
  // The six closing braces come out as three: for the id, the pointer and the outer object.
  writeRaw(fmt::format(R"(,"$id":{{"$oid":"{}"}}}}}})", oid.Hex()));
  endValue();
  return nullptr;
}

base::Error extJSONValueWriter::WriteDateTime(int64_t ms) {
  // The relaxed form covers 1970 to 9999 only. Earlier and later dates keep the number even there,
  // so -1 gives {"$date":{"$numberLong":"-1"}}.
  if (!canonical_ && ms >= 0 && ms < kFirstMillisOfYear10000) {
    // The date is appended straight to the buffer without writeScalar, so the mode has to be
    // checked first.
    if (base::Error err = ensureValue("WriteDateTime", mode::kUnknown, false)) return err;
    AppendRelaxedDate(buf_, ms);
    endValue();
    return nullptr;
  }
  return writeScalar("WriteDateTime", Fmt(R"({{"$date":{{"$numberLong":"{}"}}}})", ms));
}

base::Error extJSONValueWriter::WriteDecimal128(primitive::Decimal128 d) {
  return writeScalar("WriteDecimal128", Fmt(R"({{"$numberDecimal":"{}"}})", d.String()));
}

base::Error extJSONValueWriter::WriteDouble(double f) {
  const std::string text = formatDouble(f);
  // JSON has no number for NaN or the infinities, so they are wrapped in $numberDouble in the
  // relaxed form too.
  if (!canonical_ && std::isfinite(f)) return writeScalar("WriteDouble", text);
  return writeScalar("WriteDouble", Fmt(R"({{"$numberDouble":"{}"}})", text));
}

base::Error extJSONValueWriter::WriteInt32(int32_t i) {
  if (!canonical_) return writeScalar("WriteInt32", Fmt("{}", i));
  return writeScalar("WriteInt32", Fmt(R"({{"$numberInt":"{}"}})", i));
}

base::Error extJSONValueWriter::WriteInt64(int64_t i) {
  // The relaxed form is a bare number, just as for WriteInt32, so the text no longer tells the two
  // widths apart.
  if (!canonical_) return writeScalar("WriteInt64", Fmt("{}", i));
  return writeScalar("WriteInt64", Fmt(R"({{"$numberLong":"{}"}})", i));
}

base::Error extJSONValueWriter::WriteJavascript(std::string_view code) {
  if (base::Error err = ensureValue("WriteJavascript", mode::kUnknown, false)) return err;
  writeRaw(R"({"$code":)");
  writeString(code);
  buf_.push_back('}');
  endValue();
  return nullptr;
}

base::Error extJSONValueWriter::WriteMaxKey() {
  return writeScalar("WriteMaxKey", R"({"$maxKey":1})");
}

base::Error extJSONValueWriter::WriteMinKey() {
  return writeScalar("WriteMinKey", R"({"$minKey":1})");
}

base::Error extJSONValueWriter::WriteNull() { return writeScalar("WriteNull", "null"); }

base::Error extJSONValueWriter::WriteObjectID(const primitive::ObjectID& oid) {
  return writeScalar("WriteObjectID", Fmt(R"({{"$oid":"{}"}})", oid.Hex()));
}

base::Error extJSONValueWriter::WriteRegex(std::string_view pattern, std::string_view options) {
  if (base::Error err = ensureValue("WriteRegex", mode::kUnknown, false)) return err;
  writeRaw(R"({"$regularExpression":{"pattern":)");
  writeString(pattern);
  writeRaw(R"(,"options":)");
  // The options are sorted, so "xmi" and "imx" give the same text. Pattern and options are both
  // escaped as strings.
  writeString(bsoncore::internal::SortedCodePoints(options));
  writeRaw("}}");
  endValue();
  return nullptr;
}

base::Error extJSONValueWriter::WriteString(std::string_view s) {
  if (base::Error err = ensureValue("WriteString", mode::kUnknown, false)) return err;
  writeString(s);
  endValue();
  return nullptr;
}

base::Error extJSONValueWriter::WriteSymbol(std::string_view symbol) {
  if (base::Error err = ensureValue("WriteSymbol", mode::kUnknown, false)) return err;
  writeRaw(R"({"$symbol":)");
  writeString(symbol);
  buf_.push_back('}');
  endValue();
  return nullptr;
}

base::Error extJSONValueWriter::WriteTimestamp(uint32_t t, uint32_t i) {
  return writeScalar("WriteTimestamp", Fmt(R"({{"$timestamp":{{"t":{},"i":{}}}}})", t, i));
}

base::Error extJSONValueWriter::WriteUndefined() {
  return writeScalar("WriteUndefined", R"({"$undefined":true})");
}

// ---- pool ----

std::unique_ptr<ExtJSONValueWriterPool> NewExtJSONValueWriterPool() {
  return std::make_unique<ExtJSONValueWriterPool>();
}

std::unique_ptr<ValueWriter> ExtJSONValueWriterPool::Get(ByteSink* w, bool canonical,
                                                         bool escapeHTML) {
  std::unique_ptr<extJSONValueWriter> vw = pool_.Get();
  if (vw == nullptr) vw = std::make_unique<extJSONValueWriter>();
  // Needed for a reused writer as much as for a new one: it drops old frames and text and sets the
  // sink and both flags.
  vw->reset(w, canonical, escapeHTML);
  return vw;
}

// Returns false and leaves vw as it is when it is null or another kind of writer. On success vw is
// empty afterwards and the pool owns the writer.
bool ExtJSONValueWriterPool::Put(std::unique_ptr<ValueWriter>& vw) {
  auto* ejvw = dynamic_cast<extJSONValueWriter*>(vw.get());
  if (ejvw == nullptr) return false;
  (void)vw.release();
  std::unique_ptr<extJSONValueWriter> owned(ejvw);
  // Must come before the writer enters the pool, so that an idle writer holds neither the sink's
  // pointer nor its storage.
  owned->detach();
  pool_.Put(std::move(owned));
  return true;
}

size_t ExtJSONValueWriterPool::IdleForTest() { return pool_.IdleForTest(); }

}  // namespace legacybson::bsonrw
