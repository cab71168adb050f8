/*
 * Decodes the BSON of one change event into a ParsedEvent and turns that into the events the
 * verifier works with. Parse hands the bytes to DecodeFields, which sends each known key to a
 * reader for its type; document fields keep sharing the buffer of the event. CRUD events then go
 * through ToCRUDBundleWithPotentialConversion and the others through ToDDLEvent, and
 * GetDropTargetFromRename derives a further drop from a converted rename. The readers share
 * per-thread element lists, told apart by nesting depth. Text made for logs and errors passes
 * document contents through UserData, which hides them while the user-data switch is off.
 */
#include "verifier/csevents/parsed_event.h"

#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/panic.h"
#include "eventlog/event.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/element.h"
#include "quarro-driver/bsoncore/type.h"
#include "quarro-driver/bsoncore/value.h"
#include "quarro-go/truncate/truncate.h"
#include "shared/logger/user_data.h"
#include "verifier/hashcomp/hash.h"

namespace verifier::csevents {

namespace {

namespace bc = quarro::bsoncore;
using quarro::bson::Raw;
using quarro::bson::RawValue;
using quarro::bson::SharedBytes;

// --- Decoding -----------------------------------------------------------------------------------
// Every reader below takes views of the event's bytes; none copies a document.

base::Error WrongType(std::string_view key, const bc::Value& v, std::string_view want) {
  // The message names the key and the BSON type but not the value, so no document contents get
  // into it.
  return base::Errorf("error decoding key %s: cannot decode BSON %s into %s", key,
                      std::string(bc::String(v.type)), want);
}

// A field that decodes as absent: BSON null or undefined.
bool IsNullish(const bc::Value& v) { return v.type == bc::TypeNull || v.type == bc::TypeUndefined; }

// The elements of doc, into a per-thread list that keeps its capacity: a reader decodes one event
// after another without allocating. The list is valid until the next call on the thread.
base::Result<std::span<const bc::Element>> ElementsOf(bc::Document doc, int depth) {
  // One list per nesting level a walk holds while it reads a deeper one: 0 the event, 1 a
  // namespace, 3 one entry of an index list.
  static thread_local std::array<std::vector<bc::Element>, 4> lists;
  // The index is not checked, so depth must be 0 to 3. A nested reader needs a different depth
  // from the walk around it: DecodeFields is still iterating over lists[0] while DecodeNamespace
  // fills lists[1], and refilling the same vector would pull the elements from under the outer
  // loop.
  std::vector<bc::Element>& out = lists[depth];
  if (base::Error err = doc.Elements(out)) return base::Unexpected(err);
  return std::span<const bc::Element>(out);
}

base::Error DecodeDocument(const Raw& event, std::string_view key, const bc::Value& v, Raw& out) {
  // A null leaves out as it was. For a fresh event that is an empty Raw, which later code tests
  // with empty() and treats like a missing field.
  if (IsNullish(v)) return nullptr;
  auto doc = v.DocumentOK();
  if (!doc) return WrongType(key, v, "a document");
  // The result pairs the event's buffer with a view into it, so v must come from that same event.
  out = Raw(event.buffer(), doc->bytes());
  return nullptr;
}

base::Error DecodeString(std::string_view key, const bc::Value& v, std::string& out) {
  if (IsNullish(v)) return nullptr;
  auto s = v.StringValueOK();
  if (!s) return WrongType(key, v, "a string");
  out = *std::move(s);
  return nullptr;
}

base::Error DecodeUUID(std::string_view key, const bc::Value& v,
                       std::optional<quarrogo::uuid::UUID>& out) {
  if (IsNullish(v)) return nullptr;
  // Decoding into a local leaves out untouched on failure, so it never holds a half-read UUID.
  quarrogo::uuid::UUID uuid;
  if (base::Error err = uuid.UnmarshalBSONValue(v.type, v.data)) {
    return base::Errorf("error decoding key %s: %w", key, err);
  }
  out = uuid;
  return nullptr;
}

// {db, coll}; other keys are ignored.
base::Error DecodeNamespace(std::string_view key, const bc::Value& v, int depth,
                            std::optional<shared::ns::Namespace>& out) {
  if (IsNullish(v)) return nullptr;
  auto doc = v.DocumentOK();
  if (!doc) return WrongType(key, v, "a namespace document");
  auto elements = ElementsOf(*doc, depth);
  if (!elements) return base::Errorf("error decoding key %s: %w", key, elements.error());
  shared::ns::Namespace ns;
  // The first occurrence of a key counts and later duplicates are skipped, even if the first was
  // null.
  bool seen_db = false;
  bool seen_coll = false;
  for (const bc::Element& el : *elements) {
    if (!seen_db && el.CompareKey("db")) {
      seen_db = true;
      // Errors carry the full path, such as ns.db or to.coll.
      if (base::Error err = DecodeString(std::string(key) + ".db", el.Value(), ns.DB)) return err;
    } else if (!seen_coll && el.CompareKey("coll")) {
      seen_coll = true;
      if (base::Error err = DecodeString(std::string(key) + ".coll", el.Value(), ns.Coll)) {
        return err;
      }
    }
  }
  // Set even when db or coll was missing: {db: "x"} gives a namespace with an empty Coll, while
  // null leaves out without a value.
  out = std::move(ns);
  return nullptr;
}

base::Error DecodeFields(const Raw& event, ParsedEvent& ev) {
  auto elements = ElementsOf(event.Core(), 0);
  if (!elements) return elements.error();
  // The position of a key is the case number in the switch below, so both must change together. A
  // new key goes at the end or shifts every case after it.
  static constexpr std::string_view kKeys[] = {"_id",
                                               "operationType",
                                               "clusterTime",
                                               "ns",
                                               "collectionUUID",
                                               "documentKey",
                                               "fullDocument",
                                               "to",
                                               "operationDescription"};
  // One bit per entry of kKeys: ns is entry 3, so it sets the bit with value 8.
  uint32_t seen = 0;
  for (const bc::Element& el : *elements) {
    int field = -1;
    for (int i = 0; i < static_cast<int>(std::size(kKeys)); ++i) {
      if (el.CompareKey(kKeys[i])) {
        field = i;
        break;
      }
    }
    // Unknown keys and repeats are passed over. No key is required either; the conversions check
    // for what they need.
    if (field < 0 || (seen & (1u << field)) != 0) continue;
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
        // A null clusterTime is accepted and leaves the default timestamp; other types are an
        // error.
        if (auto ts = v.TimestampOK()) {
          ev.ClusterTime = quarro::bson::Timestamp{ts->t, ts->i};
        } else if (!IsNullish(v)) {
          err = WrongType(key, v, "a timestamp");
        }
        break;
      case 3: {
        // ev.Ns is not optional, so a null ns leaves it with empty names instead of clearing it.
        std::optional<shared::ns::Namespace> ns;
        err = DecodeNamespace(key, v, 1, ns);
        if (!err && ns) ev.Ns = *std::move(ns);
        break;
      }
      case 4:
        err = DecodeUUID(key, v, ev.CollUUID);
        break;
      case 5:
        err = DecodeDocument(event, key, v, ev.DocKey);
        break;
      case 6:
        err = DecodeDocument(event, key, v, ev.FullDoc);
        break;
      case 7:
        err = DecodeNamespace(key, v, 1, ev.ToNs);
        break;
      case 8:
        err = DecodeDocument(event, key, v, ev.OpDesc);
        break;
    }
    if (err) return err;
  }
  return nullptr;
}

// A 32-bit integer as the decoder of an optional int32 field reads one: an int32, an int64 that
// fits, or a double with no fraction that fits.
base::Error DecodeInt32(std::string_view key, const bc::Value& v, std::optional<int32_t>& out) {
  if (IsNullish(v)) return nullptr;
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (auto n = v.Int32OK()) {
    out = *n;
    return nullptr;
  }
  if (auto n = v.Int64OK()) {
    // The range is inclusive: 2147483647 is accepted and 2147483648 is refused, not wrapped.
    if (*n < kMin || *n > kMax)
      return base::Errorf("error decoding key %s: %d overflows int32", key, *n);
    out = static_cast<int32_t>(*n);
    return nullptr;
  }
  if (auto d = v.DoubleOK()) {
    // Checked before the cast, because converting a double outside the target's range is undefined
    // in C++. 60.0 becomes 60 and 60.5 is refused. NaN fails the first test since it is unequal to
    // itself, and infinities fail the range tests. Both limits are exact as doubles.
    if (std::floor(*d) != *d || *d < static_cast<double>(kMin) || *d > static_cast<double>(kMax)) {
      return base::Errorf("error decoding key %s: %g does not fit an int32", key, *d);
    }
    out = static_cast<int32_t>(*d);
    return nullptr;
  }
  return WrongType(key, v, "an int32");
}

// {name, expireAfterSeconds}; other keys are ignored.
base::Error DecodeIndexOp(std::string_view key, const bc::Value& v, IndexOp& out) {
  // Unlike the field readers above, this one refuses null: an entry of an index list must be a
  // document. A missing name is accepted and leaves Name empty.
  auto doc = v.DocumentOK();
  if (!doc) return WrongType(key, v, "an index document");
  auto elements = ElementsOf(*doc, 3);
  if (!elements) return base::Errorf("error decoding key %s: %w", key, elements.error());
  bool seen_name = false;
  bool seen_expire = false;
  for (const bc::Element& el : *elements) {
    if (!seen_name && el.CompareKey("name")) {
      seen_name = true;
      if (base::Error err = DecodeString("name", el.Value(), out.Name)) return err;
    } else if (!seen_expire && el.CompareKey("expireAfterSeconds")) {
      seen_expire = true;
      if (base::Error err = DecodeInt32("expireAfterSeconds", el.Value(), out.ExpireAfterSeconds)) {
        return err;
      }
    }
  }
  return nullptr;
}

// An array of index documents.
base::Error DecodeIndexOps(std::string_view key, const bc::Value& v, IndexOps& out) {
  // Null is an error here too, so callers test IsAbsent before they call.
  auto arr = v.ArrayOK();
  if (!arr) return WrongType(key, v, "an array of indexes");
  auto values = arr->Values();
  if (!values) return base::Errorf("error decoding key %s: %w", key, values.error());
  out.clear();
  out.reserve(values->size());
  for (const bc::Value& item : *values) {
    IndexOp op;
    // One bad entry fails the whole list. The entries already in out stay there, and the callers
    // drop them with the error.
    if (base::Error err = DecodeIndexOp(key, item, op)) return err;
    out.push_back(std::move(op));
  }
  return nullptr;
}

// The value under key at the top of doc, or the empty value (type 0) when absent.
base::Result<bc::Value> TopLevel(bc::Document doc, std::string_view key) {
  auto v = doc.LookupErr(key);
  if (v) return *v;
  // Only a missing key becomes the empty value. Other lookup errors, such as those from malformed
  // bytes, are passed on, so damage is not taken for absence.
  if (base::Is(v.error(), bc::ErrElementNotFound)) return bc::Value{};
  return base::Unexpected(v.error());
}

// Type 0 can stand for a missing key because BSON uses the zero byte to end a document, not as an
// element type.
bool IsAbsent(const bc::Value& v) { return v.type == bc::Type{} || IsNullish(v); }

// An `indexes` record: {indexes: [...]}. Absent or null: nullopt.
base::Result<std::optional<Indexes>> DecodeIndexesRecord(bc::Document doc) {
  auto v = TopLevel(doc, "indexes");
  if (!v) return base::Unexpected(v.error());
  // An empty list is not absent: {indexes: []} yields an Indexes with no entries, while null or a
  // missing key yields nullopt.
  if (IsAbsent(*v)) return std::optional<Indexes>();
  Indexes out;
  if (base::Error err = DecodeIndexOps("indexes", *v, out.Ops)) return base::Unexpected(err);
  return std::optional<Indexes>(std::move(out));
}

std::string UserData(std::string text) {
  // The whole text is replaced, so neither its length nor its start shows. Callers format and cut
  // the text first, whatever the switch says.
  if (!shared::logger::CanLogUserData()) return std::string(kRedacted);
  return text;
}

std::string NamespaceText(const shared::ns::Namespace& ns) {
  return base::Sprintf("{db: %s, coll: %s}", ns.DB, ns.Coll);
}

}  // namespace

