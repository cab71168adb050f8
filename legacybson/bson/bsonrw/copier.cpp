// The value-by-value copy walks containers with a stack of open levels on the heap instead of
// recursing: a hostile document nested a million levels deep costs memory in proportion to its
// size, never the thread's stack.

#include "legacybson/bson/bsonrw/copier.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/pool.h"
#include "legacybson/bson/bsonrw/value_reader.h"
#include "legacybson/bson/bsonrw/value_writer.h"
#include "legacybson/bsoncore/read.h"

namespace legacybson::bsonrw {

namespace {

// Allocated once and never deleted, so a lease given back during process shutdown still finds its
// pool alive.
base::Pool<valueReader>& vrPool() {
  static auto* pool = new base::Pool<valueReader>(base::kPoolDefaultMaxIdle);
  return *pool;
}

base::Pool<valueWriter>& vwPool() {
  static auto* pool = new base::Pool<valueWriter>(base::kPoolDefaultMaxIdle);
  return *pool;
}

// A pooled writer for one call; its destination is cleared when it goes back.
class WriterLease {
 public:
  WriterLease() : lease_(vwPool()) {}
  // The destructor body runs before lease_ is destroyed, so the destination is cleared while this
  // call still holds the writer and the pool never keeps a pointer to a caller's sink.
  ~WriterLease() { lease_->setDestination(nullptr); }
  valueWriter* operator->() const { return &*lease_; }
  valueWriter& operator*() const { return *lease_; }

 private:
  base::Lease<valueWriter> lease_;
};

// "[1 2 3]"
std::string ByteList(std::span<const uint8_t> b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i != 0) out.push_back(' ');
    out.append(std::to_string(b[i]));
  }
  out.push_back(']');
  return out;
}

// One open container of the walk: where its values come from and where they go. An array read
// into a document writer numbers the keys itself ("0", "1", ...).
struct Level {
  // One of dr and ar is set as the source, and one of dw and aw as the destination. The pointers
  // do not own what they point at, so the reader and writer must outlive the walk. index matters
  // only when ar is paired with dw.
  DocumentReader* dr = nullptr;
  ArrayReader* ar = nullptr;
  DocumentWriter* dw = nullptr;
  ArrayWriter* aw = nullptr;
  int64_t index = 0;
};

// Holds the open levels of one copy. Value starts from a value not yet opened, Rest from a
// container the caller has already opened on both sides; both then hand over to Run, which also
// writes the end of that container.
class Walk {
 public:
  // Copies the value src stands on into dst, with everything inside it.
  base::Error Value(ValueWriter& dst, ValueReader& src) {
    if (base::Error err = Open(dst, src)) return err;
    return Run();
  }
  // Copies the rest of an open container.
  base::Error Rest(Level level) {
    stack_.push_back(level);
    return Run();
  }

 private:
  // Scalars are copied at once; a container is opened on both sides and becomes a level.
  base::Error Open(ValueWriter& dst, ValueReader& src);
  base::Error Run();

  std::vector<Level> stack_;
};

// Each pass takes one element from the innermost open level. For {a: {b: 1}, c: 2} the outer level
// yields a, Open pushes the inner level, b is copied, the inner level ends and is popped, and the
// outer level carries on with c. An error leaves at once, with the destination's containers still
// open.
base::Error Walk::Run() {
  while (!stack_.empty()) {
    Level& level = stack_.back();
    std::string key;
    ValueReader* vr = nullptr;
    if (level.dr != nullptr) {
      auto element = level.dr->ReadElement();
      if (!element) {
        // ErrEOD is the normal end of a document; any other error stops the copy.
        if (!base::Is(element.error(), ErrEOD)) return element.error();
        // The writers are copied out first because level refers into stack_ and dies with
        // pop_back.
        DocumentWriter* dw = level.dw;
        ArrayWriter* aw = level.aw;
        stack_.pop_back();
        if (dw != nullptr) {
          if (base::Error err = dw->WriteDocumentEnd()) return err;
        } else if (base::Error err = aw->WriteArrayEnd()) {
          return err;
        }
        continue;
      }
      key = std::move(element->first);
      vr = element->second;
    } else {
      auto value = level.ar->ReadValue();
      if (!value) {
        // ErrEOA plays the same part for arrays. The end that gets written depends on the
        // destination, so an array copied into a document writer is closed with a document end.
        if (!base::Is(value.error(), ErrEOA)) return value.error();
        DocumentWriter* dw = level.dw;
        ArrayWriter* aw = level.aw;
        stack_.pop_back();
        if (dw != nullptr) {
          if (base::Error err = dw->WriteDocumentEnd()) return err;
        } else if (base::Error err = aw->WriteArrayEnd()) {
          return err;
        }
        continue;
      }
      vr = *value;
      // The third value of such an array gets the key "2". With an array writer the key stays
      // empty and is not used.
      if (level.dw != nullptr) key = std::to_string(level.index++);
    }
    auto vw =
        level.dw != nullptr ? level.dw->WriteDocumentElement(key) : level.aw->WriteArrayElement();
    if (!vw) return vw.error();
    // Open may push a level; level is not used after it.
    if (base::Error err = Open(**vw, *vr)) return err;
  }
  return nullptr;
}

