// The verifier's telemetry events, sent through the sync's telemetry client: the summary of every
// verification result, one event per index mismatch of the metadata comparison, and the outcome
// of the field-order check. Every field is written, also when zero; the migration properties
// stand at the top level beside them. Plain values: copy and share them freely.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/reflect/type.h"
#include "quarro-driver/bson/document.h"
#include "shared/telemetry/event.h"

namespace verifier::telemetry {

using shared::telemetry::MigrationProperties;

// How many collections an auditor does not verify, by reason; the keys are the field names.
struct SkippedCollStats {
  int64_t NumTTLColls = 0;
  int64_t NumCappedColls = 0;
  int64_t NumCollatedColls = 0;

  friend bool operator==(const SkippedCollStats&, const SkippedCollStats&) = default;
};
TANDRY_DESCRIBED(SkippedCollStats);

// "Verification Summary", sent when a verification result is final.
struct VerificationSummaryEvent final : shared::telemetry::Event, MigrationProperties {
  SkippedCollStats NumCollectionsSkippedOnSrc;
  SkippedCollStats NumCollectionsSkippedOnDst;
  int64_t CollectionMismatchCount = 0;
  int64_t IndexMismatchCount = 0;
  int64_t ShardingMismatchCount = 0;
  int64_t ChecksumMismatchCount = 0;

  std::string Name() const override { return "Verification Summary"; }
  std::shared_ptr<const Event> UpdateMigrationProperties(MigrationProperties p) const override;
  base::reflect::Value Record() const override;
};
TANDRY_DESCRIBED(VerificationSummaryEvent);

// "Index Mismatch", one per index mismatch; the names are redacted by the sender and the
// specifications by RedactIndexSpecOption (absent: null).
struct IndexMismatchEvent final : shared::telemetry::Event, MigrationProperties {
  std::string MismatchType;
  std::string DatabaseName;
  std::string CollectionName;
  std::string IndexName;
  std::optional<quarro::bson::M> SrcIndexSpec;
  std::optional<quarro::bson::M> DstIndexSpec;

  std::string Name() const override { return "Index Mismatch"; }
  std::shared_ptr<const Event> UpdateMigrationProperties(MigrationProperties p) const override;
  base::reflect::Value Record() const override;
};
TANDRY_DESCRIBED(IndexMismatchEvent);

// "Field Order Document Mismatches", the field-order comparer's outcome.
struct FieldOrderMismatchEvent final : shared::telemetry::Event, MigrationProperties {
  int64_t NumDocsCompared = 0;
  int64_t NumDocsCheckedWithMismatchedFieldOrder = 0;

  std::string Name() const override { return "Field Order Document Mismatches"; }
  std::shared_ptr<const Event> UpdateMigrationProperties(MigrationProperties p) const override;
  base::reflect::Value Record() const override;
};
TANDRY_DESCRIBED(FieldOrderMismatchEvent);

}  // namespace verifier::telemetry
