// Feeds arbitrary text to the Extended JSON scanner and parser. Nothing may crash, hang or trip the
// sanitizers; the tokens must not depend on how the stream cuts the text into reads; and a reader
// that walks every key and value the way the Extended JSON value reader does must finish within a
// number of calls proportional to the input's length, in relaxed and in canonical-only mode. Text
// read in place (a memory stream without a read limit) must give what the same text read in
// pieces gives: the same tokens, positions and errors, the same BSON and the same failures. Every
// value read is also handed to the wrapper conversion of its type, which must fail cleanly or
// succeed on whatever shape the parser produced. Last, the Extended JSON value reader itself copies
// the input into binary BSON (whatever it produces must be structurally valid BSON) and walks it
// skipping every element; both must end. The fast double conversion must agree with the general
// one. A document the default entry point reads is written back as canonical text, which must read
// back as BSON that writes the same text again. The direct road from text to a document's bytes
// must agree with the walk through the reader and a binary writer in everything it produces: bytes,
// error texts and the reader's state afterwards; so must the direct road without its fused reading
// of documents that lie whole in memory.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strconv.h"
#include "quarro-driver/bson/copier.h"
#include "quarro-driver/bson/extjson.h"
#include "quarro-driver/bson/extjson_parser.h"
#include "quarro-driver/bson/extjson_reader.h"
#include "quarro-driver/bson/extjson_scanner.h"
#include "quarro-driver/bson/extjson_wrappers.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bson/value_reader.h"
#include "quarro-driver/bson/value_writer.h"
#include "quarro-driver/bsoncore/document.h"

namespace {

using quarro::bson::ExtJSONObject;
using quarro::bson::ExtJSONParser;
using quarro::bson::ExtJSONValue;
using quarro::bson::JsonScanner;
using quarro::bson::JsonToken;
using quarro::bson::JsonTokenType;
using quarro::bson::MemoryByteStream;
using quarro::bson::Type;

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Tokens {
  std::vector<JsonToken> tokens;
  bool failed = false;
  std::string error;
};

Tokens ScanAll(std::span<const uint8_t> data, size_t chunk) {
  MemoryByteStream in(data, chunk);
  JsonScanner js(in);
  Tokens out;
  // Every token but the last consumes at least one byte.
  for (size_t i = 0; i <= data.size() + 1; ++i) {
    auto tok = js.NextToken();
    if (!tok) {
      out.failed = true;
      out.error = tok.error().Message();
      return out;
    }
    Check(tok->p >= 0 && tok->p < static_cast<int64_t>(JsonScanner::kBufferCapacity));
    out.tokens.push_back(*tok);
    if (tok->t == JsonTokenType::kEOF) return out;
  }
  std::abort();  // no end of input
}

void CheckValue(const ExtJSONValue& v, int depth) {
  Check(depth < 1000);
  if (const ExtJSONObject* obj = v.ObjectOrNull()) {
    Check(obj->keys.size() == obj->values.size());
    for (const ExtJSONValue& inner : obj->values) CheckValue(inner, depth + 1);
  }
}

// The conversion the value reader applies to a value of type t; only crashes matter here.
void Convert(Type t, const ExtJSONValue& v) {
  namespace qb = quarro::bson;
  switch (quarro::bsoncore::Byte(t)) {
    case 0x01:
      (void)qb::ParseDouble(v);
      break;
    case 0x05:
      (void)qb::ParseBinary(v);
      break;
    case 0x06:
      (void)qb::ParseUndefined(v);
      break;
    case 0x07:
      (void)qb::ParseObjectID(v);
      break;
    case 0x09:
      (void)qb::ParseDateTime(v);
      break;
    case 0x0B:
      (void)qb::ParseRegex(v);
      break;
    case 0x0C:
      (void)qb::ParseDBPointer(v);
      break;
    case 0x0D:
    case 0x0F:
      (void)qb::ParseJavascript(v);
      break;
    case 0x0E:
      (void)qb::ParseSymbol(v);
      break;
    case 0x10:
      (void)qb::ParseInt32(v);
      break;
    case 0x11:
      (void)qb::ParseTimestamp(v);
      break;
    case 0x12:
      (void)qb::ParseInt64(v);
      break;
    case 0x13:
      (void)qb::ParseDecimal128(v);
      break;
    case 0x7F:
      (void)qb::ParseMinMaxKey(v, "max");
      break;
    case 0xFF:
      (void)qb::ParseMinMaxKey(v, "min");
      break;
    default:
      break;
  }
}

// Walks values the way the value reader does, counting parser calls against a budget.
class Walker {
 public:
  Walker(ExtJSONParser& p, int64_t budget) : p_(p), budget_(budget) {}

