// valueWriter: the older library's writer of BSON bytes. One object plays the value, document,
// array and bytes writer; it writes each element's type code and key when the value arrives,
// reserves every container's length when it opens it and patches it when it closes, and hands a
// finished top-level document to its destination. BSONValueWriterPool recycles writers.
//
//   bsonrw::SliceWriter sink;
//   auto vw = pool.Get(&sink);
//   auto dw = vw->WriteDocument();   ... (*dw)->WriteDocumentEnd();   // sink.buf holds the bytes
//   pool.Put(vw);
//
// A writer is used by one task at a time and takes no locks; the pool is safe for concurrent use.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/pool.h"
#include "legacybson/bson/bsonrw/mode.h"
#include "legacybson/bson/bsonrw/writer.h"

namespace legacybson::bsonrw {

// Where finished documents go. Write takes all the bytes or fails.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  [[nodiscard]] virtual base::Result<size_t> Write(std::span<const uint8_t> p) = 0;
};

// A growable byte list as a sink: Write appends and never fails.
class SliceWriter final : public ByteSink {
 public:
  [[nodiscard]] base::Result<size_t> Write(std::span<const uint8_t> p) override {
    buf.insert(buf.end(), p.begin(), p.end());
    return p.size();
  }
  std::vector<uint8_t> buf;
};

// A length was due while the buffer held more than the largest int32 of bytes.
class errMaxDocumentSizeExceeded final : public base::ErrorImpl {
 public:
  explicit errMaxDocumentSizeExceeded(int64_t size) : size_(size) {}
  // "document size (<size>) is larger than the max int32"
  std::string Message() const override;
  std::string_view TypeName() const override { return "bsonrw.errMaxDocumentSizeExceeded"; }
  int64_t size() const { return size_; }

 private:
  int64_t size_;
};

// The largest buffer a length may be written from: 2147483647.
inline constexpr int64_t kMaxSize = 2147483647;
// Lowers the limit so a test reaches it without gigabytes; returns the previous one.
int64_t SetMaxSizeForTest(int64_t size);

class valueWriter final : public ValueWriterFlusher,
                          public DocumentWriter,
                          public ArrayWriter,
                          public BytesWriter {
 public:
  // A writer with every field empty; reset readies it.
  valueWriter() = default;
  valueWriter(const valueWriter&) = delete;
  valueWriter& operator=(const valueWriter&) = delete;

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
  [[nodiscard]] base::Error WriteValueBytes(bsontype::Type t,
                                            std::span<const uint8_t> bytes) override;

  // With a destination: hands it the whole buffer and empties it (storage kept); on the
  // destination's error the buffer is kept. Without one: nothing.
  [[nodiscard]] base::Error Flush() override;

  // Stands the writer at the top level over buf (its bytes are the start of the buffer), with no
  // destination; keeps the stack's storage.
  void reset(std::vector<uint8_t> buf);
  // Sets the destination (null for none); it must outlive the writer's use of it.
  void setDestination(ByteSink* w) { w_ = w; }
  // Pushes a frame of mode m (an element frame with an empty key; containers reserve a length).
  void push(mode m);
  // The bytes written and not yet flushed; valid until the next write.
  std::span<const uint8_t> Bytes() const { return buf_; }
  // Moves the buffer out, leaving it empty.
  std::vector<uint8_t> TakeBytes() { return std::move(buf_); }
  size_t BufferCapacity() const { return buf_.capacity(); }

  mode ModeForTest() const { return stack_[Index(frame_)].m; }

 private:
  struct vwState {
    mode m = mode::kUnknown;
    std::string key;     // an element frame's key
    int64_t arrkey = 0;  // an array's count of elements opened; a value frame's own index
    int64_t start = 0;   // buffer offset of an open container's length
  };

  static size_t Index(int64_t i) { return static_cast<size_t>(i); }
  vwState& Current() { return stack_[Index(frame_)]; }
  mode ParentMode() const { return frame_ > 0 ? stack_[Index(frame_ - 1)].m : mode::kUnknown; }

  void advanceFrame();
  void pop();
  void reserveLength();
  [[nodiscard]] base::Error writeElementHeader(bsontype::Type t, mode destination, const char* name,
                                               std::vector<mode> extra_modes = {});
  [[nodiscard]] base::Error invalidTransitionError(mode destination, const char* name,
                                                   std::vector<mode> modes) const;
  [[nodiscard]] base::Error writeLength();
  void appendString(std::string_view s);

  ByteSink* w_ = nullptr;  // not owned; may be null
  std::vector<uint8_t> buf_;
  std::vector<vwState> stack_;  // entry 0 is the top-level frame; entries above frame_ are stale
  int64_t frame_ = 0;
};

// A concurrent free list of binary writers for encoders and the top-level API. A writer taken
// belongs to the caller until it is given back with Put.
class BSONValueWriterPool {
 public:
  BSONValueWriterPool() = default;
  BSONValueWriterPool(const BSONValueWriterPool&) = delete;
  BSONValueWriterPool& operator=(const BSONValueWriterPool&) = delete;

  // A writer at the top level over an empty buffer (its old storage kept), writing to w (null for
  // none; else it must outlive the writer's use).
  std::unique_ptr<ValueWriter> Get(ByteSink* w);
  // A writer standing where one value goes, as the element with the empty key: the value's bytes
  // follow its type code and one 0x00. Nothing reaches w before the caller's Flush.
  std::unique_ptr<ValueWriterFlusher> GetAtModeElement(ByteSink* w);
  // Takes back a binary writer (vw becomes null) and answers true; any other writer is left with
  // the caller and the answer is false. REQUIRES: the writer is no longer in use.
  bool Put(std::unique_ptr<ValueWriter>& vw);
  bool Put(std::unique_ptr<ValueWriterFlusher>& vw);

  // Idle writers in the shared free list and the calling thread's slot.
  size_t IdleForTest();

 private:
  std::unique_ptr<valueWriter> Take(ByteSink* w);
  bool PutWriter(ValueWriter* vw);

  base::Pool<valueWriter> pool_{base::kPoolDefaultMaxIdle};
};

std::unique_ptr<BSONValueWriterPool> NewBSONValueWriterPool();

}  // namespace legacybson::bsonrw
