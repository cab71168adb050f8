/*
 * Hands out server sessions from a shared pool and runs the client session built on top of them. A
 * client session borrows a server session, either while it is being made or later through
 * SetServer, and gives it back in EndSession, after which the pool may hand it to another session.
 * The pool is a doubly linked list used from the head, with a second list of empty nodes for
 * reuse, both under one mutex. A transaction moves through State: StartTransaction enters
 * Starting, the first ApplyCommand enters InProgress, commit or abort ends it, and a later command
 * resets it to None. The client session takes no lock, so one task at a time may use it.
 */
#include "quarro-driver/driver/session/session.h"

#include <chrono>
#include <utility>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/session/cluster_clock.h"
#include "quarro-driver/internal/uuid/uuid.h"

namespace quarro::session {
namespace {

std::optional<Timestamp> TimestampOf(const bsoncore::Value& v) {
  auto ts = v.TimestampOK();
  if (!ts) return std::nullopt;
  return Timestamp{ts->t, ts->i};
}

}  // namespace

base::Result<std::shared_ptr<Server>> NewServerSession(const base::Clock& clock) {
  auto id = uuid::New();
  if (!id) return std::unexpected(id.error());
  auto s = std::make_shared<Server>();
  const int32_t start = bsoncore::AppendDocumentStart(s->SessionID);
  bsoncore::AppendBinaryElement(s->SessionID, "id", UUIDSubtype, id->Bytes);
  if (base::Error err = bsoncore::AppendDocumentEnd(s->SessionID, start)) {
    return std::unexpected(err);
  }
  // Starts the idle period now; a default LastUsed would be compared with the clock as if it were
  // a real last use.
  s->LastUsed = clock.Now();
  return s;
}

std::string String(TransactionState state) {
  switch (state) {
    case TransactionState::None:
      return "none";
    case TransactionState::Starting:
      return "starting";
    case TransactionState::InProgress:
      return "in progress";
    case TransactionState::Committed:
      return "committed";
    case TransactionState::Aborted:
      return "aborted";
  }
  return "unknown";
}

// --- Pool ---------------------------------------------------------------------------------------

Pool::Pool(std::shared_ptr<base::Channel<description::Topology>> desc_chan,
           const base::Clock& clock)
    : desc_chan_(std::move(desc_chan)), clock_(clock) {}

Pool::~Pool() {
  // A node is on one of the two lists at a time, so walking both frees each node once.
  for (Node* list : {head_, spare_}) {
    for (Node* n = list; n != nullptr;) {
      Node* next = n->next;
      delete n;
      n = next;
    }
  }
}

// Reads at most one waiting description and does not block. With no channel, nothing waiting or an
// empty result, the last known kind and timeout stay in force.
void Pool::TakePendingDescriptionLocked() {
  if (!desc_chan_) return;
  auto received = desc_chan_->TryRecv();
  if (!received || !received->has_value()) return;
  const description::Topology& t = **received;
  latest_.kind = t.Kind;
  latest_.timeout_minutes = t.SessionTimeoutMinutes;
}

// Sessions behind a load balancer do not expire. Otherwise a missing or non-positive timeout
// counts as expired, so until a description supplies a timeout the pool keeps nothing.
bool Pool::ExpiredLocked(const Server& s) const {
  if (latest_.kind == description::TopologyKind::LoadBalanced) return false;
  if (!latest_.timeout_minutes || *latest_.timeout_minutes <= 0) return true;
  const base::Duration idle = clock_.Now().Sub(s.LastUsed);
  const double minutes = std::chrono::duration<double, std::ratio<60>>(idle).count();
  // One minute is held back so that a session is not handed out just before it runs out: with a
  // timeout of 30, one idle for 29.5 minutes is expired and one idle for 28.5 is not.
  return minutes > static_cast<double>(*latest_.timeout_minutes - 1);
}

// Takes n out of the idle list, moving head_ or tail_ when n was at that end, and puts it on the
// spare list. The node's reference to the server session is dropped here, so a caller that still
// needs the session must copy the pointer first.
void Pool::UnlinkLocked(Node* n) {
  if (n->prev != nullptr) {
    n->prev->next = n->next;
  } else {
    head_ = n->next;
  }
  if (n->next != nullptr) {
    n->next->prev = n->prev;
  } else {
    tail_ = n->prev;
  }
  n->server = nullptr;
  n->prev = nullptr;
  n->next = spare_;
  spare_ = n;
}

base::Result<std::shared_ptr<Server>> Pool::GetSession() {
  base::MutexLock lock(mu_);
  if (head_ != nullptr) {
    // Done before the loop so that expiry is judged by the newest timeout taken. With an empty
    // list there is nothing to judge, and the description is left for a later call.
    TakePendingDescriptionLocked();
    while (head_ != nullptr) {
      std::shared_ptr<Server> s = head_->server;
      UnlinkLocked(head_);
      // An expired session is already unlinked, so skipping it discards it and the loop goes on
      // with the next head.
      if (ExpiredLocked(*s)) continue;
      checked_out_.fetch_add(1);
      return s;
    }
  }
  auto fresh = NewServerSession(clock_);
  if (!fresh) return fresh;
  checked_out_.fetch_add(1);
  return fresh;
}

// Expects a session that GetSession counted, since the count drops even when the session is then
// discarded.
void Pool::ReturnSession(std::shared_ptr<Server> server) {
  if (!server) return;
  base::MutexLock lock(mu_);
  checked_out_.fetch_sub(1);
  TakePendingDescriptionLocked();
  while (tail_ != nullptr && ExpiredLocked(*tail_->server)) UnlinkLocked(tail_);
  // Checked after the tail is pruned and before server is moved into a node.
  if (server->Dirty || ExpiredLocked(*server)) return;
  Node* n = spare_;
  if (n != nullptr) {
    // The next spare has to be saved before the node is overwritten, because next then links into
    // the idle list.
    spare_ = n->next;
    *n = Node{std::move(server), head_, nullptr};
  } else {
    n = new Node{std::move(server), head_, nullptr};
  }
  if (head_ != nullptr) {
    head_->prev = n;
  } else {
    tail_ = n;
  }
  head_ = n;
}

std::vector<std::vector<uint8_t>> Pool::IDSlice() const {
  base::MutexLock lock(mu_);
  std::vector<std::vector<uint8_t>> ids;
  for (Node* n = head_; n != nullptr; n = n->next) ids.push_back(n->server->SessionID);
  return ids;
}

std::string Pool::String() const {
  base::MutexLock lock(mu_);
  std::string text;
  for (Node* n = head_; n != nullptr; n = n->next) {
    text += bsoncore::Document(n->server->SessionID).String();
    text += "\n";
  }
  return text;
}

// --- Client -------------------------------------------------------------------------------------

base::Result<std::shared_ptr<Client>> NewClientSession(Pool* pool,
                                                       std::array<uint8_t, 16> client_id,
                                                       std::vector<const ClientOptions*> opts) {
  ClientOptions merged;
  for (const ClientOptions* o : opts) {
    if (o == nullptr) continue;
    if (o->CausalConsistency) merged.CausalConsistency = o->CausalConsistency;
    if (o->DefaultReadConcern) merged.DefaultReadConcern = o->DefaultReadConcern;
    if (o->DefaultWriteConcern) merged.DefaultWriteConcern = o->DefaultWriteConcern;
    if (o->DefaultReadPreference) merged.DefaultReadPreference = o->DefaultReadPreference;
    if (o->Snapshot) merged.Snapshot = o->Snapshot;
    if (o->SnapshotTime) merged.SnapshotTime = o->SnapshotTime;
  }

  auto c = std::make_shared<Client>();
  c->pool_ = pool;
  c->ClientID = client_id;
  c->transaction_rp_ = merged.DefaultReadPreference;
  c->transaction_rc_ = merged.DefaultReadConcern;
  c->transaction_wc_ = merged.DefaultWriteConcern;
  c->Snapshot = merged.Snapshot.value_or(false);
  if (merged.SnapshotTime) {
    c->SnapshotTime = *merged.SnapshotTime;
    c->SnapshotTimeSet = true;
  }
  // Causal consistency defaults to the opposite of Snapshot, so asking for a snapshot alone passes
  // the check below, while asking for both fails.
  c->Consistent = merged.CausalConsistency.value_or(!c->Snapshot);
  if (c->Consistent && c->Snapshot) {
    return base::Unexpected(
        base::New("causal consistency and snapshot cannot both be set for a session"));
  }
  if (c->SnapshotTimeSet && !c->Snapshot) {
    return base::Unexpected(base::New("snapshotTime cannot be set when snapshot is false"));
  }
  // Taken last, so that rejected options leave no server session checked out.
  if (base::Error err = c->SetServer()) return base::Unexpected(err);
  return c;
}

std::shared_ptr<Client> NewImplicitClientSession(Pool* pool, std::array<uint8_t, 16> client_id) {
  auto c = std::make_shared<Client>();
  c->pool_ = pool;
  c->ClientID = client_id;
  c->IsImplicit = true;
  return c;
}

base::Error Client::SetServer() {
  if (pool_ == nullptr) return base::New("session has no pool to take a server session from");
  auto s = pool_->GetSession();
  if (!s) return s.error();
  Server = std::move(*s);
  return nullptr;
}

void Client::IncrementTxnNumber() {
  if (Server) Server->IncrementTxnNumber();
}

void Client::MarkDirty() {
  if (Server) Server->MarkDirty();
}

base::Error Client::UpdateUseTime() {
  if (Terminated) return ErrSessionEnded;
  // Uses the pool's clock when there is one, because ExpiredLocked measures LastUsed against that
  // same clock.
  if (Server) Server->LastUsed = pool_ != nullptr ? pool_->clock().Now() : base::Time::Now();
  return nullptr;
}

base::Error Client::AdvanceClusterTime(std::span<const uint8_t> ct) {
  if (Terminated) return ErrSessionEnded;
  if (IsLaterClusterTime(ct, ClusterTime)) ClusterTime.assign(ct.begin(), ct.end());
  return nullptr;
}

base::Error Client::AdvanceOperationTime(Timestamp ts) {
  if (Terminated) return ErrSessionEnded;
  if (!OperationTime || ts > *OperationTime) OperationTime = ts;
  return nullptr;
}

void Client::UpdateRecoveryToken(std::span<const uint8_t> reply) {
  auto token = bsoncore::Document(reply).Lookup("recoveryToken").DocumentOK();
  if (!token) return;
  UpdateRecoveryTokenValue(token->bytes());
}

// The bytes must not lie inside RecoveryToken itself, as assign may overwrite them while copying.
void Client::UpdateRecoveryTokenValue(std::span<const uint8_t> document_or_empty) {
  if (document_or_empty.empty()) return;
  RecoveryToken.assign(document_or_empty.begin(), document_or_empty.end());
}

void Client::UpdateSnapshotTime(std::span<const uint8_t> reply) {
  // The first time found is kept for the life of the session, and a time given in the options
  // counts as already found.
  if (!Snapshot || SnapshotTimeSet) return;
  const bsoncore::Document doc(reply);
  bsoncore::Value at;
  if (auto cursor = doc.Lookup("cursor").DocumentOK()) {
    at = cursor->Lookup("atClusterTime");
  } else {
    at = doc.Lookup("atClusterTime");
  }
  if (auto ts = TimestampOf(at)) {
    SnapshotTime = *ts;
    SnapshotTimeSet = true;
  }
}

// If either call on the connection fails, its error is returned and the connection stays held,
// though the pinned address is already gone.
base::Error Client::ClearPinnedResources() {
  PinnedServerAddr.reset();
  if (PinnedConnection) {
    if (base::Error err = PinnedConnection->UnpinFromTransaction()) return err;
    if (base::Error err = PinnedConnection->Close()) return err;
    PinnedConnection.reset();
  }
  return nullptr;
}

void Client::EndSession() {
  if (Terminated) return;
  // Set before the release, so a repeated call returns at once and cannot give the server session
  // back twice.
  Terminated = true;
  if (PinnedConnection) {
    (void)PinnedConnection->UnpinFromTransaction();
    (void)PinnedConnection->Close();
    PinnedConnection.reset();
  }
  if (pool_ != nullptr && Server) pool_->ReturnSession(std::move(Server));
  Server.reset();
}

base::Error Client::Clear() {
  RetryingCommit = false;
  Committing = false;
  Aborting = false;
  CurrentRc.reset();
  CurrentRp.reset();
  CurrentWc.reset();
  RecoveryToken.clear();
  return ClearPinnedResources();
}

base::Error Client::CheckStartTransaction() const {
  if (TransactionRunning()) return ErrTransactInProgress;
  if (Snapshot) return ErrSnapshotTransaction;
  return nullptr;
}

base::Error Client::StartTransaction(const TransactionOptions* opts) {
  if (base::Error err = CheckStartTransaction()) return err;
  IncrementTxnNumber();
  RetryingCommit = false;
  if (opts != nullptr) {
    CurrentRc = opts->ReadConcern;
    CurrentRp = opts->ReadPreference;
    CurrentWc = opts->WriteConcern;
  }
  // Each setting the options left null falls back to the session's default.
  if (!CurrentRc) CurrentRc = transaction_rc_;
  if (!CurrentRp) CurrentRp = transaction_rp_;
  if (!CurrentWc) CurrentWc = transaction_wc_;
  // Tested on the merged value, so a default can be refused too. State has not changed yet, but
  // the transaction number has already advanced.
  if (!writeconcern::Acknowledged(CurrentWc)) {
    (void)Clear();
    return ErrUnackWCUnsupported;
  }
  State = TransactionState::Starting;
  return ClearPinnedResources();
}

// Committed passes, which lets a commit be sent again.
base::Error Client::CheckCommitTransaction() const {
  if (State == TransactionState::None) return ErrNoTransactStarted;
  if (State == TransactionState::Aborted) return ErrCommitAfterAbort;
  return nullptr;
}

base::Error Client::CommitTransaction() {
  if (base::Error err = CheckCommitTransaction()) return err;
  State = TransactionState::Committed;
  return nullptr;
}

void Client::UpdateCommitTransactionWriteConcern() {
  CurrentWc = std::make_shared<const writeconcern::WriteConcern>(
      writeconcern::WriteConcern{.W = std::string("majority"), .Journal = std::nullopt});
  CurrentWTimeout = kDefaultWriteConcernTimeout;
}

base::Error Client::CheckAbortTransaction() const {
  switch (State) {
    case TransactionState::None:
      return ErrNoTransactStarted;
    case TransactionState::Committed:
      return ErrAbortAfterCommit;
    case TransactionState::Aborted:
      return ErrAbortTwice;
    default:
      return nullptr;
  }
}

base::Error Client::AbortTransaction() {
  if (base::Error err = CheckAbortTransaction()) return err;
  State = TransactionState::Aborted;
  // Clear leaves State at Aborted, so a second abort gets ErrAbortTwice until ApplyCommand returns
  // the session to None.
  return Clear();
}

base::Error Client::StartCommand() {
  // After CommitTransaction or AbortTransaction the transaction no longer counts as running; the
  // Committing and Aborting flags keep the pins for the command that ends it.
  if (!TransactionRunning() && !Committing && !Aborting) return ClearPinnedResources();
  return nullptr;
}

base::Error Client::ApplyCommand(const description::Server& desc) {
  // Without this, a commit sent while State is Committed would fall to the reset below and lose
  // its settings and recovery token.
  if (Committing) return nullptr;
  if (State == TransactionState::Starting) {
    State = TransactionState::InProgress;
    if (desc.Kind == description::ServerKind::Quarros) PinnedServerAddr = desc.Addr;
    return nullptr;
  }
  // The first command after a finished transaction lands here, and drops the old settings, token
  // and pins.
  if (State == TransactionState::Committed || State == TransactionState::Aborted) {
    State = TransactionState::None;
    return Clear();
  }
  return nullptr;
}

}  // namespace quarro::session
