// Test support: a stand-in CRUD applier for change event application tests and the lag benchmark.
// It replays inserts and replaces as replace-upserts of the event's full document, deletes by
// `_id`, and for updates (and events without a full document) fetches the document from the
// source and writes it (or deletes it when the source no longer has it). It counts every event
// into its group's CRUD statistics (the processor counts the applied total). Create events are
// accepted and ignored. Only tests and benchmarks include it.

#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "internal/tandry/cea/change_event_applier.h"
#include "internal/tandry/cea/stats/crud_stats.h"
#include "internal/tandry/cea/types/parsed_event.h"
#include "internal/tandry/change_event_application.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/options/write_options.h"

namespace tandry::cea_test_applier {

namespace lbl = shared::labelederror;

class TestCRUDApplier final : public cea::ChangeEventApplier {
 public:
  // on_applied, when set, is called after each applied event (from the applier's routine).
  explicit TestCRUDApplier(CRUDApplierArgs args,
                           std::function<void(const cea::types::ParsedEvent&)> on_applied = {})
      : a_(std::move(args)),
        id_(base::Sprintf("group%d_applier%d", a_.groupID, a_.threadID)),
        onApplied_(std::move(on_applied)) {}

  LabeledError ApplyEvent(const tdcontext::C& ctx, const cea::ApplyEventPtr& event) override {
    return ApplyEventsBatch(ctx, {event});
  }

  LabeledError ApplyEventsBatch(const tdcontext::C& ctx,
                                const std::vector<cea::ApplyEventPtr>& events) override {
    for (const cea::ApplyEventPtr& ev : events) {
      auto [parsed, perr] =
          cea::types::ParsedEventFromApplyEvent(*ev, cea::types::CRUDApplierEvents);
      if (perr) return perr;
      if (parsed.OpType == "create") continue;
      if (LabeledError err = apply(ctx, parsed)) return err;
      if (a_.crudStatsGuard != nullptr) {
        a_.crudStatsGuard->Update(
            [&](cea::stats::PerGroupCRUDStats& s) { s.AddParsedEvent(id_, parsed); });
      }
      if (onApplied_) onApplied_(parsed);
    }
    return nullptr;
  }

  std::string String() const override {
    return base::Sprintf("Change Event Applier %d (CRUD)", a_.threadID);
  }

 private:
  LabeledError apply(const tdcontext::C& ctx, const cea::types::ParsedEvent& e) {
    if (!e.Ns) return lbl::Newf("event without a namespace: %s", e.String());
    quarro::Collection dst = a_.dstClient->GetClient()->Database(e.Ns->DB).Collection(e.Ns->Coll);
    const quarro::bson::Raw filter = e.GetDocumentIDFilter();
    if (e.OpType == "delete") {
      if (base::Error err = dst.DeleteOne(ctx, base::reflect::Value::OfConst(filter)).err) {
        return lbl::NewFromError(err);
      }
      return nullptr;
    }
    quarro::bson::Raw doc = e.FullDoc;
    if (e.OpType == "update" || doc.empty()) {
      quarro::Collection src = a_.srcClient->GetClient()->Database(e.Ns->DB).Collection(e.Ns->Coll);
      auto [bytes, ferr] = src.FindOne(ctx, base::reflect::Value::OfConst(filter)).Raw();
      if (ferr && base::Is(ferr, quarro::ErrNoDocuments)) {
        if (base::Error err = dst.DeleteOne(ctx, base::reflect::Value::OfConst(filter)).err) {
          return lbl::NewFromError(err);
        }
        return nullptr;
      }
      if (ferr) return lbl::NewFromError(ferr);
      doc = quarro::bson::Raw(quarro::bson::SharedBytes(std::move(bytes)));
    }
    auto upsert = quarro::options::Replace().SetUpsert(true);
    if (base::Error err = dst.ReplaceOne(ctx, base::reflect::Value::OfConst(filter),
                                         base::reflect::Value::OfConst(doc), {&upsert})
                              .err) {
      return lbl::NewFromError(err);
    }
    return nullptr;
  }

  const CRUDApplierArgs a_;
  const std::string id_;
  const std::function<void(const cea::types::ParsedEvent&)> onApplied_;
};

// The DDL stand-in: takes every DDL event and applies none.
class IgnoringDDLApplier final : public cea::ChangeEventApplier {
 public:
  LabeledError ApplyEvent(const tdcontext::C&, const cea::ApplyEventPtr&) override {
    ++events;
    return nullptr;
  }
  LabeledError ApplyEventsBatch(const tdcontext::C&,
                                const std::vector<cea::ApplyEventPtr>& batch) override {
    events += static_cast<int>(batch.size());
    return nullptr;
  }
  std::string String() const override { return "Change Event Applier (DDL)"; }
  std::atomic<int> events{0};
};

// Factories with the two stand-ins; the index checker service is the driver's own stand-in.
inline std::shared_ptr<CEAComponentFactories> TestFactories(
    std::function<void(const cea::types::ParsedEvent&)> on_applied = {}) {
  auto f = std::make_shared<CEAComponentFactories>();
  f->NewCRUDApplier = [on_applied](const tdcontext::C&, const CRUDApplierArgs& args) {
    return std::make_shared<TestCRUDApplier>(args, on_applied);
  };
  f->NewDDLApplier = [](const tdcontext::C&, const DDLApplierArgs&) {
    return std::make_shared<IgnoringDDLApplier>();
  };
  return f;
}

}  // namespace tandry::cea_test_applier
