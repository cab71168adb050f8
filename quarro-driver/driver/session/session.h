// Logical sessions: the server session (identifier, transaction number, last use, dirty mark), the
// pool that recycles server sessions between client sessions, and the client session with its
// options, cluster and operation times, snapshot time, recovery token, pinned router or connection
// and transaction state machine.
//
//   session::Pool pool(subscription_queue);
//   auto s = session::NewClientSession(&pool, client_id, {&options});
//   ... (*s)->StartTransaction(&txn_options) ...
//   (*s)->EndSession();
//
// Thread-safety: the Pool is shared by every task of a client and guarded by its mutex. A Client
// is used by one task at a time and has no lock.

#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "quarro-driver/driver/description/server.h"
#include "quarro-driver/driver/description/topology.h"
#include "quarro-driver/quarro/address/address.h"
#include "quarro-driver/quarro/readconcern/readconcern.h"
#include "quarro-driver/quarro/readpref/readpref.h"
#include "quarro-driver/quarro/writeconcern/writeconcern.h"

namespace quarro::session {

inline const base::Error& ErrSessionEnded = base::Sentinel(base::New("ended session was used"));
inline const base::Error& ErrNoTransactStarted =
    base::Sentinel(base::New("no transaction started"));
inline const base::Error& ErrTransactInProgress =
    base::Sentinel(base::New("transaction already in progress"));
inline const base::Error& ErrAbortAfterCommit =
    base::Sentinel(base::New("cannot call abortTransaction after calling commitTransaction"));
inline const base::Error& ErrAbortTwice =
    base::Sentinel(base::New("cannot call abortTransaction twice"));
inline const base::Error& ErrCommitAfterAbort =
    base::Sentinel(base::New("cannot call commitTransaction after calling abortTransaction"));
inline const base::Error& ErrUnackWCUnsupported =
    base::Sentinel(base::New("transactions do not support unacknowledged write concerns"));
inline const base::Error& ErrSnapshotTransaction =
    base::Sentinel(base::New("transactions are not supported in snapshot sessions"));

// The write concern timeout a retried commit waits with.
inline constexpr base::Duration kDefaultWriteConcernTimeout = std::chrono::seconds(10);
// The binary subtype of a UUID.
inline constexpr uint8_t UUIDSubtype = 4;

// A BSON timestamp: seconds T and increment I.
struct Timestamp {
  uint32_t T = 0;
  uint32_t I = 0;

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  // Seconds first, then the increment.
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// A server session: what the server knows as one logical session.
struct Server {
  // {"id": <binary subtype 4 holding a version-4 UUID>}.
  std::vector<uint8_t> SessionID;
  int64_t TxnNumber = 0;
  base::Time LastUsed;
  // Set after a network error on a command that used the session; a dirty session is never
  // pooled again.
  bool Dirty = false;

  void IncrementTxnNumber() { ++TxnNumber; }
  void MarkDirty() { Dirty = true; }
};

// Makes a server session with a fresh identifier, last used at clock.Now().
[[nodiscard]] base::Result<std::shared_ptr<Server>> NewServerSession(const base::Clock& clock);

// The pool of idle server sessions of one client. Sessions are handed out most recently returned
// first; the least recently used ones, at the tail, expire first.
class Pool {
 public:
  // desc_chan: the client's topology-description subscription; a description is taken from it
  // without waiting whenever sessions are taken or returned. May be null.
  explicit Pool(std::shared_ptr<base::Channel<description::Topology>> desc_chan,
                const base::Clock& clock = base::RealClock());
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle session that has not expired, or a new one.
  [[nodiscard]] base::Result<std::shared_ptr<Server>> GetSession();
  // Pools the session unless it is dirty or expired; null does nothing.
  void ReturnSession(std::shared_ptr<Server> server);
  // The identifier documents of every idle session, from head to tail.
  std::vector<std::vector<uint8_t>> IDSlice() const;
  // Each idle session's identifier document as text, each followed by a newline.
  std::string String() const;
  int64_t CheckedOut() const { return checked_out_.load(); }

  const base::Clock& clock() const { return clock_; }

