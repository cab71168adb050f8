// Feeds arbitrary bytes, as one raw change event, through the verifier's event road: Parse, both
// conversions (under the empty pattern and under {a: 1}), the synthetic drop of a rename, and the
// text and log forms of every value made, with the user-data switch off and on. None may crash,
// read out of bounds or end the process; a CRUD bundle holds one or two events, an insert only
// when a document was there.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "eventlog/event.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-go/shardkeys/pattern.h"
#include "shared/logger/logger.h"
#include "shared/logger/user_data.h"
#include "verifier/csevents/events.h"
#include "verifier/csevents/parsed_event.h"

namespace {

namespace bson = quarro::bson;
namespace cs = verifier::csevents;

class NullWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override { return {p.size(), nullptr}; }
};

const shared::logger::Logger& Logger() {
  static const auto* logger = new shared::logger::Logger(
      shared::logger::NewLogger(std::make_shared<NullWriter>(), eventlog::TraceLevel));
  return *logger;
}

const quarrogo::shardkeys::Pattern& ShardedOnA() {
  // {a: 1}
  static const auto* pattern = [] {
    std::vector<uint8_t> key = {12, 0, 0, 0, 0x10, 'a', 0, 1, 0, 0, 0, 0};
    auto p = quarrogo::shardkeys::NewPattern(std::move(key));
    if (!p) std::abort();
    return new quarrogo::shardkeys::Pattern(*std::move(p));
  }();
  return *pattern;
}

void Render(const eventlog::LogObjectMarshaler& obj) {
  eventlog::Event e = eventlog::Dict();
  obj.MarshalEventObject(e);
  (void)e.TakeClosedBuffer();
}

void RenderEvent(const cs::Event& ev) {
  (void)ev.String();
  (void)ev.CollectionUUID();
  Render(ev);
}

void Drive(const bson::Raw& raw) {
  auto parsed = cs::Parse(raw);
  if (!parsed) {
    (void)parsed.error().Message();
    return;
  }
  cs::ParsedEvent& ev = *parsed;
  ev.ResumeToken = quarrogo::resumetoken::ResumeToken(ev.ID);
  (void)ev.String();
  Render(ev);
  (void)ev.DocumentID();
  if (ev.IsCRUD()) {
    static const quarrogo::shardkeys::Pattern kUnsharded;
    for (const quarrogo::shardkeys::Pattern* pattern : {&kUnsharded, &ShardedOnA()}) {
      auto conv = ev.ToCRUDBundleWithPotentialConversion(Logger(), *pattern);
      if (!conv) {
        (void)conv.error().Message();
        continue;
      }
      const size_t n = conv->bundle.Events.size();
      if (n < 1 || n > 2) std::abort();
      for (const auto& e : conv->bundle.Events) {
        const auto* crud = dynamic_cast<const cs::CRUDEvent*>(e.get());
        if (crud == nullptr) std::abort();
        if (crud->Type == cs::CRUDType::Insert && ev.FullDoc.empty()) std::abort();
        RenderEvent(*crud);
      }
      Render(conv->bundle);
    }
  }
  auto ddl = ev.ToDDLEvent();
  if (!ddl) {
    (void)ddl.error().Message();
    return;
  }
  if (!*ddl) return;
  RenderEvent(**ddl);
  if ((*ddl)->Type == cs::DDLType::CollectionRenamed) {
    auto drop = cs::GetDropTargetFromRename(**ddl);
    if (!drop) {
      (void)drop.error().Message();
    } else if (*drop) {
      if ((*drop)->Type != cs::DDLType::CollectionDropped) std::abort();
      RenderEvent(**drop);
    }
  }
  cs::Bundle bundle;
  bundle.Events.push_back(std::make_shared<const cs::DDLEvent>(**ddl));
  bundle.ResumeToken = ev.ResumeToken;
  Render(bundle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto buffer = std::make_shared<const std::vector<uint8_t>>(data, data + size);
  const bson::Raw raw(buffer, std::span<const uint8_t>(*buffer));
  for (bool user_data : {false, true}) {
    shared::logger::SetCanLogUserDataForTest(user_data);
    Drive(raw);
  }
  return 0;
}
