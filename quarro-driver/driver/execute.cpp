// The execution engine: Validate, Execute with its attempt loop, the judgement of each attempt's
// outcome (retry budgets, labels, re-authentication, overload backoff, deprioritized servers,
// split writes), the round trips, and the exhaust read.

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/handshake/authenticator.h"
#include "quarro-driver/driver/operation.h"
#include "quarro-driver/driver/qnet/connection.h"
#include "quarro-driver/driver/session/session.h"
#include "quarro-driver/driver/wire_request.h"
#include "quarro-driver/driver/wiremessage/wiremessage.h"
#include "quarro-driver/event/monitoring.h"
#include "quarro-driver/internal/csot/csot.h"
#include "quarro-driver/internal/randutil/randutil.h"
#include "quarro-driver/internal/serverselector/readpref.h"
#include "quarro-driver/internal/serverselector/serverselector.h"

namespace quarro::driver {

namespace {

using namespace std::chrono_literals;

// The latency window handed to the Latency selector whenever the operation brings no selector of
// its own.
constexpr base::Duration kDefaultLocalThreshold = 15ms;
// The backoff before the first retry of an overloaded server; it doubles from there up to
// kBackoffMax.
constexpr base::Duration kBackoffInitial = 100ms;
constexpr base::Duration kBackoffMax = 10s;

// Decides whether one more retry may start. attempt is the number of retries already begun, so
// {true, 1} allows one: 0 < 1 passes, and after the reset 1 < 1 fails. The default value allows
// none, and finite = false leaves the limit to the context.
struct RetryBudget {
  bool finite = true;
  uint64_t max = 0;
  bool allows(uint64_t attempt) const { return !finite || attempt < max; }
};

// Picks the budget for failures that are not judged by the overload budget. A timeout context is
// tested before the operation type, because the deadline then bounds the retries instead of a
// count. Without one, only reads and writes with a session get retries: unlimited for
// RetryContext, one for the other enabled modes.
RetryBudget DefaultBudget(const Operation& op, const base::Context& ctx) {
  if (!op.RetryMode || !Enabled(*op.RetryMode)) return {};
  if (csot::IsTimeoutContext(ctx)) return {false, 0};
  const bool with_session = op.Client != nullptr;
  const bool counts = (op.Type == Type::Write && with_session) || op.Type == Type::Read;
  if (!counts) return {};
  if (*op.RetryMode == RetryMode::RetryContext) return {false, 0};
  return {true, 1};
}

// {ok: 1}, the reply of a message sent without one.
const std::vector<uint8_t>& OkReply() {
  // Never destroyed: a library thread (a monitor, a pool) may use it while the process exits.
  static const std::vector<uint8_t>& reply = *new std::vector<uint8_t>([] {
    std::vector<uint8_t> b;
    const int32_t at = bsoncore::AppendDocumentStart(b);
    bsoncore::AppendInt32Element(b, "ok", 1);
    (void)bsoncore::AppendDocumentEnd(b, at);
    return b;
  }());
  return reply;
}

// The first key of a command document.
std::string_view CommandName(std::span<const uint8_t> cmd) {
  // A document starts with a four-byte length and the first element's type byte, so the key begins
  // at byte 5. A zero type byte is the terminator of an empty document, which has no key.
  if (cmd.size() < 6 || cmd[4] == 0) return {};
  const auto* key = reinterpret_cast<const char*>(cmd.data() + 5);
  const size_t limit = cmd.size() - 5;
  size_t n = 0;
  while (n < limit && key[n] != 0) ++n;
  // A key without its terminating zero gives an empty name instead of a view past the end. The
  // result points into cmd and lives only as long as those bytes.
  return n < limit ? std::string_view(key, n) : std::string_view{};
}

bool HasLabel(const std::vector<std::string>& labels, std::string_view label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// Adds the label only when it is absent, so a label the server already sent does not appear twice.
void AddLabel(std::vector<std::string>& labels, std::string_view label) {
  if (!HasLabel(labels, label)) labels.emplace_back(label);
}

// Matches through wrapped errors, so ErrDeadlineWouldBeExceeded counts as well. The attempt loop
// uses this to stop instead of retrying once the context is the cause.
bool IsContextError(const base::Error& err) {
  return base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
}

const serverselector::SelectorPtr& PrimarySelector() {
  // Never destroyed: a library thread (a monitor, a pool) may use it while the process exits.
  static const serverselector::SelectorPtr& selector = *new serverselector::SelectorPtr(
      std::make_shared<serverselector::Composite>(std::vector<serverselector::SelectorPtr>{
          std::make_shared<serverselector::ReadPref>(readpref::Primary()),
          std::make_shared<serverselector::Latency>(kDefaultLocalThreshold)}));
  return selector;
}

// The handle over a connection pinned to a load-balanced transaction. It compresses as the
// pinned connection does, so every command of the transaction, not only its first, goes out
// compressed when the connection agreed on a compressor.
class PinnedTransactionHandle final : public qnet::ReadWriteCloser,
                                      public qnet::Describer,
                                      public qnet::Pinner,
                                      public qnet::Compressor {
 public:
  explicit PinnedTransactionHandle(std::shared_ptr<session::LoadBalancedTransactionConnection> c)
      : c_(std::move(c)) {}
  base::Result<std::vector<uint8_t>> Read(const base::Context& ctx) override {
    return c_->Read(ctx);
  }
  base::Error Write(const base::Context& ctx, std::span<const uint8_t> m) override {
    return c_->Write(ctx, m);
  }
  base::Error Close() override { return c_->Close(); }
  std::string Address() const override { return c_->Address().String(); }
  description::Server Description() const override { return c_->Description(); }
  int64_t DriverConnectionID() const override { return c_->DriverConnectionID(); }
  std::string ID() const override { return c_->ID(); }
  // This interface has no way to say "absent", so a missing generation is reported as 0.
  uint64_t OIDCTokenGenID() const override { return c_->OIDCTokenGenID().value_or(0); }
  std::optional<int64_t> ServerConnectionID() const override { return c_->ServerConnectionID(); }
  void SetOIDCTokenGenID(uint64_t id) override { c_->SetOIDCTokenGenID(id); }
  bool Stale() const override { return c_->Stale(); }
  base::Error PinToCursor() override { return c_->PinToCursor(); }
  base::Error PinToTransaction() override { return c_->PinToTransaction(); }
  base::Error UnpinFromCursor() override { return c_->UnpinFromCursor(); }
  base::Error UnpinFromTransaction() override { return c_->UnpinFromTransaction(); }
  base::Error CompressWireMessage(std::span<const uint8_t> src,
                                  std::vector<uint8_t>& dst) override {
    qnet::Compressor* c = inner();
    // Without a compressor the message is still appended unchanged, so the caller finds a complete
    // message in dst either way.
    if (c == nullptr) {
      dst.insert(dst.end(), src.begin(), src.end());
      return nullptr;
    }
    return c->CompressWireMessage(src, dst);
  }
  bool Compresses() const override {
    qnet::Compressor* c = inner();
    return c != nullptr && c->Compresses();
  }

 private:
  // The pinned handle's compressor capability; null when it has none.
  qnet::Compressor* inner() const;

  std::shared_ptr<session::LoadBalancedTransactionConnection> c_;
};

// A checked-out handle stored in a session for a load-balanced transaction.
class TransactionConnection final : public session::LoadBalancedTransactionConnection {
 public:
  explicit TransactionConnection(std::shared_ptr<qnet::Connection> h) : h_(std::move(h)) {}
  address::Address Address() const override { return address::Address(h_->describer()->Address()); }
  base::Error Close() override { return h_->Close(); }
  description::Server Description() const override { return h_->describer()->Description(); }
  int64_t DriverConnectionID() const override { return h_->describer()->DriverConnectionID(); }
  std::string ID() const override { return h_->describer()->ID(); }
  std::optional<uint64_t> OIDCTokenGenID() const override {
    return h_->describer()->OIDCTokenGenID();
  }
  base::Error PinToCursor() override { return h_->pinner()->PinToCursor(); }
  base::Error PinToTransaction() override { return h_->pinner()->PinToTransaction(); }
  base::Result<std::vector<uint8_t>> Read(const base::Context& ctx) override {
    return h_->Read(ctx);
  }
  std::optional<int64_t> ServerConnectionID() const override {
    return h_->describer()->ServerConnectionID();
  }
  void SetOIDCTokenGenID(uint64_t gen) override { h_->describer()->SetOIDCTokenGenID(gen); }
  bool Stale() const override { return h_->describer()->Stale(); }
  base::Error UnpinFromCursor() override { return h_->pinner()->UnpinFromCursor(); }
  base::Error UnpinFromTransaction() override { return h_->pinner()->UnpinFromTransaction(); }
  base::Error Write(const base::Context& ctx, std::span<const uint8_t> m) override {
    return h_->Write(ctx, m);
  }
  // Gives PinnedTransactionHandle a way to the compressor, which the
  // LoadBalancedTransactionConnection interface does not offer it.
  const qnet::Connection& handle() const { return *h_; }

 private:
  std::shared_ptr<qnet::Connection> h_;
};

// Defined here because the cast needs the complete TransactionConnection type. Any other
// implementation of the session's interface fails the cast and is treated as having no compressor.
qnet::Compressor* PinnedTransactionHandle::inner() const {
  const auto* t = dynamic_cast<const TransactionConnection*>(c_.get());
  return t != nullptr ? t->handle().compressor() : nullptr;
}

struct ServerAndConnection {
  std::shared_ptr<Server> server;
  std::shared_ptr<qnet::Connection> conn;
};

}  // namespace

const driver::RTTMonitor& ZeroRTT() {
  // Never destroyed: a library thread (a monitor, a pool) may use it while the process exits.
  static const csot::ZeroRTTMonitor& monitor = *new csot::ZeroRTTMonitor();
  return monitor;
}

// A deployment over one connection reports the shared zero monitor instead of measurements of its
// own.
const driver::RTTMonitor& SingleConnectionDeployment::RTTMonitor() const { return ZeroRTT(); }

// Checks what every attempt relies on, in a fixed order, so the first missing item is the one
// reported. It runs at the start of a call and again before each server selection.
base::Error Operation::Validate() const {
  auto missing = [](const char* field) {
    InvalidOperationError e;
    e.missing_field = field;
    return base::MakeError<InvalidOperationError>(std::move(e));
  };
  if (!CommandFn) return missing("CommandFn");
  if (!Deployment) return missing("Deployment");
  if (Database.empty()) return ErrDatabaseNameEmpty;
  // A write concern that is not set passes; only one that is set and unacknowledged is refused
  // together with a session.
  if (Client && WriteConcern && !writeconcern::Acknowledged(WriteConcern)) {
    return base::New("session provided for an unacknowledged write");
  }
  return nullptr;
}

// Answers whether the server, the session and the operation type permit a retry at all. The retry
// mode is not looked at here; execute combines the two.
bool Operation::retryable(const description::Server& desc) const {
  const session::Client* s = Client.get();
  switch (Type) {
    case Type::Write:
      // Commit and abort are retryable whatever the server description or the write concern says,
      // so this test has to come first.
      if (s != nullptr && (s->Committing || s->Aborting)) return true;
      // An ordinary write needs all of these: a server that reports a session timeout, is not
      // standalone, a session outside a running transaction, and an acknowledged write concern.
      return desc.SessionTimeoutMinutes.has_value() &&
             desc.Kind != description::ServerKind::Standalone && s != nullptr &&
             !s->TransactionRunning() && writeconcern::Acknowledged(WriteConcern);
    case Type::Read:
      // A read inside a running transaction must not be repeated on its own; reads without a
      // session, or outside a transaction, may be.
      return !(s != nullptr && s->TransactionRunning() && !s->Committing && !s->Aborting);
    default:
      return false;
  }
}

// Turns a failed round trip into a labelled Error with code 0. The original error stays wrapped,
// so tests for a deadline or a cancellation still match, and IsContextError can end the loop on
// it.
base::Error Operation::networkError(const base::Error& err) const {
  if (!err) return nullptr;
  Error e;
  e.message = err.Message();
  e.labels.emplace_back(NetworkError);
  if (session::Client* s = Client.get()) {
    // The session is marked dirty because the connection failed while a command was using it.
    s->MarkDirty();
    // During a commit the outcome is unknown, so it gets UnknownTransactionCommitResult; any
    // earlier failure in the transaction gets TransientTransactionError. The two conditions
    // exclude each other.
    if (s->TransactionRunning() && !s->Committing) {
      e.labels.emplace_back(TransientTransactionError);
    }
    if (s->Committing) e.labels.emplace_back(UnknownTransactionCommitResult);
  }
  e.wrapped = err;
  return base::MakeError<Error>(std::move(e));
}

// Reads one more reply from a connection that is already streaming. Nothing is written, nothing is
// retried and no command events are published here; the reply goes straight to ProcessResponseFn
// with only the connection filled in.
base::Error Operation::ExecuteExhaust(const base::Context& ctx, qnet::Connection& conn) const {
  if (conn.streamer() == nullptr || !conn.streamer()->CurrentlyStreaming()) {
    return base::New("exhaust read must be done with a connection that is currently streaming");
  }
  DecodedReply reply = readWireMessage(ctx, conn);
  if (reply.error) return reply.error;
  if (!ProcessResponseFn) return nullptr;
  ResponseInfo info;
  info.Connection = &conn;
  return ProcessResponseFn(ctx, reply.document(), info);
}

// Works on a copy because execute overwrites Name, RetryMode and WriteConcern while it runs, and
// this method is const.
base::Error Operation::Execute(const base::Context& ctx) const {
  Operation copy = *this;
  return copy.execute(ctx);
}

base::Error Operation::execute(const base::Context& parent) {
  if (base::Error err = Validate()) return err;
  base::CancelableContext timed = csot::WithTimeout(parent, Timeout);
  // Cancels the timeout context on every way out of the call, early error returns included.
  struct Release {
    base::CancelFunc cancel;
    ~Release() { cancel(); }
  } release{timed.cancel};
  const base::Context& ctx = timed.ctx;
  session::Client* const sess = Client.get();
  if (sess != nullptr) {
    // Runs before anything is checked out, so a session that refuses the command costs no
    // connection.
    if (base::Error err = sess->StartCommand()) return err;
  }

  // The referenced mode replaces the operation's own here, and is read again after each message is
  // built because building may change it.
  if (RetryModeRef != nullptr) RetryMode = *RetryModeRef;
  bool retry_enabled = RetryMode && Enabled(*RetryMode);
  RetryBudget default_budget = DefaultBudget(*this, ctx);
  const RetryBudget overload_budget{true, MaxAdaptiveRetries};

  std::shared_ptr<Server> srvr;
  std::shared_ptr<qnet::Connection> conn;
  description::SelectedServer desc;  // the connection's description and the deployment's kind
  // Collects the failures of batches that did not stop the call; next_batch returns it once no
  // batch is left.
  WriteCommandError operation_err;
  base::Error prev_err;
  // The failure to report when a later attempt says it performed no writes. reset_for_retry keeps
  // it up to date.
  base::Error prev_indefinite_err;
  uint64_t attempt = 0;
  base::Duration exp_dur{0};
  bool is_overloaded = false;
  std::vector<description::Server> deprioritized;
  bool first_attempt = true;
  // Settled once from the first server's description and kept for all later attempts and batches.
  bool retry_supported = false;
  // The number of batch statements already dealt with; it turns an index within one batch into an
  // index within the whole operation.
  int64_t curr_index = 0;
  RetryBudget current_budget = default_budget;
  // Allows one re-authentication per call, so a server that keeps answering with the same code
  // cannot keep the loop going.
  bool reauthenticated = false;

  // Every handle checked out is closed when the call returns; message buffers go back.
  struct Cleanup {
    // The first handle, and any after it (a retry checks out another): a call that needs one
    // connection keeps its handle without allocating.
    std::shared_ptr<qnet::Connection> first_handle;
    std::vector<std::shared_ptr<qnet::Connection>> handles;
    std::vector<uint8_t> message = MessageBuffers().Get();
    std::vector<uint8_t> compressed;
    bool has_compressed = false;
    std::vector<std::span<const uint8_t>> parts;  // the message in parts, when sent so
    ~Cleanup() {
      if (first_handle) (void)first_handle->Close();
      for (auto& h : handles) (void)h->Close();
      MessageBuffers().Put(std::move(message));
      if (has_compressed) MessageBuffers().Put(std::move(compressed));
    }
  } cleanup;

  // True only while the transaction's ordinary commands run; commit and abort follow their own
  // retry and label rules.
  auto in_running_txn = [&] {
    return sess != nullptr && sess->TransactionRunning() && !sess->Committing && !sess->Aborting;
  };

  // A repeated commit has to use the session's updated write concern, and the next message is
  // built from this operation's field, so both are changed. Callers make sure that sess is not
  // null.
  auto update_commit_write_concern = [&] {
    sess->UpdateCommitTransactionWriteConcern();
    WriteConcern = sess->CurrentWc;
  };

  session::TransactionState txn_state = session::TransactionState::None;

  // Prepares the next attempt after `err`; a returned error ends the call.
  auto reset_for_retry = [&](const base::Error& err) -> base::Error {
    // attempt is raised before the next budget check, so each reset uses up one retry.
    ++attempt;
    prev_err = err;
    // The first failure is taken whatever its kind. A later one replaces it only if it is an Error
    // with a nonzero code, lacks NoWritesPerformed and is not a context error. For example, a code
    // 91 followed by a failure labelled NoWritesPerformed leaves the code 91 in place.
    if (!prev_indefinite_err) prev_indefinite_err = err;
    const auto* labeled = dynamic_cast<const LabeledError*>(err.get());
    if (labeled != nullptr && !labeled->HasErrorLabel(NoWritesPerformed)) {
      const Error* e = base::As<Error>(err);
      if (e != nullptr && e->code != 0 && !IsContextError(err)) prev_indefinite_err = err;
    }
    if (conn) {
      if (Deployment->Kind() == description::TopologyKind::Sharded ||
          (is_overloaded && EnableOverloadRetargeting)) {
        // Remembers the failed server so that the next selection prefers others. This happens in
        // every sharded deployment, elsewhere only for overload with retargeting switched on. It
        // must precede the reset of conn, since desc describes that connection.
        deprioritized.push_back(desc);
      }
      (void)conn->Close();
    }
    // Returns the session to the state saved before the failed attempt, so the repeated command is
    // built from the same point of the transaction.
    if (sess != nullptr) sess->State = txn_state;
    srvr.reset();
    conn.reset();
    if (is_overloaded) {
      is_overloaded = false;
      // The upper bound runs 100 ms, 200 ms, 400 ms and so on to 6.4 s, then stays at 10 s. The
      // sleep itself is a jittered value derived from it, which spreads out clients that were
      // turned away together.
      exp_dur = exp_dur == base::Duration(0) ? kBackoffInitial : std::min(exp_dur * 2, kBackoffMax);
      const base::Duration sleep = randutil::JitterDuration(exp_dur);
      // When the remaining time cannot cover the sleep, the call ends at once with the server's
      // error, which tells more than a deadline error after a useless wait. A sleep cut short by
      // the context ends the same way.
      if (auto left = ctx.TimeLeft(); left && *left < sleep) return err;
      if (ctx.clock().SleepFor(ctx, sleep)) return err;
    }
    return nullptr;
  };

  // A connection used to start a transaction behind a load balancer is pinned to the session.
  auto pin_for_transaction = [&](std::shared_ptr<qnet::Connection>& handle) -> base::Error {
    // Pinning matters only for the command that starts a transaction; a handle without a
    // description cannot be judged and passes through.
    if (sess == nullptr || !sess->TransactionStarting() || handle->describer() == nullptr) {
      return nullptr;
    }
    const description::Server d = handle->describer()->Description();
    // Either sign of a load balancer is enough, its server kind or a service ID; everything else
    // stays unpinned.
    if (d.Kind != description::ServerKind::LoadBalancer && !d.ServiceID) return nullptr;
    // On failure the handle is closed here, because the caller has not yet received it and its
    // cleanup does not know it.
    if (handle->pinner() == nullptr) {
      (void)handle->Close();
      return base::New(
          "expected Connection used to start a transaction to be a "
          "PinnedConnection, but got quarro::qnet::Connection");
    }
    if (base::Error err = handle->pinner()->PinToTransaction()) {
      (void)handle->Close();
      return base::Errorf(
          "error incrementing connection reference count when starting a transaction: %w", err);
    }
    // Later commands of the transaction find the connection here and use it instead of checking
    // out another.
    sess->PinnedConnection = std::make_shared<TransactionConnection>(handle);
    return nullptr;
  };

  auto get_server_and_connection = [&](int32_t request_id) -> base::Result<ServerAndConnection> {
    if (base::Error err = Validate()) return base::Unexpected(err);
    serverselector::SelectorPtr selector = Selector;
    // The operation's own selector wins. Otherwise its read preference is combined with the
    // latency window, and without a read preference the primary is chosen.
    if (!selector) {
      selector = ReadPreference
                     ? std::make_shared<serverselector::Composite>(
                           std::vector<serverselector::SelectorPtr>{
                               std::make_shared<serverselector::ReadPref>(ReadPreference),
                               std::make_shared<serverselector::Latency>(kDefaultLocalThreshold)})
                     : PrimarySelector();
    }
    // With nothing to avoid, the deprioritizing wrapper would select exactly as the inner one.
    if (!deprioritized.empty()) {
      selector = serverselector::NewDeprioritized(description::ServerList(deprioritized),
                                                  std::move(selector));
    }
    const bool pinned = sess != nullptr && sess->PinnedConnection;
    // A server and a connection to be had at once need no selection deadline: its context (and
    // timer) is made only for a selection or a checkout that may wait.
    std::shared_ptr<Server> server = Deployment->TrySelectServer(selector);
    if (server && !pinned) {
      if (std::shared_ptr<qnet::Connection> handle = server->TryConnection()) {
        if (base::Error err = pin_for_transaction(handle)) return base::Unexpected(err);
        return ServerAndConnection{std::move(server), std::move(handle)};
      }
    }
    // One deadline covers the selection and the checkout together, and it ends with this lambda;
    // the round trip runs under ctx instead.
    base::CancelableContext bounded =
        csot::WithServerSelectionTimeout(ctx, Deployment->GetServerSelectionTimeout());
    Release release_bound{bounded.cancel};
    if (!server) {
      // The selection's log (the topology's logger, not the operation's) names the operation,
      // whether or not the operation has a logger of its own.
      base::Context sel_ctx = base::WithValue(bounded.ctx, kOperationLogKey, Name);
      sel_ctx = base::WithValue(sel_ctx, kOperationIDLogKey, request_id);
      auto selected = Deployment->SelectServer(sel_ctx, *selector);
      if (!selected) {
        // Inside a running transaction a failed selection gets the transient label, which tells
        // the caller that the whole transaction may be tried again. The cause stays wrapped.
        if (in_running_txn()) {
          Error e;
          e.message = selected.error().Message();
          e.labels.emplace_back(TransientTransactionError);
          e.wrapped = selected.error();
          return base::Unexpected(base::MakeError<Error>(std::move(e)));
        }
        return base::Unexpected(selected.error());
      }
      server = std::move(*selected);
    }
    if (pinned) {
      return ServerAndConnection{
          server, qnet::NewConnection(std::static_pointer_cast<qnet::ReadWriteCloser>(
                      std::make_shared<PinnedTransactionHandle>(sess->PinnedConnection)))};
    }
    auto checked_out = server->Connection(bounded.ctx);
    if (!checked_out) return base::Unexpected(checked_out.error());
    std::shared_ptr<qnet::Connection> handle = std::move(*checked_out);
    if (base::Error err = pin_for_transaction(handle)) return base::Unexpected(err);
    return ServerAndConnection{std::move(server), std::move(handle)};
  };

  // One round sends one command: the first attempt, a retry after reset_for_retry, or the next
  // batch over the connection already held.
  for (;;) {
    // 1. A context that ended between attempts ends the call with the error before it.
    if (prev_err && IsContextError(prev_err)) return prev_err;
    // Each round takes a new request ID, retries included.
    const int32_t request_id = wiremessage::NextRequestID();
    // Saved before the message is built, as reset_for_retry needs the state from before this
    // attempt.
    if (sess != nullptr) txn_state = sess->State;

    // Both are empty at the start and after a reset; a following batch finds them set and skips
    // selection.
    if (!srvr || !conn) {
      auto got = get_server_and_connection(request_id);
      if (!got) {
        const base::Error err = got.error();
        // A pool failure happens before anything is sent. It is retried on the pool's word and the
        // current budget alone, without asking retryable, which needs the description of a
        // connection.
        const auto* pool_err = dynamic_cast<const RetryablePoolError*>(err.get());
        if (pool_err != nullptr && pool_err->Retryable() && current_budget.allows(attempt)) {
          if (base::Error reset = reset_for_retry(err)) return reset;
          current_budget = default_budget;
          continue;
        }
        // After a failed attempt its error is returned rather than the later selection error,
        // because it says why the command did not succeed.
        return prev_err ? prev_err : err;
      }
      srvr = std::move(got->server);
      conn = std::move(got->conn);
      // Handed to the cleanup before any further return, so the handle is closed whichever way the
      // call ends.
      if (!cleanup.first_handle) {
        cleanup.first_handle = conn;
      } else {
        cleanup.handles.push_back(conn);
      }
      // An implicit session gets its server session only now, with a connection in hand, so a call
      // that fails during selection takes none.
      if (sess != nullptr && sess->IsImplicit && !sess->Server) {
        if (sess->Terminated) {
          return base::New("unexpected nil session for a terminated implicit session");
        }
        if (base::Error err = sess->SetServer()) return err;
      }
      // Without a describer the server part is reset, so nothing from the previous attempt's
      // server is carried over.
      if (conn->describer() != nullptr) {
        conn->describer()->CopyDescription(desc);
      } else {
        static_cast<description::Server&>(desc) = description::Server{};
      }
      // This is the deployment's kind, a different field from the server's kind in the base class.
      // That is why the router check further down names description::Server::Kind in full.
      desc.Kind = Deployment->Kind();
    }

    // The transaction number is raised here once and not per retry, so a repeated write carries
    // the same number as the first try. Commit and abort keep the number of their transaction.
    if (first_attempt) {
      first_attempt = false;
      retry_supported = retryable(desc);
      if (retry_supported && Type == Type::Write && retry_enabled && sess != nullptr &&
          !sess->Committing && !sess->Aborting) {
        sess->IncrementTxnNumber();
      }
    }

    const driver::RTTMonitor& rtt = srvr->RTTMonitor();
    // Worked out anew for each round against the current context and server; an error ends the
    // call before anything is written.
    auto max_time = calculateMaxTimeMS(ctx, rtt);
    if (!max_time) return max_time.error();
    const int64_t max_time_ms = desc.IsCryptd ? 0 : *max_time;

    std::vector<uint8_t>& message = cleanup.message;
    // Emptied, not replaced, so the pooled buffer's memory serves each round.
    message.clear();
    StartedInformation started;
    // A batch's documents go out from where they are kept, not copied into the message, on a
    // connection that takes a message in parts at no extra cost, when nothing compresses the
    // message and nobody looks at its documents (the log and the events that carry documents
    // show the assembled sections). The operation's own name decides for the events.
    qnet::PartsWriter* parts_writer = conn->partsWriter();
    const bool in_parts = Batches != nullptr && parts_writer != nullptr &&
                          (CommandMonitor == nullptr || !CommandMonitor->ShowsDocumentsOf(Name)) &&
                          Logger == nullptr &&
                          (conn->compressor() == nullptr || !conn->compressor()->Compresses()) &&
                          parts_writer->GathersWrites();
    std::vector<std::span<const uint8_t>>& parts = cleanup.parts;
    // A holder that decides the retry mode per batch narrows the txnNumber once it has built.
    auto more_to_come =
        createWireMessage(ctx, max_time_ms, message, desc, *conn, request_id,
                          retry_supported && (retry_enabled || RetryModeRef != nullptr), started,
                          in_parts ? &parts : nullptr);
    if (!more_to_come) return more_to_come.error();
    // Building the message may have settled the mode for this batch, so the flag and the default
    // budget are derived again from the current value.
    if (RetryModeRef != nullptr) {
      RetryMode = *RetryModeRef;
      retry_enabled = Enabled(*RetryMode);
      default_budget = DefaultBudget(*this, ctx);
      // Only a first try takes the new budget; on a retry the current one was already chosen when
      // the previous failure was judged.
      if (attempt == 0) current_budget = default_budget;
    }

    const std::string_view cmd_name = CommandName(started.cmd);
    // The command actually built decides the name used for compression and events. The comparison
    // avoids a new string when nothing changed, and the copy is needed because cmd_name only views
    // the message.
    if (cmd_name != Name) Name = std::string(cmd_name);
    const bool observed = CommandMonitor != nullptr || Logger != nullptr;
    qnet::Describer* describer = conn->describer();
    if (observed) {
      started.cmdName = Name;
      if (describer != nullptr) {
        started.connID = describer->ID();
        started.driverConnectionID = describer->DriverConnectionID();
        started.serverConnID = describer->ServerConnectionID();
      }
      // Decided once and copied to the finished information, so both events treat the command
      // alike.
      started.redacted = redactCommand(Name, started.cmd);
      started.serviceID = desc.ServiceID;
      started.serverAddress = desc.Addr;
      publishStartedEvent(ctx, started);
    }

    std::span<const uint8_t> to_send = message;
    if (conn->compressor() != nullptr && conn->compressor()->Compresses() && CanCompress(Name)) {
      if (!cleanup.has_compressed) {
        cleanup.compressed = MessageBuffers().Get();
        cleanup.has_compressed = true;
      }
      // The buffer may still hold an earlier round's output, and compression appends to it.
      cleanup.compressed.clear();
      if (base::Error err = conn->compressor()->CompressWireMessage(message, cleanup.compressed)) {
        return err;
      }
      to_send = cleanup.compressed;
    }

    FinishedInformation finished;
    if (observed) {
      finished.cmdName = Name;
      finished.requestID = started.requestID;
      finished.connID = std::move(started.connID);  // the started event has been published
      finished.driverConnectionID = started.driverConnectionID;
      finished.serverConnID = started.serverConnID;
      finished.redacted = started.redacted;
      finished.serviceID = started.serviceID;
      finished.serverAddress = desc.Addr;
    }
    // Taken after building, compressing and publishing, so the reported duration covers the round
    // trip and the error processor only.
    const base::MonotonicTime start_time = ctx.clock().Monotonic();

    base::Error err;
    DecodedReply reply;
    std::span<const uint8_t> reply_doc;
    // Nothing is sent if the context has ended, or if even the shortest measured round trip would
    // pass the deadline. With 15 ms left and a minimum of 20 ms the command stays here. Such an
    // error skips the server's error processor, since it says nothing about the server, but is
    // still published and judged.
    if (base::Error ended = ctx.Err()) {
      err = ended;
    } else if (auto deadline = ctx.Deadline();
               deadline && ctx.clock().Now().Add(rtt.Min()) > *deadline) {
      err = base::Errorf("%w: %v", ErrDeadlineWouldBeExceeded, rtt.Stats());
    }
    // Uses the parts only if the builder really filled them; otherwise the assembled or compressed
    // message goes out.
    auto write = [&] {
      return in_parts && !parts.empty() ? parts_writer->WriteParts(ctx, parts)
                                        : conn->Write(ctx, to_send);
    };
    if (!err) {
      // No reply will come for such a message, so only the write can fail, and the connection is
      // not read.
      if (*more_to_come) {
        if (base::Error werr = write()) {
          if (sess != nullptr) sess->MarkDirty();
          Error e;
          e.message = werr.Message();
          e.labels = {std::string(TransientTransactionError), std::string(NetworkError)};
          e.wrapped = werr;
          err = base::MakeError<Error>(std::move(e));
        }
        // Stands in for the reply, so the finished event has a document to show.
        reply_doc = OkReply();
      } else {
        if (base::Error werr = write()) {
          err = networkError(werr);
        } else {
          reply = readWireMessage(ctx, *conn);
          err = reply.error;
          reply_doc = reply.document();
        }
      }
      // Called on success too, with a null error, so the server hears the outcome of every round
      // trip.
      if (auto* processor = srvr->errorProcessor()) {
        processor->ProcessError(err, describer);
      }
    }

    if (observed) {
      finished.response = reply_doc;
      finished.cmdErr = err;
      finished.duration =
          std::chrono::duration_cast<base::Duration>(ctx.clock().Monotonic() - start_time);
      publishFinishedEvent(ctx, finished);
    }

    // Judging the outcome.
    const std::optional<int32_t> max_wire =
        desc.WireVersion ? std::optional<int32_t>(desc.WireVersion->Max) : std::nullopt;
    // The info points at local state, so it is meant for use during the callback. CurrentIndex
    // lets the callback place a batch's indexes within the whole operation.
    auto response_info = [&](base::Error e) {
      ResponseInfo info;
      info.Server = srvr;
      info.Connection = conn.get();
      info.ConnectionDescription = &desc;
      info.CurrentIndex = curr_index;
      info.Error = std::move(e);
      return info;
    };
    const int64_t processed = started.processedBatches;
    // What the next-batch steps decide: nullopt to go on with the next batch on this connection.
    auto next_batch = [&]() -> std::optional<base::Error> {
      if (Batches && processed < Batches->Size()) {
        // The next batch is a new command and needs its own transaction number; reusing the old
        // one would make it look like a repeat of the batch before.
        if (retry_supported && sess != nullptr && (retry_enabled || RetryModeRef != nullptr)) {
          sess->IncrementTxnNumber();
          // This mode grants each batch one retry of its own. Under a timeout context the budget
          // stays as it is, since the deadline sets the limit.
          if (*RetryMode == RetryMode::RetryOncePerCommand && !csot::IsTimeoutContext(ctx)) {
            current_budget = {true, 1};
          }
        }
        // Overload state, backoff and attempt count belong to one command, so the next batch
        // starts from zero.
        is_overloaded = false;
        exp_dur = base::Duration(0);
        attempt = 0;
        Batches->AdvanceBatches(processed);
        curr_index += processed;
        return std::nullopt;
      }
      // No statements are left: failures gathered along the way are returned as one error.
      if (!operation_err.write_errors.errors.empty() || operation_err.write_concern_error) {
        return base::MakeError<WriteCommandError>(operation_err);
      }
      // A null error means the call succeeded, which differs from nullopt, the sign to go on.
      return base::Error(nullptr);
    };

    enum class Verdict { kReturn, kRetry, kNextBatch };
    Verdict verdict = Verdict::kReturn;
    base::Error result;
    // Starts as the attempt's error and may become a labelled copy or an earlier failure. Errors
    // are immutable once built, so labels are always added to a copy.
    base::Error judged = err;
    // Lets the earlier error be swapped in only once; without it the judging loop could repeat
    // forever.
    bool substituted = false;

    // needRetry with its budget: resets and reports whether the next attempt starts.
    auto try_retry = [&](bool need_retry, bool ol_retry_err, const RetryBudget& judging,
                         const RetryBudget& next, const base::Error& e) -> std::optional<Verdict> {
      // judging is the budget this failure is measured against; next takes effect for the failure
      // after it. Nothing returned means no retry, and the caller goes on to report the error.
      if (!need_retry || !judging.allows(attempt)) return std::nullopt;
      // An overload retry keeps the commit's write concern; the other commit retries that come
      // through here update it.
      if (sess != nullptr && sess->Committing && !ol_retry_err) update_commit_write_concern();
      if (base::Error reset = reset_for_retry(e)) {
        result = reset;
        return Verdict::kReturn;
      }
      current_budget = next;
      return Verdict::kRetry;
    };

    // Runs a second time only when an earlier error takes the place of the current one.
    for (;;) {
      if (!judged) {
        // The write went out but nothing confirms it, so the caller gets this fixed error instead
        // of success, and the response callback is not called.
        if (*more_to_come) {
          result = ErrUnacknowledgedWrite;
          break;
        }
        if (ProcessResponseFn) {
          ResponseInfo info = response_info(nullptr);
          // Passed only when there is a buffer to hand over, so the callback can keep the reply
          // instead of copying it.
          if (!reply.buffer.empty()) info.ReplyBuffer = &reply.buffer;
          // An error from the callback ends the call as it is; it is not judged for a retry.
          if (base::Error perr = ProcessResponseFn(ctx, reply_doc, info)) {
            result = perr;
            break;
          }
        }
        // Processed: a large reply that was not kept (a find's, whose first batch was copied out)
        // serves a later one instead of being freed. Nothing views it from here on.
        ReplyBuffers().Put(std::move(reply.buffer));
        auto next = next_batch();
        if (next) {
          result = *next;
        } else {
          verdict = Verdict::kNextBatch;
        }
        break;
      }

      if (const auto* wce = dynamic_cast<const WriteCommandError*>(judged.get())) {
        // Tested before any retry, because repeating the write would meet the same storage engine.
        // The fixed error tells the user which setting to change.
        if (retry_supported && Type == Type::Write && wce->UnsupportedStorageEngine()) {
          result = ErrUnsupportedStorageEngine;
          break;
        }
        is_overloaded = wce->HasErrorLabel(ErrSystemOverloadedError);
        // With MaxAdaptiveRetries at 0 an overloaded server is judged by the ordinary budget.
        const bool use_overload = is_overloaded && MaxAdaptiveRetries > 0;
        const RetryBudget& judging = use_overload ? overload_budget : current_budget;
        const RetryBudget& next = use_overload ? overload_budget : default_budget;
        const bool retryable_err =
            wce->Retryable(static_cast<uint32_t>(desc.description::Server::Kind), max_wire);
        // Below wire version 9 the code decides, so the engine adds the label that callers look
        // for. From 9 on the server's own labels are left as they came, and an unknown version
        // adds nothing.
        if (retryable_err && max_wire && *max_wire < 9 && retry_enabled && !in_running_txn() &&
            !wce->HasErrorLabel(RetryableWriteError)) {
          WriteCommandError labelled = *wce;
          labelled.labels.emplace_back(RetryableWriteError);
          judged = base::MakeError<WriteCommandError>(std::move(labelled));
          wce = static_cast<const WriteCommandError*>(judged.get());
        }
        // Both labels are required: overload alone does not promise that the command may be
        // repeated.
        const bool ol_retry_err = wce->HasErrorLabel(ErrRetryableError) && is_overloaded;
        // The second way in ignores the retry mode and retry_supported, so overload retries work
        // for operations that are otherwise not retried.
        const bool need_retry = (retry_supported && retry_enabled && retryable_err) ||
                                (MaxAdaptiveRetries > 0 && ol_retry_err);
        if (auto v = try_retry(need_retry, ol_retry_err, judging, next, judged)) {
          verdict = *v;
          break;
        }
        // This attempt changed nothing, so the earlier failure says more about what may have
        // happened to the data. It is judged again from the top, as it may be of another kind.
        if (wce->HasErrorLabel(NoWritesPerformed) && !substituted && prev_indefinite_err) {
          substituted = true;
          judged = prev_indefinite_err;
          continue;
        }
        // The callback sees the failure with indexes still relative to the batch, since the shift
        // comes after it. Its own error is dropped in favour of the one being judged.
        if (ProcessResponseFn) (void)ProcessResponseFn(ctx, reply_doc, response_info(judged));
        if (Batches && !wce->write_errors.errors.empty()) {
          // After 1000 statements in earlier batches, a failure at index 3 of this one is reported
          // as index 1003.
          if (curr_index > 0) {
            WriteCommandError shifted = *wce;
            for (WriteError& we : shifted.write_errors.errors) we.index += curr_index;
            judged = base::MakeError<WriteCommandError>(std::move(shifted));
            wce = static_cast<const WriteCommandError*>(judged.get());
          }
          // An ordered write stops at its first failing batch, and an unset order counts as
          // ordered. An unordered write goes on and gathers its failures below.
          const std::optional<bool> ordered = Batches->IsOrdered();
          if (!ordered || *ordered) {
            result = judged;
            break;
          }
        }
        // A commit reports its write concern failure as a plain Error, the kind that callers of a
        // commit examine for labels.
        if (sess != nullptr && sess->Committing && wce->write_concern_error) {
          Error e;
          e.name = wce->write_concern_error->name;
          e.code = static_cast<int32_t>(wce->write_concern_error->code);
          e.message = wce->write_concern_error->message;
          e.labels = wce->labels;
          e.raw = wce->raw;
          // Codes 79 and 100 are left without the label; with any other code it stays open whether
          // the commit took hold.
          if (e.code != kUnknownReplWriteConcernCode && e.code != kUnsatisfiableWriteConcernCode) {
            AddLabel(e.labels, UnknownTransactionCommitResult);
          }
          if (retryable_err && retry_enabled) AddLabel(e.labels, RetryableWriteError);
          result = base::MakeError<Error>(std::move(e));
          break;
        }
        // Write errors add up in batch order, while the write concern error, the labels and the
        // raw reply are those of the latest failing batch.
        if (wce->write_concern_error) operation_err.write_concern_error = wce->write_concern_error;
        operation_err.write_errors.errors.insert(operation_err.write_errors.errors.end(),
                                                 wce->write_errors.errors.begin(),
                                                 wce->write_errors.errors.end());
        operation_err.labels = wce->labels;
        operation_err.raw = wce->raw;
        auto next_step = next_batch();
        if (next_step) {
          result = *next_step;
        } else {
          verdict = Verdict::kNextBatch;
        }
        break;
      }

      if (const auto* tt = dynamic_cast<const Error*>(judged.get())) {
        // Code 391 leads to a new authentication and a repeat that asks neither the retry mode nor
        // the budget. The repeat still raises attempt, so it counts against the budget when a
        // later failure is judged.
        if (tt->code == 391 && Authenticator && !reauthenticated) {
          reauthenticated = true;
          auth::AuthConfig cfg;
          cfg.Description = desc;
          cfg.Connection = conn.get();
          cfg.ClusterClock = Clock;
          cfg.ServerAPI = ServerAPI;
          if (base::Error aerr = Authenticator->Reauth(ctx, cfg)) {
            result = base::Errorf("error reauthenticating: %w", aerr);
            break;
          }
          // A repeated commit needs the updated write concern here too, because this path does not
          // go through try_retry.
          if (sess != nullptr && sess->Committing) update_commit_write_concern();
          if (base::Error reset = reset_for_retry(judged)) {
            result = reset;
            break;
          }
          verdict = Verdict::kRetry;
          break;
        }
        // Done before the retry decision, so that a next attempt does not start out tied to the
        // pinned resources.
        if (sess != nullptr && (tt->HasErrorLabel(TransientTransactionError) ||
                                tt->HasErrorLabel(UnknownTransactionCommitResult))) {
          if (base::Error cerr = sess->ClearPinnedResources()) {
            result = cerr;
            break;
          }
        }
        if (retry_supported && Type == Type::Write && tt->UnsupportedStorageEngine()) {
          result = ErrUnsupportedStorageEngine;
          break;
        }
        is_overloaded = tt->HasErrorLabel(ErrSystemOverloadedError);
        const bool use_overload = is_overloaded && MaxAdaptiveRetries > 0;
        const RetryBudget& judging = use_overload ? overload_budget : current_budget;
        const RetryBudget& next = use_overload ? overload_budget : default_budget;
        bool retryable_err;
        // Reads and writes follow different rules. Any type other than Write takes the read test,
        // but for types that are neither, retry_supported is false and blocks the ordinary retry.
        if (Type == Type::Write) {
          retryable_err = tt->RetryableWrite(max_wire);
          // A network failure is labelled at every wire version because no server reply could
          // carry the label. A server's code earns it only below version 9.
          if (retry_enabled && !in_running_txn() && !tt->HasErrorLabel(RetryableWriteError) &&
              (tt->HasErrorLabel(NetworkError) || (retryable_err && max_wire && *max_wire < 9))) {
            Error labelled = *tt;
            labelled.labels.emplace_back(RetryableWriteError);
            judged = base::MakeError<Error>(std::move(labelled));
            tt = static_cast<const Error*>(judged.get());
          }
        } else {
          retryable_err = tt->RetryableRead();
        }
        const bool ol_retry_err = tt->HasErrorLabel(ErrRetryableError) && is_overloaded;
        const bool need_retry = (retry_supported && retry_enabled && retryable_err) ||
                                (MaxAdaptiveRetries > 0 && ol_retry_err);
        if (auto v = try_retry(need_retry, ol_retry_err, judging, next, judged)) {
          verdict = *v;
          break;
        }
        // As for write failures, an attempt that performed no writes gives way to the earlier,
        // more telling error.
        if (tt->HasErrorLabel(NoWritesPerformed) && !substituted && prev_indefinite_err) {
          substituted = true;
          judged = prev_indefinite_err;
          continue;
        }
        if (ProcessResponseFn) (void)ProcessResponseFn(ctx, reply_doc, response_info(judged));
        // A commit that failed in a retryable way, or with code 50, may still have taken hold on
        // the server, so the caller is told that the result is unknown.
        if (sess != nullptr && sess->Committing && (retryable_err || tt->code == 50) &&
            !tt->HasErrorLabel(UnknownTransactionCommitResult)) {
          Error labelled = *tt;
          labelled.labels.emplace_back(UnknownTransactionCommitResult);
          judged = base::MakeError<Error>(std::move(labelled));
        }
        result = judged;
        break;
      }

      // Any other error is never retried.
      if (ProcessResponseFn) (void)ProcessResponseFn(ctx, reply_doc, response_info(judged));
      result = judged;
      break;
    }

    if (verdict == Verdict::kReturn) return result;
    // kRetry: the next attempt selects again (the reset forgot the server and connection);
    // kNextBatch: it goes on over the same server and connection.
  }
}

}  // namespace quarro::driver
