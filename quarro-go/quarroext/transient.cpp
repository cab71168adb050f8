/*
 * Classifies an error by a fixed sequence of tests in which the first match decides and supplies
 * the reason text. The refusing sentinels come first, then the write concern test on the error as
 * given; from there on only the root cause is judged. The helpers each answer one question, by
 * walking the error chain or by comparing codes, labels or message text. Moving a test can change
 * both the verdict and the reason, since one error may satisfy several of them.
 */
#include "quarro-go/quarroext/transient.h"

#include <algorithm>

#include "base/format.h"
#include "quarro-driver/bson/byte_source.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/topology/errors.h"
#include "quarro-driver/driver/topology/net.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-go/sharederrors/message_error.h"

namespace quarrogo::quarroext {

const base::Error ErrNonRetryable = sharederrors::NewMessageError("non-retryable error");
const base::Error ErrMockClientNonRetryable =
    sharederrors::NewMessageError("this error is not retryable");

namespace {

namespace driver = quarro::driver;
namespace topology = quarro::topology;

// Built on first use, which C++ makes thread-safe for a local static, and not deleted, so the set
// stays usable while other static objects are destroyed at exit.
const ErrorCodeSet& TransientCodes() {
  static const auto* codes = new ErrorCodeSet{
      HostUnreachable,
      HostNotFound,
      CursorNotFound,
      MaxTimeMSExpired,
      OBSOLETE_StaleShardVersion,
      WriteConcernFailed,
      ShardNotFound,
      NetworkTimeout,
      CallbackCanceled,
      ShutdownInProgress,
      NotYetInitialized,
      WriteConflict,
      ConflictingOperationInProgress,
      FailedToSatisfyReadPreference,
      ReadConcernMajorityNotAvailableYet,
      CappedPositionLost,
      QueryPlanKilled,
      LinearizableReadConcernError,
      PrimarySteppedDown,
      NetworkInterfaceExceededTimeLimit,
      KeyNotFound,
      CursorKilled,
      StaleDbVersion,
      NoSuchTransaction,
      ExceededTimeLimit,
      TransactionCoordinatorReachedAbortDecision,
      TransactionExceededLifetimeLimitSeconds,
      ObjectIsBusy,
      ConnectionPoolExpired,
      InternalTransactionNotSupported,
      TemporarilyUnavailable,
      ConnectionError,
      ResourceExhausted,
      MigrationBlockingOperationCoordinatorCleaningUp,
      PooledConnectionAcquisitionExceededTimeLimit,
      UpdatesStillPending,
      InterruptedDueToReshardingCriticalSection,
      IngressRequestRateLimitExceeded,
      InterruptedDueToAddShard,
      IFRFlagRetry,
      InterruptedDueToTimeseriesUpgradeDowngrade,
      PrimaryOnlyServiceInitializing,
      NodeInStepDownPeriod,
      WriteConflictRetryLimitExceeded,
      ConnectionClosedByPeer,
      ConnectionEstablishmentTimeout,
      QueryMemoryLimitExceeded,
      SocketException,
      NotWritablePrimary,
      InterruptedAtShutdown,
      Interrupted,
      InterruptedDueToReplStateChange,
      BackgroundOperationInProgressForDatabase,
      BackgroundOperationInProgressForNamespace,
      StaleConfig,
      NotPrimaryNoSecondaryOk,
      NotPrimaryOrSecondary,
      BackupCursorOpenConflictWithCheckpoint,
      RemoteCommandFailed,
      InterruptedDueToFCVChange,
  };
  return *codes;
}

// Kept apart from TransientCodes because these codes do not count alone: 13 by itself is refused,
// 13 beside a connection error is accepted.
const ErrorCodeSet& HandshakeAuthCodes() {
  static const auto* codes = new ErrorCodeSet{UserNotFound, Unauthorized, AuthenticationFailed};
  return *codes;
}

template <class T>
bool InChain(const base::Error& err) {
  return base::As<T>(err) != nullptr;
}

// The error itself when it is a write exception of some layer: whether it carries a write
// concern error. Otherwise whether one is the error or anywhere in its chain. The write
// exceptions do not expose their write concern error as a wrapped error, so wrapped ones are
// judged by their codes and labels instead.
bool IsWriteConcernError(const base::Error& err) {
  const base::ErrorImpl* e = err.get();
  if (const auto* bwe = dynamic_cast<const quarro::BulkWriteException*>(e)) {
    return bwe->write_concern_error.has_value();
  }
  if (const auto* we = dynamic_cast<const quarro::WriteException*>(e)) {
    return we->write_concern_error.has_value();
  }
  if (const auto* wce = dynamic_cast<const driver::WriteCommandError*>(e)) {
    return wce->write_concern_error.has_value();
  }
  // Reached only when err itself is none of the three exceptions above; one of those without a
  // write concern error has already answered false.
  return InChain<quarro::WriteConcernError>(err);
}

bool HasNetworkErrorLabel(const base::Error& err) {
  bool found = false;
  // The visitor returns found to end the walk at the first labelled error. If the walk went on,
  // the next error without the label would set found back to false.
  auto visit = [&](const base::Error& e) {
    const auto* labeled = dynamic_cast<const driver::LabeledError*>(e.get());
    found = labeled != nullptr && labeled->HasErrorLabel(driver::NetworkError);
    return found;
  };
  base::internal_error::WalkChain(err, visit);
  return found;
}

// The three texts are compared with the whole message, so "no reachable servers: db:27017" does
// not match, and neither would a text with a prefix added by wrapping. The other tests look
// through the chain.
bool IsNetworkError(const base::Error& err) {
  if (!err) return false;
  if (FindNetworkErrorKind(err).found) return true;
  if (base::Is(err, topology::ErrEOF)) return true;
  const std::string text = err.Message();
  if (text == "no reachable servers" || text == "Closed explicitly") return true;
  if (base::Is(err, quarro::bson::ErrUnexpectedEOF)) return true;
  if (text == "connection closed") return true;
  return HasNetworkErrorLabel(err);
}

// The error inside the connection error decides, not the connection error itself: one around
// "connection closed" counts, one around "tls: bad cert" does not.
bool IsConnectionError(const base::Error& err) {
  const auto* conn = base::As<topology::ConnectionError>(err);
  return conn != nullptr && IsNetworkError(conn->Wrapped);
}

bool IsRetryablePoolError(const base::Error& err) {
  bool found = false;
  auto visit = [&](const base::Error& e) {
    const auto* pool = dynamic_cast<const driver::RetryablePoolError*>(e.get());
    if (pool == nullptr) return false;
    found = pool->Retryable();
    // Ends the walk even when the pool error is not retryable, so the first one in the chain
    // decides and a deeper one is not asked.
    return true;
  };
  base::internal_error::WalkChain(err, visit);
  return found;
}

// Tries the labels in the order of kTransientErrorLabels, so an error with several is reported by
// the earliest in that list. An empty view means no server error or no such label.
std::string_view FirstTransientLabel(const base::Error& err) {
  const quarro::ServerError* server = base::As<quarro::ServerError>(err);
  if (server == nullptr) return {};
  for (std::string_view label : kTransientErrorLabels) {
    if (server->HasErrorLabel(label)) return label;
  }
  return {};
}

}  // namespace

ErrorCodeSet TransientErrCodes() { return TransientCodes(); }
ErrorCodeSet HandshakeAuthErrCodes() { return HandshakeAuthCodes(); }

NetworkErrorKind FindNetworkErrorKind(const base::Error& err) {
  NetworkErrorKind kind;
  auto visit = [&](const base::Error& e) {
    if (const auto* socket = dynamic_cast<const driver::SocketError*>(e.get())) {
      kind = {.found = true, .timeout = socket->Timeout()};
    } else if (e == base::ErrDeadlineExceeded) {
      // A context's deadline error is matched by identity and has no flag to ask, so it is entered
      // as a timeout; a socket error reports its own.
      kind = {.found = true, .timeout = true};
    }
    return kind.found;
  };
  base::internal_error::WalkChain(err, visit);
  return kind;
}

std::pair<bool, std::string> IsTransientError(const base::Context& ctx, const base::Error& err) {
  if (!err) return {false, ""};
  // Has to precede the accepting tests: ErrNonRetryable joined with code 6 would otherwise be
  // accepted for its code.
  if (base::Is(err, ErrNonRetryable) || base::Is(err, ErrMockClientNonRetryable)) {
    return {false, ""};
  }
  // Given err rather than its root cause, because the helper treats a bare write exception
  // differently from a wrapped one.
  if (IsWriteConcernError(err)) return {true, "error is a write concern error"};

  const base::Error root = base::RootCause(err);
  // Cancellation is settled before the codes are read, so a canceled operation that also carries
  // code 6 is not repeated.
  if (!root || base::Is(root, base::ErrCanceled)) return {false, ""};

  if (IsNetworkError(root)) return {true, "error is a network error"};
  // Catches what the text comparison in the test above misses: a connection error has its own
  // message, so "connection closed" inside it is only seen through Wrapped.
  if (IsConnectionError(root)) return {true, "error is a connection error"};
  const ErrorCodeSet codes = ErrorCodesFromError(root);
  // Both halves are needed. The connection error in the chain ties the failure to the handshake;
  // without it the same code is an ordinary refusal.
  if (InChain<topology::ConnectionError>(root) &&
      std::any_of(codes.begin(), codes.end(),
                  [](ErrorCode c) { return HandshakeAuthCodes().contains(c); })) {
    return {true, "error is an authentication failure during a connection handshake"};
  }
  // The text counts only for an error without codes: "node is not master" is accepted, but code 2
  // with the message "not master" is left to the tests below.
  if (codes.empty() && root.Message().find("not master") != std::string::npos) {
    return {true, "error is a 'not master' error"};
  }
  // With several transient codes, the reason names whichever the set yields first, so callers
  // should not depend on which one it is.
  for (ErrorCode code : codes) {
    if (TransientCodes().contains(code)) {
      return {true, base::Sprintf("error has transient error code (%d): %s", code.Int64(),
                                  code.String())};
    }
  }
  if (std::string_view label = FirstTransientLabel(root); !label.empty()) {
    return {true, base::Sprintf("error has transient error label: %s", label)};
  }
  if (IsRetryablePoolError(root)) return {true, "error is a retryable pool error"};
  if (InChain<topology::ServerSelectionError>(root)) {
    return {true, "error is a server selection error"};
  }
  // InvalidOptions (72) is not transient in general, hence the search for this one message: 72
  // with "bad option" falls through.
  if (codes.contains(InvalidOptions) &&
      root.Message().find(
          "readConcern afterClusterTime value must not be greater than the current clusterTime") !=
          std::string::npos) {
    return {true, "error is an InvalidOptions errors about the given afterClusterTime"};
  }
  // Once the operation's own context has ended, a client timeout is refused. A deadline error does
  // not get this far, as the network test has accepted it whatever the state of ctx.
  if (!ctx.Err() && quarro::IsTimeout(root)) return {true, "error is a timeout error"};
  return {false, ""};
}

}  // namespace quarrogo::quarroext
