#include "internal/tandry/eventutil/event_fields.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "base/format.h"
#include "quarro-driver/bsoncore/document.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"

namespace tandry::eventutil {

namespace {

namespace bc = quarro::bsoncore;
namespace le = shared::labelederror;

std::string PathText(std::span<const std::string_view> path) {
  std::string out;
  for (std::string_view k : path) {
    if (!out.empty()) out.push_back('.');
    out.append(k);
  }
  return out;
}

}  // namespace

std::optional<std::string_view> StringView(const bc::Value& v) {
  // A counted string: int32 n (text bytes + 1), the text, 0x00, which must fill the value bytes.
  if (v.type != bc::TypeString || v.data.size() < 5) return std::nullopt;
  int32_t n = 0;
  std::memcpy(&n, v.data.data(), sizeof n);
  if (n < 1 || static_cast<size_t>(n) != v.data.size() - 4 || v.data.back() != 0) {
    return std::nullopt;
  }
  return std::string_view(reinterpret_cast<const char*>(v.data.data()) + 4,
                          static_cast<size_t>(n) - 1);
}

std::pair<std::string_view, LabeledError> GetOperationType(const quarro::bson::Raw& event) {
  auto v = event.Core().LookupErr("operationType");
  if (!v) return {{}, le::NewFromError(v.error())};
  auto text = StringView(*v);
  if (!text) {
    return {{},
            le::NewBuilder("the value stored in the 'operationType' field was not a string")
                .WithLabels(le::kFailedBSONOperationError)
                .Build()};
  }
  return {*text, nullptr};
}

types::Type GetEventType(const quarro::bson::Raw& event) {
  // The dispatcher asks this of every event: no error is built on the way.
  return EventTypeOf(event.Core().Lookup("operationType"));
}

types::Type EventTypeOf(const bc::Value& operation_type) {
  auto text = StringView(operation_type);
  if (!text) return types::Undefined;
  return types::TypeOfOpType(*text);
}

std::pair<quarro::bson::Timestamp, LabeledError> GetClusterTime(const quarro::bson::Raw& event) {
  return ClusterTimeOf(event.Core().Lookup("clusterTime"));
}

std::pair<quarro::bson::Timestamp, LabeledError> ClusterTimeOf(const bc::Value& cluster_time) {
  if (cluster_time.type == bc::Type{}) {
    return {{},
            le::NewBuilder("entry had no `clusterTime` field")
                .WithLabels(le::kFailedBSONOperationError)
                .Build()};
  }
  if (cluster_time.type != bc::TypeTimestamp || cluster_time.data.size() != 8) {
    return {{},
            le::NewBuilder("entry's `clusterTime` field was not a BSON timestamp")
                .WithLabels(le::kFailedBSONOperationError)
                .Build()};
  }
  // Increment in the low four bytes, seconds in the high four, least significant byte first.
  uint32_t i = 0;
  uint32_t t = 0;
  std::memcpy(&i, cluster_time.data.data(), 4);
  std::memcpy(&t, cluster_time.data.data() + 4, 4);
  if constexpr (std::endian::native != std::endian::little) {
    i = std::byteswap(i);
    t = std::byteswap(t);
  }
  return {quarro::bson::Timestamp{t, i}, nullptr};
}

RoutingFields ReadRoutingFields(const quarro::bson::Raw& event) {
  static constexpr std::string_view kKeys[] = {"operationType", "_id", "clusterTime",
                                               "collectionUUID", "_msh"};
  bc::Value values[std::size(kKeys)];
  // A walk that fails leaves the fields after the fault empty, which their readers report.
  (void)event.Core().LookupEach(kKeys, values);
  return RoutingFields{values[0], values[1], values[2], values[3], values[4]};
}

std::pair<std::string, LabeledError> getStringValue(const quarro::bson::Raw& event,
                                                    std::span<const std::string_view> path) {
  auto v = event.Core().LookupErr(path);
  if (!v) {
    return {
        {},
        le::NewFromErrorWithMsg(
            v.error(), base::Sprintf("failed to find the %#q field in the event", PathText(path)))};
  }
  auto text = StringView(*v);
  if (!text) {
    return {{},
            le::Newf("the value stored in the subfield corresponding to %#q was not a string",
                     PathText(path))};
  }
  return {std::string(*text), nullptr};
}

std::pair<bool, LabeledError> getBoolValue(const quarro::bson::Raw& event,
                                           std::span<const std::string_view> path) {
  auto v = event.Core().LookupErr(path);
  if (!v) return {false, le::NewFromError(v.error())};
  if (v->type != bc::TypeBoolean || v->data.size() != 1) {
    return {false, le::Newf("the value stored in the subfield corresponding to %#q was not a bool",
                            PathText(path))};
  }
  return {v->data[0] == 1, nullptr};
}

std::pair<std::string, LabeledError> GetOriginalCollectionNameForRename(
    const quarro::bson::Raw& event) {
  static constexpr std::string_view kPath[] = {"ns", "coll"};
  return getStringValue(event, kPath);
}

}  // namespace tandry::eventutil
