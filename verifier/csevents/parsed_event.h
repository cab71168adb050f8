// ParsedEvent: one raw change event of a watched cluster, decoded for the verifier, and its
// conversions into the events of events.h: a CRUD event becomes a bundle of a delete and/or a
// hashed insert, any other event an optional DDLEvent. The raw parts (_id, documentKey,
// fullDocument, operationDescription) are views that share the event's buffer; Parse copies no
// document bytes.
//
//   auto ev = Parse(raw);                                   // the decoder's error unchanged
//   if (!ev) return ev.error();
//   ev->ResumeToken = token;
//   if (ev->IsCRUD()) {
//     auto conv = ev->ToCRUDBundleWithPotentialConversion(logger, pattern);
//   } else {
//     auto ddl = ev->ToDDLEvent();                          // nullopt for dropDatabase/Indexes
//   }
//
// What an event lacks is an error naming its operation type, cluster time and resume token, never
// a stop: events come from the server. Thread-safety: one owner at a time (DocumentID fills its
// cache without a lock, so even const calls need that one owner).

#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "eventlog/marshaler.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-go/resumetoken/resumetoken.h"
#include "quarro-go/shardkeys/pattern.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/logger/logger.h"
#include "shared/namespace/namespace.h"
#include "verifier/csevents/events.h"

namespace verifier::csevents {

// What ToCRUDBundleWithPotentialConversion gives: the bundle, and whether the event's operation
// was turned into others (an insert without its document, an update or a replace).
struct CRUDConversion {
  Bundle bundle;
  bool didConvert = false;
};

class ParsedEvent final : public eventlog::LogObjectMarshaler {
 public:
  quarro::bson::Raw ID;                            // "_id": the event's own resume token
  std::string OpType;                              // "operationType"
  quarro::bson::Timestamp ClusterTime;             // "clusterTime"
  shared::ns::Namespace Ns;                        // "ns" {db, coll}
  std::optional<quarrogo::uuid::UUID> CollUUID;    // "collectionUUID"
  quarro::bson::Raw DocKey;                        // "documentKey"; empty when absent
  quarro::bson::Raw FullDoc;                       // "fullDocument"; empty when absent
  std::optional<shared::ns::Namespace> ToNs;       // "to" {db, coll}
  quarro::bson::Raw OpDesc;                        // "operationDescription"; empty when absent
  quarrogo::resumetoken::ResumeToken ResumeToken;  // the stream's token after this event;
                                                   // set by the reader, not decoded

  // insert, update, replace or delete.
  bool IsCRUD() const;
  bool IsDDL() const { return !IsCRUD(); }

  // The _id of DocKey (a view of its bytes); the empty value without a DocKey. A DocKey without
  // _id is an error: "failed to look up _id in parsed event (...): <cause>". Cached after the
  // first lookup.
  [[nodiscard]] base::Result<quarro::bson::RawValue> DocumentID() const;

  // The events of a CRUD event:
  //   delete                         -> delete                      didConvert false
  //   insert without fullDocument    -> delete                      didConvert true
  //   insert with it                 -> insert                      didConvert false
  //   update/replace without it      -> delete                      didConvert true
  //   update/replace with it         -> delete, then insert         didConvert true
  // A delete is keyed by the documentKey bytes as delivered (which it must have); an insert by
  // the key HashDocumentWithIDSort builds from the document under pattern, hashed as if _id came
  // first. The delete of an update or a replace is marked MayFollowKeyChange (events.h). Each
  // conversion writes a trace line. Errors: "unknown CRUD event type <t>", "failed to hash inserted
  // document for id <id>: <cause>", and a missing documentKey or _id. REQUIRES: the event carries a
  // collection UUID (the reader adds it for old servers).
  [[nodiscard]] base::Result<CRUDConversion> ToCRUDBundleWithPotentialConversion(
      const shared::logger::Logger& logger, const quarrogo::shardkeys::Pattern& pattern) const;

  // The DDL event of any non-CRUD event; nullopt (and no error) for dropDatabase and dropIndexes.
  // Errors: "tried to create a DDLEvent from non-DDL event: <event>", "got unknown DDL type in
  // event: <type>", and the decoding failures of modify, createIndexes, rename and
  // shardCollection descriptions.
  [[nodiscard]] base::Result<std::optional<DDLEvent>> ToDDLEvent() const;

  // "{_id: <token>, operationType: <t>, clusterTime: {T:1 I:2}, ns: {db: d, coll: c}[, to: {db: d,
  // coll: c}][, collectionUUID: <uuid>][, documentKey: <key>][, operationDescription: <desc>]}";
  // _id and documentKey cut at 1024 bytes, or "<redacted>" while user data may not be logged.
  std::string String() const;
  // _id, operationType, clusterTime ("{T I}"), ns, to, collectionUUID, documentKey,
  // operationDescription; the same rules.
  void MarshalEventObject(eventlog::Event& e) const override;

 private:
  // " (operationType: <t>, clusterTime: {T:1 I:2}, resume token: <token>)": what an error about a
  // malformed event says to find it again.
  std::string ErrorContext() const;

  [[nodiscard]] base::Result<CRUDEvent> deleteEvent() const;
  [[nodiscard]] base::Result<CRUDEvent> insertEvent(
      const quarrogo::shardkeys::Pattern& pattern) const;
  [[nodiscard]] base::Result<std::optional<csevents::Indexes>> indexesFromModify(DDLType t) const;
  [[nodiscard]] base::Result<quarrogo::shardkeys::Pattern> shardKeyFromShardCollection(
      DDLType t) const;

  mutable std::optional<quarro::bson::RawValue> docID_;
};

// The fields of one raw change event; other keys are ignored, and the first of two equal keys
// counts. A field of the wrong type, or bytes that are no document, give the decoder's error.
[[nodiscard]] base::Result<ParsedEvent> Parse(const quarro::bson::Raw& event);

// The drop of the collection a rename replaced: a CollectionDropped event with the dropTarget
// UUID, the rename's target namespace and time; nullopt when the rename replaced nothing. Error:
// "failed to decode rename operationDescription: <cause>". REQUIRES: rename.Type is
// CollectionRenamed (the process stops otherwise).
[[nodiscard]] base::Result<std::optional<DDLEvent>> GetDropTargetFromRename(const DDLEvent& rename);

}  // namespace verifier::csevents
