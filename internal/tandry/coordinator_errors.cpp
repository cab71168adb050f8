#include "internal/tandry/coordinator_errors.h"

namespace tandry {

std::string InvalidInputError::Message() const {
  std::string joined;
  for (size_t i = 0; i < ExpectedValues.size(); ++i) {
    if (i > 0) joined += " or ";
    joined += ExpectedValues[i];
  }
  const char* verb = ExpectedValues.size() == 1 ? "must be " : "must be one of ";
  return "the identifier '" + Identifier + "' " + verb + joined;
}

}  // namespace tandry
