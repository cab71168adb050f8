// The session rules around every command: lsid, retryable writes answered from their stored
// reply, multi-document transactions (commitTransaction, abortTransaction) over a private
// snapshot store, and snapshot reads outside transactions.

#include <fmt/format.h>

#include "base/bytes.h"
#include "testcluster/commands/command_env.h"
#include "testcluster/commands/commands_internal.h"
#include "testcluster/core/errors.h"

namespace testcluster {
namespace {

constexpr std::string_view kTransient = "TransientTransactionError";
constexpr int32_t kCommitConnectionClosed = 6;  // HostUnreachable, as the router would see it
// A transaction takes the whole store at its snapshot, from its frozen copy, when it holds at most
// this many collections and views (each copied from there as a statement first names it); past
// it, each collection is copied from the store, as a statement first names it, with the commits
// since the snapshot undone.
constexpr size_t kCopiedAtSnapshot = 64;

base::Error Transient(int32_t code, std::string message) {
  return base::MakeError<CommandError>(code, std::move(message),
                                       std::vector<std::string>{std::string(kTransient)});
}

bool Among(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

bool AllowedInTransaction(std::string_view name) {
  return commands_internal::RetryableWriteCommand(name) ||
         Among(name, {"find", "getMore", "killCursors", "aggregate", "distinct",
                      "prepareTransaction", "commitTransaction", "abortTransaction"});
}

std::string SessionText(const LogicalSession& s) {
  std::string hex = base::HexEncode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.key.data()), s.key.size()));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

std::string TsText(const Value& ts) {
  auto bits = static_cast<uint64_t>(ts.num);
  return fmt::format("Timestamp({}, {})", bits >> 32, bits & 0xffffffffu);
}

// The document identity a transaction claims when it writes; id is c.id().
std::string DocKey(const Change& c, const Value& id) {
  Document d;
  d.Append("", id);
  std::vector<uint8_t> bytes = EncodeDocument(d);
  std::string key = c.db() + '\0' + c.coll() + '\0';
  key.append(bytes.begin(), bytes.end());
  return key;
}

// The collection a data command names in its first field, if it names one.
std::optional<std::string> CommandCollection(const CommandEnv& env) {
  const Value& first = env.body.fields()[0].value;
  if (first.type != Type::kString || ValidateCollectionName(env.request.db, first.str)) {
    return std::nullopt;
  }
  return first.str;
}

// The readConcern's atClusterTime (a timestamp), or nullopt.
base::Result<std::optional<Value>> AtClusterTime(const CommandEnv& env) {
  const Value* rc = env.body.Get("readConcern");
  const Value* at = rc != nullptr ? rc->doc.Get("atClusterTime") : nullptr;
  if (at == nullptr) return std::optional<Value>();
  if (at->type != Type::kTimestamp) {
    return base::Unexpected(CmdError(
        kTypeMismatch, fmt::format("BSON field 'readConcern.atClusterTime' is the wrong type "
                                   "'{}', expected type 'timestamp'",
                                   TypeName(at->type))));
  }
  const Value* level = rc->doc.Get("level");
  if (level == nullptr || level->str != "snapshot") {
    return base::Unexpected(CmdError(
        kInvalidOptions, "readConcern atClusterTime must be used with level \"snapshot\""));
  }
  if (static_cast<uint64_t>(at->num) > static_cast<uint64_t>(env.state.clock.Now().num)) {
    return base::Unexpected(CmdError(
        kBadValue, fmt::format("readConcern atClusterTime value {} must not be greater than the "
                               "current clusterTime {}",
                               TsText(*at), TsText(env.state.clock.Now()))));
  }
  return std::optional<Value>(*at);
}

bool SnapshotLevel(const CommandEnv& env) {
  const Value* rc = env.body.Get("readConcern");
  const Value* level = rc != nullptr ? rc->doc.Get("level") : nullptr;
  return level != nullptr && level->type == Type::kString && level->str == "snapshot";
}

// Adds atClusterTime where a snapshot read reports it: in the cursor, or at the top.
void ReportAtClusterTime(Document& reply, const Value& ts) {
  if (Value* cursor = reply.Get("cursor"); cursor != nullptr && cursor->type == Type::kDocument) {
    cursor->doc.Append("atClusterTime", ts);
  } else {
    reply.Append("atClusterTime", ts);
  }
}

// A command outside any transaction; a snapshot read runs over a copy of its collection as of
// the read time.
base::Result<Document> RunOutsideTransaction(CommandEnv& env, const CommandSpec& spec) {
  base::Result<std::optional<Value>> at = AtClusterTime(env);
  if (!at) return base::Unexpected(at.error());
  if (!SnapshotLevel(env)) return spec.handler(env);
  if (!Among(env.name, {"find", "aggregate", "distinct"})) {
    return base::Unexpected(CmdError(
        kInvalidOptions,
        fmt::format("Command {} does not support readConcern level \"snapshot\"", env.name)));
  }
  Value ts = *at ? **at : env.state.clock.Now();
  Store snapshot;
  if (std::optional<std::string> coll = CommandCollection(env)) {
    AssumePrivate(snapshot);
    base::MutexLock lock(env.state.store.mu);
    if (base::Error err = env.state.store.CopyAt(ts, env.request.db, *coll, snapshot)) {
      return base::Unexpected(err);
    }
  }
  env.store_override = &snapshot;
  base::Result<Document> r = spec.handler(env);
  env.store_override = nullptr;
  if (r) ReportAtClusterTime(*r, ts);
  return r;
}

int64_t LifetimeMs(const CommandEnv& env) {
  return int64_t{env.state.options.transaction_lifetime_limit_seconds} * 1000;
}

void AbortRunning(CommandEnv& env, LogicalSession& s) REQUIRES(s.mu) {
  if (s.txn_state != TxnState::kInProgress) return;
  env.state.data->sessions.ReleaseClaims(&s);
  s.txn.reset();
  s.txn_state = TxnState::kAborted;
}

base::Result<Document> RunRetryableWrite(CommandEnv& env, const CommandSpec& spec,
                                         LogicalSession& s, int64_t n) REQUIRES(s.mu) {
  if (n < s.txn_number) {
    return base::Unexpected(CmdError(
        kTransactionTooOld,
        fmt::format("Retryable write with txnNumber {} is prohibited on session {} because a "
                    "newer retryable write with txnNumber {} has already started on this "
                    "session.",
                    n, SessionText(s), s.txn_number)));
  }
  if (n == s.txn_number) {
    if (s.stored_reply) return *s.stored_reply;
    if (s.txn_state != TxnState::kNone) {
      return base::Unexpected(CmdError(
          kConflictingOperationInProgress,
          fmt::format("Cannot run a retryable write with txnNumber {} on session {}: that number "
                      "was used by a transaction",
                      n, SessionText(s))));
    }
  } else {
    AbortRunning(env, s);
    s.txn_number = n;
    s.txn_state = TxnState::kNone;
    s.stored_reply.reset();
  }
  base::Result<Document> r = spec.handler(env);
  if (!r) return r;
  s.stored_reply = *r;
  env.lost_reply = env.state.failpoints.CheckLostReply();
  return r;
}

std::string_view StateText(TxnState state) {
  switch (state) {
    case TxnState::kNone:
      return "TxnState::None";
    case TxnState::kInProgress:
      return "TxnState::InProgress";
    case TxnState::kCommitted:
      return "TxnState::Committed";
    case TxnState::kAborted:
      return "TxnState::Aborted";
  }
  return "TxnState::Unknown";
}

base::Error WriteConflict() {
  return Transient(kWriteConflict,
                   "WriteConflict error: this operation conflicted with another operation. "
                   "Please retry your operation or multi-document transaction.");
}

// Puts back the store's unstamped changes, newest first, unreported.
void PutBackLocked(Store& store) REQUIRES(store.mu) {
  std::vector<Change> applied = store.changes().TakePending();
  for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
    if (Collection* c = store.GetCollection(it->db(), it->coll()))
      c->Restore(it->record_id, it->before);
  }
}

