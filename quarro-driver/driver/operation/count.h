// Count: the count command. The count is the reply's "n", or the "n" of the first document of a
// reply in cursor form; a collection that does not exist (server code 26) counts zero.
//
//   operation::Count count;
//   count.Collection("c").Database("db").Deployment(d).Query(filter);
//   if (base::Error err = count.Execute(ctx)) return err;
//   int64_t n = count.Result().N;
//
// Thread-safety: one caller uses a builder at a time.

#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quarro-driver/driver/batch_cursor.h"
#include "quarro-driver/driver/operation/builder.h"

namespace quarro::operation {

struct CountResult {
  int64_t N = 0;
};

// Walks the reply: "n" (int32, int64 or an integral double) or "cursor" (its firstBatch's first
// document's "n"); the last one read wins. A mistyped value fails with "response field 'n' is
// type int64, but received BSON type <type>" and leaves N as it was; a cursor whose first batch
// is missing, malformed or holds a malformed count document fails too; an empty first batch
// counts zero.
[[nodiscard]] base::Error buildCountResult(std::span<const uint8_t> reply, CountResult& out);

class Count : private Builder<Count> {
  friend class Builder<Count>;

 public:
  Count& Query(std::vector<uint8_t> doc);
  using Builder::Authenticator;
  using Builder::ClusterClock;
  using Builder::Collection;
  using Builder::CommandMonitor;
  using Builder::Comment;
  using Builder::Crypt;
  using Builder::Database;
  using Builder::Deployment;
  using Builder::EnableOverloadRetargeting;
  using Builder::MaxAdaptiveRetries;
  using Builder::RawData;
  using Builder::ReadConcern;
  using Builder::ReadPreference;
  using Builder::Retry;
  using Builder::ServerAPI;
  using Builder::ServerSelector;
  using Builder::Session;
  using Builder::Timeout;

  // Fails with "the Count operation must have a Deployment set before Execute can be called"
  // without a deployment. A server error with code 26 (namespace not found) is success, the count
  // staying 0; every other error is the engine's, unchanged.
  [[nodiscard]] base::Error Execute(const base::Context& ctx);
  const CountResult& Result() const { return result_; }

  [[nodiscard]] base::Error command(std::vector<uint8_t>& dst,
                                    const description::SelectedServer& server) const;

 private:
  std::vector<uint8_t> query_;
  CountResult result_;
};

inline Count NewCount() { return Count(); }

}  // namespace quarro::operation
