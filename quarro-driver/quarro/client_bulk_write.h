// The client-level bulk write: an ordered list of write models, each aimed at its own database
// and collection, applied through the server's bulkWrite command on "admin" in as many commands
// as the selected server's limits require. Client::BulkWrite is the entry point; this header
// holds its models and its result records.
//
//   auto ins = std::make_shared<quarro::ClientInsertOneModel>();
//   ins->Document = bson::D{{"x", 1}};
//   auto upd = std::make_shared<quarro::ClientUpdateOneModel>();
//   upd->SetFilter(bson::D{{"x", 1}}).SetUpdate(bson::D{{"$set", bson::D{{"y", 2}}}});
//   auto [res, err] = client->BulkWrite(ctx, {{"app", "a", ins}, {"app", "b", upd}});
//
// A model field left empty (the empty bson::Value, an empty list, a null collation) is not sent.
// Filters, updates, replacements, hints, sorts and array filters are any value the client's
// registry encodes (bson::D, M, Raw, encoded bytes, a described record...).
//
// Thread-safety: models are plain values; a call only reads them, so several calls may share
// one. A result belongs to the call that returned it.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quarro-driver/bson/value.h"
#include "quarro-driver/quarro/options/collation.h"
#include "quarro-driver/quarro/options/lister.h"
#include "quarro-driver/quarro/options/write_options.h"

namespace quarro {

class Client;
struct ClientInsertOneModel;
struct ClientUpdateOneModel;
struct ClientUpdateManyModel;
struct ClientReplaceOneModel;
struct ClientDeleteOneModel;
struct ClientDeleteManyModel;

// The kind every client write model is; only the six models below are of it.
class ClientWriteModel {
 public:
  virtual ~ClientWriteModel() = default;

 private:
  friend struct ClientInsertOneModel;
  friend struct ClientUpdateOneModel;
  friend struct ClientUpdateManyModel;
  friend struct ClientReplaceOneModel;
  friend struct ClientDeleteOneModel;
  friend struct ClientDeleteManyModel;
  ClientWriteModel() = default;
  virtual void clientWriteModel() const = 0;
};

// Inserts Document, given an _id first when it has none.
struct ClientInsertOneModel final : ClientWriteModel {
  bson::Value Document;

  ClientInsertOneModel& SetDocument(bson::Value doc) {
    Document = std::move(doc);
    return *this;
  }

 private:
  void clientWriteModel() const override {}
};

// Applies Update (operator document or pipeline) to the first document Filter matches (in Sort
// order when given).
struct ClientUpdateOneModel final : ClientWriteModel {
  std::shared_ptr<const options::Collation> Collation;
  std::optional<bool> Upsert;
  bson::Value Filter;
  bson::Value Update;
  std::vector<bson::Value> ArrayFilters;
  bson::Value Hint;
  bson::Value Sort;

  ClientUpdateOneModel& SetFilter(bson::Value v) {
    Filter = std::move(v);
    return *this;
  }
  ClientUpdateOneModel& SetUpdate(bson::Value v) {
    Update = std::move(v);
    return *this;
  }
  ClientUpdateOneModel& SetArrayFilters(std::vector<bson::Value> v) {
    ArrayFilters = std::move(v);
    return *this;
  }
  ClientUpdateOneModel& SetCollation(std::shared_ptr<const options::Collation> c) {
    Collation = std::move(c);
    return *this;
  }
  ClientUpdateOneModel& SetUpsert(bool upsert) {
    Upsert = upsert;
    return *this;
  }
  ClientUpdateOneModel& SetHint(bson::Value v) {
    Hint = std::move(v);
    return *this;
  }
  ClientUpdateOneModel& SetSort(bson::Value v) {
    Sort = std::move(v);
    return *this;
  }

 private:
  void clientWriteModel() const override {}
};

// Applies Update to every document Filter matches. Never retried.
struct ClientUpdateManyModel final : ClientWriteModel {
  std::shared_ptr<const options::Collation> Collation;
  std::optional<bool> Upsert;
  bson::Value Filter;
  bson::Value Update;
  std::vector<bson::Value> ArrayFilters;
  bson::Value Hint;

 private:
  void clientWriteModel() const override {}
};

// Replaces the first document Filter matches (in Sort order when given) by Replacement, which
// must not begin with an operator key.
struct ClientReplaceOneModel final : ClientWriteModel {
  std::shared_ptr<const options::Collation> Collation;
  std::optional<bool> Upsert;
  bson::Value Filter;
  bson::Value Replacement;
  bson::Value Hint;
  bson::Value Sort;

 private:
  void clientWriteModel() const override {}
};

// Deletes the first document Filter matches.
struct ClientDeleteOneModel final : ClientWriteModel {
  bson::Value Filter;
  std::shared_ptr<const options::Collation> Collation;
  bson::Value Hint;

 private:
  void clientWriteModel() const override {}
};

// Deletes every document Filter matches. Never retried.
struct ClientDeleteManyModel final : ClientWriteModel {
  bson::Value Filter;
  std::shared_ptr<const options::Collation> Collation;
  bson::Value Hint;

 private:
  void clientWriteModel() const override {}
};

// One entry of the caller's list. A null Model fails the call before anything is sent.
struct ClientBulkWrite {
  std::string Database;
  std::string Collection;
  std::shared_ptr<const ClientWriteModel> Model;
};

struct ClientBulkWriteInsertResult {
  bson::Value InsertedID;
};

struct ClientBulkWriteUpdateResult {
  int64_t MatchedCount = 0;
  int64_t ModifiedCount = 0;
  bson::Value UpsertedID;  // empty unless the update inserted
};

struct ClientBulkWriteDeleteResult {
  int64_t DeletedCount = 0;
};

// The counters sum every reply read. The maps, keyed by the model's index in the caller's list,
// are filled only with verbose results and stay absent until their first entry.
struct ClientBulkWriteResult {
  int64_t InsertedCount = 0;
  int64_t MatchedCount = 0;
  int64_t ModifiedCount = 0;
  int64_t DeletedCount = 0;
  int64_t UpsertedCount = 0;
  std::optional<std::map<int64_t, ClientBulkWriteInsertResult>> InsertResults;
  std::optional<std::map<int64_t, ClientBulkWriteUpdateResult>> UpdateResults;
  std::optional<std::map<int64_t, ClientBulkWriteDeleteResult>> DeleteResults;
  bool Acknowledged = false;
  bool HasVerboseResults = false;
};

// The result as a record prints with %v: its field values in braces, the maps as
// map[index:{...}], the _id values as their Extended JSON text.
std::string clientBulkWriteResultText(const ClientBulkWriteResult& r);

using ClientBulkWriteBuilders =
    std::vector<const options::Lister<options::ClientBulkWriteOptions>*>;

// The result (null when a check before the run failed) and the error, which may come together:
// a ClientBulkWriteException whose partial_result is the returned result.
using ClientBulkWriteOutcome = std::pair<std::shared_ptr<ClientBulkWriteResult>, base::Error>;

// Client::BulkWrite's body.
[[nodiscard]] ClientBulkWriteOutcome clientBulkWrite(const std::shared_ptr<Client>& client,
                                                     const base::Context& ctx,
                                                     const std::vector<ClientBulkWrite>& writes,
                                                     const ClientBulkWriteBuilders& opts);

}  // namespace quarro
