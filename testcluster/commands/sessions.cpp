/*
 * Keeps a deployment's logical sessions in sharded maps and the documents their transactions have
 * claimed in one table. Use finds or makes a session and first runs an expiry walk when the oldest
 * recorded use could have timed out; End and that walk mark a session ended, drop its claims and
 * erase it. Claim and ReleaseClaims work on the claim table alone, and SessionKey turns a client's
 * lsid into the key the maps use. A shard's lock is taken before the claims' lock.
 */
#include "testcluster/commands/sessions.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "testcluster/core/errors.h"

namespace testcluster {

SessionCatalog::SessionCatalog() = default;

int64_t SessionCatalog::NowMs() const {
  // Every command of a session asks, most of them twice: without a test's clock the catalog's
  // lock is not taken for it.
  if (test_clock_.load(std::memory_order_acquire)) {
    std::function<int64_t()> now;
    {
      base::MutexLock lock(mu_);
      // Copied so that the clock runs with mu_ released and may itself call into the catalog. The
      // copy is empty if the clock was removed after the flag was read; the wall clock then
      // answers.
      now = now_ms_;
    }
    if (now) return now();
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SessionCatalog::SetClockForTest(std::function<int64_t()> now_ms) {
  base::MutexLock lock(mu_);
  now_ms_ = std::move(now_ms);
  test_clock_.store(now_ms_ != nullptr, std::memory_order_release);
}

SessionCatalog::Shard& SessionCatalog::ShardOf(const std::string& key) {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

void SessionCatalog::ExpireSessions(int64_t now, int64_t timeout_ms) {
  base::MutexLock expire_lock(expire_mu_);
  // Tested again under expire_mu_: a caller that waited here for another's walk finds the bound
  // already raised and skips its own.
  if (oldest_use_ms_.load(std::memory_order_relaxed) + timeout_ms >= now) return;  // just done
  // Starts at now, so with no session left the bound becomes now rather than staying old and
  // causing a walk on each use.
  int64_t oldest = now;
  for (Shard& shard : shards_) {
    base::MutexLock lock(shard.mu);
    for (auto it = shard.sessions.begin(); it != shard.sessions.end();) {
      // Strictly past the limit: with 30 minutes (1800000 ms), a session last used at 0 stays at
      // 1800000 and goes at 1800001.
      if (it->second.last_use_ms + timeout_ms < now) {
        // Commands may still hold the session through their own shared_ptr; the flag tells them
        // the catalog has dropped it.
        it->second.session->ended = true;
        base::MutexLock claims_lock(claims_mu_);
        DropClaimsLocked(it->second.session.get());
        it = shard.sessions.erase(it);
      } else {
        oldest = std::min(oldest, it->second.last_use_ms);
        ++it;
      }
    }
  }
  oldest_use_ms_.store(oldest, std::memory_order_relaxed);
}

std::shared_ptr<LogicalSession> SessionCatalog::Use(const std::string& key,
                                                    int64_t timeout_minutes) {
  int64_t now = NowMs();
  int64_t timeout_ms = timeout_minutes * 60 * 1000;
  // Must come before this key's shard is locked, since the walk locks every shard in turn. The
  // walk may forget this very session, and a fresh one is then made below.
  if (oldest_use_ms_.load(std::memory_order_relaxed) + timeout_ms < now) {
    ExpireSessions(now, timeout_ms);
  }
  std::shared_ptr<LogicalSession> session;
  {
    Shard& shard = ShardOf(key);
    base::MutexLock lock(shard.mu);
    Entry& e = shard.sessions[key];
    if (e.session == nullptr) {
      e.session = std::make_shared<LogicalSession>();
      e.session->key = key;
    }
    e.last_use_ms = now;
    session = e.session;
  }
  // A test's clock may go back.
  int64_t oldest = oldest_use_ms_.load(std::memory_order_relaxed);
  // A failed exchange reloads oldest, so the loop ends once the bound is at or below now, whoever
  // lowered it.
  while (now < oldest && !oldest_use_ms_.compare_exchange_weak(oldest, now)) {
  }
  return session;
}

void SessionCatalog::End(const std::string& key) {
  Shard& shard = ShardOf(key);
  base::MutexLock lock(shard.mu);
  auto it = shard.sessions.find(key);
  if (it == shard.sessions.end()) return;
  it->second.session->ended = true;
  {
    base::MutexLock claims_lock(claims_mu_);
    // Claims are keyed by the session's address, which a later session could reuse, so they go
    // before the map gives up its reference.
    DropClaimsLocked(it->second.session.get());
  }
  shard.sessions.erase(it);
}

size_t SessionCatalog::CountForTest() {
  size_t n = 0;
  for (Shard& shard : shards_) {
    base::MutexLock lock(shard.mu);
    n += shard.sessions.size();
  }
  return n;
}

bool SessionCatalog::Claim(const std::string& doc_key, const LogicalSession* owner,
                           int64_t started_ms, int64_t lifetime_ms) {
  int64_t now = NowMs();
  base::MutexLock lock(claims_mu_);
  auto [it, inserted] = claims_.try_emplace(doc_key, ClaimEntry{owner, started_ms});
  // A repeated claim returns before the key is listed a second time and keeps its first start
  // time.
  if (it->second.owner == owner && !inserted) return true;
  if (!inserted) {
    // Started at 1000 with a lifetime of 60000, a claim holds through 61000 and can be taken over
    // from 61001.
    if (it->second.started_ms + lifetime_ms >= now) return false;
    it->second = ClaimEntry{owner, started_ms};  // that transaction is past its lifetime
  }
  claimed_by_[owner].push_back(doc_key);
  return true;
}

void SessionCatalog::ReleaseClaims(const LogicalSession* owner) {
  base::MutexLock lock(claims_mu_);
  DropClaimsLocked(owner);
}

void SessionCatalog::DropClaimsLocked(const LogicalSession* owner) {
  auto keys = claimed_by_.find(owner);
  if (keys == claimed_by_.end()) return;
  for (const std::string& key : keys->second) {
    auto it = claims_.find(key);
    if (it != claims_.end() && it->second.owner == owner) claims_.erase(it);
  }
  claimed_by_.erase(keys);
}

base::Result<std::string> SessionKey(const Value& lsid) {
  if (lsid.type != Type::kDocument) {
    return base::Unexpected(CmdError(
        kTypeMismatch, fmt::format("BSON field 'OperationSessionInfo.lsid' is the wrong type "
                                   "'{}', expected type 'object'",
                                   TypeName(lsid.type))));
  }
  const Value* id = lsid.doc.Get("id");
  if (id == nullptr) {
    return base::Unexpected(
        CmdError(40414,
                 "BSON field 'OperationSessionInfo.lsid.id' is missing but a required "
                 "field"));
  }
  if (id->type != Type::kBinary || id->subtype != 4 || id->str.size() != 16) {
    return base::Unexpected(CmdError(
        kTypeMismatch, fmt::format("BSON field 'OperationSessionInfo.lsid.id' is the wrong type "
                                   "'{}', expected type 'binData' of subtype 4 (UUID)",
                                   TypeName(id->type))));
  }
  return id->str;
}

}  // namespace testcluster
