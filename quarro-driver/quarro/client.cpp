/*
 * Builds, connects and shuts down the driver's client and runs its client-wide operations. Connect
 * first has newClient turn the merged options into fields, an authenticator, a deployment and a
 * logger, and then has connect() start the deployment and create the session pool, which sessions
 * need. Operations such as ListDatabases and endSessions copy the deployment, clock, monitor and
 * retry settings from those fields. Disconnect goes the other way: it ends the server sessions
 * while the deployment can still send, then stops the auxiliary clients and the deployment.
 * Options that ask for automatic encryption are checked and then refused.
 */
#include "quarro-driver/quarro/client.h"

#include <cstdlib>

#include "base/format.h"
#include "base/reflect/any.h"
#include "base/reflect/describe.h"
#include "base/reflect/value.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/driver/auth/auth.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/operation/end_transaction.h"
#include "quarro-driver/driver/operation/list_catalog.h"
#include "quarro-driver/driver/quarrocrypt/errors.h"
#include "quarro-driver/driver/session/cluster_clock.h"
#include "quarro-driver/driver/session/session.h"
#include "quarro-driver/driver/topology/topology.h"
#include "quarro-driver/driver/topology/topology_options.h"
#include "quarro-driver/internal/logger/logger.h"
#include "quarro-driver/internal/randutil/randutil.h"
#include "quarro-driver/internal/serverselector/readpref.h"
#include "quarro-driver/internal/serverselector/serverselector.h"
#include "quarro-driver/internal/uuid/uuid.h"
#include "quarro-driver/quarro/client_bulk_write.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/marshal.h"
#include "quarro-driver/quarro/selector.h"
#include "quarro-driver/quarro/session.h"

