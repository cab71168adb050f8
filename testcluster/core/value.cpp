/*
 * Builds, reads, converts and prints BSON values, and keeps encoded documents that many readers
 * share. The factories set the type and the members it uses, and the readers switch on that type
 * to know which members count. Stored documents hold bytes and are parsed again at each call of
 * tree(). Those in a DocumentSlab view one common block, which is given up only after the last
 * DocPtr into it is gone.
 */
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

struct TypeAlias {
  Type type;
  std::string_view name;
};

// Searched from the top in both directions, by TypeName and by TypeFromAlias, so a type or name
// entered twice would be found only at its first place.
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

// A replaced field keeps its position, which matters because field order is part of a BSON
// document. Pointers from Get may dangle after an append, since the vector can reallocate.
void Document::Set(std::string_view key, Value value) {
  if (Value* existing = Get(key)) {
    *existing = std::move(value);
    return;
  }
  fields_.push_back(Field{std::string(key), std::move(value)});
}

// A key that is already present is added a second time, and Get, Set and Remove then reach only
// the first of the two.
Document& Document::Append(std::string_view key, Value value) {
  fields_.push_back(Field{std::string(key), std::move(value)});
  return *this;
}

bool Document::Remove(std::string_view key) {
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (it->key == key) {
      // Erasing invalidates the iterator, so the loop must end here. A later field with the same
      // key becomes the one that Get finds.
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
  // The shift is done unsigned, so seconds with the top bit set stay well defined. Seconds 1 and
  // increment 2 give 4294967298.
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
  // The keys stay empty, so items are reached through Items() or fields() and not by Get("0").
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
      // The bounds are -2^63, which fits, and 2^63, which is one too many, hence < below and >=
      // above. The check must precede the cast, as casting a double outside the range is
      // undefined. So 2.0 gives 2, while 2.5, NaN and infinity are refused and leave *out
      // untouched.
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

// The pointers lead into doc and last until it is changed. Only doc is read, so a value made by
// StoredArray() gives an empty list.
std::vector<const Value*> Value::Items() const {
  std::vector<const Value*> items;
  items.reserve(doc.size());
  for (const Field& f : doc.fields()) items.push_back(&f.value);
  return items;
}

bool Truthy(const Value& v) {
  if (v.type == Type::kBoolean) return v.num != 0;
  // NaN is unequal to zero and therefore counts as true.
  if (v.IsNumber()) return v.AsDouble() != 0;
  return v.type != Type::kNull && v.type != Type::kUndefined;
}

Value NewObjectId() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  // The statics are initialised once, in this order, even when threads race to the first call.
  // Both process and counter draw from rng, so it must be declared before them.
  static const uint64_t process = rng();
  static uint32_t counter = static_cast<uint32_t>(rng());
  uint32_t c;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Only the counter changes after initialisation, so it alone needs the lock.
    c = counter++;
  }
  auto secs = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
  // Uses the low 40 bits of process and the low 24 of the counter, high byte first for the
  // counter. Those 24 bits repeat after 16777216 ids, so ids stay distinct within the process as
  // long as the seconds have moved on by then.
  uint8_t b[12] = {static_cast<uint8_t>(secs >> 24),    static_cast<uint8_t>(secs >> 16),
                   static_cast<uint8_t>(secs >> 8),     static_cast<uint8_t>(secs),
                   static_cast<uint8_t>(process),       static_cast<uint8_t>(process >> 8),
                   static_cast<uint8_t>(process >> 16), static_cast<uint8_t>(process >> 24),
                   static_cast<uint8_t>(process >> 32), static_cast<uint8_t>(c >> 16),
                   static_cast<uint8_t>(c >> 8),        static_cast<uint8_t>(c)};
  return Value::ObjectId(std::span<const uint8_t, 12>(b, 12));
}

// Relies on own_ being declared before bytes_: the vector must be in place before the span is made
// to view it.
StoredDocument::StoredDocument(std::vector<uint8_t> bytes, std::optional<Document> /*tree*/)
    : own_(std::move(bytes)), bytes_(own_) {}

// All the document slots are allocated here in one array, so View has only to fill one in.
DocumentSlab::DocumentSlab(ByteBlock block, size_t size, size_t documents, Recycle recycle)
    : block_(std::move(block)),
      size_(size),
      count_(documents),
      docs_(new StoredDocument[documents]),
      recycle_(recycle) {}

DocumentSlab::~DocumentSlab() {
  // The documents hold spans into the block, so they go before it is handed on. Without a recycle
  // function the block is freed as an ordinary member.
  docs_.reset();
  if (recycle_ != nullptr) recycle_(std::move(block_));
}