 private:
  struct Node {
    std::shared_ptr<Server> server;
    Node* next = nullptr;
    Node* prev = nullptr;
  };
  struct LatestTopology {
    description::TopologyKind kind = description::TopologyKind::Unknown;
    std::optional<int64_t> timeout_minutes;
  };

  void TakePendingDescriptionLocked() REQUIRES(mu_);
  bool ExpiredLocked(const Server& s) const REQUIRES(mu_);
  void UnlinkLocked(Node* n) REQUIRES(mu_);

  std::atomic<int64_t> checked_out_{0};
  std::shared_ptr<base::Channel<description::Topology>> desc_chan_;
  const base::Clock& clock_;
  mutable base::Mutex mu_;
  Node* head_ GUARDED_BY(mu_) PT_GUARDED_BY(mu_) = nullptr;  // most recently returned
  Node* tail_ GUARDED_BY(mu_) PT_GUARDED_BY(mu_) = nullptr;
  LatestTopology latest_ GUARDED_BY(mu_);
  // Nodes of sessions taken out, linked by next, for the next returns (a return then allocates
  // nothing); as many as the list ever held idle sessions at once.
  Node* spare_ GUARDED_BY(mu_) PT_GUARDED_BY(mu_) = nullptr;

 public:
  ~Pool();
};

struct ClientOptions {
  std::optional<bool> CausalConsistency{};
  std::shared_ptr<const readconcern::ReadConcern> DefaultReadConcern{};
  std::shared_ptr<const writeconcern::WriteConcern> DefaultWriteConcern{};
  std::shared_ptr<const readpref::ReadPref> DefaultReadPreference{};
  std::optional<bool> Snapshot{};
  std::optional<Timestamp> SnapshotTime{};
};

struct TransactionOptions {
  std::shared_ptr<const readconcern::ReadConcern> ReadConcern{};
  std::shared_ptr<const writeconcern::WriteConcern> WriteConcern{};
  std::shared_ptr<const readpref::ReadPref> ReadPreference{};
};

enum class TransactionState : uint8_t {
  None = 0,
  Starting = 1,
  InProgress = 2,
  Committed = 3,
  Aborted = 4,
};
// "none", "starting", "in progress", "committed", "aborted"; "unknown" for any other value.
std::string String(TransactionState state);

// A connection bound to a load-balanced transaction.
class LoadBalancedTransactionConnection {
 public:
  virtual ~LoadBalancedTransactionConnection() = default;
  virtual address::Address Address() const = 0;
  [[nodiscard]] virtual base::Error Close() = 0;
  virtual description::Server Description() const = 0;
  virtual int64_t DriverConnectionID() const = 0;
  virtual std::string ID() const = 0;
  virtual std::optional<uint64_t> OIDCTokenGenID() const = 0;
  [[nodiscard]] virtual base::Error PinToCursor() = 0;
  [[nodiscard]] virtual base::Error PinToTransaction() = 0;
  [[nodiscard]] virtual base::Result<std::vector<uint8_t>> Read(const base::Context& ctx) = 0;
  virtual std::optional<int64_t> ServerConnectionID() const = 0;
  virtual void SetOIDCTokenGenID(uint64_t gen) = 0;
  virtual bool Stale() const = 0;
  [[nodiscard]] virtual base::Error UnpinFromCursor() = 0;
  [[nodiscard]] virtual base::Error UnpinFromTransaction() = 0;
  [[nodiscard]] virtual base::Error Write(const base::Context& ctx,
                                          std::span<const uint8_t> message) = 0;
};

// A client session.
class Client {
 public:
  std::shared_ptr<session::Server> Server;
  std::array<uint8_t, 16> ClientID{};
  // The highest $clusterTime document this session has seen; may be empty.
  std::vector<uint8_t> ClusterTime;
  bool Consistent = false;
  std::optional<Timestamp> OperationTime;
  bool IsImplicit = false;
  bool Terminated = false;
  bool RetryingCommit = false;
  bool Committing = false;
  bool Aborting = false;
  bool Snapshot = false;
  Timestamp SnapshotTime;
  bool SnapshotTimeSet = false;
  std::shared_ptr<const readconcern::ReadConcern> CurrentRc;
  std::shared_ptr<const readpref::ReadPref> CurrentRp;
  std::shared_ptr<const writeconcern::WriteConcern> CurrentWc;
  base::Duration CurrentWTimeout{0};
  TransactionState State = TransactionState::None;
  std::optional<address::Address> PinnedServerAddr;
  std::vector<uint8_t> RecoveryToken;
  std::shared_ptr<LoadBalancedTransactionConnection> PinnedConnection;

