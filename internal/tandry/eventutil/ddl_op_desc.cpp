/*
 * Decodes the operation descriptions of DDL events into typed records, and prints documents,
 * indexes and events for messages. The record tables tie fields to BSON keys; the getters share
 * one decoding step and wrap its failure in their own message. Only the index getter also checks
 * what was decoded. The text functions build on each other, from index list to index to key
 * document.
 */
#include "internal/tandry/eventutil/ddl_op_desc.h"

#include "base/format.h"
#include "base/reflect/describe.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-go/resumetoken/resumetoken.h"

namespace tandry::eventutil {

// The tag holds the BSON key a field is read from, so changing a tag changes which part of the
// description is decoded.
TANDRY_DEFINE_RECORD(RenameTo, "eventutil.RenameTo", TANDRY_FIELD(DB, "bson:\"db\""),
                     TANDRY_FIELD(Coll, "bson:\"coll\""))
TANDRY_DEFINE_RECORD(Rename, "eventutil.Rename", TANDRY_FIELD(To, "bson:\"to\""),
                     TANDRY_FIELD(DropTarget, "bson:\"dropTarget\""))
TANDRY_DEFINE_RECORD(Index, "eventutil.Index", TANDRY_FIELD(Name, "bson:\"name\""),
                     TANDRY_FIELD(Key, "bson:\"key\""),
                     TANDRY_FIELD(ExpireAfterSeconds, "bson:\"expireAfterSeconds\""))
TANDRY_DEFINE_RECORD(IndexesDesc, "eventutil.IndexesDesc",
                     TANDRY_FIELD(Indexes, "bson:\"indexes\""))
TANDRY_DEFINE_RECORD(ShardCollectionOpDesc, "eventutil.ShardCollectionOpDesc",
                     TANDRY_FIELD(ShardKey, "bson:\"shardKey\""),
                     TANDRY_FIELD(Unique, "bson:\"unique\""),
                     TANDRY_FIELD(Collation, "bson:\"collation\""))

namespace le = shared::labelederror;

namespace {

// The description decoded into out. An absent description decodes as an empty one, so that a
// description missing from the event gives the same errors as an empty document.
template <class T>
base::Error DecodeOpDesc(const cea::types::ParsedEvent& event, T& out) {
  // Returns before out is touched, so the record keeps its defaults: no DropTarget, no indexes,
  // Unique false.
  if (event.OpDesc.empty()) return nullptr;
  // Malformed bytes are turned away here, before the decoder starts to fill out.
  if (base::Error err = event.OpDesc.Validate()) return err;
  return quarro::bson::Unmarshal(event.OpDesc.bytes(), out);
}

// Text of one value, found by trying the types in turn. Strings come back bare, so the string "1"
// and the number 1 print alike. A type not listed here takes the wrapping route below.
std::string ValueText(const quarro::bson::Value& v) {
  if (const std::string* s = v.As<std::string>()) return *s;
  if (const int32_t* n = v.As<int32_t>()) return std::to_string(*n);
  if (const int64_t* n = v.As<int64_t>()) return std::to_string(*n);
  if (const double* f = v.As<double>()) return base::Sprintf("%v", *f);
  if (const bool* b = v.As<bool>()) return *b ? "true" : "false";
  if (const quarro::bson::D* d = v.As<quarro::bson::D>()) return DocText(*d);
  // The value is printed as the only element of a document, and the wrapper is then cut off: 5
  // characters in front and 1 behind. From {"v":null}, 10 characters long, substr(5, 4) leaves
  // null.
  const std::string doc = quarro::bson::D{{"v", v}}.String();
  constexpr std::string_view kOpen = "{\"v\":";
  // Text that opens differently, or has nothing between the wrapper's ends, is returned whole
  // instead of being cut in the wrong place.
  if (doc.size() > kOpen.size() + 1 && doc.starts_with(kOpen)) {
    return doc.substr(kOpen.size(), doc.size() - kOpen.size() - 1);
  }
  return doc;
}

}  // namespace

// ValueText calls back into this function for a nested document, so {a: {b: 1}} gives [{a [{b
// 1}]}]. An empty document gives [].
std::string DocText(const quarro::bson::D& doc) {
  std::string out = "[";
  bool first = true;
  for (const quarro::bson::E& e : doc) {
    if (!first) out += " ";
    first = false;
    out += "{" + e.Key + " " + ValueText(e.Value) + "}";
  }
  return out + "]";
}

// Checks nothing beyond decoding: an event without a description gives empty To names and no
// error, so callers that need the names must test them.
std::pair<Rename, le::LabeledError> GetRenameOpDesc(const cea::types::ParsedEvent& event) {
  Rename desc;
  if (base::Error err = DecodeOpDesc(event, desc)) {
    return {Rename{}, le::NewFromErrorWithMsg(
                          err, "failed to unmarshal rename event operation description field")};
  }
  return {std::move(desc), nullptr};
}

std::pair<IndexesDesc, le::LabeledError> GetIndexesOpDesc(const cea::types::ParsedEvent& event) {
  IndexesDesc desc;
  if (base::Error err = DecodeOpDesc(event, desc)) {
    return {IndexesDesc{},
            le::NewFromErrorWithMsg(
                err, "failed to unmarshal index changing event operation description field")};
  }
  // An event without a description ends here too, since decoding then leaves the list empty.
  if (desc.Indexes.empty()) {
    return {IndexesDesc{},
            le::Newf("index changing event %s has empty 'OpDesc.indexes' field.", event.String())};
  }
  // One nameless index rejects the whole list, so callers never get part of it. Key is not checked
  // and may be empty.
  for (const Index& index : desc.Indexes) {
    if (index.Name.empty()) {
      return {IndexesDesc{},
              le::Newf("index changing event %s has empty 'OpDesc.indexes.name' field",
                       event.String())};
    }
  }
  return {std::move(desc), nullptr};
}

// Like the rename getter, this checks decoding alone. An event without a description gives an
// empty ShardKey and no error.
std::pair<ShardCollectionOpDesc, le::LabeledError> GetShardCollectionOpDesc(
    const cea::types::ParsedEvent& event) {
  ShardCollectionOpDesc desc;
  if (base::Error err = DecodeOpDesc(event, desc)) {
    return {ShardCollectionOpDesc{},
            le::NewFromErrorWithMsg(
                err, "failed to unmarshal shardCollection event operation description field")};
  }
  return {std::move(desc), nullptr};
}

std::string IndexText(const Index& index) {
  // ExpireAfterSeconds is a double, yet a whole number prints without a fraction, as 90. The <nil>
  // of an unset one keeps it apart from an expiry of 0 seconds.
  return base::Sprintf(
      "{Name:%s Key:%s ExpireAfterSeconds:%s}", index.Name, DocText(index.Key),
      index.ExpireAfterSeconds ? base::Sprintf("%v", *index.ExpireAfterSeconds) : "<nil>");
}

std::string IndexesText(const std::vector<Index>& indexes) {
  std::string out = "[";
  for (size_t i = 0; i < indexes.size(); ++i) {
    if (i > 0) out += " ";
    out += IndexText(indexes[i]);
  }
  return out + "]";
}

std::string EventRecordText(const cea::types::ParsedEvent& event) {
  auto raw_text = [](const quarro::bson::Raw& raw) -> std::string {
    return raw.empty() ? "<nil>" : raw.String();
  };
  // Only position ties the arguments to the names in the format, so a new field has to go in at
  // the same place in both.
  return base::Sprintf(
      "{ID:%s OpType:%s ClusterTime:%s Ns:%s CollUUID:%s NsType:%s ToNs:%s OpDesc:%s}",
      raw_text(event.ID), event.OpType, quarrogo::resumetoken::TimestampText(event.ClusterTime),
      event.Ns ? event.Ns->PlainString() : "<nil>",
      event.CollUUID ? event.CollUUID->String() : "<nil>", event.NsType.value_or("<nil>"),
      event.ToNs ? event.ToNs->PlainString() : "<nil>", raw_text(event.OpDesc));
}

}  // namespace tandry::eventutil
