#include "quarro-driver/bson/copier.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <typeinfo>

#include "quarro-driver/bson/byte_source.h"
#include "quarro-driver/bson/element_internal.h"
#include "quarro-driver/bson/extjson_reader.h"
#include "quarro-driver/bson/extjson_writer.h"
#include "quarro-driver/bsoncore/read.h"

namespace quarro::bson {
namespace {

// One container the walk has opened on both sides: a document (or a code-with-scope scope) when
// dr and dw are set, an array when ar and aw are. The pointers are the caller's reader and writer
// (or what they handed out) and live as long as they do.
struct OpenContainer {
  DocumentReader* dr = nullptr;
  DocumentWriter* dw = nullptr;
  ArrayReader* ar = nullptr;
  ArrayWriter* aw = nullptr;
};

// "[1 2 3]": a byte list as decimal numbers, the way the error texts show remaining input.
std::string ByteList(std::span<const uint8_t> b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out.push_back(' ');
    fmt::format_to(std::back_inserter(out), "{}", static_cast<unsigned>(b[i]));
  }
  out.push_back(']');
  return out;
}

// Copies a value that holds no other values, read with the reader's operation for t and written
// with the writer's matching one.
base::Error CopyScalar(ValueWriter& dst, ValueReader& src, Type t) {
  switch (bsoncore::Byte(t)) {
    case 0x01: {
      auto v = src.ReadDouble();
      return v ? dst.WriteDouble(*v) : v.error();
    }
    case 0x02: {
      auto v = src.ReadString();
      return v ? dst.WriteString(*v) : v.error();
    }
    case 0x05: {
      auto v = src.ReadBinary();
      return v ? dst.WriteBinaryWithSubtype(v->Data, v->Subtype) : v.error();
    }
    case 0x06:
      if (base::Error err = src.ReadUndefined()) return err;
      return dst.WriteUndefined();
    case 0x07: {
      auto v = src.ReadObjectID();
      return v ? dst.WriteObjectID(*v) : v.error();
    }
    case 0x08: {
      auto v = src.ReadBoolean();
      return v ? dst.WriteBoolean(*v) : v.error();
    }
    case 0x09: {
      auto v = src.ReadDateTime();
      return v ? dst.WriteDateTime(*v) : v.error();
    }
    case 0x0A:
      if (base::Error err = src.ReadNull()) return err;
      return dst.WriteNull();
    case 0x0B: {
      auto v = src.ReadRegex();
      return v ? dst.WriteRegex(v->Pattern, v->Options) : v.error();
    }
    case 0x0C: {
      auto v = src.ReadDBPointer();
      return v ? dst.WriteDBPointer(v->DB, v->Pointer) : v.error();
    }
    case 0x0D: {
      auto v = src.ReadJavascript();
      return v ? dst.WriteJavascript(*v) : v.error();
    }
    case 0x0E: {
      auto v = src.ReadSymbol();
      return v ? dst.WriteSymbol(*v) : v.error();
    }
    case 0x10: {
      auto v = src.ReadInt32();
      return v ? dst.WriteInt32(*v) : v.error();
    }
    case 0x11: {
      auto v = src.ReadTimestamp();
      return v ? dst.WriteTimestamp(v->T, v->I) : v.error();
    }
    case 0x12: {
      auto v = src.ReadInt64();
      return v ? dst.WriteInt64(*v) : v.error();
    }
    case 0x13: {
      auto v = src.ReadDecimal128();
      return v ? dst.WriteDecimal128(*v) : v.error();
    }
    case 0x7F:
      if (base::Error err = src.ReadMaxKey()) return err;
      return dst.WriteMaxKey();
    case 0xFF:
      if (base::Error err = src.ReadMinKey()) return err;
      return dst.WriteMinKey();
    default:
      return base::New(fmt::format("cannot copy unknown BSON type {}", String(t)));
  }
}

// Opens the container of type t on both sides: the reader's operation first, then the writer's.
base::Result<OpenContainer> Open(ValueWriter& dst, ValueReader& src, Type t) {
  if (t == TypeArray) {
    auto ar = src.ReadArray();
    if (!ar) return base::Unexpected(ar.error());
    auto aw = dst.WriteArray();
    if (!aw) return base::Unexpected(aw.error());
    return OpenContainer{nullptr, nullptr, *ar, *aw};
  }
  if (t == TypeCodeWithScope) {
    auto cws = src.ReadCodeWithScope();
    if (!cws) return base::Unexpected(cws.error());
    auto dw = dst.WriteCodeWithScope(cws->code);
    if (!dw) return base::Unexpected(dw.error());
    return OpenContainer{cws->scope, *dw, nullptr, nullptr};
  }
  auto dr = src.ReadDocument();
  if (!dr) return base::Unexpected(dr.error());
  auto dw = dst.WriteDocument();
  if (!dw) return base::Unexpected(dw.error());
  return OpenContainer{*dr, *dw, nullptr, nullptr};
}

// The one walk behind every copy. When vw and vr are set it first copies the value vr stands on
// into vw; then it copies the rest of every open container, innermost first, ending each on the
// destination when its source ends. The walk keeps its containers in `open` rather than on the
// thread's stack, so nesting costs heap, and no more than outer + open.size() <= kMaxCopyDepth
// levels are opened. outer counts the levels that enclose the walk's outermost container. open is
// the caller's, so a caller that walks many values reuses its storage; it is empty when the walk
// succeeds and holds what was still open when it fails.
base::Error Walk(std::vector<OpenContainer>& open, ValueWriter* vw, ValueReader* vr, int outer) {
  while (true) {
    if (vr != nullptr) {
      const Type t = vr->Type();
      if (internal_element::IsContainer(t)) {
        if (outer + static_cast<int64_t>(open.size()) >= kMaxCopyDepth) {
          return ErrMaxCopyDepthExceeded;
        }
        auto opened = Open(*vw, *vr, t);
        if (!opened) return opened.error();
        open.push_back(*opened);
      } else if (base::Error err = CopyScalar(*vw, *vr, t)) {
        return err;
      }
      vw = nullptr;
      vr = nullptr;
    }
    if (open.empty()) return nullptr;
    const OpenContainer top = open.back();
    if (top.dr != nullptr) {
      auto elem = top.dr->ReadElement();
      if (!elem) {
        if (!base::Is(elem.error(), ErrEOD)) return elem.error();
        if (base::Error err = top.dw->WriteDocumentEnd()) return err;
        open.pop_back();
        continue;
      }
      auto w = top.dw->WriteDocumentElement(elem->key);
      if (!w) return w.error();
      vw = *w;
      vr = elem->value;
    } else {
      auto value = top.ar->ReadValue();
      if (!value) {
        if (!base::Is(value.error(), ErrEOA)) return value.error();
        if (base::Error err = top.aw->WriteArrayEnd()) return err;
        open.pop_back();
        continue;
      }
      auto w = top.aw->WriteArrayElement();
      if (!w) return w.error();
      vw = *w;
      vr = *value;
    }
  }
}

// Walk from a fresh stack holding at most the one container the caller has opened.
base::Error WalkFrom(std::optional<OpenContainer> opened, ValueWriter* vw, ValueReader* vr) {
  std::vector<OpenContainer> open;
  if (opened) open.push_back(*opened);
  return Walk(open, vw, vr, 0);
}

// Copies values given as raw bytes into writers, one value after another, for one walk over a
// raw document (or for a single value). Looking up whether a destination takes raw bytes is a
// dynamic_cast, and reading the bytes for any other destination needs a reader from the pool and
// a container stack: all three are done once per walk instead of once per value. Used by one
// caller at a time. The leased reader views a value's bytes only inside Copy; the lease ends with
// the object and detaches the reader before it goes back to the pool.
class ValueBytesCopier {
 public:
  base::Error Copy(ValueWriter& dst, Type t, std::span<const uint8_t> src, int outer) {
    // A destination hands out the same writer for element after element (most often itself),
    // so the cast is redone only when the writer changes.
    if (&dst != last_writer_) {
      last_writer_ = &dst;
      bytes_writer_ = dynamic_cast<BytesWriter*>(&dst);
    }
    if (bytes_writer_ != nullptr) return bytes_writer_->WriteValueBytes(t, src);
    // Read the value as the element of a document around it.
    if (reader_ == nullptr) {
      reader_ = NewBufferedDocumentReader(src);
    } else {
      reader_->ResetToDocument(src);
    }
    reader_->PushElementForValue(t);
    open_.clear();
    return Walk(open_, &dst, reader_.get(), outer);
  }

