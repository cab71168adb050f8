// Costs of the raw BSON layer on the paths every batch takes: the structural check and the element
// walk over a 16 MiB batch of 1 KiB documents, beside a plain sequential read of the same bytes
// (a sum of 64-bit words: what the memory system delivers, the ceiling for any pass over the
// batch), and the building of an insert command of N documents with the appenders, in time and
// heap allocations per document (counted by a replaced global operator new).
//
// The passes run over two batches of bench/sample_batch.h in huge pages (see InHugePages): the
// uniform sample batch, every document of one shape, and the mixed batch, documents of six shapes
// interleaved (the "Mixed" rows), which is what a collection written by several versions of a
// program holds. The round summary (bench/rate_report.h) gives the steady ratios of the passes
// over each batch to the sequential read (of the uniform batch; the two are the same size).

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/huge_pages.h"
#include "bench/allocation_counter.h"
#include "bench/rate_report.h"
#include "bench/sample_batch.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/read.h"

namespace {

namespace bc = quarro::bsoncore;

constexpr size_t kBatchBytes = 16u << 20;

// A batch in memory that asks for 2 MiB pages and is kept for the life of the process. With
// 4 KiB pages the passes that walk elements pay a translation miss every four documents, which on
// a virtual machine with nested paging cost Validate 8 to 9 points against the sequential read
// (the same read pays far fewer). Large buffers that live long ask for huge pages, as the test
// cluster's pool blocks do.
std::span<const uint8_t> InHugePages(const std::vector<uint8_t>& made) {
  const size_t size = (made.size() + base::kHugePageBytes - 1) & ~(base::kHugePageBytes - 1);
  void* memory = std::aligned_alloc(base::kHugePageBytes, size);
  if (memory == nullptr) std::abort();
  base::AdviseHugePages(memory, size);
  std::memcpy(memory, made.data(), made.size());
  return std::span<const uint8_t>(static_cast<const uint8_t*>(memory), made.size());
}

// The uniform batch: every document of the sample's one shape.
std::span<const uint8_t> Batch() {
  static const std::span<const uint8_t> batch =
      InHugePages(tandry_bench::MakeSampleBatch(kBatchBytes));
  return batch;
}

// The mixed batch: documents of six shapes interleaved, as a collection written by several
// versions of a program holds them.
std::span<const uint8_t> MixedBatch() {
  static const std::span<const uint8_t> batch =
      InHugePages(tandry_bench::MakeMixedBatch(kBatchBytes));
  return batch;
}

template <class F>
void ForEachDocument(std::span<const uint8_t> batch, F&& f) {
  tandry_bench::ForEachSampleDocument(batch, std::forward<F>(f));
}

// The mean number of top-level elements per document of the batch, to read the rates per element.
double ElementsPerDocument(std::span<const uint8_t> batch) {
  size_t documents = 0;
  size_t elements = 0;
  ForEachDocument(batch, [&](bc::Document doc) {
    ++documents;
    elements += doc.Elements()->size();
  });
  return static_cast<double>(elements) / static_cast<double>(documents);
}

// The memory-bandwidth reference: every 64-bit word of the batch summed. Its loop is aligned to
// a cache line: left where the code around it puts it, it straddled a line in some builds and
// ran at two thirds of its speed, and every ratio to it moved with unrelated changes.
[[gnu::noinline, gnu::aligned(64), gnu::optimize("align-loops=64")]] void SequentialReadPass() {
  const std::span<const uint8_t> batch = Batch();
  uint64_t sum = 0;
  for (size_t i = 0; i + 8 <= batch.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, batch.data() + i, 8);
    sum += word;
  }
  benchmark::DoNotOptimize(sum);
}

template <std::span<const uint8_t> (*kBatch)()>
void ValidatePass() {
  size_t failures = 0;
  ForEachDocument(kBatch(), [&](bc::Document doc) { failures += doc.Validate() != nullptr; });
  if (failures != 0) std::abort();  // the batch did not validate
  benchmark::DoNotOptimize(failures);
}

