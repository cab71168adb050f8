/*
 * Holds both attributes in one immutable set behind an atomic shared pointer, so a reader on any
 * thread gets either the two placeholders or the two stored values, never a mix.
 */
#include "internal/tandry/metrics/global_attributes.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace tandry::metrics {
namespace {

std::shared_ptr<const metricsdk::AttributeSet> MakeSet(const std::string& session_uuid,
                                                       const std::string& tandry_id) {
  return std::make_shared<const metricsdk::AttributeSet>(
      metricsdk::AttributeSet{metricsdk::String("tandry.session_uuid", session_uuid),
                              metricsdk::String("tandry.id", tandry_id)});
}

std::atomic<std::shared_ptr<const metricsdk::AttributeSet>>& Global() {
  // Allocated once and never deleted, so measurements taken while static objects are being
  // destroyed can still read it.
  static auto* global = new std::atomic<std::shared_ptr<const metricsdk::AttributeSet>>(
      MakeSet(kUndefinedSessionUUID, kUndefinedTandryID));
  return *global;
}

}  // namespace

void SetOTelGlobalAttributes(const std::string& session_uuid, const std::string& tandry_id) {
  static std::once_flag once;
  std::call_once(once, [&] { Global().store(MakeSet(session_uuid, tandry_id)); });
}

metricsdk::AttributeSet WithGlobalAttributes(std::vector<metricsdk::KeyValue> extra) {
  std::shared_ptr<const metricsdk::AttributeSet> global = Global().load();
  if (extra.empty()) return *global;
  // The shared set is const and may be in use by other readers, so extra is appended to a copy.
  std::vector<metricsdk::KeyValue> all = global->attributes();
  all.insert(all.end(), extra.begin(), extra.end());
  return metricsdk::AttributeSet(std::move(all));
}

}  // namespace tandry::metrics
