// The program's own questions about a failed database operation: which collection name a
// collection-UUID mismatch points to, whether a duplicate-key failure is a plain one the caller may
// ignore (and its texts in a form fit for a log line), whether the cluster is unavailable rather
// than failing, whether a failure may come from the BSON document size limit, and a few more
// predicates. Stateless after start-up; call from any thread. The predicates answer false for a
// null error.

#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "eventlog/marshaler.h"
#include "quarro-go/option/option.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/labelederror/labeled_error.h"

namespace shared::tderror {

// The actual name that a collection-UUID mismatch (code 361) carries in "actualCollection",
// whether err is such a mismatch, and why the name could not be read. For a write exception, a
// request-layer write command error or a bulk write exception (as the root cause) the first write
// error with code 361 is read. A null "actualCollection" gives the empty name (the collection was
// dropped); a missing field gives the lookup's error; a value that is no string gives a
// failedBSONOperationError. (empty, false, none) when err is no mismatch.
std::tuple<std::string, bool, labelederror::LabeledError>
GetActualCollectionNameAndIsCollectionUUIDMismatchError(const base::Error& err);

// A duplicate-key error whose write exception (or else bulk write exception) carries no write
// concern error and only duplicate-key write errors.
bool IsSimpleDuplicateKeyError(const base::Error& err);

// The texts of a write exception's duplicate-key write errors without the "E11000 duplicate key
// error " prefix, at most 10 and then "...and %d more". Written into a log line as an array of
// texts; the key values (from "dup key:" on) appear only when shared::logger::CanLogUserData()
// allows document contents in logs.
class SanitizedDuplicateKeyErrorStrings final : public eventlog::LogArrayMarshaler {
 public:
  SanitizedDuplicateKeyErrorStrings() = default;
  explicit SanitizedDuplicateKeyErrorStrings(std::vector<std::string> texts)
      : texts_(std::move(texts)) {}
  const std::vector<std::string>& texts() const { return texts_; }
  void MarshalEventArray(eventlog::Array& a) const override;

 private:
  std::vector<std::string> texts_;
};

inline constexpr int maxNumDuplicateKeyErrorStrings = 10;

// None unless err is a duplicate-key error with a write exception in its chain that yields texts.
quarrogo::option::Option<SanitizedDuplicateKeyErrorStrings> NewSanitizedDuplicateKeyErrorStrings(
    const base::Error& err);

// A server selection error in the chain: whether it saw a replica set without a primary (and
// nothing else is asked). Otherwise whether a socket-layer error (a context deadline counts as
// one) of the chain timed out.
bool IsServerAvailabilityError(const base::Error& err);

// Codes 10334, 8, 22, 7182500 or 16493; a document that could not be encoded; or a connection
// error together with the end of the stream.
bool IsPossiblyRelatedToBSONSizeLimit(const base::Error& err);

// 16746, 16804, 16766, 510, 16755, 61, in that order.
std::vector<quarrogo::quarroext::ErrorCode> DocumentConstraintErrorCodes();
bool IsDocumentConstraintError(const base::Error& err);

// Code 85 or 86.
bool IsIndexConflictError(const base::Error& err);

// A server error of the client library in the chain.
bool IsServerError(const base::Error& err);

// "stopping tandry in test": what test support stops a run with.
const base::Error& ErrTestExited();
bool IsTestExitedError(const base::Error& err);

}  // namespace shared::tderror