// The batch checked as one: Document::ValidateAll over the batch's documents (split once, as the
// document sequence of a message is split before its documents are used).
template <std::span<const uint8_t> (*kBatch)()>
void ValidateAllPass() {
  static const std::vector<bc::Document> docs = [] {
    std::vector<bc::Document> out;
    ForEachDocument(kBatch(), [&](bc::Document doc) { out.push_back(doc); });
    return out;
  }();
  if (bc::Document::ValidateAll(docs)) std::abort();  // the batch did not validate
}

// The listing callers use: Document::Elements into one list reused from document to document,
// each key and value read.
template <std::span<const uint8_t> (*kBatch)()>
void ElementsPass() {
  size_t total = 0;
  thread_local std::vector<bc::Element> elements;
  ForEachDocument(kBatch(), [&](bc::Document doc) {
    if (doc.Elements(elements)) std::abort();
    for (const bc::Element& e : elements) {
      total += e.KeyBytes().size() + static_cast<size_t>(e.Value().type);
    }
  });
  benchmark::DoNotOptimize(total);
}

// The allocation-free walk: ReadElement splits one element off at a time.
template <std::span<const uint8_t> (*kBatch)()>
void ReadElementWalkPass() {
  size_t total = 0;
  ForEachDocument(kBatch(), [&](bc::Document doc) {
    std::span<const uint8_t> rest = doc.bytes().subspan(4);
    while (rest.size() > 1) {
      auto [element, after, ok] = bc::ReadElement(rest);
      if (!ok) std::abort();
      total += element.size() + element.bytes()[0];
      rest = after;
    }
  });
  benchmark::DoNotOptimize(total);
}

// ---- Insert command ----------------------------------------------------------------------------

// The decimal text of i, the key of array position i; the view lives as long as buf.
std::string_view IndexKey(std::array<char, 16>& buf, size_t i) {
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), i);
  return std::string_view(buf.data(), static_cast<size_t>(end - buf.data()));
}

// {insert: "orders", ordered: true, $db: "shop", documents: [<n order documents>]}, each order
// built field by field as a client would encode a program value.
void BuildInsert(std::vector<uint8_t>& cmd, size_t n, const bc::ObjectIDBytes& oid_base) {
  const int32_t start = bc::AppendDocumentStart(cmd);
  bc::AppendStringElement(cmd, "insert", "orders");
  bc::AppendBooleanElement(cmd, "ordered", true);
  bc::AppendStringElement(cmd, "$db", "shop");
  const int32_t docs = bc::AppendArrayElementStart(cmd, "documents");
  std::array<char, 16> key;
  for (size_t i = 0; i < n; ++i) {
    const int32_t doc = bc::AppendDocumentElementStart(cmd, IndexKey(key, i));
    bc::ObjectIDBytes oid = oid_base;
    std::memcpy(oid.data() + 8, &i, 4);
    bc::AppendObjectIDElement(cmd, "_id", oid);
    bc::AppendStringElement(cmd, "customer", "customer-00042");
    bc::AppendInt32Element(cmd, "quantity", static_cast<int32_t>(i % 17));
    bc::AppendInt64Element(cmd, "sequence", static_cast<int64_t>(i) * 1000);
    bc::AppendDoubleElement(cmd, "price", 19.99 + static_cast<double>(i % 100));
    bc::AppendDateTimeElement(cmd, "created", 1'700'000'000'000 + static_cast<int64_t>(i));
    bc::AppendBooleanElement(cmd, "paid", i % 3 == 0);
    const int32_t address = bc::AppendDocumentElementStart(cmd, "address");
    bc::AppendStringElement(cmd, "street", "1 Long Street");
    bc::AppendStringElement(cmd, "city", "Springfield");
    bc::AppendInt32Element(cmd, "zip", 12345);
    if (bc::AppendDocumentEnd(cmd, address)) std::abort();
    const int32_t tags = bc::AppendArrayElementStart(cmd, "tags");
    bc::AppendStringElement(cmd, "0", "new");
    bc::AppendStringElement(cmd, "1", "priority");
    bc::AppendStringElement(cmd, "2", "gift");
    if (bc::AppendArrayEnd(cmd, tags)) std::abort();
    if (bc::AppendDocumentEnd(cmd, doc)) std::abort();
  }
  if (bc::AppendArrayEnd(cmd, docs)) std::abort();
  if (bc::AppendDocumentEnd(cmd, start)) std::abort();
}

