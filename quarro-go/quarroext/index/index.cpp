/*
 * Brings index specs, held as ordered documents, into one common form so that they can be
 * compared, and builds aggregation stages that do similar work on the server. The functions that
 * take a D* edit the spec in place. AreSpecsEqual ties them together: on copies of both specs it
 * modernizes the key, normalizes option types, drops the version and then compares. Modernizing
 * reads `v`, so the version must be removed last. The pipeline at the end groups index entries by
 * name and reports how they differ between shards.
 */
#include "quarro-go/quarroext/index/index.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/reflect/any.h"
#include "base/reflect/type.h"
#include "quarro-go/bsonext/equality.h"
#include "quarro-go/bsonext/lookup.h"

namespace quarrogo::quarroext::index {
namespace bson = quarro::bson;
using bson::A;
using bson::D;
using bson::Value;

namespace {

// Held as 64 bits so that it can be compared with an int64 value before any narrowing.
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();

// An Int boxed in an Any is a kind of its own, which As<int32_t> and As<int64_t> do not report, so
// callers ask for it separately. The pointer leads into v and is null if either layer has another
// type.
const base::reflect::Int* NativeInt(const Value& v) {
  const auto* any = v.As<base::reflect::Any>();
  return any == nullptr ? nullptr : any->As<base::reflect::Int>();
}
const float* NativeFloat(const Value& v) {
  const auto* any = v.As<base::reflect::Any>();
  return any == nullptr ? nullptr : any->As<float>();
}

// The floating-point value of a double or a single-precision float.
std::optional<double> FloatOf(const Value& v) {
  if (const double* d = v.As<double>()) return *d;
  if (const float* f = NativeFloat(v)) return static_cast<double>(*f);
  return std::nullopt;
}

// The first top-level element named `name`, or null.
Value* FirstElement(D* spec, std::string_view name) {
  // The pointer leads into the spec, so callers can assign through it and the element keeps its
  // place. It must not be kept across an insertion or removal.
  for (bson::E& e : *spec) {
    if (e.Key == name) return &e.Value;
  }
  return nullptr;
}

// Separates an absent key, which most callers treat as nothing to do, from a lookup that failed
// for another reason.
bool IsNotFound(const base::Error& err) {
  return base::As<bsonext::KeyPathNotFoundError>(err) != nullptr;
}

// Only the two integer kinds fill in version, so a `v` of 2 stored as an int64 or a double is
// refused for its type, before the range test that accepts just 1 and 2.
base::Error CheckVersion(const Value& v) {
  std::optional<int64_t> version;
  if (const int32_t* i = v.As<int32_t>()) version = *i;
  if (const base::reflect::Int* i = NativeInt(v)) version = *i;
  if (!version) {
    return base::Errorf("%w: expected index `v` to be an int or int32; value is a %s",
                        ErrUnexpectedIndexVersion, bsonext::ValueTypeName(v));
  }
  if (*version != 1 && *version != 2) {
    return base::Errorf("%w: index has an unexpected `v` value: %d", ErrUnexpectedIndexVersion,
                        *version);
  }
  return nullptr;
}

// 10^34: a decimal coefficient at or above it is not canonical and reads as zero.
constexpr uint64_t kTenTo34High = 0x1ed09bead87c0ull;
constexpr uint64_t kTenTo34Low = 0x378d8e6400000000ull;

// A zero of any exponent and either sign (non-canonical coefficients read as zero); NaN and the
// infinities are not zero.
bool IsDecimalZero(const bson::Decimal128& d) {
  // This must come first: NaN and the infinities also have both of the bits tested next set, so
  // they would otherwise be taken for a large coefficient and read as zero.
  if (d.IsNaN() || d.IsInf() != 0) return false;
  const auto [high, low] = d.GetBytes();
  if (((high >> 61) & 3) == 3) return true;  // the large-coefficient form is never canonical
  // The coefficient has 113 bits, the low 49 of this half and all 64 of the other; the mask drops
  // the sign and the exponent.
  const uint64_t coeff_high = high & ((uint64_t{1} << 49) - 1);
  // Compares the two halves as one 128-bit number: 10^34 itself reads as zero, while 10^34 - 1 is
  // still a valid coefficient.
  if (coeff_high > kTenTo34High || (coeff_high == kTenTo34High && low >= kTenTo34Low)) return true;
  return coeff_high == 0 && low == 0;
}

// A value a version-1 key pattern may hold that the server reads as ascending 1.
bool IsLegacyKeyValue(const Value& v) {
  // Only the empty string counts; a named index type such as "2dsphere" or "text" has to survive.
  if (const std::string* s = v.As<std::string>()) return s->empty();
  if (const int32_t* i = v.As<int32_t>()) return *i == 0;
  if (const int64_t* i = v.As<int64_t>()) return *i == 0;
  if (const base::reflect::Int* i = NativeInt(v)) return *i == 0;
  // Negative zero compares equal to 0 and counts as well, while 0.5 and -1 keep their values.
  if (auto f = FloatOf(v)) return *f == 0;  // NaN is not zero
  if (const bson::Decimal128* d = v.As<bson::Decimal128>()) return IsDecimalZero(*d);
  return true;  // null, booleans, documents, arrays and every other kind
}

// sparse as a boolean; NaN and doubles beyond the 64-bit range are true, as a conversion to a
// 64-bit integer cannot hold them.
base::Error ConvertSparse(D* spec) {
  Value v;
  base::Error err = bsonext::DLookup(*spec, &v, {std::string("sparse")});
  if (IsNotFound(err)) return nullptr;
  if (err) return base::Errorf("failed to look up and parse `sparse` key from index spec: %w", err);
  bool sparse;
  if (v.As<bool>() != nullptr) {
    // Already the target type, so the element is left alone.
    return nullptr;
  } else if (const int32_t* i = v.As<int32_t>()) {
    sparse = *i != 0;
  } else if (const int64_t* l = v.As<int64_t>()) {
    sparse = *l != 0;
  } else if (const base::reflect::Int* n = NativeInt(v)) {
    sparse = *n != 0;
  } else if (auto f = FloatOf(v)) {
    // 2^63 is the first double past the 64-bit range.
    const bool in_range =
        !std::isnan(*f) && *f > -9223372036854775808.0 && *f < 9223372036854775808.0;
    // The range test must come first, because casting an out-of-range double to int64_t is
    // undefined. Truncation decides the rest: 0.5 becomes 0 and so false, 1.5 becomes 1 and so
    // true. -2^63 itself counts as out of range, with the same answer, true.
    sparse = !in_range || static_cast<int64_t>(*f) != 0;
  } else {
    return base::Errorf("expected `sparse` value to be an integer or a bool; value is a %s",
                        bsonext::ValueTypeName(v));
  }
  *FirstElement(spec, "sparse") = sparse;
  return nullptr;
}

}  // namespace

// Rewrites one numeric option as an int32 in place and does nothing if it is absent. Doubles lose
// their fraction toward zero, so 3600.9 becomes 3600. Values outside the bounds are errors and are
// never clamped, and the spec is not changed when an error is returned.
base::Error convertToInt32(D* spec, std::string_view name, int64_t upper_bound) {
  // Every result must fit in 32 bits, whatever bound a caller passes.
  upper_bound = std::min<int64_t>(upper_bound, std::numeric_limits<int32_t>::max());
  Value v;
  base::Error err = bsonext::DLookup(*spec, &v, {std::string(name)});
  if (IsNotFound(err)) return nullptr;
  if (err)
    return base::Errorf("failed to look up and parse %#q key from index spec: %w", name, err);
  // An int32 stays as it is; upper_bound is applied only to values that need converting.
  if (v.As<int32_t>() != nullptr) return nullptr;
  int32_t converted;
  if (const int64_t* l = v.As<int64_t>()) {
    if (*l > upper_bound) {
      return base::Errorf("%#q value (%d) cannot be greater than %d", name, *l, upper_bound);
    }
    // Keeping only the low 32 bits of a value below the 32-bit range would give another index:
    // a stored expireAfterSeconds of -4294967000 would become 296, a TTL index that deletes
    // within minutes what the source keeps. Such a value is refused instead.
    if (*l < kInt32Min) {
      return base::Errorf("%#q value (%d) cannot be less than %d", name, *l, kInt32Min);
    }
    // Both bounds have been checked, so the low 32 bits carry the whole value: -5 keeps
    // 0xFFFFFFFB, which is -5 again as an int32.
    converted = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*l)));
  } else if (auto f = FloatOf(v)) {
    // NaN and doubles below the 32-bit range have no 32-bit integer to become.
    if (std::isnan(*f)) {
      return base::Errorf("%#q value (%f) cannot be converted to an integer", name, *f);
    }
    // The bound applies before truncation, so 32.5 is refused for a bound of 32 although it would
    // truncate to 32.
    if (*f > static_cast<double>(upper_bound)) {
      return base::Errorf("%#q value (%f) cannot be greater than %d", name, *f, upper_bound);
    }
    if (*f < static_cast<double>(kInt32Min)) {
      return base::Errorf("%#q value (%f) cannot be less than %d", name, *f, kInt32Min);
    }
    // Within [-2^31, bound], so truncation toward zero fits in 32 bits.
    converted = static_cast<int32_t>(std::trunc(*f));
  } else {
    return base::Errorf("expected %#q value to be convertible to an integer; value is a %s", name,
                        bsonext::ValueTypeName(v));
  }
  *FirstElement(spec, name) = converted;
  return nullptr;
}