// --- ParsedEvent --------------------------------------------------------------------------------

base::Result<ParsedEvent> Parse(const Raw& event) {
  // ResumeToken is not among the keys read from the event, so it still has its default when this
  // returns. On an error the partly filled event is discarded.
  ParsedEvent ev;
  if (base::Error err = DecodeFields(event, ev)) return base::Unexpected(err);
  return ev;
}

// These are the operation types that ToCRUDBundleWithPotentialConversion accepts; a new one has to
// be added in both places.
bool ParsedEvent::IsCRUD() const {
  return OpType == "insert" || OpType == "update" || OpType == "replace" || OpType == "delete";
}

std::string ParsedEvent::ErrorContext() const {
  // Until ResumeToken is filled in, the event's own _id serves as the token, so errors raised
  // earlier can still be placed in the stream.
  const std::string token = UserData(
      quarrogo::resumetoken::ResumeToken(ResumeToken.IsEmpty() ? ID : ResumeToken.Raw()).String());
  return base::Sprintf(" (operationType: %s, clusterTime: %s, resume token: %s)", OpType,
                       quarrogo::resumetoken::TimestampText(ClusterTime), token);
}

base::Result<RawValue> ParsedEvent::DocumentID() const {
  // The first successful lookup is kept even though the method is const, so DocKey must not change
  // afterwards or the old id would be returned. Failures are not kept and are looked up again.
  if (docID_) return *docID_;
  RawValue id;
  // Without a documentKey the result is a zero value, not an error. Callers that need an id must
  // check DocKey themselves, as deleteEvent does.
  if (!DocKey.empty()) {
    auto v = DocKey.Core().LookupErr("_id");
    if (!v) {
      return base::Unexpected(
          base::Errorf("failed to look up _id in parsed event%s: %w", ErrorContext(), v.error()));
    }
    // The id shares the buffer of the document key it was found in.
    id = RawValue(v->type, SharedBytes(DocKey.buffer(), v->data));
  }
  docID_ = id;
  return id;
}

