// Encoding the value tree as BSON bytes (EncodeDocument, AppendDocument).

#include "testcluster/core/value.h"

#include <charconv>
#include <cstring>

namespace testcluster {
namespace {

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

void AppendBsonValue(std::vector<uint8_t>& out, const Value& v) {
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
      if (v.stored_items != nullptr && v.stored_items->size() == 1) {
        const std::span<const uint8_t> b = v.stored_items->front()->bytes();
        out.insert(out.end(), b.begin(), b.end());
        break;
      }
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
    AppendBsonValue(out, f.value);
  }
  out.push_back(0);
  PatchInt32(out, at, static_cast<int32_t>(out.size() - at));
}

}  // namespace

std::vector<uint8_t> EncodeDocument(const Document& doc) {
  std::vector<uint8_t> out;
  AppendDocumentAs(out, doc, false);
  return out;
}

void AppendDocument(std::vector<uint8_t>& out, const Document& doc) {
  AppendDocumentAs(out, doc, false);
}

}  // namespace testcluster
