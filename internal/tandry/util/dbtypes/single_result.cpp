/*
 * Puts a labelled error on each way of reading a one-document reply. The label is built at read
 * time from the fields kept in the object, which is why the helpers receive *this.
 */
#include "internal/tandry/util/dbtypes/single_result.h"

#include "internal/tandry/util/dbtypes/interfaces.h"
#include "internal/tandry/util/dbtypes/labeled_errors.h"

namespace tandry::util::dbtypes {

LabeledError SingleResultWithLabeledError::Err() {
  return newLabeledErrorForSingleResult(singleResult_.Err(), *this);
}

LabeledError SingleResultWithLabeledError::Decode(const base::reflect::Value& target) {
  return newLabeledErrorForSingleResult(singleResult_.Decode(target), *this);
}

std::pair<std::vector<uint8_t>, LabeledError> SingleResultWithLabeledError::Raw() {
  auto [doc, err] = singleResult_.Raw();
  return {std::move(doc), newLabeledErrorForSingleResult(err, *this)};
}

SingleResultWithLabeledError newSingleResultForCollection(
    quarro::SingleResult result, std::shared_ptr<const UnsafeCollection> collection,
    std::string failed_command) {
  // The database handle must be fetched first, since the return statement moves collection away
  // and leaves the pointer null.
  UnsafeDatabasePtr db = collection->UnsafeDatabase();
  return SingleResultWithLabeledError(std::move(db), std::move(collection),
                                      std::move(failed_command), std::move(result), {});
}

}  // namespace tandry::util::dbtypes
