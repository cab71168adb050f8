// The older BSON library kept for the set container, beside the current library over the same
// 16 MiB sample batch of 1 KiB documents in the same run: the structural check, the Extended JSON
// writer (canonical and relaxed, from raw bytes), the value-by-value copy from the binary
// reader to the binary writer, and the encoding and decoding of lists as array values (1,000
// strings, 1,000 small records) through each library's default registry. The older library is only
// reached through the set container, so half the current rate is the target.
//
// The batch is the sample batch of bench/sample_batch.h.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/reflect/describe.h"
#include "bench/rate_report.h"
#include "bench/sample_batch.h"
#include "legacybson/bson/bsonrw/copier.h"
#include "legacybson/bson/bsonrw/extjson_writer.h"
#include "legacybson/bson/bsonrw/value_reader.h"
#include "legacybson/bson/bsonrw/value_writer.h"
#include "legacybson/bson/marshal.h"
#include "legacybson/bsoncore/document.h"
#include "quarro-driver/bson/copier.h"
#include "quarro-driver/bson/extjson_writer.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bson/value_reader.h"
#include "quarro-driver/bson/value_writer.h"
#include "quarro-driver/bsoncore/document.h"

namespace legacy_bench {

// Records() fills this by position, name first and number second, so the order of the members
// matters as well as their names.
struct Small {
  std::string Name;
  int32_t N = 0;
};
TANDRY_RECORD(Small, "legacy_bench.Small", TANDRY_FIELD(Name, "name"), TANDRY_FIELD(N, "n"));

}  // namespace legacy_bench

namespace {

using legacy_bench::Small;

// 16 << 20 is 16,777,216 bytes. This is the size asked of the generator; the rates use the size of
// the batch it returned.
constexpr size_t kBatchBytes = 16u << 20;

// Built on the first call and then shared, so both libraries read the very same bytes. The
// reference stays valid for the rest of the run.
const std::vector<uint8_t>& Batch() {
  static const std::vector<uint8_t> batch = tandry_bench::MakeSampleBatch(kBatchBytes);
  return batch;
}

// Calls f with the bytes of each document of the batch.
template <class F>
void ForEachDocument(std::span<const uint8_t> batch, F&& f) {
  // The batch has to be whole documents back to back. Each BSON document opens with its own total
  // length as a 4-byte integer that counts itself, so lengths of 1024 and 1000 put the documents
  // at offsets 0 and 1024 and end the walk at 2024. The length is used unchecked: a zero would
  // never advance the offset.
  size_t offset = 0;
  while (offset < batch.size()) {
    int32_t length = 0;
    // Copied out rather than read through a cast pointer, because a document may start at an
    // offset that is not aligned for an int32_t.
    std::memcpy(&length, batch.data() + offset, 4);
    f(batch.subspan(offset, static_cast<size_t>(length)));
    offset += static_cast<size_t>(length);
  }
}

// Document is the bsoncore type of either library; it needs a constructor from a byte span and a
// Validate whose result compares with nullptr. Sharing one body keeps the loop around the two
// checks identical.
template <class Document>
void RunValidate(benchmark::State& state) {
  const std::vector<uint8_t>& batch = Batch();
  for (auto _ : state) {
    size_t failures = 0;
    ForEachDocument(batch, [&](std::span<const uint8_t> bytes) {
      // The comparison is true for an error, so each document that is rejected adds one.
      failures += Document(bytes).Validate() != nullptr;
    });
    // Checked once after the loop, so the timed part only adds to a counter. A run marked this way
    // shows up as an error instead of a rate.
    if (failures != 0) state.SkipWithError("the batch did not validate");
    benchmark::DoNotOptimize(failures);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(batch.size()));
}

void BM_LegacyValidate(benchmark::State& state) {
  RunValidate<legacybson::bsoncore::Document>(state);
}
BENCHMARK(BM_LegacyValidate);

void BM_CurrentValidate(benchmark::State& state) { RunValidate<quarro::bsoncore::Document>(state); }
BENCHMARK(BM_CurrentValidate);

// Shared ending of the Extended JSON and copy benchmarks. The rate counts the BSON bytes read, not
// the output written, so canonical and relaxed text of different lengths are still measured on the
// same scale.
void Report(benchmark::State& state, size_t failures) {
  if (failures != 0) state.SkipWithError("a document of the batch did not copy");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Batch().size()));
}