// Returns whether the spec changed, not whether it is valid. The converters report only errors, so
// the answer comes from comparing with a copy taken first. They run in sequence on the caller's
// spec: if `bits` fails, an already converted expireAfterSeconds stays converted.
base::Result<bool> NormalizeTypesInSpec(D* spec) {
  const D before = *spec;
  if (base::Error err = convertToInt32(spec, "expireAfterSeconds", 2147483647)) {
    return base::Unexpected(err);
  }
  if (base::Error err = convertToInt32(spec, "bits", 32)) return base::Unexpected(err);
  if (base::Error err = ConvertSparse(spec)) return base::Unexpected(err);
  auto same = bsonext::BSONIsEqualIncludingOrder(before, *spec);
  if (!same) return base::Unexpected(same.error());
  return !*same;
}

// A spec without `v` passes here, whereas ModernizeSpec reports the missing key as an error.
base::Error ValidateIndexVersion(const D& spec) {
  Value v;
  base::Error err = bsonext::DLookup(spec, &v, {std::string("v")});
  if (IsNotFound(err)) return nullptr;
  if (err) return base::Errorf("failed to look up `v` from index spec: %w", err);
  return CheckVersion(v);
}

// Rewrites legacy key values of a version-1 spec to 1 and returns whether any were replaced. The
// `v` field itself stays 1.
base::Result<bool> ModernizeSpec(D* spec) {
  Value v;
  if (base::Error err = bsonext::DLookup(*spec, &v, {std::string("v")})) {
    return base::Unexpected(base::Errorf("failed to look up and parse `v` from index spec: %s: %w",
                                         spec->String(), err));
  }
  if (base::Error err = CheckVersion(v)) return base::Unexpected(err);
  const int32_t* v32 = v.As<int32_t>();
  const base::reflect::Int* vn = NativeInt(v);
  // A version-2 spec ends here with its key untouched, since the legacy reading applies to version
  // 1 only.
  if (!((v32 != nullptr && *v32 == 1) || (vn != nullptr && *vn == 1))) return false;

  D* key = nullptr;
  // There is no early exit: each element named "key" must be a document, and the last one is the
  // one rewritten.
  for (bson::E& e : *spec) {
    if (e.Key != "key") continue;
    key = e.Value.As<D>();
    if (key == nullptr) {
      return base::Unexpected(base::Errorf("index key element (%s) is of type %s, not bson.D",
                                           bsonext::ValueString(e.Value),
                                           bsonext::ValueTypeName(e.Value)));
    }
  }
  if (key == nullptr) return false;
  bool changed = false;
  // For example {a: 0, b: -1, c: "", d: "hashed"} becomes {a: 1, b: -1, c: 1, d: "hashed"}.
  for (bson::E& e : *key) {
    if (IsLegacyKeyValue(e.Value)) {
      e.Value = int32_t{1};
      changed = true;
    }
  }
  return changed;
}

