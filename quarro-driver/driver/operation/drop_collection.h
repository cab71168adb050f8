// DropCollection: the drop command. A missing collection is the server's error (code 26 or "ns
// not found"), which the builder returns unchanged; the callers decide what it means.
//
//   operation::DropCollection drop;
//   base::Error err = drop.Collection("c").Database("db").Deployment(d).Execute(ctx);
//
// Thread-safety: one caller uses a builder at a time.

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quarro-driver/driver/operation/builder.h"

namespace quarro::operation {

struct DropCollectionResult {
  int32_t NIndexesWas = 0;
  std::string Ns;
};

// "ns" (a string) and "nIndexesWas" (a 32-bit integer, converted from int64 or a double); other
// fields are skipped.
[[nodiscard]] base::Error buildDropCollectionResult(std::span<const uint8_t> reply,
                                                    DropCollectionResult& out);

class DropCollection : private Builder<DropCollection> {
  friend class Builder<DropCollection>;

 public:
  using Builder::Authenticator;
  using Builder::ClusterClock;
  using Builder::Collection;
  using Builder::CommandMonitor;
  using Builder::Crypt;
  using Builder::Database;
  using Builder::Deployment;
  using Builder::ServerAPI;
  using Builder::ServerSelector;
  using Builder::Session;
  using Builder::Timeout;
  using Builder::WriteConcern;

  // Fails with "the DropCollection operation must have a Deployment set before Execute can be
  // called" without a deployment; otherwise the engine's error unchanged.
  [[nodiscard]] base::Error Execute(const base::Context& ctx);
  const DropCollectionResult& Result() const { return result_; }

  [[nodiscard]] base::Error command(std::vector<uint8_t>& dst,
                                    const description::SelectedServer& server) const;

 private:
  DropCollectionResult result_;
};

inline DropCollection NewDropCollection() { return DropCollection(); }

}  // namespace quarro::operation