// The older writer as its top-level API uses it: one pooled writer per document over a slice
// writer whose storage is reused.
void BM_LegacyExtJSON(benchmark::State& state, bool canonical) {
  namespace rw = legacybson::bsonrw;
  // The pool and the sink live outside the loop, so a writer handed back after one document can
  // serve the next, and clearing the sink keeps its capacity.
  rw::ExtJSONValueWriterPool pool;
  rw::SliceWriter sink;
  size_t failures = 0;
  for (auto _ : state) {
    ForEachDocument(Batch(), [&](std::span<const uint8_t> doc) {
      sink.buf.clear();
      std::unique_ptr<rw::ValueWriter> vw = pool.Get(&sink, canonical, false);
      failures += rw::Copier{}.CopyDocumentFromBytes(*vw, doc) != nullptr;
      // Put reports whether the pool took the writer back. A refusal counts as a failure, since
      // the run would then no longer measure reuse.
      failures += !pool.Put(vw);
      benchmark::DoNotOptimize(sink.buf.data());
    });
  }
  Report(state, failures);
}
BENCHMARK_CAPTURE(BM_LegacyExtJSON, canonical, true);
BENCHMARK_CAPTURE(BM_LegacyExtJSON, relaxed, false);

void BM_CurrentExtJSON(benchmark::State& state, bool canonical) {
  namespace bson = quarro::bson;
  bson::ExtJSONValueWriter vw;
  std::vector<uint8_t> storage;
  size_t failures = 0;
  for (auto _ : state) {
    ForEachDocument(Batch(), [&](std::span<const uint8_t> doc) {
      storage.clear();
      // The buffer makes a round trip: it is moved into the writer here and fetched again with
      // TakeBytes below. Without the fetch, the next document would start from a moved-from
      // vector.
      vw.Reset(std::move(storage), nullptr, canonical, /*escape_html=*/false);
      failures += bson::CopyDocumentFromBytes(vw, doc) != nullptr;
      storage = vw.TakeBytes();
      benchmark::DoNotOptimize(storage.data());
    });
  }
  Report(state, failures);
}
BENCHMARK_CAPTURE(BM_CurrentExtJSON, canonical, true);
BENCHMARK_CAPTURE(BM_CurrentExtJSON, relaxed, false);

// Reader to binary writer, value by value (no raw shortcut: CopyDocument walks every value).
void BM_LegacyCopy(benchmark::State& state) {
  namespace rw = legacybson::bsonrw;
  rw::valueReader vr;
  rw::valueWriter vw;
  std::vector<uint8_t> storage;
  size_t failures = 0;
  for (auto _ : state) {
    ForEachDocument(Batch(), [&](std::span<const uint8_t> doc) {
      // Reader and writer are reused across documents, so both must be reset before each copy: the
      // reader to the new bytes, the writer to an emptied buffer.
      vr.reset(doc);
      storage.clear();
      vw.reset(std::move(storage));
      failures += rw::Copier{}.CopyDocument(vw, vr) != nullptr;
      storage = vw.TakeBytes();
      benchmark::DoNotOptimize(storage.data());
    });
  }
  Report(state, failures);
}
BENCHMARK(BM_LegacyCopy);

void BM_CurrentCopy(benchmark::State& state) {
  namespace bson = quarro::bson;
  bson::BinaryValueReader vr;
  bson::BinaryValueWriter vw;
  std::vector<uint8_t> storage;
  size_t failures = 0;
  for (auto _ : state) {
    ForEachDocument(Batch(), [&](std::span<const uint8_t> doc) {
      // Same order as in the older copy loop: point the reader at the document, hand over the
      // emptied buffer, copy, take the buffer back.
      vr.ResetToDocument(doc);
      storage.clear();
      vw.ResetToAppend(std::move(storage));
      failures += bson::CopyDocument(vw, vr) != nullptr;
      storage = vw.TakeBytes();
      benchmark::DoNotOptimize(storage.data());
    });
  }
  Report(state, failures);
}
BENCHMARK(BM_CurrentCopy);

// The lists of the list benchmarks: 1,000 strings, 1,000 small records.
const std::vector<std::string>& Strings() {
  // Runs from "member-0" to "member-999". The callers pass the list as an argument, so it is built
  // before the timed loop begins.
  static const std::vector<std::string> list = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 1000; ++i) v.push_back("member-" + std::to_string(i));
    return v;
  }();
  return list;
}
const std::vector<Small>& Records() {
  static const std::vector<Small> list = [] {
    std::vector<Small> v;
    // Element 7, for example, is {"record-7", 7}.
    for (int i = 0; i < 1000; ++i) v.push_back(Small{"record-" + std::to_string(i), i});
    return v;
  }();
  return list;
}

// Input for both decoding benchmarks. It always comes from the current library, so the two
// decoders get identical bytes. MarshalValue yields a pair, of which only the encoded bytes are
// kept.
template <class List>
std::vector<uint8_t> ArrayBytes(const List& list) {
  auto out = quarro::bson::MarshalValue(list);
  if (!out) std::abort();
  return out->second;
}