base::Error OmitVersionFromIndexSpec(D* spec) {
  auto has = bsonext::DContains(*spec, {std::string("v")});
  if (!has) return has.error();
  if (*has) bsonext::RemoveKeysFromD({"v"}, spec);
  return nullptr;
}

// Both specs must carry a valid `v`, because ModernizeSpec fails without one. The work is done on
// copies, so the caller's specs keep their form.
base::Result<bool> AreSpecsEqual(const D& spec_a, const D& spec_b) {
  D a = spec_a;
  D b = spec_b;
  // With this step a version-1 key {a: 0} equals a version-2 key {a: 1}.
  for (D* s : {&a, &b}) {
    auto changed = ModernizeSpec(s);
    if (!changed) return base::Unexpected(changed.error());
  }
  for (D* s : {&a, &b}) {
    auto changed = NormalizeTypesInSpec(s);
    if (!changed) return base::Unexpected(changed.error());
  }
  for (D* s : {&a, &b}) {
    // Dropped so that a difference in version alone does not make two specs unequal.
    if (base::Error err = OmitVersionFromIndexSpec(s)) return base::Unexpected(err);
  }
  // Options may be listed in any order, so the first comparison ignores it. That is too loose for
  // a compound key, where {a: 1, b: 1} and {b: 1, a: 1} are different indexes, so the loop below
  // compares the order-sensitive fields again.
  auto equal = bsonext::BSONIsEqualIgnoringOrder(a, b);
  if (!equal) {
    return base::Unexpected(base::Errorf("failed to compare index specs (A: %s; B: %s): %w",
                                         a.String(), b.String(), equal.error()));
  }
  if (!*equal) return false;
  for (std::string_view name : {"key", "partialFilterExpression"}) {
    D option_a;
    if (base::Error err = bsonext::DLookup(a, &option_a, {std::string(name)})) {
      // The specs have already matched, so a field absent from A is absent from B too. For the
      // same reason, a field found in A but not in B is treated below as an error and not as a
      // difference.
      if (IsNotFound(err)) continue;
      return base::Unexpected(
          base::Errorf("failed to look up %#q in spec A (%s): %w", name, a.String(), err));
    }
    D option_b;
    if (base::Error err = bsonext::DLookup(b, &option_b, {std::string(name)})) {
      return base::Unexpected(
          base::Errorf("failed to look up %#q in spec B (%s): %w", name, b.String(), err));
    }
    auto same = bsonext::BSONIsEqualIncludingOrder(option_a, option_b);
    if (!same) {
      return base::Unexpected(
          base::Errorf("failed to compare %#q in index specs (A: %s; B: %s): %w", name, a.String(),
                       b.String(), same.error()));
    }
    if (!*same) return false;
  }
  return true;
}

