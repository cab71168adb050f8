/*
 * Renders an error and what it wraps as nested JSON objects by recursion. LogErrorAt handles one
 * level: labeled-error metadata first, then either the fields of a known client-library error or a
 * plain message and type, and last the wrapped errors through LogWrappedErrors, which calls
 * LogErrorAt again for each child. Errors held inside client-library errors take the same path
 * through WriteErrorObject and MaybeLogWriteErrors. The fields go out in call order, and the tests
 * compare that text exactly, so reordering calls changes the output.
 */
#include "shared/logger/error_render.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "eventlog/array.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-go/truncate/truncate.h"
#include "shared/labelederror/labeled_error.h"
#include "shared/logger/document_conflicts.h"
#include "shared/logger/user_data.h"

namespace shared::logger {
namespace {

using shared::labelederror::LabeledError;

// Declared ahead because the helpers below recurse into it while it in turn calls them.
void LogErrorAt(eventlog::Event& e, const base::Error& err, bool skip_message);

// The labeled error err itself is, or null when err is some other kind.
LabeledError AsLabeled(const base::Error& err) {
  // FirstInChain can return a labeled error further down the chain. Comparing the pointers keeps a
  // plain wrapper from claiming the metadata of an error it wraps, which would then be written at
  // both levels.
  LabeledError l = LabeledError::FirstInChain(err);
  if (l && l.ToError().get() == err.get()) return l;
  return nullptr;
}

std::string_view TypeNameOf(const base::Error& err) {
  if (AsLabeled(err)) return kLabeledErrorTypeName;
  return err.TypeName();
}

// Metadata texts that say nothing are left out.
void MaybeStr(eventlog::Event& e, std::string_view key, std::string_view text) {
  if (!text.empty() && text != "[]") e.Str(key, text);
}

void MaybeLogMetadataFromLabeledError(eventlog::Event& e, const base::Error& err) {
  const LabeledError l = AsLabeled(err);
  if (!l) return;
  std::vector<std::string> labels;
  // Sorting makes the output independent of the order in which labels were added: "b", "a" is
  // written as ["a","b"].
  for (const labelederror::Label& label : l.Labels().Sorted()) labels.push_back(label.String());
  // A labeled error without labels still gets "tdErrorLabels", holding the unclassified label, so
  // the key is present for each labeled error.
  if (labels.empty()) labels.push_back(labelederror::kUnclassifiedError.String());
  e.Strs("tdErrorLabels", labels);

  const labelederror::Metadata m = l.GetMetadata();
  MaybeStr(e, "clientType", m.client_type);
  MaybeStr(e, "database", m.database);
  MaybeStr(e, "collection", m.collection);
  if (m.collection_uuid) e.Str("collectionUUID", *m.collection_uuid);
  MaybeStr(e, "indexName", m.index_name);
  if (m.partition) e.Object("partition", m.partition.get());
  MaybeStr(e, "operationDescription", m.operation_description);
  MaybeStr(e, "failedCommand", quarrogo::truncate::TruncateText(m.failed_command));
  // The command document holds user data; its name above does not.
  if (CanLogUserData() && !m.failed_run_command.empty()) {
    MaybeStr(e, "failedRunCommand",
             quarrogo::truncate::TruncateBSONRaw(quarro::bsoncore::Document(m.failed_run_command)));
  }
  MaybeStr(e, "transactionIdentifier", m.transaction_identifier);
}

void MaybeLabels(eventlog::Event& e, const std::vector<std::string>& labels) {
  if (!labels.empty()) e.Strs("labels", labels);
}

// A zero code counts as not set and writes no field.
void MaybeCode(eventlog::Event& e, int64_t code) {
  if (code != 0) e.Int64("code", code);
}

// "details": the document's canonical Extended JSON as a nested object. Error details can echo
// stored values, so they count as user data.
void MaybeLogDetails(eventlog::Event& e, const std::vector<uint8_t>& details) {
  // The permission is checked before the document is read, so with user data off nothing about the
  // details is written, not even that they exist.
  if (details.empty() || !CanLogUserData()) return;
  const quarro::bsoncore::Document doc(details);
  base::Result<std::vector<quarro::bsoncore::Element>> elements = doc.Elements();
  // Details that cannot be read, or that hold no elements, are dropped without a trace in the
  // line.
  if (!elements || elements->empty()) return;
  const std::string text = doc.String();
  if (text.empty()) return;
  // The canonical text writes keys unescaped; a key holding a quote would not be JSON and would
  // break the whole line, so such a text is written as a string instead.
  if (nlohmann::json::accept(text)) {
    e.RawJSON("details", text);
  } else {
    e.Str("details", text);
  }
}

// A null err still writes the key, with {} as its value. LogWrappedErrors differs: it leaves the
// key out when a single child has nothing to write.
void WriteErrorObject(eventlog::Event& e, std::string_view key, const base::Error& err) {
  eventlog::Event sub = eventlog::Dict();
  if (err) LogErrorAt(sub, err, false);
  e.Dict(key, sub);
}

// W is the write error struct of either client-library layer. Turning each one into a base::Error
// sends it through LogErrorAt, where its dynamic type selects the fields and the "type" text.
template <class W>
void MaybeLogWriteErrors(eventlog::Event& e, const std::vector<W>& errors) {
  if (errors.empty()) return;
  eventlog::Array arr = eventlog::Arr();
  for (const W& w : errors) {
    eventlog::Event sub = eventlog::Dict();
    LogErrorAt(sub, base::MakeError<W>(w), false);
    arr.Dict(sub);
  }
  e.Array("writeErrors", arr);
}

template <class C>
void MaybeLogWriteConcernError(eventlog::Event& e, const std::optional<C>& wce) {
  if (wce) WriteErrorObject(e, "writeConcernError", base::MakeError<C>(*wce));
}

void MaybeLogDocumentConflicts(eventlog::Event& e, const quarro::CommandError& c) {
  // The reply is decoded only for this code; other command errors skip the work and get no
  // "conflictingDocuments".
  if (c.code != kCannotConvertIndexToUniqueErrorCode) return;
  base::Result<std::vector<ConflictGroup>> groups = DecodeConflictGroups(c.raw);
  // A failed decode does not stop the rendering: the reason goes under its own key and a fixed
  // text takes the place of the summary.
  if (!groups) {
    WriteErrorObject(e, "violationsUnmarshalingErr", groups.error());
    e.Str("conflictingDocuments",
          "the conflicting documents could not be parsed due to an unmarshaling error");
    return;
  }
  // With user data off the summary shrinks to the group count, since ids are document contents.
  e.Str("conflictingDocuments", ConflictSummary(*groups, CanLogUserData()));
}

// The server fields of the client library's error kinds, ending with "type"; false for any other
// error. "message" is the server's message, not the error's full text.
bool MaybeLogDriverError(eventlog::Event& e, const base::Error& err) {
  // The casts look only at err itself, not at its chain; wrapped errors get their turn when
  // LogWrappedErrors reaches them.
  const base::ErrorImpl* impl = err.get();
  if (const auto* c = dynamic_cast<const quarro::CommandError*>(impl)) {
    e.Str("message", c->message);
    MaybeCode(e, c->code);
    MaybeStr(e, "name", c->name);
    MaybeLabels(e, c->labels);
    if (c->wrapped) WriteErrorObject(e, "wrapped", c->wrapped);
    MaybeLogDocumentConflicts(e, *c);
    e.Str("type", "quarro.CommandError");
  } else if (const auto* w = dynamic_cast<const quarro::WriteException*>(impl)) {
    MaybeLabels(e, w->labels);
    MaybeLogWriteConcernError(e, w->write_concern_error);
    MaybeLogWriteErrors(e, w->write_errors.errors);
    e.Str("type", "quarro.WriteException");
  } else if (const auto* b = dynamic_cast<const quarro::BulkWriteError*>(impl)) {
    e.Str("message", b->write_error.message);
    MaybeCode(e, b->write_error.code);
    e.Str("type", "quarro.BulkWriteError");
  } else if (const auto* we = dynamic_cast<const quarro::WriteError*>(impl)) {
    e.Str("message", we->message);
    MaybeCode(e, we->code);
    e.Str("type", "quarro.WriteError");
  } else if (const auto* wc = dynamic_cast<const quarro::WriteConcernError*>(impl)) {
    e.Str("message", wc->message);
    MaybeCode(e, wc->code);
    e.Str("type", "quarro.WriteConcernError");
  } else if (const auto* dw = dynamic_cast<const quarro::driver::WriteCommandError*>(impl)) {
    MaybeLabels(e, dw->labels);
    MaybeLogWriteConcernError(e, dw->write_concern_error);
    MaybeLogWriteErrors(e, dw->write_errors.errors);
    e.Str("type", "driver.WriteCommandError");
  } else if (const auto* dc = dynamic_cast<const quarro::driver::WriteConcernError*>(impl)) {
    e.Str("message", dc->message);
    MaybeCode(e, dc->code);
    MaybeStr(e, "name", dc->name);
    MaybeLabels(e, dc->labels);
    MaybeLogDetails(e, dc->details);
    e.Str("type", "driver.WriteConcernError");
  } else if (const auto* de = dynamic_cast<const quarro::driver::WriteError*>(impl)) {
    e.Str("message", de->message);
    MaybeCode(e, de->code);
    MaybeLogDetails(e, de->details);
    e.Str("type", "driver.WriteError");
  } else {
    return false;
  }
  return true;
}

// A join (or a message over several causes) wraps a list; anything else wraps at most one error.
bool WrapsList(const base::Error& err, const std::vector<base::Error>& children) {
  // The type name is checked as well as the size so that a join of a single error is still written
  // as an array.
  return children.size() > 1 || err.TypeName() == "base::JoinError";
}

void LogWrappedErrors(eventlog::Event& e, const base::Error& err) {
  const std::vector<base::Error> children = err.Unwrap();
  if (WrapsList(err, children)) {
    if (children.empty()) return;
    eventlog::Array arr = eventlog::Arr();
    for (const base::Error& child : children) {
      eventlog::Event sub = eventlog::Dict();
      // A null child stays in the array as {}, so the positions match those of the joined causes.
      if (child) LogErrorAt(sub, child, false);
      arr.Dict(sub);
    }
    e.Array("wrapped", arr);
    return;
  }
  if (children.empty() || !children[0]) return;
  const base::Error& child = children[0];
  // A labeled error's text is the text of the error it wraps; do not repeat it one level down.
  const bool skip = AsLabeled(err) && err.Message() == child.Message();
  eventlog::Event sub = eventlog::Dict();
  // The skip holds for this child only; the child's own wrapped errors are judged afresh. A plain
  // child with nothing below it then writes no field, and the emptiness check drops "wrapped"
  // altogether.
  LogErrorAt(sub, child, skip);
  if (!sub.IsEmpty()) e.Dict("wrapped", sub);
}

void LogErrorAt(eventlog::Event& e, const base::Error& err, bool skip_message) {
  MaybeLogMetadataFromLabeledError(e, err);
  // MaybeLogDriverError must come first in this condition because it writes fields as it tests.
  // With skip_message tested first, a client-library error under a labeled error of the same text
  // would lose its code, labels and type.
  if (!MaybeLogDriverError(e, err) && !skip_message) {
    e.Str("message", err.Message());
    e.Str("type", TypeNameOf(err));
  }
  LogWrappedErrors(e, err);
}

}  // namespace

void MarshalableError::MarshalEventObject(eventlog::Event& e) const {
  // LogErrorAt needs a non-null error, so null is stopped here and the object stays empty.
  if (err_) LogErrorAt(e, err_, false);
}

eventlog::Value MarshalError(const base::Error& err) {
  return eventlog::Value(MarshalableError(err));
}

void LogError(eventlog::Event& e, const base::Error& err, bool skip_message) {
  LogErrorAt(e, err, skip_message);
}

}  // namespace shared::logger
