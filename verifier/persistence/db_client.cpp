// The metadata client's shared machinery: names and handles, collection creation and sharding,
// inserts that survive a lost reply, sessions and transactions, and dropping the side's database.

#include "verifier/persistence/db_client.h"

#include <utility>

#include "base/format.h"
#include "base/reflect/value.h"
#include "internal/tandry/invariant/invariant.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/extjson.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/quarro/options/session_options.h"
#include "quarro-driver/quarro/readconcern/readconcern.h"
#include "quarro-go/ctxutil/ctxutil.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/labelederror/builder.h"
#include "shared/tderror/tderror.h"
#include "verifier/persistence/db_op_error.h"
#include "verifier/retryer/retryer.h"
#include "verifier/sharding/sharding.h"

namespace verifier::persistence {
namespace {

namespace quarroext = quarrogo::quarroext;
namespace le = shared::labelederror;
using quarro::bson::D;
using quarro::bson::Value;

// {w: "majority", j: true}, the write concern of the sharding commands.
D MajorityJournaled() { return D{{"w", Value("majority")}, {"j", Value(true)}}; }

// Relaxed Extended JSON of a document, for messages and log lines.
std::string DocText(std::span<const uint8_t> doc) {
  quarro::bson::Raw raw{quarro::bson::SharedBytes(std::vector<uint8_t>(doc.begin(), doc.end()))};
  // The text is used in error and log messages, so a document that cannot be rendered gives a
  // fixed placeholder on the next line and the original error still reaches the caller.
  auto text = quarro::bson::MarshalExtJSON(base::reflect::Value::OfConst(raw), false, false);
  return text ? *text : std::string("<invalid document>");
}

}  // namespace

// Members are initialized in the order the class declares them, and this list depends on that:
// logger_ reads the parameter watched before it is moved into watched_, db_name_ is derived from
// the member watched_, and metrics_ needs the finished logger_. Reordering the fields in the
// header would make one of these read a moved-from or unset value.
DBClient::DBClient(shared::logger::Logger logger, std::shared_ptr<quarro::Client> client,
                   quarrogo::clienttype::ClientType watched,
                   quarrogo::versions::ServerVersion version, const vsettings::Settings& settings)
    : settings_(settings),
      logger_(logger.WithComponent(base::Sprintf("persistence client (%s)", watched.String()))),
      client_(std::move(client)),
      watched_(std::move(watched)),
      version_(version),
      db_name_(DatabaseNameFor(watched_)),
      metrics_(initializeMetrics(logger_)) {}

base::Result<std::shared_ptr<Client>> NewDBClient(shared::logger::Logger logger,
                                                  std::shared_ptr<quarro::Client> client,
                                                  quarrogo::clienttype::ClientType watched,
                                                  quarrogo::versions::ServerVersion version,
                                                  const vsettings::Settings& settings) {
  // The assertion gets its own view of the logger here because the logger itself is moved into the
  // client below.
  const tandry::invariant::BareLogger has_logger(logger);
  tandry::invariant::Assert(&has_logger, client != nullptr,
                            "NewDBClient requires a connected client-library client");
  return std::shared_ptr<Client>(std::make_shared<DBClient>(std::move(logger), std::move(client),
                                                            std::move(watched), version, settings));
}

// --- Names and handles --------------------------------------------------------------------------

quarro::Database DBClient::DB() const { return client_->Database(db_name_); }
quarro::Database DBClient::AdminDB() const { return client_->Database("admin"); }

quarro::Collection DBClient::VerifierStateCollection() const {
  return DB().Collection(std::string(kVerifierStateCollection));
}
quarro::Collection DBClient::CollStatesCollection() const {
  return DB().Collection(std::string(kCollStatesCollection));
}
shared::ns::Namespace DBClient::CollStatesCollectionNS() const {
  return {db_name_, std::string(kCollStatesCollection)};
}
quarro::Collection DBClient::ChecksumCollection() const {
  return DB().Collection(std::string(kChecksumCollection));
}
shared::ns::Namespace DBClient::ChecksumCollectionNS() const {
  return {db_name_, std::string(kChecksumCollection)};
}
quarro::Collection DBClient::partialChecksumsCollection() const {
  return DB().Collection(std::string(kPartialChecksumsCollection));
}

// Each call puts a fresh UUID into the name, so two calls for the same uuid give two different
// collections. Nothing is created on the server until Create runs. To reach the same collection
// later, keep its name and pass it to DocHashCollectionFromName.
DocHashCollection DBClient::NewDocHashCollection(const quarrogo::uuid::UUID& uuid) {
  return DocHashCollectionFromName(uuid, NewDocHashCollectionName(uuid));
}

DocHashCollection DBClient::DocHashCollectionFromName(const quarrogo::uuid::UUID& uuid,
                                                      std::string name) {
  // The handle is taken before name is moved into the result on the next line.
  quarro::Collection coll = DB().Collection(name);
  // The collection gets a plain pointer to this client, and Create calls back through it, so the
  // client has to outlive the collection.
  return DocHashCollection(std::move(name), uuid, std::move(coll), this);
}

// --- Collections --------------------------------------------------------------------------------

base::Error DBClient::createColl(const vcontext::Context& ctx, const std::string& db,
                                 const std::string& coll_name, const quarro::Collection& coll) {
  // db and coll_name feed the descriptions and errors only. The work goes through coll and DB(),
  // so the caller must pass a handle in this client's database whose name matches them.
  const std::string ns = db + "." + coll_name;
  base::Error err =
      retryer::New(logger_, settings_)
          .Run(ctx, base::Sprintf("dropping and creating collection %s", ns),
               [&](const vcontext::Context& c, retryer::State&) -> base::Error {
                 // The drop is part of every attempt. If a create succeeded but its reply was
                 // lost, the next attempt removes that collection and starts again instead of
                 // failing because it already exists. Any records the collection held before are
                 // lost.
                 base::Error drop = coll.Drop(c);
                 // A missing collection is the normal case on a first run and counts as dropped.
                 // Either the error code or the message text is enough to recognize it.
                 if (drop && !quarroext::ErrorHasCode(drop, quarroext::NamespaceNotFound) &&
                     drop.Message().find("ns not found") == std::string::npos) {
                   return DBOpError("failed to drop a collection", drop, db, coll_name);
                 }
                 if (base::Error create = DB().CreateCollection(c, coll.Name())) {
                   return DBOpError("failed to create a collection", create, db, coll_name);
                 }
                 return nullptr;
               });
  if (err) return base::Wrap(err, base::Sprintf("error creating collection %s", ns));
  return nullptr;
}

base::Result<bool> DBClient::IsSharded(const vcontext::Context& ctx) {
  const int8_t cached = isSharded_.load();
  // A stored 0 or 1 answers without a server call, so the answer stays the same for the life of
  // the client. -1 falls through to the query.
  if (cached >= 0) return cached == 1;
  auto sharded = sharding::IsClusterSharded(ctx, logger_, *client_, settings_);
  if (!sharded) return base::Unexpected(sharded.error());
  isSharded_.store(*sharded ? 1 : 0);
  return *sharded;
}

base::Error DBClient::maybeShardCollection(const vcontext::Context& ctx, const std::string& db,
                                           const std::string& coll_name) {
  auto sharded = IsSharded(ctx);
  if (!sharded) return sharded.error();
  // On an unsharded cluster this is a success with no command sent, so callers need not check the
  // topology first.
  if (!*sharded) return nullptr;
  const std::string ns = base::Sprintf("%s.%s", db, coll_name);
  // Sends one command to the admin database and, on failure, builds an error that names the
  // namespace and the command and carries the command document itself.
  auto run = [&](const vcontext::Context& c, const D& cmd, const char* failure,
                 const char* command) -> base::Error {
    base::Error err = AdminDB().RunCommand(c, base::reflect::Value::OfConst(cmd)).Err();
    if (!err) return nullptr;
    le::LabeledErrorBuilder b{std::string(failure)};
    b.WithWrappedError(err).WithNamespace(db, coll_name).WithFailedCommand(command);
    // A command that cannot be marshalled is just left out of the error; the server's failure is
    // still reported.
    if (auto bytes = quarro::bson::Marshal(cmd)) b.WithFailedRunCommand(*std::move(bytes));
    return b.WithLabels(le::kFailedDBOperationError).Build().ToError();
  };
  return retryer::New(logger_, settings_)
      .Run(ctx, base::Sprintf("sharding the %s namespace", ns),
           [&](const vcontext::Context& c, retryer::State&) -> base::Error {
             // Version 5.0 sends two commands here and 6.0 sends one. Both commands belong to the
             // same attempt, so when shardCollection fails and is retried on an older server,
             // enableSharding is sent again as well.
             if (version_.LessThan(quarrogo::versions::ServerVersion(6, 0))) {
               const D enable{{"enableSharding", Value(db_name_)},
                              {"writeConcern", Value(MajorityJournaled())}};
               if (base::Error err = run(c, enable, "failed to enable sharding for a collection",
                                         "enableSharding")) {
                 return err;
               }
             }
             // A hashed _id spreads neighbouring keys over the shards, so writes in key order do
             // not all land on one of them. A lookup by exact _id can still be routed to a single
             // shard.
             const D shard{{"shardCollection", Value(ns)},
                           {"key", Value(D{{"_id", Value("hashed")}})},
                           {"collation", Value(D{{"locale", Value("simple")}})},
                           {"writeConcern", Value(MajorityJournaled())}};
             return run(c, shard, "failed to shard a collection", "shardCollection");
           });
}

// --- Inserts ------------------------------------------------------------------------------------

base::Error DBClient::InsertOneAndHandleDupeKeyErr(const vcontext::Context& ctx,
                                                   const quarro::Collection& coll,
                                                   std::span<const uint8_t> doc,
                                                   std::string_view description) {
  auto causal = quarro::options::Session().SetCausalConsistency(true);
  auto session = client_->StartSession({&causal});
  if (!session) {
    return DBOpError("failed to start a session",
                     quarrogo::ctxutil::RelevantErr(ctx, session.error()));
  }
  // Ends the session on every return path below. It holds references, so it has to be declared
  // after the session and is destroyed before it.
  struct End {
    const std::shared_ptr<quarro::Session>& s;
    const vcontext::Context& ctx;
    ~End() { s->EndSession(ctx); }
  } end{*session, ctx};
  // The retry loop runs with this context, which puts the insert and the read after a duplicate
  // key into the same session. With the plain ctx the read would lose its ordering after the
  // write.
  const vcontext::Context sctx = vcontext::Wrap(quarro::NewSessionContext(ctx, *session));
  const quarro::bson::Raw record{
      quarro::bson::SharedBytes(std::vector<uint8_t>(doc.begin(), doc.end()))};

  // A simple duplicate key: the write may be our own, applied before a transient failure hid
  // its reply. The session's causal consistency makes the read below see it.
  auto on_duplicate = [&](const vcontext::Context& c, const base::Error& dup) -> base::Error {
    // The lookup needs the record's own _id. A document without one ends here with an error, as
    // there would be nothing to compare against.
    auto id = record.LookupErr("_id");
    if (!id) return id.error();
    const D filter{{"_id", Value::Of(*id)}};
    auto [stored, find_err] = coll.FindOne(c, base::reflect::Value::OfConst(filter)).Raw();
    // This also covers the case where no record has this _id, for example when the duplicate was
    // reported by another unique index.
    if (find_err) {
      return base::Wrap(
          find_err,
          base::Sprintf("failed to find doc in the %#q collection with id: %s after a simple "
                        "duplicate key error; operation description: %#q",
                        coll.Name(), id->String(), description));
    }
    // The comparison is on raw bytes, so field order and number types count: {a: 1, b: 2} and {b:
    // 2, a: 1} differ, and so do an int32 1 and an int64 1. A caller that wants a repeated insert
    // to be accepted must encode the record the same way each time.
    if (std::equal(stored.begin(), stored.end(), doc.begin(), doc.end())) {
      logger_.Debug()
          .Err(dup)
          .Str("operationDescription", description)
          .RawJSON("document", DocText(doc))
          .Str("collection", coll.Name())
          .Msg(
              "Attempted to insert a doc, but an existing doc already exists that matches the "
              "one being inserted. This sometimes happens when the server successfully inserts a "
              "doc before reporting a transient error because of an election. Ignoring duplicate "
              "key error.");
      return nullptr;
    }
    // The duplicate key error stays the wrapped cause, with both documents in the text. The stored
    // record is left as it is.
    return base::Wrap(dup,
                      base::Sprintf("attempted to insert doc: %s in the %#q collection, but an "
                                    "existing doc already exists: %s and doesn't match the "
                                    "one being inserted; operation description: %#q",
                                    DocText(doc), coll.Name(), DocText(stored), description));
  };

  return retryer::New(logger_, settings_)
      .Run(sctx, description, [&](const vcontext::Context& c, retryer::State&) -> base::Error {
        // Every attempt sends the same bytes with the same _id. That is what turns a repeated
        // write into a duplicate key error that can be checked, rather than a second record.
        auto ins = coll.InsertOne(c, base::reflect::Value::OfConst(record));
        if (!ins.err) return nullptr;
        // This test comes before the general failure, because a duplicate key may turn out to be
        // success.
        if (shared::tderror::IsSimpleDuplicateKeyError(ins.err)) return on_duplicate(c, ins.err);
        return DBOpError("failed to insert a document", quarrogo::ctxutil::RelevantErr(c, ins.err));
      });
}

// --- Sessions and transactions ------------------------------------------------------------------

base::Result<std::unique_ptr<DBClientSession>> DBClient::NewCausallyConsistentSession(
    std::shared_ptr<quarrogo::failpoints::Manager> failpoints) {
  auto causal = quarro::options::Session().SetCausalConsistency(true);
  auto session = client_->StartSession({&causal});
  if (!session) return base::Unexpected(DBOpError("failed to start a session", session.error()));
  // The session receives a plain pointer to this client and uses its settings, logger and metrics,
  // so it must not outlive the client.
  return std::make_unique<DBClientSession>(this, *std::move(session), std::move(failpoints));
}

// Operations run with the returned context join this session. The session's read and write methods
// in doc_hash_collection.cpp attach it themselves, so their callers pass a plain context.
vcontext::Context DBClientSession::Attach(const vcontext::Context& ctx) const {
  return vcontext::Wrap(quarro::NewSessionContext(ctx, session_));
}

void DBClientSession::EndSession(const vcontext::Context& ctx) { session_->EndSession(ctx); }

base::Result<std::shared_ptr<void>> DBClient::runInTransactionAny(
    const vcontext::Context& ctx, DBClientSession& session,
    const std::function<base::Result<std::shared_ptr<void>>(const vcontext::Context&)>& body) {
  // A snapshot read concern makes the reads of one transaction see a single point in time,
  // whatever other writers commit meanwhile.
  auto txn = quarro::options::Transaction().SetReadConcern(
      std::make_shared<const quarro::readconcern::ReadConcern>(
          quarro::readconcern::ReadConcern{"snapshot"}));
  const std::shared_ptr<quarro::Session>& s = session.Session();
  // WithTransaction may run the callback more than once, so the body must not change state outside
  // the transaction in a way that a second run would double.
  quarro::TransactionResult r =
      s->WithTransaction(ctx,
                         [&](const base::Context& tctx) -> quarro::TransactionResult {
                           base::Result<std::shared_ptr<void>> v = body(vcontext::Wrap(tctx));
                           // The body's error is handed to WithTransaction unchanged, since the
                           // library looks at it to decide whether to run the transaction again.
                           if (!v) return {std::any(), v.error()};
                           return {std::any(*std::move(v)), nullptr};
                         },
                         {&txn});
  // any_cast needs the exact type stored above, shared_ptr<void>; storing a shared_ptr of another
  // type in the callback would make this throw. The template in the header turns the pointer back
  // into its T.
  if (!r.err) return std::any_cast<std::shared_ptr<void>>(std::move(r.value));
  // A transaction left open would stop the next one from starting on this session, so it is
  // aborted before returning.
  if (s->TransactionRunning()) {
    logger_.Debug().Msg(
        "runInTransaction: aborting transaction since WithTransaction returned an open session.");
    // A failed abort is only logged. The caller gets the error that made the transaction fail,
    // which is the one worth acting on.
    if (base::Error abort = s->AbortTransaction(ctx)) {
      logger_.Debug()
          .AnErr("handledError", abort)
          .Msg("runInTransaction: ignoring error from AbortTransaction.");
    }
  }
  return base::Unexpected(r.err);
}

// --- The database -------------------------------------------------------------------------------

base::Error DBClient::DropMetadataDatabase(const vcontext::Context& ctx) {
  // The loop also retries DatabaseDropPending, so a drop that meets an earlier one still in
  // progress is tried again instead of failing at once.
  return retryer::New(logger_, settings_)
      .WithErrorCodes({quarroext::DatabaseDropPending})
      .Run(ctx, base::Sprintf("dropping database %s", db_name_),
           [&](const vcontext::Context& c, retryer::State&) -> base::Error {
             if (base::Error err = DB().Drop(c)) {
               return DBOpError("failed to drop a database", err, db_name_);
             }
             return nullptr;
           });
}

// The three collections are set up in turn, not as a unit: if the second fails, the first already
// exists and is empty. Calling this again is the way to recover, since createColl drops before it
// creates. Earlier state and checksum records are lost, and none of this shards the two
// collections created here.
base::Error DBClient::CreateCollStateCollections(const vcontext::Context& ctx) {
  if (base::Error err =
          createColl(ctx, db_name_, std::string(kCollStatesCollection), CollStatesCollection())) {
    return base::Wrap(err, "create collection_states collection");
  }
  if (base::Error err =
          createColl(ctx, db_name_, std::string(kChecksumCollection), ChecksumCollection())) {
    return base::Wrap(err, "create collection_checksums collection");
  }
  // The partial records need a unique index besides the collection, so they have their own
  // creation method instead of a plain createColl.
  return createPartialsCollection(ctx);
}

}  // namespace verifier::persistence
