/*
 * Turns an error chain into the set of codes it carries, and a code into its name.
 * ErrorCodesFromError is the centre: it passes the same chain through several extractors in turn,
 * and each one feeds a single ErrorCodeSet through Add. The predicates at the end build that set
 * again on every call and only test membership, so they hold no state. The one shared object is
 * the name table behind Names(), which only ErrorCode::String reads.
 */
#include "quarro-go/quarroext/error_codes.h"

#include <algorithm>
#include <unordered_map>

#include "base/format.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/quarro/errors.h"

namespace quarrogo::quarroext {
namespace {

namespace driver = quarro::driver;

// The table is allocated once by a function-local static, whose initialization C++ makes
// thread-safe, and it is never deleted, so a lookup made during program exit still finds it. The
// string_view values point at string literals, which live as long as the program; a name built at
// run time could not be stored here without its own storage.
const std::unordered_map<int64_t, std::string_view>& Names() {
  static const auto* names = new std::unordered_map<int64_t, std::string_view>{
      {6, "HostUnreachable"},
      {7, "HostNotFound"},
      {8, "UnknownError"},
      {11, "UserNotFound"},
      {13, "Unauthorized"},
      {18, "AuthenticationFailed"},
      {20, "IllegalOperation"},
      {22, "InvalidBSON"},
      {23, "AlreadyInitialized"},
      {24, "LockTimeout"},
      {26, "NamespaceNotFound"},
      {27, "IndexNotFound"},
      {43, "CursorNotFound"},
      {48, "NamespaceExists"},
      {50, "MaxTimeMSExpired"},
      {51, "ManualInterventionRequired"},
      {59, "CommandNotFound"},
      {61, "ShardKeyNotFound"},
      {63, "OBSOLETE_StaleShardVersion"},
      {64, "WriteConcernFailed"},
      {67, "CannotCreateIndex"},
      {70, "ShardNotFound"},
      {72, "InvalidOptions"},
      {85, "IndexOptionsConflict"},
      {86, "IndexKeySpecsConflict"},
      {89, "NetworkTimeout"},
      {90, "CallbackCanceled"},
      {91, "ShutdownInProgress"},
      {94, "NotYetInitialized"},
      {107, "LockFailed"},
      {112, "WriteConflict"},
      {117, "ConflictingOperationInProgress"},
      {133, "FailedToSatisfyReadPreference"},
      {134, "ReadConcernMajorityNotAvailableYet"},
      {136, "CappedPositionLost"},
      {166, "CommandNotSupportedOnView"},
      {167, "OptionNotSupportedOnView"},
      {175, "QueryPlanKilled"},
      {177, "ZoneNotFound"},
      {187, "LinearizableReadConcernError"},
      {189, "PrimarySteppedDown"},
      {202, "NetworkInterfaceExceededTimeLimit"},
      {209, "StaleClusterTime"},
      {211, "KeyNotFound"},
      {215, "DatabaseDropPending"},
      {225, "TransactionTooOld"},
      {237, "CursorKilled"},
      {249, "StaleDbVersion"},
      {251, "NoSuchTransaction"},
      {257, "TransactionTooLarge"},
      {262, "ExceededTimeLimit"},
      {263, "OperationNotSupportedInTransaction"},
      {281, "TransactionCoordinatorSteppingDown"},
      {282, "TransactionCoordinatorReachedAbortDecision"},
      {286, "ChangeStreamHistoryLost"},
      {290, "TransactionExceededLifetimeLimitSeconds"},
      {298, "TransactionCoordinatorDeadlineTaskCanceled"},
      {311, "TransactionCoordinatorCanceled"},
      {314, "ObjectIsBusy"},
      {317, "ConnectionPoolExpired"},
      {358, "InternalTransactionNotSupported"},
      {359, "CannotConvertIndexToUnique"},
      {361, "CollectionUUIDMismatch"},
      {365, "TemporarilyUnavailable"},
      {371, "UserWritesBlocked"},
      {384, "ConnectionError"},
      {388, "TransactionTooLargeForCache"},
      {402, "ResourceExhausted"},
      {406, "MigrationBlockingOperationCoordinatorCleaningUp"},
      {407, "PooledConnectionAcquisitionExceededTimeLimit"},
      {412, "UpdatesStillPending"},
      {453, "InterruptedDueToReshardingCriticalSection"},
      {462, "IngressRequestRateLimitExceeded"},
      {471, "InterruptedDueToAddShard"},
      {479, "IFRFlagRetry"},
      {485, "InterruptedDueToTimeseriesUpgradeDowngrade"},
      {488, "PrimaryOnlyServiceInitializing"},
      {506, "NodeInStepDownPeriod"},
      {508, "SearchIndexManagementHostUnreachable"},
      {510, "GeoKeyExtractionFailed"},
      {512, "WriteConflictRetryLimitExceeded"},
      {515, "ConnectionClosedByPeer"},
      {516, "ConnectionEstablishmentTimeout"},
      {521, "QueryMemoryLimitExceeded"},
      {9001, "SocketException"},
      {10107, "NotWritablePrimary"},
      {10334, "BSONObjectTooLarge"},
      {11000, "DuplicateKey"},
      {11600, "InterruptedAtShutdown"},
      {11601, "Interrupted"},
      {11602, "InterruptedDueToReplStateChange"},
      {12586, "BackgroundOperationInProgressForDatabase"},
      {12587, "BackgroundOperationInProgressForNamespace"},
      {13297, "DatabaseDifferCase"},
      {13388, "StaleConfig"},
      {13435, "NotPrimaryNoSecondaryOk"},
      {13436, "NotPrimaryOrSecondary"},
      {14031, "OutOfDiskSpace"},
      {16493, "StringTooLong"},
      {16746, "AmbiguousFieldNameFoundInArray"},
      {16755, "CantExtractGeoKeys"},
      {16766, "HashIndexesDoNotCurrentSupportArrayValues"},
      {16804, "LocationObjectExpected"},
      {28799, "SampleTooManyDuplicates"},
      {31025, "ShardKeyUpdateRequiresFullShardKeyInQuery"},
      {50915, "BackupCursorOpenConflictWithCheckpoint"},
      {51175, "MinMaxComparisonError"},
      {91331, "RemoteCommandFailed"},
      {7182500, "SplitLargeEventFragmentTooLarge"},
      {7182803, "SplitLargeEventWrongPosition"},
      {8273000, "KeyStringFormatError"},
      {10045600, "InterruptedDueToFCVChange"},
  };
  return *names;
}

// Every extractor inserts through here, so 0 can serve as "no code" and never reaches a result.
// The set merges repeats, which lets two extractors report the same code without harm.
void Add(ErrorCodeSet& codes, int64_t code) {
  if (code != 0) codes.insert(ErrorCode(code));
}

// The first error of the chain that lists its codes itself (server errors and the client bulk
// write exception).
void ServerErrorCodes(const base::Error& err, ErrorCodeSet& codes) {
  // Borrowed from the chain, so it is valid only while err is alive. It stays null when nothing
  // matches, and a dynamic_cast of a null pointer gives null, so both branches below are then
  // skipped.
  const base::ErrorImpl* found = nullptr;
  auto visit = [&](const base::Error& e) {
    if (dynamic_cast<const quarro::ServerError*>(e.get()) != nullptr ||
        dynamic_cast<const quarro::ClientBulkWriteException*>(e.get()) != nullptr) {
      found = e.get();
    }
    // True tells the walk to stop. Without it a later match would replace found, and the codes
    // would come from the last such error of the chain instead of the first.
    return found != nullptr;
  };
  base::internal_error::WalkChain(err, visit);
  if (const auto* server = dynamic_cast<const quarro::ServerError*>(found)) {
    for (int64_t code : server->ErrorCodes()) Add(codes, code);
  } else if (const auto* cbw = dynamic_cast<const quarro::ClientBulkWriteException*>(found)) {
    for (int64_t code : cbw->ErrorCodes()) Add(codes, code);
  }
}

// A legacy query failure's reply "code", read only from a well-formed reply and only as a 32-bit
// integer: the reply came from outside.
int64_t QueryFailureCode(const driver::QueryFailureError& qf) {
  quarro::bsoncore::Document reply(qf.response);
  // Validate returns an error, so a true result means the reply is malformed. It has to run before
  // the lookup, which would otherwise walk lengths that the bytes may not back up. The 0 returned
  // here is dropped by Add.
  if (reply.Validate()) return 0;
  auto code = reply.LookupErr("code");
  if (!code) return 0;
  // Int32OK gives an empty optional for other types, so {code: 13} as an int32 yields 13, while
  // the same 13 stored as an int64 or as the text "13" yields 0.
  return code->Int32OK().value_or(0);
}

}  // namespace

std::string ErrorCode::String() const {
  auto it = Names().find(code_);
  if (it != Names().end()) return std::string(it->second);
  return "ErrorCode(" + std::to_string(code_) + ")";
}

// The extractors are independent and not exclusive: one chain may add codes through several of
// them. A join of a public command error (50) and a request-layer command error (133) gives {50,
// 133}, the first from ServerErrorCodes and the second from the driver::Error lookup.
ErrorCodeSet ErrorCodesFromError(const base::Error& err) {
  ErrorCodeSet codes;
  if (!err) return codes;
  ServerErrorCodes(err, codes);
  if (const auto* wce = base::As<quarro::WriteConcernError>(err)) Add(codes, wce->code);
  if (const auto* cmd = base::As<driver::Error>(err)) Add(codes, cmd->code);
  if (const auto* wcmd = base::As<driver::WriteCommandError>(err)) {
    for (const driver::WriteError& we : wcmd->write_errors.errors) Add(codes, we.code);
    // The write concern error is optional, so it is tested before it is dereferenced.
    if (wcmd->write_concern_error) Add(codes, wcmd->write_concern_error->code);
  }
  if (const auto* qf = base::As<driver::QueryFailureError>(err)) Add(codes, QueryFailureCode(*qf));
  // ServerErrorCodes stops at its first match, so a bulk write exception that sits behind another
  // server error would add nothing there. This separate lookup picks it up; when both find the
  // same exception, the set absorbs the repeats.
  if (const auto* cbw = base::As<quarro::ClientBulkWriteException>(err)) {
    for (int64_t code : cbw->ErrorCodes()) Add(codes, code);
  }
  return codes;
}

// Looks up each requested code in the set found on the chain. Asking for code 0 gives false for
// every error, because Add never lets 0 into that set.
bool ErrorHasAnyCode(const base::Error& err, std::initializer_list<ErrorCode> codes) {
  if (!err) return false;
  ErrorCodeSet found = ErrorCodesFromError(err);
  return std::any_of(codes.begin(), codes.end(), [&](ErrorCode c) { return found.contains(c); });
}

// The mirror image of the overload above: it goes through the found codes and looks each one up in
// the caller's set. An empty set can match nothing, so it returns before the chain is examined.
bool ErrorHasAnyCode(const base::Error& err, const ErrorCodeSet& codes) {
  if (!err || codes.empty()) return false;
  ErrorCodeSet found = ErrorCodesFromError(err);
  return std::any_of(found.begin(), found.end(), [&](ErrorCode c) { return codes.contains(c); });
}

// The braces select the initializer_list overload, which matches exactly; the set overload would
// need a user-defined conversion.
bool ErrorHasCode(const base::Error& err, ErrorCode code) { return ErrorHasAnyCode(err, {code}); }

bool IsLockTimeoutError(const base::Error& err) { return ErrorHasCode(err, LockTimeout); }

}  // namespace quarrogo::quarroext