// Dispatches on the source's type code. Each case reads before it writes, so a value that cannot
// be read puts nothing of itself into dst, although its element has already been started there by
// Run.
base::Error Walk::Open(ValueWriter& dst, ValueReader& src) {
  const bsontype::Type t = src.Type();
  switch (t.code) {
    case 0x01: {
      auto v = src.ReadDouble();
      return v ? dst.WriteDouble(*v) : v.error();
    }
    case 0x02: {
      auto v = src.ReadString();
      return v ? dst.WriteString(*v) : v.error();
    }
    case 0x03: {
      auto dr = src.ReadDocument();
      if (!dr) return dr.error();
      auto dw = dst.WriteDocument();
      if (!dw) return dw.error();
      // Only the opening happens here; Run copies the contents and writes the end.
      stack_.push_back({.dr = *dr, .dw = *dw});
      return nullptr;
    }
    case 0x04: {
      auto ar = src.ReadArray();
      if (!ar) return ar.error();
      auto aw = dst.WriteArray();
      if (!aw) return aw.error();
      stack_.push_back({.ar = *ar, .aw = *aw});
      return nullptr;
    }
    case 0x05: {
      auto v = src.ReadBinary();
      return v ? dst.WriteBinaryWithSubtype(v->data, v->subtype) : v.error();
    }
    // Undefined, null, min key and max key carry no data, but the read is still made so that the
    // source moves past the value and can report an error.
    case 0x06: {
      base::Error err = src.ReadUndefined();
      return err ? err : dst.WriteUndefined();
    }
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
    case 0x0A: {
      base::Error err = src.ReadNull();
      return err ? err : dst.WriteNull();
    }
    case 0x0B: {
      auto v = src.ReadRegex();
      return v ? dst.WriteRegex(v->pattern, v->options) : v.error();
    }
    case 0x0C: {
      auto v = src.ReadDBPointer();
      return v ? dst.WriteDBPointer(v->ns, v->oid) : v.error();
    }
    case 0x0D: {
      auto v = src.ReadJavascript();
      return v ? dst.WriteJavascript(*v) : v.error();
    }
    case 0x0E: {
      auto v = src.ReadSymbol();
      return v ? dst.WriteSymbol(*v) : v.error();
    }
    // The code string is written whole, while the scope becomes a document level that Run fills
    // and closes like any other.
    case 0x0F: {
      auto v = src.ReadCodeWithScope();
      if (!v) return v.error();
      auto dw = dst.WriteCodeWithScope(v->code);
      if (!dw) return dw.error();
      stack_.push_back({.dr = v->scope, .dw = *dw});
      return nullptr;
    }
    case 0x10: {
      auto v = src.ReadInt32();
      return v ? dst.WriteInt32(*v) : v.error();
    }
    case 0x11: {
      auto v = src.ReadTimestamp();
      return v ? dst.WriteTimestamp(v->t, v->i) : v.error();
    }
    case 0x12: {
      auto v = src.ReadInt64();
      return v ? dst.WriteInt64(*v) : v.error();
    }
    case 0x13: {
      auto v = src.ReadDecimal128();
      return v ? dst.WriteDecimal128(*v) : v.error();
    }
    case 0x7F: {
      base::Error err = src.ReadMaxKey();
      return err ? err : dst.WriteMaxKey();
    }
    case 0xFF: {
      base::Error err = src.ReadMinKey();
      return err ? err : dst.WriteMinKey();
    }
    // A code outside the list has no read and write pair, so the copy fails instead of skipping
    // the value.
    default:
      return base::New(fmt::format("Cannot copy unknown BSON type {}", t.String()));
  }
}

// Stands vr on the one value of type t whose bytes are src and copies it into dst.
base::Error CopyValueWithReader(valueReader& vr, ValueWriter& dst, bsontype::Type t,
                                std::span<const uint8_t> src) {
  // src has neither type code nor key in front of the value, so the type is supplied by
  // pushElement, after reset has replaced the state of the reader's previous use.
  vr.reset(src);
  vr.pushElement(t);
  return Walk().Value(dst, vr);
}

}  // namespace

