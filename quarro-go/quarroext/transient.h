// IsTransientError decides, in one place for the whole program, whether a failed database
// operation may succeed if simply repeated, and says why. The retry engine retries what it
// accepts; the change-event applier and the verifier ask it too. Beside the test: the transient
// server codes, the transient error labels, and the authentication codes that count as transient
// only during a connection handshake. The sets are built once and only read afterwards; every
// function may be called from any thread.
//
//   auto [transient, reason] = quarroext::IsTransientError(ctx, err);
//   if (transient) logger.Info().Str("transientReason", reason).Msg("Retrying.");

#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "quarro-go/quarroext/error_codes.h"

namespace quarrogo::quarroext {

// An error whose chain holds this is never transient.
extern const base::Error ErrNonRetryable;  // "non-retryable error"
// The same for the errors of a mocked client in tests ("this error is not retryable").
extern const base::Error ErrMockClientNonRetryable;

// The labels that make a server error transient, in the order they are tried.
inline constexpr std::array<std::string_view, 5> kTransientErrorLabels = {
    "ResumableChangeStreamError", "RetryableWriteError", "TransientTransactionError",
    "SystemOverloadedError", "RetryableError"};

// Copies of the 60 transient server codes and of the handshake authentication codes (11, 13 and
// 18); callers may change what they get.
ErrorCodeSet TransientErrCodes();
ErrorCodeSet HandshakeAuthErrCodes();

// (true, reason) when err may succeed if repeated; (false, "") otherwise, also for a null error.
// ctx is the operation's context: only a client-side timeout depends on it (transient while ctx
// is live).
std::pair<bool, std::string> IsTransientError(const base::Context& ctx, const base::Error& err);

// Whether err's chain holds an error of the socket layer's kind (a context's deadline error
// counts as one that timed out) and, if so, whether it was a timeout.
struct NetworkErrorKind {
  bool found = false;
  bool timeout = false;
};
NetworkErrorKind FindNetworkErrorKind(const base::Error& err);

}  // namespace quarrogo::quarroext
