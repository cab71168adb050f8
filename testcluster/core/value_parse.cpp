// Reading BSON bytes into the value tree (ParseDocument), checking them without building one
// (ValidateDocument, with a fast path for well-formed documents) and finding a top-level
// element (FindTopLevel). Every read is bounds-checked against the bytes given.

#include "testcluster/core/value.h"

#include <array>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/bytes.h"

namespace testcluster {
namespace {

constexpr int kMaxBsonDepth = 200;

// Per type byte, the size of every value of a type whose values all have one size (booleans aside:
// their one byte is checked as well), else kVaries. A table: the walks below ask it of every
// element, and the switch it replaces stayed an out-of-line call.
constexpr uint8_t kVaries = 0xFF;
constexpr std::array<uint8_t, 256> kFixedSizes = [] {
  std::array<uint8_t, 256> sizes{};
  sizes.fill(kVaries);
  auto set = [&](Type t, uint8_t size) { sizes[static_cast<uint8_t>(t)] = size; };
  for (Type t : {Type::kUndefined, Type::kNull, Type::kMinKey, Type::kMaxKey}) set(t, 0);
  set(Type::kInt32, 4);
  for (Type t : {Type::kDouble, Type::kDateTime, Type::kInt64, Type::kTimestamp}) set(t, 8);
  set(Type::kObjectId, 12);
  set(Type::kDecimal128, 16);
  return sizes;
}();

// The deprecated binary subtype: its payload repeats the data's length, int32 m, then m bytes, and
// m must be the value's own length less 4. The payload is kept whole, inner length and all.
constexpr uint8_t kOldBinarySubtype = 2;

// The size of every value of the type, or nullopt for the types whose values carry their own
// length.
inline std::optional<size_t> FixedValueSize(Type type) {
  const uint8_t size = kFixedSizes[static_cast<uint8_t>(type)];
  if (size == kVaries) return std::nullopt;
  return size;
}

// Reads the parts of a BSON document with bounds checks; `pos_` never passes `end_`.
class Parser {
 public:
  explicit Parser(std::span<const uint8_t> bytes) : data_(bytes.data()), end_(bytes.size()) {}

  // Parses into *out, or only checks the bytes when out is null (the same checks either way).
  base::Error ParseDoc(Document* out, int depth) {
    if (depth > kMaxBsonDepth) {
      return base::New(
          fmt::format("document nesting is too deep (more than {} levels)", kMaxBsonDepth));
    }
    int32_t len = 0;
    if (!ReadInt32(&len)) return base::New("document length is missing");
    size_t start = pos_ - 4;
    if (len < 5 || static_cast<size_t>(len) > end_ - start) {
      return base::New(fmt::format("document length {} is invalid", len));
    }
    size_t doc_end = start + static_cast<size_t>(len);
    size_t saved_end = end_;
    end_ = doc_end;
    // The fields are made in place, in a list sized once: growing it field by field moved every
    // field made so far at each doubling, and a command's body is parsed for every request.
    if (out != nullptr) out->fields().reserve(out->fields().size() + CountElements(pos_, doc_end));
    while (true) {
      uint8_t type_byte = 0;
      if (!ReadByte(&type_byte)) return base::New("document is missing its closing byte");
      if (type_byte == 0) break;
      size_t key_at = pos_;
      auto type = static_cast<Type>(type_byte);
      if (out == nullptr) {
        if (!ReadCString(nullptr)) return base::New("element key is not terminated");
        if (base::Error err = ParseValue(type, nullptr, depth)) {
          error_path_.emplace_back(reinterpret_cast<const char*>(data_ + key_at));
          return err;
        }
        continue;
      }
      Field& field = out->fields().emplace_back();
      if (!ReadCString(&field.key)) return base::New("element key is not terminated");
      field.value.type = type;
      if (base::Error err = ParseValue(type, &field.value, depth)) {
        error_path_.push_back(std::move(field.key));  // innermost first; see ErrorPath
        return err;
      }
    }
    if (pos_ != doc_end) return base::New("document has bytes after its closing byte");
    end_ = saved_end;
    return nullptr;
  }

  bool AtEnd() const { return pos_ == end_; }