// Whether a collection the transaction wrote was dropped or renamed after its snapshot (so its
// name holds another collection, or none): then the commit conflicts rather than recreate it
// under the old name, as a server's drop and rename wait for the transactions that wrote it. The
// change log is read only when the name no longer holds the collection written.
bool CollectionGoneLocked(Store& store, const TxnWork& txn, const Change& w) REQUIRES(store.mu) {
  const std::string& uuid = w.ns->uuid;
  if (!w.is_document() || uuid.empty()) return false;
  const Collection* c = store.GetCollection(w.db(), w.coll());
  if (c != nullptr && c->uuid() == uuid) return false;
  return store.changes().CollectionRetiredAfter(txn.snapshot, uuid);
}

// Applies the transaction's writes to the store, unstamped; on a failure puts back what it
// applied and answers why. A write conflict (a document of the transaction changed by another
// commit after its snapshot, or a collection it wrote dropped or renamed since) fails before
// anything is applied. `trial` leaves collections the store lacks uncreated (their writes
// cannot fail: the transaction's own store kept their _ids unique, and a collection the store
// lacks has no other unique index).
base::Error ApplyLocked(Store& store, const TxnWork& txn, bool trial) REQUIRES(store.mu) {
  const std::vector<Value>& ids = txn.ids;  // read as each write was made
  std::vector<ChangeLog::Written> written;
  written.reserve(txn.writes.size());
  for (size_t i = 0; i < txn.writes.size(); ++i) {
    written.push_back({txn.writes[i].db(), txn.writes[i].coll(), &ids[i]});
  }
  if (store.changes().AnyChangedAfter(txn.snapshot, written)) return WriteConflict();
  for (const Change& w : txn.writes) {
    if (CollectionGoneLocked(store, txn, w)) return WriteConflict();
  }
  base::Error failed;
  for (size_t i = 0; i < txn.writes.size(); ++i) {
    const Change& w = txn.writes[i];
    Collection* c = store.GetCollection(w.db(), w.coll());
    if (c == nullptr && trial) continue;
    if (c == nullptr) {
      base::Result<Collection*> made = store.GetOrCreate(w.db(), w.coll());
      if (!made) {
        failed = made.error();
        break;
      }
      c = *made;
    }
    std::optional<int64_t> rid = c->FindById(ids[i]);
    if (w.after) {
      failed = rid ? c->Replace(*rid, w.after, w.kind == ChangeKind::kReplace, w.written)
                   : c->Insert(w.after);
    } else if (rid) {
      c->Remove(*rid);
    }
    if (failed) break;
  }
  if (failed) PutBackLocked(store);
  return failed;
}