template <class List>
void RunLegacyMarshal(benchmark::State& state, const List& list) {
  // Looked up once, ahead of the loop, so that only the encoding is timed. The pointer does not
  // own the registry.
  const auto* r = legacybson::bson::DefaultRegistry().get();
  size_t failures = 0, bytes = 0;
  for (auto _ : state) {
    auto out = legacybson::bson::MarshalValueWithRegistry(r, base::reflect::Value::OfConst(list));
    failures += !out.has_value();
    // Keeps the size of the last successful encoding. The list never changes, so one size can
    // stand for each iteration; here the rate counts bytes produced.
    if (out) bytes = out->second.size();
    benchmark::DoNotOptimize(out);
  }
  if (failures != 0) state.SkipWithError("an encoding failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Counterpart of RunLegacyMarshal with the same counting, except that the list is passed directly,
// with no registry or reflect value at the call.
template <class List>
void RunCurrentMarshal(benchmark::State& state, const List& list) {
  size_t failures = 0, bytes = 0;
  for (auto _ : state) {
    auto out = quarro::bson::MarshalValue(list);
    failures += !out.has_value();
    if (out) bytes = out->second.size();
    benchmark::DoNotOptimize(out);
  }
  if (failures != 0) state.SkipWithError("an encoding failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

template <class List>
void RunLegacyUnmarshal(benchmark::State& state, const List& list) {
  const std::vector<uint8_t> bytes = ArrayBytes(list);
  const auto* r = legacybson::bson::DefaultRegistry().get();
  size_t failures = 0;
  for (auto _ : state) {
    // A fresh list per iteration, so decoding never finds elements left by the previous round; the
    // cost of allocating and freeing them is part of the time.
    List out;
    // The type goes in separately because the bytes of a bare BSON value do not say what type they
    // are.
    failures += legacybson::bson::UnmarshalValueWithRegistry(r, legacybson::bsontype::Array, bytes,
                                                             &out) != nullptr;
    benchmark::DoNotOptimize(out.data());
  }
  if (failures != 0) state.SkipWithError("a decoding failed");
  // Decoding rates count the encoded bytes consumed, which are the same for both libraries.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

template <class List>
void RunCurrentUnmarshal(benchmark::State& state, const List& list) {
  const std::vector<uint8_t> bytes = ArrayBytes(list);
  size_t failures = 0;
  for (auto _ : state) {
    List out;
    failures += quarro::bson::UnmarshalValue(quarro::bsoncore::TypeArray, bytes, out) != nullptr;
    benchmark::DoNotOptimize(out.data());
  }
  if (failures != 0) state.SkipWithError("a decoding failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// The argument picks the element type, and with it the template instance: 0 takes the strings, any
// other value the records.
void BM_LegacyMarshalValueList(benchmark::State& state) {
  state.range(0) == 0 ? RunLegacyMarshal(state, Strings()) : RunLegacyMarshal(state, Records());
}
void BM_CurrentMarshalValueList(benchmark::State& state) {
  state.range(0) == 0 ? RunCurrentMarshal(state, Strings()) : RunCurrentMarshal(state, Records());
}
void BM_LegacyUnmarshalValueList(benchmark::State& state) {
  state.range(0) == 0 ? RunLegacyUnmarshal(state, Strings()) : RunLegacyUnmarshal(state, Records());
}
void BM_CurrentUnmarshalValueList(benchmark::State& state) {
  state.range(0) == 0 ? RunCurrentUnmarshal(state, Strings())
                      : RunCurrentUnmarshal(state, Records());
}
// Argument 0: strings; 1: records.
BENCHMARK(BM_LegacyMarshalValueList)->Arg(0)->Arg(1);
BENCHMARK(BM_CurrentMarshalValueList)->Arg(0)->Arg(1);
BENCHMARK(BM_LegacyUnmarshalValueList)->Arg(0)->Arg(1);
BENCHMARK(BM_CurrentUnmarshalValueList)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  // Each pair names the older benchmark first and the current one second. The strings must equal
  // the registered names, where BENCHMARK_CAPTURE appends its label ("/canonical") and Arg its
  // number ("/0"), so renaming a benchmark or changing its arguments means changing this list too.
  return tandry_bench::RunWithRateReport(
      argc, argv,
      {{"BM_LegacyValidate", "BM_CurrentValidate"},
       {"BM_LegacyExtJSON/canonical", "BM_CurrentExtJSON/canonical"},
       {"BM_LegacyExtJSON/relaxed", "BM_CurrentExtJSON/relaxed"},
       {"BM_LegacyCopy", "BM_CurrentCopy"},
       {"BM_LegacyMarshalValueList/0", "BM_CurrentMarshalValueList/0"},
       {"BM_LegacyMarshalValueList/1", "BM_CurrentMarshalValueList/1"},
       {"BM_LegacyUnmarshalValueList/0", "BM_CurrentUnmarshalValueList/0"},
       {"BM_LegacyUnmarshalValueList/1", "BM_CurrentUnmarshalValueList/1"}},
      tandry_bench::RateUnit::kMBPerSecond);
}
