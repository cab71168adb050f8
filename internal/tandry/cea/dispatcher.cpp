#include "internal/tandry/cea/dispatcher.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <typeinfo>

#include "base/format.h"
#include "internal/tandry/cea/applier_errors.h"
#include "internal/tandry/collmetadata/namespace.h"
#include "internal/tandry/eventutil/event_fields.h"
#include "internal/tandry/eventutil/hash.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tdotel/instruments.h"
#include "internal/tandry/tdroutinegroup/group.h"
#include "quarro-go/bsonext/extjson_uuid.h"
#include "quarro-go/bsonext/render.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/label.h"

namespace tandry::cea {

namespace {

using shared::labelederror::NewFromError;
using shared::labelederror::Wrapf;

// How many reader payloads one pass of the core takes at most. A pass wakes each processor it
// hands events to, a system call on the core's thread apiece, so a pass over a long backlog is
// made long enough for those to be small beside the routing.
constexpr size_t kMaxPayloadsPerPass = 16384;

std::string StringAt(const quarro::bson::Raw& event, std::initializer_list<std::string_view> path) {
  std::vector<std::string_view> keys(path);
  return eventutil::getStringValue(event, keys).first;
}

// The event's collection: the UUID the reader found, the event's collectionUUID, or (sources
// before 6.0 carry none) the UUID map's entry for its namespace.
std::pair<std::optional<quarrogo::uuid::UUID>, LabeledError> getCollUUIDForEvent(
    const tdcontext::C& ctx, const payload::DispatchEvent& d,
    const globalstate::GlobalUUIDMap* uuid_map) {
  if (d.CollectionUUID) return {*d.CollectionUUID, nullptr};
  quarro::bson::RawValue v = d.Event.Lookup("collectionUUID");
  if (v.Type() != quarro::bson::Type{}) {
    quarrogo::uuid::UUID uuid;
    if (base::Error err = uuid.UnmarshalBSONValue(v.Type(), v.bytes())) {
      return {std::nullopt, NewFromError(err)};
    }
    return {uuid, nullptr};
  }
  if (uuid_map == nullptr) {
    return {std::nullopt, shared::labelederror::Newf("no UUID map to find the collection in")};
  }
  collmetadata::Namespace ns;
  ns.DB = StringAt(d.Event, {"ns", "db"});
  ns.Coll = StringAt(d.Event, {"ns", "coll"});
  auto [uuid, err] = uuid_map->GetSrcUUIDFromNamespace(ctx, ns);
  if (err) return {std::nullopt, err};
  return {uuid, nullptr};
}

// The event as short Extended JSON with its binary UUIDs in canonical form, for the line that
// announces an exclusive event.
void LogExclusiveEvent(const tdcontext::C& ctx, const std::string& name,
                       const quarro::bson::Raw& event) {
  const std::string msg = name + " received a DDL event. It will be processed on its own.";
  base::Result<std::string> json = quarrogo::bsonext::BSONToShortRawJSON(event.Core());
  if (!json) {
    ctx.GetLogger().Warn().Msg(
        "Failed to marshal the dispatched event to JSON for logging purposes. This will not "
        "affect sync functionality but indicates a problem that should be investigated.");
    ctx.GetLogger().Info().Msg(msg);
    return;
  }
  quarrogo::bsonext::FixedExtJSON fixed = quarrogo::bsonext::FixUUIDsInExtJSON(*json);
  if (fixed.err) {
    ctx.GetLogger().Warn().Err(fixed.err).Msg(
        "Failed to reformat base64 UUID as standard while logging event. This indicates either a "
        "problem with the reformatting logic or a much more serious issue elsewhere.");
    ctx.GetLogger().Info().RawJSON("event", *json).Msg(msg);
    return;
  }
  ctx.GetLogger().Info().RawJSON("event", fixed.text).Msg(msg);
}

// The operation type as a view that outlives the event when it is a type the processors batch:
// they compare it without reading the event's bytes again, which by then are cold in another
// core's cache. Any other type keeps viewing the event. `batched` is the type's place in
// kBatchedOpTypes, or kNotBatched: the core classifies and counts by it without comparing
// strings again.
constexpr std::array<std::string_view, 5> kBatchedOpTypes = {"insert", "update", "replace",
                                                             "delete", "create"};
constexpr size_t kNotBatched = kBatchedOpTypes.size();
constexpr size_t kCreate = 4;
static_assert(kBatchedOpTypes[kCreate] == "create");

struct OpType {
  std::string_view text;
  size_t batched = kNotBatched;
};

// The batched types are six or seven letters: compared as two words that overlap, not through
// a library call per candidate.
uint32_t Word(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
bool SameShortName(std::string_view read, std::string_view known) {
  return read.size() == known.size() && Word(read.data()) == Word(known.data()) &&
         Word(read.data() + read.size() - 4) == Word(known.data() + known.size() - 4);
}
static_assert(std::ranges::all_of(kBatchedOpTypes,
                                  [](std::string_view t) { return t.size() >= 4; }));

OpType LastingOpType(std::string_view op_type) {
  for (size_t i = 0; i < kBatchedOpTypes.size(); ++i) {
    if (SameShortName(op_type, kBatchedOpTypes[i])) return {kBatchedOpTypes[i], i};
  }
  return {op_type, kNotBatched};
}

// Whether the event is Exclusive: create is, the other batched types are not, and any other type
// is as TypeOfOpType says. The core keeps the class as this flag: a class is a name, and comparing
// names on every event is a library call apiece.
bool IsExclusive(const OpType& op) {
  if (op.batched < kCreate) return false;
  if (op.batched == kCreate) return true;
  return types::TypeOfOpType(op.text) == types::Exclusive;
}
types::Type ClassName(bool exclusive) { return exclusive ? types::Exclusive : types::Grouped; }

// The collection attributes in bit order; bit 0 ("any") is always set.
constexpr std::array<std::string_view, 7> kAttrNames = {payload::kCollAttrAny,
                                                        payload::kCollAttrCapped,
                                                        payload::kCollAttrNonDefaultCollation,
                                                        payload::kCollAttrClustered,
                                                        payload::kCollAttrHasUniqueIndex,
                                                        payload::kCollAttrHasTTLIndex,
                                                        payload::kCollAttrSharded};

uint8_t AttrMask(const globalstate::UUIDEntry* entry) {
  uint8_t mask = 1;
  if (entry == nullptr) return mask;
  if (entry->CappedSpec != nullptr) mask |= 1 << 1;
  if (entry->Collation != nullptr) mask |= 1 << 2;
  if (entry->Clustered) mask |= 1 << 3;
  if (entry->HasUniqueIndex) mask |= 1 << 4;
  if (entry->HasTTLIndex) mask |= 1 << 5;
  if (entry->Sharded) mask |= 1 << 6;
  return mask;
}

// How far ahead of the payload being routed the core asks for memory: the payload object at
// kPayloadLead, the first bytes of its event at kEventLead. The reader's payloads are cold by
// the time the core takes them, and routing one is a chain of dependent loads (payload, then the
// event's first elements); asked for early, those loads overlap with the routing of the payloads
// before them instead of each waiting on memory in turn.
constexpr size_t kPayloadLead = 16;
constexpr size_t kEventLead = 8;
// The bytes of an event the routing walk reads: the elements before the full document.
constexpr size_t kEventPrefetchBytes = 256;

// Always inlined: on its own the function has no effect the compiler counts (a prefetch is not
// one), so it would be found pure and its calls dropped.
[[gnu::always_inline]] inline void PrefetchAhead(const std::vector<ReaderToDispatcherPtr>& got,
                                                 size_t i) {
  if (i + kPayloadLead < got.size()) {
    // From just before the object, where a payload made by make_shared keeps its counts, which
    // the record's collection UUID adds to, to the end of the object.
    const auto obj = reinterpret_cast<uintptr_t>(got[i + kPayloadLead].get());
    if (obj != 0) {
      __builtin_prefetch(reinterpret_cast<const void*>(obj - 16));
      __builtin_prefetch(reinterpret_cast<const void*>(obj + sizeof(payload::DispatchEvent) - 1));
    }
  }
  if (i + kEventLead < got.size()) {
    const payload::ReaderToDispatcher* pl = got[i + kEventLead].get();
    if (pl != nullptr && typeid(*pl) == typeid(payload::DispatchEvent)) {
      const std::span<const uint8_t> bytes =
          static_cast<const payload::DispatchEvent*>(pl)->Event.bytes();
      const size_t n = std::min(bytes.size(), kEventPrefetchBytes);
      for (size_t at = 0; at < n; at += 64) __builtin_prefetch(bytes.data() + at);
    }
  }
}

}  // namespace

// One pass of the core over a run of reader payloads. Events are gathered into one run per
// processor; Publish pushes each run under one lock, adds the pass's counts, and only then moves
// lastSeenPl to the pass's last payload, so every checkpoint boundary sent after lastSeenPl was
// read stands behind every event it covers.
class ChangeStreamDispatcher::Pass {
 public:
  explicit Pass(ChangeStreamDispatcher& d)
      : d_(d), pending_(d.p_.processorChs.size()), runs_(d.p_.processorChs.size()) {}