// Whether the transaction's writes would commit over the store as it is now: the commit's own
// apply, tried and put back under one hold of store.mu (write conflicts, duplicate keys on
// unique indexes, whatever else would fail it). Nothing of it is stamped, so no reader, stream
// or secondary sees it.
base::Error CheckCommitLocked(Store& store, const TxnWork& txn) REQUIRES(store.mu) {
  base::Error err = ApplyLocked(store, txn, true);
  if (!err) PutBackLocked(store);
  return err;
}

// The failure a "failCommand" fail point set on commitTransaction gives this transaction's
// commit, if any; consults (and counts) the fail point once.
base::Error CommitFailPoint(CommandEnv& env) {
  std::optional<FailAction> fail =
      env.state.failpoints.Check("commitTransaction", env.conn.app_name);
  if (!fail) return nullptr;
  if (fail->close_connection || fail->close_after_command) {
    return CmdError(kCommitConnectionClosed, "connection closed by the 'failCommand' failpoint");
  }
  if (!fail->error_code) return nullptr;
  return base::MakeError<CommandError>(
      *fail->error_code,
      fail->errmsg.value_or("Failing command commitTransaction via 'failCommand' failpoint"),
      fail->error_labels.value_or(std::vector<std::string>{}));
}

// Ends the transaction's private copies of collections, whose statements are over (its writes
// are kept apart, in txn.writes): while they lived, the store's writes would first copy every
// part of a collection the two still shared.
void ReleasePrivateStore(TxnWork& txn) {
  AssumePrivate(txn.store);  // s.mu is held: the transaction's store is this command's
  txn.store.Clear();
}

// For the work a CombiningLock runs: the thread that runs it holds the lock's mutex.
void HeldByCommits([[maybe_unused]] const Store& store) ASSERT_CAPABILITY(store.mu) {}

// Applies a transaction's writes to the deployment's store at one new cluster time; all or none.
// The commits of many transactions queue on the store's lock, and the thread that holds it runs
// the commits queued meanwhile, one after another as each would have run on its own thread.
base::Error Commit(CommandEnv& env, LogicalSession& s) REQUIRES(s.mu) {
  TxnWork& txn = *s.txn;
  ReleasePrivateStore(txn);
  Store& store = env.state.store;
  base::Error err;
  std::shared_ptr<const Store::Frozen> replaced;  // let go of after the lock
  store.commits.Run(
      store.mu,
      [&] {
        HeldByCommits(store);
        err = ApplyLocked(store, txn, false);
        if (!err && !txn.writes.empty()) env.RecordWrite();
      },
      [&] {
        // The transactions that start next take their snapshot from this copy without the lock.
        HeldByCommits(store);
        (void)store.Freeze(env.state.clock.Now(), kCopiedAtSnapshot, &replaced);
      });
  return err;
}

