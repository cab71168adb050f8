// What hashing a scan's documents costs: HashDocuments (the key under the empty pattern and the
// FNV-1a sum of each 1 KiB document of the sample batch, a cursor batch at a time, several
// documents side by side) beside a plain byte-at-a-time FNV-1a loop over the same bytes, which is
// what one multiply chain allows; and HashDocumentsWithIDSort over the same documents with their
// _id moved to third place (the change events' full documents are hashed with _id first) beside
// HashDocuments.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "bench/rate_report.h"
#include "bench/sample_batch.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-go/shardkeys/pattern.h"
#include "verifier/hashcomp/hash.h"

namespace {

namespace bc = quarro::bsoncore;
namespace hashcomp = verifier::hashcomp;

constexpr size_t kBatchBytes = 8u << 20;
// Documents per call, as a cursor batch of the initial scan hands them over.
constexpr size_t kDocsPerCall = 256;

const std::vector<uint8_t>& Batch() {
  static const auto* batch = new std::vector<uint8_t>(tandry_bench::MakeSampleBatch(kBatchBytes));
  return *batch;
}

// The sample documents with _id moved behind the next two elements.
const std::vector<uint8_t>& IDThirdBatch() {
  static const auto* batch = [] {
    auto* out = new std::vector<uint8_t>();
    out->reserve(Batch().size());
    std::vector<bc::Element> elems;
    tandry_bench::ForEachSampleDocument(Batch(), [&](bc::Document doc) {
      if (doc.Elements(elems) || elems.size() < 3) std::abort();
      out->insert(out->end(), doc.data(), doc.data() + 4);
      auto put = [&](const bc::Element& e) {
        out->insert(out->end(), e.data(), e.data() + e.size());
      };
      put(elems[1]);
      put(elems[2]);
      put(elems[0]);
      for (size_t i = 3; i < elems.size(); ++i) put(elems[i]);
      out->push_back(0);
    });
    if (out->size() != Batch().size()) std::abort();
    return out;
  }();
  return *batch;
}

std::vector<bc::Document> Split(const std::vector<uint8_t>& batch) {
  std::vector<bc::Document> docs;
  tandry_bench::ForEachSampleDocument(batch, [&](bc::Document doc) { docs.push_back(doc); });
  return docs;
}

const std::vector<bc::Document>& Documents() {
  static const auto* docs = new std::vector<bc::Document>(Split(Batch()));
  return *docs;
}
const std::vector<bc::Document>& IDThirdDocuments() {
  static const auto* docs = new std::vector<bc::Document>(Split(IDThirdBatch()));
  return *docs;
}

const quarrogo::shardkeys::Pattern& EmptyPattern() {
  static const auto* p = new quarrogo::shardkeys::Pattern();
  return *p;
}

void Fnv1aSerialPass() {
  uint64_t all = 0;
  for (const bc::Document& doc : Documents()) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : doc.bytes()) h = (h ^ b) * 0x100000001b3ull;
    all ^= h;
  }
  benchmark::DoNotOptimize(all);
}

template <const std::vector<bc::Document>& (*kDocs)(), bool kIDSort>
void HashPass() {
  static thread_local std::vector<hashcomp::HashedDocument> out;
  const std::vector<bc::Document>& docs = kDocs();
  uint64_t all = 0;
  for (size_t i = 0; i < docs.size(); i += kDocsPerCall) {
    std::span<const bc::Document> part(docs.data() + i, std::min(kDocsPerCall, docs.size() - i));
    base::Error err = kIDSort ? hashcomp::HashDocumentsWithIDSort(EmptyPattern(), part, out)
                              : hashcomp::HashDocuments(EmptyPattern(), part, out);
    if (err) std::abort();
    for (const hashcomp::HashedDocument& h : out) all ^= h.sum.Value();
  }
  benchmark::DoNotOptimize(all);
}

}  // namespace

int main(int argc, char** argv) {
  (void)Documents();
  (void)IDThirdDocuments();
  // Both orders hash to the same sums, so the two cases do the same work.
  std::vector<hashcomp::HashedDocument> a, b;
  if (hashcomp::HashDocuments(EmptyPattern(), Documents(), a) ||
      hashcomp::HashDocumentsWithIDSort(EmptyPattern(), IDThirdDocuments(), b) ||
      a.size() != b.size()) {
    std::abort();
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].sum != b[i].sum || !(a[i].key == b[i].key)) std::abort();
  }
  const double bytes = static_cast<double>(Batch().size());
  std::printf("sample batch: %zu documents, %zu bytes, %zu per call\n", Documents().size(),
              Batch().size(), kDocsPerCall);
  return tandry_bench::RunWithRoundReport(
      argc, argv,
      {{"BM_Fnv1aSerial", Fnv1aSerialPass, bytes},
       {"BM_HashDocuments", HashPass<Documents, false>, bytes},
       {"BM_HashDocumentsWithIDSort", HashPass<IDThirdDocuments, true>, bytes}},
      {{"BM_HashDocuments", "BM_Fnv1aSerial"}, {"BM_HashDocumentsWithIDSort", "BM_HashDocuments"}},
      tandry_bench::RateUnit::kGBPerSecond);
}
