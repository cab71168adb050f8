/*
 * Encodes the caller's filter, update and options into the BSON bytes of one update or delete
 * statement. Each builder first refuses an absent filter and encodes the parts it cannot do
 * without, then opens the document, appends the optional fields that are set and closes it. The
 * first failure ends the build and returns only the error, so partly written bytes never reach the
 * caller.
 */
#include "quarro-driver/quarro/write_statements.h"

#include <string>

#include "quarro-driver/bson/document.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/marshal.h"
#include "quarro-driver/quarro/option_value.h"
#include "quarro-driver/quarro/options/collation.h"
#include "quarro-driver/quarro/selector.h"

namespace quarro {

namespace {

namespace bc = bsoncore;

// "hint": an index name or a key document, whatever it encodes to.
base::Error appendHint(std::vector<uint8_t>& dst, const base::reflect::Value& hint,
                       const options::BSONOptions* opts,
                       const std::shared_ptr<const bson::Registry>& registry) {
  // An unset hint counts as success and leaves dst untouched, so callers can call this
  // unconditionally.
  if (!hint.IsValid()) return nullptr;
  // Key order matters in an index key document and an unordered map cannot supply it, so this
  // check comes before encoding.
  if (isUnorderedMap(hint)) return orderedArgumentError("hint");
  auto v = marshalValue(hint, opts, registry);
  if (!v) return v.error();
  bc::AppendValueElement(dst, "hint", v->Core());
  return nullptr;
}

}  // namespace

base::Result<std::vector<uint8_t>> marshalArrayFilters(
    const options::ArrayFilters& filters, const options::BSONOptions* opts,
    const std::shared_ptr<const bson::Registry>& registry) {
  std::vector<uint8_t> arr;
  // start marks where this array begins in the buffer; AppendArrayEnd needs the same value to
  // close it.
  const int32_t start = bc::AppendArrayStart(arr);
  for (size_t i = 0; i < filters.size(); ++i) {
    auto v = optionValue(filters[i]);
    if (!v) return base::Unexpected(v.error());
    auto doc = quarro::marshal(*v, opts, registry);
    if (!doc) return base::Unexpected(doc.error());
    // A BSON array is a document keyed by decimal positions, so three filters get the keys "0",
    // "1" and "2".
    bc::AppendDocumentElement(arr, std::to_string(i), *doc);
  }
  if (base::Error err = bc::AppendArrayEnd(arr, start)) return base::Unexpected(err);
  return arr;
}

base::Result<std::vector<uint8_t>> updateDoc::marshal(
    const options::BSONOptions* opts, const std::shared_ptr<const bson::Registry>& registry) const {
  if (!filter.IsValid()) return base::Unexpected(base::New("update filter cannot be nil"));
  auto q = quarro::marshal(filter, opts, registry);
  if (!q) return base::Unexpected(q.error());
  bson::RawValue u;
  if (base::Error err = marshalUpdateValue(update, opts, registry, checkDollarKey, u)) {
    return base::Unexpected(err);
  }

  std::vector<uint8_t> out;
  // The extra 64 bytes are only a reservation for the small fields; the vector still grows when
  // sort, arrayFilters or hint need more.
  out.reserve(q->size() + u.Value().size() + 64);
  const int32_t start = bc::AppendDocumentStart(out);
  bc::AppendDocumentElement(out, "q", *q);
  bc::AppendValueElement(out, "u", u.Core());
  // A false multi is left out, unlike upsert below, which is written whenever it holds a value,
  // even false.
  if (multi) bc::AppendBooleanElement(out, "multi", true);
  if (sort.IsValid()) {
    if (isUnorderedMap(sort)) return base::Unexpected(orderedArgumentError("sort"));
    auto s = quarro::marshal(sort, opts, registry);
    if (!s) return base::Unexpected(s.error());
    bc::AppendDocumentElement(out, "sort", *s);
  }
  // The pointer, not the list's size, decides: null omits the field, while an empty list goes
  // through the loop zero times and is sent as [].
  if (arrayFilters != nullptr) {
    auto arr = marshalArrayFilters(*arrayFilters, opts, registry);
    if (!arr) return base::Unexpected(arr.error());
    bc::AppendArrayElement(out, "arrayFilters", *arr);
  }
  if (collation) bc::AppendDocumentElement(out, "collation", toDocument(*collation));
  if (upsert) bc::AppendBooleanElement(out, "upsert", *upsert);
  if (base::Error err = appendHint(out, hint, opts, registry)) return base::Unexpected(err);
  if (base::Error err = bc::AppendDocumentEnd(out, start)) return base::Unexpected(err);
  return out;
}

base::Result<std::vector<uint8_t>> createDeleteDoc(
    const base::reflect::Value& filter, const options::Collation* collation,
    const base::reflect::Value& hint, bool delete_one, const options::BSONOptions* opts,
    const std::shared_ptr<const bson::Registry>& registry) {
  if (!filter.IsValid()) return base::Unexpected(base::New("delete filter cannot be nil"));
  auto q = quarro::marshal(filter, opts, registry);
  if (!q) return base::Unexpected(q.error());
  std::vector<uint8_t> out;
  out.reserve(q->size() + 32);
  const int32_t start = bc::AppendDocumentStart(out);
  bc::AppendDocumentElement(out, "q", *q);
  // limit is written in both cases: 1 stops after one match, 0 deletes all matching documents.
  bc::AppendInt32Element(out, "limit", delete_one ? 1 : 0);
  if (collation != nullptr) bc::AppendDocumentElement(out, "collation", toDocument(*collation));
  if (base::Error err = appendHint(out, hint, opts, registry)) return base::Unexpected(err);
  if (base::Error err = bc::AppendDocumentEnd(out, start)) return base::Unexpected(err);
  return out;
}

}  // namespace quarro
