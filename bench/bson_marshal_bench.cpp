// Costs of the front door of the BSON layer: Marshal and Unmarshal of a 20-field record with
// nested records and lists, on 1 and 8 threads sharing the default registry, beside a hand-written
// appender function that produces the same bytes (the floor any reflective encoder is measured
// against). Each benchmark first checks that Marshal's bytes equal the hand-written ones.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/reflect/describe.h"
#include "bench/rate_report.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bsoncore/append.h"

namespace benchrec {

struct Inner {
  std::string street;
  int32_t number = 0;
  bool active = false;
};
TANDRY_RECORD(Inner, "benchrec.Inner", TANDRY_FIELD(street, "bson:\"street\""),
              TANDRY_FIELD(number, "bson:\"number\""), TANDRY_FIELD(active, "bson:\"active\""));

struct Record {
  int32_t f01 = 0;
  int64_t f02 = 0;
  std::string f03;
  double f04 = 0;
  bool f05 = false;
  Inner f06;
  std::vector<int32_t> f07;
  std::string f08;
  int32_t f09 = 0;
  int64_t f10 = 0;
  double f11 = 0;
  std::string f12;
  bool f13 = false;
  Inner f14;
  std::vector<std::string> f15;
  int32_t f16 = 0;
  int64_t f17 = 0;
  std::string f18;
  double f19 = 0;
  std::string f20;
};
TANDRY_RECORD(Record, "benchrec.Record", TANDRY_FIELD(f01, "bson:\"f01\""),
              TANDRY_FIELD(f02, "bson:\"f02\""), TANDRY_FIELD(f03, "bson:\"f03\""),
              TANDRY_FIELD(f04, "bson:\"f04\""), TANDRY_FIELD(f05, "bson:\"f05\""),
              TANDRY_FIELD(f06, "bson:\"f06\""), TANDRY_FIELD(f07, "bson:\"f07\""),
              TANDRY_FIELD(f08, "bson:\"f08\""), TANDRY_FIELD(f09, "bson:\"f09\""),
              TANDRY_FIELD(f10, "bson:\"f10\""), TANDRY_FIELD(f11, "bson:\"f11\""),
              TANDRY_FIELD(f12, "bson:\"f12\""), TANDRY_FIELD(f13, "bson:\"f13\""),
              TANDRY_FIELD(f14, "bson:\"f14\""), TANDRY_FIELD(f15, "bson:\"f15\""),
              TANDRY_FIELD(f16, "bson:\"f16\""), TANDRY_FIELD(f17, "bson:\"f17\""),
              TANDRY_FIELD(f18, "bson:\"f18\""), TANDRY_FIELD(f19, "bson:\"f19\""),
              TANDRY_FIELD(f20, "bson:\"f20\""));

}  // namespace benchrec

