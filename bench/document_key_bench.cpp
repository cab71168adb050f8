// What keying a document costs: ExtractDocumentKey over the 1 KiB documents of the sample batch,
// with the pattern {a: 1} (a field the documents lack, so the key is the _id alone, found after a
// miss) and with the empty pattern (an unsharded collection: the _id alone), beside a raw lookup
// of _id in the same documents, which is the least any key extraction must read. The verifier
// keys every document it hashes, so the extraction must stay near that lookup and allocate
// nothing but the key's own bytes; the allocations per key are counted by a replaced global
// operator new and printed after the table. Saying that a field is absent takes a step over every
// top-level element, so {a: 1} is also printed beside a bare walk of the same documents that only
// steps from element to element: the least any such answer must do.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>
#include <span>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bench/allocation_counter.h"
#include "bench/rate_report.h"
#include "bench/sample_batch.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/element_jump.h"
#include "quarro-driver/bsoncore/value_length.h"
#include "quarro-go/dockeys/dockeys.h"
#include "quarro-go/shardkeys/pattern.h"

namespace {

namespace bc = quarro::bsoncore;
using quarrogo::shardkeys::Pattern;

constexpr size_t kBatchBytes = 16u << 20;

const std::vector<uint8_t>& Batch() {
  static const auto* batch = new std::vector<uint8_t>(tandry_bench::MakeSampleBatch(kBatchBytes));
  return *batch;
}

// The documents split once, as a reply's batch is split before its documents are keyed.
const std::vector<bc::Document>& Documents() {
  static const auto* docs = [] {
    auto* out = new std::vector<bc::Document>();
    tandry_bench::ForEachSampleDocument(Batch(), [&](bc::Document doc) { out->push_back(doc); });
    return out;
  }();
  return *docs;
}

Pattern MakePattern(bool with_field) {
  if (!with_field) return Pattern();
  std::vector<uint8_t> key;
  const int32_t start = bc::AppendDocumentStart(key);
  bc::AppendInt32Element(key, "a", 1);
  if (bc::AppendDocumentEnd(key, start)) std::abort();
  auto p = Pattern::FromRaw(std::move(key));
  if (!p) std::abort();
  return *std::move(p);
}

const Pattern& FieldPattern() {
  static const auto* p = new Pattern(MakePattern(true));
  return *p;
}
const Pattern& EmptyPattern() {
  static const auto* p = new Pattern(MakePattern(false));
  return *p;
}

void RawIdLookupPass() {
  size_t found = 0;
  for (const bc::Document& doc : Documents()) found += doc.Lookup("_id").type != bc::Type{};
  if (found != Documents().size()) std::abort();
  benchmark::DoNotOptimize(found);
}

// The elements of doc's top level, stepped over one after another with nothing else done, or -1
// where the steps do not end exactly at the document's terminator. It steps as the tightest walk in
// the tree does: one jump per element on the type byte and the key's end among the 15 bytes after
// it, each arm knowing the value's size class and the key's length, so that the next element's
// position depends on no load while the branch predictor is right (a counted value's length field
// aside). Anything else (a key of 15 bytes or more, a type without an arm, the last 32 bytes of the
// document) takes one general step. Without GNU C's jumps to label addresses it is a loop of the
// library's element jump.
#if defined(__GNUC__) && defined(__SSE2__)
#define FLOOR_ROW(c)                                                                        \
  &&c##_0, &&c##_1, &&c##_2, &&c##_3, &&c##_4, &&c##_5, &&c##_6, &&c##_7, &&c##_8, &&c##_9, \
      &&c##_10, &&c##_11, &&c##_12, &&c##_13, &&c##_14, &&general
#define FLOOR_GENERAL_ROW                                                                 \
  &&general, &&general, &&general, &&general, &&general, &&general, &&general, &&general, \
      &&general, &&general, &&general, &&general, &&general, &&general, &&general, &&general
#define FLOOR_GENERAL_ROWS_4 \
  FLOOR_GENERAL_ROW, FLOOR_GENERAL_ROW, FLOOR_GENERAL_ROW, FLOOR_GENERAL_ROW
#define FLOOR_GENERAL_ROWS_16 \
  FLOOR_GENERAL_ROWS_4, FLOOR_GENERAL_ROWS_4, FLOOR_GENERAL_ROWS_4, FLOOR_GENERAL_ROWS_4
#define FLOOR_GENERAL_ROWS_64 \
  FLOOR_GENERAL_ROWS_16, FLOOR_GENERAL_ROWS_16, FLOOR_GENERAL_ROWS_16, FLOOR_GENERAL_ROWS_16
#define FLOOR_NEXT()                                                                        \
  do {                                                                                      \
    ++elements;                                                                             \
    if (p > last) goto general;                                                             \
    const __m128i key = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));           \
    const auto zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(key, zero))); \
    goto* kArms[16u * p[0] + static_cast<unsigned>(__builtin_ctz(zeros | 0x8000u))];        \
  } while (0)
