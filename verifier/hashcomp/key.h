// Key: the document key under which a document's sum is filed: the bytes of one BSON document
// holding the shard-key fields found in the document, in pattern order, then _id (exactly the
// server's documentKey of a change event). Keys compare, hash and persist as raw bytes; two keys
// are equal only when their bytes are. A plain value; read it from any thread.
//
//   Key k = NewKeyFromID(id_value);          // {_id: <value>}
//   logger.Debug().EmbedObject(k).Msg(...);  // "key": "0e000000105f69640001000000" (cut at 1024)

#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/reflect/type.h"
#include "eventlog/marshaler.h"
#include "quarro-driver/bsoncore/type.h"
#include "quarro-driver/bsoncore/value.h"

namespace verifier::hashcomp {

// A key's bytes, held in the key itself up to kInline of them ({_id: ObjectId} takes 22 bytes, a
// 32-bit _id 14), on the heap beyond: most documents' keys cost no allocation, where a heap block
// a key was a malloc and a free a document in the initial scan and the aggregator.
class KeyBytes {
 public:
  static constexpr size_t kInline = 28;

  KeyBytes() = default;
  explicit KeyBytes(std::span<const uint8_t> bytes) { Assign(bytes); }
  KeyBytes(const KeyBytes& other) { Assign(other.View()); }
  KeyBytes& operator=(const KeyBytes& other) {
    if (this != &other) Assign(other.View());
    return *this;
  }
  KeyBytes(KeyBytes&& other) noexcept { Take(other); }
  KeyBytes& operator=(KeyBytes&& other) noexcept {
    if (this != &other) Take(other);
    return *this;
  }
  ~KeyBytes() = default;

  std::span<const uint8_t> View() const { return {heap_ ? heap_.get() : inline_, size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // bytes may be this key's own.
  void Assign(std::span<const uint8_t> bytes) {
    std::unique_ptr<uint8_t[]> heap;
    uint8_t* to = inline_;
    if (bytes.size() > kInline) {
      heap.reset(new uint8_t[bytes.size()]);
      to = heap.get();
    }
    if (!bytes.empty()) std::memmove(to, bytes.data(), bytes.size());
    heap_ = std::move(heap);
    size_ = static_cast<uint32_t>(bytes.size());
  }

 private:
  void Take(KeyBytes& other) {
    size_ = other.size_;
    heap_ = std::move(other.heap_);
    if (!heap_ && size_ > 0) std::memcpy(inline_, other.inline_, size_);
    other.size_ = 0;
  }

  uint32_t size_ = 0;
  uint8_t inline_[kInline];
  std::unique_ptr<uint8_t[]> heap_;
};

class Key final : public eventlog::LogObjectMarshaler {
 public:
  // The empty key (EmptyKey): zero bytes. Every failed hashing leaves no other.
  Key() = default;
  // REQUIRES: bytes are one complete BSON document (or empty).
  explicit Key(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool IsEmpty() const { return bytes_.empty(); }
  // The key document's bytes; they live as long as this key (a moved key's move with it only
  // when they are longer than KeyBytes::kInline).
  std::span<const uint8_t> Bytes() const { return bytes_.View(); }

  // Every byte as two lower-case hexadecimal digits, no separators.
  std::string String() const;

  // The log form: "key" holding String(), cut at the shared threshold for logged text (1024
  // characters) with "..." appended.
  void MarshalEventObject(eventlog::Event& e) const override;

  // BSON value hooks: a binary of subtype 0 (generic) whose data are the key bytes. Decoding
  // accepts only that. Errors: "expected BSON value [<bytes>] to have subtype 0, got <n>",
  // "cannot decode BSON value of type <type> as a BSON binary", and "failed to parse BSON value
  // [<bytes>] as BSON binary" for a binary whose length does not fit. On an error the key is
  // unchanged.
  [[nodiscard]] base::Result<std::pair<quarro::bsoncore::Type, std::vector<uint8_t>>>
  MarshalBSONValue() const;
  [[nodiscard]] base::Error UnmarshalBSONValue(quarro::bsoncore::Type type,
                                               std::span<const uint8_t> data);

  // Byte-wise order; a key that is a prefix of the other sorts first. -1, 0 or +1.
  int Compare(const Key& other) const;

  // The value of the key document's _id field; the empty value (type 0, no bytes) when it has
  // none. A view into this key's bytes.
  quarro::bsoncore::Value ID() const;

  friend bool operator==(const Key& a, const Key& b) {
    const std::span<const uint8_t> x = a.Bytes(), y = b.Bytes();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }
  friend bool operator<(const Key& a, const Key& b) { return a.Compare(b) < 0; }

 private:
  KeyBytes bytes_;
};

// The key of zero bytes.
inline const Key EmptyKey{};

// Records may hold a Key: it is written through its value hooks.
TANDRY_DESCRIBED(Key);

}  // namespace verifier::hashcomp

template <>
struct std::hash<verifier::hashcomp::Key> {
  size_t operator()(const verifier::hashcomp::Key& k) const noexcept;
};
