#include "internal/tandry/eventutil/hash.h"

#include "base/format.h"
#include "internal/tandry/invariant/invariant.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-go/truncate/truncate.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"

namespace tandry::eventutil {

namespace {

namespace bc = quarro::bsoncore;
namespace le = shared::labelederror;

inline constexpr std::string_view kHashField = "_msh";

uint32_t UUIDHash(const payload::DispatchEvent& d) {
  static constexpr quarrogo::uuid::UUID::Bytes kZero{};
  return FNV1a32(d.CollectionUUID ? std::span<const uint8_t>(d.CollectionUUID->bytes())
                                  : std::span<const uint8_t>(kZero));
}

}  // namespace

uint32_t HashFunc::CollectionHash(const payload::DispatchEvent& d, uint32_t n) const {
  return UUIDHash(d) % n;
}

std::pair<uint32_t, LabeledError> HashFunc::DocumentHash(const tdcontext::C& ctx,
                                                         const payload::DispatchEvent& d,
                                                         uint32_t n) const {
  invariant::Assert(&ctx, n >= 1, "cannot hash an event among %d processors", n);
  const bc::Document event = d.Event.Core();
  const bc::Value msh = event.Lookup(kHashField);
  if (msh.data.empty()) {
    // The reader's pipeline adds the field to every event it keeps, so the server sent an event
    // the pipeline did not shape: the sync cannot place it and stops.
    auto id = event.LookupErr("_id");
    const std::string id_text =
        id ? quarrogo::truncate::TruncateText(id->String()) : std::string("<no _id key!>");
    return {0, le::NewBuilder(base::Sprintf("the '%s' field of document with _id = '%s' is empty "
                                            "so we cannot produce a DocumentHash",
                                            kHashField, id_text))
                   .WithLabels(le::kFailedBSONOperationError, le::kNonTransientError)
                   .Build()};
  }
  return {FNV1a32(msh.data, UUIDHash(d)) % n, nullptr};
}

}  // namespace tandry::eventutil
