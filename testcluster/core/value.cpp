#include "testcluster/core/value.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <span>

#include <fmt/format.h>

#include "base/bytes.h"

namespace testcluster {
namespace {

constexpr int kMaxDepth = 200;

struct TypeAlias {
  Type type;
  std::string_view name;
};

constexpr TypeAlias kTypeNames[] = {
    {Type::kDouble, "double"},
    {Type::kString, "string"},
    {Type::kDocument, "object"},
    {Type::kArray, "array"},
    {Type::kBinary, "binData"},
    {Type::kUndefined, "undefined"},
    {Type::kObjectId, "objectId"},
    {Type::kBoolean, "bool"},
    {Type::kDateTime, "date"},
    {Type::kNull, "null"},
    {Type::kRegex, "regex"},
    {Type::kDBPointer, "dbPointer"},
    {Type::kJavaScript, "javascript"},
    {Type::kSymbol, "symbol"},
    {Type::kCodeWithScope, "javascriptWithScope"},
    {Type::kInt32, "int"},
    {Type::kTimestamp, "timestamp"},
    {Type::kInt64, "long"},
    {Type::kDecimal128, "decimal"},
    {Type::kMinKey, "minKey"},
    {Type::kMaxKey, "maxKey"},
};

// Reads the parts of a BSON document with bounds checks; `pos_` never passes `end_`.
class Parser {
 public:
  explicit Parser(std::span<const uint8_t> bytes) : data_(bytes.data()), end_(bytes.size()) {}

