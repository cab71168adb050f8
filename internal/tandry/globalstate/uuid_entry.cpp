/*
 * Builds, copies, compares, prints and persists the record of one collection. MarshalUUIDEntry
 * appends the fields as BSON and leaves several out at their default; UnmarshalUUIDEntry starts
 * from a default entry and hands each element, chosen by key, to a small typed decoder, so what
 * was left out comes back as the default. The decoders return an error or null, and the first
 * error ends the decoding. The decoder of the capped spec also serves GetCappedCollectionOptions,
 * which reads the same two keys from a collection's options.
 */
#include "internal/tandry/globalstate/uuid_entry.h"

#include "base/format.h"
#include "eventlog/event.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"

namespace tandry::globalstate {
namespace bc = quarro::bsoncore;
namespace labelederror = shared::labelederror;

namespace {

std::string Bool(bool b) { return b ? "true" : "false"; }

std::string OptionalNumber(const std::optional<int64_t>& n) {
  return n ? std::to_string(*n) : "nil";
}

// The collation's canonical Extended JSON; empty when absent or when it cannot be rendered.
std::string CollationJSON(const std::shared_ptr<const quarro::bson::D>& collation) {
  return collation == nullptr ? std::string() : collation->String();
}

void AppendUUID(std::vector<uint8_t>& dst, std::string_view key, const UUID& id) {
  bc::AppendBinaryElement(dst, key, quarrogo::uuid::kUUIDSubtype, id.bytes());
}

base::Error FieldTypeError(std::string_view key, bc::Type got) {
  return base::Errorf("cannot decode %s of BSON type %s into a UUID entry field", std::string(key),
                      std::string(bc::String(got)));
}

// Null returns before out is touched, so the field keeps the value it had, and out is assigned
// only once the type check has passed. DecodeString follows the same pattern.
base::Error DecodeBool(std::string_view key, const bc::Value& v, bool& out) {
  if (v.type == bc::TypeNull) return nullptr;
  std::optional<bool> b = v.BooleanOK();
  if (!b) return FieldTypeError(key, v.type);
  out = *b;
  return nullptr;
}

base::Error DecodeString(std::string_view key, const bc::Value& v, std::string& out) {
  if (v.type == bc::TypeNull) return nullptr;
  std::optional<std::string> s = v.StringValueOK();
  if (!s) return FieldTypeError(key, v.type);
  out = std::move(*s);
  return nullptr;
}

// The type and subtype checks are left to UUID itself, which refuses a binary of subtype 3, for
// example. Null leaves the UUID as it was.
base::Error DecodeUUID(const bc::Value& v, UUID& out) {
  if (v.type == bc::TypeNull) return nullptr;
  return out.UnmarshalBSONValue(v.type, v.data);
}

// An int64 as the default decoder reads one: int32, int64, or a double without a fraction.
base::Error DecodeInt64(std::string_view key, const bc::Value& v, std::optional<int64_t>& out) {
  switch (v.type) {
    case bc::TypeNull:
      // Unlike the bool and string decoders, null clears the target here: a size of 10 followed by
      // a second, null size ends up absent.
      out.reset();
      return nullptr;
    case bc::TypeInt32:
    case bc::TypeInt64:
      out = v.AsInt64();
      return nullptr;
    case bc::TypeDouble: {
      // The order of the tests below matters. Comparing d with itself catches NaN, and the bounds
      // catch what int64 cannot hold, before the cast, which is undefined for such values. Then
      // 5.0 casts to 5 and back unchanged and is accepted, while 1.5 casts to 1, which differs,
      // and is refused.
      const double d = *v.DoubleOK();
      // Within int64's range and whole: the exclusive upper bound is 2^63.
      if (d != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0 ||
          static_cast<double>(static_cast<int64_t>(d)) != d) {
        return base::Errorf("%s: cannot decode the double %v into an int64 without truncation",
                            std::string(key), d);
      }
      out = static_cast<int64_t>(d);
      return nullptr;
    }
    default:
      return FieldTypeError(key, v.type);
  }
}

// Keys other than size and max are skipped, so this reads both a stored cappedSpec and a full
// options document such as {capped: true, size: 4096, max: 10}. On an error out may be half
// filled, for instance with a good size before a bad max; both callers then discard it.
base::Error DecodeCappedSpec(std::span<const uint8_t> doc, CappedSpec& out) {
  bc::Document d(doc);
  // Checked before the walk, so that a document whose length prefix does not fit its bytes is
  // refused before an element is read.
  if (base::Error err = d.Validate()) return err;
  auto elements = d.Elements();
  if (!elements) return elements.error();
  for (const bc::Element& e : *elements) {
    const std::string key = e.Key();
    if (key == "size") {
      if (base::Error err = DecodeInt64(key, e.Value(), out.Size)) return err;
    } else if (key == "max") {
      if (base::Error err = DecodeInt64(key, e.Value(), out.Max)) return err;
    }
  }
  return nullptr;
}

}  // namespace

std::string CappedSpec::String() const {
  return "{size: " + OptionalNumber(Size) + ", max: " + OptionalNumber(Max) + "}";
}

std::optional<quarro::bson::D> UUIDEntry::GetCollation() const {
  if (Collation == nullptr) return std::nullopt;
  return *Collation;
}

// In the return type CappedSpec names the struct; after the UUIDEntry:: qualifier it names the
// member, which hides the struct. That is why DeepCopy has to write globalstate::CappedSpec for
// the type.
std::optional<CappedSpec> UUIDEntry::GetCappedSpec() const {
  if (CappedSpec == nullptr) return std::nullopt;
  return CappedSpec->clone();
}

// The copy constructor duplicates the two shared pointers, not what they point to. A caller that
// wants the destination-UUID flag on the copy must set it again.
std::shared_ptr<UUIDEntry> UUIDEntry::shallowCopy() const {
  auto copy = std::make_shared<UUIDEntry>(*this);
  copy->IsDstUUIDUpdatedInCCPhase = false;
  return copy;
}

// Starts as a sharing copy and then replaces both pointers with fresh allocations. In contrast to
// shallowCopy, the destination-UUID flag is kept.
std::shared_ptr<UUIDEntry> UUIDEntry::DeepCopy() const {
  auto copy = std::make_shared<UUIDEntry>(*this);
  if (Collation) copy->Collation = std::make_shared<const quarro::bson::D>(*Collation);
  if (CappedSpec) copy->CappedSpec = std::make_shared<const globalstate::CappedSpec>(*CappedSpec);
  return copy;
}

// Written by hand because a defaulted comparison would compare the two pointers and not the values
// behind them, so a DeepCopy would differ from its original. A field added to the class has to be
// added here too, or entries that differ only in it compare equal.
bool operator==(const UUIDEntry& a, const UUIDEntry& b) {
  auto same_collation = [&] {
    // With at least one side null, the pointers are equal only if both are null. An absent
    // collation therefore differs from an empty one.
    if (a.Collation == nullptr || b.Collation == nullptr) return a.Collation == b.Collation;
    return *a.Collation == *b.Collation;
  };
  auto same_capped = [&] {
    if (a.CappedSpec == nullptr || b.CappedSpec == nullptr) return a.CappedSpec == b.CappedSpec;
    return *a.CappedSpec == *b.CappedSpec;
  };
  return a.SrcUUID == b.SrcUUID && a.DstUUID == b.DstUUID && same_collation() && same_capped() &&
         a.Clustered == b.Clustered && a.HasUniqueIndex == b.HasUniqueIndex &&
         a.HasTTLIndex == b.HasTTLIndex && a.Sharded == b.Sharded &&
         a.HasDummyShardKeyIndex == b.HasDummyShardKeyIndex &&
         a.ValidationLevel == b.ValidationLevel &&
         a.PrepareConstraintValidationLevel == b.PrepareConstraintValidationLevel &&
         a.DbName == b.DbName && a.SrcCollName == b.SrcCollName && a.DstCollName == b.DstCollName &&
         a.IsDstUUIDUpdatedInCCPhase == b.IsDstUUIDUpdatedInCCPhase;
}

// The parts follow their own order, not the persisted one: the names come before
// hasDummyShardKeyIndex here. An empty string prints as nothing, so an unset level reads
// "validationLevel: , ".
std::string UUIDEntry::String() const {
  std::string collation = CollationJSON(Collation);
  // An absent collation shows as {} in this form only; MarshalEventObject logs the same case as an
  // empty string.
  if (collation.empty()) collation = "{}";
  std::string out = "{srcUUID: " + SrcUUID.String();
  out += ", dstUUID: " + DstUUID.String();
  out += ", collation: " + collation;
  out += ", cappedSpec: " + (CappedSpec ? CappedSpec->String() : std::string("nil"));
  out += ", clustered: " + Bool(Clustered);
  out += ", hasUniqueIndex: " + Bool(HasUniqueIndex);
  out += ", hasTTLIndex: " + Bool(HasTTLIndex);
  out += ", sharded: " + Bool(Sharded);
  out += ", dbName: " + DbName;
  out += ", srcCollName: " + SrcCollName;
  out += ", dstCollName: " + DstCollName;
  out += ", hasDummyShardKeyIndex: " + Bool(HasDummyShardKeyIndex);
  out += ", isDstUUIDUpdatedInCCPhase: " + Bool(IsDstUUIDUpdatedInCCPhase);
  out += ", validationLevel: " + ValidationLevel;
  out += ", prepareConstraintValidationLevel: " + Bool(PrepareConstraintValidationLevel);
  return out + "}";
}

// The keys differ from the persisted ones, for example sourceCollectionUUID for _id and database
// for dbName. The collation and the capped spec are logged as strings, not as nested objects.
void UUIDEntry::MarshalEventObject(eventlog::Event& e) const {
  e.Dict("UUIDEntry",
         eventlog::Dict()
             .Str("sourceCollectionUUID", SrcUUID.String())
             .Str("destinationCollectionUUID", DstUUID.String())
             .Str("collation", CollationJSON(Collation))
             .Str("cappedSpec", CappedSpec ? CappedSpec->String() : std::string("nil"))
             .Bool("clustered", Clustered)
             .Bool("hasUniqueIndex", HasUniqueIndex)
             .Bool("hasTTLIndex", HasTTLIndex)
             .Bool("sharded", Sharded)
             .Str("database", DbName)
             .Str("sourceCollection", SrcCollName)
             .Str("destinationCollection", DstCollName)
             .Bool("hasDummyShardKeyIndex", HasDummyShardKeyIndex)
             .Bool("isDstUUIDUpdatedInCCPhase", IsDstUUIDUpdatedInCCPhase)
             .Str("validationLevel", ValidationLevel)
             .Bool("prepareConstraintValidationLevel", PrepareConstraintValidationLevel));
}

std::shared_ptr<UUIDEntry> NewUUIDEntryWithOpts(std::string db_name, std::string src_coll_name,
                                                std::string dst_coll_name, const UUID& src_uuid,
                                                const UUID& dst_uuid,
                                                const NewUUIDEntryOpts& opts) {
  auto e = std::make_shared<UUIDEntry>();
  e->SrcUUID = src_uuid;
  e->DstUUID = dst_uuid;
  // Some with an empty document still gives a non-null pointer, so absent and empty stay distinct
  // in memory, although MarshalUUIDEntry writes neither.
  if (opts.Collation.IsSome()) {
    e->Collation = std::make_shared<const quarro::bson::D>(opts.Collation.MustGet());
  }
  if (opts.CappedSpec.IsSome()) {
    e->CappedSpec = std::make_shared<const CappedSpec>(opts.CappedSpec.MustGet());
  }
  // OrZero turns an absent option into false or the empty string, so leaving out an option and
  // passing Some(false) build the same entry.
  e->Clustered = opts.Clustered.OrZero();
  e->HasUniqueIndex = opts.HasUniqueIndex.OrZero();
  e->HasTTLIndex = opts.HasTTLIndex.OrZero();
  e->Sharded = opts.Sharded.OrZero();
  e->ValidationLevel = opts.ValidationLevel.OrZero();
  e->PrepareConstraintValidationLevel = opts.PrepareConstraintValidationLevel.OrZero();
  e->DbName = std::move(db_name);
  e->SrcCollName = std::move(src_coll_name);
  e->DstCollName = std::move(dst_coll_name);
  return e;
}

std::pair<std::optional<CappedSpec>, labelederror::LabeledError> GetCappedCollectionOptions(
    std::span<const uint8_t> options, const std::string& coll_name) {
  CappedSpec spec;
  // Decoding comes before the check for size, so a bad max fails even where no size is given:
  // {max: true} is an error, not an absent spec.
  if (DecodeCappedSpec(options, spec)) {
    // The decoder's own error is not kept: the message and the collection are what callers show.
    labelederror::LabeledError err =
        labelederror::Newf("failed to unmarshal capped collection options");
    err.WithCollection(coll_name);
    return {std::nullopt, std::move(err)};
  }
  // No spec and no error is the ordinary answer for a collection without a size; {max: 10} ends
  // here as well. Callers have to test the error to tell this from a failure.
  if (!spec.Size) return {std::nullopt, nullptr};
  return {spec, nullptr};
}

base::Result<std::vector<uint8_t>> MarshalUUIDEntry(const UUIDEntry& e) {
  std::vector<uint8_t> out;
  // Only an estimate to save reallocations; the collation is not counted, and the vector grows
  // when more is needed.
  out.reserve(160 + e.DbName.size() + e.SrcCollName.size() + e.DstCollName.size());
  // BSON puts a document's byte length in front of its elements, so this position is kept for the
  // AppendDocumentEnd at the bottom. The nested cappedSpec pairs its own start and end in between.
  const int32_t start = bc::AppendDocumentStart(out);
  AppendUUID(out, "_id", e.SrcUUID);
  AppendUUID(out, "dstUUID", e.DstUUID);
  // An entry that holds an empty collation comes back with a null one, and so does not equal the
  // entry that was written.
  if (e.Collation != nullptr && !e.Collation->empty()) {
    base::Result<std::vector<uint8_t>> collation = quarro::bson::Marshal(*e.Collation);
    if (!collation) return std::unexpected(collation.error());
    bc::AppendDocumentElement(out, "collation", *collation);
  }
  // Only a null pointer leaves the key out. A spec with neither limit is written as an empty
  // document and comes back as a non-null spec.
  if (e.CappedSpec != nullptr) {
    const int32_t capped = bc::AppendDocumentElementStart(out, "cappedSpec");
    if (e.CappedSpec->Size) bc::AppendInt64Element(out, "size", *e.CappedSpec->Size);
    if (e.CappedSpec->Max) bc::AppendInt64Element(out, "max", *e.CappedSpec->Max);
    if (base::Error err = bc::AppendDocumentEnd(out, capped)) return std::unexpected(err);
  }
  // The array order is the order in the document. prepareConstraintValidationLevel is handled
  // apart because validationLevel is written before it.
  const std::pair<const char*, bool> flags[] = {
      {"clustered", e.Clustered},
      {"hasUniqueIndex", e.HasUniqueIndex},
      {"hasTTLIndex", e.HasTTLIndex},
      {"sharded", e.Sharded},
      {"hasDummyShardKeyIndex", e.HasDummyShardKeyIndex},
  };
  for (const auto& [key, set] : flags) {
    if (set) bc::AppendBooleanElement(out, key, true);
  }
  if (!e.ValidationLevel.empty()) {
    bc::AppendStringElement(out, "validationLevel", e.ValidationLevel);
  }
  if (e.PrepareConstraintValidationLevel) {
    bc::AppendBooleanElement(out, "prepareConstraintValidationLevel", true);
  }
  bc::AppendStringElement(out, "dbName", e.DbName);
  bc::AppendStringElement(out, "srcCollName", e.SrcCollName);
  bc::AppendStringElement(out, "dstCollName", e.DstCollName);
  bc::AppendBooleanElement(out, "isDstUUIDUpdatedInCCPhase", e.IsDstUUIDUpdatedInCCPhase);
  if (base::Error err = bc::AppendDocumentEnd(out, start)) return std::unexpected(err);
  return out;
}

// No key is required: an empty document decodes to a default entry with empty names. When a key
// occurs twice, the later non-null value replaces the earlier one.
base::Result<std::shared_ptr<UUIDEntry>> UnmarshalUUIDEntry(std::span<const uint8_t> document) {
  bc::Document d(document);
  if (base::Error err = d.Validate()) return std::unexpected(err);
  auto elements = d.Elements();
  if (!elements) return std::unexpected(elements.error());
  auto e = std::make_shared<UUIDEntry>();
  for (const bc::Element& el : *elements) {
    const std::string key = el.Key();
    const bc::Value v = el.Value();
    base::Error err;
    if (key == "_id") {
      err = DecodeUUID(v, e->SrcUUID);
    } else if (key == "dstUUID") {
      err = DecodeUUID(v, e->DstUUID);
    } else if (key == "collation") {
      if (v.type == bc::TypeNull) {
        e->Collation = nullptr;
      } else if (v.type != bc::TypeEmbeddedDocument) {
        err = FieldTypeError(key, v.type);
      } else {
        quarro::bson::D collation;
        err = quarro::bson::Unmarshal(v.data, collation);
        // The pointer is set only after the decode succeeded, and from then on the document is
        // const, as copies that share it need.
        if (!err) e->Collation = std::make_shared<const quarro::bson::D>(std::move(collation));
      }
    } else if (key == "cappedSpec") {
      if (v.type == bc::TypeNull) {
        e->CappedSpec = nullptr;
      } else if (v.type != bc::TypeEmbeddedDocument) {
        err = FieldTypeError(key, v.type);
      } else {
        CappedSpec spec;
        err = DecodeCappedSpec(v.data, spec);
        if (!err) e->CappedSpec = std::make_shared<const CappedSpec>(spec);
      }
    } else if (key == "clustered") {
      err = DecodeBool(key, v, e->Clustered);
    } else if (key == "hasUniqueIndex") {
      err = DecodeBool(key, v, e->HasUniqueIndex);
    } else if (key == "hasTTLIndex") {
      err = DecodeBool(key, v, e->HasTTLIndex);
    } else if (key == "sharded") {
      err = DecodeBool(key, v, e->Sharded);
    } else if (key == "hasDummyShardKeyIndex") {
      err = DecodeBool(key, v, e->HasDummyShardKeyIndex);
    } else if (key == "validationLevel") {
      err = DecodeString(key, v, e->ValidationLevel);
    } else if (key == "prepareConstraintValidationLevel") {
      err = DecodeBool(key, v, e->PrepareConstraintValidationLevel);
    } else if (key == "dbName") {
      err = DecodeString(key, v, e->DbName);
    } else if (key == "srcCollName") {
      err = DecodeString(key, v, e->SrcCollName);
    } else if (key == "dstCollName") {
      err = DecodeString(key, v, e->DstCollName);
    } else if (key == "isDstUUIDUpdatedInCCPhase") {
      err = DecodeBool(key, v, e->IsDstUUIDUpdatedInCCPhase);
    }
    // One check serves all the branches above. The partly filled entry is released on return, so a
    // caller gets a complete entry or an error.
    if (err) return std::unexpected(err);
  }
  return e;
}

}  // namespace tandry::globalstate
