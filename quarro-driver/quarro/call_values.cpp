/*
 * Turns option values and client settings into the forms the driver's operations take, with no
 * state of its own. encodeDocument and encodeValue share one path: optionValue gives a handle on
 * the held value, marshal or marshalValue encodes it, and the first error is returned. The setting
 * readers treat a missing or wrongly typed entry as unset, not as an error.
 */
#include "quarro-driver/quarro/call_values.h"

#include "quarro-driver/bson/document.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/marshal.h"
#include "quarro-driver/quarro/option_value.h"
#include "quarro-driver/quarro/options/any_value.h"

namespace quarro::callvalues {

base::Error foldError(const base::Error& err) {
  return base::Errorf("failed to construct options from builder: %w", err);
}

base::Result<std::vector<uint8_t>> encodeDocument(
    const options::AnyValue& v, const options::BSONOptions* opts,
    const std::shared_ptr<const bson::Registry>& registry) {
  auto handle = optionValue(v);
  if (!handle) return base::Unexpected(handle.error());
  return marshal(*handle, opts, registry);
}

base::Result<driver::RawValue> encodeValue(const options::AnyValue& v,
                                           const options::BSONOptions* opts,
                                           const std::shared_ptr<const bson::Registry>& registry) {
  // An empty value succeeds with type 0 instead of failing, so callers can tell an absent option
  // from a bad one.
  if (v.IsEmpty()) return driver::RawValue{};
  auto handle = optionValue(v);
  if (!handle) return base::Unexpected(handle.error());
  auto raw = marshalValue(*handle, opts, registry);
  if (!raw) return base::Unexpected(raw.error());
  // Copied into a vector so that the result does not depend on raw, a local that ends here.
  const std::span<const uint8_t> bytes = raw->Value();
  return driver::RawValue{raw->Type(), std::vector<uint8_t>(bytes.begin(), bytes.end())};
}

std::optional<bool> rawData(const xoptions::Options& internal) {
  const options::AnyValue* v = internal.Get("rawData");
  if (v == nullptr) return std::nullopt;
  if (const bool* b = v->As<bool>()) return *b;
  return std::nullopt;
}

std::shared_ptr<const bson::D> addCommandFields(const xoptions::Options& internal) {
  const options::AnyValue* v = internal.Get("addCommandFields");
  if (v == nullptr) return nullptr;
  // A shared document is returned as the same object; a plain bson::D is copied into a new one
  // that the result owns.
  if (const auto* shared = v->As<std::shared_ptr<const bson::D>>()) return *shared;
  if (const bson::D* d = v->As<bson::D>()) return std::make_shared<const bson::D>(*d);
  return nullptr;
}

bool isNamespaceNotFound(const base::Error& err) {
  const auto* de = base::As<driver::Error>(err);
  return de != nullptr && (de->code == 26 || de->message == "ns not found");
}

driver::CursorOptions cursorOptions(const Client& client, uint32_t budget) {
  driver::CursorOptions co;
  co.CommandMonitor = client.monitor();
  co.Crypt = client.crypt();
  co.ServerAPI = client.serverAPI();
  co.MaxAdaptiveRetries = budget;
  co.EnableOverloadRetargeting = client.enableOverloadRetargeting();
  return co;
}

}  // namespace quarro::callvalues
