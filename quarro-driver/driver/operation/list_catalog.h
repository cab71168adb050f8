// The catalog listings: ListCollections (a cursor over a database's collection descriptions) and
// ListDatabases (one reply listing every database). Both are reads: they take the caller's retry
// mode and read preference and send no read concern.
//
//   operation::ListDatabases op(filter);
//   op.NameOnly(true).Database("admin").Deployment(d);
//   if (!op.Execute(ctx)) for (auto& db : op.Result().Databases) ...
//
// Thread-safety: one caller uses a builder at a time.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarro-driver/driver/operation/frame.h"

namespace quarro::operation {

class ListCollections {
 public:
  // filter: an encoded document; empty: no filter sent.
  explicit ListCollections(std::vector<uint8_t> filter = {}) : filter_(std::move(filter)) {}

  ListCollections& NameOnly(bool v);
  ListCollections& AuthorizedCollections(bool v);
  ListCollections& BatchSize(int32_t n);
  ListCollections& RawData(bool v);
  ListCollections& Session(std::shared_ptr<session::Client> s);
  ListCollections& ClusterClock(std::shared_ptr<session::ClusterClock> clock);
  ListCollections& CommandMonitor(std::shared_ptr<const event::CommandMonitor> monitor);
  ListCollections& Crypt(std::shared_ptr<driver::Crypt> crypt);
  ListCollections& Database(std::string database);
  ListCollections& Deployment(std::shared_ptr<driver::Deployment> d);
  ListCollections& ReadPreference(std::shared_ptr<const readpref::ReadPref> rp);
  ListCollections& ServerSelector(std::shared_ptr<const description::ServerSelector> selector);
  ListCollections& Retry(driver::RetryMode mode);
  ListCollections& MaxAdaptiveRetries(uint32_t n);
  ListCollections& EnableOverloadRetargeting(bool enable);
  ListCollections& ServerAPI(std::shared_ptr<const driver::ServerAPIOptions> api);
  ListCollections& Timeout(std::optional<base::Duration> timeout);
  ListCollections& Authenticator(std::shared_ptr<auth::Authenticator> a);

  // The command's own elements, appended to an open document: {"listCollections": 1, filter,
  // nameOnly, authorizedCollections, "cursor": {batchSize}, rawData}; "cursor" is always sent,
  // rawData only to servers whose range includes wire version 27.
  [[nodiscard]] base::Error command(std::vector<uint8_t>& dst,
                                    const description::SelectedServer& server) const;
  [[nodiscard]] base::Error Execute(const base::Context& ctx);
  // A batch cursor over the kept cursor reply, with opts and the builder's server API; fails
  // when no reply with a cursor was kept.
  [[nodiscard]] base::Result<std::unique_ptr<driver::BatchCursor>> Result(
      driver::CursorOptions opts);

 private:
  Common common_;
  std::vector<uint8_t> filter_;
  std::optional<bool> name_only_;
  std::optional<bool> authorized_collections_;
  std::optional<int32_t> batch_size_;
  std::optional<bool> raw_data_;
  std::optional<driver::CursorResponse> result_;
};

struct DatabaseRecord {
  std::string Name;
  int64_t SizeOnDisk = 0;
  bool Empty = false;
};

struct ListDatabasesResult {
  std::vector<DatabaseRecord> Databases;  // reply order
  int64_t TotalSize = 0;
};

// The result record of a listDatabases reply; on the first type error the records and total read
// before it stay in `out`.
[[nodiscard]] base::Error buildListDatabasesResult(std::span<const uint8_t> reply,
                                                   ListDatabasesResult& out);

class ListDatabases {
 public:
  explicit ListDatabases(std::vector<uint8_t> filter = {}) : filter_(std::move(filter)) {}

  ListDatabases& NameOnly(bool v);
  ListDatabases& AuthorizedDatabases(bool v);
  ListDatabases& Session(std::shared_ptr<session::Client> s);
  ListDatabases& ClusterClock(std::shared_ptr<session::ClusterClock> clock);
  ListDatabases& CommandMonitor(std::shared_ptr<const event::CommandMonitor> monitor);
  ListDatabases& Database(std::string database);
  ListDatabases& Deployment(std::shared_ptr<driver::Deployment> d);
  ListDatabases& ReadPreference(std::shared_ptr<const readpref::ReadPref> rp);
  ListDatabases& Retry(driver::RetryMode mode);
  ListDatabases& MaxAdaptiveRetries(uint32_t n);
  ListDatabases& EnableOverloadRetargeting(bool enable);
  ListDatabases& ServerSelector(std::shared_ptr<const description::ServerSelector> selector);
  ListDatabases& Crypt(std::shared_ptr<driver::Crypt> crypt);
  ListDatabases& ServerAPI(std::shared_ptr<const driver::ServerAPIOptions> api);
  ListDatabases& Timeout(std::optional<base::Duration> timeout);
  ListDatabases& Authenticator(std::shared_ptr<auth::Authenticator> a);

  // {"listDatabases": 1, filter, nameOnly, authorizedDatabases}.
  [[nodiscard]] base::Error Execute(const base::Context& ctx);
  const ListDatabasesResult& Result() const { return result_; }

 private:
  Common common_;
  std::vector<uint8_t> filter_;
  std::optional<bool> name_only_;
  std::optional<bool> authorized_databases_;
  ListDatabasesResult result_;
};

inline ListCollections NewListCollections(std::vector<uint8_t> filter) {
  return ListCollections(std::move(filter));
}
inline ListDatabases NewListDatabases(std::vector<uint8_t> filter) {
  return ListDatabases(std::move(filter));
}

}  // namespace quarro::operation
