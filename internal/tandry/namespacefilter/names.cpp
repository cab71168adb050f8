/*
 * Turns one name or pattern into the query fragments and the stored array that the namespace
 * filter is made of. Each method branches on IsRegex: a plain name becomes a direct comparison, a
 * pattern becomes a $regexMatch over the same field. The change event forms look at both the
 * collection and its rename target, and the other query forms at a single field or expression.
 */
#include "internal/tandry/namespacefilter/names.h"

#include "quarro-driver/bson/primitive.h"

namespace tandry::namespacefilter {

namespace bson = quarro::bson;

namespace {

// $regexMatch is an aggregation operator, so a match stage needs it inside $expr. The input must
// carry its leading "$" to be read as a field path.
bson::D RegexMatch(std::string input, bson::Value regex) {
  return bson::D{{"$expr", bson::D{{"$regexMatch", bson::D{{"input", std::move(input)},
                                                           {"regex", std::move(regex)}}}}}};
}

}  // namespace

// Requires a pattern: on a plain name AsRegex throws std::bad_variant_access.
bson::Value RegexOrString::RegexValue() const {
  const RegexName& r = AsRegex();
  return bson::Value(bson::Regex{r.Pattern, r.Options});
}

bson::D RegexOrString::CreateBSONForExcludedCollectionsCEAMatchStage() const {
  bson::D source, target;
  if (IsRegex()) {
    source = RegexMatch("$ns.coll", RegexValue());
    target = RegexMatch("$operationDescription.to.coll", RegexValue());
  } else {
    source = bson::D{{"ns.coll", AsString().Name}};
    target = bson::D{{"operationDescription.to.coll", AsString().Name}};
  }
  // Comparing with null also matches a missing field, which covers events that are not renames.
  bson::D no_target{{"operationDescription.to.coll", bson::Null{}}};
  // For the name a, an insert into a matches the first branch and a rename from a to b matches
  // neither. The source is used twice, so it is copied, not moved.
  return bson::D{{"$or", bson::A{bson::D{{"$and", bson::A{std::move(no_target), source}}},
                                 bson::D{{"$and", bson::A{source, std::move(target)}}}}}};
}

bson::D RegexOrString::CreateBSONForIncludedCollectionsCEAMatchStage() const {
  if (IsRegex()) {
    return bson::D{{"$or", bson::A{RegexMatch("$ns.coll", RegexValue()),
                                   RegexMatch("$operationDescription.to.coll", RegexValue())}}};
  }
  return bson::D{{"$or", bson::A{bson::D{{"ns.coll", AsString().Name}},
                                 bson::D{{"operationDescription.to.coll", AsString().Name}}}}};
}

bson::D RegexOrString::CreateBSONForMatchStage(std::string_view field) const {
  if (IsRegex()) return RegexMatch("$" + std::string(field), RegexValue());
  return bson::D{{std::string(field), AsString().Name}};
}

bson::D RegexOrString::CreateDatabaseAndCollectionCheckEqualityBSON(std::string_view e) const {
  if (IsRegex()) {
    return bson::D{{"$regexMatch", bson::D{{"input", std::string(e)}, {"regex", RegexValue()}}}};
  }
  // $literal keeps a name that starts with "$" from being read as a field path.
  return bson::D{{"$eq", bson::A{std::string(e), bson::D{{"$literal", AsString().Name}}}}};
}

bson::A RegexOrString::CreateMarshalArray() const {
  if (IsRegex()) return bson::A{AsRegex().Pattern, AsRegex().Options};
  return bson::A{AsString().Name};
}

std::string RegexOrString::DebugString() const {
  if (IsRegex()) return "/" + AsRegex().Pattern + "/" + AsRegex().Options;
  return AsString().Name;
}

}  // namespace tandry::namespacefilter