base::Result<CRUDEvent> ParsedEvent::deleteEvent() const {
  if (DocKey.empty()) {
    return base::Unexpected(base::Errorf("CRUD event has no documentKey%s", ErrorContext()));
  }
  // A documentKey without _id cannot key a document: refuse it here, not in a hasher.
  if (auto id = DocumentID(); !id) return base::Unexpected(id.error());
  CRUDEvent out;
  // The key is the entire documentKey, including fields other than _id. Hash keeps its default, as
  // a delete has no document to hash.
  out.Key = hashcomp::Key(DocKey.bytes());
  out.CollUUID = CollUUID.value_or(quarrogo::uuid::UUID());
  out.Ns = Ns;
  out.Type = CRUDType::Delete;
  out.OpTime = ClusterTime;
  return out;
}

base::Result<CRUDEvent> ParsedEvent::insertEvent(
    const quarrogo::shardkeys::Pattern& pattern) const {
  // Key and hash are both computed from fullDocument using the pattern; documentKey is used only
  // to name the document in an error.
  auto hashed = hashcomp::HashDocumentWithIDSort(pattern, FullDoc.Core());
  if (!hashed) {
    std::string id_text;
    if (auto id = DocumentID()) {
      // The id is empty if the event has no documentKey, and (unknown) if the key has no readable
      // _id. With the switch off, all of these come out redacted.
      id_text = id->IsZero() ? std::string() : quarrogo::truncate::TruncateText(id->String());
    } else {
      id_text = "(unknown)";
    }
    return base::Unexpected(base::Errorf("failed to hash inserted document for id %s: %w",
                                         UserData(std::move(id_text)), hashed.error()));
  }
  CRUDEvent out;
  out.Key = std::move(hashed->key);
  out.Hash = hashed->sum;
  out.CollUUID = CollUUID.value_or(quarrogo::uuid::UUID());
  out.Ns = Ns;
  out.Type = CRUDType::Insert;
  out.OpTime = ClusterTime;
  return out;
}