  // Takes a server session from the pool.
  [[nodiscard]] base::Error SetServer();

  // The server session's operations.
  void IncrementTxnNumber();
  void MarkDirty();
  // Sets the server session's LastUsed to now; ErrSessionEnded on a terminated session.
  [[nodiscard]] base::Error UpdateUseTime();

  // Keeps the later of the session's cluster time and ct (see MaxClusterTime).
  [[nodiscard]] base::Error AdvanceClusterTime(std::span<const uint8_t> ct);
  // Keeps ts when no operation time is stored or ts is later.
  [[nodiscard]] base::Error AdvanceOperationTime(Timestamp ts);
  // Called on every reply of the session's commands.
  void UpdateRecoveryToken(std::span<const uint8_t> reply);
  // The same from the reply's "recoveryToken" value, already looked up (the empty value when the
  // reply has none): a document replaces the stored token, anything else leaves it.
  void UpdateRecoveryTokenValue(std::span<const uint8_t> document_or_empty);
  void UpdateSnapshotTime(std::span<const uint8_t> reply);

  [[nodiscard]] base::Error ClearPinnedResources();
  // Marks the session terminated, releases a pinned connection and returns the server session.
  // Again does nothing.
  void EndSession();

  bool TransactionInProgress() const { return State == TransactionState::InProgress; }
  bool TransactionStarting() const { return State == TransactionState::Starting; }
  bool TransactionRunning() const {
    return State == TransactionState::Starting || State == TransactionState::InProgress;
  }
  bool TransactionCommitted() const { return State == TransactionState::Committed; }

  [[nodiscard]] base::Error CheckStartTransaction() const;
  // opts may be null.
  [[nodiscard]] base::Error StartTransaction(const TransactionOptions* opts);
  [[nodiscard]] base::Error CheckCommitTransaction() const;
  [[nodiscard]] base::Error CommitTransaction();
  // For a retried commit: w "majority" and a timeout of 10 seconds.
  void UpdateCommitTransactionWriteConcern();
  [[nodiscard]] base::Error CheckAbortTransaction() const;
  [[nodiscard]] base::Error AbortTransaction();
  // At the start of each operation.
  [[nodiscard]] base::Error StartCommand();
  // When a command of the session is assembled for the server described by desc.
  [[nodiscard]] base::Error ApplyCommand(const description::Server& desc);

 private:
  friend base::Result<std::shared_ptr<Client>> NewClientSession(
      Pool* pool, std::array<uint8_t, 16> client_id, std::vector<const ClientOptions*> opts);
  friend std::shared_ptr<Client> NewImplicitClientSession(Pool* pool,
                                                          std::array<uint8_t, 16> client_id);

  base::Error Clear();

  std::shared_ptr<const readconcern::ReadConcern> transaction_rc_;
  std::shared_ptr<const readpref::ReadPref> transaction_rp_;
  std::shared_ptr<const writeconcern::WriteConcern> transaction_wc_;
  Pool* pool_ = nullptr;
};

// A session made for the user. The options are merged (the last one that sets a field wins; null
// ones are skipped). Fails with "causal consistency and snapshot cannot both be set for a session",
// "snapshotTime cannot be set when snapshot is false", or the pool's error. pool must outlive the
// session.
[[nodiscard]] base::Result<std::shared_ptr<Client>> NewClientSession(
    Pool* pool, std::array<uint8_t, 16> client_id, std::vector<const ClientOptions*> opts = {});

// A session the client makes for one operation: not causally consistent, and without a server
// session until SetServer takes one once a connection has been obtained.
std::shared_ptr<Client> NewImplicitClientSession(Pool* pool, std::array<uint8_t, 16> client_id);

}  // namespace quarro::session
