// Costs of reading Extended JSON text into BSON: the sample batch (bench/sample_batch.h, 4 MiB
// of 1 KiB documents) as canonical and as relaxed text, one document per line, copied into
// binary BSON through the Extended JSON value reader and the copier, beside two general JSON
// parsers reading the same text into a tree of values per line: nlohmann::json::parse and
// simdjson's DOM parser. Rates are in bytes of text per second. The reader reads the text in place
// (BM_ExtJSONToBSON) and, for comparison, through a stream that copies it out read by read
// (BM_ExtJSONToBSONStreamed). The round summary (bench/rate_report.h) gives the steady ratios.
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

// Serves a text in copies of at most what each read asks for, as a stream over a file or a
// socket would; the text outlives the stream.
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

// Copies every document of the stream's text into binary BSON; false on any error.
bool ReadAll(quarro::bson::ByteStream& in, size_t documents, std::vector<uint8_t>& out) {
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
  quarro::bson::MemoryByteStream in(b.text);
  std::vector<uint8_t> streamed_back;
  TextStream streamed(b.text);
  if (!ReadAll(in, b.documents, back) || back != b.bson ||
      !ReadAll(streamed, b.documents, streamed_back) || streamed_back != b.bson) {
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

// One pass: the whole batch's text copied into binary BSON, read in place (a memory stream hands
// the scanner its whole text at once) or through a stream that copies it out in reads.
void ExtJSONToBSONPass(const TextBatch& b, bool streamed) {
  static thread_local std::vector<uint8_t> out;
  out.clear();
  bool ok = false;
  if (streamed) {
    TextStream in(b.text);
    ok = ReadAll(in, b.documents, out);
  } else {
    quarro::bson::MemoryByteStream in(b.text);
    ok = ReadAll(in, b.documents, out);
  }
  if (!ok || out.size() != b.bson.size()) {
    std::fprintf(stderr, "the text did not read\n");
    std::abort();
  }
  benchmark::DoNotOptimize(out.data());
}

void NlohmannPass(const TextBatch& b) {
  size_t fields = 0;
  for (auto [offset, length] : b.lines) {
    const char* line = b.text.data() + offset;
    nlohmann::json doc = nlohmann::json::parse(line, line + length, nullptr,
                                               /*allow_exceptions=*/false);
    if (doc.is_discarded()) std::abort();
    fields += doc.size();
  }
  benchmark::DoNotOptimize(fields);
}

// One DOM parse per line, on this thread (parse_many would hand the first stage to a worker
// thread whose time the rate would not count). The lines lie inside the padded copy of the text,
// so the padding the parser reads past each line's end is there.
void SimdjsonPass(const TextBatch& b) {
  static thread_local simdjson::dom::parser parser;
  size_t fields = 0;
  for (auto [offset, length] : b.lines) {
    simdjson::dom::object object;
    if (parser.parse(b.padded.data() + offset, length, /*realloc_if_needed=*/false)
            .get_object()
            .get(object) != simdjson::SUCCESS) {
      std::abort();
    }
    fields += object.size();
  }
  benchmark::DoNotOptimize(fields);
}

std::vector<tandry_bench::RoundCase> Cases() {
  std::vector<tandry_bench::RoundCase> cases;
  for (const auto& [form, name] :
       {std::pair{Form::kCanonical, "canonical"}, std::pair{Form::kRelaxed, "relaxed"}}) {
    const TextBatch* b = &Batch(form);
    const double bytes = static_cast<double>(b->text.size());
    const std::string suffix = std::string("/") + name;
    cases.push_back({"BM_ExtJSONToBSON" + suffix, [b] { ExtJSONToBSONPass(*b, false); }, bytes});
    cases.push_back(
        {"BM_ExtJSONToBSONStreamed" + suffix, [b] { ExtJSONToBSONPass(*b, true); }, bytes});
    cases.push_back({"BM_NlohmannParse" + suffix, [b] { NlohmannPass(*b); }, bytes});
    cases.push_back({"BM_SimdjsonParse" + suffix, [b] { SimdjsonPass(*b); }, bytes});
  }
  return cases;
}

}  // namespace

int main(int argc, char** argv) {
  return tandry_bench::RunWithRoundReport(
      argc, argv, Cases(),
      {{"BM_ExtJSONToBSON/canonical", "BM_NlohmannParse/canonical"},
       {"BM_ExtJSONToBSON/canonical", "BM_SimdjsonParse/canonical"},
       {"BM_ExtJSONToBSON/relaxed", "BM_NlohmannParse/relaxed"},
       {"BM_ExtJSONToBSON/relaxed", "BM_SimdjsonParse/relaxed"},
       {"BM_ExtJSONToBSONStreamed/canonical", "BM_ExtJSONToBSON/canonical"}},
      tandry_bench::RateUnit::kMBPerSecond);
}
