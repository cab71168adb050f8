// An owned, mutable tree of BSON values: what the test cluster stores, matches and updates.
// Raw bytes from the wire are parsed into a `Document` once and encoded back when replying.
// Values are plain data; a value may be read from many threads, mutation needs external locking.

#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace testcluster {

// The BSON element type bytes.
enum class Type : uint8_t {
  kDouble = 0x01,
  kString = 0x02,
  kDocument = 0x03,
  kArray = 0x04,
  kBinary = 0x05,
  kUndefined = 0x06,
  kObjectId = 0x07,
  kBoolean = 0x08,
  kDateTime = 0x09,
  kNull = 0x0A,
  kRegex = 0x0B,
  kDBPointer = 0x0C,
  kJavaScript = 0x0D,
  kSymbol = 0x0E,
  kCodeWithScope = 0x0F,
  kInt32 = 0x10,
  kTimestamp = 0x11,
  kInt64 = 0x12,
  kDecimal128 = 0x13,
  kMinKey = 0xFF,
  kMaxKey = 0x7F,
};

// The type's name as the server's `$type` operator and error texts spell it ("double", "string",
// "object", ...), or "" for a byte that is no type.
std::string_view TypeName(Type type);

// The type byte for a `$type` alias ("int", "long", ...) or nullopt.
std::optional<Type> TypeFromAlias(std::string_view alias);

struct Field;
class StoredDocument;
// A stored document, shared by the store, its history and open cursors.
using DocPtr = std::shared_ptr<const StoredDocument>;

// An ordered list of fields. Arrays are documents whose keys are "0", "1", ...; the encoder
// rewrites array keys so callers may leave them empty.
class Document {
 public:
  Document() = default;

  const std::vector<Field>& fields() const { return fields_; }
  std::vector<Field>& fields() { return fields_; }
  // Defined below, once Field is complete: some compilers instantiate the vector's members
  // here already.
  bool empty() const;
  size_t size() const;

  // The first field named key, or null. The pointer lives until the document is next changed.
  const struct Value* Get(std::string_view key) const;
  struct Value* Get(std::string_view key);

  // Replaces the first field named key, or appends it.
  void Set(std::string_view key, struct Value value);
  // Appends without looking for an existing field (for building replies in order).
  Document& Append(std::string_view key, struct Value value);
  // Removes the first field named key; false when there was none.
  bool Remove(std::string_view key);

 private:
  std::vector<Field> fields_;
};

// One BSON value. Which members are meaningful depends on `type`:
//   kDouble: dbl. kInt32, kInt64, kDateTime (ms), kBoolean (0/1): num.
//   kTimestamp: num holds the 64 bits (seconds << 32 | increment).
//   kString, kJavaScript, kSymbol: str. kBinary: str holds the bytes, subtype the subtype.
//   kObjectId: str holds 12 bytes. kDecimal128: str holds the 16 little-endian bytes.
//   kRegex: str is the pattern, str2 the options. kDBPointer: str the namespace, str2 12 bytes.
//   kDocument, kArray: doc. kCodeWithScope: str the code, doc the scope.
//   A kArray made by StoredArray() holds stored documents as its items in `stored_items` (and an
//   empty doc); a kDocument made by StoredDoc() holds its one stored document there. Only replies
//   are built from such values (the encoder copies the bytes as they are; `doc` stays empty).
struct Value {
  Type type = Type::kNull;
  double dbl = 0;
  int64_t num = 0;
  std::string str;
  std::string str2;
  uint8_t subtype = 0;
  Document doc;
  std::shared_ptr<const std::vector<DocPtr>> stored_items;

  static Value Double(double v);
  static Value Int32(int32_t v);
  static Value Int64(int64_t v);
  static Value Bool(bool v);
  static Value String(std::string_view v);
  static Value Null();
  static Value DateTime(int64_t ms);
  static Value Timestamp(uint32_t seconds, uint32_t increment);
  static Value ObjectId(std::span<const uint8_t, 12> bytes);
  static Value Binary(uint8_t subtype, std::span<const uint8_t> bytes);
  static Value Doc(Document d);
  static Value Array(std::vector<Value> items);
  static Value StoredArray(std::vector<DocPtr> items);
  // A document value that is the stored document's bytes, not parsed (see above).
  static Value StoredDoc(DocPtr d);

  bool IsNumber() const {
    return type == Type::kDouble || type == Type::kInt32 || type == Type::kInt64 ||
           type == Type::kDecimal128;
  }
  // The number as a double (decimal128 approximately); 0 for non-numbers.
  double AsDouble() const;
  // True for a number without a fractional part that fits int64; sets *out.
  bool AsInt64(int64_t* out) const;
  // The array's items in order (for kArray and kDocument values).
  std::vector<const Value*> Items() const;
};

struct Field {
  std::string key;
  Value value;
};

inline bool Document::empty() const { return fields_.empty(); }
inline size_t Document::size() const { return fields_.size(); }

// Decodes one BSON document from bytes, checking every length against the bytes present and the
// nesting depth (at most 200 levels). Trailing bytes after the document are an error.
[[nodiscard]] base::Result<Document> ParseDocument(std::span<const uint8_t> bytes);

// Checks bytes as ParseDocument does, without building the tree.
[[nodiscard]] base::Error ValidateDocument(std::span<const uint8_t> bytes);

// A top-level element of an encoded document: its offsets (type byte to the end of the value)
// and its value.
struct TopLevelElement {
  size_t begin = 0;
  size_t end = 0;
  Value value;
};
// The first top-level element named key, or nullopt. REQUIRES: doc passed ValidateDocument.
std::optional<TopLevelElement> FindTopLevel(std::span<const uint8_t> doc, std::string_view key);