void SetPerDocument(benchmark::State& state, size_t n, size_t allocs, size_t bytes) {
  const double docs = static_cast<double>(n) * static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(docs));
  state.counters["time/doc"] =
      benchmark::Counter(docs, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs/doc"] = static_cast<double>(allocs) / docs;
  state.counters["cmd_bytes"] = static_cast<double>(bytes);
}

// A fresh buffer per command, grown by the vector as it fills: what a one-off command costs.
void BM_BuildInsert(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const bc::ObjectIDBytes oid_base{0x65, 0x4f, 0x00, 0x01, 0xaa, 0xbb, 0xcc, 0xdd, 0, 0, 0, 0};
  size_t bytes = 0;
  const size_t before = tandry_bench::AllocationCount();
  for (auto _ : state) {
    std::vector<uint8_t> cmd;
    BuildInsert(cmd, n, oid_base);
    bytes = cmd.size();
    benchmark::DoNotOptimize(cmd.data());
  }
  SetPerDocument(state, n, tandry_bench::AllocationCount() - before, bytes);
}
BENCHMARK(BM_BuildInsert)->Arg(1)->Arg(100)->Arg(10000);

// One buffer reused across commands (cleared, capacity kept): the steady state of a writer that
// keeps its buffer.
void BM_BuildInsertReused(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const bc::ObjectIDBytes oid_base{0x65, 0x4f, 0x00, 0x01, 0xaa, 0xbb, 0xcc, 0xdd, 0, 0, 0, 0};
  std::vector<uint8_t> cmd;
  BuildInsert(cmd, n, oid_base);
  const size_t before = tandry_bench::AllocationCount();
  for (auto _ : state) {
    cmd.clear();
    BuildInsert(cmd, n, oid_base);
    benchmark::DoNotOptimize(cmd.data());
  }
  SetPerDocument(state, n, tandry_bench::AllocationCount() - before, cmd.size());
}
BENCHMARK(BM_BuildInsertReused)->Arg(1)->Arg(100)->Arg(10000);

}  // namespace

int main(int argc, char** argv) {
  const double bytes = static_cast<double>(Batch().size());
  const double mixed_bytes = static_cast<double>(MixedBatch().size());
  std::printf("sample batch: %.1f top-level elements per document\n", ElementsPerDocument(Batch()));
  std::printf("mixed batch: %zu shapes, %.1f top-level elements per document\n",
              tandry_bench::kMixedShapes.size(), ElementsPerDocument(MixedBatch()));
  return tandry_bench::RunWithRoundReport(
      argc, argv,
      {{"BM_SequentialRead", SequentialReadPass, bytes},
       {"BM_Validate", ValidatePass<Batch>, bytes},
       {"BM_ValidateMixed", ValidatePass<MixedBatch>, mixed_bytes},
       {"BM_ValidateAll", ValidateAllPass<Batch>, bytes},
       {"BM_ValidateAllMixed", ValidateAllPass<MixedBatch>, mixed_bytes},
       {"BM_Elements", ElementsPass<Batch>, bytes},
       {"BM_ElementsMixed", ElementsPass<MixedBatch>, mixed_bytes},
       {"BM_ReadElementWalk", ReadElementWalkPass<Batch>, bytes},
       {"BM_ReadElementWalkMixed", ReadElementWalkPass<MixedBatch>, mixed_bytes}},
      {{"BM_Validate", "BM_SequentialRead"},
       {"BM_ValidateMixed", "BM_SequentialRead"},
       {"BM_ValidateAll", "BM_SequentialRead"},
       {"BM_ValidateAllMixed", "BM_SequentialRead"},
       {"BM_Elements", "BM_SequentialRead"},
       {"BM_ElementsMixed", "BM_SequentialRead"},
       {"BM_ReadElementWalk", "BM_SequentialRead"},
       {"BM_ReadElementWalkMixed", "BM_SequentialRead"}},
      tandry_bench::RateUnit::kGBPerSecond);
}