  // Routes the payload; an event routed to a processor is moved out of pl into that
  // processor's run.
  LabeledError Dispatch(const tdcontext::C& ctx, ReaderToDispatcherPtr& pl) {
    const std::string& name = d_.name_;
    if (pl == nullptr) {
      invariant::Assert(&ctx, false, "%s cannot receive a nil payload from the reader", name);
      return invariant::AssertionError();
    }
    const auto& received = *pl;
    const std::type_info& kind = typeid(received);
    if (kind == typeid(payload::DispatchEvent)) {
      const auto& ev = static_cast<const payload::DispatchEvent&>(*pl);
      if (ev.Event.empty()) {
        invariant::Assert(&ctx, false, "%s cannot receive a nil event for a '%s' payload", name,
                          "dispatchEvent");
        return invariant::AssertionError();
      }
      return dispatchChangeEvent(ctx, pl, ev);
    }
    if (kind == typeid(payload::UpdateResumeInfo)) {
      const auto& info = static_cast<const payload::UpdateResumeInfo&>(*pl);
      if (info.ResumeToken.IsEmpty()) {
        invariant::Assert(&ctx, false, "%s cannot receive a nil resume token for a '%s' payload",
                          name, "updateResumeInfo");
        return invariant::AssertionError();
      }
      // A resume position carries no event, so it never lowers the barrier an exclusive event
      // raised: it keeps the class of what it follows. After an ordinary event the token waits
      // for the next periodic checkpoint; after an exclusive one the next event still waits
      // until that exclusive event is applied (a quiet source right after a create sends
      // exactly exclusive, position, ordinary).
      const bool exclusive = lastExclusive();
      pendingEvent_ = nullptr;
      pendingInfo_ = std::make_shared<const LastPayload>(
          LastPayload{ClassName(exclusive), info.ResumeToken.Raw(), info.ResumeTokenTs});
      return nullptr;
    }
    invariant::Assert(&ctx, false, "unknown payload '%s' from reader to dispatcher",
                      std::string(pl->ReaderToDispatcherAction()));
    return invariant::AssertionError();
  }

