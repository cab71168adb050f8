// Server error codes as a type with names, and the set of codes that any client-library error
// carries however deeply it is wrapped. Every other component asks these questions of a failed
// database operation through here. The name table is built once, on first use, and only read
// afterwards; every function may be called from any thread.
//
//   quarroext::ErrorCodeSet codes = quarroext::ErrorCodesFromError(err);
//   if (quarroext::ErrorHasCode(err, quarroext::Interrupted)) { ... }
//   quarroext::ErrorCode(361).String();   // "CollectionUUIDMismatch"

#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>

#include "base/error.h"

namespace quarrogo::quarroext {

// A server error code. Codes outside the name table are still codes; they print as
// "ErrorCode(<number>)".
class ErrorCode {
 public:
  constexpr ErrorCode() = default;
  constexpr explicit ErrorCode(int64_t code) : code_(code) {}

  constexpr int Int() const { return static_cast<int>(code_); }
  constexpr int32_t Int32() const { return static_cast<int32_t>(code_); }
  constexpr int64_t Int64() const { return code_; }
  // The name of the table, or "ErrorCode(<number>)".
  std::string String() const;

  friend constexpr auto operator<=>(ErrorCode, ErrorCode) = default;

 private:
  int64_t code_ = 0;
};

// A set of codes; const sets may be read from any number of threads at once.
using ErrorCodeSet = std::set<ErrorCode>;

inline constexpr ErrorCode HostUnreachable{6};
inline constexpr ErrorCode HostNotFound{7};
inline constexpr ErrorCode UnknownError{8};
inline constexpr ErrorCode UserNotFound{11};
inline constexpr ErrorCode Unauthorized{13};
inline constexpr ErrorCode AuthenticationFailed{18};
inline constexpr ErrorCode IllegalOperation{20};
inline constexpr ErrorCode InvalidBSON{22};
inline constexpr ErrorCode AlreadyInitialized{23};
inline constexpr ErrorCode LockTimeout{24};
inline constexpr ErrorCode NamespaceNotFound{26};
inline constexpr ErrorCode IndexNotFound{27};
inline constexpr ErrorCode CursorNotFound{43};
inline constexpr ErrorCode NamespaceExists{48};
inline constexpr ErrorCode MaxTimeMSExpired{50};
inline constexpr ErrorCode ManualInterventionRequired{51};
inline constexpr ErrorCode CommandNotFound{59};
inline constexpr ErrorCode ShardKeyNotFound{61};
inline constexpr ErrorCode OBSOLETE_StaleShardVersion{63};
inline constexpr ErrorCode WriteConcernFailed{64};
inline constexpr ErrorCode CannotCreateIndex{67};
inline constexpr ErrorCode ShardNotFound{70};
inline constexpr ErrorCode InvalidOptions{72};
inline constexpr ErrorCode IndexOptionsConflict{85};
inline constexpr ErrorCode IndexKeySpecsConflict{86};
inline constexpr ErrorCode NetworkTimeout{89};
inline constexpr ErrorCode CallbackCanceled{90};
inline constexpr ErrorCode ShutdownInProgress{91};
inline constexpr ErrorCode NotYetInitialized{94};
inline constexpr ErrorCode LockFailed{107};
inline constexpr ErrorCode WriteConflict{112};
inline constexpr ErrorCode ConflictingOperationInProgress{117};
inline constexpr ErrorCode FailedToSatisfyReadPreference{133};
inline constexpr ErrorCode ReadConcernMajorityNotAvailableYet{134};
inline constexpr ErrorCode CappedPositionLost{136};
inline constexpr ErrorCode CommandNotSupportedOnView{166};
inline constexpr ErrorCode OptionNotSupportedOnView{167};
inline constexpr ErrorCode QueryPlanKilled{175};
inline constexpr ErrorCode ZoneNotFound{177};
inline constexpr ErrorCode LinearizableReadConcernError{187};
inline constexpr ErrorCode PrimarySteppedDown{189};
inline constexpr ErrorCode NetworkInterfaceExceededTimeLimit{202};
inline constexpr ErrorCode StaleClusterTime{209};
inline constexpr ErrorCode KeyNotFound{211};
inline constexpr ErrorCode DatabaseDropPending{215};
inline constexpr ErrorCode TransactionTooOld{225};
inline constexpr ErrorCode CursorKilled{237};
inline constexpr ErrorCode StaleDbVersion{249};
inline constexpr ErrorCode NoSuchTransaction{251};
inline constexpr ErrorCode TransactionTooLarge{257};
inline constexpr ErrorCode ExceededTimeLimit{262};
inline constexpr ErrorCode OperationNotSupportedInTransaction{263};
inline constexpr ErrorCode TransactionCoordinatorSteppingDown{281};
inline constexpr ErrorCode TransactionCoordinatorReachedAbortDecision{282};
inline constexpr ErrorCode ChangeStreamHistoryLost{286};
inline constexpr ErrorCode TransactionExceededLifetimeLimitSeconds{290};
inline constexpr ErrorCode TransactionCoordinatorDeadlineTaskCanceled{298};
inline constexpr ErrorCode TransactionCoordinatorCanceled{311};
inline constexpr ErrorCode ObjectIsBusy{314};
inline constexpr ErrorCode ConnectionPoolExpired{317};
inline constexpr ErrorCode InternalTransactionNotSupported{358};
inline constexpr ErrorCode CannotConvertIndexToUnique{359};
inline constexpr ErrorCode CollectionUUIDMismatch{361};
inline constexpr ErrorCode TemporarilyUnavailable{365};
inline constexpr ErrorCode UserWritesBlocked{371};
inline constexpr ErrorCode ConnectionError{384};
inline constexpr ErrorCode TransactionTooLargeForCache{388};
inline constexpr ErrorCode ResourceExhausted{402};
inline constexpr ErrorCode MigrationBlockingOperationCoordinatorCleaningUp{406};
inline constexpr ErrorCode PooledConnectionAcquisitionExceededTimeLimit{407};
inline constexpr ErrorCode UpdatesStillPending{412};
inline constexpr ErrorCode InterruptedDueToReshardingCriticalSection{453};
inline constexpr ErrorCode IngressRequestRateLimitExceeded{462};
inline constexpr ErrorCode InterruptedDueToAddShard{471};
inline constexpr ErrorCode IFRFlagRetry{479};
inline constexpr ErrorCode InterruptedDueToTimeseriesUpgradeDowngrade{485};
inline constexpr ErrorCode PrimaryOnlyServiceInitializing{488};
inline constexpr ErrorCode NodeInStepDownPeriod{506};
inline constexpr ErrorCode SearchIndexManagementHostUnreachable{508};
inline constexpr ErrorCode GeoKeyExtractionFailed{510};
inline constexpr ErrorCode WriteConflictRetryLimitExceeded{512};
inline constexpr ErrorCode ConnectionClosedByPeer{515};
inline constexpr ErrorCode ConnectionEstablishmentTimeout{516};
inline constexpr ErrorCode QueryMemoryLimitExceeded{521};
inline constexpr ErrorCode SocketException{9001};
inline constexpr ErrorCode NotWritablePrimary{10107};
inline constexpr ErrorCode BSONObjectTooLarge{10334};
inline constexpr ErrorCode DuplicateKey{11000};
inline constexpr ErrorCode InterruptedAtShutdown{11600};
inline constexpr ErrorCode Interrupted{11601};
inline constexpr ErrorCode InterruptedDueToReplStateChange{11602};
inline constexpr ErrorCode BackgroundOperationInProgressForDatabase{12586};
inline constexpr ErrorCode BackgroundOperationInProgressForNamespace{12587};
inline constexpr ErrorCode DatabaseDifferCase{13297};
inline constexpr ErrorCode StaleConfig{13388};
inline constexpr ErrorCode NotPrimaryNoSecondaryOk{13435};
inline constexpr ErrorCode NotPrimaryOrSecondary{13436};
inline constexpr ErrorCode OutOfDiskSpace{14031};
inline constexpr ErrorCode StringTooLong{16493};
inline constexpr ErrorCode AmbiguousFieldNameFoundInArray{16746};
inline constexpr ErrorCode CantExtractGeoKeys{16755};
inline constexpr ErrorCode HashIndexesDoNotCurrentSupportArrayValues{16766};
inline constexpr ErrorCode LocationObjectExpected{16804};
inline constexpr ErrorCode SampleTooManyDuplicates{28799};
inline constexpr ErrorCode ShardKeyUpdateRequiresFullShardKeyInQuery{31025};
inline constexpr ErrorCode BackupCursorOpenConflictWithCheckpoint{50915};
inline constexpr ErrorCode MinMaxComparisonError{51175};
inline constexpr ErrorCode RemoteCommandFailed{91331};
inline constexpr ErrorCode SplitLargeEventFragmentTooLarge{7182500};
inline constexpr ErrorCode SplitLargeEventWrongPosition{7182803};
inline constexpr ErrorCode KeyStringFormatError{8273000};
inline constexpr ErrorCode InterruptedDueToFCVChange{10045600};

// The number of named codes.
inline constexpr int kNumNamedErrorCodes = 112;

// The union of the codes that err's chain carries, code 0 left out: a server error's codes (the
// first such error of the chain), a client write concern error's, a request-layer command error's,
// a request-layer write command error's (its write errors', then its write concern error's), a
// legacy query failure's reply "code" (0 unless a 32-bit integer) and a client bulk write
// exception's. Empty for a null error.
ErrorCodeSet ErrorCodesFromError(const base::Error& err);

// True when err carries any of codes. False for a null error.
bool ErrorHasAnyCode(const base::Error& err, std::initializer_list<ErrorCode> codes);
bool ErrorHasAnyCode(const base::Error& err, const ErrorCodeSet& codes);
bool ErrorHasCode(const base::Error& err, ErrorCode code);

// Whether a code field read from a reply (of any integer width) is code.
template <std::integral I>
constexpr bool ErrorCodeIs(I value, ErrorCode code) {
  return static_cast<int64_t>(value) == code.Int64();
}

// Code 24 (LockTimeout).
bool IsLockTimeoutError(const base::Error& err);

}  // namespace quarrogo::quarroext