base::Result<Document> RunInTransaction(CommandEnv& env, const CommandSpec& spec, LogicalSession& s,
                                        int64_t n, bool start) REQUIRES(s.mu) {
  SessionCatalog& catalog = env.state.data->sessions;
  if (s.txn_state == TxnState::kInProgress && !s.txn->prepared &&
      catalog.NowMs() - s.txn->started_ms > LifetimeMs(env)) {
    AbortRunning(env, s);  // past transactionLifetimeLimitSeconds
  }
  if (n < s.txn_number) {
    return base::Unexpected(CmdError(
        kTransactionTooOld,
        fmt::format("Cannot start transaction {} on session {} because a newer transaction {} "
                    "has already started.",
                    n, SessionText(s), s.txn_number)));
  }
  if (!AllowedInTransaction(env.name)) {
    return base::Unexpected(
        CmdError(kOperationNotSupportedInTransaction,
                 fmt::format("Cannot run '{}' in a multi-document transaction.", env.name)));
  }
  bool ends = env.name == "commitTransaction" || env.name == "abortTransaction" ||
              env.name == "prepareTransaction";
  if (env.body.Get("writeConcern") != nullptr && !ends) {
    return base::Unexpected(CmdError(
        kInvalidOptions, "writeConcern is not allowed within a multi-statement transaction"));
  }
  if (start) {
    if (n == s.txn_number) {
      return base::Unexpected(CmdError(
          kConflictingOperationInProgress,
          fmt::format("Cannot start a transaction at given transaction number {} a transaction "
                      "with the same number is in state {}",
                      n, StateText(s.txn_state))));
    }
    base::Result<std::optional<Value>> at = AtClusterTime(env);
    if (!at) return base::Unexpected(at.error());
    if (const Value* rc = env.body.Get("readConcern")) {
      const Value* level = rc->doc.Get("level");
      if (level != nullptr && level->str != "local" && level->str != "majority" &&
          level->str != "snapshot") {
        return base::Unexpected(
            CmdError(kInvalidOptions,
                     "The readConcern level must be either 'local' (default), "
                     "'majority' or 'snapshot' in order to run in a transaction"));
      }
    }
    AbortRunning(env, s);
    s.txn_number = n;
    s.stored_reply.reset();
    s.txn = std::make_unique<TxnWork>();
    s.txn->store.changes().KeepAfterImages();
    s.txn->snapshot = *at ? **at : env.state.clock.Now();
    s.txn->snapshot_chosen = at->has_value();
    s.txn->started_ms = catalog.NowMs();
    s.txn_state = TxnState::kInProgress;
  } else {
    if (env.body.Get("readConcern") != nullptr) {
      return base::Unexpected(CmdError(
          kInvalidOptions, "Only the first command in a transaction may specify a readConcern"));
    }
    if (n > s.txn_number || s.txn_state == TxnState::kNone) {
      return base::Unexpected(Transient(
          kNoSuchTransaction,
          fmt::format("Given transaction number {} does not match any in-progress transactions. "
                      "The active transaction number is {}",
                      n, s.txn_number)));
    }
    if (s.txn_state == TxnState::kCommitted) {
      if (env.name == "commitTransaction") return Document();  // a repeated commit
      return base::Unexpected(
          CmdError(kTransactionCommitted, fmt::format("Transaction {} has been committed.", n)));
    }
    if (s.txn_state == TxnState::kAborted) {
      return base::Unexpected(
          Transient(kNoSuchTransaction,
                    fmt::format("Transaction with {{ txnNumber: {} }} has been aborted.", n)));
    }
  }

  if (env.name == "abortTransaction") {
    AbortRunning(env, s);
    return Document();
  }
  if (s.txn->prepared && env.name != "commitTransaction") {
    return base::Unexpected(CmdError(
        kPreparedTransactionInProgress,
        fmt::format("Transaction {} is prepared: only its commit or abort may follow", n)));
  }
  if (env.name == "prepareTransaction") {
    // The router's question before it commits a transaction over several shards: would this
    // shard's commit succeed? The same checks as the commit (the transaction still open and in
    // its lifetime, above; the commit fail point; its apply, tried and put back), holding
    // store.mu only for the trial. A refusal aborts this shard's part.
    base::Error err = CommitFailPoint(env);
    if (!err) {
      ReleasePrivateStore(*s.txn);  // a prepared transaction takes no more statements
      base::MutexLock lock(env.state.store.mu);
      err = CheckCommitLocked(env.state.store, *s.txn);
    }
    if (err) {
      AbortRunning(env, s);
      return base::Unexpected(err);
    }
    s.txn->prepared = true;
    return Document();
  }
  if (env.name == "commitTransaction") {
    // A router committing over several shards gives each the one time they commit at.
    if (const Value* at = env.body.Get("commitTimestamp");
        at != nullptr && at->type == Type::kTimestamp) {
      env.write_time = *at;
    }
    base::Error err = Commit(env, s);
    catalog.ReleaseClaims(&s);
    s.txn.reset();
    s.txn_state = err ? TxnState::kAborted : TxnState::kCommitted;
    if (err) return base::Unexpected(err);
    return Document();
  }

  TxnWork& txn = *s.txn;
  std::optional<std::string> coll = CommandCollection(env);
  AssumePrivate(txn.store);  // s.mu is held: the transaction's store is this command's
  if (coll && !txn.snapshot_chosen) {
    // The first statement that names a collection takes the snapshot. While nothing has changed
    // since the store was last frozen (by the last commit, or by the last statement that took
    // the lock below), the frozen copy is the store as it is now: it is taken without the store's
    // lock, and its collections are copied as the statements name them.
    if (std::shared_ptr<const Store::Frozen> frozen = env.state.store.CurrentFrozen()) {
      txn.snapshot = frozen->ts;
      txn.snapshot_chosen = true;
      txn.store.CopyLazily(std::move(frozen));
    }
  }
  // A collection the transaction's store holds already (copied at the snapshot, or made by the
  // transaction's own writes) is read there as it is: a later statement on it needs nothing of
  // the deployment's store, and does not wait for its lock behind every other transaction's
  // statements and commits.
  if (coll && txn.snapshot_chosen && txn.store.GetCollection(env.request.db, *coll) != nullptr) {
    coll.reset();
  }
  if (coll) {
    std::shared_ptr<const Store::Frozen> replaced;  // let go of after the lock
    base::MutexLock lock(env.state.store.mu);
    if (!txn.snapshot_chosen) {
      // Every change up to the clock's time is in the store while its lock is held, so a snapshot
      // taken now needs nothing undone: one taken when the transaction started would undo, in
      // the copy, each commit made while this statement waited for the lock. The store's
      // collections are copied now too (unless there are many), so that a later statement on
      // another collection has no commits since to undo either; the frozen copy they are taken
      // from serves the transactions that start before the next change.
      txn.snapshot = env.state.clock.Now();
      txn.snapshot_chosen = true;
      if (std::shared_ptr<const Store::Frozen> frozen =
              env.state.store.Freeze(txn.snapshot, kCopiedAtSnapshot, &replaced)) {
        txn.snapshot = frozen->ts;  // the same store: nothing changed from then to now
        txn.store.CopyLazily(std::move(frozen));
      }
    }
    if (base::Error err = env.state.store.CopyAt(txn.snapshot, env.request.db, *coll, txn.store)) {
      AbortRunning(env, s);
      const CommandError* ce = base::As<CommandError>(err);
      return base::Unexpected(
          Transient(ce != nullptr ? ce->code() : kInternalError, err.Message()));
    }
  }
  env.store_override = &txn.store;
  base::Result<Document> r = spec.handler(env);
  env.store_override = nullptr;
  for (Change& w : txn.store.changes().TakePending()) {
    Value id = w.id();
    bool conflict = env.state.store.changes().ChangedAfter(txn.snapshot, w.db(), w.coll(), id) ||
                    !catalog.Claim(DocKey(w, id), &s, txn.started_ms, LifetimeMs(env));
    if (conflict) {
      AbortRunning(env, s);
      return base::Unexpected(WriteConflict());
    }
    txn.writes.push_back(std::move(w));
    txn.ids.push_back(std::move(id));
  }
  // A failed statement ends its transaction, as on a real server.
  if (!r || r->Get("writeErrors") != nullptr) AbortRunning(env, s);
  return r;
}