namespace {

namespace bc = quarro::bsoncore;
using benchrec::Inner;
using benchrec::Record;

Record Sample() {
  Record r;
  r.f01 = 1;
  r.f02 = 1LL << 40;
  r.f03 = "collection-name";
  r.f04 = 3.25;
  r.f05 = true;
  r.f06 = Inner{"Main Street", 12, true};
  r.f07 = {1, 2, 3, 4, 5, 6, 7, 8};
  r.f08 = "a somewhat longer text value that fills a few cache lines of the document";
  r.f09 = -7;
  r.f10 = 123456789012;
  r.f11 = -0.5;
  r.f12 = "short";
  r.f13 = false;
  r.f14 = Inner{"Side Road", 7, false};
  r.f15 = {"alpha", "beta", "gamma"};
  r.f16 = 16;
  r.f17 = 17;
  r.f18 = "eighteen";
  r.f19 = 1e300;
  r.f20 = "last";
  return r;
}

void AppendInner(std::vector<uint8_t>& d, std::string_view key, const Inner& in) {
  int32_t start = bc::AppendDocumentElementStart(d, key);
  bc::AppendStringElement(d, "street", in.street);
  bc::AppendInt32Element(d, "number", in.number);
  bc::AppendBooleanElement(d, "active", in.active);
  (void)bc::AppendDocumentEnd(d, start);
}

// The document Marshal writes for r, written with the appenders.
void AppendRecord(std::vector<uint8_t>& d, const Record& r) {
  int32_t start = bc::AppendDocumentStart(d);
  bc::AppendInt32Element(d, "f01", r.f01);
  bc::AppendInt64Element(d, "f02", r.f02);
  bc::AppendStringElement(d, "f03", r.f03);
  bc::AppendDoubleElement(d, "f04", r.f04);
  bc::AppendBooleanElement(d, "f05", r.f05);
  AppendInner(d, "f06", r.f06);
  int32_t arr = bc::AppendArrayElementStart(d, "f07");
  for (size_t i = 0; i < r.f07.size(); ++i) bc::AppendInt32Element(d, std::to_string(i), r.f07[i]);
  (void)bc::AppendArrayEnd(d, arr);
  bc::AppendStringElement(d, "f08", r.f08);
  bc::AppendInt32Element(d, "f09", r.f09);
  bc::AppendInt64Element(d, "f10", r.f10);
  bc::AppendDoubleElement(d, "f11", r.f11);
  bc::AppendStringElement(d, "f12", r.f12);
  bc::AppendBooleanElement(d, "f13", r.f13);
  AppendInner(d, "f14", r.f14);
  arr = bc::AppendArrayElementStart(d, "f15");
  for (size_t i = 0; i < r.f15.size(); ++i) bc::AppendStringElement(d, std::to_string(i), r.f15[i]);
  (void)bc::AppendArrayEnd(d, arr);
  bc::AppendInt32Element(d, "f16", r.f16);
  bc::AppendInt64Element(d, "f17", r.f17);
  bc::AppendStringElement(d, "f18", r.f18);
  bc::AppendDoubleElement(d, "f19", r.f19);
  bc::AppendStringElement(d, "f20", r.f20);
  (void)bc::AppendDocumentEnd(d, start);
}

// Marshal and the appenders agree on the bytes; a benchmark that would compare unequal work
// stops with an error instead.
bool SameBytes(benchmark::State& state) {
  Record r = Sample();
  std::vector<uint8_t> hand;
  AppendRecord(hand, r);
  auto doc = quarro::bson::Marshal(r);
  if (!doc || *doc != hand) {
    state.SkipWithError(doc ? "Marshal and the appenders give different bytes"
                            : doc.error().Message().c_str());
    return false;
  }
  return true;
}

void BM_HandAppend(benchmark::State& state) {
  if (!SameBytes(state)) return;
  Record r = Sample();
  std::vector<uint8_t> d;
  size_t bytes = 0;
  for (auto _ : state) {
    d.clear();
    AppendRecord(d, r);
    // A fresh copy, as Marshal hands out.
    std::vector<uint8_t> out(d.begin(), d.end());
    benchmark::DoNotOptimize(out.data());
    bytes += out.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Marshal(benchmark::State& state) {
  if (!SameBytes(state)) return;
  Record r = Sample();
  size_t bytes = 0;
  for (auto _ : state) {
    auto doc = quarro::bson::Marshal(r);
    benchmark::DoNotOptimize(doc->data());
    bytes += doc->size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Unmarshal(benchmark::State& state) {
  if (!SameBytes(state)) return;
  std::vector<uint8_t> doc = *quarro::bson::Marshal(Sample());
  for (auto _ : state) {
    Record r;
    base::Error err = quarro::bson::Unmarshal(doc, r);
    if (err) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r.f20.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

BENCHMARK(BM_HandAppend)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Marshal)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Unmarshal)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

// Each entry point beside the hand-written appenders on as many threads, then each on 8 threads
// beside itself on 1 (above 100% is how far it scales).
int main(int argc, char** argv) {
  const std::string one = "/real_time/threads:1";
  const std::string eight = "/real_time/threads:8";
  std::vector<tandry_bench::RateComparison> pairs;
  for (const std::string& threads : {one, eight}) {
    pairs.push_back({"BM_Marshal" + threads, "BM_HandAppend" + threads});
    pairs.push_back({"BM_Unmarshal" + threads, "BM_HandAppend" + threads});
  }
  for (const char* name : {"BM_HandAppend", "BM_Marshal", "BM_Unmarshal"}) {
    pairs.push_back({name + eight, name + one});
  }
  return tandry_bench::RunWithRateReport(argc, argv, std::move(pairs),
                                         tandry_bench::RateUnit::kMBPerSecond);
}