namespace quarro {

namespace bc = quarro::bsoncore;

namespace {

// Applies when the options give no local threshold; it is the width of the latency window used in
// server selection.
constexpr base::Duration kDefaultLocalThreshold = std::chrono::milliseconds(15);
constexpr uint64_t kDefaultMaxPoolSize = 100;

// The settings of the key-vault collection: read concern "majority", write concern w "majority".
const options::CollectionOptionsBuilder& keyVaultCollOpts() {
  // Built once and kept for the life of the process, since collection options are handed over as
  // pointers to builders.
  static const options::CollectionOptionsBuilder opts =
      options::Collection()
          .SetReadConcern(std::make_shared<const readconcern::ReadConcern>(
              readconcern::ReadConcern{.Level = "majority"}))
          .SetWriteConcern(std::make_shared<const writeconcern::WriteConcern>(
              writeconcern::WriteConcern{.W = std::string("majority"), .Journal = std::nullopt}));
  return opts;
}

// The merged field: current|new when both are set and differ; else whichever is set.
std::string mergeField(const std::string& current, const std::string& next) {
  // The comparison is with the whole text gathered so far: "a" and "b" give "a|b", "a" and "a"
  // stay "a", and an empty side leaves the other unchanged.
  if (!current.empty() && !next.empty() && current != next) return current + "|" + next;
  if (!current.empty()) return current;
  return next;
}

// The handle on the first of Ts that v holds, or the invalid handle.
template <class... Ts>
base::reflect::Value firstHeld(const options::AnyValue& v) {
  // The fold runs the lambda once per type, from left to right. The first type that v holds sets
  // `out`, and the remaining calls return at once.
  base::reflect::Value out;
  (
      [&] {
        if (out.IsValid()) return;
        if (const Ts* x = v.As<Ts>()) out = base::reflect::Value::OfConst(*x);
      }(),
      ...);
  return out;
}

// The program value an encryption setting holds: a handle given as such, a dynamic value, or one
// of the document and scalar types settings are written with. Invalid for an empty setting and
// for any other type (heldTypeError tells which).
base::reflect::Value heldValue(const options::AnyValue& v) {
  // The two wrapper types come first because they already carry a handle, which is passed on as it
  // is. Such a handle may itself be invalid, so callers test the result in every case.
  if (const auto* handle = v.As<base::reflect::Value>()) return *handle;
  if (const auto* any = v.As<base::reflect::Any>()) return any->value();
  return firstHeld<bson::D, bson::M, bson::A, bson::Raw, std::vector<uint8_t>, std::string, bool,
                   int32_t, int64_t, base::reflect::Int, double>(v);
}

// Meant for a setting for which heldValue gave no valid handle. An empty setting yields
// ErrNilValue; otherwise the error names the held type, in the form a failed marshal takes.
base::Error heldTypeError(const options::AnyValue& v) {
  if (v.IsEmpty()) return ErrNilValue;
  auto err = std::make_shared<MarshalError>();
  err->value_type = v.TypeName();
  err->err = base::Errorf("no encoder found for %s", v.TypeName());
  return base::Error(std::move(err));
}

}  // namespace

// Returns a null logger without an error when logging is not asked for, so users of the result
// must allow for null. Levels in the options are enough to ask for it; without them one of the
// environment variables has to be set. Null `opts` count as an empty record.
base::Result<std::shared_ptr<const logger::Logger>> newLogger(const options::LoggerOptions* opts) {
  static const options::LoggerOptions empty;
  const options::LoggerOptions& lo = opts != nullptr ? *opts : empty;
  if (!lo.ComponentLevels || lo.ComponentLevels->empty()) {
    bool any = false;
    for (const char* name : {"QUARRODB_LOG_ALL", "QUARRODB_LOG_COMMAND", "QUARRODB_LOG_TOPOLOGY",
                             "QUARRODB_LOG_SERVER_SELECTION", "QUARRODB_LOG_CONNECTION"}) {
      const char* v = std::getenv(name);
      // A variable that is set but empty counts as not set.
      if (v != nullptr && *v != '\0') any = true;
    }
    if (!any) return std::shared_ptr<const logger::Logger>();
  }
  auto log = logger::Logger::New(lo.Sink, lo.MaxDocumentLength, lo.ComponentLevels);
  if (!log) return base::Unexpected(log.error());
  return std::shared_ptr<const logger::Logger>(std::move(*log));
}

Client::Client()
    : jitter([] {
        // One draw of the process's shared generator: JitterDuration over 2^53 ns.
        constexpr int64_t kScale = int64_t{1} << 53;
        // A double holds every integer up to 2^53 exactly, so the draw converts without rounding,
        // and dividing by a power of two loses nothing either. A draw of 2^52 gives 0.5.
        return static_cast<double>(randutil::JitterDuration(base::Duration(kScale)).count()) /
               static_cast<double>(kScale);
      }),
      currentDriverInfo_(
          std::make_shared<std::atomic<std::shared_ptr<const options::DriverInfo>>>()) {}

Client::~Client() = default;

// An explicit 0 is kept; the default applies just when the option was not set.
uint32_t Client::adaptiveRetries() const {
  return maxAdaptiveRetries_ ? static_cast<uint32_t>(*maxAdaptiveRetries_) : defaultAdaptiveRetries;
}

// The pool is made by connect(), so a client that is not yet connected reports 0.
int64_t Client::NumberSessionsInProgress() const {
  return sessionPool_ ? sessionPool_->CheckedOut() : 0;
}

// Null until the first record is appended. AppendDriverInfo replaces the record and does not
// change it in place, so a caller keeps a consistent copy while others append.
std::shared_ptr<const options::DriverInfo> Client::CurrentDriverInfo() const {
  return currentDriverInfo_->load();
}

void Client::AppendDriverInfo(const options::DriverInfo& info) {
  {
    // The lock guards the set of triples already seen and is released before the merge. A name,
    // version and platform that were given before return here, so repeated calls do not lengthen
    // the record.
    base::MutexLock lock(seenMu_);
    if (!seenDriverInfo_.emplace(info.Name, info.Version, info.Platform).second) return;
  }
  // Compare and swap, so that two racing calls both end up in the record.
  std::shared_ptr<const options::DriverInfo> current = currentDriverInfo_->load();
  // A failed exchange loads the newest record into `current`, and the merge is then done again on
  // top of it. If "b" and "c" race to join "a", the result is "a|b|c" or "a|c|b", and neither is
  // lost. The weak form may also fail for no reason, which just costs another round.
  for (;;) {
    auto merged = std::make_shared<options::DriverInfo>(info);
    if (current) {
      merged->Name = mergeField(current->Name, info.Name);
      merged->Version = mergeField(current->Version, info.Version);
      merged->Platform = mergeField(current->Platform, info.Platform);
    }
    std::shared_ptr<const options::DriverInfo> next = merged;
    if (currentDriverInfo_->compare_exchange_weak(current, next)) return;
  }
}

// Hands out the client once connect() has succeeded, so a caller gets one whose session pool
// exists. On a failure the handle is dropped here and the error returned.
base::Result<std::shared_ptr<Client>> Client::Connect(
    std::vector<std::shared_ptr<options::ClientOptions>> opts) {
  auto c = newClient(std::move(opts));
  if (!c) return c;
  if (base::Error err = (*c)->connect()) return base::Unexpected(err);
  return c;
}

// Needs AutoEncryptionOptions to be set, which newClient checks. The steps run in this order so
// that a wrong setting is reported with its own message ahead of the general refusal at the end.
// The first two steps may share one internal client.
base::Error Client::configureAutoEncryption(const std::shared_ptr<options::ClientOptions>& co) {
  const options::AutoEncryptionOptions& ae = *co->AutoEncryptionOptions;
  encryptedFieldsMap_ = ae.EncryptedFieldsMap;
  if (base::Error err = configureKeyVaultClientFLE(co)) return err;
  if (base::Error err = configureMetadataClientFLE(co)) return err;
  if (base::Error err = newQuarroCrypt(ae, *co)) return err;
  // This library carries no client-side encryption, so a client asked for it is never made.
  return base::New(std::string(quarrocrypt::kNotSupportedMessage));
}

// Picks the client that reads the key vault. Options given for it make a client of its own;
// otherwise a pool size that is unset or not 0 leads to the shared internal client, and an
// explicit 0 to this client itself. With MaxPoolSize 10 it is the internal client, with 0 it is
// self().
base::Error Client::configureKeyVaultClientFLE(const std::shared_ptr<options::ClientOptions>& co) {
  const options::AutoEncryptionOptions& ae = *co->AutoEncryptionOptions;
  if (ae.KeyVaultClientOptions) {
    auto kv = newClient({std::make_shared<options::ClientOptions>(*ae.KeyVaultClientOptions)});
    if (!kv) return kv.error();
    keyVaultClientFLE_ = std::move(*kv);
  } else if (!co->MaxPoolSize || *co->MaxPoolSize != 0) {
    auto internal = getOrCreateInternalClient(co);
    if (!internal) return internal.error();
    keyVaultClientFLE_ = std::move(*internal);
  } else {
    keyVaultClientFLE_ = self();
  }
  // newDatabase takes the handle as it is, so a client that is its own key-vault client is not
  // owned by its own collection handle.
  auto [db, coll] = splitNamespace(ae.KeyVaultNamespace);
  const auto& kv_opts = keyVaultCollOpts();
  keyVaultCollFLE_ = std::make_unique<quarro::Collection>(
      newDatabase(keyVaultClientFLE_, std::move(db)).Collection(std::move(coll), {&kv_opts}));
  return nullptr;
}

// Follows the same pool-size rule as the key vault, but makes no client when automatic encryption
// is bypassed. An internal client already made for the key vault is used again.
base::Error Client::configureMetadataClientFLE(const std::shared_ptr<options::ClientOptions>& co) {
  const options::AutoEncryptionOptions& ae = *co->AutoEncryptionOptions;
  if (ae.BypassAutoEncryption.value_or(false)) return nullptr;
  if (!co->MaxPoolSize || *co->MaxPoolSize != 0) {
    auto internal = getOrCreateInternalClient(co);
    if (!internal) return internal.error();
    metadataClientFLE_ = std::move(*internal);
  } else {
    metadataClientFLE_ = self();
  }
  return nullptr;
}

base::Result<std::shared_ptr<Client>> Client::getOrCreateInternalClient(
    const std::shared_ptr<options::ClientOptions>& co) {
  // Made on first need and kept, so the key vault and metadata roles end up on one client.
  if (internalClientFLE_) return internalClientFLE_;
  // Works on a copy, as the caller's record still describes the outer client. Encryption has to be
  // removed from it, or newClient would configure it for the internal client too and go on making
  // further ones. A minimum pool size of 0 keeps this client from holding connections open in
  // advance.
  auto internal_opts = std::make_shared<options::ClientOptions>(*co);
  internal_opts->AutoEncryptionOptions = nullptr;
  internal_opts->SetMinPoolSize(0);
  auto internal = newClient({std::move(internal_opts)});
  if (!internal) return internal;
  internalClientFLE_ = std::move(*internal);
  return internalClientFLE_;
}

// Checks the settings and creates no encryption object, whatever its name suggests. Schemas,
// encrypted fields and provider settings are encoded just to see whether they can be, and the
// bytes are discarded. Null means that nothing was found wrong.
base::Error Client::newQuarroCrypt(const options::AutoEncryptionOptions& ae,
                                   const options::ClientOptions& co) {
  // A schema has to encode as a whole document, hence marshal here; a provider setting may be any
  // single value and goes through marshalValue below.
  auto encode = [&](const options::AnyValue& v) -> base::Error {
    const base::reflect::Value val = heldValue(v);
    if (!val.IsValid()) return heldTypeError(v);
    auto doc = marshal(val, co.BSONOptions.get(), co.Registry);
    return doc ? nullptr : doc.error();
  };
  for (const auto& [ns, schema] : ae.SchemaMap) {
    if (base::Error err = encode(schema)) return err;
  }
  for (const auto& [ns, fields] : ae.EncryptedFieldsMap) {
    if (base::Error err = encode(fields)) return err;
  }
  // The providers as one document of documents, each setting encoded as a value.
  auto kms_error = [](const base::Error& err) {
    // Errors from the provider settings get this prefix, whereas those from the two maps above are
    // returned as they are.
    return base::Errorf("error creating KMS providers document: %w", err);
  };
  std::vector<uint8_t> kms;
  // The start call returns the position that the matching end call needs to fill in the length, so
  // each provider's document is closed before the outer one. The nesting is provider name, then
  // setting name, then value.
  const int32_t kms_at = bc::AppendDocumentStart(kms);
  for (const auto& [provider, settings] : ae.KmsProviders) {
    const int32_t at = bc::AppendDocumentElementStart(kms, provider);
    for (const auto& [key, setting] : settings) {
      const base::reflect::Value val = heldValue(setting);
      if (!val.IsValid()) return kms_error(heldTypeError(setting));
      auto encoded = marshalValue(val, co.BSONOptions.get(), co.Registry);
      if (!encoded) return kms_error(encoded.error());
      bc::AppendValueElement(kms, key, encoded->Core());
    }
    if (base::Error err = bc::AppendDocumentEnd(kms, at)) return kms_error(err);
  }
  if (base::Error err = bc::AppendDocumentEnd(kms, kms_at)) return kms_error(err);

  // These two extra options are checked for their type alone and may be absent. Other keys in the
  // map are not looked at.
  if (auto it = ae.ExtraOptions.find("cryptSharedLibPath"); it != ae.ExtraOptions.end()) {
    if (!it->second.Holds<std::string>()) {
      return base::Errorf(
          "expected AutoEncryption extra option \"cryptSharedLibPath\" to be a string, but is a "
          "%s",
          it->second.TypeName());
    }
  }
  if (auto it = ae.ExtraOptions.find("__cryptSharedLibDisabledForTestOnly");
      it != ae.ExtraOptions.end()) {
    if (!it->second.Holds<bool>()) {
      return base::Errorf(
          "expected AutoEncryption extra option \"__cryptSharedLibDisabledForTestOnly\" to be a "
          "bool, but is a %s",
          it->second.TypeName());
    }
  }
  return nullptr;
}

// Lists each client that has to be connected and disconnected along with this one, once. The roles
// often share the internal client, which would otherwise be handled twice, and a role filled by
// this client is left out because connect() and Disconnect would call themselves without end. With
// a key-vault client of its own and shared metadata, the list is the internal client, then the
// key-vault client.
std::vector<Client*> Client::auxiliaryClients() const {
  std::vector<Client*> out;
  if (internalClientFLE_) out.push_back(internalClientFLE_.get());
  for (const std::shared_ptr<Client>& aux : {keyVaultClientFLE_, metadataClientFLE_}) {
    if (aux && aux != internalClientFLE_ && aux.get() != this) out.push_back(aux.get());
  }
  return out;
}

base::Result<std::shared_ptr<Client>> Client::newClient(
    std::vector<std::shared_ptr<options::ClientOptions>> opts) {
  std::shared_ptr<options::ClientOptions> co =
      options::MergeClientOptions(std::span<const std::shared_ptr<options::ClientOptions>>(opts));
  // A merge of one record returns that record: copy it so the pool default stays ours.
  if (opts.size() == 1 && co == opts[0]) {
    co = options::MergeClientOptions({options::Client(), co});
  }
  std::shared_ptr<Client> c(new Client());
  auto id = uuid::New();
  if (!id) return base::Unexpected(id.error());
  // The id ties sessions to their client: StartSession stamps it on each session, and
  // ListDatabases refuses a session that carries another.
  c->id_ = id->Bytes;
  // One clock is shared by the authenticator configuration and by the operations.
  c->clock_ = std::make_shared<session::ClusterClock>();
  c->localThreshold_ = co->LocalThreshold.value_or(kDefaultLocalThreshold);
  c->primarySelector_ = readSelectorFor(readpref::Primary(), c->localThreshold_);
  c->monitor_ = co->Monitor;
  c->serverMonitor_ = co->ServerMonitor;
  c->readConcern_ =
      co->ReadConcern ? co->ReadConcern : std::make_shared<const readconcern::ReadConcern>();
  c->readPreference_ = co->ReadPreference ? co->ReadPreference : readpref::Primary();
  c->retryWrites_ = co->RetryWrites.value_or(true);
  c->retryReads_ = co->RetryReads.value_or(true);
  c->maxAdaptiveRetries_ = co->MaxAdaptiveRetries;
  c->enableOverloadRetargeting_ = co->EnableOverloadRetargeting.value_or(false);
  c->timeout_ = co->Timeout;
  c->httpClient_ = co->HTTPClient;
  c->writeConcern_ = co->WriteConcern;
  if (co->AutoEncryptionOptions) {
    // The key-vault collection may be made on this client, whose handles read its options.
    c->opts_ = co;
    c->isAutoEncryptionSet_ = true;
    if (base::Error err = c->configureAutoEncryption(co)) return base::Unexpected(err);
  } else {
    c->cryptFLE_ = co->Crypt;
  }
  // A deployment given in the options is used as it is, and no topology is built further down.
  if (co->Deployment) c->deployment_ = co->Deployment;
  // Has to come before the authenticator configuration, which is made from these options. It
  // writes to `co`, which is why a single caller's record was copied above.
  if (!co->MaxPoolSize) co->SetMaxPoolSize(kDefaultMaxPoolSize);
  if (co->Auth) {
    const std::optional<auth::Cred> cred = topology::ConvertCreds(co->Auth.get());
    auto a = auth::CreateAuthenticator(co->Auth->AuthMechanism, *cred, c->httpClient_);
    if (!a) return base::Unexpected(base::Errorf("error creating authenticator: %w", a.error()));
    c->authenticator_ = std::move(*a);
  }
  // The configuration below receives the shared slot itself and not the record in it, so driver
  // info appended after this point is visible through it too.
  if (co->DriverInfo) c->AppendDriverInfo(*co->DriverInfo);
  auto cfg = topology::NewAuthenticatorConfig(
      c->authenticator_,
      {topology::WithAuthConfigClock(c->clock_), topology::WithAuthConfigClientOptions(co),
       topology::WithAuthConfigDriverInfo(c->currentDriverInfo_)});
  if (!cfg) return base::Unexpected(cfg.error());
  c->serverAPI_ = topology::driverServerAPI(*co);
  if (!c->deployment_) {
    auto topo = topology::Topology::New(std::move(*cfg));
    if (!topo) return base::Unexpected(wrapErrors(topo.error()));
    c->deployment_ = std::move(*topo);
  }
  auto log = newLogger(co->LoggerOptions.get());
  if (!log) return base::Unexpected(base::Errorf("invalid logger options: %w", log.error()));
  c->logger_ = std::move(*log);
  // Moved last, because the steps above still read `co`.
  c->opts_ = std::move(co);
  return c;
}

base::Error Client::connect() {
  // A deployment supplied through the options need not implement Connector; without it there is
  // nothing to start. The same test is used for Subscriber below and for Disconnector in
  // Disconnect.
  if (auto* connector = dynamic_cast<driver::Connector*>(deployment_.get())) {
    if (base::Error err = connector->Connect()) return wrapErrors(err);
  }
  for (Client* aux : auxiliaryClients()) {
    if (base::Error err = aux->connect()) return err;
  }
  std::shared_ptr<base::Channel<description::Topology>> updates;
  // The subscription lets the session pool follow changes of the topology. A deployment that
  // offers none leaves `updates` null, and the pool is created all the same.
  if (auto* sub = dynamic_cast<driver::Subscriber*>(deployment_.get())) {
    auto s = sub->Subscribe();
    if (!s) return wrapErrors(s.error());
    updates = s->Updates;
  }
  sessionPool_ = std::make_unique<session::Pool>(std::move(updates));
  return nullptr;
}

void Client::endSessions(const base::Context& ctx) {
  // Without a pool the client was not connected, so there are no sessions to end.
  if (!sessionPool_) return;
  const std::vector<std::vector<uint8_t>> ids = sessionPool_->IDSlice();
  if (ids.empty()) return;
  operation::EndSessions op;
  // Primary-preferred lets a secondary take the command when no primary can be reached, which is
  // quite possible during a shutdown.
  op.ClusterClock(clock_)
      .Deployment(deployment_)
      .ServerSelector(std::make_shared<const serverselector::ReadPref>(
          *readpref::New(readpref::PrimaryPreferredMode)))
      .CommandMonitor(monitor_)
      .Database("admin")
      .Crypt(cryptFLE_)
      .ServerAPI(serverAPI_)
      .MaxAdaptiveRetries(adaptiveRetries())
      .EnableOverloadRetargeting(enableOverloadRetargeting_);
  std::vector<uint8_t> batch;
  int32_t at = bc::AppendArrayStart(batch);
  std::size_t in_batch = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Keys restart at "0" in each batch, since each batch is a BSON array of its own. With a batch
    // size of 3, seven ids would go out as 3, 3 and 1; the second half of the condition below
    // sends the short last one.
    bc::AppendDocumentElement(batch, std::to_string(in_batch++), ids[i]);
    if ((i + 1) % endSessionsBatchSize == 0 || i + 1 == ids.size()) {
      if (!bc::AppendArrayEnd(batch, at)) {
        (void)op.SessionIDs(std::move(batch)).Execute(ctx);  // failures are ignored
      }
      batch.clear();
      at = bc::AppendArrayStart(batch);
      in_batch = 0;
    }
  }
}

