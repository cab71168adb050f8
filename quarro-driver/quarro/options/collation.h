// Collation: the language rules a command compares texts by. Option records hold it by reference
// (std::shared_ptr<const Collation>), so a caller that keeps a mutable pointer may still change it
// until the command is built. A plain value; concurrent reads are safe.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarro::options {

struct Collation {
  std::string Locale{};
  bool CaseLevel = false;
  std::string CaseFirst{};
  int64_t Strength = 0;
  bool NumericOrdering = false;
  std::string Alternate{};
  std::string MaxVariable{};
  bool Normalization = false;
  bool Backwards = false;

  // The collation document. Each field is written only when set (non-empty text, non-zero number,
  // true flag), in field order, with the keys locale, caseLevel, caseFirst, strength (an int32,
  // the low 32 bits of Strength), numericOrdering, alternate, maxVariable, normalization,
  // backwards. Nothing set gives the empty document (5 bytes).
  std::vector<uint8_t> ToDocument() const;

  friend bool operator==(const Collation&, const Collation&) = default;
};

}  // namespace quarro::options
