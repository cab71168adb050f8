// The sample batch the BSON benchmarks measure: documents of exactly 1 KiB back to back, as a
// document sequence of a wire message carries them, generated from a fixed seed so every run
// measures the same bytes. Each document holds an _id, about forty top-level fields of mixed
// types (short strings, 32- and 64-bit integers, doubles, dates, object ids, booleans), a nested
// document and an array of strings, and a final string that pads it to 1024 bytes. The mixed batch
// interleaves documents of six shapes of the same size: the sample's own and five that differ in
// field order, types, keys and which fields are present.
// Pure functions; call from any thread.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"

namespace tandry_bench {

inline constexpr size_t kSampleDocumentBytes = 1024;

// A small deterministic generator.
class Lcg {
 public:
  uint64_t Next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return state_ >> 33;
  }

 private:
  uint64_t state_ = 0x2545F4914F6CDD1Dull;
};

inline std::string SampleText(Lcg& rng, size_t length) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJ0123456789";
  std::string s(length, ' ');
  for (char& c : s) c = kLetters[rng.Next() % kLetters.size()];
  return s;
}

inline quarro::bsoncore::ObjectIDBytes SampleObjectId(Lcg& rng) {
  quarro::bsoncore::ObjectIDBytes oid{};
  for (uint8_t& b : oid) b = static_cast<uint8_t>(rng.Next());
  return oid;
}

// Appends the n-th document of the batch, exactly kSampleDocumentBytes long. 64-bit integers lie
// outside the 32-bit range and doubles have a fraction, so relaxed Extended JSON text of the
// document reads back as the same types.
inline void AppendSampleDocument(std::vector<uint8_t>& out, Lcg& rng, int64_t n) {
  namespace bc = quarro::bsoncore;
  const size_t begin = out.size();
  const int32_t start = bc::AppendDocumentStart(out);
  bc::AppendObjectIDElement(out, "_id", SampleObjectId(rng));
  for (int i = 0; out.size() - begin < kSampleDocumentBytes - 120; ++i) {
    const std::string key = "field" + std::to_string(i);
    switch (i % 8) {
      case 0:
      case 7:
        bc::AppendStringElement(out, key, SampleText(rng, 8 + rng.Next() % 32));
        break;
      case 1:
        bc::AppendInt32Element(out, key, static_cast<int32_t>(rng.Next()));
        break;
      case 2:
        bc::AppendInt64Element(out, key, static_cast<int64_t>((rng.Next() << 20) | (1ull << 40)));
        break;
      case 3:
        bc::AppendDoubleElement(out, key, static_cast<double>(rng.Next() | 1) / 1024.0);
        break;
      case 4:
        bc::AppendDateTimeElement(
            out, key, 1'700'000'000'000 + n * 1000 + static_cast<int64_t>(rng.Next() % 1000));
        break;
      case 5:
        bc::AppendObjectIDElement(out, key, SampleObjectId(rng));
        break;
      case 6:
        bc::AppendBooleanElement(out, key, rng.Next() % 2 == 0);
        break;
    }
    if (i == 10) {
      const int32_t sub = bc::AppendDocumentElementStart(out, "address");
      bc::AppendStringElement(out, "street", SampleText(rng, 20));
      bc::AppendStringElement(out, "city", SampleText(rng, 10));
      bc::AppendInt32Element(out, "zip", static_cast<int32_t>(rng.Next() % 100000));
      if (bc::AppendDocumentEnd(out, sub)) std::abort();
    }
    if (i == 20) {
      const int32_t arr = bc::AppendArrayElementStart(out, "tags");
      for (int t = 0; t < 5; ++t) {
        bc::AppendStringElement(out, std::to_string(t), SampleText(rng, 6));
      }
      if (bc::AppendArrayEnd(out, arr)) std::abort();
    }
  }
  // The pad string's element takes its header (type, "note", 0x00), its length field and its
  // terminator beside the text; the document's own terminator follows.
  const size_t used = out.size() - begin;
  const size_t pad = kSampleDocumentBytes - used - (1 + 4 + 1) - 4 - 1 - 1;
  bc::AppendStringElement(out, "note", SampleText(rng, pad));
  if (bc::AppendDocumentEnd(out, start)) std::abort();
  if (out.size() - begin != kSampleDocumentBytes) std::abort();
}

// How a document of the mixed batch departs from the sample document: its fields' types shifted
// by kind_shift places, every skip_every-th field absent (0: none), other keys, the nested
// document and the array at other places, and its fields after _id rotated by rotate places (a
// program that writes them in another order).
struct SampleShape {
  int kind_shift = 0;
  int skip_every = 0;
  std::string_view key_prefix = "field";
  int address_at = 10;
  int tags_at = 20;
  int rotate = 0;
};

// The shapes of the mixed batch: the sample document's own, and five that a collection written
// by several versions of a program holds beside it.
inline constexpr std::array<SampleShape, 6> kMixedShapes = {{
    {},
    {.kind_shift = 3},
    {.rotate = 17},
    {.skip_every = 4},
    {.kind_shift = 5, .key_prefix = "attr", .address_at = -1, .tags_at = 5},
    {.skip_every = 6, .rotate = 29},
}};

