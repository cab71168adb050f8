// The post-result guards: once both sides have finished hashing at their final times, any change
// on a watched cluster (or on the verifier's metadata database) after that time means the result
// cannot stand. The guard streams are opened at once by the caller; the watching runs as a routine
// of the caller's group, and the first change it sees becomes the group's error. A TTL expiry in a
// collection the verifier does not verify for that reason (or that has a TTL index), and on the
// destination a collMod that only changes an index's expiry, are tolerated.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "base/format.h"
#include "base/reflect/value.h"
#include "quarro-driver/quarro/change_stream.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/cursor.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-driver/quarro/index_view.h"
#include "quarro-driver/quarro/options/change_stream_options.h"
#include "quarro-go/ctxutil/ctxutil.h"
#include "quarro-go/errgroup/errgroup.h"
#include "shared/labelederror/builder.h"
#include "shared/vantordependencies/vantor_dependencies.h"
#include "verifier/csr/reader.h"
#include "verifier/persistence/db_client.h"

namespace verifier::csr {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
using auditor::readerapi::CollectionStates;
using auditor::readerapi::CollectionStateView;
using csevents::ParsedEvent;
using quarrogo::resumetoken::TimestampText;

namespace {

// Both guards open their streams with these options. Starting at the given operation time means
// that changes made between that time and the opening of the stream are still delivered.
quarro::options::ChangeStreamOptionsBuilder guardOptions(
    bson::Timestamp start, const quarrogo::versions::ServerVersion& v) {
  auto opts = quarro::options::ChangeStream();
  opts.SetStartAtOperationTime(std::make_shared<const bson::Timestamp>(start));
  // Requested only from major version 6 up: a 5.x cluster gets the start time alone.
  if (v.Major() >= 6) opts.SetShowExpandedEvents(true);
  return opts;
}

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  for (const std::string& e : list) {
    if (e == s) return true;
  }
  return false;
}

// Callers pass the cause through RelevantErr with their context first, so what is wrapped here is
// already the error worth reporting.
base::Error openFailure(const std::string& description, base::Error cause,
                        const quarrogo::clienttype::ClientType& side) {
  return le::NewBuilder(base::Sprintf("failed to open %s", description))
      .WithWrappedError(std::move(cause))
      .WithClientType(side)
      .WithLabels(le::kFailedDBOperationError)
      .Build()
      .ToError();
}

// The stream outlives the call that opened it: the routine owns it and closes it when it ends.
using sharedStream = std::shared_ptr<quarro::ChangeStream>;

// Takes ownership away from the unique_ptr, so the last holder of the shared pointer closes and
// deletes the stream. The deleter does not test for null, so callers pass only a stream that was
// opened successfully.
sharedStream Share(std::unique_ptr<quarro::ChangeStream> cs) {
  return sharedStream(cs.release(), [](quarro::ChangeStream* s) {
    (void)s->Close(base::Context());
    delete s;
  });
}

}  // namespace

std::string metadataDBModifiedError::Message() const {
  return base::Sprintf("%s; saw %#q event on %s at %s",
                       "verifier metadata db was modified while analyzing result", opType_,
                       ns_.String(), TimestampText(clusterTime_));
}

// Brings any numeric type into the int32 range and returns nothing for other types. An int64 of
// 5000000000 becomes 2147483647, a double of 3600.9 becomes 3600 and one of -1.5 becomes -1.
std::optional<int32_t> expireAfterSecondsValue(const bson::RawValue& v) {
  constexpr int64_t lo = std::numeric_limits<int32_t>::min();
  constexpr int64_t hi = std::numeric_limits<int32_t>::max();
  if (auto i = v.Int32OK()) return *i;
  if (auto i = v.Int64OK()) return static_cast<int32_t>(std::clamp(*i, lo, hi));
  if (auto d = v.DoubleOK()) {
    // NaN compares false with both bounds below and would reach the cast, which is undefined for
    // it.
    if (std::isnan(*d)) return 0;
    const double t = std::trunc(*d);
    // The bounds are tested before the cast because converting a double outside the int32 range is
    // undefined behaviour.
    if (t <= static_cast<double>(lo)) return static_cast<int32_t>(lo);
    if (t >= static_cast<double>(hi)) return static_cast<int32_t>(hi);
    return static_cast<int32_t>(t);
  }
  return std::nullopt;
}