  LabeledError Publish(const tdcontext::C& ctx) {
    waits_.Flush(
        [&](int64_t ms, uint64_t n) { d_.readerToDispatcherQueueWaitHist_.RecordTimes(ms, n); });
    // The record is made before the runs go: once pushed, the last event may be applied and
    // released at any time.
    std::shared_ptr<const LastPayload> last;
    if (pendingEvent_ != nullptr) {
      std::optional<quarro::bson::Raw> token = pendingEvent_->Event.Lookup("_id").DocumentOK();
      last = std::make_shared<const LastPayload>(
          LastPayload{ClassName(pendingExclusive_), token ? *std::move(token) : quarro::bson::Raw(),
                      pendingTs_});
    } else {
      last = std::move(pendingInfo_);
    }
    pendingEvent_ = nullptr;
    pendingInfo_.reset();
    for (size_t i = 0; i < runs_.size(); ++i) {
      // The next pass starts blocks of its own: this one's belong to the processor once pushed.
      pending_[i] = Pending{};
      if (runs_[i].empty()) continue;
      if (base::Error err = d_.p_.processorChs[i]->PushAll(ctx, runs_[i])) {
        ctx.GetLogger()
            .Debug()
            .AnErr("handledError", err)
            .Msg(base::Sprintf("%s exiting enqueue for %#q processor request.", d_.name_,
                               "applyEvent"));
        return NewFromError(ctx.Err() ? ctx.Err() : err);
      }
    }
    if (!counts_.empty()) {
      base::WriterLock lock(d_.eventMetricsGuard_);
      payload::EventMetrics& m = d_.eventMetrics_;
      for (const OpCount& c : counts_) {
        m.eventsPerOpType[c.op] += c.n;
        for (size_t bit = 0; bit < kAttrNames.size(); ++bit) {
          if ((c.mask & (1u << bit)) == 0) continue;
          auto it = m.eventsPerCollAttrAndOpType.find(kAttrNames[bit]);
          if (it == m.eventsPerCollAttrAndOpType.end()) {
            it = m.eventsPerCollAttrAndOpType
                     .emplace(std::string(kAttrNames[bit]), payload::EventsPerOpType{})
                     .first;
          }
          it->second[c.op] += c.n;
        }
      }
      counts_.clear();
      lastCount_ = 0;
    }
    if (last) {
      publishedExclusive_ = last->eventType == types::Exclusive;
      d_.lastSeenPl_.store(std::move(last));
    }
    return nullptr;
  }

