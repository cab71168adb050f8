// Feeds arbitrary bytes, as a change event and as a list of split-event fragments, to every reader
// of raw change events: the field getters, the event class, the routing hashes, the parsed event
// with its identifiers and both text forms, the resume token of its _id, and the reassembly of
// fragments. None may crash, read out of bounds or end the process; an assembled event must be a
// document that validates and has the last fragment's _id first, and the routing fields read in
// one walk must be those of LookupEach.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "eventlog/event.h"
#include "internal/tandry/cea/payload/payload.h"
#include "internal/tandry/cea/types/parsed_event.h"
#include "internal/tandry/eventutil/create_cmd.h"
#include "internal/tandry/eventutil/event_fields.h"
#include "internal/tandry/eventutil/hash.h"
#include "internal/tandry/eventutil/split_events.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/value.h"
#include "quarro-go/resumetoken/resumetoken.h"
#include "shared/logger/logger.h"
#include "shared/logger/user_data.h"

namespace {

namespace bson = quarro::bson;
namespace eu = tandry::eventutil;
namespace types = tandry::cea::types;

class NullWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override { return {p.size(), nullptr}; }
};

const tandry::tdcontext::C& Ctx() {
  static const auto* ctx = new tandry::tdcontext::C(tandry::tdcontext::New(
      base::Context(), {},
      shared::logger::NewLogger(std::make_shared<NullWriter>(), eventlog::DebugLevel),
      std::make_shared<const tandry::tdcontext::HiddenFlagValues>()));
  return *ctx;
}

void ObjectText(const eventlog::LogObjectMarshaler& obj) {
  eventlog::Event e = eventlog::Dict();
  obj.MarshalEventObject(e);
  (void)e.TakeClosedBuffer();
}

// The dispatcher's one walk must find what LookupEach of the same keys finds, view for view,
// whatever events came before it (the walk keeps the last event's layout).
void RoutingFieldsAsLookupEach(const bson::Raw& raw) {
  static constexpr std::string_view kKeys[] = {"operationType", "_id", "clusterTime",
                                               "collectionUUID", "_msh"};
  quarro::bsoncore::Value want[5];
  (void)raw.Core().LookupEach(kKeys, want);
  const eu::RoutingFields f = eu::ReadRoutingFields(raw);
  const quarro::bsoncore::Value got[5] = {f.OperationType, f.ID, f.ClusterTime, f.CollectionUUID,
                                          f.DocumentHash};
  for (size_t i = 0; i < 5; ++i) {
    if (got[i].type != want[i].type || got[i].data.data() != want[i].data.data() ||
        got[i].data.size() != want[i].data.size()) {
      std::abort();
    }
  }
}

void Event(const bson::Raw& raw, uint32_t n) {
  RoutingFieldsAsLookupEach(raw);
  (void)eu::GetOperationType(raw);
  (void)eu::GetEventType(raw);
  (void)eu::GetClusterTime(raw);
  (void)eu::GetOriginalCollectionNameForRename(raw);
  static constexpr std::string_view kPath[] = {"operationDescription", "dropTarget"};
  (void)eu::getBoolValue(raw, kPath);
  (void)eu::getStringValue(raw, kPath);
  (void)eu::HasSplitEvent(Ctx(), raw);
  (void)eu::GetCreateCmdFromCollOpts("c", raw);

  auto uuid = std::make_shared<const quarrogo::uuid::UUID>();
  const tandry::cea::payload::DispatchEvent d(raw, uuid, 0);
  const eu::HashFunc h;
  if (h.CollectionHash(d, n) >= n) std::abort();
  auto [p, err] = h.DocumentHash(Ctx(), d, n);
  if (!err && p >= n) std::abort();

  const auto apply = tandry::cea::payload::ApplyEvent::From(d, 0);
  for (const types::OpTypeSet* accepted : {&types::CRUDApplierEvents, &types::DDLApplierEvents}) {
    auto [ev, perr] = types::ParsedEventFromApplyEvent(apply, *accepted);
    if (perr) {
      (void)perr.Message();
      continue;
    }
    (void)ev.GetCollatedDocumentID();
    (void)ev.GetDocumentIDFilter();
    (void)ev.HasMultiFieldDocKey();
    (void)ev.HasCriticalDocFieldMissing();
    (void)ev.GetTruncatedDocIDForLogging();
    (void)ev.String();
    ObjectText(ev);
    const quarrogo::resumetoken::ResumeToken token(ev.ID);
    (void)token.Timestamp();
    (void)token.String();
    ObjectText(token);
  }
  const quarrogo::resumetoken::ResumeToken whole(raw);
  (void)whole.Timestamp();
  (void)whole.String();
  ObjectText(whole);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    shared::logger::SetCanLogUserDataForTest(true);
    return true;
  }();
  (void)init;
  if (size == 0) return 0;
  const uint32_t n = 1 + data[0] % 16;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  const auto buffer = std::make_shared<const std::vector<uint8_t>>(rest.begin(), rest.end());

  // The whole input as one event.
  Event(bson::Raw(buffer, std::span<const uint8_t>(*buffer)), n);

  // The input as documents back to back (each its declared length), as fragments in order.
  std::vector<bson::Raw> fragments;
  size_t at = 0;
  while (at + 5 <= buffer->size() && fragments.size() < 8) {
    int32_t len = 0;
    std::memcpy(&len, buffer->data() + at, 4);
    if (len < 5 || static_cast<size_t>(len) > buffer->size() - at) break;
    fragments.emplace_back(buffer, std::span<const uint8_t>(buffer->data() + at, len));
    at += static_cast<size_t>(len);
    Event(fragments.back(), n);
    auto [assembled, err] = eu::MaybeAssembleSplitEvents(Ctx(), fragments);
    if (assembled) {
      if (assembled->Validate()) std::abort();
      auto first = assembled->Core().IndexErr(0);
      if (!first || !first->CompareKey("_id")) std::abort();
      Event(*assembled, n);
    }
  }
  return 0;
}