 private:
  ValueWriter* last_writer_ = nullptr;   // the caller's; compared, never used after the walk
  BytesWriter* bytes_writer_ = nullptr;  // last_writer_ as a BytesWriter, or null
  PooledValueReader reader_;             // leased on the first value that needs it
  std::vector<OpenContainer> open_;      // Walk's container stack, kept for its storage
};

}  // namespace

base::Error CopyValue(ValueWriter& dst, ValueReader& src) {
  return WalkFrom(std::nullopt, &dst, &src);
}

base::Error CopyDocument(ValueWriter& dst, ValueReader& src) {
  auto opened = Open(dst, src, TypeEmbeddedDocument);
  if (!opened) return opened.error();
  return WalkFrom(*opened, nullptr, nullptr);
}

base::Error CopyArray(ValueWriter& dst, ValueReader& src) {
  auto opened = Open(dst, src, TypeArray);
  if (!opened) return opened.error();
  return WalkFrom(*opened, nullptr, nullptr);
}

base::Error CopyDocumentCore(DocumentWriter& dst, DocumentReader& src) {
  return WalkFrom(OpenContainer{&src, &dst, nullptr, nullptr}, nullptr, nullptr);
}

base::Error CopyDocumentFromBytes(ValueWriter& dst, std::span<const uint8_t> src) {
  auto dw = dst.WriteDocument();
  if (!dw) return dw.error();
  // Extended JSON text is written straight from the bytes where the writer can take them.
  auto* xw = dynamic_cast<ExtJSONValueWriter*>(&dst);
  if (xw == nullptr || !xw->AppendElementsFromBytes(src)) {
    if (base::Error err = CopyBytesToDocumentWriter(**dw, src)) return err;
  }
  return (*dw)->WriteDocumentEnd();
}