// A top-level element of an encoded document, unparsed: its key and type, and the bytes of its
// value (after the key). The views are into the document.
struct RawElement {
  std::string_view key;
  Type type;
  std::span<const uint8_t> value;
};
// Every top-level element in order, for readers that compare or copy values as bytes.
// REQUIRES: doc passed ValidateDocument.
std::vector<RawElement> TopLevelElements(std::span<const uint8_t> doc);

// True when a top-level element is the empty timestamp, Timestamp(0, 0). REQUIRES: doc passed
// ValidateDocument.
bool HasEmptyTopLevelTimestamp(std::span<const uint8_t> doc);

class DocumentSlab;

// A document as the store keeps it: its encoded bytes, immutable and shared by every reader
// (batches copy them into replies as they are). The bytes are its own, or a view into a
// DocumentSlab that the DocPtr keeps alive. Safe to read from many threads.
//
// No tree is kept: a tree takes about twenty times the bytes, and a scan over a whole collection
// that kept one per document would hold the collection twenty times over for as long as the
// documents live. `tree()` parses afresh for each caller, who drops it when done.
class StoredDocument {
 public:
  // REQUIRES: bytes hold one document that passed ValidateDocument. Use the factories. The tree
  // is not kept (the parameter stays for the factories' callers).
  StoredDocument(std::vector<uint8_t> bytes, std::optional<Document> tree);

  static DocPtr FromBytes(std::vector<uint8_t> bytes);
  // Encodes doc; only the bytes are kept.
  static DocPtr FromTree(Document doc);

  std::span<const uint8_t> bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  // The document parsed from its bytes, the caller's own (a parse per call: hold on to it while
  // it is needed, and no longer).
  Document tree() const;
  // The slab the bytes lie in, or null when they are the document's own.
  const DocumentSlab* slab() const { return slab_; }

 private:
  friend class DocumentSlab;
  StoredDocument() = default;  // a slab's document, viewing the slab once set up

  std::vector<uint8_t> own_;
  std::span<const uint8_t> bytes_;
  const DocumentSlab* slab_ = nullptr;
};

// The documents of one received batch kept in one block of bytes: they view it, with one
// allocation for all of them and one reference count (a document's DocPtr shares the slab's).
// The block is released when the last of them is gone, to `recycle` when set (a pool that hands
// it to a later batch, so its pages need not be faulted in again).
// A block of bytes left uninitialised when made (a slab is filled by copying into it).
struct ByteBlock {
  std::unique_ptr<uint8_t[]> data;
  size_t capacity = 0;
};

class DocumentSlab {
 public:
  using Recycle = void (*)(ByteBlock block);

  // The slab's bytes are the first `size` bytes of block; up to `documents` documents will
  // view them. REQUIRES: size <= block.capacity.
  DocumentSlab(ByteBlock block, size_t size, size_t documents, Recycle recycle);
  DocumentSlab(const DocumentSlab&) = delete;
  DocumentSlab& operator=(const DocumentSlab&) = delete;
  ~DocumentSlab();

  std::span<const uint8_t> bytes() const { return {block_.data.get(), size_}; }
  // For filling the bytes, before any document views them.
  std::span<uint8_t> fill() { return {block_.data.get(), size_}; }
  // The memory the slab holds while any document views it.
  size_t footprint() const { return block_.capacity + count_ * sizeof(StoredDocument); }

  // Document i, viewing `doc` (which lies in bytes() and passed ValidateDocument). Each i at
  // most once; distinct i may be made on different threads.
  static DocPtr View(const std::shared_ptr<DocumentSlab>& slab, size_t i,
                     std::span<const uint8_t> doc);

 private:
  ByteBlock block_;
  size_t size_;
  size_t count_;
  std::unique_ptr<StoredDocument[]> docs_;
  Recycle recycle_;
};

// Encodes a document as BSON: int32 total length, elements (type byte, NUL-terminated key, value)
// and a closing NUL byte. Array values are written with keys "0", "1", ... whatever their keys.
std::vector<uint8_t> EncodeDocument(const Document& doc);
void AppendDocument(std::vector<uint8_t>& out, const Document& doc);

// Stored documents' bytes that an encoding refers to instead of copying: they belong in the
// encoding just before out[at] (at == out.size(): at its end), in the order of the list.
struct BorrowedBytes {
  size_t at = 0;
  std::span<const uint8_t> bytes;
};
// Stored documents shorter than this are copied even when borrowing: an extra piece to gather
// costs more than copying them.
inline constexpr size_t kMinBorrowedBytes = 512;
// Appends doc's encoding to out as AppendDocument does, except that the bytes of stored
// documents of kMinBorrowedBytes or more are appended to `borrowed` instead; the length fields
// count them. The
// encoding is out's new bytes with the borrowed ones put back in place. Returns how many bytes
// were borrowed. The spans view the stored documents, which must outlive their use.
size_t AppendDocumentBorrowing(std::vector<uint8_t>& out, const Document& doc,
                               std::vector<BorrowedBytes>& borrowed);

// How the server reads a value used as a flag: booleans as themselves, numbers as non-zero,
// null and undefined as false, anything else as true.
bool Truthy(const Value& v);

// A fresh ObjectId as the server makes them: 4 bytes of Unix seconds (big-endian), 5 random
// bytes fixed for the process, and a 3-byte counter. Safe to call from any thread.
Value NewObjectId();

// Converts the 16 little-endian bytes of a decimal128 to the nearest double (approximately; for
// comparisons only). NaN for NaN payloads, infinities for infinities.
double Decimal128ToDouble(std::string_view bytes16);

// A short relaxed-JSON-like rendering for error messages, e.g. { _id: 1, a: "x" }.
std::string ToDebugString(const Value& value);
std::string ToDebugString(const Document& doc);

}  // namespace testcluster
