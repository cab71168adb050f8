// The streaming interfaces of the older library between its codecs and the bytes: a value reader
// pulls one value at a time, a document or array reader walks a container. The container reads
// return the same object in its new position; use the returned interface. A reader is used by one
// task at a time; a refused operation returns a TransitionError and changes nothing.

#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "legacybson/bson/bsontype/bsontype.h"
#include "legacybson/bson/primitive/decimal128.h"
#include "legacybson/bson/primitive/objectid.h"

namespace legacybson::bsonrw {

class ArrayReader;
class DocumentReader;

struct BinaryRead {
  std::vector<uint8_t> data;
  uint8_t subtype = 0;
};
struct CodeWithScopeRead {
  std::string code;
  DocumentReader* scope = nullptr;  // the reader itself, valid while it is
};
struct DBPointerRead {
  std::string ns;
  primitive::ObjectID oid;
};
struct RegexRead {
  std::string pattern;
  std::string options;
};
struct TimestampRead {
  uint32_t t = 0;
  uint32_t i = 0;
};

// Each operation reads the one value the reader stands on; the reads other than the three
// container reads consume it and return the reader to its container.
class ValueReader {
 public:
  virtual ~ValueReader() = default;
  [[nodiscard]] virtual base::Result<ArrayReader*> ReadArray() = 0;
  [[nodiscard]] virtual base::Result<BinaryRead> ReadBinary() = 0;
  [[nodiscard]] virtual base::Result<bool> ReadBoolean() = 0;
  [[nodiscard]] virtual base::Result<CodeWithScopeRead> ReadCodeWithScope() = 0;
  [[nodiscard]] virtual base::Result<DBPointerRead> ReadDBPointer() = 0;
  [[nodiscard]] virtual base::Result<int64_t> ReadDateTime() = 0;
  [[nodiscard]] virtual base::Result<primitive::Decimal128> ReadDecimal128() = 0;
  [[nodiscard]] virtual base::Result<DocumentReader*> ReadDocument() = 0;
  [[nodiscard]] virtual base::Result<double> ReadDouble() = 0;
  [[nodiscard]] virtual base::Result<int32_t> ReadInt32() = 0;
  [[nodiscard]] virtual base::Result<int64_t> ReadInt64() = 0;
  [[nodiscard]] virtual base::Result<std::string> ReadJavascript() = 0;
  [[nodiscard]] virtual base::Error ReadMaxKey() = 0;
  [[nodiscard]] virtual base::Error ReadMinKey() = 0;
  [[nodiscard]] virtual base::Error ReadNull() = 0;
  [[nodiscard]] virtual base::Result<primitive::ObjectID> ReadObjectID() = 0;
  [[nodiscard]] virtual base::Result<RegexRead> ReadRegex() = 0;
  [[nodiscard]] virtual base::Result<std::string> ReadString() = 0;
  [[nodiscard]] virtual base::Result<std::string> ReadSymbol() = 0;
  [[nodiscard]] virtual base::Result<TimestampRead> ReadTimestamp() = 0;
  [[nodiscard]] virtual base::Error ReadUndefined() = 0;
  // Passes over the value without returning it.
  [[nodiscard]] virtual base::Error Skip() = 0;
  // The type of the value the reader stands on.
  virtual bsontype::Type Type() const = 0;
};

// ReadElement gives the next key and a reader on its value; ErrEOD at the end.
class DocumentReader {
 public:
  virtual ~DocumentReader() = default;
  [[nodiscard]] virtual base::Result<std::pair<std::string, ValueReader*>> ReadElement() = 0;
};

// ReadValue gives a reader on the next element's value; ErrEOA at the end.
class ArrayReader {
 public:
  virtual ~ArrayReader() = default;
  [[nodiscard]] virtual base::Result<ValueReader*> ReadValue() = 0;
};

// Found by dynamic_cast: appends the raw bytes of the current value to dst and returns its type.
class BytesReader {
 public:
  virtual ~BytesReader() = default;
  [[nodiscard]] virtual base::Result<bsontype::Type> ReadValueBytes(std::vector<uint8_t>& dst) = 0;
};

}  // namespace legacybson::bsonrw
