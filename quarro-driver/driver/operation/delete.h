// Delete: the delete command, its statements sent as the "deletes" document sequence, split by
// the engine into as many commands as the server's limits need. The deleted count sums the
// replies of every batch.
//
//   operation::Delete del({statement});
//   del.Collection("c").Database("db").Deployment(d).Ordered(true).WriteConcern(wc);
//   base::Error err = del.Execute(ctx);
//   int64_t n = del.Result().N;
//
// A hinted delete (Hint(true): some statement carries a hint) needs wire version 5 and an
// acknowledged write concern; either failure stops it before anything is sent.
//
// Thread-safety: one caller uses a builder at a time.

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quarro-driver/driver/batch_cursor.h"
#include "quarro-driver/driver/operation/builder.h"

namespace quarro::operation {

struct DeleteResult {
  int64_t N = 0;  // summed over the batches
};

// Adds the reply's "n" to out.N; "response field 'n' is type int32 or int64, but received BSON
// type <type>" otherwise.
[[nodiscard]] base::Error buildDeleteResult(std::span<const uint8_t> reply, DeleteResult& out);

class Delete : private Builder<Delete> {
  friend class Builder<Delete>;

 public:
  Delete() = default;
  // The statements, each a whole document ({q: ..., limit: ...}).
  explicit Delete(std::vector<std::vector<uint8_t>> deletes) : deletes_(std::move(deletes)) {}

  Delete& Deletes(std::vector<std::vector<uint8_t>> deletes);
  Delete& Ordered(bool ordered);
  // True when some statement carries a hint.
  Delete& Hint(bool hint);
  Delete& Let(std::vector<uint8_t> doc);
  using Builder::Authenticator;
  using Builder::ClusterClock;
  using Builder::Collection;
  using Builder::CommandMonitor;
  using Builder::Comment;
  using Builder::Crypt;
  using Builder::Database;
  using Builder::Deployment;
  using Builder::EnableOverloadRetargeting;
  using Builder::Logger;
  using Builder::MaxAdaptiveRetries;
  using Builder::RawData;
  using Builder::Retry;
  using Builder::ServerAPI;
  using Builder::ServerSelector;
  using Builder::Session;
  using Builder::Timeout;
  using Builder::WriteConcern;

  // Fails with "the Delete operation must have a Deployment set before Execute can be called"
  // without a deployment; otherwise the engine's error unchanged. A second Execute adds to N.
  [[nodiscard]] base::Error Execute(const base::Context& ctx);
  const DeleteResult& Result() const { return result_; }

  // The elements before the "deletes" sequence, which the engine appends.
  [[nodiscard]] base::Error command(std::vector<uint8_t>& dst,
                                    const description::SelectedServer& server) const;

 private:
  std::vector<std::vector<uint8_t>> deletes_;
  std::optional<bool> ordered_;
  std::optional<bool> hint_;
  std::vector<uint8_t> let_;
  DeleteResult result_;
};

inline Delete NewDelete(std::vector<std::vector<uint8_t>> deletes) {
  return Delete(std::move(deletes));
}

}  // namespace quarro::operation