base::Result<CRUDConversion> ParsedEvent::ToCRUDBundleWithPotentialConversion(
    const shared::logger::Logger& logger, const quarrogo::shardkeys::Pattern& pattern) const {
  CRUDConversion out;
  // A delete gives one delete. An insert with its document gives one insert. An update or replace
  // with its document gives a delete and then an insert. Any of these three without a document
  // gives only a delete. didConvert is set when the events differ in type from the original, so
  // not in the first two cases.
  out.bundle.ResumeToken = ResumeToken;
  const bool has_doc = !FullDoc.empty();
  // Adds a converted event or hands back its error. Callers return at once on an error, so no
  // bundle with half its events gets out.
  auto push = [&](base::Result<CRUDEvent> ev) -> base::Error {
    if (!ev) return ev.error();
    out.bundle.Events.push_back(std::make_shared<const CRUDEvent>(*std::move(ev)));
    return nullptr;
  };
  if (OpType == "delete") {
    if (base::Error err = push(deleteEvent())) return base::Unexpected(err);
    return out;
  }
  const bool is_insert = OpType == "insert";
  if (!is_insert && OpType != "update" && OpType != "replace") {
    return base::Unexpected(base::Errorf("unknown CRUD event type %s", OpType));
  }
  // The delete an update or a replace becomes names the document by its key after the change.
  auto prior = [&]() -> base::Result<CRUDEvent> {
    base::Result<CRUDEvent> ev = deleteEvent();
    // An insert turned into a delete is not marked, since it involves no earlier version of the
    // document whose key could have differed.
    if (ev && !is_insert) ev->MayFollowKeyChange = true;
    return ev;
  };
  // A null fullDocument decodes as empty and so takes this path as well.
  if (!has_doc) {
    logger.Trace()
        .Object("event", *this)
        .Msg(base::Sprintf(
            "Converting %s event to a delete event because there is no full document.", OpType));
    if (base::Error err = push(prior())) return base::Unexpected(err);
    out.didConvert = true;
    return out;
  }
  if (is_insert) {
    if (base::Error err = push(insertEvent(pattern))) return base::Unexpected(err);
    return out;
  }
  logger.Trace()
      .Object("event", *this)
      .Msg(base::Sprintf(
          "Converting %s event to a delete and an insert event using the full document.", OpType));
  // The delete must come first. Both events carry the same OpTime, so only their order in the
  // bundle tells a reader that the document exists at the end.
  if (base::Error err = push(prior())) return base::Unexpected(err);
  if (base::Error err = push(insertEvent(pattern))) return base::Unexpected(err);
  out.didConvert = true;
  return out;
}

