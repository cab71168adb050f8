/*
 * Turns the raw reply of a failed index conversion into groups of id texts, and those groups into
 * one readable sentence. DecodeConflictGroups walks the reply from "violations" to each group to
 * its "ids", passing each id through IdText, and stops at the first value it cannot read, so a
 * caller gets either the full list or an error. ConflictSummary then works on the decoded strings
 * alone and needs no reply bytes.
 */
#include "shared/logger/document_conflicts.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/format.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"

namespace shared::logger {
namespace {

namespace bsoncore = quarro::bsoncore;

// Caps both the groups and the ids per group. ConflictSummary's sentences spell out "10" as
// literal text, so a change here must be made there too.
constexpr std::size_t kShown = 10;

base::Error WrongType(std::string_view what, bsoncore::Type type) {
  return base::New(fmt::format("cannot decode {} into {}", bsoncore::String(type), what));
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ", ";
    out += parts[i];
  }
  return out;
}

}  // namespace

base::Result<std::vector<ConflictGroup>> DecodeConflictGroups(std::span<const uint8_t> reply) {
  const bsoncore::Document doc(reply);
  if (base::Error err = doc.Validate()) return base::Unexpected(err);
  base::Result<bsoncore::Value> violations = doc.LookupErr("violations");
  if (!violations) return base::Unexpected(violations.error());
  std::optional<bsoncore::Array> list = violations->ArrayOK();
  if (!list) return base::Unexpected(WrongType("a list of conflict groups", violations->type));
  base::Result<std::vector<bsoncore::Value>> entries = list->Values();
  if (!entries) return base::Unexpected(entries.error());

  std::vector<ConflictGroup> groups;
  groups.reserve(entries->size());
  for (const bsoncore::Value& entry : *entries) {
    std::optional<bsoncore::Document> group_doc = entry.DocumentOK();
    if (!group_doc) return base::Unexpected(WrongType("a conflict group", entry.type));
    // Each nested document is validated on its own before its fields are looked up; one malformed
    // group fails the whole decode.
    if (base::Error err = group_doc->Validate()) return base::Unexpected(err);
    ConflictGroup group;
    base::Result<bsoncore::Value> ids = group_doc->LookupErr("ids");
    // A group whose "ids" lookup fails is kept with an empty list, so it still counts in the total
    // and prints as "[]". An "ids" value that is present but not an array is an error.
    if (ids) {
      std::optional<bsoncore::Array> id_list = ids->ArrayOK();
      if (!id_list) return base::Unexpected(WrongType("a list of ids", ids->type));
      base::Result<std::vector<bsoncore::Value>> values = id_list->Values();
      if (!values) return base::Unexpected(values.error());
      for (const bsoncore::Value& id : *values) group.ids.push_back(IdText(id));
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

std::string IdText(const bsoncore::Value& v) {
  if (v.type == bsoncore::TypeObjectID) {
    if (auto oid = v.ObjectIDOK()) return "ObjectID(\"" + base::HexEncode(*oid) + "\")";
  } else if (v.type == bsoncore::TypeString) {
    if (auto s = v.StringValueOK()) return *s;
  } else if (v.type == bsoncore::TypeInt32) {
    if (auto i = v.Int32OK()) return std::to_string(*i);
  } else if (v.type == bsoncore::TypeInt64) {
    if (auto i = v.Int64OK()) return std::to_string(*i);
  } else if (v.type == bsoncore::TypeDouble) {
    if (auto d = v.DoubleOK()) return base::Sprintf("%v", *d);
  } else if (v.type == bsoncore::TypeBoolean) {
    if (auto b = v.BooleanOK()) return *b ? "true" : "false";
  }
  // Reached for types not handled above, and also when a typed accessor yields nothing.
  return v.String();
}

std::string ConflictSummary(const std::vector<ConflictGroup>& groups, bool with_ids) {
  std::string text = fmt::format("There are {} total groups of conflicts.", groups.size());
  if (!with_ids) return text;
  // With exactly 10 groups this picks the longer wording, while the tail entry below needs more
  // than 10 and is not added.
  text += groups.size() >= kShown ? " The first 10 conflicts in each of the first 10 groups are: "
                                  : " The first 10 conflicts in each group are: ";
  std::vector<std::string> entries;
  for (std::size_t g = 0; g < groups.size() && g < kShown; ++g) {
    const std::vector<std::string>& ids = groups[g].ids;
    std::vector<std::string> shown(ids.begin(), ids.begin() + std::min(ids.size(), kShown));
    // For 12 ids, the first 10 are followed by "... and 2 more _id values" as an eleventh entry
    // inside the same brackets.
    if (ids.size() > kShown) {
      shown.push_back(fmt::format("... and {} more _id values", ids.size() - kShown));
    }
    entries.push_back("[" + Join(shown) + "]");
  }
  if (groups.size() > kShown) {
    entries.push_back(fmt::format("... and {} more conflicting groups", groups.size() - kShown));
  }
  return text + "[" + Join(entries) + "]";
}

}  // namespace shared::logger
