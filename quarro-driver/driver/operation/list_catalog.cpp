/*
 * Builds and runs the listCollections and listDatabases commands. Setters store options in the
 * builder, either in its own fields or in the shared common_ settings, and nothing is sent until
 * Execute passes common_ and two callbacks to ExecuteBuilder: one writes the command body, the
 * other reads the reply into result_. The two builders differ in what they keep: ListCollections
 * holds a cursor response that Result turns into a batch cursor, while ListDatabases decodes the
 * whole reply into records. Execute therefore has to come before the result is read.
 */
#include "quarro-driver/driver/operation/list_catalog.h"

#include "base/format.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/value.h"
#include "quarro-driver/driver/operation.h"

namespace quarro::operation {

namespace bc = quarro::bsoncore;

// The setters overwrite any earlier value and return the builder for chaining. Values kept in the
// builder's own fields, like this one, become elements of the command body.
ListCollections& ListCollections::NameOnly(bool v) {
  name_only_ = v;
  return *this;
}
ListCollections& ListCollections::AuthorizedCollections(bool v) {
  authorized_collections_ = v;
  return *this;
}
// Ends up inside the "cursor" subdocument of the command, not at its top level.
ListCollections& ListCollections::BatchSize(int32_t v) {
  batch_size_ = v;
  return *this;
}
// Whether this reaches the server is settled when the command is written, because AppendRawData
// also takes the selected server into account.
ListCollections& ListCollections::RawData(bool v) {
  raw_data_ = v;
  return *this;
}
// Used twice: by Execute for the listing itself and by Result, which passes the session and the
// cluster clock on to the cursor.
ListCollections& ListCollections::Session(std::shared_ptr<session::Client> v) {
  common_.session = std::move(v);
  return *this;
}
ListCollections& ListCollections::ClusterClock(std::shared_ptr<session::ClusterClock> v) {
  common_.clock = std::move(v);
  return *this;
}
ListCollections& ListCollections::CommandMonitor(std::shared_ptr<const event::CommandMonitor> v) {
  common_.monitor = std::move(v);
  return *this;
}
ListCollections& ListCollections::Crypt(std::shared_ptr<driver::Crypt> v) {
  common_.crypt = std::move(v);
  return *this;
}
ListCollections& ListCollections::Database(std::string v) {
  common_.database = std::move(v);
  return *this;
}
ListCollections& ListCollections::Deployment(std::shared_ptr<driver::Deployment> v) {
  common_.deployment = std::move(v);
  return *this;
}
ListCollections& ListCollections::ReadPreference(std::shared_ptr<const readpref::ReadPref> v) {
  common_.readPreference = std::move(v);
  return *this;
}
ListCollections& ListCollections::ServerSelector(
    std::shared_ptr<const description::ServerSelector> v) {
  common_.selector = std::move(v);
  return *this;
}
ListCollections& ListCollections::Retry(driver::RetryMode v) {
  common_.retry = v;
  return *this;
}
ListCollections& ListCollections::MaxAdaptiveRetries(uint32_t v) {
  common_.maxAdaptiveRetries = v;
  return *this;
}
ListCollections& ListCollections::EnableOverloadRetargeting(bool v) {
  common_.enableOverloadRetargeting = v;
  return *this;
}
// Besides being used by Execute, this replaces the server API in the options given to Result.
ListCollections& ListCollections::ServerAPI(std::shared_ptr<const driver::ServerAPIOptions> v) {
  common_.serverAPI = std::move(v);
  return *this;
}
ListCollections& ListCollections::Timeout(std::optional<base::Duration> v) {
  common_.timeout = v;
  return *this;
}
ListCollections& ListCollections::Authenticator(std::shared_ptr<auth::Authenticator> v) {
  common_.authenticator = std::move(v);
  return *this;
}

// These setters follow the same pattern as those of ListCollections. There is no batch size here,
// since listDatabases answers with one reply and no cursor.
ListDatabases& ListDatabases::NameOnly(bool v) {
  name_only_ = v;
  return *this;
}
ListDatabases& ListDatabases::AuthorizedDatabases(bool v) {
  authorized_databases_ = v;
  return *this;
}
ListDatabases& ListDatabases::Session(std::shared_ptr<session::Client> v) {
  common_.session = std::move(v);
  return *this;
}
ListDatabases& ListDatabases::ClusterClock(std::shared_ptr<session::ClusterClock> v) {
  common_.clock = std::move(v);
  return *this;
}
ListDatabases& ListDatabases::CommandMonitor(std::shared_ptr<const event::CommandMonitor> v) {
  common_.monitor = std::move(v);
  return *this;
}
ListDatabases& ListDatabases::Crypt(std::shared_ptr<driver::Crypt> v) {
  common_.crypt = std::move(v);
  return *this;
}
ListDatabases& ListDatabases::Database(std::string v) {
  common_.database = std::move(v);
  return *this;
}
ListDatabases& ListDatabases::Deployment(std::shared_ptr<driver::Deployment> v) {
  common_.deployment = std::move(v);
  return *this;
}
ListDatabases& ListDatabases::ReadPreference(std::shared_ptr<const readpref::ReadPref> v) {
  common_.readPreference = std::move(v);
  return *this;
}
ListDatabases& ListDatabases::ServerSelector(std::shared_ptr<const description::ServerSelector> v) {
  common_.selector = std::move(v);
  return *this;
}
ListDatabases& ListDatabases::Retry(driver::RetryMode v) {
  common_.retry = v;
  return *this;
}
ListDatabases& ListDatabases::MaxAdaptiveRetries(uint32_t v) {
  common_.maxAdaptiveRetries = v;
  return *this;
}
ListDatabases& ListDatabases::EnableOverloadRetargeting(bool v) {
  common_.enableOverloadRetargeting = v;
  return *this;
}
ListDatabases& ListDatabases::ServerAPI(std::shared_ptr<const driver::ServerAPIOptions> v) {
  common_.serverAPI = std::move(v);
  return *this;
}
ListDatabases& ListDatabases::Timeout(std::optional<base::Duration> v) {
  common_.timeout = v;
  return *this;
}
ListDatabases& ListDatabases::Authenticator(std::shared_ptr<auth::Authenticator> v) {
  common_.authenticator = std::move(v);
  return *this;
}

// Appends elements to a document that the caller has opened and will close. The command name must
// come first, because the server takes the first key as the command.
base::Error ListCollections::command(std::vector<uint8_t>& dst,
                                     const description::SelectedServer& server) const {
  bc::AppendInt32Element(dst, "listCollections", 1);
  AppendOptionalDocument(dst, "filter", filter_);
  AppendOptionalBool(dst, "nameOnly", name_only_);
  AppendOptionalBool(dst, "authorizedCollections", authorized_collections_);
  // Opened whether or not a batch size is set, so without one the command carries cursor: {}. The
  // position in at must go to the matching AppendDocumentEnd, before any further top-level element
  // is appended.
  const int32_t at = bc::AppendDocumentElementStart(dst, "cursor");
  AppendOptionalInt32(dst, "batchSize", batch_size_);
  if (base::Error err = bc::AppendDocumentEnd(dst, at)) return err;
  AppendRawData(dst, raw_data_, server);
  return nullptr;
}

base::Error ListCollections::Execute(const base::Context& ctx) {
  // Holds what is the same for each run, so per-call settings belong in common_, not here. It is
  // built once, on the first call, with the thread-safe initialization of a function-local static.
  // It is deliberately never deleted, so it stays valid while other static objects are destroyed
  // at exit.
  static const driver::Operation& kConstant = *new driver::Operation([] {
    driver::Operation o;
    o.Type = driver::Type::Read;
    o.Name = "listCollections";
    o.Legacy = driver::LegacyOperationKind::LegacyListCollections;
    return o;
  }());
  // Both callbacks capture this, so the builder must stay alive and in place until ExecuteBuilder
  // returns.
  auto command_fn = [this](std::vector<uint8_t>& dst,
                           const description::SelectedServer& server) -> base::Error {
    return command(dst, server);
  };
  auto response_fn = [this](const base::Context&, std::span<const uint8_t> reply,
                            const driver::ResponseInfo& info) {
    return ProcessCursorResponse(reply, info, result_);
  };
  return ExecuteBuilder(ctx, "ListCollections", kConstant, common_, std::move(command_fn),
                        std::move(response_fn));
}

// Turns the stored response into a cursor, and fails with ErrNoCursor if none is stored. Apart
// from the server API, the options are passed on as the caller gave them, so a batch size or
// command monitor set on the builder has to be set in opts too if the cursor should use it.
base::Result<std::unique_ptr<driver::BatchCursor>> ListCollections::Result(
    driver::CursorOptions opts) {
  if (!result_) return base::Unexpected(driver::ErrNoCursor);
  // The getMores of the listing declare the builder's server API, as the listing did.
  opts.ServerAPI = common_.serverAPI;
  return driver::NewBatchCursor(std::move(*result_), common_.session, common_.clock, opts);
}

// Decodes a listDatabases reply field by field in the order received. On an error the walk ends
// and out keeps what was read up to then, so callers must check the error before they use the
// records.
base::Error buildListDatabasesResult(std::span<const uint8_t> reply, ListDatabasesResult& out) {
  return WalkReply(reply, [&](std::string_view key, const bc::Value& v) -> base::Error {
    if (key == "databases") {
      auto arr = v.ArrayOK();
      if (!arr) return ResponseFieldTypeError(key, "array", v.type);
      auto values = arr->Values();
      if (!values) return values.error();
      // Cleared once the array has been split into values, so a repeated "databases" field
      // replaces the earlier records and does not add to them.
      out.Databases.clear();
      out.Databases.reserve(values->size());
      for (const bc::Value& elem : *values) {
        auto doc = elem.DocumentOK();
        if (!doc) {
          return base::Errorf("'databases' element is type document, but received BSON type %s",
                              std::string(bc::String(elem.type)));
        }
        // The record is added before its fields are read. If the second of three databases has a
        // mistyped field, out holds the first record and a partly filled second one, and the third
        // is not reached. The reference stays valid during the walk because nothing else is
        // appended meanwhile.
        DatabaseRecord& rec = out.Databases.emplace_back();
        base::Error err =
            WalkReply(elem.data, [&](std::string_view k, const bc::Value& f) -> base::Error {
              if (k == "name") return ReadStringField(k, f, rec.Name);
              if (k == "sizeOnDisk") {
                auto n = f.AsInt64OK();
                if (!n) return ResponseFieldTypeError(k, "int64", f.type);
                rec.SizeOnDisk = *n;
                return nullptr;
              }
              if (k == "empty") {
                auto b = f.BooleanOK();
                if (!b) return ResponseFieldTypeError(k, "bool", f.type);
                rec.Empty = *b;
                return nullptr;
              }
              // Unknown fields of a database are skipped, and those missing from the reply keep
              // the record's defaults.
              return nullptr;
            });
        // Passing the inner error on also stops the outer walk, so a totalSize that comes after
        // the array is not read.
        if (err) return err;
      }
      return nullptr;
    }
    if (key == "totalSize") {
      auto n = v.AsInt64OK();
      if (!n) {
        // Written out here because ResponseFieldTypeError is given just the type, while this
        // message also shows the offending value.
        return base::Errorf(
            "response field 'totalSize' is type int64, but received BSON type %s: %s",
            std::string(bc::String(v.type)), v.String());
      }
      out.TotalSize = *n;
      return nullptr;
    }
    // Returning no error keeps the walk going, so other reply fields such as "ok" are passed over.
    return nullptr;
  });
}

base::Error ListDatabases::Execute(const base::Context& ctx) {
  static const driver::Operation& kConstant = *new driver::Operation([] {
    driver::Operation o;
    o.Type = driver::Type::Read;
    o.Name = "listDatabases";
    return o;
  }());
  // The server is ignored because no element here depends on its wire version.
  auto command_fn = [this](std::vector<uint8_t>& dst, const description::SelectedServer&) {
    bc::AppendInt32Element(dst, "listDatabases", 1);
    AppendOptionalDocument(dst, "filter", filter_);
    AppendOptionalBool(dst, "nameOnly", name_only_);
    AppendOptionalBool(dst, "authorizedDatabases", authorized_databases_);
    // The explicit type makes the lambda return base::Error; a bare nullptr would make it return
    // std::nullptr_t.
    return base::Error(nullptr);
  };
  auto response_fn = [this](const base::Context&, std::span<const uint8_t> reply,
                            const driver::ResponseInfo&) {
    // Starts from the defaults for each reply, so a field missing from this one can't keep a value
    // from an earlier run of the same builder.
    result_ = ListDatabasesResult{};
    return buildListDatabasesResult(reply, result_);
  };
  return ExecuteBuilder(ctx, "ListDatabases", kConstant, common_, std::move(command_fn),
                        std::move(response_fn));
}

}  // namespace quarro::operation
