// The `_id` range a filter confines its matches to, read from the filter's conditions on `_id`
// (comparisons and equalities, plain or inside $expr, at the top level or under $and), in the
// order of OrderedKey (key_string.h). The _id index answers such a range in place of a scan.
// Pure functions.

#pragma once

#include <optional>
#include <string>

#include "testcluster/core/value.h"

namespace testcluster {

struct IdRange {
  // OrderedKey bounds; none: unbounded on that side.
  std::optional<std::string> low;
  bool low_inclusive = true;
  std::optional<std::string> high;
  bool high_inclusive = true;
  // The filter says nothing but the range: a document matches exactly when its _id lies in it,
  // so the filter need not be evaluated again.
  bool exact = false;

  // Whether the OrderedKey of an _id lies in the range.
  bool Contains(const std::string& key) const;
  // No key can lie in it.
  bool Empty() const;
};

// The range of filter's matches, or nullopt when the filter puts no bound on _id. A document
// whose _id lies outside the range never matches; one inside matches when `exact`, and otherwise
// needs the filter. REQUIRES: the filter passed ValidateFilter.
std::optional<IdRange> IdRangeOf(const Document& filter);

}  // namespace testcluster
