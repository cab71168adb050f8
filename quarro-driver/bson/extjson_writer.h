// ExtJSONValueWriter writes Extended JSON text (canonical or relaxed) through the same
// ValueWriter, DocumentWriter and ArrayWriter interfaces as the binary writer, so every encoder and
// the copier produce text exactly as they produce BSON bytes. The text is compact (no whitespace)
// and goes into one growing buffer, handed to the byte sink in one write per top-level document.
//
//   bson::SliceWriter sink;
//   bson::ExtJSONValueWriter vw(&sink, /*canonical=*/false, /*escape_html=*/false);
//   base::Error err = bson::CopyDocumentFromBytes(vw, doc);   // sink.buf: {"a":1,"b":[2,null]}
//
// A writer serves one caller at a time; the nested writers it hands out are the writer itself, so
// a caller finishes with one before it uses the one beneath. Callers stop using a writer after an
// error.

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quarro-driver/bson/decimal128.h"
#include "quarro-driver/bson/mode.h"
#include "quarro-driver/bson/objectid.h"
#include "quarro-driver/bson/value_writer.h"

namespace quarro::bson {

// Output forms, value by value (the comma after each element or array value is left out):
//
//   double       canonical {"$numberDouble":"1.0"}; relaxed 1.0 (NaN and ±Infinity canonical)
//   int32/int64  canonical {"$numberInt":"1"} / {"$numberLong":"1"}; relaxed 1
//   datetime     canonical {"$date":{"$numberLong":"1500"}}; relaxed, for the UTC years
//                1970..9999, {"$date":"1970-01-01T00:00:01.5Z"}
//   string       "text", escaped;  boolean true / false;  null
//   binary       {"$binary":{"base64":"AQI=","subType":"80"}}
//   ObjectID     {"$oid":"<24 lower-case hex digits>"}
//   regex        {"$regularExpression":{"pattern":"a","options":"imx"}} (options sorted)
//   DB pointer   {"$dbPointer":{"$ref":"ns","$id":{"$oid":"..."}}}
//   JavaScript   {"$code":"f()"}; with scope {"$code":"f()","$scope":{...}}
//   symbol       {"$symbol":"s"};  timestamp {"$timestamp":{"t":T,"i":I}}
//   decimal128   {"$numberDecimal":"1.5"};  undefined {"$undefined":true}
//   min/max key  {"$minKey":1} / {"$maxKey":1}
// Only doubles, integers and dates differ between the forms.
//
// Strings, keys, code, patterns, options and namespaces are escaped alike: \b \t \n \f \r \" \\,
// other bytes below 0x20 (and, with escape_html, & < >) as \u00XX; U+2028 and U+2029 as \u2028 and
// \u2029; every byte that does not start a valid UTF-8 character as \ufffd; everything else, DEL
// included, is copied.
//
// A top-level document is written in the top-level frame itself; after its end the writer stands
// at the top level again, with an empty buffer when it has a sink. Only documents can be written at
// the top level, but WriteDocumentElement is accepted there without a document around it: the key
// and value are then written bare ("k":value,). WriteLoneValue writes a value with neither key nor
// separator.
class ExtJSONValueWriter final : public ValueWriter, public DocumentWriter, public ArrayWriter {
 public:
  // A writer at the top level over an empty buffer. w is the sink (null for none: the text stays
  // in the buffer); it is not owned and must outlive the writer's use of it.
  explicit ExtJSONValueWriter(ByteSink* w = nullptr, bool canonical = true,
                              bool escape_html = false);
  ExtJSONValueWriter(const ExtJSONValueWriter&) = delete;
  ExtJSONValueWriter& operator=(const ExtJSONValueWriter&) = delete;

  [[nodiscard]] base::Result<ArrayWriter*> WriteArray() override;
  [[nodiscard]] base::Error WriteBinary(std::span<const uint8_t> data) override;
  [[nodiscard]] base::Error WriteBinaryWithSubtype(std::span<const uint8_t> data,
                                                   uint8_t subtype) override;
  [[nodiscard]] base::Error WriteBoolean(bool b) override;
  [[nodiscard]] base::Result<DocumentWriter*> WriteCodeWithScope(std::string_view code) override;
  [[nodiscard]] base::Error WriteDBPointer(std::string_view ns, const ObjectID& oid) override;
  [[nodiscard]] base::Error WriteDateTime(int64_t millis) override;
  [[nodiscard]] base::Error WriteDecimal128(const Decimal128& d) override;
  [[nodiscard]] base::Result<DocumentWriter*> WriteDocument() override;
  [[nodiscard]] base::Error WriteDouble(double f) override;
  [[nodiscard]] base::Error WriteInt32(int32_t i) override;
  [[nodiscard]] base::Error WriteInt64(int64_t i) override;
  [[nodiscard]] base::Error WriteJavascript(std::string_view code) override;
  [[nodiscard]] base::Error WriteMaxKey() override;
  [[nodiscard]] base::Error WriteMinKey() override;
  [[nodiscard]] base::Error WriteNull() override;
  [[nodiscard]] base::Error WriteObjectID(const ObjectID& oid) override;
  [[nodiscard]] base::Error WriteRegex(std::string_view pattern, std::string_view options) override;
  [[nodiscard]] base::Error WriteString(std::string_view s) override;
  [[nodiscard]] base::Error WriteSymbol(std::string_view symbol) override;
  [[nodiscard]] base::Error WriteTimestamp(uint32_t t, uint32_t i) override;
  [[nodiscard]] base::Error WriteUndefined() override;

