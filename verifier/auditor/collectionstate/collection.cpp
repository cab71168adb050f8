// The collection state record: validation and its stored form.

#include "verifier/auditor/collectionstate/collection.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/format.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"

namespace verifier::auditor::collectionstate {
namespace {

namespace bc = quarro::bsoncore;

// Takes the key apart from the value so that an array element can be reported too: UnmarshalBSON
// passes "skipReason element" for one. The message holds the type that was found, not the one that
// was wanted, and fail() puts the record's _id in front.
base::Error WrongType(std::string_view key, const bc::Value& v) {
  return base::Errorf("field %s has BSON type %s", key, bc::String(v.type));
}

}  // namespace

std::vector<std::string> Collection::SkipReasonStrings() const {
  std::vector<std::string> out;
  out.reserve(SkipReasons.size());
  for (const ignorechecker::ReasonType& r : SkipReasons) out.push_back(r.String());
  return out;
}

// Looks at the UUID and the two names and at nothing else: phase, reasons, shard key and count
// pass unchecked. The UUID comes first because the two later messages identify the record by it,
// while the first one has just the namespace to show.
base::Error Collection::validate() const {
  if (Namespace.UUID.IsEmpty()) {
    return base::Errorf("cannot persist a collection state for namespace `%s` without a UUID",
                        Namespace.NS());
  }
  if (Namespace.DB.empty()) {
    return base::Errorf("cannot persist a collection state for UUID `%s` without a database name",
                        Namespace.UUID.String());
  }
  if (Namespace.Coll.empty()) {
    return base::Errorf("cannot persist a collection state for UUID `%s` without a collection name",
                        Namespace.UUID.String());
  }
  return nullptr;
}

base::Result<std::vector<uint8_t>> Collection::MarshalBSON() const {
  std::vector<uint8_t> out;
  // The returned start has to reach AppendDocumentEnd unchanged, since it marks the document to be
  // closed. The array below is nested in the same buffer with a marker of its own and must be
  // ended before this one.
  const int32_t start = bc::AppendDocumentStart(out);
  const auto& id = Namespace.UUID.bytes();
  // 4 is the BSON binary subtype for UUIDs. The element order from here on is part of the stored
  // form, which the tests compare byte by byte.
  bc::AppendBinaryElement(out, "_id", 4, std::span<const uint8_t>(id.data(), id.size()));
  bc::AppendStringElement(out, "dbName", Namespace.DB);
  bc::AppendStringElement(out, "collName", Namespace.Coll);
  bc::AppendStringElement(out, "phase", Phase.Text());
  // An empty list is written as null, not as an empty array. UnmarshalBSON turns both into an
  // empty vector, so the round trip loses nothing.
  if (SkipReasons.empty()) {
    bc::AppendNullElement(out, "skipReason");
  } else {
    const int32_t arr = bc::AppendArrayElementStart(out, "skipReason");
    // A BSON array is a document whose keys are the decimal positions, so two reasons get the keys
    // "0" and "1".
    for (size_t i = 0; i < SkipReasons.size(); ++i) {
      bc::AppendStringElement(out, std::to_string(i), SkipReasons[i].String());
    }
    if (base::Error err = bc::AppendArrayEnd(out, arr)) return base::Unexpected(err);
  }
  if (auto [key, ok] = ShardKey.Get(); ok) {
    auto bytes = key.MarshalBSON();
    if (!bytes) return base::Unexpected(bytes.error());
    bc::AppendDocumentElement(out, "shardKey", *bytes);
  } else {
    bc::AppendNullElement(out, "shardKey");
  }
  // Picks the narrowest integer type that holds the count: 3 and 2147483647 become int32,
  // 2147483648 becomes int64. The cast is lossless only because of this range check.
  if (HashingAttemptsCount >= std::numeric_limits<int32_t>::min() &&
      HashingAttemptsCount <= std::numeric_limits<int32_t>::max()) {
    bc::AppendInt32Element(out, "hashingAttemptsCount", static_cast<int32_t>(HashingAttemptsCount));
  } else {
    bc::AppendInt64Element(out, "hashingAttemptsCount", HashingAttemptsCount);
  }
  if (base::Error err = bc::AppendDocumentEnd(out, start)) return base::Unexpected(err);
  return out;
}

base::Error Collection::UnmarshalBSON(std::span<const uint8_t> bytes) {
  const bc::Document doc(bytes);
  if (base::Error err = doc.Validate()) {
    return base::Wrap(err, "collection state doc is not a valid document");
  }
  auto elems = doc.Elements();
  if (!elems) return elems.error();
  // The _id first, so that every later failure can name the record.
  std::string id_text = "<none>";
  // A failed parse is no error in this pass, which just looks for a printable id. The main loop
  // meets the same element again and reports it. An _id that is no UUID is shown through the
  // value's own String().
  for (const bc::Element& e : *elems) {
    if (e.Key() != "_id") continue;
    const bc::Value v = e.Value();
    auto bin = v.BinaryOK();
    auto uuid = bin ? quarrogo::uuid::ParseBinary(bin->data)
                    : base::Result<quarrogo::uuid::UUID>(base::Unexpected(base::New("")));
    id_text = uuid ? uuid->String() : v.String();
  }
  auto fail = [&](const base::Error& err) {
    return base::Wrap(err, base::Sprintf("collection state doc with _id %s", id_text));
  };

  // Decoding fills a fresh record and moves it into *this after the last element. Any earlier
  // return therefore leaves the old record whole, and a key that is absent keeps its default
  // instead of the old value.
  Collection out;
  for (const bc::Element& e : *elems) {
    const std::string key = e.Key();
    const bc::Value v = e.Value();
    if (base::Error err = v.Validate()) return fail(err);
    // Covers all keys alike, even _id, and comes before the type checks, which would reject a
    // null. It applies to top-level values: a null inside the skipReason array still fails as a
    // non-string.
    if (v.type == bc::TypeNull) continue;
    if (key == "_id") {
      auto bin = v.BinaryOK();
      if (!bin) return fail(WrongType(key, v));
      auto uuid = quarrogo::uuid::ParseBinary(bin->data);
      if (!uuid) return fail(uuid.error());
      out.Namespace.UUID = *uuid;
    } else if (key == "dbName" || key == "collName" || key == "phase") {
      auto text = v.StringValueOK();
      if (!text) return fail(WrongType(key, v));
      if (key == "dbName") {
        out.Namespace.DB = *std::move(text);
      } else if (key == "collName") {
        out.Namespace.Coll = *std::move(text);
      } else {
        out.Phase = phase::Collection(*std::move(text));
      }
    } else if (key == "skipReason") {
      auto arr = v.ArrayOK();
      if (!arr) return fail(WrongType(key, v));
      auto values = arr->Values();
      if (!values) return fail(values.error());
      for (const bc::Value& r : *values) {
        auto name = r.StringValueOK();
        if (!name) return fail(WrongType("skipReason element", r));
        out.SkipReasons.emplace_back(*std::move(name));
      }
    } else if (key == "shardKey") {
      auto sub = v.DocumentOK();
      if (!sub) return fail(WrongType(key, v));
      // The key's bytes are copied into a vector of their own, so the pattern is built from
      // storage separate from the caller's span.
      auto pattern = quarrogo::shardkeys::NewPattern(
          std::vector<uint8_t>(sub->bytes().begin(), sub->bytes().end()));
      if (!pattern) return fail(pattern.error());
      out.ShardKey = quarrogo::option::Some(*std::move(pattern));
    } else if (key == "hashingAttemptsCount") {
      // Both integer widths are accepted whatever the size of the number, so a 7 stored as int64
      // reads the same as a 7 stored as int32. Other types, a double among them, fail.
      if (auto i32 = v.Int32OK()) {
        out.HashingAttemptsCount = *i32;
      } else if (auto i64 = v.Int64OK()) {
        out.HashingAttemptsCount = *i64;
      } else {
        return fail(WrongType(key, v));
      }
    }
  }
  *this = std::move(out);
  return nullptr;
}

bool operator==(const Collection& a, const Collection& b) {
  // Reduces a shard key to a presence flag and its raw bytes. The flag keeps "no key" apart from a
  // key with no bytes, and the bytes make field order count. Reasons are compared in order as
  // well.
  auto key_bytes = [](const Collection& c) {
    std::vector<uint8_t> out;
    if (auto [k, ok] = c.ShardKey.Get(); ok) out.assign(k.Raw().begin(), k.Raw().end());
    return std::make_pair(c.ShardKey.IsSome(), out);
  };
  return a.Phase == b.Phase && a.Namespace == b.Namespace && a.SkipReasons == b.SkipReasons &&
         key_bytes(a) == key_bytes(b) && a.HashingAttemptsCount == b.HashingAttemptsCount;
}

}  // namespace verifier::auditor::collectionstate
