// extJSONValueWriter: the older library's writer of Extended JSON text, canonical or relaxed,
// driven through the same writer interfaces as the binary writer, so encoders and the copier
// produce text as they produce bytes. The text is compact (no whitespace); a finished top-level
// document goes to the destination in one write. Writers come from an ExtJSONValueWriterPool.
//
//   bsonrw::SliceWriter sink;
//   auto vw = pool.Get(&sink, /*canonical=*/false, /*escapeHTML=*/false);
//   base::Error err = bsonrw::Copier{}.CopyDocumentFromBytes(*vw, doc);   // sink.buf: {"a":1}
//   pool.Put(vw);
//
// A writer is used by one task at a time; the pool is safe for concurrent use.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/pool.h"
#include "legacybson/bson/bsonrw/mode.h"
#include "legacybson/bson/bsonrw/value_writer.h"
#include "legacybson/bson/bsonrw/writer.h"

namespace legacybson::bsonrw {

class extJSONValueWriter final : public ValueWriter, public DocumentWriter, public ArrayWriter {
 public:
  // A writer with every field empty; the pool readies it.
  extJSONValueWriter() = default;
  extJSONValueWriter(const extJSONValueWriter&) = delete;
  extJSONValueWriter& operator=(const extJSONValueWriter&) = delete;

  [[nodiscard]] base::Result<ArrayWriter*> WriteArray() override;
  [[nodiscard]] base::Error WriteBinary(std::span<const uint8_t> data) override;
  [[nodiscard]] base::Error WriteBinaryWithSubtype(std::span<const uint8_t> data,
                                                   uint8_t subtype) override;
  [[nodiscard]] base::Error WriteBoolean(bool b) override;
  [[nodiscard]] base::Result<DocumentWriter*> WriteCodeWithScope(std::string_view code) override;
  [[nodiscard]] base::Error WriteDBPointer(std::string_view ns,
                                           const primitive::ObjectID& oid) override;
  [[nodiscard]] base::Error WriteDateTime(int64_t ms) override;
  [[nodiscard]] base::Error WriteDecimal128(primitive::Decimal128 d) override;
  [[nodiscard]] base::Result<DocumentWriter*> WriteDocument() override;
  [[nodiscard]] base::Error WriteDouble(double f) override;
  [[nodiscard]] base::Error WriteInt32(int32_t i) override;
  [[nodiscard]] base::Error WriteInt64(int64_t i) override;
  [[nodiscard]] base::Error WriteJavascript(std::string_view code) override;
  [[nodiscard]] base::Error WriteMaxKey() override;
  [[nodiscard]] base::Error WriteMinKey() override;
  [[nodiscard]] base::Error WriteNull() override;
  [[nodiscard]] base::Error WriteObjectID(const primitive::ObjectID& oid) override;
  [[nodiscard]] base::Error WriteRegex(std::string_view pattern, std::string_view options) override;
  [[nodiscard]] base::Error WriteString(std::string_view s) override;
  [[nodiscard]] base::Error WriteSymbol(std::string_view symbol) override;
  [[nodiscard]] base::Error WriteTimestamp(uint32_t t, uint32_t i) override;
  [[nodiscard]] base::Error WriteUndefined() override;

  [[nodiscard]] base::Result<ValueWriter*> WriteDocumentElement(std::string_view key) override;
  [[nodiscard]] base::Error WriteDocumentEnd() override;
  [[nodiscard]] base::Result<ValueWriter*> WriteArrayElement() override;
  [[nodiscard]] base::Error WriteArrayEnd() override;

  // Stands the writer at the top level writing to w (null for none: the text stays in the
  // buffer). With a SliceWriter the text is built in the slice's own storage, after its bytes.
  void reset(ByteSink* w, bool canonical, bool escapeHTML);
  // Gives a SliceWriter destination back its storage as it was at reset (bytes of documents that
  // did not close are dropped) and clears the destination.
  void detach();

  // The text written since the last hand-over; valid until the next write.
  std::span<const uint8_t> Bytes() const { return buf_; }
  mode ModeForTest() const { return stack_[Index(frame_)]; }

 private:
  static size_t Index(int64_t i) { return static_cast<size_t>(i); }
  mode Current() const { return stack_[Index(frame_)]; }
  mode ParentMode() const { return frame_ > 0 ? stack_[Index(frame_ - 1)] : mode::kUnknown; }

  void push(mode m);
  void pop();
  // The value position check: element or value frames only (top level too for documents).
  [[nodiscard]] base::Error ensureValue(const char* name, mode destination, bool top_level_too);
  void writeString(std::string_view s);
  void writeRaw(std::string_view s);
  // The end of a scalar: ",", then the frame is left.
  void endValue();
  // A whole scalar: the check, the text, the separator.
  [[nodiscard]] base::Error writeScalar(const char* name, std::string_view text);
  // Replaces a trailing "," by c, or appends c.
  void closeWith(char c);
  [[nodiscard]] base::Error handOver();

  ByteSink* w_ = nullptr;         // not owned; may be null
  SliceWriter* slice_ = nullptr;  // w_ as a SliceWriter whose storage buf_ holds now
  size_t slice_prefix_ = 0;       // the slice's own bytes at the front of buf_
  std::vector<uint8_t> buf_;
  std::vector<mode> stack_;  // entries above frame_ are stale
  int64_t frame_ = 0;
  bool canonical_ = false;
  bool escapeHTML_ = false;
};

// A concurrent free list of Extended JSON writers. A writer taken belongs to the caller until it
// is given back with Put.
class ExtJSONValueWriterPool {
 public:
  ExtJSONValueWriterPool() = default;
  ExtJSONValueWriterPool(const ExtJSONValueWriterPool&) = delete;
  ExtJSONValueWriterPool& operator=(const ExtJSONValueWriterPool&) = delete;

  // A writer at the top level writing to w (which must outlive its use), canonical or relaxed,
  // escaping <, > and & when escapeHTML.
  std::unique_ptr<ValueWriter> Get(ByteSink* w, bool canonical, bool escapeHTML);
  // Takes back an Extended JSON writer (vw becomes null; a SliceWriter destination gets its
  // storage back) and answers true; any other writer stays with the caller: false.
  // REQUIRES: the writer is no longer in use.
  bool Put(std::unique_ptr<ValueWriter>& vw);

  size_t IdleForTest();

 private:
  base::Pool<extJSONValueWriter> pool_{base::kPoolDefaultMaxIdle};
};

std::unique_ptr<ExtJSONValueWriterPool> NewExtJSONValueWriterPool();

// The double's text of the Extended JSON forms: the shortest round trip, E notation for decimal
// exponents below -4 or from 6 on ("1E+06", "1E-05"), ".0" appended when there is neither "E" nor
// "."; "Infinity", "-Infinity", "NaN".
std::string formatDouble(double f);

}  // namespace legacybson::bsonrw
