// The filter specs of the identifier sampler: the pieces its `_id` range is cut into along the
// BSON type brackets, each sent as a command of its own. A range spec compares `_id` with
// $gt/$lt (which match within one bracket); a type spec takes every `_id` of the listed types.
// createSamplingFilterSpecs plans the specs strictly between two bounds, in ascending order.
// Values; safe to share once built.

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/raw.h"

namespace tandry::util::sample {

class filterSpec {
 public:
  virtual ~filterSpec() = default;
  // The $match filter of the spec.
  virtual quarro::bson::D buildFilter() const = 0;
};

// {_id: {$gt: lower, $lt: upper}}, each condition only when its bound is present.
class rangeFilterSpec final : public filterSpec {
 public:
  rangeFilterSpec(std::optional<quarro::bson::RawValue> lower,
                  std::optional<quarro::bson::RawValue> upper)
      : lower_(std::move(lower)), upper_(std::move(upper)) {}
  quarro::bson::D buildFilter() const override;

 private:
  std::optional<quarro::bson::RawValue> lower_;
  std::optional<quarro::bson::RawValue> upper_;
};

// {_id: {$type: [<type names>]}}.
class typeFilterSpec final : public filterSpec {
 public:
  explicit typeFilterSpec(std::vector<std::string> bson_types)
      : bsonTypes_(std::move(bson_types)) {}
  quarro::bson::D buildFilter() const override;

 private:
  std::vector<std::string> bsonTypes_;
};

using FilterSpecs = std::vector<std::shared_ptr<const filterSpec>>;

// The specs for the `_id` values strictly between lower and upper: MinKey to MaxKey is one range;
// bounds in one bracket or in neighbouring brackets are one range; otherwise a range above lower
// (unless it is MinKey), one type spec per bracket between them (none for null alone), and a range
// below upper (unless it is MaxKey). A bound of a type outside the sort order (array, regular
// expression, undefined) cannot be planned.
[[nodiscard]] base::Result<FilterSpecs> createSamplingFilterSpecs(
    const quarro::bson::RawValue& lower, const quarro::bson::RawValue& upper);

}  // namespace tandry::util::sample
