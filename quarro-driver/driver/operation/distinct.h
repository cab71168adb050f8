// Distinct: the distinct command, answered with the reply's "values" whatever its BSON type.
//
//   operation::Distinct d("field", query);
//   d.Collection("c").Database("db").Deployment(dep);
//   if (base::Error err = d.Execute(ctx)) return err;
//   const driver::RawValue& values = d.Result().Values;   // type 0 when the reply had none
//
// Thread-safety: one caller uses a builder at a time.

#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quarro-driver/driver/batch_cursor.h"
#include "quarro-driver/driver/operation/builder.h"

namespace quarro::operation {

struct DistinctResult {
  driver::RawValue Values;  // an array for a well-formed reply
};

// The reply's top-level "values", of any type, into out.Values; other fields are skipped.
[[nodiscard]] base::Error buildDistinctResult(std::span<const uint8_t> reply, DistinctResult& out);

class Distinct : private Builder<Distinct> {
  friend class Builder<Distinct>;

 public:
  Distinct() = default;
  Distinct(std::string key, std::vector<uint8_t> query)
      : key_(std::move(key)), query_(std::move(query)) {}

  Distinct& Collation(std::vector<uint8_t> doc);
  Distinct& Hint(driver::RawValue hint);
  Distinct& Key(std::string key);
  Distinct& Query(std::vector<uint8_t> doc);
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

  // Fails with "the Distinct operation must have a Deployment set before Execute can be called"
  // without a deployment; otherwise the engine's error unchanged (a missing collection too).
  [[nodiscard]] base::Error Execute(const base::Context& ctx);
  const DistinctResult& Result() const { return result_; }

  [[nodiscard]] base::Error command(std::vector<uint8_t>& dst,
                                    const description::SelectedServer& server) const;

 private:
  std::vector<uint8_t> collation_;
  driver::RawValue hint_;
  std::optional<std::string> key_;
  std::vector<uint8_t> query_;
  DistinctResult result_;
};

inline Distinct NewDistinct(std::string key, std::vector<uint8_t> query) {
  return Distinct(std::move(key), std::move(query));
}

}  // namespace quarro::operation
