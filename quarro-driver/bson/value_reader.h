// The reading interfaces every decoder pulls BSON through (ValueReader, DocumentReader,
// ArrayReader, and the raw-bytes capability BytesReader), and BinaryValueReader, which walks BSON
// bytes value by value in document order, checking that each call fits the place where it stands.
//
//   auto vr = bson::NewBufferedDocumentReader(bytes);     // pooled; bytes outlive the reader
//   auto doc = vr->ReadDocument();
//   while (auto elem = (*doc)->ReadElement()) { ... elem->value->ReadInt32() ... }
//   // the loop ends on bson::ErrEOD
//
// A reader serves one caller at a time; the nested readers it hands out are the reader itself, so
// a caller finishes with one before it uses the one beneath. Everything handed out (texts, keys,
// binary data, raw bytes, identifiers) is a copy. The pool is safe for concurrent use.

#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "quarro-driver/bson/byte_source.h"
#include "quarro-driver/bson/decimal128.h"
#include "quarro-driver/bson/mode.h"
#include "quarro-driver/bson/objectid.h"
#include "quarro-driver/bson/primitive.h"

namespace quarro::bson {

// No more elements in the document; an ordinary end, not a failure.
inline const base::Error& ErrEOD = base::Sentinel(base::NewSentinel("end of document"));
// No more elements in the array; an ordinary end, not a failure.
inline const base::Error& ErrEOA = base::Sentinel(base::NewSentinel("end of array"));

// A streaming reader refuses to allocate a value longer than this (the largest message a server
// sends), whatever length the input declares.
inline constexpr int64_t kMaxStreamValueLength = 48'000'000;

class ValueReader;
class DocumentReader;
class ArrayReader;

// The next element of a document: its key and a reader positioned on its value. The reader is
// the document's own reader.
struct ReadElementResult {
  std::string key;
  ValueReader* value = nullptr;
};

// The same with the key as a view (see DocumentReader::ReadElementView).
struct ReadElementViewResult {
  std::string_view key;
  ValueReader* value = nullptr;
};

// A code-with-scope value: the code and a reader over the scope document.
struct ReadCodeWithScopeResult {
  std::string code;
  DocumentReader* scope = nullptr;
};

class DocumentReader {
 public:
  virtual ~DocumentReader() = default;
  // The next element, or ErrEOD at the end of the document.
  [[nodiscard]] virtual base::Result<ReadElementResult> ReadElement() = 0;
  // As ReadElement, with the key as a view: into the input when the reader holds it in memory
  // (valid as long as the input), else into scratch, which the caller keeps while it uses the key.
  [[nodiscard]] virtual base::Result<ReadElementViewResult> ReadElementView(std::string& scratch);
};

class ArrayReader {
 public:
  virtual ~ArrayReader() = default;
  // A reader on the next element's value, or ErrEOA at the end of the array.
  [[nodiscard]] virtual base::Result<ValueReader*> ReadValue() = 0;
};

// Each read consumes exactly one value and leaves the reader on the next place. The pointers
// handed out are readers owned by this reader's owner.
class ValueReader {
 public:
  virtual ~ValueReader() = default;

