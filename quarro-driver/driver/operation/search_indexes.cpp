#include "quarro-driver/driver/operation/search_indexes.h"

#include <utility>

#include "base/format.h"
#include "base/reflect/describe.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/value.h"
#include "quarro-driver/driver/operation.h"

namespace quarro::operation {

TANDRY_DEFINE_RECORD(CreateSearchIndexResult, "operation.CreateSearchIndexResult",
                     TANDRY_FIELD(Name, "bson:\"name\""))

namespace bc = quarro::bsoncore;

namespace {

base::Error readOk(std::span<const uint8_t> reply, int32_t& out) {
  return WalkReply(reply, [&](std::string_view key, const bc::Value& v) -> base::Error {
    if (key != "ok") return nullptr;
    auto n = v.AsInt32OK();
    if (!n) return ResponseFieldTypeError(key, "int32", v.type);
    out = *n;
    return nullptr;
  });
}

// The fields every search-index builder hands the engine; nothing else is set.
const driver::Operation& emptyOperation() {
  static const driver::Operation& kConstant = *new driver::Operation();
  return kConstant;
}

}  // namespace

base::Error buildCreateSearchIndexesResult(std::span<const uint8_t> reply,
                                           CreateSearchIndexesResult& result) {
  return WalkReply(reply, [&](std::string_view key, const bc::Value& v) -> base::Error {
    if (key != "indexesCreated") return nullptr;
    auto arr = v.ArrayOK();
    if (!arr) return ResponseFieldTypeError(key, "array", v.type);
    // An array that cannot be split is a broken reply, not an empty one.
    auto values = arr->Values();
    if (!values) return values.error();
    for (const bc::Value& entry : *values) {
      auto doc = entry.DocumentOK();
      if (!doc) {
        return base::Errorf("indexesCreated value is type document, but received BSON type %s",
                            std::string(bc::String(entry.type)));
      }
      CreateSearchIndexResult created;
      if (base::Error err = bson::Unmarshal(doc->bytes(), created)) return err;
      result.IndexesCreated.push_back(std::move(created));
    }
    return nullptr;
  });
}

base::Error buildDropSearchIndexResult(std::span<const uint8_t> reply,
                                       DropSearchIndexResult& result) {
  return readOk(reply, result.Ok);
}

base::Error buildUpdateSearchIndexResult(std::span<const uint8_t> reply,
                                         UpdateSearchIndexResult& result) {
  return readOk(reply, result.Ok);
}

// ---- CreateSearchIndexes ------------------------------------------------------------------------

CreateSearchIndexes& CreateSearchIndexes::Session(std::shared_ptr<session::Client> s) {
  common_.session = std::move(s);
  return *this;
}
CreateSearchIndexes& CreateSearchIndexes::ClusterClock(
    std::shared_ptr<session::ClusterClock> clock) {
  common_.clock = std::move(clock);
  return *this;
}
CreateSearchIndexes& CreateSearchIndexes::Collection(std::string collection) {
  collection_ = std::move(collection);
  return *this;
}
CreateSearchIndexes& CreateSearchIndexes::CommandMonitor(
    std::shared_ptr<const event::CommandMonitor> monitor) {
  common_.monitor = std::move(monitor);
  return *this;
}
CreateSearchIndexes& CreateSearchIndexes::Database(std::string database) {
  common_.database = std::move(database);
  return *this;
}
CreateSearchIndexes& CreateSearchIndexes::Deployment(std::shared_ptr<driver::Deployment> d) {
  common_.deployment = std::move(d);
  return *this;
}
CreateSearchIndexes& CreateSearchIndexes::ServerSelector(
    std::shared_ptr<const description::ServerSelector> selector) {
  common_.selector = std::move(selector);
  return *this;
}
CreateSearchIndexes& CreateSearchIndexes::ServerAPI(
    std::shared_ptr<const driver::ServerAPIOptions> api) {
  common_.serverAPI = std::move(api);
  return *this;
}
CreateSearchIndexes& CreateSearchIndexes::Timeout(std::optional<base::Duration> timeout) {
  common_.timeout = timeout;
  return *this;
}
CreateSearchIndexes& CreateSearchIndexes::Authenticator(std::shared_ptr<auth::Authenticator> a) {
  common_.authenticator = std::move(a);
  return *this;
}

base::Error CreateSearchIndexes::command(std::vector<uint8_t>& dst,
                                         const description::SelectedServer&) const {
  bc::AppendStringElement(dst, "createSearchIndexes", collection_);
  AppendOptionalArray(dst, "indexes", indexes_);
  return nullptr;
}

base::Error CreateSearchIndexes::Execute(const base::Context& ctx) {
  return ExecuteBuilder(
      ctx, "CreateSearchIndexes", emptyOperation(), common_,
      [this](std::vector<uint8_t>& dst, const description::SelectedServer& server) {
        return command(dst, server);
      },
      [this](const base::Context&, std::span<const uint8_t> reply,
             const driver::ResponseInfo&) -> base::Error {
        CreateSearchIndexesResult result;
        base::Error err = buildCreateSearchIndexesResult(reply, result);
        result_ = std::move(result);
        return err;
      });
}

// ---- DropSearchIndex ----------------------------------------------------------------------------

DropSearchIndex& DropSearchIndex::Session(std::shared_ptr<session::Client> s) {
  common_.session = std::move(s);
  return *this;
}
DropSearchIndex& DropSearchIndex::ClusterClock(std::shared_ptr<session::ClusterClock> clock) {
  common_.clock = std::move(clock);
  return *this;
}
DropSearchIndex& DropSearchIndex::Collection(std::string collection) {
  collection_ = std::move(collection);
  return *this;
}
DropSearchIndex& DropSearchIndex::CommandMonitor(
    std::shared_ptr<const event::CommandMonitor> monitor) {
  common_.monitor = std::move(monitor);
  return *this;
}
DropSearchIndex& DropSearchIndex::Database(std::string database) {
  common_.database = std::move(database);
  return *this;
}
DropSearchIndex& DropSearchIndex::Deployment(std::shared_ptr<driver::Deployment> d) {
  common_.deployment = std::move(d);
  return *this;
}
DropSearchIndex& DropSearchIndex::ServerSelector(
    std::shared_ptr<const description::ServerSelector> selector) {
  common_.selector = std::move(selector);
  return *this;
}
DropSearchIndex& DropSearchIndex::ServerAPI(std::shared_ptr<const driver::ServerAPIOptions> api) {
  common_.serverAPI = std::move(api);
  return *this;
}
DropSearchIndex& DropSearchIndex::Timeout(std::optional<base::Duration> timeout) {
  common_.timeout = timeout;
  return *this;
}
DropSearchIndex& DropSearchIndex::Authenticator(std::shared_ptr<auth::Authenticator> a) {
  common_.authenticator = std::move(a);
  return *this;
}

base::Error DropSearchIndex::command(std::vector<uint8_t>& dst,
                                     const description::SelectedServer&) const {
  bc::AppendStringElement(dst, "dropSearchIndex", collection_);
  bc::AppendStringElement(dst, "name", index_);
  return nullptr;
}

base::Error DropSearchIndex::Execute(const base::Context& ctx) {
  return ExecuteBuilder(
      ctx, "DropSearchIndex", emptyOperation(), common_,
      [this](std::vector<uint8_t>& dst, const description::SelectedServer& server) {
        return command(dst, server);
      },
      [this](const base::Context&, std::span<const uint8_t> reply,
             const driver::ResponseInfo&) -> base::Error {
        DropSearchIndexResult result;
        base::Error err = buildDropSearchIndexResult(reply, result);
        result_ = result;
        return err;
      });
}

// ---- UpdateSearchIndex --------------------------------------------------------------------------

UpdateSearchIndex& UpdateSearchIndex::Session(std::shared_ptr<session::Client> s) {
  common_.session = std::move(s);
  return *this;
}
UpdateSearchIndex& UpdateSearchIndex::ClusterClock(std::shared_ptr<session::ClusterClock> clock) {
  common_.clock = std::move(clock);
  return *this;
}
UpdateSearchIndex& UpdateSearchIndex::Collection(std::string collection) {
  collection_ = std::move(collection);
  return *this;
}
UpdateSearchIndex& UpdateSearchIndex::CommandMonitor(
    std::shared_ptr<const event::CommandMonitor> monitor) {
  common_.monitor = std::move(monitor);
  return *this;
}
UpdateSearchIndex& UpdateSearchIndex::Database(std::string database) {
  common_.database = std::move(database);
  return *this;
}
UpdateSearchIndex& UpdateSearchIndex::Deployment(std::shared_ptr<driver::Deployment> d) {
  common_.deployment = std::move(d);
  return *this;
}
UpdateSearchIndex& UpdateSearchIndex::ServerSelector(
    std::shared_ptr<const description::ServerSelector> selector) {
  common_.selector = std::move(selector);
  return *this;
}
UpdateSearchIndex& UpdateSearchIndex::ServerAPI(
    std::shared_ptr<const driver::ServerAPIOptions> api) {
  common_.serverAPI = std::move(api);
  return *this;
}
UpdateSearchIndex& UpdateSearchIndex::Timeout(std::optional<base::Duration> timeout) {
  common_.timeout = timeout;
  return *this;
}
UpdateSearchIndex& UpdateSearchIndex::Authenticator(std::shared_ptr<auth::Authenticator> a) {
  common_.authenticator = std::move(a);
  return *this;
}

base::Error UpdateSearchIndex::command(std::vector<uint8_t>& dst,
                                       const description::SelectedServer&) const {
  bc::AppendStringElement(dst, "updateSearchIndex", collection_);
  bc::AppendStringElement(dst, "name", index_);
  AppendOptionalDocument(dst, "definition", definition_);
  return nullptr;
}

base::Error UpdateSearchIndex::Execute(const base::Context& ctx) {
  return ExecuteBuilder(
      ctx, "UpdateSearchIndex", emptyOperation(), common_,
      [this](std::vector<uint8_t>& dst, const description::SelectedServer& server) {
        return command(dst, server);
      },
      [this](const base::Context&, std::span<const uint8_t> reply,
             const driver::ResponseInfo&) -> base::Error {
        UpdateSearchIndexResult result;
        base::Error err = buildUpdateSearchIndexResult(reply, result);
        result_ = result;
        return err;
      });
}

}  // namespace quarro::operation