  // The time stamped on the pass's events, read again every 256 events.
  void RefreshNow(const tdcontext::C& ctx) { now_ = ctx.clock().Now().UnixNano(); }

 private:
  // ev is *owner's event.
  LabeledError dispatchChangeEvent(const tdcontext::C& ctx, ReaderToDispatcherPtr& owner,
                                   const payload::DispatchEvent& ev) {
    const std::string& name = d_.name_;
    if ((++sinceNow_ & 255) == 0) RefreshNow(ctx);
    const int64_t waited = now_ - ev.EnqueuedAtNanoTS;
    waits_.Add(waited > 0 ? waited / 1'000'000 : 0, [&](int64_t ms, uint64_t n) {
      d_.readerToDispatcherQueueWaitHist_.RecordTimes(ms, n);
    });
    // An unreadable operation type fails here; so every event that goes on is Grouped or
    // Exclusive.
    // What routing reads of the event, found in one walk; the operation type's error, when it
    // cannot be read, is the single-field reader's own.
    const eventutil::RoutingFields fields = eventutil::ReadRoutingFields(ev.Event);
    std::string_view read_type;
    if (std::optional<std::string_view> text = eventutil::StringView(fields.OperationType)) {
      read_type = *text;
    } else {
      auto [read, op_err] = eventutil::GetOperationType(ev.Event);
      if (op_err) return op_err;
      read_type = read;
    }
    const OpType op = LastingOpType(read_type);
    const std::string_view op_type = op.text;
    const bool exclusive = IsExclusive(op);
    if (op.batched == kNotBatched && op_type == "rename") {
      if (LabeledError err = validateRenameWithNamespaceFilter(ev.Event)) return err;
    }

    if (exclusive || lastExclusive()) {
      if (LabeledError err = Publish(ctx)) return err;
      if (LabeledError err = d_.doCheckpoint(ctx, nullptr, kCheckpointExclusiveEventForeground)) {
        return Wrapf(err,
                     "%s failed to wait for processors to finish current events after trying to "
                     "do checkpoint",
                     name);
      }
      RefreshNow(ctx);
    }

    auto [coll_uuid, coll_err] = getCollUUIDForEvent(ctx, ev, d_.p_.uuidMap.get());
    const globalstate::UUIDEntry* entry =
        coll_uuid && d_.p_.uuidMap ? d_.p_.uuidMap->GetCachedEntry(*coll_uuid) : nullptr;

    const uint32_t n = static_cast<uint32_t>(runs_.size());
    uint32_t processor = 0;
    if (!exclusive) {
      if (coll_err) {
        ctx.GetLogger().Warn().Err(coll_err).Msg(
            "cannot get coll UUID for event; telemetry may under-report capped collections");
      }
      if (entry != nullptr && entry->CappedSpec != nullptr) {
        processor = d_.p_.hashFunc->CollectionHash(ev, n);
      } else {
        auto [p, err] = d_.p_.hashFunc->DocumentHashOf(ctx, ev, fields.DocumentHash, n);
        if (err) return err;
        processor = p;
      }
    } else {
      LogExclusiveEvent(ctx, name, ev.Event);
    }
    invariant::Assert(&ctx, processor < n, "%s chose processor %d of %d", name, processor, n);
    AppendRecord(processor, owner, ev, op_type);

    // Some events have no collection UUID by their nature and under-report nothing, so they are
    // not worth a warning each: those that name no collection (a dropDatabase, or any other
    // event about a whole database), and a view's create and drop (a view has no UUID and no
    // entry in the map).
    const bool uuidless_by_nature =
        coll_err && !ev.CollectionUUID &&
        ev.Event.Lookup("collectionUUID").Type() == quarro::bson::Type{} &&
        (op_type == "create" || op_type == "drop" || StringAt(ev.Event, {"ns", "coll"}).empty());
    if (coll_err && !uuidless_by_nature) {
      ctx.GetLogger().Warn().Err(coll_err).Msg(
          "cannot get coll UUID for event; telemetry may under-report some collection attributes");
    }
    if (d_.p_.forDDLEvents || !exclusive) {
      count(op, coll_err ? uint8_t{1} : AttrMask(entry));
    }

    auto [ts, ts_err] = eventutil::ClusterTimeOf(fields.ClusterTime);
    if (ts_err) return Wrapf(ts_err, "%s failed to get change event cluster time", name);
    // The record itself is made when the pass publishes; the payload lives until then.
    pendingEvent_ = &ev;
    pendingExclusive_ = exclusive;
    pendingTs_ = ts;
    pendingInfo_.reset();
    return nullptr;
  }

