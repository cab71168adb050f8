// The auditor's persistence client and post-connect guardrails (at construction), and its
// initialization: from the persisted state of an earlier run when that state holds a resume
// token, otherwise from a fresh catalog listing; then the last-op service, the change stream
// reader and, on a sharded cluster, the balancer checker.

#include <map>
#include <utility>

#include "base/format.h"
#include "internal/tandry/invariant/invariant.h"
#include "quarro-driver/driver/connstring/connstring.h"
#include "quarro-go/ctxutil/ctxutil.h"
#include "shared/collectionnames/collectionnames.h"
#include "shared/labelederror/builder.h"
#include "verifier/auditor/auditor.h"
#include "verifier/clientutil/connect.h"
#include "verifier/csr/reader.h"
#include "verifier/lastop/service.h"
#include "verifier/persistence/db_client.h"
#include "verifier/persistence/noop_client.h"
#include "verifier/sharding/balancercheck/checker.h"

namespace verifier::auditor {

namespace labelederror = shared::labelederror;

// --- Construction -----------------------------------------------------------------------------

base::Result<std::shared_ptr<persistence::Client>> makePersistenceClient(
    const vcontext::Context& ctx, const Options& opts) {
  // The connection is made from the metadata connection string, apart from the watcher client's
  // own connection. Both failures in this function carry the failed-DB-operation label, which
  // survives the wrapping done by persistenceClientFromOpts.
  auto connected = clientutil::Connect(ctx, opts.MetadataConnString, opts.Logger);
  if (!connected) {
    return base::Unexpected(
        base::Error(labelederror::NewBuilder("failed to connect to metadata cluster")
                        .WithWrappedError(connected.error())
                        .WithLabels(labelederror::kFailedDBOperationError)
                        .Build()));
  }
  auto version = clientutil::Version(ctx, opts.Logger, *connected->client, opts.Settings);
  // The connection is already open at this point and no persistence client has taken it over, so
  // it is closed before returning. The result of the disconnect is dropped, as the version error
  // is the one worth reporting.
  if (!version) {
    (void)connected->client->Disconnect(ctx);
    return base::Unexpected(
        base::Error(labelederror::NewBuilder("failed to get version from metadata cluster")
                        .WithWrappedError(version.error())
                        .WithLabels(labelederror::kFailedDBOperationError)
                        .Build()));
  }
  return persistence::NewDBClient(opts.Logger, connected->client, opts.ClientType, *version,
                                  opts.Settings);
}

// Picks the client in a fixed order: a supplied mock client first, then the no-op client when
// persistence is off, and a real connection last. A mock client therefore persists even with
// EnablePersistence off.
base::Result<std::shared_ptr<persistence::Client>> persistenceClientFromOpts(
    const vcontext::Context& ctx, const shared::logger::Logger& logger, const Options& opts) {
  if (opts.mockClient) {
    // With a mock client no server is asked for its version, so the caller has to supply it. The
    // error return after the assertion covers an assertion handler that comes back, as it does
    // when a test records the failure.
    if (opts.version.IsEmpty()) {
      const tandry::invariant::BareLogger has_logger(logger);
      tandry::invariant::Assert(&has_logger, false, "%s",
                                "You must provide opts.version if you provide opts.mockClient.");
      return base::Unexpected(
          base::New("You must provide opts.version if you provide opts.mockClient."));
    }
    return persistence::NewDBClient(logger, opts.mockClient, opts.ClientType, opts.version,
                                    opts.Settings);
  }
  if (!opts.Settings.EnablePersistence) {
    return std::shared_ptr<persistence::Client>(std::make_shared<persistence::NoopClient>());
  }
  // makePersistenceClient logs through the logger inside the options, and opts is const, so the
  // given logger is put into a copy.
  Options with_logger = opts;
  with_logger.Logger = logger;
  auto made = makePersistenceClient(ctx, with_logger);
  if (!made)
    return base::Unexpected(base::Wrap(made.error(), "could not create persistence client"));
  return made;
}

// Checks in order the connection string, the client type and the minimum server version for that
// type, and returns the first failure. A null error means that the client may be used.
base::Error checkPostConnectGuardrails(const watcher::Client& client,
                                       const quarrogo::clienttype::ClientType& client_type) {
  // Options() may be null; the URI then stays empty and goes to the parser like other text,
  // instead of being read through a null pointer.
  const std::string uri = client.Options() ? client.Options()->GetURI() : std::string();
  auto parsed = quarro::connstring::ParseAndValidate(uri);
  if (!parsed) {
    return base::Wrap(parsed.error(), "failed to parse and validate connection string");
  }
  if (*parsed == nullptr) {
    tandry::invariant::Assert(nullptr, false, "%s",
                              "parsed and validated connection string must not be nil");
    return base::New("parsed and validated connection string must not be nil");
  }
  if (client_type.String().empty()) {
    tandry::invariant::Assert(nullptr, false, "%s",
                              "a ClientType option must be provided when creating a new auditor");
    return base::New("a ClientType option must be provided when creating a new auditor");
  }
  // LessThan lets the minimum itself pass: with a source minimum of 5.0, a 5.0 server is accepted
  // and a 4.4 server refused. Wrapping errUnsupportedServerVersion keeps it recognizable through
  // base::Is.
  if (client_type == quarrogo::clienttype::Source && client.Version().LessThan(kMinSourceVersion)) {
    return base::Wrap(errUnsupportedServerVersion,
                      base::Sprintf("source cluster version must be at least %s",
                                    kMinSourceVersion.StringNoStorage()));
  }
  if (client_type == quarrogo::clienttype::Destination &&
      client.Version().LessThan(kMinDestinationVersion)) {
    return base::Wrap(errUnsupportedServerVersion,
                      base::Sprintf("destination cluster version must be at least %s",
                                    kMinDestinationVersion.StringNoStorage()));
  }
  return nullptr;
}

// --- Initialization ---------------------------------------------------------------------------

balancerCheckerChoice chooseBalancerChecker(bool sharded, bool for_source, bool has_filter) {
  // No checker on an unsharded cluster, nor for a destination with a namespace filter. Past this
  // line a filter can belong only to a source, so has_filter alone decides perCollection: a
  // filtered source gives make and perCollection both true, an unfiltered destination gives make
  // true and perCollection false.
  if (!sharded || (!for_source && has_filter)) return {};
  return {.make = true, .perCollection = has_filter};
}

// Needs main_.eg to be set, because the last-op service is started on it. The steps build on each
// other: stored state or a clean database, first op time, collection state, stream reader,
// balancer checker, and the state doc last. Returns the op time from which a fresh listing was
// made.
base::Result<quarro::bson::Timestamp> ClusterAuditor::initialize(const vcontext::Context& ctx) {
  if (shared_->isInitialized) {
    (void)invariantFailure("must not call initialize() on an already-initialized auditor");
    return base::Unexpected(
        base::New("must not call initialize() on an already-initialized auditor"));
  }
  auto found = findPersistedVerifierStateDoc(ctx);
  if (!found) return base::Unexpected(found.error());
  const bool resuming = found->has_value();
  if (resuming) {
    // Fills the collection state, the filter, the resume token and the finish time, so it has to
    // run before the initializer and the reader are built from them.
    if (base::Error err = restoreFromPersistedState(ctx, **found)) return base::Unexpected(err);
  } else {
    shared_->l.Info().Msg("Initializing auditor from scratch.");
    // Clears what an earlier run without a resume token may have left, so old checksum or phase
    // records cannot mix with the new listing.
    if (base::Error err = shared_->pclient->DropMetadataDatabase(ctx)) {
      return base::Unexpected(base::Wrap(err, "failed to drop metadata database"));
    }
  }
  // Built after the restore, since restoreFromPersistedState may just have replaced
  // main_.nsFilter.
  std::unique_ptr<initializer::Initializer> init = initializer::New({
      .Settings = shared_->settings,
      .Logger = shared_->l,
      .WatcherClient = shared_->wclient,
      .NamespaceFilter = main_.nsFilter,
  });
  auto start = startLastOpServiceAndGetOpTime(ctx);
  if (!start) return base::Unexpected(start.error());
  // A resume has already set the collection state from the stored records; listing the catalog
  // again would replace their phases.
  if (!collectionstate::IsInitialized(shared_->collState.get())) {
    if (base::Error err = initializeCollState(ctx, *init, *start)) return base::Unexpected(err);
  }
  std::optional<quarro::bson::Timestamp> finish_at;
  {
    // finishAtTs is guarded by mu. It is copied out so that the lock is not held while the reader
    // is being built.
    base::MutexLock lock(shared_->mu);
    finish_at = shared_->finishAtTs;
  }
  // Needs the collection state in place, as the reader's shard keys and namespace map come from
  // its records.
  shared_->streamReader = newStreamReader(shared_->collState->All(), finish_at);
  shared_->hasStreamReader = true;
  shared_->restartedDuringCommit = finish_at.has_value();
  auto sharded = init->IsSharded(ctx);
  if (!sharded) return base::Unexpected(sharded.error());
  if (const balancerCheckerChoice choice =
          chooseBalancerChecker(*sharded, IsForSource(), HasNamespaceFilter());
      choice.make) {
    main_.balanceChecker = WrapBalancerChecker(std::make_unique<sharding::balancercheck::Checker>(
        shared_->settings, shared_->l, shared_->wclient, choice.perCollection,
        shared_->collState->AsReadOnly()));
  }
  // Placed directly before the state doc is written, so a test can stop a start that has stored
  // everything but that record.
  if (base::Error err =
          ctx.Failpoints()->TriggerFailpoint(ctx, "BeforeVerifierStateDocPersisted")) {
    return base::Unexpected(err);
  }
  // Written last on purpose: a start that stops earlier leaves no state doc, and the next one
  // begins from scratch. On a resume the doc already exists and holds the token, so it is left
  // alone.
  if (!resuming) {
    quarrogo::option::Option<namespacefilter::Filter> filter;
    if (HasNamespaceFilter()) filter = quarrogo::option::Some(main_.nsFilter);
    if (base::Error err = shared_->pclient->InitializeAndPersistVerifierStateDoc(ctx, filter)) {
      return base::Unexpected(err);
    }
  }
  // Set once the steps that can fail are behind, so a failed start leaves it false.
  shared_->isInitialized = true;
  return *start;
}

// An empty optional means a fresh start and an error means that the lookup itself failed. Empty
// comes from a no-op client, a missing doc, or a doc whose resume token is absent or empty; a
// returned doc therefore has a non-empty token.
base::Result<std::optional<persistence::VerifierStateDoc>>
ClusterAuditor::findPersistedVerifierStateDoc(const vcontext::Context& ctx) {
  using Found = std::optional<persistence::VerifierStateDoc>;
  if (shared_->pclient->IsNoop()) return Found();
  auto doc = shared_->pclient->VerifierStateDoc(ctx);
  if (!doc) return base::Unexpected(base::Wrap(doc.error(), "failed to get verifier state doc"));
  auto [rec, ok] = doc->Get();
  if (!ok) return Found();
  auto [token, has_token] = rec.ResumeToken.Get();
  // Without a token the change stream has no place to continue from, so the phases stored next to
  // it cannot be carried on.
  if (!has_token || token.empty()) {
    shared_->l.Debug().Msg("Verifier state doc had no resume token; will not resume.");
    return Found();
  }
  return Found(rec);
}

base::Error ClusterAuditor::restoreFromPersistedState(const vcontext::Context& ctx,
                                                      const persistence::VerifierStateDoc& doc) {
  shared_->l.Info().Msg("Restoring auditor state from persisted metadata.");
  main_.lastResumeToken = doc.ResumeToken.OrZero();
  // The stored filter replaces the configured one, and a doc without a filter leaves an empty one.
  // The resumed run thus covers the same namespaces as the stored phases and checksums.
  main_.nsFilter =
      doc.NamespaceFilter.IsSome() ? doc.NamespaceFilter.MustGet() : namespacefilter::Filter();
  {
    base::MutexLock lock(shared_->mu);
    // Cleared first, so a doc without a finish time leaves none behind.
    shared_->finishAtTs.reset();
    if (auto [ts, ok] = doc.FinishAtTs.Get(); ok) shared_->finishAtTs = ts;
  }
  auto store = collectionstate::State::NewFromPersistedData(ctx, shared_->l, shared_->pclient);
  if (!store) {
    return base::Wrap(store.error(), "failed to create collection state from persisted metadata");
  }
  // Must be set before resumeCollections, which walks this state and updates phases in it.
  shared_->collState = *store;
  return resumeCollections(ctx);
}

// Turns each stored phase into work: not started goes to the queue, stream hashing gets its
// controller back, and an interrupted scan starts over. Needs a database-backed client; that holds
// because findPersistedVerifierStateDoc yields no doc for a no-op one.
base::Error ClusterAuditor::resumeCollections(const vcontext::Context& ctx) {
  persistence::DBClient* db = shared_->pclient->AsDBClient();
  auto docs = db->AllCollectionChecksumDocs(ctx);
  if (!docs)
    return base::Wrap(docs.error(), "failed to fetch collection checksum docs during resume");
  std::map<quarrogo::uuid::UUID, persistence::CollectionChecksumDoc> by_uuid;
  for (auto& d : *docs) by_uuid[d.UUID] = std::move(d);

  for (const collectionstate::Collection& rec : shared_->collState->All()) {
    const quarrogo::uuid::UUID uuid = rec.UUID();
    auto checksum = by_uuid.find(uuid);
    if (rec.Phase == phase::Dropped || rec.Phase == phase::Ignored) continue;
    if (rec.Phase == phase::NotStarted) {
      main_.initialHashingQueue.insert(uuid);
    } else if (rec.Phase == phase::StreamHashing) {
      // For a collection past its scan, the checksum doc holds the count and sum reached so far.
      // Without it the controller would have nothing to continue from, so the start fails.
      if (checksum == by_uuid.end()) {
        return base::New(base::Sprintf(
            "no checksum doc found for StreamHashing collection %s during resume", uuid.String()));
      }
      recreateControllerForColl(rec, checksum->second);
    } else if (rec.Phase == phase::InitialHashing) {
      // A scan cannot continue midway, so its partial hashes are removed before the phase goes
      // back to NotStarted. If the deletion fails, the phase is still InitialHashing and the next
      // start tries again. A scan that stored no checksum doc has nothing to delete here.
      if (checksum != by_uuid.end()) {
        const persistence::DocHashCollection coll = shared_->pclient->DocHashCollectionFromName(
            uuid, checksum->second.DocHashCollectionName);
        if (base::Error err = shared_->pclient->DeleteChecksumData(ctx, coll)) {
          return base::Wrap(err, "failed to delete checksum data during resume");
        }
      }
      auto [updated, err] =
          shared_->collState->UpdatePhaseForCollection(ctx, uuid, phase::NotStarted, {});
      if (err) return base::Wrap(err, "failed to restore phase for collection during resume");
      main_.initialHashingQueue.insert(uuid);
    } else {
      // An unknown phase stops the start, as skipping the record would leave its collection out of
      // the verification without notice.
      return invariantFailure(base::Sprintf(
          "found unknown persisted phase (%s) when restoring state for collection (%s) during "
          "resume",
          rec.Phase.Text(), uuid.String()));
    }
  }
  return nullptr;
}

base::Error ClusterAuditor::initializeCollState(const vcontext::Context& ctx,
                                                initializer::Initializer& init,
                                                quarro::bson::Timestamp start) {
  auto records = init.Collections(ctx, start);
  if (!records) return base::Wrap(records.error(), "failed to list collections");
  for (const collectionstate::Collection& rec : *records) {
    // Records listed in another phase are not queued for hashing, yet they still enter the
    // collection state below.
    if (rec.Phase != phase::NotStarted) continue;
    // On the destination such a collection stays NotStarted in the state and is only kept out of
    // the queue. A source queues it like an ordinary one.
    if (IsForDestination() && shared::collectionnames::IsTempCollName(rec.Namespace.Coll)) {
      const shared::ns::NamespaceLogObject fields({rec.Namespace.DB, rec.Namespace.Coll});
      auto line = shared_->l.Debug();
      line.EmbedObject(fields);
      line.Msg(
          "Found tandry temp collection during initialization; delaying initial hashing until it "
          "is renamed.");
      continue;
    }
    main_.initialHashingQueue.insert(rec.UUID());
  }
  auto store = collectionstate::State::New(shared_->l, shared_->pclient, *records);
  if (!store) return base::Wrap(store.error(), "failed to create the collection state");
  shared_->collState = *store;
  // The metadata collections are created before Persist writes the records into them.
  if (base::Error err = shared_->pclient->CreateCollStateCollections(ctx)) {
    return base::Wrap(err, "failed to create checksum collections after initialization");
  }
  if (base::Error err = shared_->collState->Persist(ctx)) {
    return base::Wrap(err, "failed to persist collection state after initialization");
  }
  return nullptr;
}

// Starts the service on the auditor's group and waits for its first op time. The wait ends with
// that time, with the end of the context, or with the startup timeout.
base::Result<quarro::bson::Timestamp> ClusterAuditor::startLastOpServiceAndGetOpTime(
    const vcontext::Context& ctx) {
  auto svc = std::make_shared<lastop::Service>(shared_->settings, shared_->l, shared_->wclient);
  shared_->lastOpService = svc;
  // The task holds its own reference to the service, so the service lives as long as Run does,
  // even if shared_ lets go of it. Times below come from the context's clock, which a test can
  // replace to step through the timeout.
  main_.eg->Go("lastOpService", [svc, ctx] { return svc->Run(ctx); });
  const base::Time deadline = ctx.clock().Now().Add(kLastOpStartupTimeout);
  // The service writes its first note on its own task, moments after it starts: the time is
  // looked for every few milliseconds, so a start does not wait a whole poll for it; the waiting
  // line stays one per poll.
  base::Time next_wait_line = ctx.clock().Now();
  for (;;) {
    if (ctx.Done()) return base::Unexpected(quarrogo::ctxutil::Err(ctx));
    // The deadline is looked at before the op time, so a time that first shows up at the deadline
    // itself comes too late.
    if (!ctx.clock().Now().Before(deadline)) {
      return base::Unexpected(base::New(base::Sprintf(
          "timed out after %s during startup while waiting for last op service to provide an op "
          "time; this may indicate a connectivity or load problem with the cluster",
          base::FormatDuration(kLastOpStartupTimeout))));
    }
    if (auto [ts, ok] = svc->LastOpTime().Get(); ok) return ts;
    // next_wait_line begins at the current time, so the first look without an op time already
    // logs. With a poll of 1s and a timeout of 1m that makes about 60 lines.
    if (!ctx.clock().Now().Before(next_wait_line)) {
      shared_->l.Debug().Msg(
          base::Sprintf("Waiting %s for the last op time service to provide an initial op time",
                        base::FormatDuration(kLastOpStartupPoll)));
      next_wait_line = ctx.clock().Now().Add(kLastOpStartupPoll);
    }
    (void)ctx.clock().SleepFor(ctx, kLastOpStartupCheck);
  }
}

std::optional<std::map<std::string, quarrogo::uuid::UUID>>
ClusterAuditor::makeUUIDMapForStreamReader(
    const std::vector<collectionstate::Collection>& records) const {
  // From server 6.0 on, the reader gets no map at all, which differs from an empty one.
  if (shared_->wclient.Version().AtLeast(quarrogo::versions::ServerVersion(6, 0))) {
    return std::nullopt;
  }
  std::map<std::string, quarrogo::uuid::UUID> m;
  for (const auto& rec : records) {
    // A later record with the same name replaces the earlier one, whatever their phases: with two
    // records for adb.same, the UUID of the second is kept.
    m[base::Sprintf("%s.%s", rec.Namespace.DB, rec.Namespace.Coll)] = rec.UUID();
  }
  return m;
}

std::shared_ptr<readerapi::ChangeStreamReader> ClusterAuditor::newStreamReader(
    const std::vector<collectionstate::Collection>& records,
    std::optional<quarro::bson::Timestamp> finish_at) {
  auto keys = std::make_shared<csr::ShardKeyPatterns>();
  for (const auto& rec : records) {
    // Collections without a shard key get no entry, so a missing UUID in this map means that no
    // key is recorded.
    if (auto [key, ok] = rec.ShardKey.Get(); ok) (*keys)[rec.UUID()] = key;
  }
  std::optional<quarrogo::resumetoken::ResumeToken> token;
  // After a fresh start the token is empty and the reader is built without one; after a resume it
  // is the token from the state doc.
  if (!main_.lastResumeToken.empty()) {
    token = quarrogo::resumetoken::ResumeToken(
        quarro::bson::Raw(quarro::bson::SharedBytes(main_.lastResumeToken)));
  }
  return csr::New({
      .Logger = shared_->l,
      .WatcherClient = shared_->wclient,
      .ClientType = main_.clientType,
      .UUIDMap = makeUUIDMapForStreamReader(records),
      .ShardKeyMap = std::move(keys),
      .NamespaceFilter = std::make_shared<const namespacefilter::Filter>(main_.nsFilter),
      .ResumeToken = std::move(token),
      .Settings = shared_->settings,
      .FinishAt = finish_at,
  });
}

}  // namespace verifier::auditor
