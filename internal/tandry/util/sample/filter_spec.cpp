/*
 * Turns a pair of `_id` bounds into the query filters that the sampler sends.
 * createSamplingFilterSpecs intersects the types sorted after the lower bound with those sorted
 * before the upper one and builds the specs from what remains. Each spec renders its own filter
 * when buildFilter is called. The sampler runs the specs front to back, so the order of the list
 * is also the order of the sampled values.
 */
#include "internal/tandry/util/sample/filter_spec.h"

#include <algorithm>

#include "quarro-go/bsonext/type_brackets.h"

namespace tandry::util::sample {

namespace bson = quarro::bson;
namespace bsoncore = quarro::bsoncore;
using quarrogo::bsonext::Type;

// The planner below passes at least one bound in every spec it makes, so cond never ends up empty
// there.
bson::D rangeFilterSpec::buildFilter() const {
  bson::D cond;
  if (lower_) cond.push_back({"$gt", bson::Value::Of(*lower_)});
  if (upper_) cond.push_back({"$lt", bson::Value::Of(*upper_)});
  return bson::D{{"_id", std::move(cond)}};
}

bson::D typeFilterSpec::buildFilter() const {
  bson::A names;
  for (const std::string& t : bsonTypes_) names.push_back(t);
  return bson::D{{"_id", bson::D{{"$type", std::move(names)}}}};
}

base::Result<FilterSpecs> createSamplingFilterSpecs(const bson::RawValue& lower,
                                                    const bson::RawValue& upper) {
  FilterSpecs specs;
  if (lower.Type() == bsoncore::TypeMinKey && upper.Type() == bsoncore::TypeMaxKey) {
    specs.push_back(std::make_shared<rangeFilterSpec>(lower, upper));
    return specs;
  }
  auto low = quarrogo::bsonext::GetTypeBracketExcludedBSONTypes(bson::Value::Of(lower));
  if (!low) return base::Unexpected(low.error());
  auto high = quarrogo::bsonext::GetTypeBracketExcludedBSONTypes(bson::Value::Of(upper));
  if (!high) return base::Unexpected(high.error());
  // After lower's bracket and before upper's, in the sort order's sequence.
  const std::vector<Type>& after_lower = low->second;
  const std::vector<Type>& before_upper = high->first;
  std::vector<Type> between;
  // Walking after_lower keeps the sort order. For the int 5 and an ObjectId, the types in both
  // lists are string, symbol, object and binData, which become three type specs.
  for (Type t : after_lower) {
    if (std::find(before_upper.begin(), before_upper.end(), t) != before_upper.end()) {
      between.push_back(t);
    }
  }
  if (between.empty()) {
    specs.push_back(std::make_shared<rangeFilterSpec>(lower, upper));
    return specs;
  }
  if (lower.Type() != bsoncore::TypeMinKey) {
    specs.push_back(std::make_shared<rangeFilterSpec>(lower, std::nullopt));
  }
  for (std::vector<std::string>& group : quarrogo::bsonext::GroupByTypeBrackets(between)) {
    // Null has one value, which cannot split anything.
    if (group.size() == 1 && group[0] == "null") continue;
    specs.push_back(std::make_shared<typeFilterSpec>(std::move(group)));
  }
  // The list is never empty on success: if lower is MinKey, upper is not MaxKey here, because that
  // pair returned at the top. runNextSamplingFilterAndStoreCursor depends on this.
  if (upper.Type() != bsoncore::TypeMaxKey) {
    specs.push_back(std::make_shared<rangeFilterSpec>(std::nullopt, upper));
  }
  return specs;
}

}  // namespace tandry::util::sample
