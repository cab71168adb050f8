#include "quarro-driver/quarro/marshal.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/bytes.h"
#include "base/format.h"
#include "base/reflect/describe.h"
#include "quarro-driver/bson/decoder.h"
#include "quarro-driver/bson/value_reader.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/element.h"
#include "quarro-driver/bsoncore/read.h"
#include "quarro-driver/bsoncore/value.h"
#include "quarro-driver/internal/codecutil/codecutil.h"
#include "quarro-driver/quarro/decoder.h"
#include "quarro-driver/quarro/errors.h"

namespace quarro {

TANDRY_DEFINE_NAMED(Pipeline, "quarro.Pipeline")

namespace {

namespace bc = quarro::bsoncore;
namespace reflect = base::reflect;

// The holder an existing _id is decoded into.
struct idHolder {
  bson::Value ID;
};
TANDRY_RECORD(idHolder, "quarro.idHolder", TANDRY_FIELD(ID, "bson:\"_id\""));

const std::shared_ptr<const bson::Registry>& orDefault(
    const std::shared_ptr<const bson::Registry>& registry) {
  return registry ? registry : bson::DefaultRegistry();
}

// What a dynamic value holds, so that the forms below see the caller's own type; a dynamic value
// holding nothing becomes the invalid handle (absent).
reflect::Value unwrap(const reflect::Value& val) {
  if (const bson::Value* dynamic = val.As<bson::Value>()) {
    return dynamic->IsEmpty() ? reflect::Value() : val.Elem();
  }
  return val;
}

// Raw bytes are copied into a message as they are, so their framing must hold before anything
// trusts their length prefix: the prefix equals the bytes given (at least 5) and the last byte is
// the terminator. Constant time: the elements are not walked.
base::Error checkFraming(std::span<const uint8_t> b, std::string_view what) {
  if (b.size() < 5) {
    return base::Errorf("malformed %s: %d bytes are too few", std::string(what),
                        static_cast<int>(b.size()));
  }
  const int32_t len = static_cast<int32_t>(base::LoadLE32(b.data()));
  if (len < 0 || static_cast<size_t>(len) != b.size()) {
    return base::Errorf("malformed %s: length prefix %d does not match its %d bytes",
                        std::string(what), len, static_cast<int>(b.size()));
  }
  if (b.back() != 0) {
    return base::Errorf("malformed %s: it does not end in a zero byte", std::string(what));
  }
  return nullptr;
}

// The elements of doc keyed "_id" in any letter case (the keys the holder's record decoder takes
// for its one field): how many, the first one's bytes, and whether one is keyed exactly "_id".
// False when an element cannot be read: the caller then decodes the whole document and its
// reader reports what is wrong.
struct IDElements {
  std::span<const uint8_t> first;
  size_t count = 0;
  bool exact = false;
};

bool isIDKey(const uint8_t* key, size_t len) {
  return len == 3 && key[0] == '_' && (key[1] | 0x20) == 'i' && (key[2] | 0x20) == 'd';
}

// Whether bytes hold "_id" in any letter case followed by a zero byte anywhere: where no element
// key can be one.
bool mayHoldIDKey(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  const uint8_t* const end = p + bytes.size();
  while (p + 4 <= end) {
    const void* u = std::memchr(p, '_', static_cast<size_t>(end - p - 3));
    if (u == nullptr) return false;
    p = static_cast<const uint8_t*>(u);
    if (isIDKey(p, 3) && p[3] == 0) return true;
    ++p;
  }
  return false;
}

bool idElements(std::span<const uint8_t> doc, bool validated, IDElements& out) {
  const size_t end = doc.size() - 1;  // the terminator; the framing was checked
  // A document known to read back whose first key is "_id" and that holds no other such key.
  if (validated && doc.size() > 9 && isIDKey(doc.data() + 5, 3) && doc[6] == 'i' && doc[7] == 'd' &&
      doc[8] == 0) {
    if (auto len = bc::ValueLength(doc.subspan(9, end - 9), static_cast<bc::Type>(doc[4]))) {
      const size_t next = 9 + *len;
      if (next <= end && !mayHoldIDKey(doc.subspan(next, end - next))) {
        out.first = doc.subspan(4, next - 4);
        out.count = 1;
        out.exact = true;
        return true;
      }
    }
  }
  size_t at = 4;
  while (at < end) {
    const auto type = static_cast<bc::Type>(doc[at]);
    size_t key_end = at + 1;
    while (key_end < end && doc[key_end] != 0) ++key_end;
    if (key_end >= end) return false;
    const size_t key_len = key_end - at - 1;
    const size_t value_at = key_end + 1;
    const std::optional<size_t> len = bc::ValueLength(doc.subspan(value_at, end - value_at), type);
    if (!len) return false;
    const size_t next = value_at + *len;
    const uint8_t* key = doc.data() + at + 1;
    if (isIDKey(key, key_len)) {
      if (out.count == 0) out.first = doc.subspan(at, next - at);
      ++out.count;
      out.exact = out.exact || (key[1] == 'i' && key[2] == 'd');
    }
    at = next;
  }
  return at == end;
}

// The value of the element as the default registry decodes it into a dynamic value, for the
// types whose decoding no switch changes; nullopt for any other, and for a value that does not
// read back. The element's extent was measured (ValueLength), which says nothing of what a string
// holds: a declared length of 0 or a missing terminator fits the extent and fails the read. Only
// the checked accessors are used, so such a value goes to the decoder, which names the fault.
std::optional<bson::Value> plainID(std::span<const uint8_t> element) {
  const bc::Value v = bc::Element(element).Value();
  switch (v.type) {
    case bc::TypeObjectID:
      if (auto oid = v.ObjectIDOK()) return bson::Value(bson::ObjectID(*oid));
      return std::nullopt;
    case bc::TypeInt32:
      if (auto i = v.Int32OK()) return bson::Value(*i);
      return std::nullopt;
    case bc::TypeInt64:
      if (auto i = v.Int64OK()) return bson::Value(*i);
      return std::nullopt;
    case bc::TypeString:
      if (auto s = v.StringValueOK()) return bson::Value(std::move(*s));
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// The bytes of the three raw document forms, when val is one of them.
std::optional<std::span<const uint8_t>> rawDocumentBytes(const reflect::Value& val) {
  if (const auto* raw = val.As<bson::Raw>()) return raw->bytes();
  if (const auto* doc = val.As<bc::Document>()) return doc->bytes();
  if (const auto* bytes = val.As<std::vector<uint8_t>>()) return std::span<const uint8_t>(*bytes);
  return std::nullopt;
}

std::optional<reflect::Value::Bound> hook(const reflect::Value& val, reflect::Method m) {
  return val.MethodOf(m, val.CanAddr());
}

base::Result<std::pair<bc::Type, std::vector<uint8_t>>> callValueMarshaler(
    const reflect::Value::Bound& bound) {
  auto fn = reinterpret_cast<reflect::MarshalBSONValueFn>(bound.fn);
  auto got = fn(bound.self);
  if (!got) return base::Unexpected(got.error());
  return std::pair{static_cast<bc::Type>(got->first), std::move(got->second)};
}

// Whether a document's first key is an output stage's.
bool isOutputStage(std::span<const uint8_t> doc) {
  auto first = bc::Document(doc).IndexErr(0);
  if (!first) return false;
  auto key = first->KeyErr();
  return key && (*key == "$out" || *key == "$merge");
}

bool lastIsOutputStage(std::span<const uint8_t> array) {
  auto values = bc::Array(array).Values();
  if (!values || values->empty()) return false;
  auto doc = values->back().DocumentOK();
  return doc && isOutputStage(doc->bytes());
}

bool isList(const reflect::Value& val) {
  return val.kind() == reflect::Kind::kSlice || val.kind() == reflect::Kind::kArray;
}

using Checker = base::Error (*)(std::span<const uint8_t>);

}  // namespace

std::unique_ptr<bson::Encoder> getEncoder(bson::ByteSink& w, const options::BSONOptions* opts,
                                          const std::shared_ptr<const bson::Registry>& registry) {
  auto enc = std::make_unique<bson::Encoder>(bson::NewDocumentWriter(w));
  if (opts != nullptr) {
    if (opts->ErrorOnInlineDuplicates) enc->ErrorOnInlineDuplicates();
    if (opts->IntMinSize) enc->IntMinSize();
    if (opts->NilByteSliceAsEmpty) enc->NilByteSliceAsEmpty();
    if (opts->NilMapAsEmpty) enc->NilMapAsEmpty();
    if (opts->NilSliceAsEmpty) enc->NilSliceAsEmpty();
    if (opts->OmitZeroStruct) enc->OmitZeroStruct();
    if (opts->OmitEmpty) enc->OmitEmpty();
    if (opts->StringifyMapKeysWithFmt) enc->StringifyMapKeysWithFmt();
    if (opts->UseJSONStructTags) enc->UseJSONStructTags();
  }
  if (registry) enc->SetRegistry(registry);
  return enc;
}

namespace {

// A copy of raw document bytes with `room` bytes of capacity past them.
std::vector<uint8_t> copyWithRoom(std::span<const uint8_t> raw, size_t room) {
  std::vector<uint8_t> out;
  out.reserve(raw.size() + room);
  out.assign(raw.begin(), raw.end());
  return out;
}

base::Result<std::vector<uint8_t>> marshalWithRoom(
    const reflect::Value& given, const options::BSONOptions* opts,
    const std::shared_ptr<const bson::Registry>& registry, size_t room) {
  const reflect::Value val = unwrap(given);
  if (!val.IsValid()) return base::Unexpected(ErrNilDocument);
  // A plain byte list is a document already.
  bson::Raw as_raw;
  reflect::Value target = val;
  if (const auto* bytes = val.As<std::vector<uint8_t>>()) {
    // Bytes that pass both checks are copied as they are, as their Raw would be below; others go
    // the Raw's way, which reports what is wrong.
    const std::span<const uint8_t> raw(*bytes);
    if (!checkFraming(raw, "document") && !bc::Document(raw).Validate()) {
      return copyWithRoom(raw, room);
    }
    as_raw = bson::Raw(*bytes);
    target = reflect::Value::OfConst(as_raw);
  }
  auto fail = [&](base::Error err) {
    auto me = std::make_shared<MarshalError>();
    me->value_type = target.type()->name;
    me->err = std::move(err);
    return base::Unexpected(base::Error(std::shared_ptr<const base::ErrorImpl>(std::move(me))));
  };
  if (auto raw = rawDocumentBytes(target)) {
    if (base::Error err = checkFraming(*raw, "document")) return fail(err);
    // The raw codec copies the top-level elements value by value, which for elements that read
    // back gives the same bytes: those are copied at once. Anything else goes through the codec,
    // which reports what is wrong.
    if (!bc::Document(*raw).Validate()) return copyWithRoom(*raw, room);
  }
  bson::SliceWriter sink;
  auto enc = getEncoder(sink, opts, orDefault(registry));
  if (base::Error err = enc->Encode(target)) return fail(err);
  return std::move(sink.buf);
}

}  // namespace

base::Result<std::vector<uint8_t>> marshal(const reflect::Value& given,
                                           const options::BSONOptions* opts,
                                           const std::shared_ptr<const bson::Registry>& registry) {
  return marshalWithRoom(given, opts, registry, 0);
}

base::Result<std::vector<uint8_t>> marshalCommand(
    const reflect::Value& given, const options::BSONOptions* opts,
    const std::shared_ptr<const bson::Registry>& registry) {
  return marshalWithRoom(given, opts, registry, kCommandFieldsRoom);
}

std::optional<std::vector<std::span<const uint8_t>>> viewRawDocuments(
    std::span<const reflect::Value> vals) {
  std::vector<std::span<const uint8_t>> views;
  views.reserve(vals.size());
  std::vector<bc::Document> docs;
  docs.reserve(vals.size());
  for (const reflect::Value& v : vals) {
    const reflect::Value val = unwrap(v);
    auto raw = val.IsValid() ? rawDocumentBytes(val) : std::nullopt;
    if (!raw || checkFraming(*raw, "document")) return std::nullopt;
    views.push_back(*raw);
    docs.emplace_back(*raw);
  }
  // The raw codec copies the top-level elements value by value, which for elements that read
  // back gives the same bytes.
  if (bc::Document::ValidateAll(docs)) return std::nullopt;
  return views;
}

base::Result<std::vector<std::vector<uint8_t>>> marshalDocuments(
    std::span<const reflect::Value> vals, const options::BSONOptions* opts,
    const std::shared_ptr<const bson::Registry>& registry) {
  std::vector<std::vector<uint8_t>> out;
  out.reserve(vals.size());
  if (auto views = viewRawDocuments(vals)) {
    for (std::span<const uint8_t> d : *views) out.emplace_back(d.begin(), d.end());
    return out;
  }
  for (const reflect::Value& v : vals) {
    auto doc = marshal(v, opts, registry);
    if (!doc) return base::Unexpected(doc.error());
    out.push_back(std::move(*doc));
  }
  return out;
}

namespace {

// The _id of a framed document as the holder's record decodes it; nullopt when it has none.
base::Result<std::optional<bson::Value>> existingID(
    std::span<const uint8_t> doc, const options::BSONOptions* opts,
    const std::shared_ptr<const bson::Registry>& registry, bool validated) {
  const auto& reg = orDefault(registry);
  IDElements ids;
  const bool readable = idElements(doc, validated, ids);
  bool present = ids.exact;
  if (!readable) {
    auto existing = bc::Document(doc).LookupErr("_id");
    if (!existing && !base::Is(existing.error(), bc::ErrElementNotFound)) {
      return base::Unexpected(existing.error());
    }
    present = existing.has_value();
  }
  if (!present) return std::optional<bson::Value>();
  // Only the elements that can land in the holder's one field are decoded, not every other.
  std::vector<uint8_t> single;
  std::span<const uint8_t> source = doc;
  if (readable && ids.count == 1) {
    if (!registry || registry == bson::DefaultRegistry()) {
      if (std::optional<bson::Value> plain = plainID(ids.first)) return plain;
    }
    const int32_t start = bc::AppendDocumentStart(single);
    single.insert(single.end(), ids.first.begin(), ids.first.end());
    if (!bc::AppendDocumentEnd(single, start)) source = single;
  }
  auto dec = getDecoder(source, opts, reg);
  idHolder holder;
  if (base::Error err = dec->Decode(reflect::Value::Of(holder))) {
    return base::Unexpected(base::Errorf("error unmarshaling BSON document: %w", err));
  }
  return std::optional<bson::Value>(std::move(holder.ID));
}

// A copy of a framed document with the _id id in front: the type byte, "_id" and its
// terminator, and the 12 bytes of the identifier, then the old elements.
std::vector<uint8_t> withID(std::span<const uint8_t> doc, bson::ObjectID id) {
  std::vector<uint8_t> out;
  out.reserve(doc.size() + 17);
  out.resize(4);
  bc::AppendObjectIDElement(out, "_id", id);
  out.insert(out.end(), doc.begin() + 4, doc.end());
  base::StoreLE32(out.data(), static_cast<uint32_t>(out.size()));
  return out;
}

}  // namespace

base::Result<EnsuredIDView> ensureIDView(std::span<const uint8_t> doc, bson::ObjectID id,
                                         const options::BSONOptions* opts,
                                         const std::shared_ptr<const bson::Registry>& registry,
                                         bool validated) {
  if (base::Error err = checkFraming(doc, "document")) return base::Unexpected(err);
  auto existing = existingID(doc, opts, registry, validated);
  if (!existing) return base::Unexpected(existing.error());
  if (*existing) return EnsuredIDView{{}, std::move(**existing)};
  if (id == bson::NilObjectID) id = bson::NewObjectID();
  return EnsuredIDView{withID(doc, id), bson::Value(id)};
}

namespace {

// What one range of an insert's documents came to.
struct InsertRange {
  bool raw = true;              // every value a raw document that passed the checks
  size_t failed = SIZE_MAX;     // the first document whose _id could not be decoded
  base::Error err;              // and why
  std::vector<size_t> missing;  // the documents without an _id, in order
};

// viewInsertDocuments over the values [begin, end): each document's view and _id (left empty
// where it has none) into documents and ids at its position. The documents are taken a chunk at
// a time, small enough to stay in the first-level cache between the check and the search for
// each one's _id. Stops at the first value that is not a raw document passing the checks.
void prepareInsertRange(std::span<const reflect::Value> vals, size_t begin, size_t end,
                        const options::BSONOptions* opts,
                        const std::shared_ptr<const bson::Registry>& registry,
                        std::span<std::span<const uint8_t>> documents, std::span<bson::Value> ids,
                        InsertRange& out) {
  constexpr size_t kChunkDocuments = 32;
  constexpr size_t kChunkBytes = size_t{32} << 10;
  std::vector<bc::Document> chunk;
  chunk.reserve(kChunkDocuments);
  for (size_t i = begin; i < end;) {
    const size_t first = i;
    chunk.clear();
    for (size_t bytes = 0; i < end && chunk.size() < kChunkDocuments && bytes < kChunkBytes; ++i) {
      const reflect::Value val = unwrap(vals[i]);
      auto raw = val.IsValid() ? rawDocumentBytes(val) : std::nullopt;
      if (!raw || checkFraming(*raw, "document")) {
        out.raw = false;
        return;
      }
      chunk.emplace_back(*raw);
      bytes += raw->size();
    }
    // Documents mostly lie back to back (a decoded reply, a batch built in one buffer): the
    // bytes after this chunk are asked for now, every line, so that the next chunk is in cache
    // by the time its walk begins. A hint only; it reads nothing that is not there.
    if (i < end) {
      const std::span<const uint8_t> last = chunk.back().bytes();
      const auto after = reinterpret_cast<uintptr_t>(last.data() + last.size());
      for (size_t off = 0; off < kChunkBytes; off += 64) {
        __builtin_prefetch(reinterpret_cast<const void*>(after + off));
      }
    }
    // The raw codec copies the top-level elements value by value, which for elements that read
    // back gives the same bytes.
    if (bc::Document::ValidateAll(chunk)) {
      out.raw = false;
      return;
    }
    // Past a document whose _id cannot be read only the checks go on: a later document that
    // fails them sends the whole batch through the codec instead.
    if (out.err) continue;
    for (size_t k = 0; k < chunk.size(); ++k) {
      const size_t at = first + k;
      auto id = existingID(chunk[k].bytes(), opts, registry, /*validated=*/true);
      if (!id) {
        out.failed = at;
        out.err = id.error();
        break;
      }
      documents[at] = chunk[k].bytes();
      if (*id) {
        ids[at] = std::move(**id);
      } else {
        out.missing.push_back(at);
      }
    }
  }
}

}  // namespace

std::optional<InsertDocuments> viewInsertDocuments(
    std::span<const reflect::Value> vals, const options::BSONOptions* opts,
    const std::shared_ptr<const bson::Registry>& registry) {
  const size_t n = vals.size();
  InsertDocuments out;
  out.documents.resize(n);
  out.ids.resize(n);
  // A large batch is prepared on a few threads, which take ranges of documents in turn (so a
  // thread the machine runs late leaves its share to the others).
  constexpr size_t kPerRange = 1024;
  constexpr size_t kPerThread = 4096;
  const size_t hw = std::max<size_t>(1, std::thread::hardware_concurrency());
  const size_t threads = std::clamp<size_t>(std::min<size_t>(hw, n / kPerThread), 1, 4);
  std::vector<InsertRange> ranges((n + kPerRange - 1) / kPerRange);
  std::atomic<size_t> next{0};
  std::atomic<bool> refused{false};  // some range is not raw: the others need not go on
  auto run = [&] {
    for (size_t r = next++; r < ranges.size() && !refused.load(std::memory_order_relaxed);
         r = next++) {
      const size_t begin = r * kPerRange;
      prepareInsertRange(vals, begin, std::min(n, begin + kPerRange), opts, registry, out.documents,
                         out.ids, ranges[r]);
      if (!ranges[r].raw) refused.store(true, std::memory_order_relaxed);
    }
  };
  {
    std::vector<std::jthread> workers;
    workers.reserve(threads - 1);
    for (size_t t = 1; t < threads; ++t) {
      try {
        workers.emplace_back(run);
      } catch (const std::system_error&) {
        break;  // the threads already running, and this one, take every range
      }
    }
    run();
  }
  for (const InsertRange& r : ranges) {
    if (!r.raw) return std::nullopt;
  }
  size_t stop = n;
  for (InsertRange& r : ranges) {
    if (r.err) {
      stop = r.failed;
      out.err = std::move(r.err);
      break;
    }
  }
  out.documents.resize(stop);
  out.ids.resize(stop);
  // Fresh ObjectIDs only now, in document order, so that a batch that goes through the codec
  // after all has taken none.
  for (const InsertRange& r : ranges) {
    for (size_t at : r.missing) {
      if (at >= stop) break;
      const bson::ObjectID id = bson::NewObjectID();
      out.storage.push_back(withID(out.documents[at], id));
      out.documents[at] = out.storage.back();
      out.ids[at] = bson::Value(id);
    }
  }
  return out;
}

base::Result<EnsuredID> ensureID(std::vector<uint8_t> doc, bson::ObjectID id,
                                 const options::BSONOptions* opts,
                                 const std::shared_ptr<const bson::Registry>& registry) {
  auto got = ensureIDView(doc, id, opts, registry);
  if (!got) return base::Unexpected(got.error());
  if (got->added.empty()) return EnsuredID{std::move(doc), std::move(got->id)};
  return EnsuredID{std::move(got->added), std::move(got->id)};
}

base::Error ensureDollarKey(std::span<const uint8_t> doc) {
  auto first = bc::Document(doc).IndexErr(0);
  auto key = first ? first->KeyErr() : base::Result<std::string>();
  if (!first || !key) return base::New("update document must have at least one element");
  if (key->empty() || (*key)[0] != '$') {
    return base::New("update document must contain key beginning with '$'");
  }
  return nullptr;
}

base::Error ensureNoDollarKey(std::span<const uint8_t> doc) {
  auto first = bc::Document(doc).IndexErr(0);
  if (!first) return nullptr;
  auto key = first->KeyErr();
  if (key && !key->empty() && (*key)[0] == '$') {
    return base::New("replacement document cannot contain keys beginning with '$'");
  }
  return nullptr;
}

base::Result<MarshaledPipeline> marshalAggregatePipeline(
    const reflect::Value& given, const options::BSONOptions* opts,
    const std::shared_ptr<const bson::Registry>& registry) {
  const reflect::Value val = unwrap(given);
  // 1. The value's own BSON.
  if (auto bound = val.IsValid() ? hook(val, reflect::Method::kMarshalBSONValue) : std::nullopt) {
    auto got = callValueMarshaler(*bound);
    if (!got) return base::Unexpected(got.error());
    if (got->first != bc::TypeArray) {
      return base::Unexpected(base::Errorf("ValueMarshaler returned a %v, but was expecting %v",
                                           std::string(bc::String(got->first)),
                                           std::string(bc::String(bc::TypeArray))));
    }
    if (base::Error err = checkFraming(got->second, "array")) return base::Unexpected(err);
    const bool out = lastIsOutputStage(got->second);
    return MarshaledPipeline{std::move(got->second), out};
  }
  // 2. Only lists and fixed arrays.
  if (!isList(val)) {
    return base::Unexpected(
        base::Errorf("can only marshal slices and arrays into aggregation pipelines, but got %v",
                     std::string(reflect::KindName(val.kind()))));
  }
  // 3. One document is not a pipeline; an empty one is an empty pipeline.
  const auto* d = val.As<bson::D>();
  const auto raw = rawDocumentBytes(val);
  const bool single = d != nullptr || (raw && val.As<std::vector<uint8_t>>() == nullptr);
  if (single) {
    if ((d != nullptr && !d->empty()) || (d == nullptr && !raw->empty())) {
      return base::Unexpected(base::Errorf(
          "%s is not an allowed pipeline type as it represents a single document. Use bson.A or "
          "quarro.Pipeline instead",
          val.type()->name));
    }
    std::vector<uint8_t> empty;
    const int32_t at = bc::AppendArrayStart(empty);
    if (base::Error err = bc::AppendArrayEnd(empty, at)) return base::Unexpected(err);
    return MarshaledPipeline{std::move(empty), false};
  }
  // 4. A core array: checked, then taken as it is.
  if (const auto* array = val.As<bc::Array>()) {
    if (base::Error err = array->Validate()) return base::Unexpected(err);
    auto values = array->Values();
    if (!values) return base::Unexpected(values.error());
    std::vector<uint8_t> bytes(array->bytes().begin(), array->bytes().end());
    if (values->empty()) return MarshaledPipeline{std::move(bytes), false};
    auto last = values->back().DocumentOK();
    const bool out = last && isOutputStage(last->bytes());
    return MarshaledPipeline{std::move(bytes), out};
  }
  // 5. Any other list: each stage marshalled.
  MarshaledPipeline result;
  const int32_t at = bc::AppendArrayStart(result.array);
  const size_t n = val.Len();
  for (size_t i = 0; i < n; ++i) {
    auto stage = marshal(val.Index(i), opts, registry);
    if (!stage) return base::Unexpected(stage.error());
    if (i + 1 == n) result.hasOutputStage = isOutputStage(*stage);
    bc::AppendDocumentElement(result.array, std::to_string(i), *stage);
  }
  if (base::Error err = bc::AppendArrayEnd(result.array, at)) return base::Unexpected(err);
  return result;
}

base::Error marshalUpdateValue(const reflect::Value& given, const options::BSONOptions* opts,
                               const std::shared_ptr<const bson::Registry>& registry,
                               bool dollar_keys, bson::RawValue& out) {
  const Checker check = dollar_keys ? &ensureDollarKey : &ensureNoDollarKey;
  auto document = [&](std::vector<uint8_t> bytes) {
    out = bson::RawValue(bc::TypeEmbeddedDocument, bson::SharedBytes(std::move(bytes)));
    return check(out.Value());
  };
  const reflect::Value val = unwrap(given);
  // 1. Absent.
  if (!val.IsValid()) return ErrNilDocument;
  // 2. Raw forms, as they are (a Raw shares its buffer).
  if (auto raw = rawDocumentBytes(val)) {
    if (base::Error err = checkFraming(*raw, "document")) return err;
    if (const auto* r = val.As<bson::Raw>(); r != nullptr && r->buffer()) {
      out = bson::RawValue(bc::TypeEmbeddedDocument, bson::SharedBytes(r->buffer(), r->bytes()));
      return check(out.Value());
    }
    return document(std::vector<uint8_t>(raw->begin(), raw->end()));
  }
  // 3. An ordered document.
  if (val.As<bson::D>() != nullptr) {
    auto doc = marshal(val, opts, registry);
    if (!doc) return doc.error();
    return document(std::move(*doc));
  }
  // 4. The value's own document.
  if (auto bound = hook(val, reflect::Method::kMarshalBSON)) {
    auto fn = reinterpret_cast<reflect::MarshalBSONFn>(bound->fn);
    auto doc = fn(bound->self);
    if (!doc) return doc.error();
    return document(std::move(*doc));
  }
  // 5. The value's own BSON value: a document or an array, unchecked.
  if (auto bound = hook(val, reflect::Method::kMarshalBSONValue)) {
    auto got = callValueMarshaler(*bound);
    if (!got) return got.error();
    if (got->first != bc::TypeArray && got->first != bc::TypeEmbeddedDocument) {
      return base::Errorf("ValueMarshaler returned a %v, but was expecting %v or %v",
                          std::string(bc::String(got->first)),
                          std::string(bc::String(bc::TypeArray)),
                          std::string(bc::String(bc::TypeEmbeddedDocument)));
    }
    out = bson::RawValue(got->first, bson::SharedBytes(std::move(got->second)));
    return nullptr;
  }
  // 6. A list: an update pipeline, every stage checked.
  if (isList(val)) {
    std::vector<uint8_t> array;
    const int32_t at = bc::AppendArrayStart(array);
    for (size_t i = 0; i < val.Len(); ++i) {
      auto stage = marshal(val.Index(i), opts, registry);
      if (!stage) return stage.error();
      if (base::Error err = check(*stage)) return err;
      bc::AppendDocumentElement(array, std::to_string(i), *stage);
    }
    if (base::Error err = bc::AppendArrayEnd(array, at)) return err;
    out = bson::RawValue(bc::TypeArray, bson::SharedBytes(std::move(array)));
    return nullptr;
  }
  // 7. Anything else as a document.
  auto doc = marshal(val, opts, registry);
  if (!doc) return doc.error();
  return document(std::move(*doc));
}

base::Result<bson::RawValue> marshalValue(const reflect::Value& val,
                                          const options::BSONOptions* opts,
                                          const std::shared_ptr<const bson::Registry>& registry) {
  return codecutil::MarshalValue(
      val, [opts, &registry](bson::ByteSink& w) -> base::Result<std::unique_ptr<bson::Encoder>> {
        return getEncoder(w, opts, registry);
      });
}

}  // namespace quarro
