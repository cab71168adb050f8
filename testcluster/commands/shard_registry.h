// The shards a router of a sharded deployment sends its commands to (not part of the library's
// interface). Each shard is a replica set in the same process; a router reaches its primary's
// server state directly and runs commands there as a client of that member would.

#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "testcluster/core/value.h"

namespace testcluster {

struct ServerState;

struct ShardHandle {
  std::string name;  // "shard0", "shard1", ...
  std::string host;  // "shard0/127.0.0.1:p,127.0.0.1:q"
  // The shard's primary now, or null while it has none. The state lives until that member
  // restarts or the deployment stops.
  std::function<ServerState*()> primary;
};

// A logical session as a router keeps it: the transaction it runs over the shards (its number,
// snapshot time and the shards it has reached, each of which runs its own part) and the reply
// of its latest retryable write, which a retry is answered from.
struct RouterSession {
  base::Mutex mu;
  int64_t txn_number GUARDED_BY(mu) = -1;
  bool in_txn GUARDED_BY(mu) = false;
  bool committed GUARDED_BY(mu) = false;
  Value snapshot GUARDED_BY(mu);
  std::vector<std::string> participants GUARDED_BY(mu);
  int64_t retry_number GUARDED_BY(mu) = -1;
  std::optional<Document> retry_reply GUARDED_BY(mu);
};

// A cursor a router passed on from one shard: the shard, the logical session the client opened it
// in (its lsid.id bytes; none without an lsid), and whether the shard holds it under that session
// (a retryable write reaches the shard without its lsid).
struct ShardCursor {
  std::string shard;
  std::optional<std::string> session;
  bool shard_has_session = false;
};

// The placement lock: a reader-writer lock that lets no new reader in while a writer waits. Routed
// commands hold it shared without pause on a busy router, and a lock that prefers its readers
// (std::shared_mutex on glibc) then keeps the commits over several shards waiting for minutes.
// Not recursive: a thread that holds it shared must not take it again.
class CAPABILITY("mutex") PlacementMutex {
 public:
  PlacementMutex();
  ~PlacementMutex();
  PlacementMutex(const PlacementMutex&) = delete;
  PlacementMutex& operator=(const PlacementMutex&) = delete;

  void lock() ACQUIRE();
  void unlock() RELEASE();
  void lock_shared() ACQUIRE_SHARED();
  void unlock_shared() RELEASE_SHARED();

 private:
  pthread_rwlock_t rw_;
};

class SCOPED_CAPABILITY PlacementReader {
 public:
  explicit PlacementReader(PlacementMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~PlacementReader() RELEASE() { mu_.unlock_shared(); }
  PlacementReader(const PlacementReader&) = delete;
  PlacementReader& operator=(const PlacementReader&) = delete;

 private:
  PlacementMutex& mu_;
};

class SCOPED_CAPABILITY PlacementWriter {
 public:
  explicit PlacementWriter(PlacementMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~PlacementWriter() RELEASE() { mu_.unlock(); }
  PlacementWriter(const PlacementWriter&) = delete;
  PlacementWriter& operator=(const PlacementWriter&) = delete;

 private:
  PlacementMutex& mu_;
};

class ShardRegistry {
 public:
  explicit ShardRegistry(std::vector<ShardHandle> shards) : shards_(std::move(shards)) {}

  const std::vector<ShardHandle>& shards() const { return shards_; }
  const ShardHandle* Find(std::string_view name) const {
    for (const ShardHandle& s : shards_) {
      if (s.name == name) return &s;
    }
    return nullptr;
  }

  // Cursors a router passed on from one shard: their getMores and kills go back there.
  void RememberCursor(int64_t id, ShardCursor cursor) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    cursor_shards_[id] = std::move(cursor);
  }
  std::optional<ShardCursor> CursorShard(int64_t id) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    auto it = cursor_shards_.find(id);
    if (it == cursor_shards_.end()) return std::nullopt;
    return it->second;
  }
  void ForgetCursor(int64_t id) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    cursor_shards_.erase(id);
  }

  // Where documents live: routed reads and writes hold it shared from loading the routing table
  // to their last shard reply, and whatever moves documents between shards (a chunk move, a key
  // change's move, a commit over several shards) holds it alone, so no routed reader sees a
  // document on two shards or on none.
  PlacementMutex& placement_mu() { return placement_mu_; }

  // The router's state of the session with this key (SessionKey), made on first use.
  std::shared_ptr<RouterSession> Session(const std::string& key) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    std::shared_ptr<RouterSession>& s = sessions_[key];
    if (s == nullptr) s = std::make_shared<RouterSession>();
    return s;
  }

  // The next database's primary shard, round-robin.
  size_t NextPrimary() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return next_primary_++ % shards_.size();
  }

 private:
  const std::vector<ShardHandle> shards_;
  PlacementMutex placement_mu_;
  base::Mutex mu_;
  std::map<int64_t, ShardCursor> cursor_shards_ GUARDED_BY(mu_);
  size_t next_primary_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::shared_ptr<RouterSession>> sessions_ GUARDED_BY(mu_);
};

}  // namespace testcluster