  [[nodiscard]] base::Result<ValueWriter*> WriteDocumentElement(std::string_view key) override;
  // At the top level: closes the document, adds a line feed when newlines are on, and hands the
  // whole buffer to the sink; on success the buffer is emptied (its storage kept), on the sink's
  // error the buffer keeps its text and the error is returned as it is. Fails when the buffer is
  // empty (no document was begun since the last hand-over).
  [[nodiscard]] base::Error WriteDocumentEnd() override;
  [[nodiscard]] base::Result<ValueWriter*> WriteArrayElement() override;
  [[nodiscard]] base::Error WriteArrayEnd() override;

  // A writer for one lone value: no key, no document around it, and no separator after it, only
  // the value's own text. Allowed only while the buffer is empty (nothing written since the last
  // Reset or hand-over); once the value is complete the writer takes nothing more (every
  // top-level write is refused and writes nothing) until it is reset. The text is not handed to
  // the sink: take it with LoneValueText.
  [[nodiscard]] base::Result<ValueWriter*> WriteLoneValue();
  // The lone value's text once it is complete (valid until the next write or reset); nullopt
  // before that or when no lone value was begun.
  std::optional<std::string_view> LoneValueText() const;

  // Right after WriteDocument at the top level: appends the text of the elements of the BSON
  // document doc, straight from its bytes, as copying it element by element through this writer
  // would (CopyDocumentFromBytes), leaving WriteDocumentEnd to the caller. Takes well-formed
  // documents of the common types (double, string, document, array, binary but the old subtype 2,
  // ObjectID, boolean, datetime, null, int32, timestamp, int64) nested to a fixed depth; gives
  // false, with the text unchanged, for any other, which the element-by-element copy then writes
  // (or refuses) in its own way.
  [[nodiscard]] bool AppendElementsFromBytes(std::span<const uint8_t> doc);

  // Takes buf over and appends to its bytes (its storage is reused), sets the sink (null for
  // none), the form and HTML escaping, and stands at the top level again. The newline setting is
  // kept.
  void Reset(std::vector<uint8_t> buf, ByteSink* w, bool canonical, bool escape_html);
  // End every top-level document with a line feed (0x0A). Off unless set.
  void SetNewlines(bool on) { newlines_ = on; }

  // The text written and not yet handed to the sink; valid until the next write.
  std::span<const uint8_t> Bytes() const { return buf_; }
  std::string_view Text() const {
    return std::string_view(reinterpret_cast<const char*>(buf_.data()), buf_.size());
  }
  // Moves the text out, leaving the buffer empty.
  std::vector<uint8_t> TakeBytes() { return std::move(buf_); }

  Mode ModeForTest() const { return stack_[static_cast<size_t>(frame_)]; }

 private:
  Mode Current() const { return stack_[static_cast<size_t>(frame_)]; }
  base::Error Transition(const char* name, Mode destination, std::vector<Mode> modes) const;
  // Refuses a value anywhere but on an element's or array value's slot.
  [[nodiscard]] base::Error CheckValueSlot(const char* name, Mode destination = Mode{}) const;
  void Push(Mode m);
  void Pop();
  // Closes the innermost container with c, over the trailing separator when there is one.
  void Close(char c);
  // After a scalar: the separator, then back to the enclosing container.
  void EndValue();
  // The comma after a value whose slot is frame slot; none after a lone value.
  void Separator(int64_t slot) {
    if (!lone_ || slot != 1) buf_.push_back(',');
  }
  // Refuses a top-level write after a lone value.
  [[nodiscard]] base::Error CheckNoLoneValue(const char* name) const;

  void Append(std::string_view text) { buf_.insert(buf_.end(), text.begin(), text.end()); }
  void AppendEscaped(std::string_view text);

  ByteSink* w_ = nullptr;  // not owned; may be null
  std::vector<uint8_t> buf_;
  std::vector<Mode> stack_;  // entry 0 is the top-level frame; entries above frame_ are scratch
  int64_t frame_ = 0;
  bool canonical_ = true;
  bool escape_html_ = false;
  bool newlines_ = false;
  bool lone_ = false;  // a lone value was begun: its slot is the "Value" frame 1
};

}  // namespace quarro::bson