  bool Value(Type t) {
    if (!Spend()) return false;
    if (t == quarro::bson::TypeEmbeddedDocument) return Document();
    if (t == quarro::bson::TypeArray) {
      for (;;) {
        if (!Spend()) return false;
        auto et = p_.PeekType();
        if (!et) return base::Is(et.error(), quarro::bson::ErrEOA);
        if (!Value(*et)) return false;
      }
    }
    auto v = p_.ReadValue(t);
    if (!v) return false;
    CheckValue(*v, 0);
    Convert(t, *v);
    if (t == quarro::bson::TypeCodeWithScope) {
      Document();
      (void)p_.PeekType();
    }
    return true;
  }

  bool Document() {
    for (;;) {
      if (!Spend()) return false;
      auto kt = p_.ReadKey();
      if (!kt) return base::Is(kt.error(), quarro::bson::ErrEOD);
      if (!Value(kt->type)) return false;
    }
  }

 private:
  bool Spend() {
    Check(--budget_ >= 0);  // the parser stopped making progress
    return true;
  }

  ExtJSONParser& p_;
  int64_t budget_;
};

// Copies up to a few top-level documents into binary BSON through the value reader; the outcome
// as text (each document's bytes, then the message that ended the copy).
std::string CopyThroughReader(std::span<const uint8_t> input, size_t chunk, bool canonical_only) {
  MemoryByteStream in(input, chunk);
  auto vr = quarro::bson::NewExtJSONValueReader(in, canonical_only);
  if (!vr) return "no reader: " + vr.error().Message();
  std::string outcome;
  for (int i = 0; i < 4; ++i) {
    auto doc = quarro::bson::CopyDocumentToBytes(**vr);
    if (!doc) return outcome + "error: " + doc.error().Message();
    Check(!quarro::bsoncore::Document(*doc).Validate());
    outcome.append(doc->begin(), doc->end());
  }
  return outcome;
}

// The value-by-value walk into a binary value writer over dst: what AppendDocumentBytes did for
// an Extended JSON reader before it took the direct road, kept as the reference.
base::Error AppendByWalk(std::vector<uint8_t>& dst, quarro::bson::ValueReader& src) {
  quarro::bson::PooledValueWriter vw = quarro::bson::GetValueWriter();
  vw->ResetToAppend(std::move(dst));
  base::Error err = quarro::bson::CopyDocument(*vw, src);
  dst = vw->TakeBytes();
  return err;
}

// The direct road (AppendDocumentBytes on an Extended JSON reader) and the walk, over the same
// text, call after call: the same error texts, the same bytes (what a failure leaves included)
// and the same reader state after each call, so the calls after a failure agree as well.
void CompareDirectWithWalk(std::span<const uint8_t> input, size_t chunk, bool canonical_only) {
  MemoryByteStream walk_in(input, chunk);
  MemoryByteStream direct_in(input, chunk);
  auto walk = quarro::bson::NewExtJSONValueReader(walk_in, canonical_only);
  auto direct = quarro::bson::NewExtJSONValueReader(direct_in, canonical_only);
  // In place the direct road first tries the fused reading; this one never does.
  MemoryByteStream unfused_in(input, chunk);
  auto unfused = quarro::bson::NewExtJSONValueReader(unfused_in, canonical_only);
  Check(walk.has_value() == direct.has_value());
  Check(walk.has_value() == unfused.has_value());
  if (!walk) return;
  (*unfused)->SetFusedForTest(false);
  std::vector<uint8_t> walk_bytes = {0xAB};  // bytes already there are kept by all
  std::vector<uint8_t> direct_bytes = walk_bytes;
  std::vector<uint8_t> unfused_bytes = walk_bytes;
  for (int i = 0; i < 5; ++i) {
    const base::Error walk_err = AppendByWalk(walk_bytes, **walk);
    const base::Error direct_err = quarro::bson::AppendDocumentBytes(direct_bytes, **direct);
    const base::Error unfused_err = quarro::bson::AppendDocumentBytes(unfused_bytes, **unfused);
    Check((walk_err == nullptr) == (direct_err == nullptr));
    Check((walk_err == nullptr) == (unfused_err == nullptr));
    if (walk_err) Check(walk_err.Message() == direct_err.Message());
    if (walk_err) Check(walk_err.Message() == unfused_err.Message());
    Check(walk_bytes == direct_bytes);
    Check(walk_bytes == unfused_bytes);
    Check((*walk)->Type() == (*direct)->Type());
    Check((*walk)->ModeForTest() == (*direct)->ModeForTest());
    Check((*walk)->FrameForTest() == (*direct)->FrameForTest());
  }
}

// The JSON-number fast path of the double conversions against base::ParseFloat, bit for bit, on
// the whole input and on every run of number characters in it.
void CompareJsonDoubles(std::string_view text) {
  auto compare = [](std::string_view s) {
    const std::optional<double> fast = quarro::bson::ParseJsonDouble(s);
    if (!fast) return;
    auto slow = base::ParseFloat(s, 64);
    Check(slow.has_value() && std::bit_cast<uint64_t>(*slow) == std::bit_cast<uint64_t>(*fast));
  };
  compare(text);
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() &&
           std::string_view("0123456789+-.eE").find(text[j]) != std::string_view::npos)
      ++j;
    if (j > i) compare(text.substr(i, j - i));
    i = j + 1;
  }
}

