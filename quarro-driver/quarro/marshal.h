// Turning a caller's values into BSON for a command: documents, filters and replacements
// (marshal), inserted documents given an _id (ensureID), update specifications and pipelines
// (marshalUpdateValue, marshalAggregatePipeline) and single option values (marshalValue), all with
// the BSON options and codec registry of the handle that makes the call. Raw forms (bytes, Raw,
// core documents and arrays, a value's own BSON) pass through without being encoded again; their
// framing is checked first (length prefix equal to the bytes given, at least 5 bytes, a closing
// zero byte), so that a malformed one never reaches a message.
//
//   auto doc = marshal(filter, opts, registry);            // bson::D, M, a record, Raw, bytes...
//   auto pipeline = marshalAggregatePipeline(quarro::Pipeline{...}, opts, registry);
//
// Stateless: every call makes its own encoder, writer and buffer; call from any thread.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/reflect/type.h"
#include "base/reflect/value.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/encoder.h"
#include "quarro-driver/bson/objectid.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bson/value.h"
#include "quarro-driver/bson/value_writer.h"
#include "quarro-driver/quarro/options/bson_options.h"

namespace quarro {

// An aggregation pipeline: its stages in order.
class Pipeline : public std::vector<bson::D> {
 public:
  using std::vector<bson::D>::vector;
  Pipeline() = default;
  Pipeline(std::initializer_list<bson::D> stages) : std::vector<bson::D>(stages) {}
};
TANDRY_DESCRIBED(Pipeline);

// An encoder that writes one top-level document to `w` (which outlives it): the default registry
// unless `registry` is given, with each encoding switch of `opts` that is true turned on.
std::unique_ptr<bson::Encoder> getEncoder(bson::ByteSink& w, const options::BSONOptions* opts,
                                          const std::shared_ptr<const bson::Registry>& registry);

// The document of val. Absent (the invalid handle, or an empty dynamic value): ErrNilDocument. A
// byte list is taken as a Raw; raw forms are checked, then copied by the registry's codecs. An
// encoding failure is a MarshalError naming the value's type.
[[nodiscard]] base::Result<std::vector<uint8_t>> marshal(
    const base::reflect::Value& val, const options::BSONOptions* opts,
    const std::shared_ptr<const bson::Registry>& registry);
template <class T>
requires(!std::is_same_v<std::remove_cvref_t<T>, base::reflect::Value>)
    [[nodiscard]] base::Result<std::vector<uint8_t>> marshal(
        const T& val, const options::BSONOptions* opts,
        const std::shared_ptr<const bson::Registry>& registry) {
  return marshal(base::reflect::Value::OfConst(val), opts, registry);
}

// marshal of a command document that the operation then extends ($db, the session, the cluster
// time, concerns): raw bytes are copied with kCommandFieldsRoom bytes of capacity after them, so
// those appends do not move a large command (an insert of a full batch) once more.
inline constexpr size_t kCommandFieldsRoom = 1024;
[[nodiscard]] base::Result<std::vector<uint8_t>> marshalCommand(
    const base::reflect::Value& val, const options::BSONOptions* opts,
    const std::shared_ptr<const bson::Registry>& registry);

// marshal of each value in order, the first failure returned. A batch of raw documents whose
// elements all read back is checked in one pass and copied.
[[nodiscard]] base::Result<std::vector<std::vector<uint8_t>>> marshalDocuments(
    std::span<const base::reflect::Value> vals, const options::BSONOptions* opts,
    const std::shared_ptr<const bson::Registry>& registry);

// The documents themselves when every value is a raw document (Raw, a core Document, a byte list)
// whose framing holds and whose elements read back, which is what marshal would give for each;
// nullopt otherwise. The views live as long as the values.
std::optional<std::vector<std::span<const uint8_t>>> viewRawDocuments(
    std::span<const base::reflect::Value> vals);

// The document with an _id and that _id. With an _id already there: the document unchanged and
// its _id decoded with the decoding switches of opts ("error unmarshaling BSON document: %w").
// Without: a new document whose first element is the _id `id`, or a fresh ObjectID when `id` is
// NilObjectID, followed by the old elements in order.
struct EnsuredID {
  std::vector<uint8_t> doc;
  bson::Value id;
};
[[nodiscard]] base::Result<EnsuredID> ensureID(
    std::vector<uint8_t> doc, bson::ObjectID id, const options::BSONOptions* opts,
    const std::shared_ptr<const bson::Registry>& registry);

// ensureID for a document the caller keeps: its _id (the document is then used as it is, `added`
// empty), or a fresh ObjectID and the new document that holds it first (`added`).
struct EnsuredIDView {
  std::vector<uint8_t> added;
  bson::Value id;
};
// REQUIRES: when `validated`, doc passed bsoncore::Document::Validate (as viewRawDocuments checks).
[[nodiscard]] base::Result<EnsuredIDView> ensureIDView(
    std::span<const uint8_t> doc, bson::ObjectID id, const options::BSONOptions* opts,
    const std::shared_ptr<const bson::Registry>& registry, bool validated = false);

// viewRawDocuments, then ensureIDView of each document (a fresh ObjectID for each that has no
// _id), in one pass over the bytes: the documents are taken a few at a time, checked, and searched
// for their _id while their bytes are still in cache; a batch of many thousands of documents is
// split over up to four threads for the duration of the call. Nullopt exactly when viewRawDocuments
// gives nullopt (no ObjectID is then taken). The first document whose _id cannot be decoded sets
// `err`: the lists stop before it.
struct InsertDocuments {
  std::vector<std::span<const uint8_t>> documents;  // the values' bytes, or storage's
  std::vector<std::vector<uint8_t>> storage;        // the documents an _id was added to
  std::vector<bson::Value> ids;
  base::Error err;
};
std::optional<InsertDocuments> viewInsertDocuments(
    std::span<const base::reflect::Value> vals, const options::BSONOptions* opts,
    const std::shared_ptr<const bson::Registry>& registry);

// Only the first key is looked at. ensureDollarKey: "update document must have at least one
// element" (empty or unreadable), "update document must contain key beginning with '$'".
// ensureNoDollarKey: "replacement document cannot contain keys beginning with '$'".
[[nodiscard]] base::Error ensureDollarKey(std::span<const uint8_t> doc);
[[nodiscard]] base::Error ensureNoDollarKey(std::span<const uint8_t> doc);

// A pipeline's array and whether its last stage is an output stage ($out or $merge as the first
// key of the last stage).
struct MarshaledPipeline {
  std::vector<uint8_t> array;
  bool hasOutputStage = false;
};
// Tried in order: a value with its own MarshalBSONValue (must give an array); anything that is not
// a list or fixed array fails; a non-empty D, Raw or core Document is one document, not a pipeline;
// a core Array (validated); any other list, each stage marshalled.
[[nodiscard]] base::Result<MarshaledPipeline> marshalAggregatePipeline(
    const base::reflect::Value& val, const options::BSONOptions* opts,
    const std::shared_ptr<const bson::Registry>& registry);
template <class T>
requires(!std::is_same_v<std::remove_cvref_t<T>, base::reflect::Value>)
    [[nodiscard]] base::Result<MarshaledPipeline> marshalAggregatePipeline(
        const T& val, const options::BSONOptions* opts,
        const std::shared_ptr<const bson::Registry>& registry) {
  return marshalAggregatePipeline(base::reflect::Value::OfConst(val), opts, registry);
}

// An update (dollar_keys: every document checked by ensureDollarKey) or a replacement (checked by
// ensureNoDollarKey) as a document (type 3) or a pipeline of stages (type 4), stored in `out`. A
// checker's failure is returned with the encoded value left in `out`; a value's own
// MarshalBSONValue result is taken unchecked.
[[nodiscard]] base::Error marshalUpdateValue(const base::reflect::Value& val,
                                             const options::BSONOptions* opts,
                                             const std::shared_ptr<const bson::Registry>& registry,
                                             bool dollar_keys, bson::RawValue& out);
template <class T>
requires(!std::is_same_v<std::remove_cvref_t<T>, base::reflect::Value>) [[nodiscard]] base::Error
    marshalUpdateValue(const T& val, const options::BSONOptions* opts,
                       const std::shared_ptr<const bson::Registry>& registry, bool dollar_keys,
                       bson::RawValue& out) {
  return marshalUpdateValue(base::reflect::Value::OfConst(val), opts, registry, dollar_keys, out);
}

// One value of any BSON type: a RawValue unchanged; absent: "value is nil"; else the value encoded
// as the one element of {"": val}, a failure giving the codec utilities' MarshalError.
[[nodiscard]] base::Result<bson::RawValue> marshalValue(
    const base::reflect::Value& val, const options::BSONOptions* opts,
    const std::shared_ptr<const bson::Registry>& registry);
template <class T>
requires(!std::is_same_v<std::remove_cvref_t<T>, base::reflect::Value>)
    [[nodiscard]] base::Result<bson::RawValue> marshalValue(
        const T& val, const options::BSONOptions* opts,
        const std::shared_ptr<const bson::Registry>& registry) {
  return marshalValue(base::reflect::Value::OfConst(val), opts, registry);
}

}  // namespace quarro
