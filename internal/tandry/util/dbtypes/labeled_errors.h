// The labelled-error makers of the typed handles. Each turns a client-library failure into a
// LabeledError: the message and the server/driver (and timeout) labels first, then the cluster
// side and the failed operation, and deeper down the transaction, database, collection and
// command. Every maker returns no error for no error. Pure; call from any thread.

#pragma once

#include <string>

#include "base/error.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::dbtypes {

class UnsafeClient;
class UnsafeDatabase;
class UnsafeCollection;
class SingleResultWithLabeledError;
class SourceSession;
class DestinationSession;

shared::labelederror::LabeledError newLabeledErrorForClient(const base::Error& err,
                                                            const UnsafeClient& client,
                                                            std::string failed_command);
shared::labelederror::LabeledError newLabeledErrorForSourceSession(const base::Error& err,
                                                                   const SourceSession& session,
                                                                   std::string failed_command);
shared::labelederror::LabeledError newLabeledErrorForDestinationSession(
    const base::Error& err, const DestinationSession& session, std::string failed_command);
shared::labelederror::LabeledError newLabeledErrorForDatabase(const base::Error& err,
                                                              const UnsafeDatabase& db,
                                                              std::string failed_command);
shared::labelederror::LabeledError newLabeledErrorForCollection(const base::Error& err,
                                                                const UnsafeCollection& coll,
                                                                std::string failed_command);
// The result's label, its database (and collection when it has one) and its command document,
// attached even when empty.
shared::labelederror::LabeledError newLabeledErrorForSingleResult(
    const base::Error& err, const SingleResultWithLabeledError& result);

}  // namespace tandry::util::dbtypes
