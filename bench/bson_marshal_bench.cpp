// Costs of the front door of the BSON layer: Marshal and Unmarshal of a 20-field record with
// nested records and lists, on 1 and 8 threads sharing the default registry, beside a hand-written
// encoder for the record that works out the document's size and then writes it once (the floor
// any reflective encoder is measured against), and a hand-written appender function that grows its
// buffer as it goes. The program first checks that Marshal's bytes equal both. The round
// summary (bench/rate_report.h) gives the one-thread ratios on the thread CPU clock; the thread
// scaling rows follow, under two of the machine's own: how far plain loops that share nothing
// scale here.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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

// ---- The reference: the same document by a hand-written encoder that works out its size first,
// then writes every byte once into a buffer of exactly that size (no growth, no length patched
// into a buffer that moved), as an encoder written for this one record would.

// Type byte, key, 0x00.
inline uint8_t* PutHeader(uint8_t* out, uint8_t type, std::string_view key) {
  *out++ = type;
  std::memcpy(out, key.data(), key.size());
  out += key.size();
  *out++ = 0;
  return out;
}

template <class T>
inline uint8_t* PutFixed(uint8_t* out, uint8_t type, std::string_view key, T v) {
  out = PutHeader(out, type, key);
  std::memcpy(out, &v, sizeof v);  // little-endian, as the machines that run this are
  return out + sizeof v;
}

inline uint8_t* PutStringValue(uint8_t* out, const std::string& s) {
  const auto n = static_cast<uint32_t>(s.size() + 1);
  std::memcpy(out, &n, 4);
  std::memcpy(out + 4, s.data(), s.size());
  out[4 + s.size()] = 0;
  return out + 5 + s.size();
}

inline uint8_t* PutString(uint8_t* out, std::string_view key, const std::string& s) {
  return PutStringValue(PutHeader(out, 0x02, key), s);
}

inline uint8_t* PutLength(uint8_t* out, size_t n) {
  const auto v = static_cast<uint32_t>(n);
  std::memcpy(out, &v, 4);
  return out + 4;
}

// The header of array element i: type byte, i in decimal, 0x00.
inline uint8_t* PutIndex(uint8_t* out, uint8_t type, size_t i) {
  *out++ = type;
  out = reinterpret_cast<uint8_t*>(
      std::to_chars(reinterpret_cast<char*>(out), reinterpret_cast<char*>(out) + 20, i).ptr);
  *out++ = 0;
  return out;
}

// The decimal digits of the keys 0 .. n-1 together.
inline size_t IndexDigits(size_t n) {
  size_t digits = 0;
  for (size_t lo = 0, hi = 10, width = 1; lo < n; lo = hi, hi *= 10, ++width) {
    digits += (std::min(n, hi) - lo) * width;
  }
  return digits;
}

constexpr size_t kHeader = 2 + 3;  // type, a three-letter key, 0x00

size_t InnerSize(const Inner& in) { return 4 + (8 + 5 + in.street.size()) + (8 + 4) + (8 + 1) + 1; }

uint8_t* PutInner(uint8_t* out, std::string_view key, const Inner& in) {
  out = PutHeader(out, 0x03, key);
  out = PutLength(out, InnerSize(in));
  out = PutString(out, "street", in.street);
  out = PutFixed(out, 0x10, "number", in.number);
  out = PutFixed(out, 0x08, "active", static_cast<uint8_t>(in.active ? 1 : 0));
  *out++ = 0;
  return out;
}

size_t Int32ListSize(const std::vector<int32_t>& list) {
  return 5 + list.size() * (2 + 4) + IndexDigits(list.size());
}

size_t StringListSize(const std::vector<std::string>& list) {
  size_t n = 5 + list.size() * (2 + 5) + IndexDigits(list.size());
  for (const std::string& s : list) n += s.size();
  return n;
}

// Three fields each of int32, int64 and double, two of bool, five strings, two records, two lists.
size_t RecordSize(const Record& r) {
  return 4 + 3 * (kHeader + 4) + 6 * (kHeader + 8) + 2 * (kHeader + 1) +
         (kHeader + 5 + r.f03.size()) + (kHeader + 5 + r.f08.size()) +
         (kHeader + 5 + r.f12.size()) + (kHeader + 5 + r.f18.size()) +
         (kHeader + 5 + r.f20.size()) + (kHeader + InnerSize(r.f06)) +
         (kHeader + InnerSize(r.f14)) + (kHeader + Int32ListSize(r.f07)) +
         (kHeader + StringListSize(r.f15)) + 1;
}

