/*
 * Builds, runs and decodes the createIndexes, listIndexes and dropIndexes commands. Setters store
 * their argument and return the builder, so calls can be chained before Execute. Options common to
 * the operations sit in common_, which Execute passes to ExecuteBuilder with a constant operation
 * template and two callbacks. One callback appends the command for the selected server, the other
 * decodes the reply into result_. The create and drop results are plain values, while ListIndexes
 * holds a cursor response that Result hands out once.
 */
#include "quarro-driver/driver/operation/indexes.h"

#include <utility>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/value.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/operation.h"

namespace quarro::operation {

namespace bc = quarro::bsoncore;

namespace {

// Counts come back as whatever number type the server chose; anything numeric but decimal128 is
// taken and truncated to 32 bits.
base::Error readInt32Count(std::string_view key, const bc::Value& v, int32_t& out) {
  // A value that cannot be read as a number gives an error naming the key and the type found, and
  // out keeps its old value. A double 3.0 is stored as 3.
  auto n = v.AsInt32OK();
  if (!n) return ResponseFieldTypeError(key, "int32", v.type);
  out = *n;
  return nullptr;
}

}  // namespace

// Visits the reply's elements and picks out three of them. A field missing from the reply leaves
// its member of result untouched, so callers start from a fresh struct. When a field has the wrong
// type, the values stored before it remain in result beside the error.
base::Error buildCreateIndexesResult(std::span<const uint8_t> reply, CreateIndexesResult& result) {
  return WalkReply(reply, [&](std::string_view key, const bc::Value& v) -> base::Error {
    if (key == "createdCollectionAutomatically") {
      auto b = v.BooleanOK();
      if (!b) return ResponseFieldTypeError(key, "bool", v.type);
      result.CreatedCollectionAutomatically = *b;
      return nullptr;
    }
    if (key == "indexesAfter") return readInt32Count(key, v, result.IndexesAfter);
    if (key == "indexesBefore") return readInt32Count(key, v, result.IndexesBefore);
    // Other keys, such as ok, are passed over and not treated as errors, so extra fields in a
    // reply do no harm.
    return nullptr;
  });
}

// Works like buildCreateIndexesResult, with nIndexesWas as the one field it reads.
base::Error buildDropIndexesResult(std::span<const uint8_t> reply, DropIndexesResult& result) {
  return WalkReply(reply, [&](std::string_view key, const bc::Value& v) -> base::Error {
    if (key == "nIndexesWas") return readInt32Count(key, v, result.NIndexesWas);
    return nullptr;
  });
}

// ---- CreateIndexes ------------------------------------------------------------------------------

CreateIndexes& CreateIndexes::Session(std::shared_ptr<session::Client> s) {
  common_.session = std::move(s);
  return *this;
}
CreateIndexes& CreateIndexes::ClusterClock(std::shared_ptr<session::ClusterClock> clock) {
  common_.clock = std::move(clock);
  return *this;
}
CreateIndexes& CreateIndexes::Collection(std::string collection) {
  collection_ = std::move(collection);
  return *this;
}
CreateIndexes& CreateIndexes::CommandMonitor(std::shared_ptr<const event::CommandMonitor> monitor) {
  common_.monitor = std::move(monitor);
  return *this;
}
CreateIndexes& CreateIndexes::CommitQuorum(driver::RawValue quorum) {
  // Any BSON value can be held here. A value whose type is still the default one counts as not
  // set, and command then leaves the field out.
  commit_quorum_ = std::move(quorum);
  return *this;
}
CreateIndexes& CreateIndexes::Crypt(std::shared_ptr<driver::Crypt> crypt) {
  common_.crypt = std::move(crypt);
  return *this;
}
CreateIndexes& CreateIndexes::Database(std::string database) {
  common_.database = std::move(database);
  return *this;
}
CreateIndexes& CreateIndexes::Deployment(std::shared_ptr<driver::Deployment> d) {
  common_.deployment = std::move(d);
  return *this;
}
CreateIndexes& CreateIndexes::ServerSelector(
    std::shared_ptr<const description::ServerSelector> selector) {
  common_.selector = std::move(selector);
  return *this;
}
CreateIndexes& CreateIndexes::WriteConcern(std::shared_ptr<const writeconcern::WriteConcern> wc) {
  common_.writeConcern = std::move(wc);
  return *this;
}
CreateIndexes& CreateIndexes::ServerAPI(std::shared_ptr<const driver::ServerAPIOptions> api) {
  common_.serverAPI = std::move(api);
  return *this;
}
CreateIndexes& CreateIndexes::Timeout(std::optional<base::Duration> timeout) {
  // An empty optional is stored as it is, so calling this with nullopt takes back an earlier
  // timeout.
  common_.timeout = timeout;
  return *this;
}
CreateIndexes& CreateIndexes::Authenticator(std::shared_ptr<auth::Authenticator> a) {
  common_.authenticator = std::move(a);
  return *this;
}
CreateIndexes& CreateIndexes::MaxAdaptiveRetries(uint32_t n) {
  common_.maxAdaptiveRetries = n;
  return *this;
}
CreateIndexes& CreateIndexes::EnableOverloadRetargeting(bool enable) {
  common_.enableOverloadRetargeting = enable;
  return *this;
}
CreateIndexes& CreateIndexes::RawData(std::optional<bool> raw_data) {
  // The optional keeps "not set" apart from an explicit false; AppendRawData receives it together
  // with the server.
  raw_data_ = raw_data;
  return *this;
}

// Appends to a document that the caller has opened and will close. On an error dst already holds
// the first element, so its content must not be sent.
base::Error CreateIndexes::command(std::vector<uint8_t>& dst,
                                   const description::SelectedServer& server) const {
  // The command name has to be the first key, since the server takes the command from there.
  bc::AppendStringElement(dst, "createIndexes", collection_);
  // The server is checked only when a quorum was set, so a command without one is not held to that
  // requirement. The check comes before the append, so a refused quorum never gets into dst.
  if (commit_quorum_.type != bc::Type{}) {
    if (base::Error err = CheckWireGate(server, "commitQuorum", 9)) return err;
    AppendOptionalValue(dst, "commitQuorum", commit_quorum_);
  }
  AppendOptionalArray(dst, "indexes", indexes_);
  AppendRawData(dst, raw_data_, server);
  return nullptr;
}

base::Error CreateIndexes::Execute(const base::Context& ctx) {
  // Created on the first call and shared by every CreateIndexes, so nothing that belongs to one
  // call may go in here; that goes through common_ and the callbacks. The object is never deleted,
  // so no destructor runs on it at process exit.
  static const driver::Operation& kConstant = *new driver::Operation([] {
    driver::Operation op;
    op.Name = "createIndexes";
    op.SendAfterClusterTime = true;
    return op;
  }());
  return ExecuteBuilder(
      ctx, "CreateIndexes", kConstant, common_,
      [this](std::vector<uint8_t>& dst, const description::SelectedServer& server) {
        // The command is built in a callback because its content depends on the selected server,
        // which is not known when Execute is called.
        return command(dst, server);
      },
      [this](const base::Context&, std::span<const uint8_t> reply,
             const driver::ResponseInfo&) -> base::Error {
        // Decoding into a fresh struct keeps counts of an earlier Execute from showing through
        // when the new reply lacks a field.
        CreateIndexesResult result;
        base::Error err = buildCreateIndexesResult(reply, result);
        // Stored before the error is returned, so after a failed decode result_ has the fields
        // read up to then and not those of an earlier run.
        result_ = result;
        return err;
      });
}

// ---- ListIndexes --------------------------------------------------------------------------------

ListIndexes& ListIndexes::BatchSize(int32_t n) {
  batch_size_ = n;
  return *this;
}
ListIndexes& ListIndexes::Session(std::shared_ptr<session::Client> s) {
  // The session is used twice: by Execute through common_, and by Result, which passes it on to
  // the cursor. The same goes for the cluster clock.
  common_.session = std::move(s);
  return *this;
}
ListIndexes& ListIndexes::ClusterClock(std::shared_ptr<session::ClusterClock> clock) {
  common_.clock = std::move(clock);
  return *this;
}
ListIndexes& ListIndexes::Collection(std::string collection) {
  collection_ = std::move(collection);
  return *this;
}
ListIndexes& ListIndexes::CommandMonitor(std::shared_ptr<const event::CommandMonitor> monitor) {
  common_.monitor = std::move(monitor);
  return *this;
}
ListIndexes& ListIndexes::Crypt(std::shared_ptr<driver::Crypt> crypt) {
  common_.crypt = std::move(crypt);
  return *this;
}
ListIndexes& ListIndexes::Database(std::string database) {
  common_.database = std::move(database);
  return *this;
}
ListIndexes& ListIndexes::Deployment(std::shared_ptr<driver::Deployment> d) {
  common_.deployment = std::move(d);
  return *this;
}
ListIndexes& ListIndexes::ServerSelector(
    std::shared_ptr<const description::ServerSelector> selector) {
  common_.selector = std::move(selector);
  return *this;
}
ListIndexes& ListIndexes::Retry(driver::RetryMode retry) {
  // Of the three builders here, this is the one with a retry setter, and also the one whose
  // operation is marked as a read.
  common_.retry = retry;
  return *this;
}
ListIndexes& ListIndexes::ServerAPI(std::shared_ptr<const driver::ServerAPIOptions> api) {
  common_.serverAPI = std::move(api);
  return *this;
}
ListIndexes& ListIndexes::Timeout(std::optional<base::Duration> timeout) {
  common_.timeout = timeout;
  return *this;
}
ListIndexes& ListIndexes::Authenticator(std::shared_ptr<auth::Authenticator> a) {
  common_.authenticator = std::move(a);
  return *this;
}
ListIndexes& ListIndexes::MaxAdaptiveRetries(uint32_t n) {
  common_.maxAdaptiveRetries = n;
  return *this;
}
ListIndexes& ListIndexes::EnableOverloadRetargeting(bool enable) {
  common_.enableOverloadRetargeting = enable;
  return *this;
}
ListIndexes& ListIndexes::RawData(std::optional<bool> raw_data) {
  raw_data_ = raw_data;
  return *this;
}

// The cursor document is written even without a batch size. BatchSize(2) on collection "c" gives
// listIndexes: "c", cursor: {batchSize: 2}, and without it the cursor is an empty document.
base::Error ListIndexes::command(std::vector<uint8_t>& dst,
                                 const description::SelectedServer& server) const {
  bc::AppendStringElement(dst, "listIndexes", collection_);
  const int32_t cursor = bc::AppendDocumentElementStart(dst, "cursor");
  AppendOptionalInt32(dst, "batchSize", batch_size_);
  // The cursor must be closed before the raw data field is appended, or that field would end up
  // inside it. The offset in cursor tells AppendDocumentEnd which document to finish.
  if (base::Error err = bc::AppendDocumentEnd(dst, cursor)) return err;
  AppendRawData(dst, raw_data_, server);
  return nullptr;
}

base::Error ListIndexes::Execute(const base::Context& ctx) {
  // One shared, never deleted template, as in CreateIndexes. It differs in being marked as a read
  // and in naming a legacy kind, and it does not ask for SendAfterClusterTime.
  static const driver::Operation& kConstant = *new driver::Operation([] {
    driver::Operation op;
    op.Name = "listIndexes";
    op.Type = driver::Type::Read;
    op.Legacy = driver::LegacyOperationKind::LegacyListIndexes;
    return op;
  }());
  return ExecuteBuilder(
      ctx, "ListIndexes", kConstant, common_,
      [this](std::vector<uint8_t>& dst, const description::SelectedServer& server) {
        return command(dst, server);
      },
      [this](const base::Context&, std::span<const uint8_t> reply,
             const driver::ResponseInfo& info) {
        // The response info is passed along with the reply, since the cursor response is made from
        // both. Result later takes it out of result_.
        return ProcessCursorResponse(reply, info, result_);
      });
}

// Turns the stored response into a cursor. It needs a successful Execute first and works once for
// each: a call without a stored response, including a second call, returns ErrNoCursor.
base::Result<std::unique_ptr<driver::BatchCursor>> ListIndexes::Result(driver::CursorOptions opts) {
  if (!result_) return base::Unexpected(driver::ErrNoCursor);
  // Replaces whatever the caller put in opts, so the cursor uses the same server API as the
  // command that opened it.
  opts.ServerAPI = common_.serverAPI;
  // The response is handed over: a cursor that pins a connection releases it once.
  driver::CursorResponse resp = std::move(*result_);
  // Moving out of the optional's value leaves the optional itself engaged. Without the reset a
  // second call would pass the check above and build a cursor from a moved-from response.
  result_.reset();
  return driver::NewBatchCursor(std::move(resp), common_.session, common_.clock, opts);
}

// ---- DropIndexes --------------------------------------------------------------------------------

DropIndexes& DropIndexes::Session(std::shared_ptr<session::Client> s) {
  common_.session = std::move(s);
  return *this;
}
DropIndexes& DropIndexes::ClusterClock(std::shared_ptr<session::ClusterClock> clock) {
  common_.clock = std::move(clock);
  return *this;
}
DropIndexes& DropIndexes::Collection(std::string collection) {
  collection_ = std::move(collection);
  return *this;
}
DropIndexes& DropIndexes::CommandMonitor(std::shared_ptr<const event::CommandMonitor> monitor) {
  common_.monitor = std::move(monitor);
  return *this;
}
DropIndexes& DropIndexes::Crypt(std::shared_ptr<driver::Crypt> crypt) {
  common_.crypt = std::move(crypt);
  return *this;
}
DropIndexes& DropIndexes::Database(std::string database) {
  common_.database = std::move(database);
  return *this;
}
DropIndexes& DropIndexes::Deployment(std::shared_ptr<driver::Deployment> d) {
  common_.deployment = std::move(d);
  return *this;
}
DropIndexes& DropIndexes::ServerSelector(
    std::shared_ptr<const description::ServerSelector> selector) {
  common_.selector = std::move(selector);
  return *this;
}
DropIndexes& DropIndexes::WriteConcern(std::shared_ptr<const writeconcern::WriteConcern> wc) {
  common_.writeConcern = std::move(wc);
  return *this;
}
DropIndexes& DropIndexes::ServerAPI(std::shared_ptr<const driver::ServerAPIOptions> api) {
  common_.serverAPI = std::move(api);
  return *this;
}
DropIndexes& DropIndexes::Timeout(std::optional<base::Duration> timeout) {
  common_.timeout = timeout;
  return *this;
}
DropIndexes& DropIndexes::Authenticator(std::shared_ptr<auth::Authenticator> a) {
  common_.authenticator = std::move(a);
  return *this;
}
DropIndexes& DropIndexes::MaxAdaptiveRetries(uint32_t n) {
  common_.maxAdaptiveRetries = n;
  return *this;
}
DropIndexes& DropIndexes::EnableOverloadRetargeting(bool enable) {
  common_.enableOverloadRetargeting = enable;
  return *this;
}
DropIndexes& DropIndexes::RawData(std::optional<bool> raw_data) {
  raw_data_ = raw_data;
  return *this;
}

// index_ is a std::any, and the pointer form of any_cast gives null on a mismatch instead of
// throwing, so the types are tried in turn. The match is on the exact stored type. With anything
// else, or nothing, no index element is written.
base::Error DropIndexes::command(std::vector<uint8_t>& dst,
                                 const description::SelectedServer& server) const {
  bc::AppendStringElement(dst, "dropIndexes", collection_);
  if (const auto* name = std::any_cast<std::string>(&index_)) {
    bc::AppendStringElement(dst, "index", *name);
  } else if (const auto* cname = std::any_cast<const char*>(&index_); cname && *cname) {
    // Two separate conditions lead here: the any holds a const char*, and that pointer is not
    // null. A literal "a_1" stored as const char* gives the same element as a std::string "a_1".
    bc::AppendStringElement(dst, "index", *cname);
  } else if (const auto* keys = std::any_cast<std::vector<uint8_t>>(&index_)) {
    // The bytes must already be a complete encoded document, such as the key pattern {a: 1}; they
    // are embedded as a subdocument.
    bc::AppendDocumentElement(dst, "index", *keys);
  }
  AppendRawData(dst, raw_data_, server);
  return nullptr;
}

base::Error DropIndexes::Execute(const base::Context& ctx) {
  // Shared by every DropIndexes and set up like the template of CreateIndexes, apart from the
  // name.
  static const driver::Operation& kConstant = *new driver::Operation([] {
    driver::Operation op;
    op.Name = "dropIndexes";
    op.SendAfterClusterTime = true;
    return op;
  }());
  return ExecuteBuilder(
      ctx, "DropIndexes", kConstant, common_,
      [this](std::vector<uint8_t>& dst, const description::SelectedServer& server) {
        return command(dst, server);
      },
      [this](const base::Context&, std::span<const uint8_t> reply,
             const driver::ResponseInfo&) -> base::Error {
        DropIndexesResult result;
        base::Error err = buildDropIndexesResult(reply, result);
        // As in CreateIndexes, a fresh result replaces the old one even when decoding reports an
        // error.
        result_ = result;
        return err;
      });
}

}  // namespace quarro::operation