  // Whether the last payload passed on (in this pass, or published before it) is Exclusive.
  bool lastExclusive() const {
    if (pendingEvent_ != nullptr) return pendingExclusive_;
    if (pendingInfo_) return pendingInfo_->eventType == types::Exclusive;
    return publishedExclusive_;
  }

  // Counts one event; most events of a pass share one key, so the last one is tried first.
  void count(const OpType& op, uint8_t mask) {
    auto same = [&](const OpCount& c) {
      return c.mask == mask && c.batched == op.batched &&
             (op.batched != kNotBatched || c.op == op.text);
    };
    if (lastCount_ < counts_.size() && same(counts_[lastCount_])) {
      ++counts_[lastCount_].n;
      return;
    }
    for (size_t i = 0; i < counts_.size(); ++i) {
      if (same(counts_[i])) {
        ++counts_[i].n;
        lastCount_ = i;
        return;
      }
    }
    counts_.push_back(OpCount{std::string(op.text), op.batched, mask, 1});
    lastCount_ = counts_.size() - 1;
  }

  LabeledError validateRenameWithNamespaceFilter(const quarro::bson::Raw& event) {
    auto [op_type, err] = eventutil::GetOperationType(event);
    if (err) return err;
    // Only renames are checked, so the metadata is read for them alone.
    if (op_type != "rename") return nullptr;
    bool has_filter = false;
    d_.p_.syncedMetadata->CallWithReadData(
        [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
          has_filter = gs != nullptr && gs->NamespaceFilter.has_value();
        });
    if (!has_filter) return nullptr;
    const std::string& name = d_.name_;
    static constexpr std::array<std::string_view, 1> kOrig{"isOriginalNamespaceMigrated"};
    static constexpr std::array<std::string_view, 1> kTarget{"isTargetNamespaceMigrated"};
    auto [orig, orig_err] = eventutil::getBoolValue(event, kOrig);
    if (orig_err) return Wrapf(orig_err, "%s failed to process rename for filtered sync", name);
    auto [target, target_err] = eventutil::getBoolValue(event, kTarget);
    if (target_err) {
      return Wrapf(target_err, "%s failed to process rename for filtered sync", name);
    }
    if (orig == target) return nullptr;
    const std::string db = StringAt(event, {"ns", "db"});
    const std::string coll = StringAt(event, {"ns", "coll"});
    const std::string to_db = StringAt(event, {"operationDescription", "to", "db"});
    const std::string to_coll = StringAt(event, {"operationDescription", "to", "coll"});
    namespace le = shared::labelederror;
    if (orig) {
      return le::NewFromErrorWithMsg(
          base::MakeError<NsFilterRenamingOutOfFilterError>(),
          base::Sprintf("cannot process rename because of the specified namespace filter; "
                        "original namespace %s.%s would be migrated but target namespace %s.%s "
                        "would not be migrated",
                        db, coll, to_db, to_coll),
          {le::kUnsupportedOperationOnSourceError, le::kNonTransientError});
    }
    return le::NewFromErrorWithMsg(
        base::MakeError<NsFilterRenamingIntoFilterError>(),
        base::Sprintf("cannot process rename because of the specified namespace filter; "
                      "original namespace %s.%s would not be migrated but target namespace "
                      "%s.%s would be migrated",
                      db, coll, to_db, to_coll),
        {le::kUnsupportedOperationOnSourceError, le::kNonTransientError});
  }

