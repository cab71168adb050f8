/*
 * Explicit sessions and their transactions, built on the driver's session::Client, which holds the
 * transaction state. The code here decides whether a step has to reach the server: a start is
 * local, and a commit or abort is local too when nothing was sent, otherwise it goes through
 * runEndTransaction. WithTransaction joins these into a loop of start, callback and commit; a
 * transient failure repeats the whole transaction, an unknown commit result repeats just the
 * commit. The callback finds the session in the context it is given.
 */
#include "quarro-driver/quarro/session.h"

#include <algorithm>

#include "base/clock.h"
#include "base/deadline_on_demand.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/operation/end_transaction.h"
#include "quarro-driver/driver/session/session.h"
#include "quarro-driver/internal/serverselector/serverselector.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/selector.h"

namespace quarro {
namespace {

// Kept in the unnamed namespace, so other files attach or find a session through the two functions
// below and not by key.
inline const base::ContextKey<std::shared_ptr<Session>> sessionKey{"quarro session"};

// Keeps the cause inside the timeout error, so its message and its error labels stay visible to
// the caller.
base::Error NewTimeoutError(base::Error wrapped) {
  auto e = std::make_shared<TimeoutError>();
  e->wrapped = std::move(wrapped);
  return base::Error(std::move(e));
}

}  // namespace

base::Context NewSessionContext(const base::Context& ctx, std::shared_ptr<Session> s) {
  return base::WithValue(ctx, sessionKey, std::move(s));
}

std::shared_ptr<Session> SessionFromContext(const base::Context& ctx) {
  const std::shared_ptr<Session>* s = ctx.Value(sessionKey);
  return s != nullptr ? *s : nullptr;
}

void closeImplicitSession(const std::shared_ptr<session::Client>& s) {
  if (s && s->IsImplicit) s->EndSession();
}

std::vector<uint8_t> Session::ID() const {
  if (!clientSession_->Server) return {};
  return clientSession_->Server->SessionID;
}

void Session::EndSession(const base::Context& ctx) {
  // The abort is sent under this session, so it has to come before the driver session ends. Its
  // result is dropped: the session ends either way.
  if (clientSession_->TransactionInProgress()) (void)AbortTransaction(ctx);
  clientSession_->EndSession();
}

base::Error Session::StartTransaction(TransactionBuilders opts) {
  session::Client& cs = *clientSession_;
  if (base::Error err = cs.CheckStartTransaction()) return err;
  // The flag belongs to one transaction. Left set by an earlier empty commit, it would make the
  // next transaction's commit local, and its writes would never be committed on the server.
  didCommitAfterStart_ = false;
  auto folded = options::NewOptions<options::TransactionOptions>(
      std::span<const options::Lister<options::TransactionOptions>* const>(opts));
  if (!folded) {
    return base::Errorf("failed to construct options from builder: %w", folded.error());
  }
  session::TransactionOptions topts;
  topts.ReadConcern = folded->ReadConcern;
  topts.WriteConcern = folded->WriteConcern;
  topts.ReadPreference = folded->ReadPreference;
  return cs.StartTransaction(&topts);
}

base::Error Session::runEndTransaction(const base::Context& ctx, bool commit) {
  session::Client& cs = *clientSession_;
  auto run = [&](operation::EndTransaction& op) {
    // CurrentWc is read on each call, so a commit sent again picks up the write concern that
    // UpdateCommitTransactionWriteConcern set after the one before.
    op.Session(clientSession_)
        .ClusterClock(client_->clock())
        .Database("admin")
        .Deployment(deployment_)
        .WriteConcern(cs.CurrentWc)
        .ServerSelector(
            makePinnedSelector(clientSession_, std::make_shared<const serverselector::Write>()))
        .Retry(driver::RetryMode::RetryOncePerCommand)
        .MaxAdaptiveRetries(client_->adaptiveRetries())
        .EnableOverloadRetargeting(client_->enableOverloadRetargeting())
        .CommandMonitor(client_->monitor())
        .RecoveryToken(cs.RecoveryToken)
        .ServerAPI(client_->serverAPI())
        .Authenticator(client_->authenticator())
        .Logger(client_->logger());
    return op.Execute(ctx);
  };
  if (commit) {
    operation::CommitTransaction op;
    return run(op);
  }
  operation::AbortTransaction op;
  return run(op);
}

base::Error Session::AbortTransaction(const base::Context& ctx) {
  session::Client& cs = *clientSession_;
  if (base::Error err = cs.CheckAbortTransaction()) return err;
  if (cs.TransactionStarting() || didCommitAfterStart_) return cs.AbortTransaction();
  // Aborting is set just while the command runs. The state moves on afterwards whatever the server
  // said, so a second abort fails the check above and is not sent.
  cs.Aborting = true;
  (void)runEndTransaction(ctx, false);  // an abort never reports the server's answer
  cs.Aborting = false;
  (void)cs.AbortTransaction();
  return nullptr;
}

base::Error Session::CommitTransaction(const base::Context& ctx) {
  session::Client& cs = *clientSession_;
  if (base::Error err = cs.CheckCommitTransaction()) return err;
  // The first commit of an empty transaction finds it starting and moves it to Committed; a second
  // commit no longer finds it starting, and the flag alone keeps that one local too.
  if (cs.TransactionStarting() || didCommitAfterStart_) {
    didCommitAfterStart_ = true;
    return cs.CommitTransaction();
  }
  // Already committed at this point means an earlier commit went to the server, so this one is
  // marked as a retry.
  if (cs.TransactionCommitted()) cs.RetryingCommit = true;
  cs.Committing = true;
  base::Error err = runEndTransaction(ctx, true);
  // Returns ahead of the state change, so after a first commit that timed out the next one still
  // goes out as a first commit, with the transaction's own write concern.
  if (err && IsTimeout(err)) return wrapErrors(err);
  cs.Committing = false;
  // The state advances even when the server reported an error, which makes the next call a retried
  // commit. The server's error takes precedence over the state's.
  base::Error state_err = cs.CommitTransaction();
  cs.UpdateCommitTransactionWriteConcern();
  if (err) return wrapErrors(err);
  return state_err;
}

// fn can run several times, so its effects outside the transaction can repeat. The builders behind
// opts must live until the return, because each attempt folds them again. A failed commit still
// returns the callback's value beside the error.
TransactionResult Session::WithTransaction(const base::Context& ctx, const TransactionCallback& fn,
                                           TransactionBuilders opts) {
  base::Clock& clock = ctx.clock();
  const base::Duration limit = client_->timeout().value_or(withTransactionTimeout);
  const base::MonotonicTime start = clock.Monotonic();
  // The overall limit, on the caller's clock; cancelled on every way out. Its timer is armed only
  // for a back-off's sleep: the other checks read the clock.
  base::CancelableContext timer =
      base::WithTimeoutOnDemand(base::WithClock(base::Context(), clock), limit);
  struct StopTimer {
    base::CancelFunc& cancel;
    ~StopTimer() { cancel(); }
  } stop{timer.cancel};
  // With >= a limit of 0 has passed at the first check, even if the clock has not moved.
  auto fired = [&] { return timer.ctx.Done() || clock.Monotonic() - start >= limit; };
  const base::Context background = base::WithoutCancel(ctx);

  base::Duration step = backoffInitial;
  base::Error last_err;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      // The step grows 5, 7.5, 11.25 ms and so on; the twelfth is about 432 ms and the next about
      // 649 ms, which is cut to 500 here. Without a jitter function the factor is 0 and there is
      // no pause.
      const base::Duration use = std::min(step, backoffMax);
      const double factor = client_->jitter ? client_->jitter() : 0.0;
      const base::Duration sleep(static_cast<int64_t>(static_cast<double>(use.count()) * factor));
      // A pause that would end past the limit is not begun; the last failure is reported at once.
      if (clock.Monotonic() - start + sleep > limit) return {{}, NewTimeoutError(last_err)};
      if (clock.SleepFor(timer.ctx, sleep)) return {{}, NewTimeoutError(last_err)};
      if (step < backoffMax) step += step / 2;
    }
    if (base::Error err = StartTransaction(opts)) return {{}, err};
    // shared_from_this needs the Session to be owned by a shared_ptr; otherwise it throws
    // std::bad_weak_ptr.
    TransactionResult r = fn(NewSessionContext(ctx, shared_from_this()));
    if (r.err) {
      // The callback may have ended the transaction itself, hence the check. The abort uses the
      // context without cancellation, so it can still be sent for a caller that has given up.
      if (TransactionRunning()) (void)AbortTransaction(background);
      if (fired()) return {{}, NewTimeoutError(r.err)};
      // A caller that has given up is not retried for: every attempt would fail at once (the
      // server selection of a cancelled context), a busy loop until the limit.
      if (ctx.Err()) return r;
      if (ErrorHasLabel(r.err, driver::TransientTransactionError)) {
        last_err = r.err;
        continue;
      }
      return r;
    }
    // The callback committed or aborted by itself, or left no transaction, so there is nothing to
    // commit and its value is the result.
    const session::TransactionState state = clientSession_->State;
    if (state == session::TransactionState::None || state == session::TransactionState::Committed ||
        state == session::TransactionState::Aborted) {
      return {std::move(r.value), nullptr};
    }
    if (base::Error err = ctx.Err()) {
      (void)AbortTransaction(background);
      return {{}, err};
    }
    for (;;) {
      base::Error cerr = CommitTransaction(background);
      if (!cerr) return {std::move(r.value), nullptr};
      const CommandError* ce = base::As<CommandError>(cerr);
      if (ce != nullptr && ce->HasErrorLabel(driver::UnknownTransactionCommitResult) &&
          !ce->IsMaxTimeMSExpiredError()) {
        // Repeats the commit alone, with no pause and without running the callback again.
        if (!fired()) continue;
        return {std::move(r.value), NewTimeoutError(cerr)};
      }
      if (ce != nullptr && ce->HasErrorLabel(driver::TransientTransactionError)) {
        // Leaves just the commit loop; the outer loop backs off and runs a new transaction.
        last_err = cerr;
        break;
      }
      return {std::move(r.value), cerr};
    }
  }
}

// The reference points into the driver session, so a caller that needs this value after the time
// advances must copy it.
const std::vector<uint8_t>& Session::ClusterTime() const { return clientSession_->ClusterTime; }

base::Error Session::AdvanceClusterTime(std::span<const uint8_t> ct) {
  return clientSession_->AdvanceClusterTime(ct);
}

std::optional<session::Timestamp> Session::OperationTime() const {
  return clientSession_->OperationTime;
}

base::Error Session::AdvanceOperationTime(session::Timestamp ts) {
  return clientSession_->AdvanceOperationTime(ts);
}

session::Timestamp Session::SnapshotTime() const { return clientSession_->SnapshotTime; }

// A null clientSession_ counts as no running transaction.
bool Session::TransactionRunning() const {
  return clientSession_ && clientSession_->TransactionRunning();
}

}  // namespace quarro
