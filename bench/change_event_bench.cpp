// What routing a change event costs the dispatcher: for each insert event of about 1 KiB (the
// sample batch's documents as fullDocument, with the _id, operationType, clusterTime,
// collectionUUID, ns, documentKey and _msh a reader's pipeline leaves), BM_RouteEvent reads what
// the dispatcher reads (the event class, the collection UUID, DocumentHash, clusterTime and _id),
// in place and in one walk of the event (ReadRoutingFields), beside BM_ValidateEvent, the raw
// layer's shallow validation of the same events, which any reader of the bytes pays at least once.
// Routing must keep up with that validation and allocate nothing per event; the allocations of one
// routing pass are printed first.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/rate_report.h"
#include "bench/sample_batch.h"
#include "internal/tandry/cea/payload/payload.h"
#include "internal/tandry/eventutil/event_fields.h"
#include "internal/tandry/eventutil/hash.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "shared/logger/logger.h"

namespace {

namespace bc = quarro::bsoncore;
namespace bson = quarro::bson;
using tandry::cea::payload::DispatchEvent;

constexpr size_t kBatchBytes = 16u << 20;
constexpr uint32_t kProcessors = 16;

// The events back to back in one shared buffer, as a reply batch holds them.
struct Events {
  bson::RawBuffer buffer;
  std::vector<DispatchEvent> dispatch;
  size_t bytes = 0;
};

const Events& TheEvents() {
  static const Events* events = [] {
    const std::vector<uint8_t> batch = tandry_bench::MakeSampleBatch(kBatchBytes);
    auto uuid = std::make_shared<const quarrogo::uuid::UUID>(quarrogo::uuid::UUID::New());
    std::vector<uint8_t> all;
    std::vector<std::pair<size_t, size_t>> spans;
    uint32_t n = 0;
    tandry_bench::ForEachSampleDocument(batch, [&](bc::Document doc) {
      const size_t at = all.size();
      const int32_t start = bc::AppendDocumentStart(all);
      const int32_t id = bc::AppendDocumentElementStart(all, "_id");
      char data[96];  // 86 hex digits and the NUL
      std::snprintf(data, sizeof data, "82%08X%08X2B042C0100296E5A1004%032X463C6F7065726174", n, 1u,
                    n * 2654435761u);
      bc::AppendStringElement(all, "_data", data);
      if (bc::AppendDocumentEnd(all, id)) std::abort();
      bc::AppendStringElement(all, "operationType", "insert");
      bc::AppendTimestampElement(all, "clusterTime", 1700000000 + n / 1000, n % 1000);
      bc::AppendBinaryElement(all, "collectionUUID", 4, uuid->bytes());
      bc::AppendDocumentElement(all, "fullDocument", doc.bytes());
      const int32_t ns = bc::AppendDocumentElementStart(all, "ns");
      bc::AppendStringElement(all, "db", "shop");
      bc::AppendStringElement(all, "coll", "orders");
      if (bc::AppendDocumentEnd(all, ns)) std::abort();
      const int32_t key = bc::AppendDocumentElementStart(all, "documentKey");
      bc::AppendValueElement(all, "_id", doc.Lookup("_id"));
      if (bc::AppendDocumentEnd(all, key)) std::abort();
      bc::AppendInt64Element(all, "_msh", static_cast<int64_t>(n) * 0x9E3779B97F4A7C15LL);
      if (bc::AppendDocumentEnd(all, start)) std::abort();
      spans.emplace_back(at, all.size() - at);
      ++n;
    });
    auto* out = new Events();
    out->buffer = std::make_shared<const std::vector<uint8_t>>(std::move(all));
    out->bytes = out->buffer->size();
    for (auto [at, len] : spans) {
      out->dispatch.emplace_back(
          bson::Raw(out->buffer, std::span<const uint8_t>(out->buffer->data() + at, len)), uuid, 0);
    }
    return out;
  }();
  return *events;
}

const tandry::tdcontext::C& Ctx() {
  static const auto* ctx = new tandry::tdcontext::C(tandry::tdcontext::New(
      base::Context(), {}, shared::logger::NewLogger(nullptr, eventlog::Disabled),
      std::make_shared<const tandry::tdcontext::HiddenFlagValues>()));
  return *ctx;
}

void ValidatePass() {
  size_t ok = 0;
  for (const DispatchEvent& d : TheEvents().dispatch) ok += d.Event.Core().Validate() ? 0 : 1;
  if (ok != TheEvents().dispatch.size()) std::abort();
  benchmark::DoNotOptimize(ok);
}

// As the dispatcher routes: one walk for the fields, then the class, the hash and the time.
void RoutePass() {
  static const tandry::eventutil::HashFunc hasher;
  uint64_t acc = 0;
  for (const DispatchEvent& d : TheEvents().dispatch) {
    const tandry::eventutil::RoutingFields f = tandry::eventutil::ReadRoutingFields(d.Event);
    if (tandry::eventutil::EventTypeOf(f.OperationType) != tandry::cea::types::Grouped) {
      std::abort();
    }
    auto [processor, herr] = hasher.DocumentHashOf(Ctx(), d, f.DocumentHash, kProcessors);
    auto [ts, terr] = tandry::eventutil::ClusterTimeOf(f.ClusterTime);
    if (herr || terr || f.CollectionUUID.data.size() != 21 || f.ID.data.empty()) std::abort();
    acc += processor + ts.I + f.ID.data.size();
  }
  benchmark::DoNotOptimize(acc);
}

}  // namespace

int main(int argc, char** argv) {
  const Events& events = TheEvents();
  (void)Ctx();
  const double bytes = static_cast<double>(events.bytes);
  std::printf("events: %zu insert events, %zu bytes (%.0f bytes each)\n", events.dispatch.size(),
              events.bytes, bytes / static_cast<double>(events.dispatch.size()));
  RoutePass();
  const size_t before = tandry_bench::AllocationCount();
  RoutePass();
  const size_t used = tandry_bench::AllocationCount() - before;
  std::printf("allocations per routed event: %.3f\n",
              static_cast<double>(used) / static_cast<double>(events.dispatch.size()));
  return tandry_bench::RunWithRoundReport(
      argc, argv, {{"BM_ValidateEvent", ValidatePass, bytes}, {"BM_RouteEvent", RoutePass, bytes}},
      {{"BM_RouteEvent", "BM_ValidateEvent"}}, tandry_bench::RateUnit::kGBPerSecond);
}