// The fields a document of the mixed batch may hold: a shape is a set of fields, so its documents
// all hold the same ones, whatever the lengths of their strings (the pad string takes up the
// rest). Their strings are shorter than the sample's (4 to 20 bytes), so that as many elements as
// the sample document has fit in kSampleDocumentBytes.
inline constexpr int kShapedFields = 36;

// Appends a document of the given shape, exactly kSampleDocumentBytes long, with the field types
// of AppendSampleDocument.
inline void AppendShapedDocument(std::vector<uint8_t>& out, Lcg& rng, int64_t n,
                                 const SampleShape& shape) {
  namespace bc = quarro::bsoncore;
  std::vector<uint8_t> body;  // the elements after _id, in the order made
  std::vector<size_t> starts;
  for (int i = 0; i < kShapedFields; ++i) {
    if (shape.skip_every != 0 && i % shape.skip_every == shape.skip_every - 1) continue;
    const std::string key = std::string(shape.key_prefix) + std::to_string(i);
    starts.push_back(body.size());
    switch ((i + shape.kind_shift) % 8) {
      case 0:
      case 7:
        bc::AppendStringElement(body, key, SampleText(rng, 4 + rng.Next() % 17));
        break;
      case 1:
        bc::AppendInt32Element(body, key, static_cast<int32_t>(rng.Next()));
        break;
      case 2:
        bc::AppendInt64Element(body, key, static_cast<int64_t>((rng.Next() << 20) | (1ull << 40)));
        break;
      case 3:
        bc::AppendDoubleElement(body, key, static_cast<double>(rng.Next() | 1) / 1024.0);
        break;
      case 4:
        bc::AppendDateTimeElement(
            body, key, 1'700'000'000'000 + n * 1000 + static_cast<int64_t>(rng.Next() % 1000));
        break;
      case 5:
        bc::AppendObjectIDElement(body, key, SampleObjectId(rng));
        break;
      case 6:
        bc::AppendBooleanElement(body, key, rng.Next() % 2 == 0);
        break;
    }
    if (i == shape.address_at) {
      starts.push_back(body.size());
      std::vector<uint8_t> sub;
      const int32_t s = bc::AppendDocumentStart(sub);
      bc::AppendStringElement(sub, "street", SampleText(rng, 20));
      bc::AppendStringElement(sub, "city", SampleText(rng, 10));
      bc::AppendInt32Element(sub, "zip", static_cast<int32_t>(rng.Next() % 100000));
      if (bc::AppendDocumentEnd(sub, s)) std::abort();
      bc::AppendDocumentElement(body, "address", sub);
    }
    if (i == shape.tags_at) {
      starts.push_back(body.size());
      std::vector<uint8_t> arr;
      const int32_t a = bc::AppendDocumentStart(arr);
      for (int t = 0; t < 5; ++t)
        bc::AppendStringElement(arr, std::to_string(t), SampleText(rng, 6));
      if (bc::AppendDocumentEnd(arr, a)) std::abort();
      bc::AppendArrayElement(body, "tags", arr);
    }
  }
  const size_t begin = out.size();
  const int32_t start = bc::AppendDocumentStart(out);
  bc::AppendObjectIDElement(out, "_id", SampleObjectId(rng));
  const size_t split =
      starts.empty() ? 0 : starts[static_cast<size_t>(shape.rotate) % starts.size()];
  out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(split), body.end());
  out.insert(out.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(split));
  const size_t used = out.size() - begin;
  if (used + (1 + 4 + 1) + 4 + 1 + 1 > kSampleDocumentBytes) std::abort();  // no room for the pad
  const size_t pad = kSampleDocumentBytes - used - (1 + 4 + 1) - 4 - 1 - 1;
  bc::AppendStringElement(out, "note", SampleText(rng, pad));
  if (bc::AppendDocumentEnd(out, start)) std::abort();
  if (out.size() - begin != kSampleDocumentBytes) std::abort();
}

// A batch of at least `bytes` bytes of documents of the shapes of kMixedShapes, interleaved in a
// fixed pseudo-random order.
inline std::vector<uint8_t> MakeMixedBatch(size_t bytes) {
  std::vector<uint8_t> out;
  out.reserve(bytes + kSampleDocumentBytes);
  Lcg rng;
  for (int64_t n = 0; out.size() < bytes; ++n) {
    AppendShapedDocument(out, rng, n, kMixedShapes[rng.Next() % kMixedShapes.size()]);
  }
  return out;
}

// A batch of at least `bytes` bytes of sample documents.
inline std::vector<uint8_t> MakeSampleBatch(size_t bytes) {
  std::vector<uint8_t> out;
  out.reserve(bytes + kSampleDocumentBytes);
  Lcg rng;
  for (int64_t n = 0; out.size() < bytes; ++n) AppendSampleDocument(out, rng, n);
  return out;
}

// Calls f with each document of a batch of well-formed documents back to back; the documents
// are views into batch.
template <class F>
void ForEachSampleDocument(std::span<const uint8_t> batch, F&& f) {
  size_t offset = 0;
  while (offset < batch.size()) {
    int32_t length = 0;
    std::memcpy(&length, batch.data() + offset, 4);
    f(quarro::bsoncore::Document(batch.subspan(offset, static_cast<size_t>(length))));
    offset += static_cast<size_t>(length);
  }
}

}  // namespace tandry_bench