  // Parses into *out, or only checks the bytes when out is null (the same checks either way).
  base::Error ParseDoc(Document* out, int depth) {
    if (depth > kMaxDepth) {
      return base::New(
          fmt::format("document nesting is too deep (more than {} levels)", kMaxDepth));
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
    while (true) {
      uint8_t type_byte = 0;
      if (!ReadByte(&type_byte)) return base::New("document is missing its closing byte");
      if (type_byte == 0) break;
      size_t key_at = pos_;
      std::string key;
      if (!ReadCString(out != nullptr ? &key : nullptr)) {
        return base::New("element key is not terminated");
      }
      auto type = static_cast<Type>(type_byte);
      if (out == nullptr) {
        if (base::Error err = ParseValue(type, nullptr, depth)) {
          error_path_.emplace_back(reinterpret_cast<const char*>(data_ + key_at));
          return err;
        }
        continue;
      }
      Value v;
      v.type = type;
      if (base::Error err = ParseValue(type, &v, depth)) {
        error_path_.push_back(std::move(key));  // innermost first; see ErrorPath
        return err;
      }
      out->fields().push_back(Field{std::move(key), std::move(v)});
    }
    if (pos_ != doc_end) return base::New("document has bytes after its closing byte");
    end_ = saved_end;
    return nullptr;
  }

  bool AtEnd() const { return pos_ == end_; }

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

void PutInt32(std::vector<uint8_t>& out, int32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}
void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t b[8];
  std::memcpy(b, &v, 8);
  out.insert(out.end(), b, b + 8);
}
void PutRaw(std::vector<uint8_t>& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}
void PutCString(std::vector<uint8_t>& out, std::string_view s) {
  PutRaw(out, s.substr(0, s.find('\0')));
  out.push_back(0);
}
void PutString(std::vector<uint8_t>& out, std::string_view s) {
  PutInt32(out, static_cast<int32_t>(s.size() + 1));
  PutRaw(out, s);
  out.push_back(0);
}
void PatchInt32(std::vector<uint8_t>& out, size_t at, int32_t v) { std::memcpy(&out[at], &v, 4); }

void AppendDocumentAs(std::vector<uint8_t>& out, const Document& doc, bool array);

void PutIndexKey(std::vector<uint8_t>& out, size_t index) {
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof(digits), index).ptr;
  out.insert(out.end(), digits, end);
  out.push_back(0);
}

// An array of stored documents: each element is the type byte, the index key and the bytes.
void AppendStoredArray(std::vector<uint8_t>& out, const std::vector<DocPtr>& items) {
  size_t total = 5;
  for (const DocPtr& d : items) total += d->size() + 8;
  out.reserve(out.size() + total);
  size_t at = out.size();
  PutInt32(out, 0);
  for (size_t i = 0; i < items.size(); ++i) {
    out.push_back(static_cast<uint8_t>(Type::kDocument));
    PutIndexKey(out, i);
    std::span<const uint8_t> bytes = items[i]->bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  out.push_back(0);
  PatchInt32(out, at, static_cast<int32_t>(out.size() - at));
}

void AppendValue(std::vector<uint8_t>& out, const Value& v) {
  switch (v.type) {
    case Type::kDouble: {
      uint64_t bits = 0;
      std::memcpy(&bits, &v.dbl, 8);
      PutU64(out, bits);
      break;
    }
    case Type::kString:
    case Type::kJavaScript:
    case Type::kSymbol:
      PutString(out, v.str);
      break;
    case Type::kDocument:
      AppendDocumentAs(out, v.doc, false);
      break;
    case Type::kArray:
      if (v.stored_items != nullptr) {
        AppendStoredArray(out, *v.stored_items);
        break;
      }
      AppendDocumentAs(out, v.doc, true);
      break;
    case Type::kBinary:
      PutInt32(out, static_cast<int32_t>(v.str.size()));
      out.push_back(v.subtype);
      PutRaw(out, v.str);
      break;
    case Type::kObjectId:
    case Type::kDecimal128:
      PutRaw(out, v.str);
      break;
    case Type::kBoolean:
      out.push_back(v.num != 0 ? 1 : 0);
      break;
    case Type::kDateTime:
    case Type::kInt64:
    case Type::kTimestamp:
      PutU64(out, static_cast<uint64_t>(v.num));
      break;
    case Type::kRegex:
      PutCString(out, v.str);
      PutCString(out, v.str2);
      break;
    case Type::kDBPointer:
      PutString(out, v.str);
      PutRaw(out, v.str2);
      break;
    case Type::kCodeWithScope: {
      size_t at = out.size();
      PutInt32(out, 0);
      PutString(out, v.str);
      AppendDocumentAs(out, v.doc, false);
      PatchInt32(out, at, static_cast<int32_t>(out.size() - at));
      break;
    }
    case Type::kInt32:
      PutInt32(out, static_cast<int32_t>(v.num));
      break;
    case Type::kUndefined:
    case Type::kNull:
    case Type::kMinKey:
    case Type::kMaxKey:
      break;
  }
}

// Layout: int32 total length (itself included), then per element the type byte, the key as a
// NUL-terminated string and the value, then a NUL byte.
void AppendDocumentAs(std::vector<uint8_t>& out, const Document& doc, bool array) {
  size_t at = out.size();
  PutInt32(out, 0);
  size_t index = 0;
  for (const Field& f : doc.fields()) {
    out.push_back(static_cast<uint8_t>(f.value.type));
    if (array) {
      PutIndexKey(out, index++);
    } else {
      PutCString(out, f.key);
    }
    AppendValue(out, f.value);
  }
  out.push_back(0);
  PatchInt32(out, at, static_cast<int32_t>(out.size() - at));
}

// Lower-case hex of raw bytes held in a std::string (object ids, binary payloads).
std::string HexOf(std::string_view bytes) {
  return base::HexEncode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// A value of one of the types held in Value::num (integers, booleans, dates, timestamps).
Value WithNum(Type type, int64_t num) {
  Value r;
  r.type = type;
  r.num = num;
  return r;
}

}  // namespace

std::string_view TypeName(Type type) {
  for (const TypeAlias& a : kTypeNames) {
    if (a.type == type) return a.name;
  }
  return "";
}

std::optional<Type> TypeFromAlias(std::string_view alias) {
  for (const TypeAlias& a : kTypeNames) {
    if (a.name == alias) return a.type;
  }
  return std::nullopt;
}

const Value* Document::Get(std::string_view key) const {
  for (const Field& f : fields_) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

Value* Document::Get(std::string_view key) {
  for (Field& f : fields_) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

void Document::Set(std::string_view key, Value value) {
  if (Value* existing = Get(key)) {
    *existing = std::move(value);
    return;
  }
  fields_.push_back(Field{std::string(key), std::move(value)});
}

Document& Document::Append(std::string_view key, Value value) {
  fields_.push_back(Field{std::string(key), std::move(value)});
  return *this;
}

bool Document::Remove(std::string_view key) {
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (it->key == key) {
      fields_.erase(it);
      return true;
    }
  }
  return false;
}

Value Value::Double(double v) {
  Value r;
  r.type = Type::kDouble;
  r.dbl = v;
  return r;
}
Value Value::Int32(int32_t v) { return WithNum(Type::kInt32, v); }
Value Value::Int64(int64_t v) { return WithNum(Type::kInt64, v); }
Value Value::Bool(bool v) { return WithNum(Type::kBoolean, v ? 1 : 0); }
Value Value::String(std::string_view v) {
  Value r;
  r.type = Type::kString;
  r.str = std::string(v);
  return r;
}
Value Value::Null() { return Value{}; }
Value Value::DateTime(int64_t ms) { return WithNum(Type::kDateTime, ms); }
Value Value::Timestamp(uint32_t seconds, uint32_t increment) {
  return WithNum(Type::kTimestamp,
                 static_cast<int64_t>((static_cast<uint64_t>(seconds) << 32) | increment));
}
Value Value::ObjectId(std::span<const uint8_t, 12> bytes) {
  Value r;
  r.type = Type::kObjectId;
  r.str.assign(reinterpret_cast<const char*>(bytes.data()), 12);
  return r;
}
Value Value::Binary(uint8_t subtype, std::span<const uint8_t> bytes) {
  Value r;
  r.type = Type::kBinary;
  r.subtype = subtype;
  r.str.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return r;
}
Value Value::Doc(Document d) {
  Value r;
  r.type = Type::kDocument;
  r.doc = std::move(d);
  return r;
}
Value Value::Array(std::vector<Value> items) {
  Value r;
  r.type = Type::kArray;
  for (Value& v : items) r.doc.Append("", std::move(v));
  return r;
}

double Value::AsDouble() const {
  switch (type) {
    case Type::kDouble:
      return dbl;
    case Type::kInt32:
    case Type::kInt64:
      return static_cast<double>(num);
    case Type::kDecimal128:
      return Decimal128ToDouble(str);
    default:
      return 0;
  }
}

bool Value::AsInt64(int64_t* out) const {
  switch (type) {
    case Type::kInt32:
    case Type::kInt64:
      *out = num;
      return true;
    case Type::kDouble:
    case Type::kDecimal128: {
      double d = AsDouble();
      if (!std::isfinite(d) || d != std::trunc(d) || d < -9.2233720368547758e18 ||
          d >= 9.2233720368547758e18) {
        return false;
      }
      *out = static_cast<int64_t>(d);
      return true;
    }
    default:
      return false;
  }
}

std::vector<const Value*> Value::Items() const {
  std::vector<const Value*> items;
  items.reserve(doc.size());
  for (const Field& f : doc.fields()) items.push_back(&f.value);
  return items;
}

bool Truthy(const Value& v) {
  if (v.type == Type::kBoolean) return v.num != 0;
  if (v.IsNumber()) return v.AsDouble() != 0;
  return v.type != Type::kNull && v.type != Type::kUndefined;
}

Value NewObjectId() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  static const uint64_t process = rng();
  static uint32_t counter = static_cast<uint32_t>(rng());
  uint32_t c;
  {
    std::lock_guard<std::mutex> lock(mu);
    c = counter++;
  }
  auto secs = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
  uint8_t b[12] = {static_cast<uint8_t>(secs >> 24),    static_cast<uint8_t>(secs >> 16),
                   static_cast<uint8_t>(secs >> 8),     static_cast<uint8_t>(secs),
                   static_cast<uint8_t>(process),       static_cast<uint8_t>(process >> 8),
                   static_cast<uint8_t>(process >> 16), static_cast<uint8_t>(process >> 24),
                   static_cast<uint8_t>(process >> 32), static_cast<uint8_t>(c >> 16),
                   static_cast<uint8_t>(c >> 8),        static_cast<uint8_t>(c)};
  return Value::ObjectId(std::span<const uint8_t, 12>(b, 12));
}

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
  if (depth > kMaxDepth || avail < 4) return 0;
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
    switch (static_cast<Type>(type)) {
      case Type::kDouble:
      case Type::kDateTime:
      case Type::kInt64:
      case Type::kTimestamp:
        fixed = 8;
        break;
      case Type::kInt32:
        fixed = 4;
        break;
      case Type::kObjectId:
        fixed = 12;
        break;
      case Type::kDecimal128:
        fixed = 16;
        break;
      case Type::kUndefined:
      case Type::kNull:
      case Type::kMinKey:
      case Type::kMaxKey:
        break;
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

std::optional<TopLevelElement> FindTopLevel(std::span<const uint8_t> doc, std::string_view key) {
  Parser p(doc);
  TopLevelElement e;
  if (!p.FindTopLevel(key, &e.begin, &e.end, &e.value)) return std::nullopt;
  return e;
}

StoredDocument::StoredDocument(std::vector<uint8_t> bytes, std::optional<Document> tree)
    : own_(std::move(bytes)), bytes_(own_), has_tree_(tree.has_value()) {
  if (tree) tree_ = std::move(*tree);
}

DocumentSlab::DocumentSlab(ByteBlock block, size_t size, size_t documents, Recycle recycle)
    : block_(std::move(block)),
      size_(size),
      count_(documents),
      docs_(new StoredDocument[documents]),
      recycle_(recycle) {}

DocumentSlab::~DocumentSlab() {
  docs_.reset();
  if (recycle_ != nullptr) recycle_(std::move(block_));
}

DocPtr DocumentSlab::View(const std::shared_ptr<DocumentSlab>& slab, size_t i,
                          std::span<const uint8_t> doc) {
  StoredDocument& d = slab->docs_[i];
  d.bytes_ = doc;
  d.slab_ = slab.get();
  return DocPtr(slab, &d);
}

DocPtr StoredDocument::FromBytes(std::vector<uint8_t> bytes) {
  return std::make_shared<const StoredDocument>(std::move(bytes), std::nullopt);
}

DocPtr StoredDocument::FromTree(Document doc) {
  std::vector<uint8_t> bytes = EncodeDocument(doc);
  return std::make_shared<const StoredDocument>(std::move(bytes), std::move(doc));
}

const Document& StoredDocument::tree() const {
  std::call_once(parse_once_, [this] {
    if (has_tree_) return;
    base::Result<Document> doc = ParseDocument(bytes_);
    if (doc) tree_ = std::move(*doc);  // checked when stored, so it parses
  });
  return tree_;
}

Value Value::StoredArray(std::vector<DocPtr> items) {
  Value r;
  r.type = Type::kArray;
  r.stored_items = std::make_shared<const std::vector<DocPtr>>(std::move(items));
  return r;
}

std::vector<uint8_t> EncodeDocument(const Document& doc) {
  std::vector<uint8_t> out;
  AppendDocumentAs(out, doc, false);
  return out;
}

void AppendDocument(std::vector<uint8_t>& out, const Document& doc) {
  AppendDocumentAs(out, doc, false);
}

// Binary integer decimal layout: sign bit, then either a 14-bit exponent and a 113-bit
// coefficient, or (combination bits 11) a form whose coefficient is always non-canonical (zero).
double Decimal128ToDouble(std::string_view b) {
  if (b.size() != 16) return 0;
  uint64_t lo = 0, hi = 0;
  std::memcpy(&lo, b.data(), 8);
  std::memcpy(&hi, b.data() + 8, 8);
  bool negative = (hi >> 63) != 0;
  uint64_t combination = (hi >> 58) & 0x1F;
  if (combination == 0x1F) return std::nan("");
  if (combination == 0x1E) return negative ? -INFINITY : INFINITY;
  int exponent = 0;
  long double coefficient = 0;
  if (((hi >> 61) & 3) == 3) {
    exponent = static_cast<int>((hi >> 47) & 0x3FFF) - 6176;
    coefficient = 0;  // Coefficients of this form exceed 10^34 and read as zero.
  } else {
    exponent = static_cast<int>((hi >> 49) & 0x3FFF) - 6176;
    uint64_t high_coef = hi & ((uint64_t{1} << 49) - 1);
    coefficient = static_cast<long double>(high_coef) * 18446744073709551616.0L +
                  static_cast<long double>(lo);
  }
  long double value = coefficient * std::pow(10.0L, exponent);
  return static_cast<double>(negative ? -value : value);
}

std::string ToDebugString(const Document& doc) {
  if (doc.empty()) return "{}";
  std::string s = "{ ";
  bool first = true;
  for (const Field& f : doc.fields()) {
    if (!first) s += ", ";
    first = false;
    s += f.key;
    s += ": ";
    s += ToDebugString(f.value);
  }
  s += " }";
  return s;
}

std::string ToDebugString(const Value& v) {
  switch (v.type) {
    case Type::kDouble:
      if (v.dbl == std::trunc(v.dbl) && std::fabs(v.dbl) < 1e15) {
        return fmt::format("{:.1f}", v.dbl);
      }
      return fmt::format("{}", v.dbl);
    case Type::kString:
    case Type::kSymbol:
    case Type::kJavaScript:
      return fmt::format("\"{}\"", v.str);
    case Type::kDocument:
      return ToDebugString(v.doc);
    case Type::kArray: {
      if (v.stored_items != nullptr) {
        Value items = Value::Array({});
        for (const DocPtr& d : *v.stored_items) items.doc.Append("", Value::Doc(d->tree()));
        return ToDebugString(items);
      }
      if (v.doc.empty()) return "[]";
      std::string s = "[ ";
      bool first = true;
      for (const Field& f : v.doc.fields()) {
        if (!first) s += ", ";
        first = false;
        s += ToDebugString(f.value);
      }
      return s + " ]";
    }
    case Type::kBinary:
      return fmt::format("BinData({}, {})", v.subtype, HexOf(v.str));
    case Type::kUndefined:
      return "undefined";
    case Type::kObjectId:
      return fmt::format("ObjectId('{}')", HexOf(v.str));
    case Type::kBoolean:
      return v.num != 0 ? "true" : "false";
    case Type::kDateTime:
      return fmt::format("new Date({})", v.num);
    case Type::kNull:
      return "null";
    case Type::kRegex:
      return fmt::format("/{}/{}", v.str, v.str2);
    case Type::kDBPointer:
      return fmt::format("DBPointer('{}', {})", v.str, HexOf(v.str2));
    case Type::kCodeWithScope:
      return fmt::format("CodeWScope({}, {})", v.str, ToDebugString(v.doc));
    case Type::kInt32:
    case Type::kInt64:
      return fmt::format("{}", v.num);
    case Type::kTimestamp: {
      uint64_t bits = static_cast<uint64_t>(v.num);
      return fmt::format("Timestamp({}, {})", bits >> 32, bits & 0xFFFFFFFF);
    }
    case Type::kDecimal128:
      return fmt::format("{}", Decimal128ToDouble(v.str));
    case Type::kMinKey:
      return "MinKey";
    case Type::kMaxKey:
      return "MaxKey";
  }
  return "?";
}

}  // namespace testcluster