base::Error CopyArrayFromBytes(ValueWriter& dst, std::span<const uint8_t> src) {
  auto aw = dst.WriteArray();
  if (!aw) return aw.error();
  if (base::Error err = CopyBytesToArrayWriter(**aw, src)) return err;
  return (*aw)->WriteArrayEnd();
}

base::Error CopyBytesToDocumentWriter(DocumentWriter& dst, std::span<const uint8_t> src) {
  return CopyBytesToValueWriter(
      src, [&dst](std::string_view key) { return dst.WriteDocumentElement(key); });
}

base::Error CopyBytesToArrayWriter(ArrayWriter& dst, std::span<const uint8_t> src) {
  return CopyBytesToValueWriter(src, [&dst](std::string_view) { return dst.WriteArrayElement(); });
}

// Raw document layout: int32 little-endian total length (itself included), then elements of type
// byte, key bytes, 0x00 and value bytes, then one 0x00 as the last byte of the declared length.
base::Error CopyBytesToValueWriter(std::span<const uint8_t> src,
                                   const WriteElementFn& write_element) {
  int32_t length = -1;
  if (src.size() >= 4) std::memcpy(&length, src.data(), 4);
  if (length < 0) {
    return base::New(
        fmt::format("couldn't read length from src, not enough bytes. length={}", src.size()));
  }
  if (length < 4) {
    return base::New(fmt::format(
        "invalid document length: length={} is shorter than the length field itself", length));
  }
  if (static_cast<size_t>(length) > src.size()) {
    return base::New(fmt::format(
        "length read exceeds number of bytes available. length={} bytes={}", length, src.size()));
  }
  std::span<const uint8_t> rem = src.subspan(4, static_cast<size_t>(length) - 4);
  ValueBytesCopier copier;
  while (true) {
    // A document whose declared length leaves no room for its end byte.
    if (rem.empty()) return ErrEOF;
    const Type t{rem[0]};
    rem = rem.subspan(1);
    if (bsoncore::Byte(t) == 0) {
      if (rem.empty()) return nullptr;
      return base::New(fmt::format(
          "document end byte found before end of document. remaining bytes={}", ByteList(rem)));
    }
    const auto key_end = std::find(rem.begin(), rem.end(), uint8_t{0});
    if (key_end == rem.end()) {
      return base::New(fmt::format("invalid key found. remaining bytes={}", ByteList(rem)));
    }
    const auto key_size = static_cast<size_t>(key_end - rem.begin());
    const std::string_view key(reinterpret_cast<const char*>(rem.data()), key_size);
    rem = rem.subspan(key_size + 1);

    auto vw = write_element(key);
    if (!vw) return vw.error();
    const std::optional<size_t> value_size = bsoncore::ValueLength(rem, t);
    if (!value_size) {
      return base::New(fmt::format("not enough bytes available to read type. bytes={} type={}",
                                   rem.size(), String(t)));
    }
    if (base::Error err = copier.Copy(**vw, t, rem.first(*value_size), 1)) return err;
    rem = rem.subspan(*value_size);
  }
}

