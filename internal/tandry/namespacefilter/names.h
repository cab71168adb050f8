// RegexOrString: one key or member of a namespace filter's tables, either an exact name
// (StringName) or a pattern with its options (RegexName), and the query fragments each kind gives.
// Two names are equal when they are of the same kind with equal fields. An immutable value.
//
//   RegexOrString db = RegexOrString::Regex("^sales", "i");
//   bson::D m = db.CreateBSONForMatchStage("db");
//   // {$expr: {$regexMatch: {input: "$db", regex: /^sales/i}}}

#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/value.h"

namespace tandry::namespacefilter {

struct StringName {
  std::string Name;
  friend bool operator==(const StringName&, const StringName&) = default;
};

struct RegexName {
  std::string Pattern;
  std::string Options;
  friend bool operator==(const RegexName&, const RegexName&) = default;
};

class RegexOrString {
 public:
  static RegexOrString String(std::string name) {
    return RegexOrString(StringName{std::move(name)});
  }
  static RegexOrString Regex(std::string pattern, std::string options) {
    return RegexOrString(RegexName{std::move(pattern), std::move(options)});
  }

  bool IsRegex() const { return std::holds_alternative<RegexName>(v_); }
  // REQUIRES: the matching kind.
  const StringName& AsString() const { return std::get<StringName>(v_); }
  const RegexName& AsRegex() const { return std::get<RegexName>(v_); }

  // Excludes a change event on the collection unless it renames it to a name that does not match:
  // {$or: [{$and: [{operationDescription.to.coll: null}, <ns.coll matches>]},
  //        {$and: [<ns.coll matches>, <operationDescription.to.coll matches>]}]}
  quarro::bson::D CreateBSONForExcludedCollectionsCEAMatchStage() const;
  // Lets a change event through when its collection or its rename target matches:
  // {$or: [<ns.coll matches>, <operationDescription.to.coll matches>]}
  quarro::bson::D CreateBSONForIncludedCollectionsCEAMatchStage() const;
  // {field: N}, or {$expr: {$regexMatch: {input: "$" field, regex: R}}}.
  quarro::bson::D CreateBSONForMatchStage(std::string_view field) const;
  // The aggregation form over the expression e (a field path or a literal text), used unchanged:
  // {$eq: [e, {$literal: N}]}, or {$regexMatch: {input: e, regex: R}}.
  quarro::bson::D CreateDatabaseAndCollectionCheckEqualityBSON(std::string_view e) const;
  // The persisted name array: [N], or [P, O].
  quarro::bson::A CreateMarshalArray() const;

  // A text that identifies the name: two names are equal exactly when their keys are. For the
  // tables' hash indexes.
  std::string Key() const {
    if (const auto* s = std::get_if<StringName>(&v_)) return "s" + s->Name;
    const RegexName& r = std::get<RegexName>(v_);
    return "r" + std::to_string(r.Pattern.size()) + ":" + r.Pattern + r.Options;
  }

  // "name" or "/pattern/options", for messages and test traces.
  std::string DebugString() const;

  friend bool operator==(const RegexOrString&, const RegexOrString&) = default;

 private:
  explicit RegexOrString(std::variant<StringName, RegexName> v) : v_(std::move(v)) {}
  quarro::bson::Value RegexValue() const;

  std::variant<StringName, RegexName> v_;
};

}  // namespace tandry::namespacefilter
