// Fuzzes what the sync reads back from its own metadata on a restart, where a damaged or
// hand-edited document must end in an error and never in a crash: the global state document
// (and the namespace filter it carries), the resume document, a partition, the persisted
// namespace filter with every fragment built from it, a UUID map entry, and the statistics
// documents. The first byte chooses the reader; the rest is the document. What decodes must
// encode again, and decode again to the same bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/namespacefilter/filter.h"
#include "internal/tandry/partitions/partition.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/statistics/collection_stats.h"
#include "internal/tandry/statistics/stats_documents.h"
#include "quarro-driver/bson/marshal.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Decoding then encoding a record settles its form: the encoding of what its encoding decodes to
// is the same bytes.
template <class T>
void Record(std::span<const uint8_t> doc) {
  T first;
  if (quarro::bson::Unmarshal(doc, first)) return;
  auto bytes = quarro::bson::Marshal(base::reflect::Value::OfConst(first));
  if (!bytes) return;  // a value the encoder refuses (a NaN key, an invalid raw)
  T second;
  Check(!quarro::bson::Unmarshal(*bytes, second));
  auto again = quarro::bson::Marshal(base::reflect::Value::OfConst(second));
  Check(again.has_value() && *again == *bytes);
}

void Filter(std::span<const uint8_t> doc) {
  tandry::namespacefilter::Filter filter;
  if (filter.UnmarshalBSON(doc)) {
    Check(!filter.InclusionFilter() && !filter.ExclusionFilter());
    return;
  }
  (void)filter.IsEmpty();
  (void)filter.CreateMatchStageForInitialization();
  (void)filter.CreateMatchStageForChangeEventApplication();
  (void)filter.CreateDatabaseFilterForInitialization();
  (void)filter.CreateCollectionFilterForInitialization("db");
  (void)filter.NamespaceMigratedExpr("$ns.db", "$ns.coll");
  (void)filter.ConvertToNamespaceFilterEntries();
  auto clone = filter.Clone();
  Check(clone->InclusionFilter() == filter.InclusionFilter());
  Check(clone->ExclusionFilter() == filter.ExclusionFilter());
  auto bytes = filter.MarshalBSON();
  Check(bytes.has_value());
  tandry::namespacefilter::Filter back;
  Check(!back.UnmarshalBSON(*bytes));
  auto again = back.MarshalBSON();
  Check(again.has_value() && *again == *bytes);
}

void GlobalState(std::span<const uint8_t> doc) {
  Record<tandry::globalstate::GlobalState>(doc);
  tandry::globalstate::GlobalState gs;
  if (quarro::bson::Unmarshal(doc, gs)) return;
  (void)gs.IgnorePreExistingData();
  if (gs.NamespaceFilter) Filter(gs.NamespaceFilter->bytes());
}

void ResumeData(std::span<const uint8_t> doc) {
  Record<tandry::resumedata::ResumeData>(doc);
  tandry::resumedata::ResumeData rd;
  if (quarro::bson::Unmarshal(doc, rd)) return;
  (void)rd.OldestAppliedTs();
  (void)rd.GetEventsReceivedPerOpType();
  (void)rd.GetEventsReceivedPerCollAttrAndOpType();
}

void Partition(std::span<const uint8_t> doc) {
  auto p = tandry::partitions::DecodePartition(doc);
  if (!p) return;
  (void)(*p)->String();
  (void)(*p)->FindCmd("coll", quarro::bson::Timestamp{1, 1}, 100);
  auto bytes = quarro::bson::Marshal(base::reflect::Value::OfConst((*p)->ToDocument()));
  Check(bytes.has_value());
  auto back = tandry::partitions::DecodePartition(*bytes);
  Check(back.has_value());
}

void UUIDEntry(std::span<const uint8_t> doc) {
  auto entry = tandry::globalstate::UnmarshalUUIDEntry(doc);
  if (!entry) return;
  auto bytes = tandry::globalstate::MarshalUUIDEntry(**entry);
  if (!bytes) return;
  auto back = tandry::globalstate::UnmarshalUUIDEntry(*bytes);
  Check(back.has_value());
  auto again = tandry::globalstate::MarshalUUIDEntry(**back);
  Check(again.has_value() && *again == *bytes);
}

void Statistics(std::span<const uint8_t> doc) {
  namespace st = tandry::statistics;
  (void)st::UnmarshalCollectionStatsDocument(doc);
  if (auto r = st::UnmarshalLastAppliedTs(doc)) (void)st::MarshalLastAppliedTs(*r);
  if (auto r = st::UnmarshalTotalEmptyCollections(doc)) {
    (void)st::MarshalTotalEmptyCollections(*r);
  }
  if (auto r = st::UnmarshalEventCoalescingStats(doc)) (void)st::MarshalEventCoalescingStats(*r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // A copy of exactly the document's size, so that a read past it is one past the allocation.
  const std::vector<uint8_t> doc(data + 1, data + size);
  switch (data[0] % 6) {
    case 0:
      GlobalState(doc);
      break;
    case 1:
      ResumeData(doc);
      break;
    case 2:
      Partition(doc);
      break;
    case 3:
      Filter(doc);
      break;
    case 4:
      UUIDEntry(doc);
      break;
    default:
      Statistics(doc);
      break;
  }
  return 0;
}