base::Error CopyValueFromBytes(ValueWriter& dst, Type t, std::span<const uint8_t> src) {
  ValueBytesCopier copier;
  return copier.Copy(dst, t, src, 0);
}

base::Result<std::pair<Type, std::vector<uint8_t>>> CopyValueToBytes(ValueReader& src) {
  if (auto* br = dynamic_cast<BytesReader*>(&src)) {
    std::vector<uint8_t> bytes;
    auto t = br->ReadValueBytes(bytes);
    if (!t) return base::Unexpected(t.error());
    return std::pair{*t, std::move(bytes)};
  }
  PooledValueWriter vw = GetValueWriter();
  vw->Reset(nullptr);
  auto value = vw->WriteLoneValue();
  if (!value) return base::Unexpected(value.error());
  if (base::Error err = CopyValue(**value, src)) return base::Unexpected(err);
  const auto lone = vw->LoneValue();
  if (!lone) return base::Unexpected(base::New("copied value wrote no bytes"));
  return std::pair{lone->first, std::vector<uint8_t>(lone->second.begin(), lone->second.end())};
}

base::Error AppendDocumentBytes(std::vector<uint8_t>& dst, ValueReader& src) {
  // Extended JSON text read as a whole document goes to bytes without the walk's frames. The
  // reader class is final, so its exact type is asked first: a type comparison, where a failed
  // cast to BytesReader across its several bases costs a search of the hierarchy per document.
  if (typeid(src) == typeid(ExtJSONValueReader)) {
    auto& xr = static_cast<ExtJSONValueReader&>(src);
    if (xr.CanAppendDocumentDirect()) return xr.AppendDocumentDirect(dst);
  } else if (auto* br = dynamic_cast<BytesReader*>(&src)) {
    auto t = br->ReadValueBytes(dst);
    return t ? nullptr : t.error();
  }
  PooledValueWriter vw = GetValueWriter();
  vw->ResetToAppend(std::move(dst));
  base::Error err = CopyDocument(*vw, src);
  dst = vw->TakeBytes();
  return err;
}

base::Error AppendArrayBytes(std::vector<uint8_t>& dst, ValueReader& src) {
  if (auto* br = dynamic_cast<BytesReader*>(&src)) {
    auto t = br->ReadValueBytes(dst);
    return t ? nullptr : t.error();
  }
  // The array as a lone value; on an error, what was written of it is appended all the same.
  PooledValueWriter vw = GetValueWriter();
  vw->Reset(nullptr);
  auto value = vw->WriteLoneValue();
  if (!value) return value.error();
  base::Error err = CopyArray(**value, src);
  const std::span<const uint8_t> written = vw->Bytes();  // from the lone value's first byte
  dst.insert(dst.end(), written.begin(), written.end());
  return err;
}

base::Result<std::vector<uint8_t>> CopyDocumentToBytes(ValueReader& src) {
  std::vector<uint8_t> out;
  if (base::Error err = AppendDocumentBytes(out, src)) return base::Unexpected(err);
  return out;
}

}  // namespace quarro::bson