// commitTransaction and abortTransaction reach their handlers only outside a transaction.
base::Result<Document> OutsideTransaction(CommandEnv& env) {
  return base::Unexpected(
      CmdError(kInvalidOptions, fmt::format("{} must be run within a transaction", env.name)));
}

const CommandSpec kTxn[] = {
    {"commitTransaction",
     OutsideTransaction,
     true,
     false,
     {"recoveryToken", "autocommit", "commitTimestamp"},
     Access::kWrite},
    {"prepareTransaction",
     OutsideTransaction,
     true,
     false,
     {"recoveryToken", "autocommit"},
     Access::kWrite},
    {"abortTransaction",
     OutsideTransaction,
     true,
     false,
     {"recoveryToken", "autocommit"},
     Access::kWrite},
};

base::Result<bool> FlagField(const CommandEnv& env, std::string_view field, bool* present) {
  const Value* v = env.body.Get(field);
  *present = v != nullptr;
  if (v == nullptr) return false;
  if (v->type != Type::kBoolean) {
    return base::Unexpected(CmdError(
        kTypeMismatch, fmt::format("BSON field 'OperationSessionInfo.{}' is the wrong type '{}', "
                                   "expected type 'bool'",
                                   field, TypeName(v->type))));
  }
  return v->num != 0;
}

}  // namespace