  [[nodiscard]] virtual base::Result<ArrayReader*> ReadArray() = 0;
  [[nodiscard]] virtual base::Result<Binary> ReadBinary() = 0;
  [[nodiscard]] virtual base::Result<bool> ReadBoolean() = 0;
  [[nodiscard]] virtual base::Result<ReadCodeWithScopeResult> ReadCodeWithScope() = 0;
  [[nodiscard]] virtual base::Result<DBPointer> ReadDBPointer() = 0;
  // Milliseconds since the Unix epoch.
  [[nodiscard]] virtual base::Result<int64_t> ReadDateTime() = 0;
  [[nodiscard]] virtual base::Result<Decimal128> ReadDecimal128() = 0;
  [[nodiscard]] virtual base::Result<DocumentReader*> ReadDocument() = 0;
  [[nodiscard]] virtual base::Result<double> ReadDouble() = 0;
  [[nodiscard]] virtual base::Result<int32_t> ReadInt32() = 0;
  [[nodiscard]] virtual base::Result<int64_t> ReadInt64() = 0;
  [[nodiscard]] virtual base::Result<std::string> ReadJavascript() = 0;
  [[nodiscard]] virtual base::Error ReadMaxKey() = 0;
  [[nodiscard]] virtual base::Error ReadMinKey() = 0;
  [[nodiscard]] virtual base::Error ReadNull() = 0;
  [[nodiscard]] virtual base::Result<ObjectID> ReadObjectID() = 0;
  [[nodiscard]] virtual base::Result<Regex> ReadRegex() = 0;
  [[nodiscard]] virtual base::Result<std::string> ReadString() = 0;
  [[nodiscard]] virtual base::Result<std::string> ReadSymbol() = 0;
  [[nodiscard]] virtual base::Result<Timestamp> ReadTimestamp() = 0;
  [[nodiscard]] virtual base::Error ReadUndefined() = 0;
  // Consumes the current value without decoding it.
  [[nodiscard]] virtual base::Error Skip() = 0;
  // The type of the value the reader stands on; Type{0} on a container or top-level frame.
  virtual bsoncore::Type Type() const = 0;
};

// The raw-bytes capability of readers that hold BSON bytes (the binary reader; not the Extended
// JSON one). Found with dynamic_cast.
class BytesReader {
 public:
  virtual ~BytesReader() = default;
  // Appends the current value's bytes to dst and returns its type: on the top-level frame the
  // whole next document, length prefix included, with Type{0}. On an error dst is unchanged.
  [[nodiscard]] virtual base::Result<bsoncore::Type> ReadValueBytes(std::vector<uint8_t>& dst) = 0;
};

class BinaryValueReader final : public ValueReader,
                                public DocumentReader,
                                public ArrayReader,
                                public BytesReader {
 public:
  // A reader with no source; the constructors below point it at one.
  BinaryValueReader();
  BinaryValueReader(const BinaryValueReader&) = delete;
  BinaryValueReader& operator=(const BinaryValueReader&) = delete;

  [[nodiscard]] base::Result<ArrayReader*> ReadArray() override;
  [[nodiscard]] base::Result<Binary> ReadBinary() override;
  [[nodiscard]] base::Result<bool> ReadBoolean() override;
  [[nodiscard]] base::Result<ReadCodeWithScopeResult> ReadCodeWithScope() override;
  [[nodiscard]] base::Result<DBPointer> ReadDBPointer() override;
  [[nodiscard]] base::Result<int64_t> ReadDateTime() override;
  [[nodiscard]] base::Result<Decimal128> ReadDecimal128() override;
  [[nodiscard]] base::Result<DocumentReader*> ReadDocument() override;
  [[nodiscard]] base::Result<double> ReadDouble() override;
  [[nodiscard]] base::Result<int32_t> ReadInt32() override;
  [[nodiscard]] base::Result<int64_t> ReadInt64() override;
  [[nodiscard]] base::Result<std::string> ReadJavascript() override;
  [[nodiscard]] base::Error ReadMaxKey() override;
  [[nodiscard]] base::Error ReadMinKey() override;
  [[nodiscard]] base::Error ReadNull() override;
  [[nodiscard]] base::Result<ObjectID> ReadObjectID() override;
  [[nodiscard]] base::Result<Regex> ReadRegex() override;
  [[nodiscard]] base::Result<std::string> ReadString() override;
  [[nodiscard]] base::Result<std::string> ReadSymbol() override;
  [[nodiscard]] base::Result<Timestamp> ReadTimestamp() override;
  [[nodiscard]] base::Error ReadUndefined() override;
  [[nodiscard]] base::Error Skip() override;
  bsoncore::Type Type() const override;

  [[nodiscard]] base::Result<ReadElementResult> ReadElement() override;
  [[nodiscard]] base::Result<ReadElementViewResult> ReadElementView(std::string& scratch) override;
  [[nodiscard]] base::Result<ValueReader*> ReadValue() override;
  [[nodiscard]] base::Result<bsoncore::Type> ReadValueBytes(std::vector<uint8_t>& dst) override;

  // Points the reader at a whole document in memory (frame 0 "TopLevel"). b must outlive the use.
  void ResetToDocument(std::span<const uint8_t> b);
  // Points the reader at the bytes b of a single value of type t (frame 0 "Value"), read once.
  void ResetToValue(bsoncore::Type t, std::span<const uint8_t> b);
  // Points the reader at a byte stream that holds documents one after another. The stream must
  // outlive the reader's use of it.
  void ResetToStream(ByteStream& stream);
  // Pushes an "Element" frame of type t, so that the value at the position can be read without a
  // key or a document around it (the copier does this over a value's bytes).
  void PushElementForValue(bsoncore::Type t);
  // Drops the source and the frames; storage is kept.
  void Detach();

  // The current frame's mode and the stack depth, for tests.
  Mode ModeForTest() const { return stack_[static_cast<size_t>(frame_)].mode; }
  int64_t FrameForTest() const { return frame_; }

 private:
  struct Frame {
    Mode mode{};
    bsoncore::Type v_type{};
    int64_t end = 0;  // position just past a container's terminator; 0 when unknown
  };

  Frame& Current() { return stack_[static_cast<size_t>(frame_)]; }
  const Frame& Current() const { return stack_[static_cast<size_t>(frame_)]; }
  Mode ParentMode() const;

  void AdvanceFrame();
  [[nodiscard]] base::Error Pop();
  [[nodiscard]] base::Error EnsureElementValue(bsoncore::Type t, Mode destination,
                                               const char* name) const;
  [[nodiscard]] base::Error Transition(const char* name, Mode destination,
                                       std::vector<Mode> modes) const;

  // n bytes: a view into the input, or (on a stream) into scratch_ until the next read.
  [[nodiscard]] base::Result<std::span<const uint8_t>> ReadBytes(int64_t n);
  [[nodiscard]] base::Result<int32_t> ReadI32();
  [[nodiscard]] base::Result<uint32_t> ReadU32();
  [[nodiscard]] base::Result<int64_t> ReadI64();
  [[nodiscard]] base::Result<uint64_t> ReadU64();
  [[nodiscard]] base::Result<int32_t> PeekLength();
  [[nodiscard]] base::Result<std::string> ReadCString();
  // The next element's type byte checks and key bytes (0x00 included); an empty span after the
  // document's end byte, where the frame has been popped and ErrEOD is the answer.
  [[nodiscard]] base::Result<std::span<const uint8_t>> ReadElementKey();
  [[nodiscard]] base::Result<std::string> ReadStringBytes();
  [[nodiscard]] base::Result<int32_t> PeekNextValueSize();
  // Reads an int32 container length and sets the current frame's end from it.
  [[nodiscard]] base::Error ReadContainerLength(Mode mode);
  // ReadJavascript, ReadString and ReadSymbol share this.
  [[nodiscard]] base::Result<std::string> ReadStringValue(bsoncore::Type t, const char* name);
  // A fixed-width value of type t: checks the position, reads with read() and leaves the value.
  // Defined in value_reader.cpp, the only place that instantiates it.
  template <class T, class Read>
  [[nodiscard]] base::Result<T> ReadFixedValue(bsoncore::Type t, const char* name, Read read);
  [[nodiscard]] base::Error ReadEmpty(bsoncore::Type t, const char* name);

  BufferedByteSrc buffered_;                     // the source for input in memory
  std::unique_ptr<StreamingByteSrc> streaming_;  // the source for a stream, when there is one
  ByteSrc* src_ = nullptr;                       // one of the two; null when detached
  std::vector<Frame> stack_;  // entry 0 is the top-level frame; entries above frame_ are stale
  int64_t frame_ = 0;
  std::vector<uint8_t> scratch_;  // a streamed value's bytes
};

namespace internal_value_reader {
struct ReturnToPool {
  void operator()(BinaryValueReader* vr) const;
};
}  // namespace internal_value_reader

// A reader leased from the pool; destroying the lease detaches the reader and gives it back.
using PooledValueReader = std::unique_ptr<BinaryValueReader, internal_value_reader::ReturnToPool>;

// A pooled reader over the whole document b (which must outlive the lease).
PooledValueReader NewBufferedDocumentReader(std::span<const uint8_t> b);
// A pooled reader standing on a single value of type t whose bytes are b.
PooledValueReader NewBufferedValueReader(bsoncore::Type t, std::span<const uint8_t> b);
// A new reader (not pooled) over a stream of documents laid one after another; the stream must
// outlive the reader.
std::unique_ptr<BinaryValueReader> NewDocumentReader(ByteStream& stream);

}  // namespace quarro::bson