// Keeps only the expiry of an index specification. A non-numeric expiry leaves the field unset, as
// if the index had none, and if the key appears twice the last one decides. Invalid BSON is an
// error.
base::Result<indexDoc> decodeIndexDoc(const bson::Raw& spec) {
  if (base::Error err = spec.Validate()) return base::Unexpected(err);
  auto elems = spec.Elements();
  if (!elems) return base::Unexpected(elems.error());
  indexDoc doc;
  for (const bson::RawElement& e : *elems) {
    if (e.Key() == "expireAfterSeconds")
      doc.ExpireAfterSeconds = expireAfterSecondsValue(e.Value());
  }
  return doc;
}

// Has three outcomes: a number if the collMod changed only an index's expiry, an empty optional if
// it changed something else, and an error if the description is malformed. {index: {name: "a_1",
// expireAfterSeconds: 60}} gives 60, while {index: {name: "a_1", hidden: true}} gives the empty
// optional.
base::Result<std::optional<int32_t>> extractExpireAfterSeconds(const bson::Raw& op_desc) {
  auto elems = op_desc.Elements();
  if (!elems) {
    return base::Unexpected(
        base::Errorf("failed to extract operation description elements: %w", elems.error()));
  }
  // Any option beside index means the command did more than alter an index, so it does not
  // qualify.
  if (elems->size() != 1 || (*elems)[0].Key() != "index") return std::optional<int32_t>();
  std::optional<bson::Raw> index = (*elems)[0].Value().DocumentOK();
  if (!index) return base::Unexpected(base::New("index value is not a valid document"));
  auto fields = index->Elements();
  if (!fields) {
    return base::Unexpected(
        base::Errorf("failed to extract index document elements: %w", fields.error()));
  }
  // Exactly two fields, together with the test that both name and expiry were seen, proves that
  // nothing else was changed.
  if (fields->size() != 2) return std::optional<int32_t>();
  bool has_name = false;
  std::optional<bson::RawValue> expiry;
  for (const bson::RawElement& f : *fields) {
    const std::string key = f.Key();
    if (key == "name") has_name = true;
    if (key == "expireAfterSeconds") expiry = f.Value();
  }
  if (!has_name || !expiry) return std::optional<int32_t>();
  return expireAfterSecondsValue(*expiry);
}

// Opening happens in the caller's thread, so a failure to open is returned directly and no routine
// is started. Later failures reach the caller only through the group.
base::Error Reader::ErrorOnChangeEventsAfterClusterTime(const vcontext::Context& ctx,
                                                        quarrogo::errgroup::Group& group,
                                                        bson::Timestamp ts,
                                                        const CollectionStates& states) {
  const std::string description =
      base::Sprintf("change stream on the %s after %s", clientType_.String(), TimestampText(ts));
  logger_.Debug().Msg(base::Sprintf("Opening %s.", description));
  auto opts = guardOptions(ts, watcherClient_.Version());
  // The handler decides from the operation type, namespace, UUID, time and description, so full
  // documents are not needed.
  const bson::A stages = pipeline(fullDocumentMode::omittedTemporarily);
  auto opened = watcherClient_->Watch(ctx, base::reflect::Value::OfConst(stages), {&opts});
  if (!opened) {
    return openFailure(description, quarrogo::ctxutil::RelevantErr(ctx, opened.error()),
                       clientType_);
  }
  sharedStream cs = Share(std::move(*opened));
  // The states are captured by reference and, like this reader, must outlive the routine. The
  // context, stream, description and timestamp are copied into it.
  group.Go(clientType_.String() + ".ErrorOnChangeEventsAfterClusterTime",
           [this, ctx, cs, description, ts, &states]() -> base::Error {
             logger_.Debug().Msg(base::Sprintf("Watching %s.", description));
             const postResultHandler handle = [&](ParsedEvent& ev) {
               return handlePostResultStreamEvent(ctx, ev, ts, states);
             };
             // Every attempt reads from the same open stream: a retry continues on it and does not
             // open a new one.
             base::Error err =
                 retryer::New(logger_, settings_)
                     .Run(ctx, "Watch global change stream post-result for any event.",
                          [&](const vcontext::Context& c, retryer::State& state) {
                            return watchStreamPostResult(c, state, *cs, description, handle);
                          });
             if (err) return base::Wrap(err, "error while watching for change stream events");
             return nullptr;
           });
  return nullptr;
}