  // How many elements the document's bytes from `at` (after its length) to `doc_end` appear to
  // hold, stepping over each value by its type's size or its own length: a hint for sizing the
  // list, never trusted further. A fault in the bytes ends the count there (the parse finds it).
  size_t CountElements(size_t at, size_t doc_end) const {
    size_t n = 0;
    auto length_at = [&](size_t p, int32_t* out) {
      if (doc_end - p < 4) return false;
      std::memcpy(out, data_ + p, 4);
      return *out >= 0;
    };
    while (at < doc_end && data_[at] != 0) {
      auto type = static_cast<Type>(data_[at++]);
      const void* nul = std::memchr(data_ + at, 0, doc_end - at);
      if (nul == nullptr) break;
      at = static_cast<size_t>(static_cast<const uint8_t*>(nul) - data_) + 1;
      size_t size = FixedValueSize(type).value_or(0);
      int32_t m = 0;
      switch (type) {
        case Type::kBoolean:
          size = 1;
          break;
        case Type::kString:
        case Type::kJavaScript:
        case Type::kSymbol:
          if (!length_at(at, &m)) return n + 1;
          size = 4 + static_cast<size_t>(m);
          break;
        case Type::kDBPointer:
          if (!length_at(at, &m)) return n + 1;
          size = 4 + static_cast<size_t>(m) + 12;
          break;
        case Type::kBinary:
          if (!length_at(at, &m)) return n + 1;
          size = 5 + static_cast<size_t>(m);
          break;
        case Type::kDocument:
        case Type::kArray:
        case Type::kCodeWithScope:
          if (!length_at(at, &m)) return n + 1;
          size = static_cast<size_t>(m);
          break;
        case Type::kRegex: {
          const void* a = std::memchr(data_ + at, 0, doc_end - at);
          if (a == nullptr) return n + 1;
          size_t after = static_cast<size_t>(static_cast<const uint8_t*>(a) - data_) + 1;
          const void* b = std::memchr(data_ + after, 0, doc_end - after);
          if (b == nullptr) return n + 1;
          size = static_cast<size_t>(static_cast<const uint8_t*>(b) - data_) + 1 - at;
          break;
        }
        default:
          if (!FixedValueSize(type)) return n + 1;  // an unknown type: the parse reports it
          break;
      }
      ++n;
      if (size > doc_end - at) break;
      at += size;
    }
    return n;
  }

  // Walks the top-level elements of a checked document to the first one named key: the offsets
  // of its element (type byte to the end of its value) and its value. False when there is none.
  bool FindTopLevel(std::string_view key, size_t* begin, size_t* end, Value* v) {
    int32_t len = 0;
    if (!ReadInt32(&len) || len < 5 || static_cast<size_t>(len) > end_) return false;
    end_ = static_cast<size_t>(len);
    while (true) {
      size_t at = pos_;
      uint8_t type_byte = 0;
      if (!ReadByte(&type_byte) || type_byte == 0) return false;
      std::string_view k(reinterpret_cast<const char*>(data_ + pos_));
      if (!ReadCString(nullptr)) return false;
      auto type = static_cast<Type>(type_byte);
      bool match = k == key;
      if (match) v->type = type;
      if (ParseValue(type, match ? v : nullptr, 1)) return false;
      if (match) {
        *begin = at;
        *end = pos_;
        return true;
      }
    }
  }

  // The top-level elements of a checked document, their values unparsed.
  void Elements(std::vector<RawElement>* out) {
    int32_t len = 0;
    if (!ReadInt32(&len) || len < 5 || static_cast<size_t>(len) > end_) return;
    end_ = static_cast<size_t>(len);
    while (true) {
      uint8_t type_byte = 0;
      if (!ReadByte(&type_byte) || type_byte == 0) return;
      std::string_view k(reinterpret_cast<const char*>(data_ + pos_));
      if (!ReadCString(nullptr)) return;
      size_t value_at = pos_;
      auto type = static_cast<Type>(type_byte);
      if (ParseValue(type, nullptr, 1)) return;
      out->push_back({k, type, std::span<const uint8_t>(data_ + value_at, pos_ - value_at)});
    }
  }

