/*
 * Derives a side's counterpart and short form, with a defined result for texts that name neither
 * side.
 */
#include "quarro-go/clienttype/client_type.h"

namespace quarrogo::clienttype {

ClientType ClientType::OppositeClientType() const { return IsSource() ? Destination : Source; }

std::string ClientType::ShortString() const {
  if (IsSource()) return "src";
  if (IsDestination()) return "dst";
  return text_;
}

}  // namespace quarrogo::clienttype
