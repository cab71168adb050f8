/*
 * Turns the raw BSON of a change event into a ParsedEvent and renders that event for logs and
 * error messages. ParseEvent walks the top-level elements once through DecodeFields, which passes
 * known keys to type-checking helpers; ParsedEventFromApplyEvent then applies the payload's
 * collection UUID and checks the operation type. Documents stay views over the event's buffer,
 * while strings and namespaces get their own storage. Identifiers are looked up from DocKey on
 * first use and cached, so DocKey has to be final before the first identifier getter runs.
 */
#include "internal/tandry/cea/types/parsed_event.h"

#include <span>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/panic.h"
#include "eventlog/event.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-go/bsonext/render.h"
#include "quarro-go/resumetoken/resumetoken.h"
#include "quarro-go/truncate/truncate.h"
#include "shared/labelederror/label.h"
#include "shared/logger/user_data.h"

namespace tandry::cea::types {

namespace {

namespace bc = quarro::bsoncore;
namespace le = shared::labelederror;
using quarro::bson::Raw;
using quarro::bson::RawValue;
using quarro::bson::SharedBytes;

// A view of part of the event as a raw document sharing the event's buffer.
Raw Share(const Raw& event, std::span<const uint8_t> part) { return Raw(event.buffer(), part); }

base::Error WrongType(std::string_view key, const bc::Value& v, std::string_view want) {
  return base::Errorf("error decoding key %s: cannot decode BSON %s into %s", key,
                      std::string(bc::String(v.type)), want);
}

// A field that decodes as absent: a BSON null or undefined.
bool IsNullish(const bc::Value& v) { return v.type == bc::TypeNull || v.type == bc::TypeUndefined; }

// A null or undefined value leaves out untouched, so the field stays empty exactly as if the key
// were missing. Any other type that is not a document fails the whole event.
base::Error DecodeDocument(const Raw& event, std::string_view key, const bc::Value& v, Raw& out) {
  if (IsNullish(v)) return nullptr;
  auto doc = v.DocumentOK();
  if (!doc) return WrongType(key, v, "a document");
  out = Share(event, doc->bytes());
  return nullptr;
}

// Null is an error here, unlike in DecodeDocument. A caller whose field may be null has to test
// IsNullish first, as the nsType case does; operationType: null fails the event.
base::Error DecodeString(std::string_view key, const bc::Value& v, std::string& out) {
  auto s = v.StringValueOK();
  if (!s) return WrongType(key, v, "a string");
  out = *std::move(s);
  return nullptr;
}

// {db, coll}; other keys are ignored.
base::Error DecodeNamespace(std::string_view key, const bc::Value& v,
                            std::optional<collmetadata::Namespace>& out) {
  if (IsNullish(v)) return nullptr;
  auto doc = v.DocumentOK();
  if (!doc) return WrongType(key, v, "a namespace document");
  auto elements = doc->Elements();
  if (!elements) return base::Errorf("error decoding key %s: %w", key, elements.error());
  collmetadata::Namespace ns;
  bool seen_db = false;
  bool seen_coll = false;
  for (const bc::Element& el : *elements) {
    const bc::Value value = el.Value();
    if (!seen_db && el.CompareKey("db")) {
      seen_db = true;
      if (base::Error err = DecodeString(std::string(key) + ".db", value, ns.DB)) return err;
    } else if (!seen_coll && el.CompareKey("coll")) {
      seen_coll = true;
      if (base::Error err = DecodeString(std::string(key) + ".coll", value, ns.Coll)) return err;
    }
  }
  // Assigned only once both names have decoded, so an error leaves out unset. A missing name stays
  // empty: {db: "d"} gives a present namespace with DB "d" and Coll "".
  out = std::move(ns);
  return nullptr;
}

// A key's position in kKeys is its field number, its bit in seen and its case label in the switch,
// so the table and the switch must change together. Decoding stops at the first error and may
// leave ev partly filled.
base::Error DecodeFields(const Raw& event, ParsedEvent& ev) {
  auto elements = event.Core().Elements();
  if (!elements) return elements.error();
  // Bit i is set once the field of kKeys[i] was read: the first of two equal keys counts, as it
  // does for every lookup of the raw event.
  static constexpr std::string_view kKeys[] = {"_id",
                                               "operationType",
                                               "clusterTime",
                                               "ns",
                                               "collectionUUID",
                                               "documentKey",
                                               "_msh",
                                               "nsType",
                                               "fullDocument",
                                               "to",
                                               "rawUpdateDescription",
                                               "operationDescription"};
  uint32_t seen = 0;
  for (const bc::Element& el : *elements) {
    int field = -1;
    for (int i = 0; i < static_cast<int>(std::size(kKeys)); ++i) {
      if (el.CompareKey(kKeys[i])) {
        field = i;
        break;
      }
    }
    // Repeats are dropped before their value is looked at, so a second key of the wrong type does
    // no harm. For a second operationType, field is 1 and bit value 2 is already set, so it is
    // skipped.
    if (field < 0 || (seen & (1u << field)) != 0) continue;
    // Marked before decoding, so a null first occurrence also counts and a later non-null one does
    // not replace it.
    seen |= 1u << field;
    const std::string_view key = kKeys[field];
    const bc::Value v = el.Value();
    base::Error err;
    switch (field) {
      case 0:
        err = DecodeDocument(event, key, v, ev.ID);
        break;
      case 1:
        err = DecodeString(key, v, ev.OpType);
        break;
      case 2:
        // A null clusterTime keeps the default timestamp; other types are rejected.
        if (auto ts = v.TimestampOK()) {
          ev.ClusterTime = quarro::bson::Timestamp{ts->t, ts->i};
        } else if (!IsNullish(v)) {
          err = WrongType(key, v, "a timestamp");
        }
        break;
      case 3:
        err = DecodeNamespace(key, v, ev.Ns);
        break;
      case 4: {
        if (IsNullish(v)) break;
        quarrogo::uuid::UUID uuid;
        // Decoded into a local first, so CollUUID becomes present only when both the type and the
        // bytes are valid.
        if (base::Error uerr = uuid.UnmarshalBSONValue(v.type, v.data)) {
          err = base::Errorf("error decoding key %s: %w", key, uerr);
        } else {
          ev.CollUUID = uuid;
        }
        break;
      }
      case 5:
        err = DecodeDocument(event, key, v, ev.DocKey);
        break;
      case 6:
        // 32-bit values are widened; doubles are rejected even when they hold a whole number.
        if (v.type == bc::TypeInt64 || v.type == bc::TypeInt32) {
          ev.DispatcherKey = v.AsInt64();
        } else if (!IsNullish(v)) {
          err = WrongType(key, v, "a 64-bit integer");
        }
        break;
      case 7: {
        if (IsNullish(v)) break;
        std::string s;
        err = DecodeString(key, v, s);
        if (!err) ev.NsType = std::move(s);
        break;
      }
      case 8:
        err = DecodeDocument(event, key, v, ev.FullDoc);
        break;
      case 9:
        err = DecodeNamespace(key, v, ev.ToNs);
        break;
      case 10:
        err = DecodeDocument(event, key, v, ev.RawUpdateDesc);
        break;
      case 11:
        err = DecodeDocument(event, key, v, ev.OpDesc);
        break;
    }
    if (err) return err;
  }
  return nullptr;
}

std::string NamespaceText(const collmetadata::Namespace& ns) {
  return base::Sprintf("{db: %s, coll: %s}", ns.DB, ns.Coll);
}

// Structured form for MarshalEventObject; its key names differ from the db and coll that
// NamespaceText prints.
eventlog::Event NamespaceObject(const collmetadata::Namespace& ns) {
  eventlog::Event d = eventlog::Dict();
  d.Str("database", ns.DB).Str("collection", ns.Coll);
  return d;
}

// The short JSON of a document under key, or its failure under err_key.
void ShortJSONField(eventlog::Event& e, std::string_view key, std::string_view err_key,
                    const Raw& doc) {
  auto json = quarrogo::bsonext::BSONToShortRawJSON(doc.Core());
  if (json) {
    e.RawJSON(key, *json);
  } else {
    e.AnErr(err_key, json.error());
  }
}

}  // namespace

// The outcome is cached even when there is no _id, so a zero value is not looked up again and a
// later change to DocKey goes unnoticed.
RawValue ParsedEvent::GetDocumentID() const {
  if (!docID_) {
    RawValue id;
    if (!DocKey.empty()) {
      if (auto v = DocKey.Core().LookupErr("_id")) {
        // The value points into the event's buffer and shares it instead of copying the bytes.
        id = RawValue(v->type, SharedBytes(DocKey.buffer(), v->data));
      }
    }
    docID_ = std::move(id);
  }
  return *docID_;
}

// The fallback is stored too, but SetCollatedDocumentID can still replace it afterwards. docID_ is
// not affected by either.
RawValue ParsedEvent::GetCollatedDocumentID() const {
  if (!collatedDocID_) collatedDocID_ = GetDocumentID();
  return *collatedDocID_;
}

// Built from the plain identifier, not the collated one. A document key {sk: 3, _id: 7} gives
// {_id: 7}: the other key fields are dropped. The result has its own buffer, apart from the
// event's.
Raw ParsedEvent::GetDocumentIDFilter() const {
  const RawValue id = GetDocumentID();
  std::vector<uint8_t> out;
  const int32_t start = bc::AppendDocumentStart(out);
  // Without a document key the filter matches a null _id rather than holding a malformed element.
  if (id.IsZero()) {
    bc::AppendNullElement(out, "_id");
  } else {
    bc::AppendValueElement(out, "_id", id.Core());
  }
  // A document of one element read from a length-checked document cannot pass the length limit.
  if (base::Error err = bc::AppendDocumentEnd(out, start)) base::Panic(err.Message());
  return Raw(SharedBytes(std::move(out)));
}

// Asking for index 1 is enough to tell the cases apart: {_id: 7} is out of bounds and gives false,
// {sk: 3, _id: 7} gives true. Any other failure means the key is malformed, so the false returned
// beside the error carries no answer.
std::pair<bool, LabeledError> ParsedEvent::HasMultiFieldDocKey() const {
  if (DocKey.empty()) return {false, nullptr};
  auto second = DocKey.Core().IndexErr(1);
  if (second) return {true, nullptr};
  if (base::Is(second.error(), bc::ErrOutOfBounds)) return {false, nullptr};
  return {false, le::NewFromErrorWithMsg(second.error(), "failed to read the document key",
                                         {le::kFailedBSONOperationError})};
}

// A field that was present but null counts as missing, since DecodeDocument leaves it empty.
bool ParsedEvent::HasCriticalDocFieldMissing() const {
  if (OpType == "insert" || OpType == "replace") return FullDoc.empty();
  if (OpType == "update") return RawUpdateDesc.empty();
  return false;
}

std::string ParsedEvent::GetTruncatedDocIDForLogging() const {
  return quarrogo::truncate::TruncateText(GetDocumentID().String());
}

// The optional parts appear only when set. FullDoc and RawUpdateDesc are left out altogether.
std::string ParsedEvent::String() const {
  namespace tr = quarrogo::truncate;
  std::string out =
      base::Sprintf("{_id: %s, operationType: %s, clusterTime: %s", tr::TruncateBSONRaw(ID.Core()),
                    OpType, quarrogo::resumetoken::TimestampText(ClusterTime));
  if (Ns) out += ", ns: " + NamespaceText(*Ns);
  if (ToNs) out += ", to: " + NamespaceText(*ToNs);
  if (CollUUID) out += ", collectionUUID: " + CollUUID->String();
  if (!DocKey.empty()) out += ", documentKey: " + tr::TruncateBSONRaw(DocKey.Core());
  if (!OpDesc.empty()) out += ", operationDescription: " + OpDesc.String();
  out += "}";
  return out;
}

void ParsedEvent::MarshalEventObject(eventlog::Event& e) const {
  ShortJSONField(e, "_id", "handledIdMarshalErr", ID);
  e.Str("type", OpType);
  e.Str("clusterTime", quarrogo::resumetoken::TimestampText(ClusterTime));
  // Read once, so the document and the document key of one event follow the same setting.
  const bool user_data = shared::logger::CanLogUserData();
  // CRUDEvents contains delete, and a delete without a document would otherwise reach the error
  // branch below.
  if (user_data && CRUDEvents.contains(OpType) && OpType != "delete") {
    if (!FullDoc.empty()) {
      ShortJSONField(e, "document", "handledDocumentMarshalErr", FullDoc);
    } else if (!RawUpdateDesc.empty()) {
      ShortJSONField(e, "document", "handledDocumentMarshalErr", RawUpdateDesc);
    } else {
      e.AnErr("handledDocumentMarshalErr", base::New("no document was found in event"));
    }
  }
  if (Ns) e.Dict("namespace", NamespaceObject(*Ns));
  if (ToNs) e.Dict("toNamespace", NamespaceObject(*ToNs));
  if (CollUUID) e.Str("collectionUUID", CollUUID->String());
  if (user_data && !DocKey.empty()) {
    ShortJSONField(e, "documentKey", "handledDocumentKeyMarshalErr", DocKey);
  }
  if (!OpDesc.empty()) {
    ShortJSONField(e, "operationDescription", "handledOperationDescriptionMarshalErr", OpDesc);
  }
  if (NsType) e.Str("nsType", *NsType);
}

std::pair<ParsedEvent, LabeledError> ParseEvent(const Raw& event) {
  ParsedEvent ev;
  if (base::Error err = DecodeFields(event, ev)) {
    // Returns a fresh event, so callers do not see the fields decoded before the failure.
    return {ParsedEvent(), le::NewFromErrorWithMsg(err, "failed to decode change event",
                                                   {le::kFailedBSONOperationError})};
  }
  return {std::move(ev), nullptr};
}

// The payload decides the collection UUID even when it has none: one decoded from the event is
// then cleared.
std::pair<ParsedEvent, LabeledError> ParsedEventFromApplyEvent(const payload::ApplyEvent& apply,
                                                               const OpTypeSet& accepted) {
  auto [ev, err] = ParseEvent(apply.Event);
  if (err) return {ParsedEvent(), err};
  if (apply.CollectionUUID) {
    ev.CollUUID = *apply.CollectionUUID;
  } else {
    ev.CollUUID.reset();
  }
  // An event without operationType gets through ParseEvent with an empty OpType; it is stopped
  // here unless accepted holds an empty name.
  if (!accepted.contains(ev.OpType)) {
    // The error takes its own copy of ev, which has to happen before ev is moved into the result.
    // The caller gets the decoded event together with the error.
    LabeledError unexpected =
        le::NewFromError(base::MakeError<UnexpectedEventOpTypeError>(ev, accepted));
    return {std::move(ev), unexpected};
  }
  return {std::move(ev), nullptr};
}

// The expected types print in sorted order: for CRUDEvents the message ends with [delete insert
// replace update].
std::string UnexpectedEventOpTypeError::Message() const {
  return base::Sprintf("received an unexpected event: %s; expected one of the following events: %s",
                       Event.String(), OpTypeSetString(ExpectedOptypes));
}

// Msg follows the event text after a semicolon, so it should read as the reason for the refusal.
std::string UnsupportedDDLEventError::Message() const {
  return base::Sprintf("received an unsupported DDL event: %s; %s", Event.String(), Msg);
}

}  // namespace tandry::cea::types