  // Whether a top-level element of a checked document is the empty timestamp (all 8 bytes 0).
  bool HasEmptyTimestamp() {
    int32_t len = 0;
    if (!ReadInt32(&len) || len < 5 || static_cast<size_t>(len) > end_) return false;
    end_ = static_cast<size_t>(len);
    while (true) {
      uint8_t type_byte = 0;
      if (!ReadByte(&type_byte) || type_byte == 0) return false;
      if (!ReadCString(nullptr)) return false;
      auto type = static_cast<Type>(type_byte);
      if (type == Type::kTimestamp && end_ - pos_ >= 8) {
        uint64_t bits = 0;
        std::memcpy(&bits, data_ + pos_, 8);
        if (bits == 0) return true;
      }
      // Embedded documents and arrays are stepped over by their length, unchecked again.
      if ((type == Type::kDocument || type == Type::kArray) && end_ - pos_ >= 4) {
        int32_t n = 0;
        std::memcpy(&n, data_ + pos_, 4);
        if (n < 5 || static_cast<size_t>(n) > end_ - pos_) return false;
        pos_ += static_cast<size_t>(n);
        continue;
      }
      if (ParseValue(type, nullptr, 1)) return false;
    }
  }

  // "element a.b.c: " for the element whose value failed to parse, empty when the fault lies in
  // the top-level document itself. Deep paths keep their first keys and the depth, so an error
  // about hostile nesting stays short.
  std::string ErrorPath() const {
    if (error_path_.empty()) return "";
    constexpr size_t kShownKeys = 3;
    constexpr size_t kKeyChars = 40;
    std::string path = "element ";
    size_t shown = error_path_.size() <= kShownKeys + 1 ? error_path_.size() : kShownKeys;
    for (size_t i = 0; i < shown; ++i) {
      const std::string& key = error_path_[error_path_.size() - 1 - i];
      if (i > 0) path += '.';
      path += key.size() <= kKeyChars ? key : key.substr(0, kKeyChars) + "...";
    }
    if (shown < error_path_.size()) {
      path += fmt::format("... ({} levels deep)", error_path_.size());
    }
    return path + ": ";
  }

 private:
  // v is null when only checking.
  base::Error ParseValue(Type type, Value* v, int depth) {
    std::string* str = v != nullptr ? &v->str : nullptr;
    std::string* str2 = v != nullptr ? &v->str2 : nullptr;
    Document* doc = v != nullptr ? &v->doc : nullptr;
    switch (type) {
      case Type::kDouble: {
        uint64_t bits = 0;
        if (!ReadU64(&bits)) return Short();
        if (v != nullptr) std::memcpy(&v->dbl, &bits, 8);
        return nullptr;
      }
      case Type::kString:
      case Type::kJavaScript:
      case Type::kSymbol:
        return ReadString(str);
      case Type::kDocument:
      case Type::kArray:
        return ParseDoc(doc, depth + 1);
      case Type::kBinary: {
        int32_t n = 0;
        if (!ReadInt32(&n) || n < 0) return base::New("binary length is invalid");
        uint8_t subtype = 0;
        if (!ReadByte(&subtype)) return Short();
        if (v != nullptr) v->subtype = subtype;
        if (subtype == kOldBinarySubtype) {
          if (n < 4) return base::New(fmt::format("binary subtype 2 length {} is below 4", n));
          if (end_ - pos_ < 4) return Short();
          int32_t inner = 0;
          std::memcpy(&inner, data_ + pos_, 4);
          if (inner != n - 4) {
            return base::New(
                fmt::format("binary subtype 2 holds inner length {} where its length {} needs {}",
                            inner, n, n - 4));
          }
        }
        return ReadBytes(static_cast<size_t>(n), str);
      }
      case Type::kUndefined:
      case Type::kNull:
      case Type::kMinKey:
      case Type::kMaxKey:
        return nullptr;
      case Type::kObjectId:
        return ReadBytes(12, str);
      case Type::kBoolean: {
        uint8_t b = 0;
        if (!ReadByte(&b) || b > 1) return base::New("boolean byte is invalid");
        if (v != nullptr) v->num = b;
        return nullptr;
      }
      case Type::kDateTime:
      case Type::kInt64:
      case Type::kTimestamp: {
        uint64_t bits = 0;
        if (!ReadU64(&bits)) return Short();
        if (v != nullptr) v->num = static_cast<int64_t>(bits);
        return nullptr;
      }
      case Type::kRegex:
        if (!ReadCString(str) || !ReadCString(str2)) return Short();
        return nullptr;
      case Type::kDBPointer:
        if (base::Error err = ReadString(str)) return err;
        return ReadBytes(12, str2);
      case Type::kCodeWithScope: {
        int32_t total = 0;
        if (!ReadInt32(&total) || total < 14) return base::New("code with scope length is invalid");
        size_t start = pos_ - 4;
        if (base::Error err = ReadString(str)) return err;
        if (base::Error err = ParseDoc(doc, depth + 1)) return err;
        if (pos_ - start != static_cast<size_t>(total)) {
          return base::New("code with scope length does not match its parts");
        }
        return nullptr;
      }
      case Type::kInt32: {
        int32_t n = 0;
        if (!ReadInt32(&n)) return Short();
        if (v != nullptr) v->num = n;
        return nullptr;
      }
      case Type::kDecimal128:
        return ReadBytes(16, str);
    }
    return base::New(fmt::format("unknown element type 0x{:02x}", static_cast<int>(type)));
  }

