// The top-level keys of a configuration file that name no flag, each with the flag name nearest
// to it, so that a typo ("logpath" for "logPath") is reported instead of dropped without a word.
// Plain functions over values; safe to call from any thread.
//
//   for (const UnknownKey& k : UnknownKeys(source, flags)) std::cerr << k.Warning() << "\n";

#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "quarro-go/cliapp/flag.h"

namespace quarrogo::cliapp {

class InputSource;

struct UnknownKey {
  std::string key;
  // The flag name nearest to the key; empty when there is no flag at all.
  std::string nearest;

  // `unknown configuration key "logpath" (no such flag; did you mean "logPath"?)`.
  std::string Warning() const;
};

// The edit distance of a and b with ASCII letters compared without case: inserting, deleting or
// replacing one character, or swapping two neighbouring ones, each count one.
size_t EditDistanceIgnoringCase(std::string_view a, std::string_view b);

// The name of the flag nearest to key by EditDistanceIgnoringCase, among the flags help shows (all
// flags when none is shown). A tie goes to the smaller distance with case, then to the flag that
// comes first. Empty when flags is empty.
std::string NearestFlagName(std::string_view key, const std::vector<Flag>& flags);

// The keys of source, in the file's order, that are no flag's name (aliases are not keys).
std::vector<UnknownKey> UnknownKeys(const InputSource& source, const std::vector<Flag>& flags);

}  // namespace quarrogo::cliapp
