#include "internal/tandry/tdotel/attributes.h"

#include <atomic>
#include <mutex>

namespace tandry::tdotel {
namespace {

// Sets are made once and never freed, so a reader may keep the reference for as long as it likes
// and a measurement refers to the set instead of copying its texts.
const metricsdk::AttributeSet* MakeSet(const std::string& session_uuid,
                                       const std::string& tandry_id) {
  return new metricsdk::AttributeSet{metricsdk::String("tandry.session_uuid", session_uuid),
                                     metricsdk::String("tandry.id", tandry_id)};
}

const metricsdk::AttributeSet& Placeholders() {
  static const metricsdk::AttributeSet* const set =
      MakeSet(kUndefinedSessionUUID, kUndefinedTandryID);
  return *set;
}

std::atomic<const metricsdk::AttributeSet*> global_set{nullptr};

}  // namespace

void SetOTelGlobalAttributes(const std::string& session_uuid, const std::string& tandry_id) {
  static std::once_flag once;
  std::call_once(
      once, [&] { global_set.store(MakeSet(session_uuid, tandry_id), std::memory_order_release); });
}

const metricsdk::AttributeSet& WithGlobalAttributes() {
  const metricsdk::AttributeSet* set = global_set.load(std::memory_order_acquire);
  return set != nullptr ? *set : Placeholders();
}

metricsdk::MeasurementAttributes WithGlobalAttributes(std::vector<metricsdk::KeyValue> extra) {
  return metricsdk::MeasurementAttributes(WithGlobalAttributes(), std::move(extra));
}

std::vector<metricsdk::KeyValue> CreateCollectionAttributes(std::string_view db,
                                                            std::string_view coll,
                                                            const quarrogo::uuid::UUID& uuid) {
  std::string ns;
  ns.reserve(db.size() + 1 + coll.size());
  ns.append(db).append(".").append(coll);
  return {metricsdk::String("source.collection.uuid", uuid.String()),
          metricsdk::String("source.namespace", std::move(ns))};
}

}  // namespace tandry::tdotel