// Stricter than the cluster guard: no event is tolerated here, whatever its type. The client is
// used only before the routine starts and is not captured, so it need not outlive this call.
base::Error Reader::ErrorOnChangeEventsOnMetadataDB(const vcontext::Context& ctx,
                                                    quarrogo::errgroup::Group& group,
                                                    bson::Timestamp ts,
                                                    const persistence::DBClient& db_client) {
  const std::string description = base::Sprintf("change stream on metadata database %#q after %s",
                                                db_client.DBName(), TimestampText(ts));
  logger_.Debug().Msg(base::Sprintf("Opening %s.", description));
  auto opts = guardOptions(ts, db_client.Version());
  // An empty pipeline filters nothing out, so every event the database's stream delivers counts as
  // a modification.
  const bson::A stages;
  auto opened = db_client.DB().Watch(ctx, base::reflect::Value::OfConst(stages), {&opts});
  if (!opened) {
    return openFailure(description, quarrogo::ctxutil::RelevantErr(ctx, opened.error()),
                       clientType_);
  }
  sharedStream cs = Share(std::move(*opened));
  group.Go(db_client.WatcherClientType().String() + ".ErrorOnChangeEventsOnMetadataDB",
           [this, ctx, cs, description]() -> base::Error {
             logger_.Debug().Msg(base::Sprintf("Watching for %s.", description));
             // A typed error keeps the operation, namespace and time of the event, from which its
             // message is built.
             const postResultHandler handle = [](ParsedEvent& ev) {
               return base::MakeError<metadataDBModifiedError>(ev.OpType, ev.Ns, ev.ClusterTime);
             };
             base::Error err =
                 retryer::New(logger_, settings_)
                     .Run(ctx, "Watch " + description,
                          [&](const vcontext::Context& c, retryer::State& state) {
                            return watchStreamPostResult(c, state, *cs, description, handle);
                          });
             if (err) {
               return base::Wrap(
                   err, "error while watching for change stream events on the metadata database");
             }
             return nullptr;
           });
  return nullptr;
}

// Reads until the handler returns an error, the context is cancelled, or the stream fails or
// closes. Cancellation is the only end that counts as success; a handler that returns nullptr lets
// the reading go on.
base::Error Reader::watchStreamPostResult(const vcontext::Context& ctx, retryer::State& state,
                                          quarro::ChangeStream& cs, const std::string& description,
                                          const postResultHandler& handle) {
  if (base::Error err = ctx.Failpoints()->TriggerFailpoint(ctx, "PostResultIterateStream")) {
    return err;
  }
  // Next can return false without an error while the cursor is still alive. In that case none of
  // the tests below returns, and the loop asks again.
  for (;;) {
    while (cs.Next(ctx)) {
      // Reported for each delivered event, before it is parsed or judged.
      state.IterationSuccess();
      base::Result<ParsedEvent> parsed = csevents::Parse(cs.Current);
      if (!parsed) return base::Errorf("failed to parse raw event: %w", parsed.error());
      if (base::Error err = handle(*parsed)) return err;
    }
    // A cancelled context is how the caller ends a guard: the attempt ends quietly, whether or
    // not the stream noticed it first.
    if (quarrogo::ctxutil::Err(ctx)) {
      logger_.Debug().Msg(
          base::Sprintf("Stopped watching %s because the context was canceled.", description));
      return nullptr;
    }
    // Tested after the cancellation, so a stream error caused by cancelling is not reported as a
    // failed database operation.
    if (base::Error err = cs.Err()) {
      return le::NewBuilder(base::Sprintf("failed to get next from %s", description))
          .WithWrappedError(err)
          .WithClientType(clientType_)
          .WithLabels(le::kFailedDBOperationError)
          .Build()
          .ToError();
    }
    // A cursor ID of zero means the server has closed the cursor, and no further event can come.
    // Without this test the loop would spin forever and the guard would seem to be watching.
    if (cs.ID() == 0) return base::New(base::Sprintf("%s went away", description));
  }
}

// Takes one raw event down the same path as the cluster guard, parse and then judge, without a
// stream or a routine.
base::Error Reader::HandlePostResultEventForTest(const vcontext::Context& ctx,
                                                 const bson::Raw& event, bson::Timestamp ts,
                                                 const CollectionStates& states) {
  base::Result<ParsedEvent> parsed = csevents::Parse(event);
  if (!parsed) return base::Errorf("failed to parse raw event: %w", parsed.error());
  return handlePostResultStreamEvent(ctx, *parsed, ts, states);
}

