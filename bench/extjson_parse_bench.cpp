// Costs of reading Extended JSON text into BSON: the sample batch (bench/sample_batch.h, 4 MiB
// of 1 KiB documents) as canonical and as relaxed text, one document per line, copied into
// binary BSON through the Extended JSON value reader and the copier, beside two general JSON
// parsers reading the same text into a tree of values per line: nlohmann::json::parse and
// simdjson's DOM parser. Rates are in bytes of text per second.
//
// Before measuring, the set-up reads both texts back through the value reader and checks that
// they give the batch's bytes exactly, so the texts are the batch and the reader is correct.

#include <benchmark/benchmark.h>

#include <simdjson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/time.h"
#include "bench/rate_report.h"
#include "bench/sample_batch.h"
#include "quarro-driver/bson/byte_source.h"
#include "quarro-driver/bson/copier.h"
#include "quarro-driver/bson/extjson_reader.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/read.h"
#include "quarro-driver/bsoncore/text.h"

namespace {

namespace bc = quarro::bsoncore;

constexpr size_t kBatchBytes = 4u << 20;

enum class Form { kCanonical, kRelaxed };

// Serves a text in place; the text outlives the stream.
class TextStream final : public quarro::bson::ByteStream {
 public:
  explicit TextStream(std::string_view text) : text_(text) {}
  base::Result<size_t> Read(std::span<uint8_t> p) override {
    if (offset_ == text_.size()) return base::Unexpected(quarro::bson::ErrEOF);
    const size_t n = std::min(p.size(), text_.size() - offset_);
    std::memcpy(p.data(), text_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::string_view text_;
  size_t offset_ = 0;
};

void AppendDocumentText(std::string& out, bc::Document doc, Form form);

// The Extended JSON text of one value of the types the sample batch holds.
void AppendValueText(std::string& out, const bc::Value& v, Form form) {
  const bool relaxed = form == Form::kRelaxed;
  switch (v.type) {
    case bc::TypeString:
      bc::AppendEscapedString(out, v.StringValue());
      break;
    case bc::TypeInt32:
      out += relaxed ? std::to_string(v.Int32())
                     : "{\"$numberInt\":\"" + std::to_string(v.Int32()) + "\"}";
      break;
    case bc::TypeInt64:
      out += relaxed ? std::to_string(v.Int64())
                     : "{\"$numberLong\":\"" + std::to_string(v.Int64()) + "\"}";
      break;
    case bc::TypeDouble:
      out += relaxed ? bc::FormatDouble(v.Double())
                     : "{\"$numberDouble\":\"" + bc::FormatDouble(v.Double()) + "\"}";
      break;
    case bc::TypeDateTime:
      out += relaxed ? "{\"$date\":\"" + v.Time().FormatRFC3339Nano() + "\"}"
                     : "{\"$date\":{\"$numberLong\":\"" + std::to_string(v.DateTime()) + "\"}}";
      break;
    case bc::TypeObjectID:
      out += "{\"$oid\":\"" + base::HexEncode(v.ObjectID()) + "\"}";
      break;
    case bc::TypeBoolean:
      out += v.Boolean() ? "true" : "false";
      break;
    case bc::TypeEmbeddedDocument:
      AppendDocumentText(out, v.Document(), form);
      break;
    case bc::TypeArray: {
      out += '[';
      bool first = true;
      const auto items = v.Array().Values();
      for (const bc::Value& item : *items) {
        if (!first) out += ',';
        first = false;
        AppendValueText(out, item, form);
      }
      out += ']';
      break;
    }
    default:
      std::abort();  // the sample batch holds no other type
  }
}

void AppendDocumentText(std::string& out, bc::Document doc, Form form) {
  out += '{';
  bool first = true;
  const auto elements = doc.Elements();
  for (const bc::Element& e : *elements) {
    if (!first) out += ',';
    first = false;
    bc::AppendEscapedString(out, e.Key());
    out += ':';
    AppendValueText(out, e.Value(), form);
  }
  out += '}';
}

struct TextBatch {
  std::vector<uint8_t> bson;
  size_t documents = 0;
  std::string text;
  std::vector<std::pair<size_t, size_t>> lines;  // offset and length of each document's line
  simdjson::padded_string padded;
};

// Copies every document of text into binary BSON; false on any error.
bool ReadAll(std::string_view text, size_t documents, std::vector<uint8_t>& out) {
  TextStream in(text);
  auto vr = quarro::bson::NewExtJSONValueReader(in, /*canonical_only=*/false);
  if (!vr) return false;
  for (size_t i = 0; i < documents; ++i) {
    if (quarro::bson::AppendDocumentBytes(out, **vr)) return false;
  }
  return true;
}

TextBatch MakeTextBatch(Form form) {
  TextBatch b;
  b.bson = tandry_bench::MakeSampleBatch(kBatchBytes);
  tandry_bench::ForEachSampleDocument(b.bson, [&](bc::Document doc) {
    const size_t begin = b.text.size();
    AppendDocumentText(b.text, doc, form);
    b.lines.emplace_back(begin, b.text.size() - begin);
    b.text += '\n';
    ++b.documents;
  });
  b.padded = simdjson::padded_string(b.text);
  std::vector<uint8_t> back;
  if (!ReadAll(b.text, b.documents, back) || back != b.bson) {
    std::fprintf(stderr, "the %s text does not read back as the batch\n",
                 form == Form::kCanonical ? "canonical" : "relaxed");
    std::abort();
  }
  return b;
}

const TextBatch& Batch(Form form) {
  static const TextBatch canonical = MakeTextBatch(Form::kCanonical);
  static const TextBatch relaxed = MakeTextBatch(Form::kRelaxed);
  return form == Form::kCanonical ? canonical : relaxed;
}

void SetTextRate(benchmark::State& state, const TextBatch& b) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.text.size()));
  state.counters["text_bytes"] = static_cast<double>(b.text.size());
}