  struct OpCount {
    std::string op;
    size_t batched;  // as in OpType
    uint8_t mask;    // bits of kAttrNames
    payload::EventsCount n;
  };

  ChangeStreamDispatcher& d_;

  // The records of one pass for one processor are made in place in blocks of kRecordsPerBlock,
  // which the processor alone releases: a record apiece would be allocated here and freed on the
  // processor's thread, which makes every event cross allocator arenas. A record's event bytes
  // are kept alive by the reader's payload, moved into the record, so making one changes no count
  // on the event's buffer; its collection UUID is shared through the same payload, a count on an
  // object only this core and then the one processor touch, rather than on the UUID that every
  // event of a collection shares with every processor. (Not through the block: a record in the
  // block holding the block would keep it alive for ever.) A slot is made only when used, and the
  // next slot is asked for ahead of its write, so filling a block is one cold store per record
  // and no pass of zeroes over the whole block first.
  static constexpr size_t kRecordsPerBlock = 64;
  class RecordBlock {
   public:
    RecordBlock() {}  // leaves the slots raw: make_shared would otherwise zero them
    ~RecordBlock() {
      for (size_t i = 0; i < made_; ++i) std::destroy_at(Slot(i));
    }
    RecordBlock(const RecordBlock&) = delete;
    RecordBlock& operator=(const RecordBlock&) = delete;

    bool Full() const { return made_ == kRecordsPerBlock; }
    // Makes the next record. REQUIRES: !Full().
    template <class... Args>
    payload::ApplyEvent& Make(Args&&... args) {
      payload::ApplyEvent* record = std::construct_at(
          reinterpret_cast<payload::ApplyEvent*>(storage_ + made_ * sizeof(payload::ApplyEvent)),
          std::forward<Args>(args)...);
      ++made_;
      if (made_ < kRecordsPerBlock) PrefetchSlot(made_);
      return *record;
    }
    // Asks for the cache lines of slot i, to be written.
    void PrefetchSlot(size_t i) {
      const char* at = storage_ + i * sizeof(payload::ApplyEvent);
      __builtin_prefetch(at, 1);
      __builtin_prefetch(at + sizeof(payload::ApplyEvent) - 1, 1);
    }