base::Result<std::optional<Indexes>> ParsedEvent::indexesFromModify(DDLType t) const {
  // A call with another type is a mistake in the calling code, not bad input, so it panics instead
  // of returning an error.
  if (t != DDLType::CollectionModified)
    base::Panic("called indexesFromModify on a non-modify event");
  if (OpDesc.empty()) return std::optional<Indexes>();
  auto fail = [&](const base::Error& cause) {
    return base::Unexpected(base::Errorf("failed to decode modify event: %w", cause));
  };
  auto indexes = TopLevel(OpDesc.Core(), "indexes");
  if (!indexes) return fail(indexes.error());
  if (!IsAbsent(*indexes)) {
    Indexes out;
    // The description's index list, as a list or as an {indexes: [...]} record.
    if (auto rec = indexes->DocumentOK()) {
      auto inner = DecodeIndexesRecord(*rec);
      if (!inner) return fail(inner.error());
      // A record without a list of its own falls through to the single index key below.
      if (*inner) return *inner;
    } else {
      if (base::Error err = DecodeIndexOps("indexes", *indexes, out.Ops)) return fail(err);
      return std::optional<Indexes>(std::move(out));
    }
  }
  auto index = TopLevel(OpDesc.Core(), "index");
  if (!index) return fail(index.error());
  // No value here means the event says nothing about indexes. That differs from a list with no
  // entries.
  if (IsAbsent(*index)) return std::optional<Indexes>();
  IndexOp op;
  if (base::Error err = DecodeIndexOp("index", *index, op)) return fail(err);
  Indexes out;
  // A single index becomes a list of one, so readers of the event handle one shape.
  out.Ops.push_back(std::move(op));
  return std::optional<Indexes>(std::move(out));
}

