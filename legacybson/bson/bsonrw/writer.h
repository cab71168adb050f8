// The writing side of the older library's streaming interfaces: a value writer takes one value at
// its position, a document or array writer opens elements and closes the container. Container
// writes return the same object in its new position; use the returned interface. A writer is used
// by one task at a time; a refused operation returns a TransitionError and changes nothing.

#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "legacybson/bson/bsontype/bsontype.h"
#include "legacybson/bson/primitive/decimal128.h"
#include "legacybson/bson/primitive/objectid.h"

namespace legacybson::bsonrw {

class ArrayWriter;
class DocumentWriter;

class ValueWriter {
 public:
  virtual ~ValueWriter() = default;
  [[nodiscard]] virtual base::Result<ArrayWriter*> WriteArray() = 0;
  // Subtype 0x00.
  [[nodiscard]] virtual base::Error WriteBinary(std::span<const uint8_t> data) = 0;
  [[nodiscard]] virtual base::Error WriteBinaryWithSubtype(std::span<const uint8_t> data,
                                                           uint8_t subtype) = 0;
  [[nodiscard]] virtual base::Error WriteBoolean(bool b) = 0;
  [[nodiscard]] virtual base::Result<DocumentWriter*> WriteCodeWithScope(std::string_view code) = 0;
  [[nodiscard]] virtual base::Error WriteDBPointer(std::string_view ns,
                                                   const primitive::ObjectID& oid) = 0;
  [[nodiscard]] virtual base::Error WriteDateTime(int64_t ms) = 0;
  [[nodiscard]] virtual base::Error WriteDecimal128(primitive::Decimal128 d) = 0;
  [[nodiscard]] virtual base::Result<DocumentWriter*> WriteDocument() = 0;
  [[nodiscard]] virtual base::Error WriteDouble(double f) = 0;
  [[nodiscard]] virtual base::Error WriteInt32(int32_t i) = 0;
  [[nodiscard]] virtual base::Error WriteInt64(int64_t i) = 0;
  [[nodiscard]] virtual base::Error WriteJavascript(std::string_view code) = 0;
  [[nodiscard]] virtual base::Error WriteMaxKey() = 0;
  [[nodiscard]] virtual base::Error WriteMinKey() = 0;
  [[nodiscard]] virtual base::Error WriteNull() = 0;
  [[nodiscard]] virtual base::Error WriteObjectID(const primitive::ObjectID& oid) = 0;
  [[nodiscard]] virtual base::Error WriteRegex(std::string_view pattern,
                                               std::string_view options) = 0;
  [[nodiscard]] virtual base::Error WriteString(std::string_view s) = 0;
  [[nodiscard]] virtual base::Error WriteSymbol(std::string_view symbol) = 0;
  [[nodiscard]] virtual base::Error WriteTimestamp(uint32_t t, uint32_t i) = 0;
  [[nodiscard]] virtual base::Error WriteUndefined() = 0;
};

// A value writer that buffers: Flush hands the buffered bytes to its destination.
class ValueWriterFlusher : public ValueWriter {
 public:
  [[nodiscard]] virtual base::Error Flush() = 0;
};

class DocumentWriter {
 public:
  virtual ~DocumentWriter() = default;
  [[nodiscard]] virtual base::Result<ValueWriter*> WriteDocumentElement(std::string_view key) = 0;
  [[nodiscard]] virtual base::Error WriteDocumentEnd() = 0;
};

class ArrayWriter {
 public:
  virtual ~ArrayWriter() = default;
  // The writer numbers the elements.
  [[nodiscard]] virtual base::Result<ValueWriter*> WriteArrayElement() = 0;
  [[nodiscard]] virtual base::Error WriteArrayEnd() = 0;
};

// Found by dynamic_cast: writes an already encoded value of type t at the current position.
class BytesWriter {
 public:
  virtual ~BytesWriter() = default;
  [[nodiscard]] virtual base::Error WriteValueBytes(bsontype::Type t,
                                                    std::span<const uint8_t> bytes) = 0;
};

}  // namespace legacybson::bsonrw
