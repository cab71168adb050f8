// ParsedEvent: one change event decoded for the processors, the statistics and the appliers. The
// raw parts (resume token, document key, full document, update and DDL descriptions) are views
// that share the event's buffer; nothing is copied out of it. The document identifier and the
// collated identifier are looked up on first use and kept.
//
//   auto [ev, err] = ParsedEventFromApplyEvent(apply, CRUDApplierEvents);
//   if (err) return err;
//   quarro::bson::RawValue id = ev.GetCollatedDocumentID();
//
// Thread-safety: an event belongs to one processor and its applier at a time; the identifier
// caches are filled without a lock, so even const calls need that one owner.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "eventlog/marshaler.h"
#include "internal/tandry/cea/payload/payload.h"
#include "internal/tandry/cea/types/optypes.h"
#include "internal/tandry/collmetadata/namespace.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::cea::types {

using shared::labelederror::LabeledError;

class ParsedEvent final : public eventlog::LogObjectMarshaler {
 public:
  quarro::bson::Raw ID;                          // "_id": the event's resume token
  std::string OpType;                            // "operationType"
  quarro::bson::Timestamp ClusterTime;           // "clusterTime"
  std::optional<collmetadata::Namespace> Ns;     // "ns" {db, coll}
  std::optional<quarrogo::uuid::UUID> CollUUID;  // "collectionUUID", or the payload's
  quarro::bson::Raw DocKey;                      // "documentKey"; empty when absent
  int64_t DispatcherKey = 0;                     // "_msh"; 0 when absent
  std::optional<std::string> NsType;             // "nsType"
  quarro::bson::Raw FullDoc;                     // "fullDocument"; empty when absent
  std::optional<collmetadata::Namespace> ToNs;   // "to" {db, coll}
  quarro::bson::Raw RawUpdateDesc;               // "rawUpdateDescription"; empty when absent
  quarro::bson::Raw OpDesc;                      // "operationDescription"; empty when absent
  std::optional<bool> ForCappedColl;             // set by the CRUD applier, not decoded

  // The `_id` of the document key; the zero value without a document key or without `_id` in it.
  quarro::bson::RawValue GetDocumentID() const;
  // The stored collated identifier; when none was stored, the document identifier (then stored).
  quarro::bson::RawValue GetCollatedDocumentID() const;
  void SetCollatedDocumentID(quarro::bson::RawValue id) { collatedDocID_ = std::move(id); }
  // {_id: <document identifier>}, a new document. Meaningful for events with a document key.
  quarro::bson::Raw GetDocumentIDFilter() const;
  // Whether the document key has a second element; a key that cannot be read is an error.
  [[nodiscard]] std::pair<bool, LabeledError> HasMultiFieldDocKey() const;
  // An insert or replace without fullDocument, or an update without rawUpdateDescription: the
  // applier must fetch the document from the source.
  bool HasCriticalDocFieldMissing() const;
  // The identifier's Extended JSON, cut at 1024 bytes ("..." appended when cut).
  std::string GetTruncatedDocIDForLogging() const;

  // "{_id: <token>, operationType: <type>, clusterTime: {T:1 I:2}[, ns: {db: d, coll: c}][, to:
  // {...}][, collectionUUID: <uuid>][, documentKey: <key>][, operationDescription: <desc>]}"; the
  // token and the key cut at 1024 bytes. Used inside error messages.
  std::string String() const;
  // _id, type, clusterTime, document (user data only; CRUD events but delete), namespace,
  // toNamespace, collectionUUID, documentKey (user data only), operationDescription, nsType. A
  // part that cannot be rendered is written as an error under its handled...Err key.
  void MarshalEventObject(eventlog::Event& e) const override;

 private:
  mutable std::optional<quarro::bson::RawValue> docID_;
  mutable std::optional<quarro::bson::RawValue> collatedDocID_;
};

// The event's fields; other keys are ignored and the first of two equal keys counts. A field of the
// wrong type, or bytes that are no document, give an error labelled failedBSONOperationError.
[[nodiscard]] std::pair<ParsedEvent, LabeledError> ParseEvent(const quarro::bson::Raw& event);

// ParseEvent of the payload's event with CollUUID set to the payload's collection UUID (absent when
// the payload has none); an operation type outside `accepted` gives an UnexpectedEventOpTypeError.
[[nodiscard]] std::pair<ParsedEvent, LabeledError> ParsedEventFromApplyEvent(
    const payload::ApplyEvent& apply, const OpTypeSet& accepted);

// An event of a type its applier does not take: "received an unexpected event: <event>; expected
// one of the following events: [<types>]".
class UnexpectedEventOpTypeError final : public base::ErrorImpl {
 public:
  UnexpectedEventOpTypeError(ParsedEvent event, OpTypeSet expected)
      : Event(std::move(event)), ExpectedOptypes(std::move(expected)) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "types.UnexpectedEventOpTypeError"; }

  ParsedEvent Event;
  OpTypeSet ExpectedOptypes;
};

// A DDL event the appliers cannot apply: "received an unsupported DDL event: <event>; <msg>".
class UnsupportedDDLEventError final : public base::ErrorImpl {
 public:
  UnsupportedDDLEventError(ParsedEvent event, std::string msg)
      : Event(std::move(event)), Msg(std::move(msg)) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "types.UnsupportedDDLEventError"; }

  ParsedEvent Event;
  std::string Msg;
};

}  // namespace tandry::cea::types