std::vector<uint8_t> HandEncode(const Record& r) {
  const size_t size = RecordSize(r);
  std::vector<uint8_t> doc(size);
  uint8_t* out = PutLength(doc.data(), size);
  out = PutFixed(out, 0x10, "f01", r.f01);
  out = PutFixed(out, 0x12, "f02", r.f02);
  out = PutString(out, "f03", r.f03);
  out = PutFixed(out, 0x01, "f04", r.f04);
  out = PutFixed(out, 0x08, "f05", static_cast<uint8_t>(r.f05 ? 1 : 0));
  out = PutInner(out, "f06", r.f06);
  out = PutHeader(out, 0x04, "f07");
  out = PutLength(out, Int32ListSize(r.f07));
  for (size_t i = 0; i < r.f07.size(); ++i) {
    out = PutIndex(out, 0x10, i);
    std::memcpy(out, &r.f07[i], 4);
    out += 4;
  }
  *out++ = 0;
  out = PutString(out, "f08", r.f08);
  out = PutFixed(out, 0x10, "f09", r.f09);
  out = PutFixed(out, 0x12, "f10", r.f10);
  out = PutFixed(out, 0x01, "f11", r.f11);
  out = PutString(out, "f12", r.f12);
  out = PutFixed(out, 0x08, "f13", static_cast<uint8_t>(r.f13 ? 1 : 0));
  out = PutInner(out, "f14", r.f14);
  out = PutHeader(out, 0x04, "f15");
  out = PutLength(out, StringListSize(r.f15));
  for (size_t i = 0; i < r.f15.size(); ++i) out = PutStringValue(PutIndex(out, 0x02, i), r.f15[i]);
  *out++ = 0;
  out = PutFixed(out, 0x10, "f16", r.f16);
  out = PutFixed(out, 0x12, "f17", r.f17);
  out = PutString(out, "f18", r.f18);
  out = PutFixed(out, 0x01, "f19", r.f19);
  out = PutString(out, "f20", r.f20);
  *out++ = 0;
  if (out != doc.data() + size) std::abort();  // the size and the writing disagree
  return doc;
}

// One pass of each on this thread: kPassCalls calls, each over the record's bytes.
constexpr int kPassCalls = 200;

void HandAppendPass(const Record& r, std::vector<uint8_t>& d) {
  for (int i = 0; i < kPassCalls; ++i) {
    d.clear();
    AppendRecord(d, r);
    // A fresh copy, as Marshal hands out.
    std::vector<uint8_t> out(d.begin(), d.end());
    benchmark::DoNotOptimize(out.data());
  }
}

void HandEncodePass(const Record& r) {
  for (int i = 0; i < kPassCalls; ++i) {
    std::vector<uint8_t> doc = HandEncode(r);
    benchmark::DoNotOptimize(doc.data());
  }
}

void MarshalPass(const Record& r) {
  for (int i = 0; i < kPassCalls; ++i) {
    auto doc = quarro::bson::Marshal(r);
    if (!doc) std::abort();
    benchmark::DoNotOptimize(doc->data());
  }
}

void UnmarshalPass(const std::vector<uint8_t>& doc) {
  for (int i = 0; i < kPassCalls; ++i) {
    Record r;
    if (quarro::bson::Unmarshal(doc, r)) std::abort();
    benchmark::DoNotOptimize(r.f20.data());
  }
}

// What this machine gives eight threads that share nothing, as ceilings for the scaling rows:
// eight independent chains of register arithmetic (the integer units busy, no memory), and a
// scan and copy over a 512-byte buffer of the thread's own (the load and store units busy, all
// in L1). Code can scale no better than the kind of work it does; where the host's cores are
// shared with other work these read well under 800%.
void RegisterArithmeticPass() {
  uint64_t a = 1, b = 2, c = 3, d = 4, e = 5, f = 6, g = 7, h = 8;
  for (uint64_t i = 0; i < 1'000'000; ++i) {
    a += i;
    b ^= a;
    c += b;
    d ^= i;
    e += d;
    f ^= e;
    g += i;
    h ^= g;
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(c);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(g);
  }
  benchmark::DoNotOptimize(a ^ b ^ c ^ d ^ e ^ f ^ g ^ h);
}

void CacheLoopPass() {
  alignas(64) char src[512];
  alignas(64) char dst[64];
  for (int i = 0; i < 511; ++i) src[i] = static_cast<char>(i % 250 + 1);
  src[511] = 0;
  size_t sum = 0;
  for (int round = 0; round < 20'000; ++round) {
    for (const char* p = src; p + 41 <= src + 511; p += 41) {
      const void* end = std::memchr(p, 0, static_cast<size_t>(src + 512 - p));
      sum += static_cast<size_t>(static_cast<const char*>(end) - p);
      std::memcpy(dst, p, 40);
      benchmark::DoNotOptimize(dst);
    }
    src[round % 500] = static_cast<char>(round | 1);
  }
  benchmark::DoNotOptimize(sum);
}

// The same on 1 and 8 threads at once, in wall-clock time, for the scaling rows.
void BM_HandAppendThreads(benchmark::State& state) {
  const Record r = Sample();
  std::vector<uint8_t> d;
  AppendRecord(d, r);
  const size_t size = d.size();
  for (auto _ : state) HandAppendPass(r, d);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPassCalls * size));
}

void BM_MarshalThreads(benchmark::State& state) {
  const Record r = Sample();
  const size_t size = quarro::bson::Marshal(r)->size();
  for (auto _ : state) MarshalPass(r);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPassCalls * size));
}