namespace {

// {$cond: {if: {$eq: ["missing", {$type: ref}]}, then: "$$REMOVE", else: {<op>: ref}}}
D NormalizedField(const std::string& ref, const char* op) {
  // $type yields "missing" for an absent field, and $$REMOVE then keeps it absent. Converting it
  // directly would give null, which would look like an option that had been set.
  return D{{"$cond", D{{"if", D{{"$eq", A{"missing", D{{"$type", ref}}}}}},
                       {"then", "$$REMOVE"},
                       {"else", D{{op, ref}}}}}};
}

D SetUnionOrIntersection(const char* op) {
  // Folds the per-shard option lists into one set. The first list is both the seed and the first
  // input, which is harmless because a set combined with itself does not change.
  return D{{"$reduce", D{{"input", "$specs"},
                         {"initialValue", D{{"$arrayElemAt", A{"$specs", int32_t{0}}}}},
                         {"in", D{{op, A{"$$value", "$$this"}}}}}}};
}

}  // namespace

// Converts on the server the same three options that NormalizeTypesInSpec converts here. The
// dotted paths leave the other fields of the spec as they are.
D NormalizeIndexDefinitionsStage(std::string_view field) {
  const std::string f(field);
  return D{{"$set", D{{f + ".sparse", NormalizedField("$" + f + ".sparse", "$toBool")},
                      {f + ".expireAfterSeconds",
                       NormalizedField("$" + f + ".expireAfterSeconds", "$toInt")},
                      {f + ".bits", NormalizedField("$" + f + ".bits", "$toInt")}}}};
}

