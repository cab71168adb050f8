// Feeds arbitrary bytes, as an index specification and as an index reader row, through every
// operation of IndexInfo (the predicates, both spec forms, the deferred options, the key, the
// collation, the reader's adjustments and the log forms), and, as a change event, through the
// write op made from it, its update pipeline and the coalescing of a batch of such ops. None may
// crash or read out of bounds. Failed invariant checks are recorded instead of ending the process
// (arbitrary specs lack what servers always report); every stage must still be a valid document
// and the coalescing counts must add up.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "eventlog/array.h"
#include "eventlog/event.h"
#include "internal/tandry/cea/coalesce/coalesce.h"
#include "internal/tandry/cea/payload/payload.h"
#include "internal/tandry/cea/types/optypes.h"
#include "internal/tandry/cea/types/parsed_event.h"
#include "internal/tandry/cea/writeop/writeop.h"
#include "internal/tandry/indexcatalog/index_info.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bson/raw.h"
#include "shared/logger/logger.h"
#include "shared/logger/user_data.h"

namespace {

namespace bson = quarro::bson;
namespace ic = tandry::indexcatalog;
namespace types = tandry::cea::types;
namespace writeop = tandry::cea::writeop;
namespace coalesce = tandry::cea::coalesce;

class NullWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override { return {p.size(), nullptr}; }
};

shared::logger::Logger NullLogger() {
  return shared::logger::NewLogger(std::make_shared<NullWriter>(), eventlog::DebugLevel);
}

const tandry::tdcontext::C& Ctx() {
  static const auto* ctx = new tandry::tdcontext::C(
      tandry::tdcontext::New(base::Context(), {}, NullLogger(),
                             std::make_shared<const tandry::tdcontext::HiddenFlagValues>()));
  return *ctx;
}

void Info(ic::IndexInfo info) {
  (void)info.IsHashed();
  (void)info.IsUnique();
  (void)info.IsTTL();
  (void)info.IsHidden();
  (void)info.HasPartialFilterExpression();
  (void)info.PartiallyExists();
  (void)info.HasInconsistentSpecs();
  (void)info.Key();
  (void)info.NormalizedCollation();
  (void)info.SpecsWithoutCollModOptions();
  auto [opts, err] = info.GetCollModSpec(Ctx());
  if (opts && err) std::abort();
  (void)info.SameSpecsWithoutCollModOptions(Ctx(), info);
  info.FixInconsistentWildcardProjectionOptions(Ctx());
  info.AddSimpleCollationFieldIfOmitted();
  (void)info.NormalizedCollation();

  eventlog::Event e = eventlog::Dict();
  ic::MarshalIndexInfo(&info, e);
  auto shared = std::make_shared<const ic::IndexInfo>(std::move(info));
  e.Array("indexes", ic::IndexInfoSlice({shared, nullptr}));
  (void)e.TakeClosedBuffer();
}

std::string Lookup(const bson::RawValue& id, const std::optional<quarrogo::uuid::UUID>& uuid) {
  std::string key = uuid ? uuid->String() : "";
  key.append(id.bytes().begin(), id.bytes().end());
  return key;
}

void Event(const bson::Raw& raw, std::span<const uint8_t> types_from) {
  const tandry::cea::payload::ApplyEvent apply(raw, std::make_shared<const quarrogo::uuid::UUID>(),
                                               0);
  auto [ev, err] = types::ParsedEventFromApplyEvent(apply, types::CRUDEvents);
  if (err) return;

  // A batch of the event's document under operation types chosen by the input.
  static constexpr std::string_view kTypes[] = {"insert", "update", "replace", "delete"};
  coalesce::WriteOps batch;
  for (size_t i = 0; i < types_from.size() && i < 16; ++i) {
    auto copy = std::make_shared<types::ParsedEvent>(ev);
    copy->OpType = std::string(kTypes[types_from[i] % 4]);
    if (types_from[i] & 0x10) copy->RawUpdateDesc = bson::Raw();
    batch.push_back(writeop::ParsedEventToWriteOp(std::move(copy)));
  }
  auto op = writeop::ParsedEventToWriteOp(std::make_shared<types::ParsedEvent>(ev));
  batch.push_back(op);

  auto [out, stats] = coalesce::Coalesce(NullLogger(), batch, Lookup);
  int64_t eliminated = 0;
  for (const auto& [rule, n] : stats.EliminatedByRule) eliminated += n;
  if (eliminated != stats.InputOps - stats.OutputOps) std::abort();
  if (stats.OutputOps != static_cast<int64_t>(out.size())) std::abort();
  for (const auto& coalesced : out) {
    // A stage is as valid as the diff it embeds; an absent diff gives a valid stage.
    const std::vector<bson::Raw> pipeline = coalesced->UpdatePipeline();
    if (pipeline.size() != coalesced->UpdateDiff.size()) std::abort();
    for (size_t i = 0; i < pipeline.size(); ++i) {
      const bson::Raw& diff = coalesced->UpdateDiff[i];
      const bool diff_ok = diff.empty() || !diff.Validate();
      if (diff_ok && pipeline[i].Validate()) std::abort();
    }
    (void)coalesced->UpdateStagesSize();
    eventlog::Event e = eventlog::Dict();
    coalesced->MarshalEventObject(e);
    (void)e.TakeClosedBuffer();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    shared::logger::SetCanLogUserDataForTest(true);
    tandry::invariant::SetFatalFuncForTest([](std::string_view) {});
    return true;
  }();
  (void)init;
  if (size == 0) return 0;
  const size_t n_types = data[0] % 8;
  if (size < 1 + n_types) return 0;
  const std::span<const uint8_t> types_from(data + 1, n_types);
  const std::span<const uint8_t> rest(data + 1 + n_types, size - 1 - n_types);
  const auto buffer = std::make_shared<const std::vector<uint8_t>>(rest.begin(), rest.end());
  const bson::Raw raw(buffer, std::span<const uint8_t>(*buffer));

  // The bytes as a specification.
  ic::IndexInfo from_spec;
  from_spec.Name = "fuzz";
  from_spec.NumShards = 2;
  if (!bson::Unmarshal(rest, from_spec.Spec)) Info(std::move(from_spec));

  // The bytes as a reader row.
  if (auto row = ic::DecodeIndexInfo(rest)) Info(*std::move(row));

  // The bytes as a change event.
  Event(raw, types_from);
  return 0;
}