void BM_ExtJSONToBSON(benchmark::State& state, Form form) {
  const TextBatch& b = Batch(form);
  std::vector<uint8_t> out;
  out.reserve(b.bson.size());
  for (auto _ : state) {
    out.clear();
    if (!ReadAll(b.text, b.documents, out)) state.SkipWithError("the text did not read");
    benchmark::DoNotOptimize(out.data());
  }
  SetTextRate(state, b);
  state.counters["bson_bytes"] = static_cast<double>(out.size());
}
BENCHMARK_CAPTURE(BM_ExtJSONToBSON, canonical, Form::kCanonical)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExtJSONToBSON, relaxed, Form::kRelaxed)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state, Form form) {
  const TextBatch& b = Batch(form);
  for (auto _ : state) {
    size_t fields = 0;
    for (auto [offset, length] : b.lines) {
      const char* line = b.text.data() + offset;
      nlohmann::json doc = nlohmann::json::parse(line, line + length, nullptr,
                                                 /*allow_exceptions=*/false);
      if (doc.is_discarded()) state.SkipWithError("nlohmann refused the text");
      fields += doc.size();
    }
    benchmark::DoNotOptimize(fields);
  }
  SetTextRate(state, b);
}
BENCHMARK_CAPTURE(BM_NlohmannParse, canonical, Form::kCanonical)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NlohmannParse, relaxed, Form::kRelaxed)->Unit(benchmark::kMillisecond);

// One DOM parse per line, on this thread (parse_many would hand the first stage to a worker
// thread whose time the rate would not count). The lines lie inside the padded copy of the text,
// so the padding the parser reads past each line's end is there.
void BM_SimdjsonParse(benchmark::State& state, Form form) {
  const TextBatch& b = Batch(form);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    size_t fields = 0;
    for (auto [offset, length] : b.lines) {
      simdjson::dom::object object;
      if (parser.parse(b.padded.data() + offset, length, /*realloc_if_needed=*/false)
              .get_object()
              .get(object) != simdjson::SUCCESS) {
        state.SkipWithError("simdjson refused a document");
        break;
      }
      fields += object.size();
    }
    benchmark::DoNotOptimize(fields);
  }
  SetTextRate(state, b);
}
BENCHMARK_CAPTURE(BM_SimdjsonParse, canonical, Form::kCanonical)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SimdjsonParse, relaxed, Form::kRelaxed)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return tandry_bench::RunWithRateReport(
      argc, argv,
      {{"BM_ExtJSONToBSON/canonical", "BM_NlohmannParse/canonical"},
       {"BM_ExtJSONToBSON/canonical", "BM_SimdjsonParse/canonical"},
       {"BM_ExtJSONToBSON/relaxed", "BM_NlohmannParse/relaxed"},
       {"BM_ExtJSONToBSON/relaxed", "BM_SimdjsonParse/relaxed"}},
      tandry_bench::RateUnit::kMBPerSecond);
}
