// The writing interfaces every encoder writes BSON through (ValueWriter, DocumentWriter,
// ArrayWriter, and the raw-bytes capability BytesWriter), and BinaryValueWriter, which produces
// BSON bytes value by value into one growing buffer and hands each finished top-level document to
// a byte sink.
//
//   bson::SliceWriter sink;
//   auto vw = bson::NewDocumentWriter(sink);
//   auto dw = vw->WriteDocument();
//   auto v = (*dw)->WriteDocumentElement("a");
//   (void)(*v)->WriteInt32(1);
//   (void)(*dw)->WriteDocumentEnd();       // sink.buf is 0C 00 00 00 10 61 00 01 00 00 00 00
//
// A writer serves one caller at a time; the nested writers it hands out are the writer itself, so
// a caller finishes with one before it uses the one beneath. Callers stop using a writer after an
// error. The pools are safe for concurrent use.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quarro-driver/bson/decimal128.h"
#include "quarro-driver/bson/mode.h"
#include "quarro-driver/bson/objectid.h"
#include "quarro-driver/bson/primitive.h"

namespace quarro::bson {

class ValueWriter;

// Where finished documents go: one write operation, all or nothing.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  [[nodiscard]] virtual base::Error Write(std::span<const uint8_t> p) = 0;
};

// A growable byte list as a sink: Write appends and never fails.
class SliceWriter final : public ByteSink {
 public:
  [[nodiscard]] base::Error Write(std::span<const uint8_t> p) override {
    buf.insert(buf.end(), p.begin(), p.end());
    return nullptr;
  }
  std::vector<uint8_t> buf;
};

class DocumentWriter {
 public:
  virtual ~DocumentWriter() = default;
  // A writer for the value of the element key; nothing is written until the value comes.
  [[nodiscard]] virtual base::Result<ValueWriter*> WriteDocumentElement(std::string_view key) = 0;
  [[nodiscard]] virtual base::Error WriteDocumentEnd() = 0;
};

class ArrayWriter {
 public:
  virtual ~ArrayWriter() = default;
  // A writer for the next element, whose key is its index in decimal.
  [[nodiscard]] virtual base::Result<ValueWriter*> WriteArrayElement() = 0;
  [[nodiscard]] virtual base::Error WriteArrayEnd() = 0;
};

// Each operation writes one value where the writer stands. The pointers handed out are writers
// owned by this writer's owner.
class ValueWriter {
 public:
  virtual ~ValueWriter() = default;

  [[nodiscard]] virtual base::Result<ArrayWriter*> WriteArray() = 0;
  [[nodiscard]] virtual base::Error WriteBinary(std::span<const uint8_t> data) = 0;
  [[nodiscard]] virtual base::Error WriteBinaryWithSubtype(std::span<const uint8_t> data,
                                                           uint8_t subtype) = 0;
  [[nodiscard]] virtual base::Error WriteBoolean(bool b) = 0;
  [[nodiscard]] virtual base::Result<DocumentWriter*> WriteCodeWithScope(std::string_view code) = 0;
  [[nodiscard]] virtual base::Error WriteDBPointer(std::string_view ns, const ObjectID& oid) = 0;
  [[nodiscard]] virtual base::Error WriteDateTime(int64_t millis) = 0;
  [[nodiscard]] virtual base::Error WriteDecimal128(const Decimal128& d) = 0;
  [[nodiscard]] virtual base::Result<DocumentWriter*> WriteDocument() = 0;
  [[nodiscard]] virtual base::Error WriteDouble(double f) = 0;
  [[nodiscard]] virtual base::Error WriteInt32(int32_t i) = 0;
  [[nodiscard]] virtual base::Error WriteInt64(int64_t i) = 0;
  [[nodiscard]] virtual base::Error WriteJavascript(std::string_view code) = 0;
  [[nodiscard]] virtual base::Error WriteMaxKey() = 0;
  [[nodiscard]] virtual base::Error WriteMinKey() = 0;
  [[nodiscard]] virtual base::Error WriteNull() = 0;
  [[nodiscard]] virtual base::Error WriteObjectID(const ObjectID& oid) = 0;
  [[nodiscard]] virtual base::Error WriteRegex(std::string_view pattern,
                                               std::string_view options) = 0;
  [[nodiscard]] virtual base::Error WriteString(std::string_view s) = 0;
  [[nodiscard]] virtual base::Error WriteSymbol(std::string_view symbol) = 0;
  [[nodiscard]] virtual base::Error WriteTimestamp(uint32_t t, uint32_t i) = 0;
  [[nodiscard]] virtual base::Error WriteUndefined() = 0;
};

// The raw-bytes capability of writers that produce BSON bytes (the binary writer; not the
// Extended JSON one). Found with dynamic_cast.
class BytesWriter {
 public:
  virtual ~BytesWriter() = default;
  // Writes an element of type t whose value bytes b are already in BSON form.
  [[nodiscard]] virtual base::Error WriteValueBytes(bsoncore::Type t,
                                                    std::span<const uint8_t> b) = 0;
};

// A document or array would have ended with the buffer longer than the largest int32.
class MaxDocumentSizeExceededError final : public base::ErrorImpl {
 public:
  explicit MaxDocumentSizeExceededError(int64_t size) : size_(size) {}
  // "document size (<size>) is larger than the max int32"
  std::string Message() const override;
  std::string_view TypeName() const override {
    return "quarro::bson::MaxDocumentSizeExceededError";
  }
  int64_t size() const { return size_; }