base::Error Reader::handlePostResultStreamEvent(const vcontext::Context& ctx, ParsedEvent& ev,
                                                bson::Timestamp ts,
                                                const CollectionStates& states) {
  // Filled in before the event is judged, because shouldIgnoreEventPostResult tolerates nothing
  // without a UUID. A namespace the map does not know therefore ends the guard with an error.
  if (isPre60_) {
    if (base::Error err = addUUIDToEvent(ev)) return err;
  }
  base::Result<bool> ignore = shouldIgnoreEventPostResult(ctx, ev, ts, states);
  if (!ignore) {
    // Judging a delete may list indexes under this context, and that fails when the guard is
    // cancelled. Such a failure is no finding about the cluster, so it is logged and dropped.
    if (quarrogo::ctxutil::Err(ctx)) {
      logger_.Debug()
          .AnErr("handledErr", ignore.error())
          .Msg("Ignoring context cancellation error when checking for TTL indexes post-result.");
      return nullptr;
    }
    return le::NewBuilder("error reading the change stream during post-result event processing")
        .WithWrappedError(ignore.error())
        .WithClientType(clientType_)
        .WithLabels(le::kFailedDBOperationError)
        .Build()
        .ToError();
  }
  if (*ignore) return nullptr;
  // Events without a collection UUID also end here, so a default-constructed one is printed in its
  // place.
  return base::New(base::Sprintf(
      "%s; saw %#q event on %s (%s) at %s",
      shared::vantordependencies::ClusterModifiedPostResultErrStr(clientType_, ts), ev.OpType,
      ev.Ns.String(), ev.CollUUID.value_or(quarrogo::uuid::UUID()).String(),
      TimestampText(ev.ClusterTime)));
}

// True means the event leaves the result standing. Apart from the collMod case only deletes can
// qualify, and the choice rests on the collection, since nothing in the delete itself is examined
// to tell an expiry from another delete.
base::Result<bool> Reader::shouldIgnoreEventPostResult(const vcontext::Context& ctx,
                                                       const ParsedEvent& ev, bson::Timestamp ts,
                                                       const CollectionStates& states) {
  if (!ev.CollUUID) return false;
  // A modify on the source skips this branch and is refused by the delete test below.
  if (ev.OpType == "modify" && clientType_.IsDestination()) {
    base::Result<bool> ignore = shouldIgnoreCollModEvent(ev, ts);
    if (!ignore) {
      return base::Unexpected(base::Errorf(
          "failed to parse CollMod operation description (database: %s, collection: %s, "
          "collectionUUID: %s): %w",
          ev.Ns.DB, ev.Ns.Coll, ev.CollUUID->String(), ignore.error()));
    }
    return *ignore;
  }
  if (ev.OpType != "delete") return false;

  // Loaded in both modes, because the log line below prints the skip reasons even when the index
  // listing decided.
  const CollectionStateView state = states.Load(*ev.CollUUID);
  bool ignore = false;
  // With TTL index verification enabled, the cluster itself is asked whether the collection has
  // such an index. Otherwise the recorded skip reasons answer without a query.
  if (settings_.EnableTTLIndexVerification) {
    base::Result<bool> has = containsTTLIndex(ctx, ev.Ns);
    if (!has) return base::Unexpected(has.error());
    ignore = *has;
  } else {
    // TTLIndexType suffices in any phase, while TTLCollectionType counts only in phase "ignored".
    // A collection in another phase with only TTLCollectionType gives false, and its delete voids
    // the result.
    ignore = (state.phase == "ignored" && Contains(state.skipReasonTypes, "TTLCollectionType")) ||
             Contains(state.skipReasonTypes, "TTLIndexType");
  }
  if (ignore) {
    logger_.Debug()
        .Str("namespace", ev.Ns.String())
        .CollectionUUID(*ev.CollUUID)
        .Str("skipReasons", base::Sprintf("%v", state.skipReasonTypes))
        .Msg(base::Sprintf(
            "Ignoring delete event for the namespace %s from the %s at %s. This is after Tandry "
            "final verification began at %s. This delete is from a TTL index.",
            ev.Ns.String(), clientType_.String(), TimestampText(ev.ClusterTime),
            TimestampText(ts)));
  }
  return ignore;
}