base::Error Client::Disconnect(const base::Context& ctx) {
  // On every way out the logger closes the file it opened, even while handles still hold the
  // client (their lines are then dropped). The shared HTTP client's transport keeps no idle
  // connections to close.
  struct CloseLogger {
    const logger::Logger* log;
    ~CloseLogger() {
      if (log != nullptr) (void)log->Close();
    }
  } close_logger{logger_.get()};
  // Comes first because the command still needs the deployment's connections, which the rest of
  // this method takes down.
  endSessions(ctx);
  for (Client* aux : auxiliaryClients()) {
    if (base::Error err = aux->Disconnect(ctx)) return err;
  }
  // No encryption hook in this library has anything to close.
  if (auto* d = dynamic_cast<driver::Disconnector*>(deployment_.get())) {
    return wrapErrors(d->Disconnect(ctx));
  }
  return nullptr;
}

// Runs as an ordinary command on "admin", so server selection and errors behave as in RunCommand.
// A null `rp` falls back to the client's own read preference.
base::Error Client::Ping(const base::Context& ctx, std::shared_ptr<const readpref::ReadPref> rp) {
  std::vector<uint8_t> cmd;
  const int32_t at = bc::AppendDocumentStart(cmd);
  bc::AppendInt32Element(cmd, "ping", 1);
  (void)bc::AppendDocumentEnd(cmd, at);
  const auto rp_opt = options::RunCmd().SetReadPreference(rp ? std::move(rp) : readPreference_);
  SingleResult res =
      Database("admin").RunCommand(ctx, base::reflect::Value::OfConst(cmd), {&rp_opt});
  return wrapErrors(res.Err());
}