base::Result<quarrogo::shardkeys::Pattern> ParsedEvent::shardKeyFromShardCollection(
    DDLType t) const {
  if (t != DDLType::ShardCollection) {
    base::Panic("called shardKeyFromShardCollection on a non-shardCollection event");
  }
  auto v = OpDesc.Core().LookupErr("shardKey");
  if (!v) {
    return base::Unexpected(
        base::Errorf("failed to look up shardKey from shardCollection event: %w", v.error()));
  }
  auto doc = v->DocumentOK();
  if (!doc) {
    return base::Unexpected(base::Errorf(
        "could not create shard key Pattern from shardCollection event: shardKey is a BSON %s, "
        "not a document",
        std::string(bc::String(v->type))));
  }
  // doc is only a view into the event's buffer, so the pattern is built from a copy of its bytes.
  const auto bytes = doc->bytes();
  auto pattern = quarrogo::shardkeys::NewPattern(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  if (!pattern) {
    return base::Unexpected(base::Errorf(
        "could not create shard key Pattern from shardCollection event: %w", pattern.error()));
  }
  return *std::move(pattern);
}

base::Result<std::optional<DDLEvent>> ParsedEvent::ToDDLEvent() const {
  // There are three outcomes: an error for CRUD or unknown types, no value for types that are
  // skipped, and an event for the rest. Callers must test both the result and the optional inside
  // it.
  if (IsCRUD()) {
    return base::Unexpected(
        base::Errorf("tried to create a DDLEvent from non-DDL event: %s", String()));
  }
  const std::optional<DDLType> type = DDLTypeForOpType(OpType);
  if (!type) return base::Unexpected(base::Errorf("got unknown DDL type in event: %s", OpType));
  // These two are recognized but produce no event, so they must be told apart from the unknown
  // types that fail above.
  if (*type == DDLType::DropDatabase || *type == DDLType::DropIndexes) {
    return std::optional<DDLEvent>();
  }
  DDLEvent ev;
  ev.Type = *type;
  ev.CollUUID = CollUUID.value_or(quarrogo::uuid::UUID());
  ev.Ns = Ns;
  ev.OpTime = ClusterTime;
  ev.OpDesc = OpDesc;
  switch (*type) {
    case DDLType::CollectionModified: {
      auto indexes = indexesFromModify(*type);
      if (!indexes) return base::Unexpected(indexes.error());
      ev.Indexes = *std::move(indexes);
      break;
    }
    case DDLType::CollectionRenamed:
      // Refused here so that every rename leaving this method has a target;
      // GetDropTargetFromRename would otherwise name an empty namespace.
      if (!ToNs) {
        return base::Unexpected(
            base::Errorf("rename event has no target namespace (to)%s", ErrorContext()));
      }
      ev.ToNs = ToNs;
      break;
    case DDLType::IndexCreated: {
      // A description that is absent decodes as an empty record.
      std::optional<Indexes> indexes;
      if (!OpDesc.empty()) {
        auto decoded = DecodeIndexesRecord(OpDesc.Core());
        if (!decoded) {
          return base::Unexpected(
              base::Errorf("failed to decode createIndexes event: %w", decoded.error()));
        }
        indexes = *std::move(decoded);
      }
      // Indexes always has a value for this type, if need be an empty list, whereas a collection
      // change may leave it unset.
      ev.Indexes = indexes ? *std::move(indexes) : Indexes{};
      break;
    }
    case DDLType::ShardCollection: {
      auto pattern = shardKeyFromShardCollection(*type);
      if (!pattern) return base::Unexpected(pattern.error());
      ev.ShardKey = *std::move(pattern);
      break;
    }
    // The remaining types need only the common fields set above.
    default:
      break;
  }
  return std::optional<DDLEvent>(std::move(ev));
}

std::string ParsedEvent::String() const {
  namespace tr = quarrogo::truncate;
  std::string out = base::Sprintf("{_id: %s, operationType: %s, clusterTime: %s",
                                  UserData(tr::TruncateBSONRaw(ID.Core())), OpType,
                                  quarrogo::resumetoken::TimestampText(ClusterTime));
  out += ", ns: " + NamespaceText(Ns);
  if (ToNs) out += ", to: " + NamespaceText(*ToNs);
  if (CollUUID) out += ", collectionUUID: " + CollUUID->String();
  if (!DocKey.empty()) out += ", documentKey: " + UserData(tr::TruncateBSONRaw(DocKey.Core()));
  // Printed regardless of the user-data switch, and not cut here.
  if (!OpDesc.empty()) out += ", operationDescription: " + OpDesc.String();
  out += "}";
  return out;
}

// Writes the same parts in the same order as String(), with a different timestamp form: {5 1} here
// and {T:5 I:1} there.
void ParsedEvent::MarshalEventObject(eventlog::Event& e) const {
  namespace tr = quarrogo::truncate;
  e.Str("_id", UserData(tr::TruncateBSONRaw(ID.Core())));
  e.Str("operationType", OpType);
  e.Str("clusterTime", TimestampValueText(ClusterTime));
  e.Object("ns", shared::ns::NamespaceLogObject(Ns));
  if (ToNs) e.Object("to", shared::ns::NamespaceLogObject(*ToNs));
  if (CollUUID) e.Str("collectionUUID", CollUUID->String());
  if (!DocKey.empty()) e.Str("documentKey", UserData(tr::TruncateBSONRaw(DocKey.Core())));
  if (!OpDesc.empty()) e.Str("operationDescription", OpDesc.String());
}

// --- Renames ------------------------------------------------------------------------------------

base::Result<std::optional<DDLEvent>> GetDropTargetFromRename(const DDLEvent& rename) {
  if (rename.Type != DDLType::CollectionRenamed) base::Panic("must be called with a rename event");
  std::optional<quarrogo::uuid::UUID> target;
  if (!rename.OpDesc.empty()) {
    auto fail = [](const base::Error& cause) {
      return base::Unexpected(
          base::Errorf("failed to decode rename operationDescription: %w", cause));
    };
    auto v = TopLevel(rename.OpDesc.Core(), "dropTarget");
    if (!v) return fail(v.error());
    // Only a missing key is skipped here. A null goes on to DecodeUUID, which accepts it and
    // leaves target unset, so both mean that nothing was dropped.
    if (v->type != bc::Type{}) {
      if (base::Error err = DecodeUUID("dropTarget", *v, target)) return fail(err);
    }
  }
  if (!target) return std::optional<DDLEvent>();
  DDLEvent drop;
  drop.Type = DDLType::CollectionDropped;
  // For a rename of db.a to db.b, the drop names db.b with the UUID from dropTarget, which belongs
  // to the replaced collection and not to the renamed one. It takes the rename's OpTime, as both
  // happened in one operation.
  drop.CollUUID = *target;
  drop.Ns = rename.ToNs.value_or(shared::ns::Namespace());
  drop.OpTime = rename.OpTime;
  return std::optional<DDLEvent>(std::move(drop));
}

}  // namespace verifier::csevents
