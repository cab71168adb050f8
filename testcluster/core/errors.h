// The test cluster's command failures: a server error code with its code name, the message sent
// as `errmsg`, and error labels. Handlers return them as base::Error; the dispatcher turns them
// into `{ok: 0, errmsg, code, codeName}` replies. Immutable values, shareable across threads.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "testcluster/core/value.h"

namespace testcluster {

inline constexpr int32_t kInternalError = 1;
inline constexpr int32_t kBadValue = 2;
inline constexpr int32_t kHostUnreachable = 6;
inline constexpr int32_t kFailedToParse = 9;
inline constexpr int32_t kUnauthorized = 13;
inline constexpr int32_t kTypeMismatch = 14;
inline constexpr int32_t kInvalidLength = 16;
inline constexpr int32_t kIllegalOperation = 20;
inline constexpr int32_t kNamespaceNotFound = 26;
inline constexpr int32_t kIndexNotFound = 27;
inline constexpr int32_t kConflictingUpdateOperators = 40;
inline constexpr int32_t kCursorNotFound = 43;
inline constexpr int32_t kNamespaceExists = 48;
inline constexpr int32_t kDollarPrefixedFieldName = 52;
inline constexpr int32_t kCommandNotFound = 59;
inline constexpr int32_t kImmutableField = 66;
inline constexpr int32_t kShardNotFound = 70;
inline constexpr int32_t kCannotCreateIndex = 67;
inline constexpr int32_t kInvalidOptions = 72;
inline constexpr int32_t kInvalidNamespace = 73;
inline constexpr int32_t kIndexOptionsConflict = 85;
inline constexpr int32_t kIndexKeySpecsConflict = 86;
inline constexpr int32_t kCommandNotSupportedOnView = 166;
inline constexpr int32_t kQueryPlanKilled = 175;
inline constexpr int32_t kMaxTimeMSExpired = 50;
inline constexpr int32_t kWriteConflict = 112;
inline constexpr int32_t kDocumentValidationFailure = 121;
inline constexpr int32_t kConflictingOperationInProgress = 117;
inline constexpr int32_t kTransactionTooOld = 225;
inline constexpr int32_t kSnapshotTooOld = 239;
inline constexpr int32_t kNoSuchTransaction = 251;
inline constexpr int32_t kTransactionCommitted = 256;
inline constexpr int32_t kInvalidResumeToken = 260;
inline constexpr int32_t kOperationNotSupportedInTransaction = 263;
inline constexpr int32_t kPreparedTransactionInProgress = 267;
inline constexpr int32_t kChangeStreamFatalError = 280;
inline constexpr int32_t kChangeStreamHistoryLost = 286;
inline constexpr int32_t kNoReplicationEnabled = 76;
inline constexpr int32_t kUnknownReplWriteConcern = 79;
inline constexpr int32_t kShutdownInProgress = 91;
inline constexpr int32_t kUnsatisfiableWriteConcern = 100;
inline constexpr int32_t kPrimarySteppedDown = 189;
inline constexpr int32_t kStaleClusterTime = 209;
inline constexpr int32_t kNotImplemented = 238;
inline constexpr int32_t kCannotConvertIndexToUnique = 359;
inline constexpr int32_t kCollectionUUIDMismatch = 361;
inline constexpr int32_t kUserWritesBlocked = 371;
inline constexpr int32_t kLoadBalancerSupportMismatch = 354;
inline constexpr int32_t kLegacyNotPrimary = 10058;
inline constexpr int32_t kNotWritablePrimary = 10107;
inline constexpr int32_t kDuplicateKey = 11000;
inline constexpr int32_t kIndexBuildInProgress = 12587;
inline constexpr int32_t kDatabaseDifferCase = 13297;
inline constexpr int32_t kInterruptedAtShutdown = 11600;
inline constexpr int32_t kInterruptedDueToReplStateChange = 11602;
inline constexpr int32_t kNotPrimaryNoSecondaryOk = 13435;
inline constexpr int32_t kNotPrimaryOrSecondary = 13436;
inline constexpr int32_t kUnknownField = 40415;

// The server's name for a code ("BadValue", "NamespaceNotFound", ...); "Location<code>" for a
// code without a name.
std::string CodeName(int32_t code);

// Codes after which a client may retry: a retryable write failing with one gets the
// "RetryableWriteError" label.
bool IsRetryableCode(int32_t code);
// The not-primary and shutdown codes, whose replies carry the server's topologyVersion.
bool CarriesTopologyVersion(int32_t code);

class CommandError final : public base::ErrorImpl {
 public:
  // `extra` holds fields that follow code and errmsg in the reply or write error entry (for a
  // duplicate key: keyPattern and keyValue).
  CommandError(int32_t code, std::string message, std::vector<std::string> labels = {},
               Document extra = {})
      : code_(code),
        message_(std::move(message)),
        labels_(std::move(labels)),
        extra_(std::move(extra)) {}

  std::string Message() const override { return message_; }
  std::string_view TypeName() const override { return "testcluster.CommandError"; }

  int32_t code() const { return code_; }
  const std::vector<std::string>& labels() const { return labels_; }
  const Document& extra() const { return extra_; }

 private:
  int32_t code_;
  std::string message_;
  std::vector<std::string> labels_;
  Document extra_;
};

inline base::Error CmdError(int32_t code, std::string message) {
  return base::MakeError<CommandError>(code, std::move(message));
}

// "<what> is not implemented by the test cluster" with code NotImplemented: the answer to every
// option or feature this server does not support, so that nothing is silently ignored.
base::Error NotImplemented(std::string_view what);

}  // namespace testcluster