DocPtr DocumentSlab::View(const std::shared_ptr<DocumentSlab>& slab, size_t i,
                          std::span<const uint8_t> doc) {
  // Takes no lock, which works because each slot is written once and by one thread. The index must
  // be below the document count given to the constructor.
  StoredDocument& d = slab->docs_[i];
  d.bytes_ = doc;
  d.slab_ = slab.get();
  // This shared_ptr points at one document but counts references on the slab, so a single
  // surviving DocPtr keeps the whole block in memory.
  return DocPtr(slab, &d);
}

DocPtr StoredDocument::FromBytes(std::vector<uint8_t> bytes) {
  return std::make_shared<const StoredDocument>(std::move(bytes), std::nullopt);
}

DocPtr StoredDocument::FromTree(Document doc) {
  return std::make_shared<const StoredDocument>(EncodeDocument(doc), std::nullopt);
}

Document StoredDocument::tree() const {
  base::Result<Document> doc = ParseDocument(bytes_);
  return doc ? std::move(*doc) : Document();  // checked when stored, so it parses
}

Value Value::StoredArray(std::vector<DocPtr> items) {
  Value r;
  r.type = Type::kArray;
  // The list is shared and const, so copying the value copies a pointer and not the list.
  r.stored_items = std::make_shared<const std::vector<DocPtr>>(std::move(items));
  return r;
}

Value Value::StoredDoc(DocPtr d) {
  Value r;
  r.type = Type::kDocument;
  // Stored as a list of one, the same member that arrays use; the type tells the two apart.
  r.stored_items = std::make_shared<const std::vector<DocPtr>>(std::vector<DocPtr>{std::move(d)});
  return r;
}

// Binary integer decimal layout: sign bit, then either a 14-bit exponent and a 113-bit
// coefficient, or (combination bits 11) a form whose coefficient is always non-canonical (zero).
double Decimal128ToDouble(std::string_view b) {
  if (b.size() != 16) return 0;
  uint64_t lo = 0, hi = 0;
  // The low half comes first in the bytes. Copying them straight into integers relies on a
  // little-endian host.
  std::memcpy(&lo, b.data(), 8);
  std::memcpy(&hi, b.data() + 8, 8);
  bool negative = (hi >> 63) != 0;
  uint64_t combination = (hi >> 58) & 0x1F;
  // NaN and infinity must be picked out first, since their patterns also begin with the bits 11
  // that the test for the second form looks for.
  if (combination == 0x1F) return std::nan("");
  if (combination == 0x1E) return negative ? -INFINITY : INFINITY;
  int exponent = 0;
  long double coefficient = 0;
  if (((hi >> 61) & 3) == 3) {
    exponent = static_cast<int>((hi >> 47) & 0x3FFF) - 6176;
    coefficient = 0;  // Coefficients of this form exceed 10^34 and read as zero.
  } else {
    // The stored exponent is biased by 6176. For 1.5 the coefficient is 15 and the stored exponent
    // 6175, giving 15 * 10^-1.
    exponent = static_cast<int>((hi >> 49) & 0x3FFF) - 6176;
    uint64_t high_coef = hi & ((uint64_t{1} << 49) - 1);
    // The coefficient's upper 49 bits are scaled by 2^64 and added to the lower 64. A long double
    // may round the sum, which is one reason the result is approximate.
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
      // Whole doubles print as 1.0 so that they differ from the integer 1. NaN fails the first
      // comparison and infinity the second, so both take the general format below.
      if (v.dbl == std::trunc(v.dbl) && std::fabs(v.dbl) < 1e15) {
        return fmt::format("{:.1f}", v.dbl);
      }
      return fmt::format("{}", v.dbl);
    case Type::kString:
    case Type::kSymbol:
    case Type::kJavaScript:
      return fmt::format("\"{}\"", v.str);
    case Type::kDocument:
      // Here doc is empty and the content is in the stored bytes, which are parsed just for this
      // rendering.
      if (v.stored_items != nullptr && v.stored_items->size() == 1) {
        return ToDebugString(v.stored_items->front()->tree());
      }
      return ToDebugString(v.doc);
    case Type::kArray: {
      if (v.stored_items != nullptr) {
        // Rebuilds the stored items as an ordinary array. It has no stored_items, so the recursive
        // call passes this branch and prints from doc.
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
      // Seconds from 2^31 up make num negative; the unsigned copy keeps the shift from dragging
      // the sign along.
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
  // Reached when type holds a byte that is none of the enumerators. With no default case,
  // compilers can warn when a new type lacks its own.
  return "?";
}

}  // namespace testcluster