base::Error Copier::CopyValue(ValueWriter& dst, ValueReader& src) const {
  return Walk().Value(dst, src);
}

// Opens both sides itself without looking at src.Type(), so whatever ReadDocument accepts is
// copied as a document. Run writes the closing end.
base::Error Copier::CopyDocument(ValueWriter& dst, ValueReader& src) const {
  auto dr = src.ReadDocument();
  if (!dr) return dr.error();
  auto dw = dst.WriteDocument();
  if (!dw) return dw.error();
  return Walk().Rest({.dr = *dr, .dw = *dw});
}

// Raw document layout: int32 total length (itself included), elements of type code, key, 0x00
// and value bytes, then 0x00 as the last declared byte.
base::Error copyBytesToValueWriter(std::span<const uint8_t> src,
                                   const writeElementFn& write_element) {
  // Too few bytes and a negative stored length both end up below zero and share one error, which
  // prints the size of src and not the stored number.
  const int32_t length = src.size() >= 4 ? static_cast<int32_t>(base::LoadLE32(src.data())) : -1;
  if (length < 0) {
    return base::New(
        fmt::format("couldn't read length from src, not enough bytes. length={}", src.size()));
  }
  // A length that does not even cover itself; the same text as the current library.
  if (length < 4) {
    return base::New(fmt::format(
        "invalid document length: length={} is shorter than the length field itself", length));
  }
  // The cast is sound because negative lengths have already returned. Bytes of src after the
  // declared length are allowed and ignored.
  if (static_cast<size_t>(length) > src.size()) {
    return base::New(fmt::format(
        "length read exceeds number of bytes available. length={} bytes={}", length, src.size()));
  }
  // {a: 1} with an int32 takes 12 bytes: 4 of length, type 0x10, "a" and 0x00, 4 of value, and the
  // final 0x00. rem starts with the last 8 of them.
  std::span<const uint8_t> rem = src.subspan(4, static_cast<size_t>(length) - 4);
  // One pooled reader for the whole walk, taken when the first value needs it.
  std::optional<base::Lease<valueReader>> reader;
  while (true) {
    // The declared bytes ran out before a terminating 0x00, as with a declared length of exactly
    // 4.
    if (rem.empty()) return ErrEOF;
    const bsontype::Type t{rem[0]};
    rem = rem.subspan(1);
    if (t.code == 0x00) {
      if (rem.empty()) return nullptr;
      return base::New(fmt::format(
          "document end byte found before end of document. remaining bytes={}", ByteList(rem)));
    }
    // An empty rem is kept away from memchr, whose pointer must be valid even for a zero size.
    const void* zero = rem.empty() ? nullptr : std::memchr(rem.data(), 0, rem.size());
    if (zero == nullptr) {
      return base::New(fmt::format("invalid key found. remaining bytes={}", ByteList(rem)));
    }
    const auto key_size = static_cast<size_t>(static_cast<const uint8_t*>(zero) - rem.data());
    // The key is a view into src, not a copy, so it is good only while src's bytes live.
    const std::string_view key(reinterpret_cast<const char*>(rem.data()), key_size);
    rem = rem.subspan(key_size + 1);
    // The destination element is started before the value is checked, so a truncated value leaves
    // an element begun in dst.
    auto vw = write_element(key);
    if (!vw) return vw.error();
    auto value = bsoncore::ReadValue(rem, t);
    if (!value.ok) {
      return base::New(fmt::format("not enough bytes available to read type. bytes={} type={}",
                                   rem.size(), t.String()));
    }
    ValueWriter& dst = **vw;
    // A destination that takes raw bytes gets the value as it stands, with no decoding; others
    // have it read and written value by value.
    if (auto* bw = dynamic_cast<BytesWriter*>(&dst)) {
      if (base::Error err = bw->WriteValueBytes(t, value.value.data)) return err;
    } else {
      if (!reader) reader.emplace(vrPool());
      if (base::Error err = CopyValueWithReader(**reader, dst, t, value.value.data)) return err;
    }
    rem = value.rest;
  }
}

base::Error Copier::CopyBytesToDocumentWriter(DocumentWriter& dst,
                                              std::span<const uint8_t> src) const {
  return copyBytesToValueWriter(
      src, [&dst](std::string_view key) { return dst.WriteDocumentElement(key); });
}

// The source keys are dropped, so the order of the elements alone decides their positions in the
// array.
base::Error Copier::CopyBytesToArrayWriter(ArrayWriter& dst, std::span<const uint8_t> src) const {
  return copyBytesToValueWriter(src, [&dst](std::string_view) { return dst.WriteArrayElement(); });
}