// The handle receives a shared pointer to this client, so the client has to be owned by one
// already, as it is when it comes from Connect.
quarro::Database Client::Database(
    std::string name, std::vector<const options::Lister<options::DatabaseOptions>*> opts) {
  return newDatabase(shared_from_this(), std::move(name), opts);
}

std::pair<std::shared_ptr<ClientBulkWriteResult>, base::Error> Client::BulkWrite(
    const base::Context& ctx, const std::vector<ClientBulkWrite>& writes,
    const std::vector<const options::Lister<options::ClientBulkWriteOptions>*>& opts) {
  return clientBulkWrite(shared_from_this(), ctx, writes, opts);
}

// The client's concerns and read preference serve as defaults for whatever the session options
// leave open. Needs the pool from connect(). The Session also receives this client and the
// deployment, so it can work without further lookups.
base::Result<std::shared_ptr<Session>> Client::StartSession(SessionBuilders opts) {
  options::SessionDefaults defaults{readConcern_, writeConcern_, readPreference_};
  auto settings = options::ResolveSessionSettings(
      std::span<const options::Lister<options::SessionOptions>* const>(opts), defaults);
  if (!settings) return base::Unexpected(settings.error());
  session::ClientOptions so;
  so.CausalConsistency = settings->CausalConsistency;
  so.DefaultReadConcern = settings->DefaultReadConcern;
  so.DefaultWriteConcern = settings->DefaultWriteConcern;
  so.DefaultReadPreference = settings->DefaultReadPreference;
  so.Snapshot = settings->Snapshot;
  if (settings->SnapshotTime) {
    so.SnapshotTime = session::Timestamp{settings->SnapshotTime->T, settings->SnapshotTime->I};
  }
  auto cs = session::NewClientSession(sessionPool_.get(), id_, {&so});
  if (!cs) return base::Unexpected(wrapErrors(cs.error()));
  return std::make_shared<Session>(std::move(*cs), shared_from_this(), deployment_);
}