void BM_UnmarshalThreads(benchmark::State& state) {
  const std::vector<uint8_t> doc = *quarro::bson::Marshal(Sample());
  for (auto _ : state) UnmarshalPass(doc);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPassCalls * doc.size()));
}

BENCHMARK(BM_HandAppendThreads)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MarshalThreads)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_UnmarshalThreads)->Threads(1)->Threads(8)->UseRealTime();

// The summed rate of n threads that each run `passes` passes at once, each timed on its own CPU
// clock, so that the wait for a core on a busy machine is not counted but what the threads make
// each other pay (a shared counter's cache line, a lock) is.
double SummedThreadRate(const std::function<void()>& pass, double bytes, int n, int passes) {
  std::vector<double> rates(static_cast<size_t>(n));
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < n) std::this_thread::yield();
      const double seconds = tandry_bench::TimePasses({"", pass, bytes}, passes);
      rates[static_cast<size_t>(t)] = bytes * passes / std::max(seconds, 1e-9);
    });
  }
  for (std::thread& t : threads) t.join();
  double sum = 0;
  for (double r : rates) sum += r;
  return sum;
}

// Each case on 8 threads beside itself on 1, in alternating rounds: the median of the per-round
// ratios of the summed thread-CPU rates (800% is perfect scaling).
void PrintThreadScaling(const std::vector<tandry_bench::RoundCase>& cases, int rounds) {
  std::printf("\nthread scaling (8 threads vs 1, summed thread-CPU rates, %d rounds):\n", rounds);
  for (const tandry_bench::RoundCase& c : cases) {
    const double t = std::max(tandry_bench::TimePasses(c, 1), 1e-6);
    const int passes = std::max(1, static_cast<int>(0.1 / t));
    std::vector<double> ratio;
    for (int round = 0; round < rounds; ++round) {
      double one = 0;
      double eight = 0;
      if (round % 2 == 0) {
        one = SummedThreadRate(c.pass, c.bytes, 1, passes);
        eight = SummedThreadRate(c.pass, c.bytes, 8, passes);
      } else {
        eight = SummedThreadRate(c.pass, c.bytes, 8, passes);
        one = SummedThreadRate(c.pass, c.bytes, 1, passes);
      }
      ratio.push_back(eight / one);
    }
    const auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
    std::printf("  %-36s ratio %7.1f%% (%.1f..%.1f%%)\n", c.name.c_str(),
                100.0 * tandry_bench::Median(ratio), 100.0 * *lo, 100.0 * *hi);
    std::fflush(stdout);
  }
}

}  // namespace

// Marshal, Unmarshal and the appenders beside the hand encoder in interleaved rounds on one thread;
// then each on 8 threads beside itself on 1 (above 100% is how far it scales; 800% is perfect),
// in wall-clock time in the table, and on the thread CPU clock in alternating rounds last.
int main(int argc, char** argv) {
  const Record sample = Sample();
  std::vector<uint8_t> hand;
  AppendRecord(hand, sample);
  auto marshalled = quarro::bson::Marshal(sample);
  if (!marshalled || *marshalled != hand || HandEncode(sample) != hand) {
    std::fprintf(stderr, "Marshal, the appenders and the hand encoder give different bytes\n");
    return 1;
  }
  static const Record r = sample;
  static const std::vector<uint8_t> doc = hand;
  const double bytes = static_cast<double>(kPassCalls) * static_cast<double>(doc.size());
  std::vector<tandry_bench::RateComparison> pairs = {{"BM_Marshal", "BM_HandEncode"},
                                                     {"BM_Unmarshal", "BM_HandEncode"},
                                                     {"BM_HandAppend", "BM_HandEncode"}};
  const std::string one = "/real_time/threads:1";
  const std::string eight = "/real_time/threads:8";
  for (const char* name : {"BM_HandAppendThreads", "BM_MarshalThreads", "BM_UnmarshalThreads"}) {
    pairs.push_back({name + eight, name + one});
  }
  const std::vector<tandry_bench::RoundCase> cases = {
      {"BM_HandEncode", [] { HandEncodePass(r); }, bytes},
      {"BM_HandAppend",
       [] {
         thread_local std::vector<uint8_t> scratch;
         HandAppendPass(r, scratch);
       },
       bytes},
      {"BM_Marshal", [] { MarshalPass(r); }, bytes},
      {"BM_Unmarshal", [] { UnmarshalPass(doc); }, bytes}};
  const int status = tandry_bench::RunWithRoundReport(argc, argv, cases, std::move(pairs),
                                                      tandry_bench::RateUnit::kMBPerSecond);
  std::vector<tandry_bench::RoundCase> scaling = {
      {"machine: register arithmetic", [] { RegisterArithmeticPass(); }, 1},
      {"machine: L1 scan and copy", [] { CacheLoopPass(); }, 1}};
  scaling.insert(scaling.end(), cases.begin(), cases.end());
  if (status == 0) PrintThreadScaling(scaling, 7);
  return status;
}
