#include "quarro-driver/bson/record_plan.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/reflect/describe.h"
#include "base/reflect/type_table.h"
#include "base/thread_annotations.h"
#include "quarro-driver/bson/encoder.h"
#include "quarro-driver/bson/struct_codec.h"
#include "quarro-driver/bson/value_writer.h"

namespace quarro::bson::internal_plan {

// What a field holds, and so how its value is written and read.
enum class Op : uint8_t {
  kInt32,
  kInt64,
  kDouble,
  kBool,
  kString,
  kRecord,
  kInt32List,
  kInt64List,
  kDoubleList,
  kStringList,
};

struct PlanField {
  Op op = Op::kInt32;
  bool omit_empty = false;
  size_t offset = 0;  // of the member inside the record's storage
  // The element header as written: the BSON type byte, the key, 0x00. A reader compares it whole,
  // which checks the type and the key at once.
  std::string header;
  const RecordPlan* record = nullptr;  // kRecord: the nested record's plan
};

struct RecordPlan {
  const reflect::Type* type = nullptr;
  std::vector<PlanField> fields;  // in the record codec's order
  // The bytes of every document of the type that do not depend on the record: length and
  // terminator, and each field that is always written with its header and the part of its value
  // whose size is fixed (all of a number or bool, a string's length and 0x00).
  size_t fixed_size = 0;
  // The fields whose bytes depend on the record (omitted when empty, or of a counted value), in
  // order; they point into fields.
  std::vector<const PlanField*> sized;
};

namespace {

using reflect::Kind;

// Nested records and lists count towards the codecs' nesting limit; a plan stays far below it.
constexpr int kMaxPlanDepth = 64;

template <class T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
const T& At(const void* rec, size_t offset) {
  return *reinterpret_cast<const T*>(static_cast<const char*>(rec) + offset);
}

template <class T>
T& MutableAt(void* rec, size_t offset) {
  return *reinterpret_cast<T*>(static_cast<char*>(rec) + offset);
}

// ---- Building
// ------------------------------------------------------------------------------------

struct Cache {
  base::Mutex mu;
  reflect::TypeTable table;  // type -> plan, or -> &none; read without the lock, set under mu
  std::vector<std::unique_ptr<const RecordPlan>> plans GUARDED_BY(mu);
  const char none = 0;  // the value stored for a type that takes the general road
};

Cache& PlanCache() {
  static auto* cache = new Cache();  // lives for the process, as the default registry does
  return *cache;
}

std::optional<Op> OpOf(const reflect::Type* t) {
  if (t == reflect::TypeOf<int32_t>()) return Op::kInt32;
  if (t == reflect::TypeOf<int64_t>()) return Op::kInt64;
  if (t == reflect::TypeOf<double>()) return Op::kDouble;
  if (t == reflect::TypeOf<bool>()) return Op::kBool;
  if (t == reflect::TypeOf<std::string>()) return Op::kString;
  if (t == reflect::TypeOf<std::vector<int32_t>>()) return Op::kInt32List;
  if (t == reflect::TypeOf<std::vector<int64_t>>()) return Op::kInt64List;
  if (t == reflect::TypeOf<std::vector<double>>()) return Op::kDoubleList;
  if (t == reflect::TypeOf<std::vector<std::string>>()) return Op::kStringList;
  if (t->kind == Kind::kStruct) return Op::kRecord;
  return std::nullopt;
}

Type BsonTypeOf(Op op) {
  switch (op) {
    case Op::kInt32:
      return TypeInt32;
    case Op::kInt64:
      return TypeInt64;
    case Op::kDouble:
      return TypeDouble;
    case Op::kBool:
      return TypeBoolean;
    case Op::kString:
      return TypeString;
    case Op::kRecord:
      return TypeEmbeddedDocument;
    default:
      return TypeArray;
  }
}

// Whether a value of the op always takes the same bytes.
bool IsFixedOp(Op op) {
  return op == Op::kInt32 || op == Op::kInt64 || op == Op::kDouble || op == Op::kBool;
}

// The bytes of a value of the op that do not depend on the value: all of a fixed one, a string's
// length and 0x00, nothing of a document or list.
size_t FixedValueSize(Op op) {
  switch (op) {
    case Op::kInt32:
      return 4;
    case Op::kInt64:
    case Op::kDouble:
      return 8;
    case Op::kBool:
      return 1;
    case Op::kString:
      return 5;
    default:
      return 0;
  }
}

int PlanDepth(const RecordPlan& plan) {
  int depth = 1;
  for (const PlanField& f : plan.fields) {
    if (f.op == Op::kRecord) {
      depth = std::max(depth, 1 + PlanDepth(*f.record));
    } else if (f.op >= Op::kInt32List) {
      depth = std::max(depth, 2);
    }
  }
  return depth;
}

// The plan for t, or null; built without the cache's lock (nested records are planned through
// PlanFor). Record types nest by value, so the recursion ends.
std::unique_ptr<RecordPlan> Build(const reflect::Type* t) {
  for (const reflect::MethodSlot& m : t->methods) {
    if (m.fn != nullptr) return nullptr;  // any hook may change how the record is written or read
  }
  const Registry* reg = DefaultRegistry().get();
  base::Result<const ValueEncoder*> enc = reg->FindEncoder(t);
  base::Result<const ValueDecoder*> dec = reg->FindDecoder(t);
  if (!enc || !dec) return nullptr;
  const auto* codec = dynamic_cast<const StructCodec*>(*enc);
  if (codec == nullptr || dynamic_cast<const StructCodec*>(*dec) == nullptr) return nullptr;
  // Marshal and Unmarshal use the default contexts: bson tags, duplicates allowed as described.
  base::Result<const StructDescription*> described = codec->DescribeStruct(reg, t, false, false);
  if (!described) return nullptr;
  const StructDescription& desc = **described;
  if (desc.inline_map >= 0) return nullptr;

  // Member offsets, measured on a zero record.
  reflect::Value sample = reflect::Value::New(t);
  const char* base = static_cast<const char*>(sample.ptr());

  auto plan = std::make_unique<RecordPlan>();
  plan->type = t;
  for (const FieldDescription& f : desc.fl) {
    if (!f.inline_path.empty() || f.min_size || f.encoder == nullptr || f.decoder == nullptr) {
      return nullptr;
    }
    if (f.name.find('\0') != std::string::npos) return nullptr;
    const reflect::Field& sf = t->FieldAt(static_cast<size_t>(f.idx));
    std::optional<Op> op = OpOf(sf.type());
    if (!op) return nullptr;
    PlanField pf;
    pf.op = *op;
    pf.omit_empty = f.omit_empty;
    pf.offset = static_cast<size_t>(static_cast<const char*>(sf.addr(sample.ptr())) - base);
    if (*op == Op::kRecord) {
      pf.record = PlanFor(sf.type());
      if (pf.record == nullptr) return nullptr;
    }
    pf.header.push_back(static_cast<char>(bsoncore::Byte(BsonTypeOf(*op))));
    pf.header += f.name;
    pf.header.push_back('\0');
    plan->fields.push_back(std::move(pf));
  }
  if (PlanDepth(*plan) > kMaxPlanDepth) return nullptr;
  plan->fixed_size = 5;
  for (const PlanField& f : plan->fields) {
    if (!f.omit_empty) plan->fixed_size += f.header.size() + FixedValueSize(f.op);
    if (f.omit_empty || !IsFixedOp(f.op)) plan->sized.push_back(&f);
  }
  return plan;
}

// ---- Writing
// -------------------------------------------------------------------------------------

// The decimal digits of the array keys 0 .. n-1 together.
size_t IndexDigits(size_t n) {
  size_t digits = 0;
  size_t width = 1;
  for (size_t lo = 0, hi = 10; lo < n; lo = hi, hi *= 10, ++width) {
    digits += (std::min(n, hi) - lo) * width;
    if (hi > n) break;
  }
  return digits;
}

// An array of n values of `value_size` bytes each: length, per element a type byte, the key and
// its 0x00, the value; the closing 0x00.
size_t FixedListSize(size_t n, size_t value_size) {
  return 5 + n * (2 + value_size) + IndexDigits(n);
}

// The record codec's omit-empty test for the field kinds a plan holds (records are never empty
// without omit_zero_struct, which Marshal leaves off).
bool IsEmptyField(const PlanField& f, const void* rec) {
  switch (f.op) {
    case Op::kInt32:
      return At<int32_t>(rec, f.offset) == 0;
    case Op::kInt64:
      return At<int64_t>(rec, f.offset) == 0;
    case Op::kDouble:
      return std::bit_cast<uint64_t>(At<double>(rec, f.offset)) == 0;  // -0.0 is not empty
    case Op::kBool:
      return !At<bool>(rec, f.offset);
    case Op::kString:
      return At<std::string>(rec, f.offset).empty();
    case Op::kRecord:
      return false;
    case Op::kInt32List:
      return At<std::vector<int32_t>>(rec, f.offset).empty();
    case Op::kInt64List:
      return At<std::vector<int64_t>>(rec, f.offset).empty();
    case Op::kDoubleList:
      return At<std::vector<double>>(rec, f.offset).empty();
    case Op::kStringList:
      return At<std::vector<std::string>>(rec, f.offset).empty();
  }
  return false;
}

// The fixed bytes of the plan, and for each field that depends on the record, what it adds.
size_t DocumentSize(const RecordPlan& plan, const void* rec) {
  size_t n = plan.fixed_size;
  for (const PlanField* fp : plan.sized) {
    const PlanField& f = *fp;
    if (f.omit_empty) {
      if (IsEmptyField(f, rec)) continue;
      n += f.header.size() + FixedValueSize(f.op);
    }
    switch (f.op) {
      case Op::kInt32:
      case Op::kInt64:
      case Op::kDouble:
      case Op::kBool:
        break;
      case Op::kString:
        n += At<std::string>(rec, f.offset).size();
        break;
      case Op::kRecord:
        n += DocumentSize(*f.record, static_cast<const char*>(rec) + f.offset);
        break;
      case Op::kInt32List:
        n += FixedListSize(At<std::vector<int32_t>>(rec, f.offset).size(), 4);
        break;
      case Op::kInt64List:
        n += FixedListSize(At<std::vector<int64_t>>(rec, f.offset).size(), 8);
        break;
      case Op::kDoubleList:
        n += FixedListSize(At<std::vector<double>>(rec, f.offset).size(), 8);
        break;
      case Op::kStringList: {
        const auto& list = At<std::vector<std::string>>(rec, f.offset);
        n += FixedListSize(list.size(), 5);
        for (const std::string& s : list) n += s.size();
        break;
      }
    }
  }
  return n;
}

// Copies n bytes to out. Headers and most strings of a record are short: a call to memcpy for
// each costs more than their copy, so up to 16 bytes go as two overlapping moves within [0, n).
[[gnu::always_inline]] inline void CopyBytes(uint8_t* out, const void* src, size_t n) {
  const auto* in = static_cast<const uint8_t*>(src);
  if (n >= 8) {
    if (n > 16) {
      std::memcpy(out, in, n);
      return;
    }
    uint64_t head;
    uint64_t tail;
    std::memcpy(&head, in, 8);
    std::memcpy(&tail, in + n - 8, 8);
    std::memcpy(out, &head, 8);
    std::memcpy(out + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head;
    uint32_t tail;
    std::memcpy(&head, in, 4);
    std::memcpy(&tail, in + n - 4, 4);
    std::memcpy(out, &head, 4);
    std::memcpy(out + n - 4, &tail, 4);
  } else if (n > 0) {
    out[0] = in[0];
    out[n / 2] = in[n / 2];
    out[n - 1] = in[n - 1];
  }
}

// Array element header: type byte, the index in decimal, 0x00.
[[gnu::always_inline]] inline uint8_t* PutIndexHeader(uint8_t* out, Type t, size_t i) {
  *out++ = bsoncore::Byte(t);
  if (i < 10) {
    *out++ = static_cast<uint8_t>('0' + i);
  } else {
    char digits[20];
    const auto n =
        static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, i).ptr - digits);
    std::memcpy(out, digits, n);
    out += n;
  }
  *out++ = 0;
  return out;
}

[[gnu::always_inline]] inline uint8_t* PutString(uint8_t* out, const std::string& s) {
  base::StoreLE32(out, static_cast<uint32_t>(s.size() + 1));
  CopyBytes(out + 4, s.data(), s.size());
  out[4 + s.size()] = 0;
  return out + 5 + s.size();
}

template <class T>
uint8_t* PutFixedList(uint8_t* out, Type t, const std::vector<T>& list) {
  uint8_t* start = out;
  out += 4;
  for (size_t i = 0; i < list.size(); ++i) {
    out = PutIndexHeader(out, t, i);
    std::memcpy(out, &list[i], sizeof(T));
    out += sizeof(T);
  }
  *out++ = 0;
  base::StoreLE32(start, static_cast<uint32_t>(out - start));
  return out;
}

// Writes the document; DocumentSize gave the room it takes. The helpers above are inlined into
// it: out of line, their calls cost as much as the copies they make.
uint8_t* PutDocument(const RecordPlan& plan, const void* rec, uint8_t* out) {
  uint8_t* start = out;
  out += 4;
  for (const PlanField& f : plan.fields) {
    if (f.omit_empty && IsEmptyField(f, rec)) continue;
    CopyBytes(out, f.header.data(), f.header.size());
    out += f.header.size();
    switch (f.op) {
      case Op::kInt32:
        std::memcpy(out, &At<int32_t>(rec, f.offset), 4);
        out += 4;
        break;
      case Op::kInt64:
        std::memcpy(out, &At<int64_t>(rec, f.offset), 8);
        out += 8;
        break;
      case Op::kDouble:
        std::memcpy(out, &At<double>(rec, f.offset), 8);
        out += 8;
        break;
      case Op::kBool:
        *out++ = At<bool>(rec, f.offset) ? 1 : 0;
        break;
      case Op::kString:
        out = PutString(out, At<std::string>(rec, f.offset));
        break;
      case Op::kRecord:
        out = PutDocument(*f.record, static_cast<const char*>(rec) + f.offset, out);
        break;
      case Op::kInt32List:
        out = PutFixedList(out, TypeInt32, At<std::vector<int32_t>>(rec, f.offset));
        break;
      case Op::kInt64List:
        out = PutFixedList(out, TypeInt64, At<std::vector<int64_t>>(rec, f.offset));
        break;
      case Op::kDoubleList:
        out = PutFixedList(out, TypeDouble, At<std::vector<double>>(rec, f.offset));
        break;
      case Op::kStringList: {
        const auto& list = At<std::vector<std::string>>(rec, f.offset);
        uint8_t* list_start = out;
        out += 4;
        for (size_t i = 0; i < list.size(); ++i) {
          out = PutIndexHeader(out, TypeString, i);
          out = PutString(out, list[i]);
        }
        *out++ = 0;
        base::StoreLE32(list_start, static_cast<uint32_t>(out - list_start));
        break;
      }
    }
  }
  *out++ = 0;
  base::StoreLE32(start, static_cast<uint32_t>(out - start));
  return out;
}

// ---- Reading
// -------------------------------------------------------------------------------------
//
// Each reader takes the bytes [p, end) where `end` is the position of the enclosing container's
// terminating 0x00 (checked by the caller), and fails on anything it does not read whole inside
// them. A value is stored only once it has been read whole, so a failure leaves what a general
// decode of the same elements leaves.

// A container's bounds: [p + 4, p + length - 1) with its terminator at p + length - 1.
bool ContainerAt(const uint8_t* p, const uint8_t* end, const uint8_t** inner_end) {
  if (end - p < 5) return false;
  const auto length = static_cast<int32_t>(base::LoadLE32(p));
  if (length < 5 || length > end - p || p[length - 1] != 0) return false;
  *inner_end = p + length - 1;
  return true;
}

// A counted string at p: its text, and p moved past it.
bool StringAt(const uint8_t*& p, const uint8_t* end, std::string_view* text) {
  if (end - p < 4) return false;
  const auto length = static_cast<int32_t>(base::LoadLE32(p));
  if (length < 1 || length > end - p - 4 || p[4 + length - 1] != 0) return false;
  *text = std::string_view(reinterpret_cast<const char*>(p + 4), static_cast<size_t>(length - 1));
  p += 4 + length;
  return true;
}

// Walks the elements of an array of values of BSON type t, calling take(value start) for each and
// expecting it to return the position after the value (or null when the value is malformed).
// Returns the number of elements, or -1.
template <class Take>
int64_t WalkArray(const uint8_t* p, const uint8_t* end, Type t, Take take) {
  int64_t n = 0;
  while (p < end) {
    if (*p != bsoncore::Byte(t)) return -1;
    const void* nul = std::memchr(p + 1, 0, static_cast<size_t>(end - p - 1));
    if (nul == nullptr) return -1;  // array keys are not checked against the index
    p = take(static_cast<const uint8_t*>(nul) + 1);
    if (p == nullptr) return -1;
    ++n;
  }
  return n;
}

template <class T>
bool ReadFixedList(const uint8_t* p, const uint8_t* end, Type t, std::vector<T>& out) {
  const int64_t n = WalkArray(p, end, t, [end](const uint8_t* v) -> const uint8_t* {
    return end - v < static_cast<ptrdiff_t>(sizeof(T)) ? nullptr : v + sizeof(T);
  });
  if (n < 0) return false;
  out.resize(static_cast<size_t>(n));
  size_t i = 0;
  WalkArray(p, end, t, [&](const uint8_t* v) -> const uint8_t* {
    out[i++] = Load<T>(v);
    return v + sizeof(T);
  });
  return true;
}

bool ReadStringList(const uint8_t* p, const uint8_t* end, std::vector<std::string>& out) {
  std::string_view text;
  const int64_t n = WalkArray(p, end, TypeString, [&](const uint8_t* v) -> const uint8_t* {
    return StringAt(v, end, &text) ? v : nullptr;
  });
  if (n < 0) return false;
  out.resize(static_cast<size_t>(n));
  size_t i = 0;
  WalkArray(p, end, TypeString, [&](const uint8_t* v) -> const uint8_t* {
    (void)StringAt(v, end, &text);
    out[i++].assign(text);
    return v;
  });
  return true;
}

// The field whose header starts at p, trying `next` first (documents written from records list
// the fields in order); null when none matches by type and exact key.
const PlanField* MatchField(const RecordPlan& plan, size_t next, const uint8_t* p,
                            const uint8_t* end) {
  const auto avail = static_cast<size_t>(end - p);
  const size_t n = plan.fields.size();
  if (next < n) {
    const std::string& h = plan.fields[next].header;
    if (h.size() <= avail && std::memcmp(p, h.data(), h.size()) == 0) return &plan.fields[next];
  }
  for (size_t i = 0; i < n; ++i) {
    const std::string& h = plan.fields[i].header;
    if (i != next && h.size() <= avail && std::memcmp(p, h.data(), h.size()) == 0) {
      return &plan.fields[i];
    }
  }
  return nullptr;
}

bool ReadDocument(const RecordPlan& plan, const uint8_t* p, const uint8_t* end, void* rec) {
  size_t next = 0;
  while (p < end) {
    const PlanField* f = MatchField(plan, next, p, end);
    if (f == nullptr) return false;
    next = static_cast<size_t>(f - plan.fields.data()) + 1;
    p += f->header.size();
    const ptrdiff_t avail = end - p;
    switch (f->op) {
      case Op::kInt32:
        if (avail < 4) return false;
        MutableAt<int32_t>(rec, f->offset) = Load<int32_t>(p);
        p += 4;
        break;
      case Op::kInt64:
        if (avail < 8) return false;
        MutableAt<int64_t>(rec, f->offset) = Load<int64_t>(p);
        p += 8;
        break;
      case Op::kDouble:
        if (avail < 8) return false;
        MutableAt<double>(rec, f->offset) = Load<double>(p);
        p += 8;
        break;
      case Op::kBool:
        if (avail < 1 || *p > 1) return false;
        MutableAt<bool>(rec, f->offset) = *p == 1;
        p += 1;
        break;
      case Op::kString: {
        std::string_view text;
        if (!StringAt(p, end, &text)) return false;
        MutableAt<std::string>(rec, f->offset).assign(text);
        break;
      }
      case Op::kRecord: {
        const uint8_t* inner_end = nullptr;
        if (!ContainerAt(p, end, &inner_end)) return false;
        if (!ReadDocument(*f->record, p + 4, inner_end, static_cast<char*>(rec) + f->offset)) {
          return false;
        }
        p = inner_end + 1;
        break;
      }
      case Op::kInt32List:
      case Op::kInt64List:
      case Op::kDoubleList:
      case Op::kStringList: {
        const uint8_t* inner_end = nullptr;
        if (!ContainerAt(p, end, &inner_end)) return false;
        bool ok = false;
        if (f->op == Op::kInt32List) {
          ok = ReadFixedList(p + 4, inner_end, TypeInt32,
                             MutableAt<std::vector<int32_t>>(rec, f->offset));
        } else if (f->op == Op::kInt64List) {
          ok = ReadFixedList(p + 4, inner_end, TypeInt64,
                             MutableAt<std::vector<int64_t>>(rec, f->offset));
        } else if (f->op == Op::kDoubleList) {
          ok = ReadFixedList(p + 4, inner_end, TypeDouble,
                             MutableAt<std::vector<double>>(rec, f->offset));
        } else {
          ok =
              ReadStringList(p + 4, inner_end, MutableAt<std::vector<std::string>>(rec, f->offset));
        }
        if (!ok) return false;
        p = inner_end + 1;
        break;
      }
    }
  }
  return true;
}

}  // namespace

