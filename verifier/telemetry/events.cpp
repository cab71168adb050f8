/*
 * Describes the telemetry records field by field, pairing each C++ member with its JSON key, and
 * implements the two virtual methods the events share. Record hands out the event as a reflected
 * value, which ties it to the description given here, and UpdateMigrationProperties produces an
 * event carrying other migration properties. Both methods are const and leave the event they are
 * called on unchanged, so a caller has to go on with the returned pointer.
 */
#include "verifier/telemetry/events.h"

#include <utility>

#include "base/reflect/describe.h"

namespace verifier::telemetry {

using shared::telemetry::WithMigrationProperties;

// The keys here are spelled like the members, unlike the snake_case keys of the events below.
// VerificationSummaryEvent holds this record twice, so the same three keys occur under
// num_collections_skipped_on_src and num_collections_skipped_on_dst.
TANDRY_DEFINE_RECORD(SkippedCollStats, "telemetry.SkippedCollStats",
                     TANDRY_FIELD(NumTTLColls, "json:\"NumTTLColls\""),
                     TANDRY_FIELD(NumCappedColls, "json:\"NumCappedColls\""),
                     TANDRY_FIELD(NumCollatedColls, "json:\"NumCollatedColls\""))

TANDRY_DEFINE_RECORD(VerificationSummaryEvent, "telemetry.VerificationSummaryEvent",
                     TANDRY_EMBED(MigrationProperties, "MigrationProperties", ""),
                     TANDRY_FIELD(NumCollectionsSkippedOnSrc,
                                  "json:\"num_collections_skipped_on_src\""),
                     TANDRY_FIELD(NumCollectionsSkippedOnDst,
                                  "json:\"num_collections_skipped_on_dst\""),
                     TANDRY_FIELD(CollectionMismatchCount, "json:\"collection_mismatch_count\""),
                     TANDRY_FIELD(IndexMismatchCount, "json:\"index_mismatch_count\""),
                     TANDRY_FIELD(ShardingMismatchCount, "json:\"sharding_mismatch_count\""),
                     TANDRY_FIELD(ChecksumMismatchCount, "json:\"checksum_mismatch_count\""))

TANDRY_DEFINE_RECORD(IndexMismatchEvent, "telemetry.IndexMismatchEvent",
                     TANDRY_EMBED(MigrationProperties, "MigrationProperties", ""),
                     TANDRY_FIELD(MismatchType, "json:\"mismatch_type\""),
                     TANDRY_FIELD(DatabaseName, "json:\"database_name\""),
                     TANDRY_FIELD(CollectionName, "json:\"collection_name\""),
                     TANDRY_FIELD(IndexName, "json:\"index_name\""),
                     TANDRY_FIELD(SrcIndexSpec, "json:\"src_index_spec\""),
                     TANDRY_FIELD(DstIndexSpec, "json:\"dst_index_spec\""))

TANDRY_DEFINE_RECORD(FieldOrderMismatchEvent, "telemetry.FieldOrderMismatchEvent",
                     TANDRY_EMBED(MigrationProperties, "MigrationProperties", ""),
                     TANDRY_FIELD(NumDocsCompared, "json:\"num_docs_compared\""),
                     TANDRY_FIELD(NumDocsCheckedWithMismatchedFieldOrder,
                                  "json:\"num_docs_checked_with_mismatched_field_order\""))

std::shared_ptr<const shared::telemetry::Event> VerificationSummaryEvent::UpdateMigrationProperties(
    MigrationProperties p) const {
  // p is this method's own copy, so it can be moved on.
  return WithMigrationProperties(*this, std::move(p));
}
base::reflect::Value VerificationSummaryEvent::Record() const {
  // Each event class needs its own override: *this has the static type VerificationSummaryEvent
  // only here, while in the base class it would be a plain Event without these fields.
  return base::reflect::Value::OfConst(*this);
}

std::shared_ptr<const shared::telemetry::Event> IndexMismatchEvent::UpdateMigrationProperties(
    MigrationProperties p) const {
  return WithMigrationProperties(*this, std::move(p));
}
base::reflect::Value IndexMismatchEvent::Record() const {
  return base::reflect::Value::OfConst(*this);
}

std::shared_ptr<const shared::telemetry::Event> FieldOrderMismatchEvent::UpdateMigrationProperties(
    MigrationProperties p) const {
  return WithMigrationProperties(*this, std::move(p));
}
base::reflect::Value FieldOrderMismatchEvent::Record() const {
  return base::reflect::Value::OfConst(*this);
}

}  // namespace verifier::telemetry