// Reads the top-level document's elements, skipping each, within a budget of calls.
void SkipThroughReader(std::span<const uint8_t> input, size_t chunk) {
  MemoryByteStream in(input, chunk);
  auto vr = quarro::bson::NewExtJSONValueReader(in, false);
  if (!vr) return;
  auto doc = (*vr)->ReadDocument();
  if (!doc) return;
  for (size_t i = 0; i <= input.size(); ++i) {
    auto e = (*doc)->ReadElement();
    if (!e) return;
    if (e->value->Skip()) return;
  }
  std::abort();  // more elements than bytes
}

// Text -> BSON -> canonical text, twice over. The first reading and writing may normalise (a
// relaxed number, a NaN's payload, invalid UTF-8 written as U+FFFD), so the fixed point is asked
// of what the canonical text reads back as: its BSON must write the text that reads back as the
// same bytes. Canonical text must also be readable in canonical-only mode.
void CanonicalRoundTrip(std::span<const uint8_t> input) {
  namespace qb = quarro::bson;
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  qb::Raw first;
  if (qb::UnmarshalExtJSON(text, /*canonical_only=*/false, first)) return;
  auto canonical = qb::MarshalExtJSON(first, /*canonical=*/true, /*escape_html=*/false);
  if (!canonical) return;
  qb::Raw second;
  Check(!qb::UnmarshalExtJSON(*canonical, /*canonical_only=*/true, second));
  auto again = qb::MarshalExtJSON(second, /*canonical=*/true, /*escape_html=*/false);
  Check(again.has_value());
  qb::Raw third;
  Check(!qb::UnmarshalExtJSON(*again, /*canonical_only=*/true, third));
  Check(std::ranges::equal(second.bytes(), third.bytes()));
  auto last = qb::MarshalExtJSON(third, /*canonical=*/true, /*escape_html=*/false);
  Check(last.has_value() && *last == *again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);

  // Fill boundaries must not change what the tokens are, only where they are counted from.
  const Tokens whole = ScanAll(input, JsonScanner::kBufferCapacity);
  const size_t chunk = size == 0 ? 1 : 1 + data[0] % 7;
  const Tokens pieces = ScanAll(input, chunk);
  Check(whole.failed == pieces.failed);
  Check(whole.tokens.size() == pieces.tokens.size());
  for (size_t i = 0; i < whole.tokens.size(); ++i) {
    Check(whole.tokens[i].t == pieces.tokens[i].t);
    // NaN never comes out of the number grammar, so plain equality holds for doubles too.
    Check(whole.tokens[i].v == pieces.tokens[i].v);
  }

  // A memory stream without a read limit is scanned in place, as one fill; tokens, positions and
  // errors must be those of reading it in 512-byte fills.
  const Tokens in_place = ScanAll(input, MemoryByteStream::kNoReadLimit);
  Check(in_place.failed == whole.failed && in_place.error == whole.error);
  Check(in_place.tokens.size() == whole.tokens.size());
  for (size_t i = 0; i < whole.tokens.size(); ++i) {
    Check(in_place.tokens[i].t == whole.tokens[i].t);
    Check(in_place.tokens[i].v == whole.tokens[i].v);
    Check(in_place.tokens[i].p == whole.tokens[i].p);
  }

  for (bool canonical_only : {false, true}) {
    MemoryByteStream in(input, chunk);
    ExtJSONParser p(in, canonical_only);
    Walker walker(p, 4 * static_cast<int64_t>(size) + 100);
    auto t = p.PeekType();
    if (!t) continue;
    // Up to a few top-level values, as a reader reading documents in sequence would.
    for (int i = 0; i < 4 && walker.Value(*t); ++i) {
      if (*t != quarro::bson::TypeEmbeddedDocument) break;
    }
    CompareDirectWithWalk(input, chunk, canonical_only);
    CompareDirectWithWalk(input, MemoryByteStream::kNoReadLimit, canonical_only);
    (void)CopyThroughReader(input, chunk, canonical_only);
    // The same documents and the same failure, positions in messages included, whether the text
    // is read in place or in full fills.
    Check(CopyThroughReader(input, JsonScanner::kBufferCapacity, canonical_only) ==
          CopyThroughReader(input, MemoryByteStream::kNoReadLimit, canonical_only));
  }
  CompareJsonDoubles(std::string_view(reinterpret_cast<const char*>(data), size));
  SkipThroughReader(input, chunk);
  CanonicalRoundTrip(input);
  return 0;
}