  static base::Error Short() { return base::New("value is truncated"); }

  bool ReadByte(uint8_t* out) {
    if (pos_ >= end_) return false;
    *out = data_[pos_++];
    return true;
  }
  // Readers that take an output pointer skip the bytes when it is null.
  // A little-endian int32 or uint64 (memcpy: the wire order is the host order here).
  template <typename T>
  bool ReadFixed(T* out) {
    if (end_ - pos_ < sizeof(T)) return false;
    std::memcpy(out, data_ + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }
  bool ReadInt32(int32_t* out) { return ReadFixed(out); }
  bool ReadU64(uint64_t* out) { return ReadFixed(out); }
  bool ReadCString(std::string* out) {
    const void* nul = std::memchr(data_ + pos_, 0, end_ - pos_);
    if (nul == nullptr) return false;
    size_t n = static_cast<const uint8_t*>(nul) - (data_ + pos_);
    if (out != nullptr) out->assign(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n + 1;
    return true;
  }
  base::Error ReadBytes(size_t n, std::string* out) {
    if (end_ - pos_ < n) return Short();
    if (out != nullptr) out->assign(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return nullptr;
  }
  // int32 length (counting the NUL), bytes, NUL.
  base::Error ReadString(std::string* out) {
    int32_t n = 0;
    if (!ReadInt32(&n) || n < 1 || static_cast<size_t>(n) > end_ - pos_) {
      return base::New("string length is invalid");
    }
    if (data_[pos_ + n - 1] != 0) return base::New("string is not NUL-terminated");
    if (out != nullptr)
      out->assign(reinterpret_cast<const char*>(data_ + pos_), static_cast<size_t>(n - 1));
    pos_ += static_cast<size_t>(n);
    return nullptr;
  }

  const uint8_t* data_;
  size_t pos_ = 0;
  size_t end_;
  std::vector<std::string> error_path_;  // keys from the failed element outwards
};

}  // namespace

base::Result<Document> ParseDocument(std::span<const uint8_t> bytes) {
  Parser p(bytes);
  Document doc;
  if (base::Error err = p.ParseDoc(&doc, 0)) {
    return base::Unexpected(base::New(p.ErrorPath() + err.Message()));
  }
  if (!p.AtEnd()) return base::Unexpected(base::New("bytes follow the document"));
  return doc;
}

namespace {

// The checks of Parser::ParseDoc without its bookkeeping, for the common case of a good
// document: the length of the document at p (within avail bytes), or 0 on any fault, which the
// parser then finds again to say what it is.
size_t QuickDocumentLength(const uint8_t* p, size_t avail, int depth);

// The end of the NUL-terminated string at q, past its NUL, or null when end comes first.
const uint8_t* SkipCString(const uint8_t* q, const uint8_t* end) {
  while (q < end && *q != 0) ++q;
  return q < end ? q + 1 : nullptr;
}

// Whether the NUL-terminated string at q is `len` bytes long (len < 8), read as one word: the
// lowest zero byte of the eight at q is byte len. REQUIRES: end - q >= 8.
bool CStringHasLength(const uint8_t* q, size_t len) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  uint64_t w = base::LoadLE64(q);
  // Exact up to and including the lowest zero byte (the marks above it may be wrong).
  uint64_t zero = (w - kOnes) & ~w & kHighs;
  return (zero & (~zero + 1)) == (uint64_t{0x80} << (8 * len));
}

// int32 length (counting the NUL), bytes, NUL; null on a fault.
const uint8_t* SkipString(const uint8_t* q, const uint8_t* end) {
  if (end - q < 4) return nullptr;
  auto n = static_cast<int32_t>(base::LoadLE32(q));
  q += 4;
  if (n < 1 || n > end - q || q[n - 1] != 0) return nullptr;
  return q + n;
}

size_t QuickDocumentLength(const uint8_t* p, size_t avail, int depth) {
  if (depth > kMaxBsonDepth || avail < 4) return 0;
  auto len = static_cast<int32_t>(base::LoadLE32(p));
  if (len < 5 || static_cast<size_t>(len) > avail) return 0;
  const uint8_t* end = p + len;
  const uint8_t* q = p + 4;
  // Keys of a document tend to share a length: the next key is taken to have the last one's,
  // which one word's test confirms, so finding where the value starts waits on no byte scan.
  size_t key_len = 0;
  while (true) {
    if (q >= end) return 0;
    uint8_t type = *q++;
    if (type == 0) break;
    if (end - q >= 8 && CStringHasLength(q, key_len)) {
      q += key_len + 1;
    } else {
      const uint8_t* key = q;
      q = SkipCString(q, end);
      if (q == nullptr) return 0;
      if (q - key <= 8) key_len = static_cast<size_t>(q - key) - 1;
    }
    auto rem = static_cast<size_t>(end - q);
    size_t fixed = 0;
    const auto t = static_cast<Type>(type);
    if (std::optional<size_t> one_size = FixedValueSize(t)) {
      fixed = *one_size;
    } else {
      switch (t) {
        case Type::kBoolean:
          if (rem < 1 || *q > 1) return 0;
          fixed = 1;
          break;
        case Type::kString:
        case Type::kJavaScript:
        case Type::kSymbol:
          q = SkipString(q, end);
          if (q == nullptr) return 0;
          break;
        case Type::kDocument:
        case Type::kArray: {
          size_t n = QuickDocumentLength(q, rem, depth + 1);
          if (n == 0) return 0;
          q += n;
          break;
        }
        case Type::kBinary: {
          if (rem < 5) return 0;
          auto n = static_cast<int32_t>(base::LoadLE32(q));
          if (n < 0 || static_cast<size_t>(n) > rem - 5) return 0;
          if (q[4] == kOldBinarySubtype &&
              (n < 4 || static_cast<int32_t>(base::LoadLE32(q + 5)) != n - 4)) {
            return 0;
          }
          q += 5 + static_cast<size_t>(n);
          break;
        }
        case Type::kRegex:
          q = SkipCString(q, end);
          if (q == nullptr) return 0;
          q = SkipCString(q, end);
          if (q == nullptr) return 0;
          break;
        case Type::kDBPointer:
          q = SkipString(q, end);
          if (q == nullptr) return 0;
          fixed = 12;
          break;
        case Type::kCodeWithScope: {
          if (rem < 4) return 0;
          auto total = static_cast<int32_t>(base::LoadLE32(q));
          if (total < 14) return 0;
          const uint8_t* start = q;
          q = SkipString(q + 4, end);
          if (q == nullptr) return 0;
          size_t n = QuickDocumentLength(q, static_cast<size_t>(end - q), depth + 1);
          if (n == 0) return 0;
          q += n;
          if (q - start != total) return 0;
          break;
        }
        default:
          return 0;
      }
    }
    if (fixed > 0) {
      if (static_cast<size_t>(end - q) < fixed) return 0;
      q += fixed;
    }
  }
  return q == end ? static_cast<size_t>(len) : 0;
}

}  // namespace

base::Error ValidateDocument(std::span<const uint8_t> bytes) {
  if (!bytes.empty() && QuickDocumentLength(bytes.data(), bytes.size(), 0) == bytes.size()) {
    return nullptr;
  }
  Parser p(bytes);
  if (base::Error err = p.ParseDoc(nullptr, 0)) return base::New(p.ErrorPath() + err.Message());
  if (!p.AtEnd()) return base::New("bytes follow the document");
  return nullptr;
}

bool HasEmptyTopLevelTimestamp(std::span<const uint8_t> doc) {
  Parser p(doc);
  return p.HasEmptyTimestamp();
}

std::vector<RawElement> TopLevelElements(std::span<const uint8_t> doc) {
  std::vector<RawElement> out;
  Parser(doc).Elements(&out);
  return out;
}

std::optional<TopLevelElement> FindTopLevel(std::span<const uint8_t> doc, std::string_view key) {
  Parser p(doc);
  TopLevelElement e;
  if (!p.FindTopLevel(key, &e.begin, &e.end, &e.value)) return std::nullopt;
  return e;
}

}  // namespace testcluster