std::span<const CommandSpec> TransactionCommands() { return kTxn; }

base::Result<Document> RunWithSession(CommandEnv& env, const CommandSpec& spec) {
  const Value* lsid = env.body.Get("lsid");
  const Value* txn = env.body.Get("txnNumber");
  bool has_autocommit = false, has_start = false;
  base::Result<bool> autocommit = FlagField(env, "autocommit", &has_autocommit);
  if (!autocommit) return base::Unexpected(autocommit.error());
  base::Result<bool> start = FlagField(env, "startTransaction", &has_start);
  if (!start) return base::Unexpected(start.error());
  if (has_autocommit && *autocommit) {
    return base::Unexpected(
        CmdError(kInvalidOptions, "Specifying autocommit=true is not allowed."));
  }
  if (has_start && !*start) {
    return base::Unexpected(
        CmdError(kInvalidOptions, "specifying startTransaction=false is not allowed"));
  }
  int64_t n = 0;
  if (txn != nullptr) {
    if (txn->type != Type::kInt64 && txn->type != Type::kInt32) {
      return base::Unexpected(CmdError(
          kTypeMismatch, fmt::format("BSON field 'OperationSessionInfo.txnNumber' is the wrong "
                                     "type '{}', expected type 'long'",
                                     TypeName(txn->type))));
    }
    n = txn->num;
    if (n < 0) {
      return base::Unexpected(CmdError(kBadValue, "txnNumber must not be negative"));
    }
    if (lsid == nullptr) {
      return base::Unexpected(CmdError(
          kInvalidOptions, "Transaction number requires a session ID to also be specified"));
    }
  }
  if ((has_autocommit || has_start) && txn == nullptr) {
    return base::Unexpected(CmdError(
        kInvalidOptions, "'autocommit' and 'startTransaction' require a txnNumber and an lsid"));
  }
  if (has_start && !has_autocommit) {
    return base::Unexpected(
        CmdError(kInvalidOptions, "startTransaction requires autocommit: false"));
  }
  if (lsid == nullptr) return RunOutsideTransaction(env, spec);

  base::Result<std::string> key = SessionKey(*lsid);
  if (!key) return base::Unexpected(key.error());
  std::shared_ptr<LogicalSession> session =
      env.state.data->sessions.Use(*key, env.state.options.logical_session_timeout_minutes);
  base::MutexLock lock(session->mu);
  if (txn == nullptr) return RunOutsideTransaction(env, spec);
  if (has_autocommit) {
    base::Result<Document> r = RunInTransaction(env, spec, *session, n, has_start);
    if (r && env.state.View().kind == DeploymentKind::kRouter) {
      Document token;
      token.Append("recoveryShardId", Value::String("shard0"));
      r->Append("recoveryToken", Value::Doc(std::move(token)));
    }
    return r;
  }
  if (!commands_internal::RetryableWriteCommand(env.name)) {
    return base::Unexpected(CmdError(
        50768, fmt::format("txnNumber may only be provided for multi-document transactions and "
                           "retryable write commands. autocommit:false was not provided, and {} "
                           "is not a retryable write command.",
                           env.name)));
  }
  return RunRetryableWrite(env, spec, *session, n);
}

}  // namespace testcluster