const RecordPlan* PlanFor(const reflect::Type* t) {
  if (t == nullptr || t->kind != Kind::kStruct) return nullptr;
  Cache& cache = PlanCache();
  if (const void* found = cache.table.Find(t)) {
    return found == &cache.none ? nullptr : static_cast<const RecordPlan*>(found);
  }
  std::unique_ptr<RecordPlan> built = Build(t);
  base::MutexLock lock(cache.mu);
  if (const void* found = cache.table.Find(t)) {  // the first plan stored wins
    return found == &cache.none ? nullptr : static_cast<const RecordPlan*>(found);
  }
  if (built == nullptr) {
    cache.table.Set(t, &cache.none);
    return nullptr;
  }
  cache.plans.push_back(std::move(built));
  const RecordPlan* plan = cache.plans.back().get();
  cache.table.Set(t, plan);
  return plan;
}

std::optional<std::vector<uint8_t>> EncodeRecord(const RecordPlan& plan, const void* rec) {
  const size_t size = DocumentSize(plan, rec);
  if (size > static_cast<size_t>(MaxDocumentSize())) return std::nullopt;
  std::vector<uint8_t> out(size);
  [[maybe_unused]] uint8_t* end = PutDocument(plan, rec, out.data());
  return out;
}

bool DecodeRecord(const RecordPlan& plan, std::span<const uint8_t> doc, void* rec) {
  const uint8_t* end = nullptr;
  if (!ContainerAt(doc.data(), doc.data() + doc.size(), &end)) return false;
  if (end != doc.data() + doc.size() - 1) return false;
  return ReadDocument(plan, doc.data() + 4, end, rec);
}

}  // namespace quarro::bson::internal_plan
