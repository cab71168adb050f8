#include "shared/collectionnames/collectionnames.h"

#include <cctype>
#include <cstdint>

#include "base/format.h"
#include "base/panic.h"
#include "quarro-driver/bson/value.h"

namespace shared::collectionnames {

namespace bson = quarro::bson;

namespace {

void RequireFieldReference(std::string_view ref) {
  if (!ref.starts_with('$')) {
    base::Panic(base::Sprintf("string field reference %#q must start with $", ref));
  }
}

// {$eq: [0, {$indexOfCP: [ref, prefix, 0, 1]}]}: the search may only begin before code point 1,
// so it finds prefix only at the start of the text.
bson::D StartsWith(std::string_view ref, std::string_view prefix) {
  return bson::D{{"$eq", bson::A{int32_t{0}, bson::D{{"$indexOfCP",
                                                      bson::A{std::string(ref), std::string(prefix),
                                                              int32_t{0}, int32_t{1}}}}}}};
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Whether text starts with a canonical UUID.
bool StartsWithUUID(std::string_view text) {
  static constexpr int kGroups[] = {8, 4, 4, 4, 12};
  size_t at = 0;
  for (int g = 0; g < 5; ++g) {
    if (g > 0) {
      if (at >= text.size() || text[at] != '-') return false;
      ++at;
    }
    for (int i = 0; i < kGroups[g]; ++i, ++at) {
      if (at >= text.size() || !IsHex(text[at])) return false;
    }
  }
  return true;
}

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

bool PrefixAndUUID(std::string_view rest) {
  return rest.starts_with(kTempCollPrefix) && StartsWithUUID(rest.substr(kTempCollPrefix.size()));
}

}  // namespace

const std::vector<std::string>& ExcludedSystemDBList() {
  static const std::vector<std::string> list = {"__qdb_internal_tandry", "admin", "local",
                                                "config"};
  return list;
}

bson::D IsAllowedUserDBNameAgg(std::string_view ref) {
  RequireFieldReference(ref);
  bson::A excluded;
  for (const std::string& db : ExcludedSystemDBList()) excluded.emplace_back(db);
  return bson::D{
      {"$not",
       bson::D{{"$or", bson::A{bson::D{{"$in", bson::A{std::string(ref), std::move(excluded)}}},
                               StartsWith(ref, "__qdb_internal_tandry_verifier"),
                               StartsWith(ref, "__qdb_internal")}}}}};
}

bson::D IsAllowedUserCollectionNameAgg(std::string_view ref) {
  RequireFieldReference(ref);
  return bson::D{{"$not", StartsWith(ref, "system.")}};
}

bool IsTempCollName(std::string_view name) {
  if (PrefixAndUUID(name)) return true;
  // One plain database prefix: a run of word characters and the first dot after it. A second
  // segment ("a.b.") is not a database prefix.
  size_t i = 0;
  while (i < name.size() && IsWordChar(name[i])) ++i;
  if (i == 0 || i >= name.size() || name[i] != '.') return false;
  return PrefixAndUUID(name.substr(i + 1));
}

}  // namespace shared::collectionnames
