/*
 * Decides whether collection index metadata can be compared at all and, if so, whether two specs
 * match. The guardrail pass walks one side's table and turns the first bad state into an error
 * that wraps one of the sentinels here, so the kind of failure stays separate from the index name
 * and side in the text. The dummy filter and the hashed test work on names and specs alone. The
 * spec comparison may rewrite a copy of the destination before handing both specs to the index
 * library.
 */
#include "verifier/metadatachecks/indexes.h"

#include <optional>

#include "base/format.h"
#include "internal/tandry/util/dummyindex/dummyindex.h"
#include "quarro-go/quarroext/index/index.h"

namespace verifier::metadatachecks {
namespace {

namespace bson = quarro::bson;

// The database manual's page on finding indexes that differ between shards.
constexpr std::string_view kInconsistentIndexesPage =
    "https://www.quarrodb.com/docs/manual/tutorial/manage-indexes/"
    "#find-inconsistent-indexes-across-shards";

}  // namespace

const base::Error errIndexStillBeingBuilt = base::NewSentinel(
    "indexes that are still being built are not supported; please restart the migration after "
    "the index has been fully built");
// kInconsistentIndexesPage is constexpr, so it is ready before this initializer formats it into
// the text.
const base::Error errPartialIndexes = base::NewSentinel(base::Sprintf(
    "indexes that are missing on some shards on a pre-6.0 source are not supported; please "
    "restart the migration after fixing the issue; see %s for more information",
    kInconsistentIndexesPage));
const base::Error errInconsistentIndexes = base::NewSentinel(base::Sprintf(
    "indexes that have inconsistent specs across shards on a pre-6.0 source are not supported; "
    "please restart the migration after fixing the issue; see %s for more information",
    kInconsistentIndexesPage));
const base::Error errDstIndexIsUnique = base::NewSentinel(
    "destination indexes should not be `unique` yet, they should be `prepareUnique`; this may "
    "indicate that the destination cluster received writes during the migration, which are "
    "unsupported");

// An empty table passes with nullptr. The checks run in a fixed order for an index, so one that is
// both unready and missing from shards is reported as still being built.
base::Error enforceIndexGuardrails(const indexTable& table, std::string_view side) {
  for (const auto& [name, entry] : table) {
    if (!entry.Ready) {
      return base::Errorf("index %#q is still being built on the %s: %w", name, side,
                          errIndexStillBeingBuilt);
    }
    if (!entry.MissingFromShards.empty()) {
      return base::Errorf("index %#q is missing from shards on the %s: %v: %w", name, side,
                          entry.MissingFromShards, errPartialIndexes);
    }
    if (!entry.InconsistentOptions.empty()) {
      return base::Errorf("index %#q has inconsistent specs on some shards on the %s: %v: %w", name,
                          side, entry.InconsistentOptions, errInconsistentIndexes);
    }
    // The library's own error is kept and gains just the index name and side, as none of the
    // sentinels above covers a bad version.
    if (base::Error err = quarrogo::quarroext::index::ValidateIndexVersion(entry.Spec)) {
      return base::Wrap(err, base::Sprintf("index %#q on the %s", name, side));
    }
  }
  return nullptr;
}

indexTable filterTandryDummyIndexes(indexTable table) {
  const auto& dummies = tandry::util::dummyindex::AllPossibleDummyIndexNames();
  // Matching is by index name alone; the spec is not looked at.
  std::erase_if(table, [&](const auto& kv) { return dummies.contains(kv.first); });
  return table;
}

bool isHashedIndex(const bson::D& spec) {
  for (const bson::E& el : spec) {
    if (el.Key != "key") continue;
    // As gives a null pointer when the value is not a document, and such a "key" counts as not
    // hashed.
    const bson::D* key = el.Value.As<bson::D>();
    if (key == nullptr) return false;
    for (const bson::E& field : *key) {
      const std::string* text = field.Value.As<std::string>();
      if (text != nullptr && *text == "hashed") return true;
    }
    // The first "key" element decides, so the scan stops here: {a: 1, b: "hashed"} is hashed, {a:
    // 1} is not.
    return false;
  }
  return false;
}

base::Result<bool> areIndexSpecsEqualForVerifier(const shared::ns::Namespace& ns,
                                                 std::string_view index_name, const bson::D& src,
                                                 const bson::D& dst) {
  bool src_unique = false;
  // The presence of the key counts, whatever its value.
  for (const bson::E& el : src) src_unique = src_unique || el.Key == "unique";
  // The destination is copied only when a "prepareUnique" of its must read as "unique".
  std::optional<bson::D> dst_renamed;
  if (src_unique) {
    for (size_t i = 0; i < dst.size(); ++i) {
      // The scan goes on after a rename, so a "unique" that follows a "prepareUnique" is still
      // refused.
      if (dst[i].Key == "unique") {
        return base::Unexpected(
            base::Errorf("destination index %#q for collection %#q is already unique: %w",
                         index_name, ns.String(), errDstIndexIsUnique));
      }
      if (dst[i].Key == "prepareUnique") {
        // Copied once at most. The copy keeps the length and order of dst, so i names the same
        // element in both.
        if (!dst_renamed) dst_renamed = dst;
        (*dst_renamed)[i].Key = "unique";
      }
    }
  }
  const bson::D& dst_spec = dst_renamed ? *dst_renamed : dst;
  auto equal = quarrogo::quarroext::index::AreSpecsEqual(src, dst_spec);
  // The message prints the destination as it was compared, with "unique" where the rename was
  // made.
  if (!equal) {
    return base::Unexpected(base::Wrap(
        equal.error(), base::Sprintf("failed to compare %#q's index %#q (source: %v; "
                                     "destination: %v)",
                                     ns.String(), index_name, src.String(), dst_spec.String())));
  }
  return *equal;
}

}  // namespace verifier::metadatachecks