// Builds stages that turn one entry per index and shard into one document per index name. All
// entries are first gathered into a single group to learn the full list of shards, then unwound,
// cleaned and grouped again by name.
std::vector<D> IndexStatsPipeline(std::optional<std::string> index_name) {
  std::vector<D> stages;
  // An entry without a `building` field counts as ready.
  const D building_missing{{"$eq", A{"missing", D{{"$type", "$building"}}}}};
  const D ready{{"$cond", D{{"if", building_missing}, {"then", true}, {"else", false}}}};
  stages.push_back(D{{"$set", D{{"ready", ready}}}});
  // The constant _id puts every entry into one group, so allShards also lists shards that lack a
  // given index.
  stages.push_back(D{{"$group", D{{"_id", "null"},
                                  {"catalogEntry", D{{"$push", "$$ROOT"}}},
                                  {"allShards", D{{"$addToSet", "$shard"}}}}}});
  stages.push_back(D{{"$unwind", D{{"path", "$catalogEntry"}}}});
  // Removed before the specs are compared, so that these two fields are not reported as
  // inconsistencies.
  stages.push_back(D{{"$unset", A{"catalogEntry.spec.ns", "catalogEntry.spec.background"}}});
  // This has to precede the grouping: the set operators compare values, so a sparse of 1 on one
  // shard and true on another would otherwise be reported as a difference.
  stages.push_back(NormalizeIndexDefinitionsStage("catalogEntry.spec"));
  stages.push_back(
      D{{"$group", D{{"_id", "$catalogEntry.name"},
                     {"shards", D{{"$push", "$catalogEntry.shard"}}},
                     {"specs", D{{"$push", D{{"$objectToArray",
                                              D{{"$ifNull", A{"$catalogEntry.spec", D{}}}}}}}}},
                     {"allShards", D{{"$first", "$allShards"}}},
                     {"shardReadyStatuses", D{{"$push", "$catalogEntry.ready"}}}}}});
  // The filter comes after the shard list is gathered. Placed first, it would reduce allShards to
  // the shards that hold the index, and missingFromShards would be empty.
  if (index_name) stages.push_back(D{{"$match", D{{"_id", *index_name}}}});
  // Options in the union but not in the intersection are inconsistent: if shard s0 has sparse:
  // true and s1 lacks it, the result is the one pair for sparse. With shards s0, s1 and s2 in
  // allShards and the index on the first two, missingFromShards is [s2]. The reported spec is just
  // the first one collected, so read it together with inconsistentOptions.
  stages.push_back(D{
      {"$project", D{{"ready", D{{"$allElementsTrue", "$shardReadyStatuses"}}},
                     {"numShards", D{{"$size", "$allShards"}}},
                     {"missingFromShards", D{{"$setDifference", A{"$allShards", "$shards"}}}},
                     {"spec", D{{"$arrayToObject", D{{"$arrayElemAt", A{"$specs", int32_t{0}}}}}}},
                     {"inconsistentOptions",
                      D{{"$setDifference", A{SetUnionOrIntersection("$setUnion"),
                                             SetUnionOrIntersection("$setIntersection")}}}}}}});
  return stages;
}

}  // namespace quarrogo::quarroext::index