#define FLOOR_FIXED(c, k, n)    \
  c##_##k : p += (k) + 2 + (n); \
  FLOOR_NEXT();
#define FLOOR_COUNTED(c, k, extra)                                            \
  c##_##k : {                                                                 \
    const auto n = static_cast<uint64_t>(bi::LoadInt32(p + (k) + 2));         \
    if (n > static_cast<uint64_t>(stop - p) - ((k) + 2 + (extra))) return -1; \
    p += (k) + 2 + (extra) + n;                                               \
    FLOOR_NEXT();                                                             \
  }
#define FLOOR_ARMS(k)        \
  FLOOR_FIXED(f0, k, 0)      \
  FLOOR_FIXED(f1, k, 1)      \
  FLOOR_FIXED(f4, k, 4)      \
  FLOOR_FIXED(f8, k, 8)      \
  FLOOR_FIXED(f12, k, 12)    \
  FLOOR_FIXED(f16, k, 16)    \
  FLOOR_COUNTED(text, k, 4)  \
  FLOOR_COUNTED(block, k, 0) \
  FLOOR_COUNTED(binary, k, 5)
int64_t StepTopLevel(const uint8_t* doc, size_t available) {
  namespace bi = quarro::bsoncore::internal;
  const auto length = static_cast<size_t>(bi::LoadInt32(doc));
  if (length < 5 || length > available) return -1;
  const uint8_t* p = doc + 4;
  const uint8_t* const stop = doc + length;  // one past the document's 0x00
  // With 32 bytes from an element on, the 16 after its type byte and a fixed value are readable.
  const uint8_t* const last =
      length >= static_cast<size_t>(bi::kRunSlack) ? stop - bi::kRunSlack : doc;
  const __m128i zero = bi::ZeroVector();
  int64_t elements = -1;  // the first FLOOR_NEXT counts no element
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
  static const void* const kArms[] = {
      FLOOR_GENERAL_ROW,     FLOOR_ROW(f8),         FLOOR_ROW(text),       FLOOR_ROW(block),
      FLOOR_ROW(block),      FLOOR_ROW(binary),     FLOOR_ROW(f0),         FLOOR_ROW(f12),
      FLOOR_ROW(f1),         FLOOR_ROW(f8),         FLOOR_ROW(f0),         FLOOR_GENERAL_ROW,
      FLOOR_GENERAL_ROW,     FLOOR_ROW(text),       FLOOR_ROW(text),       FLOOR_ROW(block),
      FLOOR_ROW(f4),         FLOOR_ROW(f8),         FLOOR_ROW(f8),         FLOOR_ROW(f16),
      FLOOR_GENERAL_ROWS_64, FLOOR_GENERAL_ROWS_64, FLOOR_GENERAL_ROWS_64, FLOOR_GENERAL_ROWS_16,
      FLOOR_GENERAL_ROWS_16, FLOOR_GENERAL_ROWS_4,  FLOOR_GENERAL_ROWS_4,  FLOOR_GENERAL_ROWS_4};
  static_assert(std::size(kArms) == 256 * 16);
  FLOOR_NEXT();
  FLOOR_ARMS(0)
  FLOOR_ARMS(1)
  FLOOR_ARMS(2)
  FLOOR_ARMS(3)
  FLOOR_ARMS(4)
  FLOOR_ARMS(5)
  FLOOR_ARMS(6)
  FLOOR_ARMS(7)
  FLOOR_ARMS(8)
  FLOOR_ARMS(9)
  FLOOR_ARMS(10)
  FLOOR_ARMS(11)
  FLOOR_ARMS(12)
  FLOOR_ARMS(13)
  FLOOR_ARMS(14)
general:
  if (stop - p <= 1) return p + 1 == stop ? elements : -1;
  {
    const bi::ElementExtent extent = bi::FastElementExtent(p, stop);
    if (extent.size == 0) return -1;
    p += extent.size;
  }
  FLOOR_NEXT();
#pragma GCC diagnostic pop
}
#undef FLOOR_ROW
#undef FLOOR_GENERAL_ROW
#undef FLOOR_GENERAL_ROWS_4
#undef FLOOR_GENERAL_ROWS_16
#undef FLOOR_GENERAL_ROWS_64
#undef FLOOR_NEXT
#undef FLOOR_FIXED
#undef FLOOR_COUNTED
#undef FLOOR_ARMS
#else
int64_t StepTopLevel(const uint8_t* doc, size_t available) {
  namespace bi = quarro::bsoncore::internal;
  const auto length = static_cast<size_t>(bi::LoadInt32(doc));
  if (length < 5 || length > available) return -1;
  const uint8_t* p = doc + 4;
  const uint8_t* const stop = doc + length;
  int64_t elements = 0;
  while (stop - p > 1) {
    const bi::SplitExtent extent = bi::JumpElementExtent(p, static_cast<size_t>(stop - p));
    if (extent.size == 0) return -1;
    p += extent.size;
    ++elements;
  }
  return p + 1 == stop ? elements : -1;
}
#endif