base::Error Copier::CopyDocumentFromBytes(ValueWriter& dst, std::span<const uint8_t> src) const {
  auto dw = dst.WriteDocument();
  if (!dw) return dw.error();
  // The byte copy writes elements only, so opening and ending the document is left to this method;
  // on an error the end is not written.
  if (base::Error err = CopyBytesToDocumentWriter(**dw, src)) return err;
  return (*dw)->WriteDocumentEnd();
}

base::Error Copier::CopyArrayFromBytes(ValueWriter& dst, std::span<const uint8_t> src) const {
  auto aw = dst.WriteArray();
  if (!aw) return aw.error();
  if (base::Error err = CopyBytesToArrayWriter(**aw, src)) return err;
  return (*aw)->WriteArrayEnd();
}

// src must be the value's bytes alone, without type code or key.
base::Error Copier::CopyValueFromBytes(ValueWriter& dst, bsontype::Type t,
                                       std::span<const uint8_t> src) const {
  if (auto* bw = dynamic_cast<BytesWriter*>(&dst)) return bw->WriteValueBytes(t, src);
  base::Lease<valueReader> vr(vrPool());
  return CopyValueWithReader(*vr, dst, t, src);
}

base::Error Copier::AppendDocumentBytes(std::vector<uint8_t>& dst, ValueReader& src) const {
  if (auto* br = dynamic_cast<BytesReader*>(&src)) {
    auto t = br->ReadValueBytes(dst);
    return t ? nullptr : t.error();
  }
  WriterLease vw;
  // The writer takes over dst's buffer and appends to it, which keeps the bytes already there.
  vw->reset(std::move(dst));
  base::Error err = CopyDocument(*vw, src);
  // Done on failure as well, since dst was moved from; the caller then gets its buffer back,
  // possibly with part of the document added.
  dst = vw->TakeBytes();
  return err;
}

base::Error Copier::AppendArrayBytes(std::vector<uint8_t>& dst, ValueReader& src) const {
  if (auto* br = dynamic_cast<BytesReader*>(&src)) {
    auto t = br->ReadValueBytes(dst);
    return t ? nullptr : t.error();
  }
  // A top-level binary writer takes documents only; an array's bytes are a document whose keys
  // are the indexes, so the array is written as one.
  WriterLease vw;
  vw->reset(std::move(dst));
  base::Error err;
  // The chain keeps the error instead of returning it, so that every outcome reaches TakeBytes
  // below.
  if (auto ar = src.ReadArray(); !ar) {
    err = ar.error();
  } else if (auto dw = vw->WriteDocument(); !dw) {
    err = dw.error();
  } else {
    // Pairing an array reader with a document writer makes Run number the keys: [7, 8] is written
    // as {"0": 7, "1": 8}.
    err = Walk().Rest({.ar = *ar, .dw = *dw});
  }
  dst = vw->TakeBytes();
  return err;
}

base::Result<bsontype::Type> Copier::AppendValueBytes(std::vector<uint8_t>& dst,
                                                      ValueReader& src) const {
  if (auto* br = dynamic_cast<BytesReader*>(&src)) return br->ReadValueBytes(dst);
  WriterLease vw;
  // Starts from an empty scratch buffer and not from dst, because the type code and key in front
  // have to be cut off. dst therefore stays unchanged if this route fails.
  vw->reset({});
  vw->push(mode::mElement);  // the empty key
  if (base::Error err = CopyValue(*vw, src)) return base::Unexpected(err);
  // The type code, the empty key's 0x00, then the value.
  const std::span<const uint8_t> written = vw->Bytes();
  // Guards both the two-byte skip and the read of written[0].
  if (written.size() < 2) return base::Unexpected(base::New("copied value wrote no bytes"));
  dst.insert(dst.end(), written.begin() + 2, written.end());
  return bsontype::Type{written[0]};
}

base::Result<std::vector<uint8_t>> Copier::CopyDocumentToBytes(ValueReader& src) const {
  std::vector<uint8_t> out;
  if (base::Error err = AppendDocumentBytes(out, src)) return base::Unexpected(err);
  return out;
}

// The type is returned beside the bytes because the bytes alone do not tell it.
base::Result<std::pair<bsontype::Type, std::vector<uint8_t>>> Copier::CopyValueToBytes(
    ValueReader& src) const {
  std::vector<uint8_t> out;
  auto t = AppendValueBytes(out, src);
  if (!t) return base::Unexpected(t.error());
  return std::pair{*t, std::move(out)};
}

size_t IdleCopierReadersForTest() { return vrPool().IdleForTest(); }
size_t IdleCopierWritersForTest() { return vwPool().IdleForTest(); }

}  // namespace legacybson::bsonrw
