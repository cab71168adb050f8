/*
 * Maps numeric error codes to names and sorts them into classes that decide what a failure reply
 * carries. CodeName searches a constant table, while the two predicates each test a short list of
 * their own, so a new code may need an entry in several places. Nothing here holds mutable state.
 */
#include "testcluster/core/errors.h"

#include <fmt/format.h>

namespace testcluster {
namespace {

struct CodeEntry {
  int32_t code;
  std::string_view name;
};

// The entries are not strictly ascending (267 comes before 262), so a lookup must scan the table
// and cannot use binary search. A code left out still works, but is reported under its numeric
// fallback name.
constexpr CodeEntry kCodes[] = {
    {1, "InternalError"},
    {2, "BadValue"},
    {4, "NoSuchKey"},
    {6, "HostUnreachable"},
    {7, "HostNotFound"},
    {8, "UnknownError"},
    {9, "FailedToParse"},
    {11, "UserNotFound"},
    {13, "Unauthorized"},
    {14, "TypeMismatch"},
    {15, "Overflow"},
    {16, "InvalidLength"},
    {17, "ProtocolError"},
    {18, "AuthenticationFailed"},
    {20, "IllegalOperation"},
    {22, "InvalidBSON"},
    {24, "LockTimeout"},
    {26, "NamespaceNotFound"},
    {27, "IndexNotFound"},
    {28, "PathNotViable"},
    {40, "ConflictingUpdateOperators"},
    {43, "CursorNotFound"},
    {48, "NamespaceExists"},
    {50, "MaxTimeMSExpired"},
    {52, "DollarPrefixedFieldName"},
    {59, "CommandNotFound"},
    {64, "WriteConcernFailed"},
    {66, "ImmutableField"},
    {67, "CannotCreateIndex"},
    {72, "InvalidOptions"},
    {73, "InvalidNamespace"},
    {76, "NoReplicationEnabled"},
    {79, "UnknownReplWriteConcern"},
    {85, "IndexOptionsConflict"},
    {86, "IndexKeySpecsConflict"},
    {89, "NetworkTimeout"},
    {91, "ShutdownInProgress"},
    {93, "InvalidReplicaSetConfig"},
    {96, "OperationFailed"},
    {100, "UnsatisfiableWriteConcern"},
    {103, "NewReplicaSetConfigurationIncompatible"},
    {112, "WriteConflict"},
    {115, "CommandNotSupported"},
    {117, "ConflictingOperationInProgress"},
    {121, "DocumentValidationFailure"},
    {125, "CommandFailed"},
    {134, "ReadConcernMajorityNotAvailableYet"},
    {136, "CappedPositionLost"},
    {166, "CommandNotSupportedOnView"},
    {175, "QueryPlanKilled"},
    {189, "PrimarySteppedDown"},
    {197, "InvalidIndexSpecificationOption"},
    {209, "StaleClusterTime"},
    {225, "TransactionTooOld"},
    {238, "NotImplemented"},
    {239, "SnapshotTooOld"},
    {241, "ConversionFailure"},
    {251, "NoSuchTransaction"},
    {256, "TransactionCommitted"},
    {260, "InvalidResumeToken"},
    {263, "OperationNotSupportedInTransaction"},
    {267, "PreparedTransactionInProgress"},
    {262, "ExceededTimeLimit"},
    {280, "ChangeStreamFatalError"},
    {286, "ChangeStreamHistoryLost"},
    {334, "MechanismUnavailable"},
    {352, "UnsupportedOpQueryCommand"},
    {354, "LoadBalancerSupportMismatch"},
    {359, "CannotConvertIndexToUnique"},
    {361, "CollectionUUIDMismatch"},
    {371, "UserWritesBlocked"},
    {391, "ReauthenticationRequired"},
    {9001, "SocketException"},
    {10058, "LegacyNotPrimary"},
    {10107, "NotWritablePrimary"},
    {10334, "BSONObjectTooLarge"},
    {11000, "DuplicateKey"},
    {11600, "InterruptedAtShutdown"},
    {11601, "Interrupted"},
    {11602, "InterruptedDueToReplStateChange"},
    {13297, "DatabaseDifferCase"},
    {13435, "NotPrimaryNoSecondaryOk"},
    {13436, "NotPrimaryOrSecondary"},
    {51003, "UserAlreadyExists"},
};

}  // namespace

std::string CodeName(int32_t code) {
  for (const CodeEntry& e : kCodes) {
    if (e.code == code) return std::string(e.name);
  }
  // For example, 40415 has no entry and becomes "Location40415".
  return fmt::format("Location{}", code);
}

bool IsRetryableCode(int32_t code) {
  // This list is separate from the one in CarriesTopologyVersion, and neither contains the other:
  // 6, 7, 89, 134, 262 and 9001 are found only here, and 10058 only there. A code such as 112 is
  // in neither list, so both predicates return false for it.
  for (int32_t c : {6, 7, 89, 91, 134, 189, 262, 9001, 10107, 11600, 11602, 13435, 13436}) {
    if (c == code) return true;
  }
  return false;
}

bool CarriesTopologyVersion(int32_t code) {
  // These are the state changes of a server, namely shutdown, step-down and not being primary.
  // Network codes such as 6 or 89 are left out although they count as retryable.
  for (int32_t c : {kShutdownInProgress, kPrimarySteppedDown, kLegacyNotPrimary,
                    kNotWritablePrimary, kInterruptedAtShutdown, kInterruptedDueToReplStateChange,
                    kNotPrimaryNoSecondaryOk, kNotPrimaryOrSecondary}) {
    if (c == code) return true;
  }
  return false;
}

base::Error NotImplemented(std::string_view what) {
  // `what` opens the sentence, so callers pass the name of an option or feature: "foo" gives "foo
  // is not implemented by the test cluster" with code 238.
  return CmdError(kNotImplemented, fmt::format("{} is not implemented by the test cluster", what));
}

}  // namespace testcluster
