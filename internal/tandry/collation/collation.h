// Collations on the destination side: the refusal of collections with a non-default collation on
// a sharded source, and CollationTranslation, which has the destination server turn document
// identifiers into collation key strings (one aggregation per call for any number of
// identifiers). The CRUD applier keys documents of collections with a collation by them, the
// last-write-state store keys documents with the simple collation. A CollationTranslation keeps no
// state between calls; any number of tasks may call Translate at once.
//
//   CollationTranslation t(settings, dst);
//   auto [keys, err] = t.Translate(ctx, {IndexKeyStringSpec{id, std::nullopt}});

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/topologyutil/topologyutil.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/raw.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::collation {

using shared::labelederror::LabeledError;

// "namespace `db.c` uses a non-default collation ([{locale fr}]), which tandry cannot migrate
// reliably from sharded clusters; try excluding this namespace".
class SpecialCollationFromShardedError final : public base::ErrorImpl {
 public:
  SpecialCollationFromShardedError(std::string ns, quarro::bson::Raw collation)
      : Namespace(std::move(ns)), Collation(std::move(collation)) {}
  std::string Message() const override;
  std::string_view TypeName() const override {
    return "collation.SpecialCollationFromShardedError";
  }

  const std::string Namespace;
  const quarro::bson::Raw Collation;
};

// A collection (not a view) with a collation fails on a sharded source with
// nonTransientError and unsupportedCollectionTypeError.
[[nodiscard]] LabeledError ForbidShardedSpecialCollation(const tdcontext::C& ctx,
                                                         const retry::Settings& settings,
                                                         util::topologyutil::NodeTypeCache* cache,
                                                         const std::string& ns,
                                                         const quarro::bson::Raw& options);

// One identifier to translate: {input: <id>, collation: <collation>} (no collation: the simple
// one).
struct IndexKeyStringSpec {
  quarro::bson::Value Input;
  std::optional<quarro::bson::D> Collation;

  quarro::bson::D ToDocument() const;
};

namespace internal_collation {
// "need <inputs> translated key strings but got <results>" unless the two agree.
LabeledError CheckKeyCount(size_t inputs, size_t results);
}  // namespace internal_collation

class CollationTranslation {
 public:
  CollationTranslation(retry::Settings settings,
                       std::shared_ptr<const util::dbtypes::DestinationClient> dst)
      : settings_(std::move(settings)), dst_(std::move(dst)) {}

  // The key string of each input, in input order; no input calls no server. Each value shares
  // the buffer of the reply it came in.
  [[nodiscard]] std::pair<std::vector<quarro::bson::RawValue>, LabeledError> Translate(
      const tdcontext::C& ctx, const std::vector<IndexKeyStringSpec>& inputs) const;

 private:
  const retry::Settings settings_;
  const std::shared_ptr<const util::dbtypes::DestinationClient> dst_;
};

}  // namespace tandry::collation
