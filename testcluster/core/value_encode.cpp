// Encoding the value tree as BSON bytes (EncodeDocument, AppendDocument, and
// AppendDocumentBorrowing, which leaves stored documents' bytes where they are).

#include "testcluster/core/value.h"

#include <charconv>
#include <cstring>

namespace testcluster {
namespace {

// Where the encoding goes: every byte into `out`, or, when `borrowed` is set, every byte but
// those of the larger stored documents, which are only noted there (see AppendDocumentBorrowing).
// Offsets are positions in the whole encoding, borrowed bytes counted.
class Sink {
 public:
  Sink(std::vector<uint8_t>& out, std::vector<BorrowedBytes>* borrowed)
      : out_(out), borrowed_(borrowed), start_(out.size()) {}

  // Bytes written so far, borrowed ones included, since the sink was made.
  size_t pos() const { return out_.size() - start_ + borrowed_bytes_; }
  size_t borrowed_bytes() const { return borrowed_bytes_; }
  bool borrows() const { return borrowed_ != nullptr; }

  void Byte(uint8_t b) { out_.push_back(b); }
  void Raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  void Int32(int32_t v) { Raw(&v, 4); }
  void U64(uint64_t v) { Raw(&v, 8); }
  void Text(std::string_view s) { Raw(s.data(), s.size()); }
  void CString(std::string_view s) {
    Text(s.substr(0, s.find('\0')));
    Byte(0);
  }
  void String(std::string_view s) {
    Int32(static_cast<int32_t>(s.size() + 1));
    Text(s);
    Byte(0);
  }
  // A stored document's bytes, which outlive the encoding.
  void Stored(std::span<const uint8_t> bytes) {
    if (borrowed_ == nullptr || bytes.size() < kMinBorrowedBytes) {
      out_.insert(out_.end(), bytes.begin(), bytes.end());
      return;
    }
    borrowed_->push_back(BorrowedBytes{out_.size(), bytes});
    borrowed_bytes_ += bytes.size();
  }
  void Reserve(size_t n) { out_.reserve(out_.size() + n); }

  // A length field to fill in later: its place in `out` and where its count starts.
  struct Mark {
    size_t at;
    size_t pos;
  };
  Mark Int32Placeholder() {
    Mark m{out_.size(), pos()};
    Int32(0);
    return m;
  }
  void PatchLength(Mark m) {
    auto v = static_cast<int32_t>(pos() - m.pos);
    std::memcpy(&out_[m.at], &v, 4);
  }

 private:
  std::vector<uint8_t>& out_;
  std::vector<BorrowedBytes>* borrowed_;
  size_t start_;
  size_t borrowed_bytes_ = 0;
};

void AppendDocumentAs(Sink& out, const Document& doc, bool array);

void PutIndexKey(Sink& out, size_t index) {
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof(digits), index).ptr;
  out.Raw(digits, static_cast<size_t>(end - digits));
  out.Byte(0);
}

// An array of stored documents: each element is the type byte, the index key and the bytes.
void AppendStoredArray(Sink& out, const std::vector<DocPtr>& items) {
  size_t total = 5;
  for (const DocPtr& d : items) {
    total += 8;
    if (!out.borrows() || d->size() < kMinBorrowedBytes) total += d->size();
  }
  out.Reserve(total);
  Sink::Mark m = out.Int32Placeholder();
  for (size_t i = 0; i < items.size(); ++i) {
    out.Byte(static_cast<uint8_t>(Type::kDocument));
    PutIndexKey(out, i);
    out.Stored(items[i]->bytes());
  }
  out.Byte(0);
  out.PatchLength(m);
}

void AppendBsonValue(Sink& out, const Value& v) {
  switch (v.type) {
    case Type::kDouble: {
      uint64_t bits = 0;
      std::memcpy(&bits, &v.dbl, 8);
      out.U64(bits);
      break;
    }
    case Type::kString:
    case Type::kJavaScript:
    case Type::kSymbol:
      out.String(v.str);
      break;
    case Type::kDocument:
      if (v.stored_items != nullptr && v.stored_items->size() == 1) {
        out.Stored(v.stored_items->front()->bytes());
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
      out.Int32(static_cast<int32_t>(v.str.size()));
      out.Byte(v.subtype);
      out.Text(v.str);
      break;
    case Type::kObjectId:
    case Type::kDecimal128:
      out.Text(v.str);
      break;
    case Type::kBoolean:
      out.Byte(v.num != 0 ? 1 : 0);
      break;
    case Type::kDateTime:
    case Type::kInt64:
    case Type::kTimestamp:
      out.U64(static_cast<uint64_t>(v.num));
      break;
    case Type::kRegex:
      out.CString(v.str);
      out.CString(v.str2);
      break;
    case Type::kDBPointer:
      out.String(v.str);
      out.Text(v.str2);
      break;
    case Type::kCodeWithScope: {
      Sink::Mark m = out.Int32Placeholder();
      out.String(v.str);
      AppendDocumentAs(out, v.doc, false);
      out.PatchLength(m);
      break;
    }
    case Type::kInt32:
      out.Int32(static_cast<int32_t>(v.num));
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
void AppendDocumentAs(Sink& out, const Document& doc, bool array) {
  Sink::Mark m = out.Int32Placeholder();
  size_t index = 0;
  for (const Field& f : doc.fields()) {
    out.Byte(static_cast<uint8_t>(f.value.type));
    if (array) {
      PutIndexKey(out, index++);
    } else {
      out.CString(f.key);
    }
    AppendBsonValue(out, f.value);
  }
  out.Byte(0);
  out.PatchLength(m);
}

}  // namespace

std::vector<uint8_t> EncodeDocument(const Document& doc) {
  std::vector<uint8_t> out;
  Sink sink(out, nullptr);
  AppendDocumentAs(sink, doc, false);
  return out;
}

void AppendDocument(std::vector<uint8_t>& out, const Document& doc) {
  Sink sink(out, nullptr);
  AppendDocumentAs(sink, doc, false);
}

size_t AppendDocumentBorrowing(std::vector<uint8_t>& out, const Document& doc,
                               std::vector<BorrowedBytes>& borrowed) {
  Sink sink(out, &borrowed);
  AppendDocumentAs(sink, doc, false);
  return sink.borrowed_bytes();
}

}  // namespace testcluster
