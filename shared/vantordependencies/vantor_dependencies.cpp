#include "shared/vantordependencies/vantor_dependencies.h"

#include "base/format.h"

namespace shared::vantordependencies {

std::string ClusterModifiedPostResultErrStr(const quarrogo::clienttype::ClientType& role,
                                            const quarro::bson::Timestamp& ts) {
  // Callers match on this text, so the timestamp keeps the record form with field names rather
  // than the (T, I) form the timestamp prints elsewhere.
  return base::Sprintf("the %s cluster was modified after Tandry final verification began at ",
                       role.String()) +
         base::Sprintf("{T:%d I:%d}", ts.T, ts.I);
}

}  // namespace shared::vantordependencies
