// The road of one event: decode, the checks that refuse what the verifier cannot follow, the
// backfill of a missing full document, then the bundle. A refusal carries no code or label, so
// the pass's retry policy never retries it and the reader ends; nothing of a refused event is
// handed over and the position stays before it.

#include <memory>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/reflect/value.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bsoncore/errors.h"
#include "quarro-driver/quarro/cursor.h"
#include "quarro-driver/quarro/database.h"
#include "shared/logger/user_data.h"
#include "verifier/csr/reader.h"

namespace verifier::csr {

namespace bson = quarro::bson;
using csevents::DDLType;
using csevents::ParsedEvent;

// Both refusals for clusters before 6.0 wrap this with %w, a non-CRUD event and a CRUD event on a
// namespace the UUID map lacks, so one base::Is test can recognise either.
const base::Error errDDLEventsAreUnsupportedOnPre60 =
    base::NewSentinel("DDL events are unsupported on pre-6.0 clusters during the migration");
// Returned by checkFilterTraversal only for a positive finding. maybeFailOnFilterTraversal tests
// for it with base::Is to tell a finding from a check that could not be run.
const base::Error errTraversalDetected = base::NewSentinel("namespace filter traversal detected");
const base::Error errMaybeTimeseriesCreateEvent = base::NewSentinel(
    "views on system collections are not supported;this likely indicates that the create event "
    "is for a timeseries collection");

namespace {

// The set lives inside the function so that it is built on first use and does not depend on the
// initialization order of globals in other translation units.
const std::set<DDLType>& prohibitedDDLTypes() {
  static const std::set<DDLType> types{DDLType::RefineCollectionShardKey,
                                       DDLType::ReshardCollection};
  return types;
}

// Texts of user data (documents, raw events) only where the user-data switch allows them.
std::string UserText(std::string text) {
  return shared::logger::CanLogUserData() ? std::move(text) : std::string(csevents::kRedacted);
}

}  // namespace

// The order of steps matters. The UUID is filled in first because dispatchCRUDEvent finds the
// shard key by it, and the backfill runs before the empty-document test so that a document it
// supplies can satisfy that test. Dispatch comes last, after every refusal has had its chance.
base::Error Reader::parseAndDispatchEvent(const vcontext::Context& ctx, const bson::Raw& raw,
                                          const quarrogo::resumetoken::ResumeToken& token,
                                          bool expect_full_document) {
  base::Result<ParsedEvent> parsed = csevents::Parse(raw);
  if (!parsed) return base::Errorf("failed to parse raw event: %w", parsed.error());
  ParsedEvent& ev = *parsed;
  // The bundle of a DDL event takes its resume token from here, so this must be set before
  // dispatch.
  ev.ResumeToken = token;

  if (isPre60_) {
    if (ev.IsCRUD()) {
      if (base::Error err = addUUIDToEvent(ev)) return err;
    } else {
      return base::Errorf("detected a %#q event: %w", ev.OpType, errDDLEventsAreUnsupportedOnPre60);
    }
  }
  if (base::Error err = maybeBackfillDoc(ctx, ev)) {
    return base::Errorf("backfill missing document: %w", err);
  }
  // The raw event goes along with the parsed one because the traversal check has the server match
  // the filter against the event's own fields.
  if (base::Error err = maybeFailOnFilterTraversal(ctx, ev, raw)) return err;
  if (base::Error err = maybeFailOnSystemViewCreation(ev)) return err;
  // Only insert and replace are held to this. An update with an empty full document passes, and so
  // does every event when the caller does not expect full documents.
  if (expect_full_document && (ev.OpType == "insert" || ev.OpType == "replace") &&
      ev.FullDoc.empty()) {
    return base::Errorf("got %s event with an empty full document", ev.OpType);
  }
  if (base::Error err = dispatchParsedEvent(ctx, ev)) {
    return base::Errorf("failed to dispatch parsed event: %w", err);
  }
  return nullptr;
}

// Looks the UUID up by the full namespace string. A missing map and a missing entry end in the
// same error, and CollUUID is then left as it was.
base::Error Reader::addUUIDToEvent(ParsedEvent& ev) const {
  const std::string ns = ev.Ns.String();
  if (uuidMap_) {
    if (auto it = uuidMap_->find(ns); it != uuidMap_->end()) {
      ev.CollUUID = it->second;
      return nullptr;
    }
  }
  return base::Errorf(
      "got an event for an unknown namespace %#q: this means there was likely a `create` or "
      "implicit create operation on the cluster: %w",
      ns, errDDLEventsAreUnsupportedOnPre60);
}

base::Error Reader::maybeFailOnFilterTraversal(const vcontext::Context& ctx, const ParsedEvent& ev,
                                               const bson::Raw& raw) {
  // Only a rename is checked, since its source and target may fall on different sides of the
  // filter. An empty filter has no sides to cross.
  if (ev.OpType != "rename" || nsFilter_->IsEmpty()) return nullptr;
  base::Error err = checkFilterTraversal(ctx, raw);
  if (base::Is(err, errTraversalDetected)) {
    logger_.Warn()
        .Err(err)
        .Str("rawEvent", UserText(raw.String()))
        .Msg("Namespace filter traversal detected.");
  }
  return err;
}

// Lets the server evaluate the filter on the event itself. The pipeline takes one document of
// system.version, replaces it with the event and keeps it only if exactly one of the two names
// matches. If the filter admits only database a, renaming a.x to b.y leaves one document, a
// traversal, while a.x to a.y leaves none.
base::Error Reader::checkFilterTraversal(const vcontext::Context& ctx, const bson::Raw& raw) {
  if (base::Error err = ctx.Failpoints()->TriggerFailpoint(ctx, "CheckFilterTraversal")) {
    return err;
  }
  bson::D event;
  if (base::Error err = bson::Unmarshal(raw.bytes(), event)) return err;
  const bson::D n = nsFilter_->CreateBSONForTraversalCheck("ns");
  const bson::D t = nsFilter_->CreateBSONForTraversalCheck("to");
  // The match is an exclusive or: n without t, or t without n. The $limit stage keeps the result
  // to at most one document, and system.version must hold at least one for the event to take its
  // place.
  const bson::D cmd{
      {"aggregate", "system.version"},
      {"pipeline",
       bson::A{
           bson::D{{"$limit", int32_t{1}}}, bson::D{{"$replaceWith", std::move(event)}},
           bson::D{{"$match",
                    bson::D{{"$or",
                             bson::A{bson::D{{"$and", bson::A{n, bson::D{{"$nor", bson::A{t}}}}}},
                                     bson::D{{"$and",
                                              bson::A{t, bson::D{{"$nor", bson::A{n}}}}}}}}}}}}},
      {"cursor", bson::D{}}};
  const quarro::Database admin = watcherClient_->Database("admin");
  auto found = retryer::New(logger_, settings_)
                   .RunWithValue<bool>(
                       ctx, "check filter traversal",
                       [&](const vcontext::Context& c, retryer::State&) -> base::Result<bool> {
                         auto cursor =
                             admin.RunCommandCursor(c, base::reflect::Value::OfConst(cmd));
                         if (!cursor) return base::Unexpected(cursor.error());
                         std::unique_ptr<quarro::Cursor> cur = std::move(*cursor);
                         // The first batch came with the reply: TryNext sends nothing for it.
                         const bool any = cur->RemainingBatchLength() > 0;
                         // An empty batch means no traversal only if the cursor has no error. The
                         // error is read before Close and returned from the callback, so the
                         // retryer sees it.
                         base::Error cursor_err = any ? nullptr : cur->Err();
                         (void)cur->Close(c);
                         if (cursor_err) return base::Unexpected(cursor_err);
                         return any;
                       });
  if (!found) return base::Errorf("failed to check for filter traversal: %w", found.error());
  return *found ? errTraversalDetected : nullptr;
}

// A create without viewOn is a plain collection and passes. Only the prefix of the name counts:
// "system.buckets.x" is refused, "orders" passes. A viewOn that is not a string is an error rather
// than a pass.
base::Error Reader::maybeFailOnSystemViewCreation(const ParsedEvent& ev) const {
  if (ev.OpType != "create" || ev.OpDesc.empty()) return nullptr;
  auto view_on = ev.OpDesc.LookupErr("viewOn");
  if (!view_on) {
    if (base::Is(view_on.error(), quarro::bsoncore::ErrElementNotFound)) return nullptr;
    return base::Errorf("failed to look up viewOn in operationDescription: %w", view_on.error());
  }
  std::optional<std::string> name = view_on->StringValueOK();
  if (!name) {
    return base::Errorf("failed to convert viewOn raw value %#q to a string", view_on->String());
  }
  if (name->starts_with("system.")) return errMaybeTimeseriesCreateEvent;
  return nullptr;
}

base::Error Reader::dispatchParsedEvent(const vcontext::Context& ctx, const ParsedEvent& ev) {
  return ev.IsCRUD() ? dispatchCRUDEvent(ctx, ev) : dispatchDDLEvent(ctx, ev);
}

base::Error Reader::dispatchCRUDEvent(const vcontext::Context& ctx, const ParsedEvent& ev) {
  // Counted before the conversion, so an event whose conversion fails is still included.
  addCRUDEventRead(metrics_, clientType_, ev.OpType);
  quarrogo::shardkeys::Pattern pattern;
  // Without a UUID or a stored shard key the pattern stays default-constructed, and the conversion
  // runs with that.
  if (ev.CollUUID) {
    if (auto it = shardKeyMap_->find(*ev.CollUUID); it != shardKeyMap_->end()) {
      pattern = it->second;
    }
  }
  auto conv = ev.ToCRUDBundleWithPotentialConversion(logger_, pattern);
  if (!conv) return conv.error();
  // Must come before the return below, which moves the bundle away.
  if (logger_.GetLevel() <= eventlog::TraceLevel) {
    logger_.Trace()
        .Object("changeStreamEvent", ev)
        .Object("bundleToDispatch", conv->bundle)
        .Bool("didConvert", conv->didConvert)
        .Msg("Dispatching CRUD event bundle.");
  }
  return addBundle(ctx, std::move(conv->bundle));
}

base::Error Reader::dispatchDDLEvent(const vcontext::Context& ctx, const ParsedEvent& ev) {
  auto made = ev.ToDDLEvent();
  if (!made) return made.error();
  // An empty optional means the event does not matter to the consumer: it succeeds without any
  // bundle being added.
  if (!*made) {
    logger_.Debug().Str("opType", ev.OpType).Msg("Ignoring irrelevant DDL event.");
    return nullptr;
  }
  csevents::DDLEvent& ddl = **made;
  if (prohibitedDDLTypes().count(ddl.Type) != 0) {
    return base::Errorf("saw a %s event for collection %s; this event is not supported", ev.OpType,
                        ev.Ns.String());
  }
  if (ddl.Type == DDLType::ShardCollection) {
    logger_.Debug()
        .Object("event", ddl)
        .Msg("Storing shard key for collection after shardCollection event.");
    // Stored before the event is handed over, so later CRUD events with this UUID find the key in
    // dispatchCRUDEvent. An event without a key leaves an existing entry alone.
    if (ddl.ShardKey) (*shardKeyMap_)[ddl.CollUUID] = *ddl.ShardKey;
  }
  logger_.Trace().Object("event", ev).Msg("Dispatching DDL event from the change stream.");
  csevents::EventList events;
  // A rename that displaces a target becomes two events, the drop first, so that the old
  // collection is gone before the new one takes its name. Both travel in one bundle under one
  // resume token. The drop is derived before ddl is moved from.
  if (ddl.Type == DDLType::CollectionRenamed) {
    auto drop = csevents::GetDropTargetFromRename(ddl);
    if (!drop) {
      return base::Errorf("failed to synthesize drop event from rename event: %w", drop.error());
    }
    if (*drop) events.push_back(std::make_shared<const csevents::DDLEvent>(std::move(**drop)));
  }
  events.push_back(std::make_shared<const csevents::DDLEvent>(std::move(ddl)));
  return addBundle(ctx, csevents::Bundle(std::move(events), ev.ResumeToken));
}

}  // namespace verifier::csr
