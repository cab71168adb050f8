// The stored form of the resume document, in key order:
//   {resumeDataReversalCount: int64, _id, syncPhase, crudChangeStreamResumeInfo: [..],
//    ddlChangeStreamResumeInfo, state, directionMapping, crudEventsReceivedPerOpType,
//    ddlEventsReceivedPerOpType, eventsReceivedPerCollAttrAndOpType, phaseTransitions}
// A resume info is {changeStreamResumeToken (left out when empty), lastEventTs (null when
// absent)}; counters are int64 and unset counter maps are null.

#include "internal/tandry/resumedata/resume_data.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/reflect/describe.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/errors.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/options/read_options.h"
#include "quarro-driver/quarro/options/write_options.h"
#include "quarro-driver/quarro/readconcern/readconcern.h"
#include "quarro-driver/quarro/readpref/readpref.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"

namespace tandry::resumedata {

// The tags are the stored key names. The partial updates further down spell "state", "syncPhase",
// "phaseTransitions" and the two resume info keys by hand, so a tag and its literal must change
// together, or an update would write a key that decoding does not read. BootstrapData is decoded
// from the same document as ResumeData, so its one tag must match the one there.
TANDRY_DEFINE_RECORD(PhaseTransition, "resumedata.PhaseTransition",
                     TANDRY_FIELD(Phase, "bson:\"phase\""), TANDRY_FIELD(Ts, "bson:\"ts\""))
TANDRY_DEFINE_RECORD(ChangeStreamResumeInfo, "resumedata.ChangeStreamResumeInfo",
                     TANDRY_FIELD(ChangeStreamResumeToken,
                                  "bson:\"changeStreamResumeToken,omitempty\""),
                     TANDRY_FIELD(LastEventTs, "bson:\"lastEventTs\""))
TANDRY_DEFINE_RECORD(DirectionMapping, "resumedata.DirectionMapping",
                     TANDRY_FIELD(Source, "bson:\"source\""),
                     TANDRY_FIELD(Destination, "bson:\"destination\""))
TANDRY_DEFINE_RECORD(BootstrapData, "resumedata.BootstrapData",
                     TANDRY_FIELD(ResumeDataReversalCount, "bson:\"resumeDataReversalCount\""))
TANDRY_DEFINE_RECORD(
    ResumeData, "resumedata.ResumeData",
    TANDRY_FIELD(ResumeDataReversalCount, "bson:\"resumeDataReversalCount\""),
    TANDRY_FIELD(TandryID, "bson:\"_id\""), TANDRY_FIELD(SyncPhase, "bson:\"syncPhase\""),
    TANDRY_FIELD(CRUDResumeInfo, "bson:\"crudChangeStreamResumeInfo\""),
    TANDRY_FIELD(DDLResumeInfo, "bson:\"ddlChangeStreamResumeInfo\""),
    TANDRY_FIELD(CurrentState, "bson:\"state\""),
    TANDRY_FIELD(DirectionMapping, "bson:\"directionMapping\""),
    TANDRY_FIELD(CRUDEventsReceivedPerOpType, "bson:\"crudEventsReceivedPerOpType\""),
    TANDRY_FIELD(DDLEventsReceivedPerOpType, "bson:\"ddlEventsReceivedPerOpType\""),
    TANDRY_FIELD(EventsReceivedPerCollAttrAndOpType, "bson:\"eventsReceivedPerCollAttrAndOpType\""),
    TANDRY_FIELD(PhaseTransitions, "bson:\"phaseTransitions\""))

namespace le = shared::labelederror;
namespace dbtypes = util::dbtypes;
using quarro::bson::D;
using quarro::bson::Value;
using quarrogo::clienttype::Destination;

namespace {

// For log text only: T 5 and I 2 give "{T: 5, I: 2}".
std::string TsText(const std::optional<quarro::bson::Timestamp>& ts) {
  if (!ts) return "<None>";
  return base::Sprintf("{T: %d, I: %d}", ts->T, ts->I);
}

// Persist writes through this handle; lookups by id use LinearizableColl instead.
dbtypes::DestinationCollection Coll(const DstClient& dst) {
  return dst->Database(std::string(kMetadataDBName)).Collection(std::string(kResumeDataCollName));
}

// The collection under read concern "linearizable" on the primary.
dbtypes::DestinationCollection LinearizableColl(const DstClient& dst) {
  auto opts = util::dbtypes::LinearizablePrimaryReads();
  return dst->Database(std::string(kMetadataDBName), {&opts})
      .Collection(std::string(kResumeDataCollName));
}

// The reads build their retryer here from settings, whereas the writes take a ready one from their
// caller.
retry::Retryer<> ReadRetryer(const retry::Settings& settings) {
  return retry::New(settings)
      .WithClientTypeLogField(Destination)
      .WithDatabaseLogField(std::string(kMetadataDBName))
      .WithCollectionLogField(std::string(kResumeDataCollName));
}

D IDFilter(const std::string& id) { return D{{"_id", Value(id)}}; }

// Sums in place. An op type not yet in the target starts from zero through operator[], so {a: 2}
// plus {a: 3, b: 1} becomes {a: 5, b: 1}.
void Add(OpTypeCounts& into, const OpTypeCounts& counts) {
  for (const auto& [op, n] : counts) into[op] += n;
}

// Finds {_id: id} and decodes it into out; found=false (no error) when there is none.
LabeledError FindByID(const tdcontext::C& ctx, const DstClient& dst, const std::string& id,
                      const base::reflect::Value& out, bool& found) {
  // Cleared on entry because a retried attempt passes the same flag again.
  found = false;
  D filter = IDFilter(id);
  dbtypes::SingleResultWithLabeledError res =
      LinearizableColl(dst).FindOne(ctx, base::reflect::Value::OfConst(filter));
  auto [bytes, err] = res.Raw();
  // Tested before the general error check, so that a missing document is an ordinary answer and
  // neither gets retried nor reported. The callers decide what it means: one returns default data,
  // the other polls.
  if (err && base::Is(err.ToError(), quarro::ErrNoDocuments)) return nullptr;
  if (err) return err;
  if (base::Error e = quarro::bson::Unmarshal(bytes, out)) {
    return le::NewBuilder("failed to decode the resume data doc")
        .WithWrappedError(e)
        .WithLabels(le::kFailedBSONOperationError)
        .Build();
  }
  // Set only after decoding succeeded, so a true flag means that out has been filled.
  found = true;
  return nullptr;
}

}  // namespace

// Feeds the log line of PersistResumeStreamInfo; the stored form comes from the field tags, where
// an empty token is left out instead of written as "<nil>".
std::string ChangeStreamResumeInfo::String() const {
  return base::Sprintf(
      "{resumeToken: %s, lastEventTs: %s}",
      ChangeStreamResumeToken.empty() ? std::string("<nil>") : ChangeStreamResumeToken.String(),
      TsText(LastEventTs));
}

std::string DirectionMapping::String() const {
  return base::Sprintf("source: %s, destination: %s", Source, Destination);
}

// Builds the value in memory only; nothing is stored until Persist is called. The counter maps are
// not touched here and stay unset until the first Augment call.
ResumeData NewResumeData(std::string tandry_id, int num_crud_streams) {
  ResumeData rd;
  rd.TandryID = std::move(tandry_id);
  rd.SyncPhase = phase::Uninitialized;
  rd.CurrentState = StateIdle;
  rd.ResumeDataReversalCount = InitialResumeDataReversalCount;
  // The clamp must come before the cast, because a negative int cast to size_t would ask for an
  // enormous vector. A count of -1 gives an empty list, and 4 gives four default entries.
  rd.CRUDResumeInfo.resize(static_cast<size_t>(std::max(num_crud_streams, 0)));
  return rd;
}

// --- In memory ---------------------------------------------------------------------------

std::optional<quarro::bson::Timestamp> ResumeData::OldestAppliedTs() const {
  // Takes the minimum over the DDL stream and the CRUD streams. A stream without a timestamp is
  // skipped and does not blank the result, so nullopt comes back only when no stream has one. With
  // DDL at T 10 and CRUD streams at T 7, none and T 12, the answer is T 7.
  std::optional<quarro::bson::Timestamp> oldest = DDLResumeInfo.LastEventTs;
  for (const ChangeStreamResumeInfo& info : CRUDResumeInfo) {
    if (info.LastEventTs && (!oldest || info.LastEventTs->Before(*oldest)))
      oldest = info.LastEventTs;
  }
  return oldest;
}

void ResumeData::AugmentCRUDEventsPerOpType(const OpTypeCounts& counts) {
  // Even an empty batch turns an unset map into an empty one, which changes the stored value from
  // null to an empty document. The DDL counterpart below behaves the same way.
  if (!CRUDEventsReceivedPerOpType) CRUDEventsReceivedPerOpType.emplace();
  Add(*CRUDEventsReceivedPerOpType, counts);
}

void ResumeData::AugmentDDLEventsPerOpType(const OpTypeCounts& counts) {
  if (!DDLEventsReceivedPerOpType) DDLEventsReceivedPerOpType.emplace();
  Add(*DDLEventsReceivedPerOpType, counts);
}

void ResumeData::AugmentEventsPerCollAttrAndOpType(const tdcontext::C& ctx,
                                                   const CollAttrCounts& counts) {
  // Leaves before both the check and the emplace, so an empty batch does not need an "any" entry
  // and, unlike in the two methods above, keeps an unset map unset.
  if (counts.empty()) return;
  // A batch that is not empty must carry the "any" attribute next to the more specific ones.
  if (!counts.contains("any")) {
    std::string text;
    for (const auto& [attr, ops] : counts) {
      // Only the number of op types is shown per attribute, not their counts: two op types under a
      // and one under b read "map[a:2 b:1]".
      text += (text.empty() ? "" : " ") + attr + ":" + std::to_string(ops.size());
    }
    invariant::Assert(&ctx, false,
                      "newEvents must have collection attribute type of any. newEvents: %v",
                      "map[" + text + "]");
    // If Assert returns, the whole batch is dropped, so the totals are not updated in part.
    return;
  }
  if (!EventsReceivedPerCollAttrAndOpType) EventsReceivedPerCollAttrAndOpType.emplace();
  // An attribute seen for the first time gets an empty map from operator[] before its counts are
  // added.
  for (const auto& [attr, ops] : counts) Add((*EventsReceivedPerCollAttrAndOpType)[attr], ops);
}

// Builds a merged copy and leaves both members alone. Where an op type is in both maps the DDL
// count replaces the CRUD one and is not added to it: CRUD {a: 3, b: 1} with DDL {b: 4} gives {a:
// 3, b: 4}. Two unset maps give an empty result.
OpTypeCounts ResumeData::GetEventsReceivedPerOpType() const {
  OpTypeCounts out;
  if (CRUDEventsReceivedPerOpType) out = *CRUDEventsReceivedPerOpType;
  if (DDLEventsReceivedPerOpType) {
    for (const auto& [op, n] : *DDLEventsReceivedPerOpType) out[op] = n;
  }
  return out;
}

std::optional<CollAttrCounts> ResumeData::GetEventsReceivedPerCollAttrAndOpType() const {
  return EventsReceivedPerCollAttrAndOpType;
}

// --- Writes ------------------------------------------------------------------------------

LabeledError CreateResumeDataColl(const tdcontext::C& ctx, const DstClient& dst,
                                  const retry::Retryer<>& retryer) {
  LabeledError err =
      retryer.WithErrorCodes({quarrogo::quarroext::NamespaceNotFound})
          .RunForTransientErrorsOnly(ctx, "Creating resume data collection.",
                                     [&](const tdcontext::C& c, retry::State&) -> LabeledError {
                                       return dst->Database(std::string(kMetadataDBName))
                                           .CreateCollection(c, std::string(kResumeDataCollName));
                                     });
  // An existing collection counts as success, which makes the call repeatable: a restart, or a
  // retry after an attempt whose reply was lost, finds the collection in place and carries on with
  // its contents untouched.
  if (err &&
      quarrogo::quarroext::ErrorHasCode(err.ToError(), quarrogo::quarroext::NamespaceExists)) {
    ctx.GetLogger().Debug().Msg(
        "Resume data collection already exists. Continuing sync operations.");
    return nullptr;
  }
  // Success passes through Wrap too, here and in Persist and Delete, so these returns rely on a
  // null error staying null.
  return le::Wrap(err, "failed to create resume data collection");
}

LabeledError ResumeData::Persist(const tdcontext::C& ctx, const DstClient& dst,
                                 const retry::Retryer<>& retryer, bool in_txn) const {
  // Encoded once, before any attempt, so that each retry sends the same bytes and an encoding
  // failure returns without contacting the cluster.
  base::Result<std::vector<uint8_t>> doc = quarro::bson::Marshal(*this);
  if (!doc) {
    return le::NewBuilder("failed to marshal resume data")
        .WithWrappedError(doc.error())
        .WithLabels(le::kFailedBSONOperationError)
        .Build();
  }
  const quarro::bson::Raw raw{quarro::bson::SharedBytes(std::move(*doc))};
  const D filter = IDFilter(TandryID);
  const std::string description =
      base::Sprintf("Persisting resume data with state %s and phase %s to destination.",
                    CurrentState, SyncPhase.String());
  auto write = [&](const tdcontext::C& c) -> LabeledError {
    // Replaces the whole document, so fields another writer stored since this object was loaded
    // are overwritten. The upsert also makes this the call that creates the document; the partial
    // updates below fail when there is none, so Persist has to come first.
    auto upsert = quarro::options::Replace().SetUpsert(true);
    return Coll(dst)
        .ReplaceOne(c, base::reflect::Value::OfConst(filter), base::reflect::Value::OfConst(raw),
                    {&upsert})
        .second;
  };
  LabeledError err;
  // With in_txn the write runs exactly once, on the caller's ctx, which has to carry the
  // transaction. Any retry is then up to the caller, and the retryer argument goes unused.
  if (in_txn) {
    ctx.GetLogger().Debug().Msg(description);
    err = write(ctx);
  } else {
    err = retryer.RunForTransientErrorsOnly(
        ctx, description, [&](const tdcontext::C& c, retry::State&) { return write(c); });
  }
  return le::Wrap(err, "failed to persist resume data to the destination cluster");
}

// Shared by the state and phase updates. The value argument is what gets stored; value_text only
// goes into the log line, so the two must describe the same thing.
LabeledError ResumeData::updateResumeDataField(const tdcontext::C& ctx, const DstClient& dst,
                                               bool in_txn, std::string_view field,
                                               const Value& value, const std::string& value_text,
                                               const retry::Retryer<>& retryer) const {
  const D filter = IDFilter(TandryID);
  // $set touches this one key and leaves the rest of the stored document as it is, unlike the full
  // replacement in Persist.
  const D update{{"$set", Value(D{{std::string(field), value}})}};
  const std::string description = base::Sprintf(
      "Updating the field %#q to `%v` for resume data in destination cluster.", field, value_text);
  if (in_txn) {
    ctx.GetLogger()
        .Info()
        .ClientType(Destination)
        .Database(kMetadataDBName)
        .Collection(kResumeDataCollName)
        .Msg(description);
    return UpdateDoc(ctx, dst, filter, update);
  }
  return retryer.RunForTransientErrorsOnly(
      ctx, description,
      [&](const tdcontext::C& c, retry::State&) { return UpdateDoc(c, dst, filter, update); });
}

// Stores CurrentState as it is in memory, so the caller assigns the new state first.
LabeledError ResumeData::PersistStateUpdate(const tdcontext::C& ctx, const DstClient& dst,
                                            const retry::Retryer<>& retryer, bool in_txn) const {
  return updateResumeDataField(ctx, dst, in_txn, "state", Value(CurrentState), CurrentState,
                               retryer);
}

LabeledError ResumeData::PersistPhaseUpdate(const tdcontext::C& ctx, const DstClient& dst,
                                            const retry::Retryer<>& retryer, bool in_txn) const {
  // The phase is written before its history, and an error here returns with the history untouched.
  // These are two separate updates, so they take effect together only when the caller runs them in
  // a transaction.
  if (LabeledError err = updateResumeDataField(
          ctx, dst, in_txn, "syncPhase", Value(SyncPhase.String()), SyncPhase.String(), retryer)) {
    return err;
  }
  std::string history;
  for (const PhaseTransition& t : PhaseTransitions) {
    // Log text only, with entries separated by a space, such as "{collection copy 5:1} {reversing
    // 9:2}".
    history += base::Sprintf("%s{%s %d:%d}", history.empty() ? "" : " ", t.Phase, t.Ts.T, t.Ts.I);
  }
  // Writes the complete list each time and does not append, so PhaseTransitions in memory must
  // already hold the earlier entries as well as the new one.
  return updateResumeDataField(ctx, dst, in_txn, "phaseTransitions", Value::Of(PhaseTransitions),
                               "[" + history + "]", retryer);
}

LabeledError ResumeData::PersistResumeStreamInfo(const tdcontext::C& ctx, const DstClient& dst,
                                                 const retry::Retryer<>& retryer,
                                                 bool in_txn) const {
  std::vector<std::string> crud;
  for (const ChangeStreamResumeInfo& info : CRUDResumeInfo) crud.push_back(info.String());
  ctx.GetLogger()
      .Info()
      .ClientType(Destination)
      .Database(kMetadataDBName)
      .Collection(kResumeDataCollName)
      .Strs("CRUDResumeInfo", crud)
      .Str("DDLResumeInfo", DDLResumeInfo.String())
      .Msg("Persisting change stream resume info.");
  // Without a destination client the call ends here as a success: the resume info has been logged,
  // but nothing is stored.
  if (!dst) return nullptr;
  const D filter = IDFilter(TandryID);
  // Both stream positions go into a single $set on one document, so a restart does not find the
  // CRUD positions of one save beside the DDL position of another.
  const D update{{"$set", Value(D{{"crudChangeStreamResumeInfo", Value::Of(CRUDResumeInfo)},
                                  {"ddlChangeStreamResumeInfo", Value::Of(DDLResumeInfo)}})}};
  if (in_txn) return UpdateDoc(ctx, dst, filter, update);
  return retryer.RunForTransientErrorsOnly(
      ctx, "Updating resume token in destination cluster.",
      [&](const tdcontext::C& c, retry::State&) { return UpdateDoc(c, dst, filter, update); });
}

namespace {

// Why nothing matched filter: the first of the eight findings that applies.
std::string DiagnoseNoMatch(const tdcontext::C& ctx, const DstClient& dst, const D& filter) {
  // Narrows the cause from the outside in: first the database, then the collection, then the
  // documents. Trouble during the search is itself returned as text, so the caller keeps its
  // original error and only gains an explanation. Each step relies on the one before it having
  // found something.
  const std::string db_name(kMetadataDBName);
  const std::string coll_name(kResumeDataCollName);
  const D db_filter{{"name", Value(db_name)}};
  auto [dbs, dbs_err] = dst->ListDatabaseNames(ctx, base::reflect::Value::OfConst(db_filter));
  if (dbs_err) {
    return base::Sprintf("failed to find tandry metadata db %#q, err: %v", db_name,
                         dbs_err.Message());
  }
  if (dbs.empty()) return base::Sprintf("tandry metadata db %#q does not exist.", db_name);
  dbtypes::DestinationDatabase db = dst->Database(db_name);
  const D coll_filter{{"name", Value(coll_name)}};
  auto [colls, colls_err] = db.ListCollectionNames(ctx, base::reflect::Value::OfConst(coll_filter));
  if (colls_err) {
    return base::Sprintf("failed to find collection %#q, err: %v", coll_name, colls_err.Message());
  }
  if (colls.empty()) return base::Sprintf("collection %v does not exist.", coll_name);
  // An empty filter matches every document; the aim is to learn which ids are there, not to repeat
  // the failed match.
  const D all;
  auto [cursor, find_err] = db.Collection(coll_name).Find(ctx, base::reflect::Value::OfConst(all));
  if (find_err) {
    return base::Sprintf("failed to find any docs in collection %v, err: %v", coll_name,
                         find_err.Message());
  }
  std::optional<std::string> first_id;
  std::string decode_failure;
  while (cursor->Next(ctx)) {
    base::Result<quarro::bsoncore::Value> id =
        quarro::bsoncore::Document(cursor->Current).LookupErr("_id");
    if (!id) {
      decode_failure = id.error().Message();
      // Leaves only the loop, so that the cursor is still closed below.
      break;
    }
    // Keeps the first id but goes on reading, so an unreadable later document or a cursor error is
    // reported in preference to the mismatch. An id that is not a string falls back to its general
    // text form.
    if (!first_id) first_id = id->StringValueOK().value_or(id->String());
  }
  // Next returns false both at the end and on failure, so the cursor has to be asked which it was.
  // A decode failure already recorded is kept.
  if (decode_failure.empty() && cursor->Err()) decode_failure = cursor->Err().Message();
  (void)cursor->Close(ctx);
  if (!decode_failure.empty()) {
    return base::Sprintf("failed to find decode resumeData doc, err: %v", decode_failure);
  }
  if (!first_id) return "no resumeData doc found";
  return base::Sprintf("resumeData doc has _id %#q which did not match the filter %v", *first_id,
                       filter.String());
}

}  // namespace

LabeledError UpdateDoc(const tdcontext::C& ctx, const DstClient& dst, const D& filter,
                       const D& update) {
  // findAndModify reports the matched document in "value", which is how an update that matched
  // nothing is noticed. No upsert is requested, so a missing document is an error here and is not
  // created.
  const D cmd{{"findAndModify", Value(std::string(kResumeDataCollName))},
              {"query", Value(filter)},
              {"update", Value(update)}};
  dbtypes::SingleResultWithLabeledError res =
      dst->Database(std::string(kMetadataDBName)).RunCommandWithoutCollectionUUID(ctx, cmd);
  LabeledError err = res.Err();
  if (!err) {
    auto [reply, read_err] = res.Raw();
    if (read_err) return read_err;
    base::Result<quarro::bsoncore::Value> value =
        quarro::bsoncore::Document(reply).LookupErr("value");
    // A document under "value" means that the filter matched. An absent or null "value" means that
    // it did not, and falls through to the no-documents error below.
    if (value && value->type != quarro::bsoncore::TypeNull) return nullptr;
    // Any lookup error other than a missing element means the reply could not be read, which is
    // not the same as no match, so it is returned without a diagnosis.
    if (!value && !base::Is(value.error(), quarro::bsoncore::ErrElementNotFound)) {
      return le::NewFromErrorWithMsg(value.error(), "failed to find and modify the resumeData doc");
    }
    // Gives a reply without a document the same error as a command that itself reports no
    // documents, so both take the path through DiagnoseNoMatch.
    err = le::NewFromError(quarro::ErrNoDocuments);
  }
  // Other failures go back unchanged, for the retryer around this call to judge, and skip the
  // extra queries of the diagnosis.
  if (!base::Is(err.ToError(), quarro::ErrNoDocuments)) return err;
  return le::Wrap(
      err, "failed to find and update the resumeData doc; " + DiagnoseNoMatch(ctx, dst, filter));
}

// Works on the source cluster, unlike the other writes here, which is why the retryer's client
// type log field is replaced. Only the error half of the DeleteOne result is kept, so a delete
// that matched nothing is not told apart from one that removed the document.
LabeledError Delete(const tdcontext::C& ctx,
                    const std::shared_ptr<const dbtypes::SourceClient>& src,
                    const std::string& tandry_id, const retry::Retryer<>& retryer) {
  const D filter = IDFilter(tandry_id);
  LabeledError err =
      retryer.WithClientTypeLogField(quarrogo::clienttype::Source)
          .RunForTransientErrorsOnly(ctx, "Delete resume data from database.",
                                     [&](const tdcontext::C& c, retry::State&) -> LabeledError {
                                       return src->Database(std::string(kMetadataDBName))
                                           .Collection(std::string(kResumeDataCollName))
                                           .DeleteOne(c, base::reflect::Value::OfConst(filter))
                                           .second;
                                     });
  return le::Wrap(err, "failed to delete resume data on the source cluster");
}

// --- Reads -------------------------------------------------------------------------------

std::pair<BootstrapData, LabeledError> GetPersistedBootstrapData(const tdcontext::C& ctx,
                                                                 const retry::Settings& settings,
                                                                 const DstClient& dst,
                                                                 const std::string& tandry_id) {
  BootstrapData data;
  LabeledError err = ReadRetryer(settings).RunForTransientErrorsOnly(
      ctx,
      base::Sprintf("Restoring bootstrap data from the resume data doc for tandry with id: %s.",
                    tandry_id),
      [&](const tdcontext::C& c, retry::State&) {
        // Starts each attempt from defaults, so that a decode that failed halfway leaves nothing
        // behind for the next one.
        data = BootstrapData{};
        // The flag is not looked at afterwards: a missing document yields a default BootstrapData
        // and no error, so callers cannot tell it from a stored document with the same count.
        bool found = false;
        return FindByID(c, dst, tandry_id, base::reflect::Value::Of(data), found);
      });
  if (err) {
    return {BootstrapData{},
            le::Wrapf(err,
                      "failed to get bootstrap data from the resume data doc for tandry with id "
                      "'%s' in destination collection %s.%s",
                      tandry_id, kMetadataDBName, kResumeDataCollName)};
  }
  return {data, nullptr};
}

std::pair<int64_t, LabeledError> GetResumeDataReversalCount(
    const tdcontext::C& ctx, const retry::Settings& settings,
    const std::shared_ptr<const dbtypes::UnsafeClient>& client, const std::string& tandry_id) {
  // Views the given client as a destination client, because the lookup accepts only that type.
  // With no document the result is the default count and a null error; the 0 below accompanies a
  // real error only.
  auto [data, err] =
      GetPersistedBootstrapData(ctx, settings, client->AsDestinationClient(), tandry_id);
  if (err) {
    return {0, le::Wrapf(err, "failed to restore resume data from destination collection %s.%s",
                         kMetadataDBName, kResumeDataCollName)};
  }
  return {data.ResumeDataReversalCount, nullptr};
}

std::pair<std::optional<ResumeData>, LabeledError> GetResumeDataByTandryID(
    const tdcontext::C& ctx, const retry::Settings& settings, const DstClient& dst,
    const std::string& tandry_id, base::Duration timeout, const std::optional<ResumeData>& def) {
  // The monotonic clock keeps the timeout unaffected by changes to the wall clock. It comes from
  // ctx, as does the sleep below, so both follow the same clock.
  const base::MonotonicTime start = ctx.clock().Monotonic();
  // Each round is one lookup with its own retries for transient errors. Only a missing document
  // leads to another round; an error that outlasts the retries ends the call at once, even when
  // def is given.
  while (true) {
    ResumeData doc;
    bool found = false;
    LabeledError err = ReadRetryer(settings).RunForTransientErrorsOnly(
        ctx,
        base::Sprintf("Finding resume data in destination cluster for tandry with id: %s.",
                      tandry_id),
        [&](const tdcontext::C& c, retry::State&) {
          // Cleared per attempt for the same reason as in GetPersistedBootstrapData.
          doc = ResumeData{};
          return FindByID(c, dst, tandry_id, base::reflect::Value::Of(doc), found);
        });
    if (err) {
      return {std::nullopt,
              le::Wrapf(err,
                        "failed to get resume data doc for tandry with id '%s' in destination "
                        "collection %s.%s",
                        tandry_id, kMetadataDBName, kResumeDataCollName)};
    }
    if (found) return {std::move(doc), nullptr};
    // Checked after the lookup, so even a zero timeout looks once. The sleep is not shortened to
    // fit: with 200 ms sleeps, instant lookups and a timeout of 500 ms, it looks at 0, 200, 400
    // and 600 ms and gives up at 600.
    if (ctx.clock().Monotonic() - start >= timeout) {
      // The default stands in only for a document that never appeared. It is returned as a copy
      // and is not stored.
      if (def) return {*def, nullptr};
      return {std::nullopt,
              le::Wrapf(le::NewFromError(quarro::ErrNoDocuments),
                        "timed out while trying to find the resume data doc for tandry with id "
                        "'%s'; this may be because tandry with id '%s' was never started",
                        tandry_id, tandry_id)};
    }
    // The "200ms" in the message is written out by hand, so it has to be changed together with
    // kResumeDataPollInterval.
    ctx.GetLogger()
        .Debug()
        .ClientType(Destination)
        .Database(kMetadataDBName)
        .Collection(kResumeDataCollName)
        .Msg(base::Sprintf(
            "Did not find any documents when looking for resume data. Will sleep for %s and try "
            "again.",
            "200ms"));
    // A sleep that ends in an error, such as one cut short through ctx, stops the polling and
    // returns that error, not def.
    if (base::Error e = ctx.clock().SleepFor(ctx, kResumeDataPollInterval)) {
      return {std::nullopt, le::NewFromError(e)};
    }
  }
}

}  // namespace tandry::resumedata