   private:
    payload::ApplyEvent* Slot(size_t i) {
      return std::launder(
          reinterpret_cast<payload::ApplyEvent*>(storage_ + i * sizeof(payload::ApplyEvent)));
    }

    alignas(payload::ApplyEvent) char storage_[kRecordsPerBlock * sizeof(payload::ApplyEvent)];
    size_t made_ = 0;  // slots [0, made_) hold records
  };
  struct Pending {
    std::shared_ptr<RecordBlock> block;
  };

  // Makes the record for *owner's event ev in the processor's current block and appends it to
  // its run, stamped with the dispatcher's enqueue time and carrying the operation type read here
  // (op_type views ev's bytes or a constant). owner is moved into the record.
  void AppendRecord(uint32_t processor, ReaderToDispatcherPtr& owner,
                    const payload::DispatchEvent& ev, std::string_view op_type) {
    Pending& pending = pending_[processor];
    if (pending.block == nullptr || pending.block->Full()) {
      pending.block = std::make_shared<RecordBlock>();
      pending.block->PrefetchSlot(0);
    }
    std::shared_ptr<const quarrogo::uuid::UUID> uuid;
    if (ev.CollectionUUID) {
      uuid = std::shared_ptr<const quarrogo::uuid::UUID>(owner, ev.CollectionUUID.get());
    }
    // ev lives on in the record's view of its bytes.
    quarro::bson::Raw event(ev.Event.SharedThrough(std::move(owner)));
    payload::ApplyEvent& record =
        pending.block->Make(std::move(event), std::move(uuid), now_, op_type);
    runs_[processor].emplace_back(pending.block, &record);
  }