// The top-level elements of the batch, counted once through the library's own iteration: the
// bare walk must step over exactly these.
int64_t TopLevelElements() {
  static const int64_t count = [] {
    int64_t n = 0;
    for (const bc::Document& doc : Documents()) {
      auto elements = doc.Elements();
      if (!elements) std::abort();
      n += static_cast<int64_t>(elements->size());
    }
    return n;
  }();
  return count;
}

void TopLevelWalkPass() {
  int64_t elements = 0;
  for (const bc::Document& doc : Documents()) {
    const int64_t n = StepTopLevel(doc.bytes().data(), doc.bytes().size());
    if (n < 0) std::abort();
    elements += n;
  }
  if (elements != TopLevelElements()) std::abort();
  benchmark::DoNotOptimize(elements);
}

template <const Pattern& (*kPattern)()>
void ExtractPass() {
  size_t key_bytes = 0;
  for (const bc::Document& doc : Documents()) {
    auto key = quarrogo::dockeys::ExtractDocumentKey(kPattern(), doc);
    if (!key) std::abort();
    key_bytes += key->size();
  }
  benchmark::DoNotOptimize(key_bytes);
}

void SetRate(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Batch().size()));
}

void BM_RawIdLookup(benchmark::State& state) {
  for (auto _ : state) RawIdLookupPass();
  SetRate(state);
}
BENCHMARK(BM_RawIdLookup)->Unit(benchmark::kMillisecond);

void BM_TopLevelWalk(benchmark::State& state) {
  for (auto _ : state) TopLevelWalkPass();
  SetRate(state);
}
BENCHMARK(BM_TopLevelWalk)->Unit(benchmark::kMillisecond);

void BM_ExtractDocumentKey(benchmark::State& state) {
  const bool with_field = state.range(0) != 0;
  for (auto _ : state) {
    if (with_field) {
      ExtractPass<FieldPattern>();
    } else {
      ExtractPass<EmptyPattern>();
    }
  }
  SetRate(state);
}
BENCHMARK(BM_ExtractDocumentKey)
    ->ArgName("pattern_a")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);

// Heap allocations per extracted key, over one pass of the batch.
template <const Pattern& (*kPattern)()>
double AllocationsPerKey() {
  const size_t before = tandry_bench::AllocationCount();
  ExtractPass<kPattern>();
  const size_t used = tandry_bench::AllocationCount() - before;
  return static_cast<double>(used) / static_cast<double>(Documents().size());
}

}  // namespace

int main(int argc, char** argv) {
  (void)Documents();
  (void)FieldPattern();
  (void)EmptyPattern();
  (void)TopLevelElements();
  const double bytes = static_cast<double>(Batch().size());
  std::printf("sample batch: %zu documents, %zu bytes\n", Documents().size(), Batch().size());
  std::printf("allocations per key: pattern {a: 1} %.2f, empty pattern %.2f\n",
              AllocationsPerKey<FieldPattern>(), AllocationsPerKey<EmptyPattern>());
  return tandry_bench::RunWithRoundReport(
      argc, argv,
      {{"BM_RawIdLookup", RawIdLookupPass, bytes},
       {"BM_TopLevelWalk", TopLevelWalkPass, bytes},
       {"BM_ExtractDocumentKey/pattern_a:1", ExtractPass<FieldPattern>, bytes},
       {"BM_ExtractDocumentKey/pattern_a:0", ExtractPass<EmptyPattern>, bytes}},
      {{"BM_ExtractDocumentKey/pattern_a:1", "BM_RawIdLookup"},
       {"BM_ExtractDocumentKey/pattern_a:0", "BM_RawIdLookup"},
       {"BM_ExtractDocumentKey/pattern_a:1", "BM_TopLevelWalk"}},
      tandry_bench::RateUnit::kGBPerSecond);
}