base::Error Client::UseSessionWithOptions(
    const base::Context& ctx, SessionBuilders opts,
    const std::function<base::Error(const base::Context&)>& fn) {
  auto s = StartSession(std::move(opts));
  if (!s) return s.error();
  // `fn` finds the session in the context it is given. The session is ended whether or not `fn`
  // failed, and the error of `fn` is returned unchanged. If no session can be started, `fn` does
  // not run.
  base::Error err = fn(NewSessionContext(ctx, *s));
  (*s)->EndSession(ctx);
  return err;
}

base::Error Client::UseSession(const base::Context& ctx,
                               const std::function<base::Error(const base::Context&)>& fn) {
  return UseSessionWithOptions(ctx, {}, fn);
}

base::Result<ListDatabasesResult> Client::ListDatabases(const base::Context& ctx,
                                                        const base::reflect::Value& filter,
                                                        ListDatabasesBuilders opts) {
  std::shared_ptr<session::Client> sess;
  // A session in the context is used if this client made it; its id tells. Without one, an
  // implicit session is taken for this single call.
  if (std::shared_ptr<Session> s = SessionFromContext(ctx)) {
    if (s->clientSession()->ClientID != id_) return base::Unexpected(ErrWrongClient);
    sess = s->clientSession();
  }
  std::shared_ptr<session::Client> implicit;
  if (!sess && sessionPool_) {
    implicit = session::NewImplicitClientSession(sessionPool_.get(), id_);
    sess = implicit;
  }
  // Ends the implicit session on each return below, including those for a bad filter or bad
  // options. For a caller's session `implicit` stays null, so that session is left for its owner
  // to end.
  struct EndImplicit {
    std::shared_ptr<session::Client>& s;
    ~EndImplicit() { closeImplicitSession(s); }
  } end_implicit{implicit};

  auto encoded = marshal(filter, opts_->BSONOptions.get(), opts_->Registry);
  if (!encoded) return base::Unexpected(encoded.error());

  // Turning read retries off also takes the adaptive budget to 0, so that neither mechanism
  // repeats the command.
  const uint32_t budget = retryReads_ ? adaptiveRetries() : 0;
  // The selector handed in asks for the primary and then narrows by the latency window; the
  // client's read preference is passed to the operation separately.
  SelectorPtr selector = makeReadPrefSelector(
      sess,
      std::make_shared<const serverselector::Composite>(std::vector<SelectorPtr>{
          std::make_shared<const serverselector::ReadPref>(readpref::Primary()),
          std::make_shared<const serverselector::Latency>(localThreshold_)}),
      localThreshold_);
  auto folded = options::NewOptions<options::ListDatabasesOptions>(
      std::span<const options::Lister<options::ListDatabasesOptions>* const>(opts));
  if (!folded) return base::Unexpected(folded.error());

  operation::ListDatabases op(std::move(*encoded));
  op.Session(sess)
      .ReadPreference(readPreference_)
      .CommandMonitor(monitor_)
      .Retry(retryReads_ ? driver::RetryMode::RetryOncePerCommand : driver::RetryMode::RetryNone)
      .MaxAdaptiveRetries(budget)
      .EnableOverloadRetargeting(enableOverloadRetargeting_)
      .ServerSelector(selector)
      .ClusterClock(clock_)
      .Database("admin")
      .Deployment(deployment_)
      .Crypt(cryptFLE_)
      .ServerAPI(serverAPI_)
      .Timeout(timeout_)
      .Authenticator(authenticator_);
  // Passed on when the caller set them, so that leaving an option out differs from setting it to
  // false.
  if (folded->NameOnly) op.NameOnly(*folded->NameOnly);
  if (folded->AuthorizedDatabases) op.AuthorizedDatabases(*folded->AuthorizedDatabases);
  if (base::Error err = op.Execute(ctx)) return base::Unexpected(wrapErrors(err));
  ListDatabasesResult out;
  for (const auto& db : op.Result().Databases) {
    out.Databases.push_back({db.Name, db.SizeOnDisk, db.Empty});
  }
  out.TotalSize = op.Result().TotalSize;
  return out;
}

base::Result<std::vector<std::string>> Client::ListDatabaseNames(const base::Context& ctx,
                                                                 const base::reflect::Value& filter,
                                                                 ListDatabasesBuilders opts) {
  // Added behind the caller's builders, as this method needs just the names. The list keeps a
  // pointer to this local, which lives until ListDatabases has returned.
  const auto name_only = options::ListDatabases().SetNameOnly(true);
  opts.push_back(&name_only);
  auto res = ListDatabases(ctx, filter, std::move(opts));
  if (!res) return base::Unexpected(res.error());
  std::vector<std::string> names;
  for (auto& db : res->Databases) names.push_back(std::move(db.Name));
  return names;
}

}  // namespace quarro