  std::vector<Pending> pending_;
  std::vector<std::vector<DispatcherToProcessorPtr>> runs_;
  // The pass's last payload, not yet published: an event (alive in its record until the pass
  // publishes) or a resume-info record.
  const payload::DispatchEvent* pendingEvent_ = nullptr;
  bool pendingExclusive_ = false;
  quarro::bson::Timestamp pendingTs_;
  std::shared_ptr<const LastPayload> pendingInfo_;
  // Whether what lastSeenPl holds is Exclusive (the core is its only writer).
  bool publishedExclusive_ = false;
  std::vector<OpCount> counts_;
  size_t lastCount_ = 0;
  QueueWaitTally waits_;
  int64_t now_ = 0;
  uint32_t sinceNow_ = 0;
};

ChangeStreamDispatcher::ChangeStreamDispatcher(const tdcontext::C& ctx, DispatcherParams params)
    : p_(std::move(params)),
      name_(p_.forDDLEvents ? std::string("Change Stream Dispatcher (DDL)")
                            : base::Sprintf("Change Stream Dispatcher %d (CRUD)", p_.id)),
      numProcessors_(static_cast<int64_t>(p_.processorChs.size())),
      barrierWaitHist_(tdotel::Int64Histogram(
          ctx.GetLogger(), "tandry_cea_dispatcher_barrier_wait_duration",
          {.unit = "ms",
           .description = "Duration the dispatcher waits for all processors to reach a "
                          "checkpoint boundary.",
           .bucket_boundaries = {1, 5, 10, 25, 50, 100, 250, 500, 1000, 5000}})),
      readerToDispatcherQueueWaitHist_(tdotel::Int64Histogram(
          ctx.GetLogger(), "tandry_cea_reader_to_dispatcher_queue_wait",
          {.unit = "ms",
           .description = "Time a change event spent waiting in the reader→dispatcher channel.",
           .bucket_boundaries = {0, 1, 5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 15000,
                                 60000}})) {
  invariant::Assert(&ctx,
                    numProcessors_ >= 1 && p_.bufferedPayloadCh && p_.checkpointBoundaryBarriers &&
                        p_.hashFunc && p_.syncedMetadata,
                    "%s needs its queues, barriers, hasher and synced metadata", name_);
}

ChangeStreamDispatcher::~ChangeStreamDispatcher() = default;

LabeledError ChangeStreamDispatcher::Run(const tdcontext::C& ctx) {
  ctx.GetLogger().Info().Msg(name_ + " starting to run.");
  tdroutinegroup::Group group = tdroutinegroup::New(ctx, name_);
  group.NewRoutine("Background Checkpoint Runner",
                   [this](const tdcontext::C& c) { return runBackgroundDoCheckpoint(c); });
  group.NewRoutine("Dispatcher Core", [this](const tdcontext::C& c) { return runCore(c); });
  LabeledError err = group.Wait();
  ctx.GetLogger().Debug().Msg(name_ + " is signaling processors to shutdown.");
  for (const std::shared_ptr<ProcessorQueue>& q : p_.processorChs) q->Close();
  return err;
}

LabeledError ChangeStreamDispatcher::runCore(const tdcontext::C& ctx) {
  ReaderQueue& in = *p_.bufferedPayloadCh;
  Pass pass(*this);
  std::vector<ReaderToDispatcherPtr> got;
  got.reserve(kMaxPayloadsPerPass);
  for (;;) {
    got.clear();
    ReaderQueue::PopResult r;
    if (ctx.Done()) {
      r.canceled = true;  // an ended context wins over payloads still queued
    } else {
      r = in.PopAll(ctx, got, kMaxPayloadsPerPass);
    }
    pass.RefreshNow(ctx);
    for (size_t i = 0; i < got.size(); ++i) {
      PrefetchAhead(got, i);
      if (LabeledError err = pass.Dispatch(ctx, got[i])) return err;
    }
    if (LabeledError err = pass.Publish(ctx)) return err;
    if (r.closed) {
      if (LabeledError err = doCheckpoint(ctx, nullptr, kCheckpointFinalUponExit)) {
        return Wrapf(err,
                     "%s failed to wait for processors to finish applying all dispatched events "
                     "after buffered channel being closed",
                     name_);
      }
      ctx.GetLogger().Debug().Msg(
          name_ + " finished waiting for all dispatched events to be applied. Exiting.");
      done_.Close();
      return nullptr;
    }
    if (r.canceled) {
      ctx.GetLogger().Debug().AnErr("handledError", ctx.Err()).Msg(name_ + " exiting.");
      return NewFromError(ctx.Err());
    }
  }
}

std::pair<std::vector<size_t>, std::optional<size_t>>
ChangeStreamDispatcher::GetProcessorChannelStats() const {
  std::vector<size_t> lens;
  for (const auto& q : p_.processorChs) lens.push_back(q->Len());
  if (p_.processorChs.empty()) return {lens, std::nullopt};
  return {lens, p_.processorChs[0]->Cap()};
}

std::pair<size_t, size_t> ChangeStreamDispatcher::GetAggregatedProcessorChannelStats() const {
  if (p_.processorChs.empty()) return {0, 0};
  size_t total = 0;
  for (const auto& q : p_.processorChs) total += q->Len();
  return {total, p_.processorChs.size() * p_.processorChs[0]->Cap()};
}

std::pair<size_t, size_t> ChangeStreamDispatcher::GetBufferedPayloadChannelStats() const {
  return {p_.bufferedPayloadCh->Len(), p_.bufferedPayloadCh->Cap()};
}

std::optional<quarro::bson::Timestamp> ChangeStreamDispatcher::GetResumeInfoLastEventTsForTest()
    const {
  std::optional<quarro::bson::Timestamp> ts;
  p_.syncedMetadata->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState*) {
        if (rd == nullptr) return;
        if (p_.forDDLEvents) {
          ts = rd->DDLResumeInfo.LastEventTs;
        } else if (p_.id >= 0 && static_cast<size_t>(p_.id) < rd->CRUDResumeInfo.size()) {
          ts = rd->CRUDResumeInfo[static_cast<size_t>(p_.id)].LastEventTs;
        }
      });
  return ts;
}

payload::EventMetrics ChangeStreamDispatcher::EventMetricsForTest() const {
  base::ReaderLock lock(eventMetricsGuard_);
  return eventMetrics_;
}

}  // namespace tandry::cea