 private:
  int64_t size_;
};

// The largest buffer a container may end with: 2147483647.
inline constexpr int64_t kMaxDocumentSize = 2147483647;

// Lowers the limit so a test can reach it without gigabytes; returns the previous limit.
int64_t SetMaxDocumentSizeForTest(int64_t size);
// The limit in force (kMaxDocumentSize unless a test lowered it).
int64_t MaxDocumentSize();

class BinaryValueWriter final : public ValueWriter,
                                public DocumentWriter,
                                public ArrayWriter,
                                public BytesWriter {
 public:
  // A writer with no sink, standing at the top level over an empty buffer.
  BinaryValueWriter();
  BinaryValueWriter(const BinaryValueWriter&) = delete;
  BinaryValueWriter& operator=(const BinaryValueWriter&) = delete;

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
  [[nodiscard]] base::Error WriteDocumentEnd() override;
  [[nodiscard]] base::Result<ValueWriter*> WriteArrayElement() override;
  [[nodiscard]] base::Error WriteArrayEnd() override;

  [[nodiscard]] base::Error WriteValueBytes(bsoncore::Type t, std::span<const uint8_t> b) override;

  // A writer for one lone value: no key, no document around it, only the value's own bytes (what
  // follows the key in an element). Allowed only while nothing is in the buffer since the last
  // Reset, ResetToAppend or flush; once the value is complete the writer takes nothing more
  // (every top-level write is refused and writes nothing) until it is reset. The value is not
  // handed to the sink: take it with LoneValue.
  [[nodiscard]] base::Result<ValueWriter*> WriteLoneValue();
  // The lone value's type and bytes once it is complete (valid until the next write or reset);
  // nullopt before that or when no lone value was begun.
  std::optional<std::pair<bsoncore::Type, std::span<const uint8_t>>> LoneValue() const;

  // With a sink: hands it the whole buffer in one write and, when that succeeds, empties the
  // buffer (keeping its storage); the sink's error is returned and the buffer kept. Without a
  // sink: nothing.
  [[nodiscard]] base::Error Flush();

  // Empties the buffer (keeping its storage), sets the stack to the one frame "TopLevel" and the
  // sink to w (null for none; else it must outlive the writer's use of it).
  void Reset(ByteSink* w);
  // Like Reset(nullptr), but the writer appends to the bytes of dst, which it takes over; take
  // them back, with whatever was written, through TakeBytes.
  void ResetToAppend(std::vector<uint8_t> dst);

  // The bytes written and not yet flushed; valid until the next write.
  std::span<const uint8_t> Bytes() const { return buf_; }
  // Moves the bytes out, leaving the buffer empty.
  std::vector<uint8_t> TakeBytes() { return std::move(buf_); }

  Mode ModeForTest() const { return stack_[static_cast<size_t>(frame_)].mode; }

 private:
  struct Frame {
    Mode mode{};
    std::string key;     // an "Element" frame's key
    int64_t arrkey = 0;  // an "Array" frame's next index; a "Value" frame's own index
    int64_t start = 0;   // buffer offset of an open container's length placeholder
  };

  Frame& Current() { return stack_[static_cast<size_t>(frame_)]; }
  Mode ParentMode() const;
  base::Error Transition(const char* name, Mode destination, std::vector<Mode> modes) const;

  Frame& Push(Mode m);
  void Pop();
  // Type byte and key (or decimal index) of the value about to be written.
  [[nodiscard]] base::Error WriteElementHeader(bsoncore::Type t, Mode destination, const char* name,
                                               std::vector<Mode> extra_modes = {});
  void ReserveLength();
  [[nodiscard]] base::Error WriteLength();
  // Refuses a counted string or binary payload whose length would not fit its int32 field.
  [[nodiscard]] base::Error CheckPayload(size_t n) const;
  // Refuses a top-level write after a lone value.
  [[nodiscard]] base::Error CheckNoLoneValue(const char* name) const;

  ByteSink* w_ = nullptr;  // not owned; may be null
  std::vector<uint8_t> buf_;
  std::vector<Frame> stack_;  // entry 0 is the top-level frame; entries above frame_ are stale
  int64_t frame_ = 0;
  // A lone value's slot is the "Value" frame 1; its type is known once its header is written.
  bool lone_ = false;
  std::optional<bsoncore::Type> lone_type_;
  int64_t lone_start_ = 0;  // buffer offset of the lone value's first byte
};

namespace internal_value_writer {
struct ReturnToPool {
  void operator()(BinaryValueWriter* vw) const;
  bool document_pool = true;  // which pool the writer goes back to
};
}  // namespace internal_value_writer

// A writer leased from a pool; destroying the lease drops the sink and gives the writer back with
// its buffer's storage.
using PooledValueWriter = std::unique_ptr<BinaryValueWriter, internal_value_writer::ReturnToPool>;

// A new writer (not pooled) over w, which must outlive it.
std::unique_ptr<BinaryValueWriter> NewDocumentWriter(ByteSink& w);
// A pooled document writer over w (null: the caller takes the bytes with Bytes or TakeBytes).
PooledValueWriter GetDocumentWriter(ByteSink* w);
// A pooled writer for the copier, which resets it itself.
PooledValueWriter GetValueWriter();

}  // namespace quarro::bson
