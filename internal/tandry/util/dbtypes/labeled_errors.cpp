/*
 * Builds an error's labels in layers, from the outside of a handle inwards. The client and session
 * makers convert the driver error and put the first labels on it; the database maker calls the
 * client maker, the collection maker calls the database maker, and the single-result maker picks
 * one of those two before adding its command document. A label added in an outer layer therefore
 * reaches all the makers that call it.
 */
#include "internal/tandry/util/dbtypes/labeled_errors.h"

#include <utility>

#include "internal/tandry/util/dbtypes/interfaces.h"
#include "internal/tandry/util/dbtypes/session.h"
#include "internal/tandry/util/dbtypes/single_result.h"

namespace tandry::util::dbtypes {

using shared::labelederror::NewFromDriverCommandError;

LabeledError newLabeledErrorForClient(const base::Error& err, const UnsafeClient& client,
                                      std::string failed_command) {
  LabeledError le = NewFromDriverCommandError(err);
  if (!le) return nullptr;
  // The With calls change le itself: the chain's result is dropped and le is what the caller gets.
  le.WithClientType(client.ClientType()).WithFailedCommand(std::move(failed_command));
  return le;
}

LabeledError newLabeledErrorForSourceSession(const base::Error& err, const SourceSession& session,
                                             std::string failed_command) {
  LabeledError le = NewFromDriverCommandError(err);
  if (!le) return nullptr;
  le.WithClientType(quarrogo::clienttype::Source)
      .WithTransactionIdentifier(session.Identifier())
      .WithFailedCommand(std::move(failed_command));
  return le;
}

LabeledError newLabeledErrorForDestinationSession(const base::Error& err,
                                                  const DestinationSession& session,
                                                  std::string failed_command) {
  LabeledError le = NewFromDriverCommandError(err);
  if (!le) return nullptr;
  le.WithClientType(quarrogo::clienttype::Destination)
      .WithTransactionIdentifier(session.Identifier())
      .WithFailedCommand(std::move(failed_command));
  return le;
}

LabeledError newLabeledErrorForDatabase(const base::Error& err, const UnsafeDatabase& db,
                                        std::string failed_command) {
  LabeledError le = newLabeledErrorForClient(err, *db.UnsafeClient(), std::move(failed_command));
  if (!le) return nullptr;
  le.WithDatabase(db.Name());
  return le;
}

LabeledError newLabeledErrorForCollection(const base::Error& err, const UnsafeCollection& coll,
                                          std::string failed_command) {
  // Without an error, coll and its database are not touched at all.
  if (!err) return nullptr;
  LabeledError le =
      newLabeledErrorForDatabase(err, *coll.UnsafeDatabase(), std::move(failed_command));
  le.WithCollection(coll.Name());
  return le;
}

LabeledError newLabeledErrorForSingleResult(const base::Error& err,
                                            const SingleResultWithLabeledError& result) {
  if (!err) return nullptr;
  // The collection decides the route. With one, the collection maker adds the database name on its
  // way; without one, result.database() is dereferenced instead, so it must be set in that case.
  LabeledError le =
      result.collection() != nullptr
          ? newLabeledErrorForCollection(err, *result.collection(), result.failedCommand())
          : newLabeledErrorForDatabase(err, *result.database(), result.failedCommand());
  le.WithFailedRunCommand(result.failedRunCommand());
  return le;
}

}  // namespace tandry::util::dbtypes
