// Logical sessions of the test cluster: the session records of one deployment keyed by lsid,
// with what a retryable write and a transaction leave in them, expired after the logical
// session timeout on an injectable clock.
//
// Thread-safety: SessionCatalog is safe for concurrent use. A LogicalSession is used under its own
// `mu`, which a command holds from start to end, so the commands of one session run one at a
// time as on a real server.

#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"
#include "testcluster/core/value.h"
#include "testcluster/storage/store.h"

namespace testcluster {

enum class TxnState { kNone, kInProgress, kCommitted, kAborted };

// The private side of a running transaction: its snapshot time and a store holding copies of the
// collections it touched, as of the snapshot, with its own writes applied.
struct TxnWork {
  // The read timestamp: atClusterTime when given, else the cluster time when the first statement
  // that names a collection takes the store's lock (snapshot_chosen is false until then).
  Value snapshot;
  bool snapshot_chosen = false;
  int64_t started_ms = 0;
  Store store;
  std::vector<Change> writes;  // in the order made
  std::vector<Value> ids;      // each write's _id, read from its image as it was made
  // Set once prepareTransaction has found that the writes can commit: from then on the
  // transaction takes no more statements, outlives the lifetime limit and waits for the
  // router's commit or abort.
  bool prepared = false;
};

// Lock order: a session's mu comes first; a command holding it takes the stores' mu (its
// handler's) and the catalog's (claims) after it, never the other way round. The order is
// declared on the mutexes (clang checks it with -Wthread-safety-beta).
struct LogicalSession {
  base::Mutex mu ACQUIRED_BEFORE(Store::mu);
  std::string key;  // the 16 bytes of lsid.id
  // Set once the catalog has forgotten the session (ended or expired).
  std::atomic<bool> ended{false};
  int64_t txn_number GUARDED_BY(mu) = -1;  // the highest number seen
  std::optional<Document> stored_reply
      GUARDED_BY(mu);  // the answer of the retryable write txn_number
  TxnState txn_state GUARDED_BY(mu) = TxnState::kNone;
  std::unique_ptr<TxnWork> txn GUARDED_BY(mu) PT_GUARDED_BY(mu);  // while kInProgress
};

class SessionCatalog {
 public:
  SessionCatalog();

  // Milliseconds of the catalog's clock (the wall clock unless replaced).
  int64_t NowMs() const;
  void SetClockForTest(std::function<int64_t()> now_ms);

  // The session of key, made when missing, with its last use set to now. Sessions unused for
  // longer than timeout_minutes are forgotten first.
  std::shared_ptr<LogicalSession> Use(const std::string& key, int64_t timeout_minutes);
  // Forgets a session (endSessions); unknown keys are ignored.
  void End(const std::string& key);
  size_t CountForTest();

  // A transaction's claim on a document it wrote: another running transaction writing it too
  // fails with WriteConflict. Claims of sessions whose transaction outlived `lifetime_ms` do not
  // count. True when the claim was made (or was already this session's).
  bool Claim(const std::string& doc_key, const LogicalSession* owner, int64_t started_ms,
             int64_t lifetime_ms);
  void ReleaseClaims(const LogicalSession* owner);

 private:
  struct ClaimEntry {
    const LogicalSession* owner;
    int64_t started_ms;
  };
  // A session the catalog knows, with its last use (the catalog's to keep, under mu_).
  struct Entry {
    std::shared_ptr<LogicalSession> session;
    int64_t last_use_ms = 0;
  };
  void DropClaimsLocked(const LogicalSession* owner) REQUIRES(claims_mu_);
  // Forgets the sessions unused for longer than timeout_ms, in every shard.
  void ExpireSessions(int64_t now, int64_t timeout_ms);

  mutable base::Mutex mu_ ACQUIRED_AFTER(LogicalSession::mu);  // the test clock's
  std::function<int64_t()> now_ms_ GUARDED_BY(mu_);
  std::atomic<bool> test_clock_{false};  // now_ms_ is set
  // The sessions in shards by key, each under a lock of its own: every command of a session
  // looks its session up, and under one lock the commands of all connections queued there.
  static constexpr size_t kShards = 16;
  struct Shard {
    base::Mutex mu ACQUIRED_AFTER(LogicalSession::mu);
    std::map<std::string, Entry> sessions GUARDED_BY(mu);
  };
  Shard& ShardOf(const std::string& key);
  std::array<Shard, kShards> shards_;
  // One expiry walk at a time, over the shards in turn.
  base::Mutex expire_mu_ ACQUIRED_BEFORE(Shard::mu);
  // At most the oldest last use of a session: a use looks for expired sessions only when this
  // one could have expired, so it does not walk every session each time.
  std::atomic<int64_t> oldest_use_ms_{0};
  // The claims have a lock of their own, taken after a shard's.
  base::Mutex claims_mu_ ACQUIRED_AFTER(Shard::mu);
  std::unordered_map<std::string, ClaimEntry> claims_ GUARDED_BY(claims_mu_);
  // The keys each session claimed, so its claims go without a walk over everyone's. A key taken
  // over from an expired transaction stays in its old owner's list; dropping checks the owner.
  std::unordered_map<const LogicalSession*, std::vector<std::string>> claimed_by_
      GUARDED_BY(claims_mu_);
};

// The session key of an lsid document: its id, a UUID (binary subtype 4, 16 bytes). Errors are
// the server's: 40414 without id, 14 TypeMismatch for another type.
[[nodiscard]] base::Result<std::string> SessionKey(const Value& lsid);

}  // namespace testcluster
