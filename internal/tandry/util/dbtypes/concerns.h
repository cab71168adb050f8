// The concern each server command takes when it is sent outside a session: a read concern, a
// write concern, or neither. The table is filled once when the program starts and only read
// afterwards, so any number of threads may look names up at once.
//
//   const ConcernType* c = LookupConcern("find");   // ConcernType::kRead
//   LookupConcern("count");                          // nullptr: not in the table

#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tandry::util::dbtypes {

// The texts "read", "write" and "no".
enum class ConcernType { kRead, kWrite, kNo };

std::string_view ConcernTypeText(ConcernType c);

// A hash that takes views, so a lookup does not build a string.
struct ConcernMapHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using ConcernMap = std::unordered_map<std::string, ConcernType, ConcernMapHash, std::equal_to<>>;

// Command name (matched exactly, case included) to its concern.
const ConcernMap& commandToConcernMap();

// The concern of name, or null when the table does not hold it. One hash lookup.
const ConcernType* LookupConcern(std::string_view name);

}  // namespace tandry::util::dbtypes