// The UUID is dereferenced for the log without a test, so the caller must have checked that the
// event has one.
base::Result<bool> Reader::shouldIgnoreCollModEvent(const ParsedEvent& ev,
                                                    bson::Timestamp ts) const {
  base::Result<std::optional<int32_t>> expiry = extractExpireAfterSeconds(ev.OpDesc);
  if (!expiry) {
    logger_.Debug()
        .Err(expiry.error())
        .Msg(base::Sprintf("Failed to parse collMod event after Tandry final verification began "
                           "at %s.",
                           TimestampText(ts)));
    return base::Unexpected(expiry.error());
  }
  // The description was readable, but it changed something other than an expiry or gave a
  // non-numeric one. Returning false turns the event into a post-result error.
  if (!*expiry) {
    logger_.Debug()
        .Str("namespace", ev.Ns.String())
        .CollectionUUID(*ev.CollUUID)
        .Msg(base::Sprintf(
            "Detected invalid collMod event after Tandry final verification began at %s.",
            TimestampText(ts)));
    return false;
  }
  logger_.Debug()
      .Str("namespace", ev.Ns.String())
      .CollectionUUID(*ev.CollUUID)
      .Int32("expireAfterSeconds", **expiry)
      .Msg(base::Sprintf("Ignoring TTL index coll mod from the %s at %s. This is after Tandry "
                         "final verification began at %s.",
                         clientType_.String(), TimestampText(ev.ClusterTime), TimestampText(ts)));
  return true;
}

// Caches the answer by namespace, so many deletes in one collection cost a single index listing.
// Both yes and no are kept, but a failure is not, and the next call scans again.
base::Result<bool> Reader::containsTTLIndex(const vcontext::Context& ctx,
                                            const shared::ns::Namespace& ns) {
  const std::string key = ns.String();
  if (auto it = ttlCache_.find(key); it != ttlCache_.end()) return it->second;
  base::Result<bool> has = scanForTTLIndexes(ctx, ns);
  if (!has) {
    return base::Unexpected(base::Errorf(
        "failed to retrieve if collection %s has any TTL indexes: %w", key, has.error()));
  }
  ttlCache_[key] = *has;
  return *has;
}

// Stops at the first index with an expiry. False is returned only after the whole listing was read
// without an error.
base::Result<bool> Reader::scanForTTLIndexes(const vcontext::Context& ctx,
                                             const shared::ns::Namespace& ns) const {
  auto failure = [&](std::string message, base::Error cause) {
    return base::Unexpected(le::NewBuilder(std::move(message))
                                .WithWrappedError(std::move(cause))
                                .WithDatabase(ns.DB)
                                .WithCollection(ns.Coll)
                                .WithClientType(clientType_)
                                .WithLabels(le::kFailedDBOperationError)
                                .Build()
                                .ToError());
  };
  auto listed = watcherClient_->Database(ns.DB).Collection(ns.Coll).Indexes().List(ctx);
  if (!listed) {
    return failure("failed to list indexes for a collection",
                   quarrogo::ctxutil::RelevantErr(ctx, listed.error()));
  }
  std::unique_ptr<quarro::Cursor> cur = std::move(*listed);
  // Closes the cursor on every way out, including the early returns inside the loop. It is
  // declared after cur and so is destroyed before it, while the cursor still exists.
  struct Closer {
    const vcontext::Context& ctx;
    quarro::Cursor& cur;
    ~Closer() { (void)cur.Close(ctx); }
  } closer{ctx, *cur};
  logger_.Info()
      .Str("database", ns.DB)
      .Msg(base::Sprintf("Began searching TTL indexes on %s because of a delete event post-commit.",
                         ns.Coll));
  while (cur->Next(ctx)) {
    // The bytes are copied so that the specification does not depend on the cursor's buffer.
    const bson::Raw spec(
        bson::SharedBytes(std::vector<uint8_t>(cur->Current.begin(), cur->Current.end())));
    base::Result<indexDoc> doc = decodeIndexDoc(spec);
    if (!doc) {
      return base::Unexpected(
          base::Errorf("failed to decode index for collection: %s: %w", ns.String(), doc.error()));
    }
    // Tests whether a value is present, not the number, so an expiry of 0 counts as a TTL index
    // too.
    if (doc->ExpireAfterSeconds) return true;
  }
  // Next returns false both at the end and on failure. Without this test a broken listing would
  // read as no TTL index, and containsTTLIndex would cache that answer.
  if (const base::Error& err = cur->Err()) {
    return failure("got an error while searching for TTL indexes on a collection",
                   quarrogo::ctxutil::RelevantErr(ctx, err));
  }
  return false;
}

}  // namespace verifier::csr
