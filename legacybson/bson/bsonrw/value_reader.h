// valueReader: the older library's reader of BSON bytes held in memory. One object plays the value,
// document, array and bytes reader; it keeps a position and a stack of frames and checks every
// call against the frame it stands on. It never copies the input: the bytes must outlive the
// reader and must not change while it is used. Everything it hands out is a copy.
//
//   auto vr = bsonrw::NewBSONValueReader(bsontype::EmbeddedDocument, doc_bytes);
//   auto dr = vr->ReadDocument();                  // then (*dr)->ReadElement() until ErrEOD
//
// A reader is used by one task at a time and takes no locks.

#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "legacybson/bson/bsonrw/mode.h"
#include "legacybson/bson/bsonrw/reader.h"

namespace legacybson::bsonrw {

// The input ended inside a length, number, key, string or value. Compared by identity.
inline const base::Error ErrEOF = base::New("EOF");

class valueReader final : public ValueReader,
                          public DocumentReader,
                          public ArrayReader,
                          public BytesReader {
 public:
  // A reader with every field empty; reset points it at an input.
  valueReader() = default;
  valueReader(const valueReader&) = delete;
  valueReader& operator=(const valueReader&) = delete;

  [[nodiscard]] base::Result<ArrayReader*> ReadArray() override;
  [[nodiscard]] base::Result<BinaryRead> ReadBinary() override;
  [[nodiscard]] base::Result<bool> ReadBoolean() override;
  [[nodiscard]] base::Result<CodeWithScopeRead> ReadCodeWithScope() override;
  [[nodiscard]] base::Result<DBPointerRead> ReadDBPointer() override;
  [[nodiscard]] base::Result<int64_t> ReadDateTime() override;
  [[nodiscard]] base::Result<primitive::Decimal128> ReadDecimal128() override;
  [[nodiscard]] base::Result<DocumentReader*> ReadDocument() override;
  [[nodiscard]] base::Result<double> ReadDouble() override;
  [[nodiscard]] base::Result<int32_t> ReadInt32() override;
  [[nodiscard]] base::Result<int64_t> ReadInt64() override;
  [[nodiscard]] base::Result<std::string> ReadJavascript() override;
  [[nodiscard]] base::Error ReadMaxKey() override;
  [[nodiscard]] base::Error ReadMinKey() override;
  [[nodiscard]] base::Error ReadNull() override;
  [[nodiscard]] base::Result<primitive::ObjectID> ReadObjectID() override;
  [[nodiscard]] base::Result<RegexRead> ReadRegex() override;
  [[nodiscard]] base::Result<std::string> ReadString() override;
  [[nodiscard]] base::Result<std::string> ReadSymbol() override;
  [[nodiscard]] base::Result<TimestampRead> ReadTimestamp() override;
  [[nodiscard]] base::Error ReadUndefined() override;
  [[nodiscard]] base::Error Skip() override;
  bsontype::Type Type() const override;

  [[nodiscard]] base::Result<std::pair<std::string, ValueReader*>> ReadElement() override;
  [[nodiscard]] base::Result<ValueReader*> ReadValue() override;
  [[nodiscard]] base::Result<bsontype::Type> ReadValueBytes(std::vector<uint8_t>& dst) override;

  // Points the reader at the document bytes b, standing at the top level (one frame). Keeps the
  // stack's storage. b must outlive the reader's use of it.
  void reset(std::span<const uint8_t> b);
  // Pushes an element frame of type t, so the value at the position reads without a key (the
  // copier stands a reset reader on one value's bytes this way).
  void pushElement(bsontype::Type t);
  // Starts a reader standing on one value of type t whose bytes begin at the position.
  void resetToValue(bsontype::Type t, std::span<const uint8_t> val);

  // The current frame's mode (kUnknown once a single-value reader has read its value), the frame
  // index (-1 then) and the position, for tests.
  mode ModeForTest() const { return CurrentMode(); }
  int64_t FrameForTest() const { return frame_; }
  int64_t OffsetForTest() const { return offset_; }

 private:
  struct vrState {
    mode m = mode::kUnknown;
    bsontype::Type vType{};
    int64_t end = 0;  // just past a container's terminator
  };

  // A reader whose single value is read has no current frame: every operation then sees the mode
  // kUnknown and is refused.
  bool HasFrame() const { return frame_ >= 0; }
  mode CurrentMode() const { return HasFrame() ? stack_[Index(frame_)].m : mode::kUnknown; }
  mode ParentMode() const { return frame_ > 0 ? stack_[Index(frame_ - 1)].m : mode::kUnknown; }
  vrState& Current() { return stack_[Index(frame_)]; }
  static size_t Index(int64_t i) { return static_cast<size_t>(i); }
  int64_t Size() const { return static_cast<int64_t>(d_.size()); }

  void advanceFrame();
  void pushValue(bsontype::Type t);
  [[nodiscard]] base::Error pushContainer(mode m, int32_t* length = nullptr);
  void pop();
  [[nodiscard]] base::Error ensureElementValue(bsontype::Type t, mode destination,
                                               const char* name) const;
  [[nodiscard]] base::Error invalidTransitionErr(mode destination, const char* name,
                                                 std::vector<mode> modes) const;
  [[nodiscard]] base::Error typeError(bsontype::Type t) const;
  [[nodiscard]] base::Error invalidDocumentLengthError() const;
  [[nodiscard]] base::Result<int64_t> nextElementLength() const;

  [[nodiscard]] base::Result<uint8_t> readByte();
  [[nodiscard]] base::Result<std::span<const uint8_t>> readBytes(int32_t length);
  [[nodiscard]] base::Error appendBytes(std::vector<uint8_t>& dst, int64_t length);
  [[nodiscard]] base::Result<std::string> readCString();
  [[nodiscard]] base::Error skipCString();
  [[nodiscard]] base::Result<std::string> readString();
  [[nodiscard]] base::Result<int32_t> readLength();
  [[nodiscard]] base::Result<int32_t> peekLength() const;
  [[nodiscard]] base::Result<uint32_t> readu32();
  [[nodiscard]] base::Result<uint64_t> readu64();
  // ReadJavascript, ReadString and ReadSymbol: pop first, then the counted string.
  [[nodiscard]] base::Result<std::string> readPoppedString(bsontype::Type t, const char* name);
  // ReadElement and ReadValue.
  [[nodiscard]] base::Result<std::string> nextElement(bool keep_key, const base::Error& end);

  int64_t offset_ = 0;
  std::span<const uint8_t> d_;  // not owned
  std::vector<vrState> stack_;  // entries above frame_ are stale
  int64_t frame_ = 0;
};

// A reader over the bytes val of one value of type t (no type code, no key), standing on it. It
// serves that one value; afterwards every operation is refused. val must outlive the reader.
std::unique_ptr<valueReader> NewBSONValueReader(bsontype::Type t, std::span<const uint8_t> val);

}  // namespace legacybson::bsonrw
