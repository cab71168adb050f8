// Costs of writing Extended JSON text from BSON: the sample batch (bench/sample_batch.h, 16 MiB of
// 1 KiB documents) walked by the copier into the Extended JSON value writer, in canonical and in
// relaxed form, beside nlohmann::json's dump of an equivalent JSON value (the relaxed text of each
// document parsed once at set-up, so the tree holds the same fields, strings and numbers).
//
// Rates are in bytes of the BSON batch per second, the same amount of data for all three, so the
// ratio is a ratio of documents per second. The round summary (bench/rate_report.h) gives the
// steady ratios. Before measuring, the set-up reads the canonical text back through the
// Extended JSON value reader and checks that it gives the batch's bytes exactly.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/rate_report.h"
#include "bench/sample_batch.h"
#include "quarro-driver/bson/copier.h"
#include "quarro-driver/bson/extjson_reader.h"
#include "quarro-driver/bson/extjson_writer.h"
#include "quarro-driver/bsoncore/document.h"

namespace {

namespace bson = quarro::bson;

constexpr size_t kBatchBytes = 16u << 20;

const std::vector<uint8_t>& Batch() {
  static const auto* batch = new std::vector<uint8_t>(tandry_bench::MakeSampleBatch(kBatchBytes));
  return *batch;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "extjson_write_bench set-up: %s\n", what.c_str());
  std::abort();
}

// The Extended JSON text of one document; the writer's buffer is reused from call to call.
std::string_view WriteDocument(bson::ExtJSONValueWriter& vw, std::vector<uint8_t>& storage,
                               bool canonical, std::span<const uint8_t> doc) {
  storage.clear();
  vw.Reset(std::move(storage), nullptr, canonical, /*escape_html=*/false);
  if (base::Error err = bson::CopyDocumentFromBytes(vw, doc)) Fail(err.Message());
  storage = vw.TakeBytes();
  return std::string_view(reinterpret_cast<const char*>(storage.data()), storage.size());
}

// Checks once that canonical text reads back as the same bytes, so what is measured is correct.
void CheckRoundTrip() {
  static const bool checked = [] {
    bson::ExtJSONValueWriter vw;
    std::vector<uint8_t> storage;
    tandry_bench::ForEachSampleDocument(Batch(), [&](const quarro::bsoncore::Document& doc) {
      const std::string_view text = WriteDocument(vw, storage, true, doc.bytes());
      auto vr = bson::NewExtJSONValueReader(text, /*canonical_only=*/true);
      if (!vr) Fail(vr.error().Message());
      auto back = bson::CopyDocumentToBytes(**vr);
      if (!back) Fail(back.error().Message());
      if (!std::equal(back->begin(), back->end(), doc.bytes().begin(), doc.bytes().end())) {
        Fail("canonical text does not read back as the document: " + std::string(text));
      }
    });
    return true;
  }();
  (void)checked;
}

// One pass: every document of the batch written as text; the writer and its buffer are reused.
void ExtJSONWritePass(bool canonical) {
  static thread_local bson::ExtJSONValueWriter vw;
  static thread_local std::vector<uint8_t> storage;
  size_t text_bytes = 0;
  tandry_bench::ForEachSampleDocument(Batch(), [&](const quarro::bsoncore::Document& doc) {
    text_bytes += WriteDocument(vw, storage, canonical, doc.bytes()).size();
  });
  benchmark::DoNotOptimize(text_bytes);
}

// The relaxed text of each document parsed once into a tree, so the dump writes the same fields,
// strings and numbers.
const std::vector<nlohmann::json>& NlohmannValues() {
  static const auto* values = [] {
    auto* out = new std::vector<nlohmann::json>;
    bson::ExtJSONValueWriter vw;
    std::vector<uint8_t> storage;
    tandry_bench::ForEachSampleDocument(Batch(), [&](const quarro::bsoncore::Document& doc) {
      out->push_back(nlohmann::json::parse(WriteDocument(vw, storage, false, doc.bytes())));
    });
    return out;
  }();
  return *values;
}

void NlohmannDumpPass() {
  for (const nlohmann::json& v : NlohmannValues()) {
    std::string text = v.dump();
    benchmark::DoNotOptimize(text.data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  CheckRoundTrip();
  NlohmannValues();
  const double bytes = static_cast<double>(Batch().size());
  return tandry_bench::RunWithRoundReport(
      argc, argv,
      {{"BM_ExtJSONWriteCanonical", [] { ExtJSONWritePass(true); }, bytes},
       {"BM_ExtJSONWriteRelaxed", [] { ExtJSONWritePass(false); }, bytes},
       {"BM_NlohmannDump", NlohmannDumpPass, bytes}},
      {{"BM_ExtJSONWriteCanonical", "BM_NlohmannDump"},
       {"BM_ExtJSONWriteRelaxed", "BM_NlohmannDump"}},
      tandry_bench::RateUnit::kMBPerSecond);
}
