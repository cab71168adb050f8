/*
 * Runs commands that act on a whole database and builds the handle they run through, whose
 * settings come from its own options or else from the client. Each operation folds its options,
 * chooses a session, encodes its input if it has any, picks a server selector and then executes.
 * The explicit or implicit session decides the cleanup: an implicit one is ended here when the
 * call finishes or fails, or is handed to the returned cursor, which then ends it. The two command
 * runners share one preparation step, and the collection listings all build on a single
 * cursor-returning call.
 */
#include "quarro-driver/quarro/database.h"

#include "base/format.h"
#include "base/reflect/value.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/batch_cursor.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/operation/command.h"
#include "quarro-driver/driver/operation/drop_database.h"
#include "quarro-driver/driver/operation/list_catalog.h"
#include "quarro-driver/driver/session/session.h"
#include "quarro-driver/internal/serverselector/readpref.h"
#include "quarro-driver/internal/serverselector/serverselector.h"
#include "quarro-driver/quarro/call_session.h"
#include "quarro-driver/quarro/call_values.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/index_view.h"
#include "quarro-driver/quarro/marshal.h"
#include "quarro-driver/quarro/selector.h"
#include "quarro-driver/quarro/session.h"

namespace quarro {

namespace {

// The shared preparation of the two runners.
struct PreparedCommand {
  // Empty until the options, session and encoding have all succeeded, so it may be used only after
  // processRunCommand returns no error.
  std::optional<operation::Command> op;
  // Filled before the later checks run, so it can hold an implicit session even when the
  // preparation fails.
  ChosenSession sess;
};

// Fills out in two stages, first the session and then the operation. An error between the two
// leaves a live session in out.sess, so the caller has to call EndImplicit on failure as well as
// on success.
base::Error processRunCommand(const base::Context& ctx, const Database& db,
                              const base::reflect::Value& cmd, bool cursor,
                              const Database::RunCmdBuilders& opts, PreparedCommand& out) {
  const Client& client = *db.client();
  // The package default, folded before the caller's builders. Building only reads a builder, so
  // one shared builder serves every call.
  // Never destroyed: a library thread (a monitor, a pool) may use it while the process exits.
  static const auto& primary = *new auto(options::RunCmd().SetReadPreference(readpref::Primary()));
  using RunCmdLister = options::Lister<options::RunCmdOptions>;
  // Without caller builders a one-element span over a local pointer does, and no vector is
  // allocated. Otherwise the default goes first and the caller's builders follow, so a read
  // preference they set replaces primary.
  auto folded = [&] {
    if (opts.empty()) {
      const RunCmdLister* only = &primary;
      return options::NewOptions<options::RunCmdOptions>(
          std::span<const RunCmdLister* const>(&only, 1));
    }
    std::vector<const RunCmdLister*> all{&primary};
    all.insert(all.end(), opts.begin(), opts.end());
    return options::NewOptions<options::RunCmdOptions>(std::span<const RunCmdLister* const>(all));
  }();
  if (!folded) return base::Errorf("failed to construct options from builder: %w", folded.error());
  const std::shared_ptr<const readpref::ReadPref> rp = std::move(folded->ReadPreference);

  auto sess = chooseSession(ctx, client);
  if (!sess) return sess.error();
  out.sess = *sess;
  const std::shared_ptr<session::Client>& s = out.sess.session;

  // A transaction accepts only primary reads. The test on rp matters because the pointer may be
  // null, and a null preference passes this check.
  if (s && s->TransactionRunning() && rp && rp->Mode() != readpref::PrimaryMode) {
    return base::New("read preference in a transaction must be primary");
  }
  // The order of keys matters in a command, and an unordered map cannot keep it, so such a map is
  // refused before encoding with the name of the argument at fault.
  if (isUnorderedMap(cmd)) {
    auto e = std::make_shared<ErrMapForOrderedArgument>();
    e->param_name = "cmd";
    return base::Error(std::move(e));
  }
  auto encoded = marshalCommand(cmd, db.bsonOpts().get(), db.registry());
  if (!encoded) return encoded.error();

  // This compares pointers, not modes: only the shared Primary() object reuses the client's
  // ready-made selector. Another preference object with primary mode takes the second branch and
  // gets a selector built for it.
  SelectorPtr selector = rp == readpref::Primary() ? client.primarySelector()
                                                   : readSelectorFor(rp, client.localThreshold());
  // A session pinned to a server has its address set, and the selector chosen above is then
  // wrapped so that the pin is taken into account.
  if (s && s->PinnedServerAddr) selector = makePinnedSelector(s, std::move(selector));

  // A raw command is not classified as a read or a write here, so retries need both settings. With
  // retryReads on and retryWrites off the budget is 0.
  const uint32_t budget =
      client.retryReads() && client.retryWrites() ? client.adaptiveRetries() : 0;
  // The cursor form passes the budget through the cursor options, while the plain form sets it on
  // the operation itself.
  if (cursor) {
    driver::CursorOptions co = callvalues::cursorOptions(client, budget);
    out.op.emplace(operation::NewCursorCommand(std::move(*encoded), std::move(co)));
  } else {
    out.op.emplace(operation::NewCommand(std::move(*encoded)));
    out.op->MaxAdaptiveRetries(budget).EnableOverloadRetargeting(
        client.enableOverloadRetargeting());
  }
  out.op->Session(s)
      .CommandMonitor(client.monitor())
      .ServerSelector(std::move(selector))
      .ClusterClock(client.clock())
      .Database(db.Name())
      .Deployment(client.deployment())
      .Crypt(client.crypt())
      .ReadPreference(rp)
      .ServerAPI(client.serverAPI())
      .Timeout(client.timeout())
      .Logger(client.logger())
      .Authenticator(client.authenticator());
  return nullptr;
}

}  // namespace

// Each setting falls back to the client on its own: options that set only a read concern still
// leave the write concern, read preference, BSON options and registry to the client.
Database newDatabase(std::shared_ptr<Client> client, std::string name,
                     const Database::Builders& opts) {
  // The setters only store values: the fold cannot fail.
  options::DatabaseOptions folded =
      options::NewOptions<options::DatabaseOptions>(
          std::span<const options::Lister<options::DatabaseOptions>* const>(opts))
          .value_or(options::DatabaseOptions{});
  Database db;
  const auto& co = client->options();
  db.name_ = std::move(name);
  db.readConcern_ = folded.ReadConcern ? folded.ReadConcern : client->readConcern();
  db.writeConcern_ = folded.WriteConcern ? folded.WriteConcern : client->writeConcern();
  db.readPreference_ = folded.ReadPreference ? folded.ReadPreference : client->readPreference();
  db.bsonOpts_ = folded.BSONOptions ? folded.BSONOptions : co->BSONOptions;
  db.registry_ = folded.Registry ? folded.Registry : co->Registry;
  // Built from the read preference settled just above, so this has to come after that assignment.
  db.readSelector_ = readSelectorFor(db.readPreference_, client->localThreshold());
  db.writeSelector_ = writeSelectorFor(client->localThreshold());
  // Moved last, because the lines above still read through client.
  db.client_ = std::move(client);
  return db;
}

SingleResult Database::RunCommand(const base::Context& ctx, const base::reflect::Value& cmd,
                                  RunCmdBuilders opts) const {
  PreparedCommand p;
  // Ends the implicit session on both return paths. It is declared after p, so it is destroyed
  // first, while p.sess still exists. If folding the options fails, it runs on a default
  // ChosenSession.
  struct EndImplicit {
    ChosenSession& s;
    ~EndImplicit() { s.EndImplicit(); }
  } end_implicit{p.sess};
  if (base::Error err = processRunCommand(ctx, *this, cmd, false, opts, p)) {
    return SingleResult(std::move(err));
  }
  WriteOutcome outcome = processWriteError(p.op->Execute(ctx));
  std::optional<std::vector<uint8_t>> reply;
  // A failed command can still have a reply, which is then returned beside the error. An empty
  // reply becomes an absent one instead of a document of zero bytes.
  if (!p.op->Result().empty()) reply = p.op->TakeResult();
  SingleResult res(std::move(reply), std::move(outcome.err));
  res.SetDecoding(bsonOpts_, registry_);
  res.Acknowledged = isAcknowledged(outcome.mode);
  return res;
}

// Unlike RunCommand this has no scope guard, since on success the session must outlive the call.
// Each failing return before the cursor is created therefore has to end the implicit session by
// hand.
base::Result<std::unique_ptr<Cursor>> Database::RunCommandCursor(const base::Context& ctx,
                                                                 const base::reflect::Value& cmd,
                                                                 RunCmdBuilders opts) const {
  PreparedCommand p;
  if (base::Error err = processRunCommand(ctx, *this, cmd, true, opts, p)) {
    p.sess.EndImplicit();
    return base::Unexpected(wrapErrors(err));
  }
  if (base::Error err = p.op->Execute(ctx)) {
    p.sess.EndImplicit();
    // The command ran but its reply had no cursor, so the caller gets a message pointing to
    // RunCommand in place of the driver's error.
    if (base::Is(err, driver::ErrNoCursor)) {
      return base::Unexpected(
          base::New("database response does not contain a cursor; try using RunCommand instead"));
    }
    return base::Unexpected(wrapErrors(err));
  }
  auto bc = p.op->ResultCursor();
  if (!bc) {
    p.sess.EndImplicit();
    return base::Unexpected(wrapErrors(bc.error()));
  }
  // From here an implicit session belongs to the cursor.
  auto cur = newCursorWithSession(std::move(*bc), p.sess.implicit ? p.sess.session : nullptr,
                                  client_->timeout(), bsonOpts_, registry_);
  if (!cur) return base::Unexpected(wrapErrors(cur.error()));
  return cur;
}

base::Error Database::Drop(const base::Context& ctx) const {
  auto chosen = chooseSession(ctx, *client_);
  if (!chosen) return chosen.error();
  struct EndImplicit {
    ChosenSession& s;
    ~EndImplicit() { s.EndImplicit(); }
  } end_implicit{*chosen};
  // A copy, not a reference: clearing s below must not clear chosen->session, which the guard
  // still has to end.
  std::shared_ptr<session::Client> s = chosen->session;

  std::shared_ptr<const writeconcern::WriteConcern> wc = writeConcern_;
  // Inside a running transaction the operation gets no write concern of its own.
  if (s && s->TransactionRunning()) wc = nullptr;
  // An unacknowledged drop is sent without a session. This has to happen before the selector is
  // made, which is also given s.
  if (!writeconcern::Acknowledged(wc)) s = nullptr;

  operation::DropDatabase op;
  op.Session(s)
      .WriteConcern(wc)
      .CommandMonitor(client_->monitor())
      .ServerSelector(makePinnedSelector(s, writeSelector_))
      .ClusterClock(client_->clock())
      .Database(name_)
      .Deployment(client_->deployment())
      .Crypt(client_->crypt())
      .ServerAPI(client_->serverAPI())
      .Authenticator(client_->authenticator());
  base::Error err = op.Execute(ctx);
  if (!err) return nullptr;
  // Dropping a database that does not exist counts as success.
  if (callvalues::isNamespaceNotFound(err)) return nullptr;
  return wrapErrors(err);
}

// Options and filter are processed before a session is chosen, so a failure in either has no
// session to end. After that, a failed Execute or Result must end it explicitly.
base::Result<std::unique_ptr<Cursor>> Database::ListCollections(
    const base::Context& ctx, const base::reflect::Value& filter,
    ListCollectionsBuilders opts) const {
  auto folded = options::NewOptions<options::ListCollectionsOptions>(
      std::span<const options::Lister<options::ListCollectionsOptions>* const>(opts));
  if (!folded) {
    return base::Unexpected(
        base::Errorf("failed to construct options from builder: %w", folded.error()));
  }
  auto encoded = marshal(filter, bsonOpts_.get(), registry_);
  if (!encoded) return base::Unexpected(encoded.error());
  auto chosen = chooseSession(ctx, *client_);
  if (!chosen) return base::Unexpected(chosen.error());
  const std::shared_ptr<session::Client>& s = chosen->session;

  const bool retry_reads = client_->retryReads();
  const uint32_t budget = retry_reads ? client_->adaptiveRetries() : 0;
  driver::CursorOptions co;
  co.CommandMonitor = client_->monitor();
  co.Crypt = client_->crypt();
  co.ServerAPI = client_->serverAPI();
  co.MaxAdaptiveRetries = budget;
  co.EnableOverloadRetargeting = client_->enableOverloadRetargeting();
  // The batch size is set twice, here for the cursor and below on the command itself, so a change
  // to one needs the same change to the other.
  if (folded->BatchSize) co.BatchSize = *folded->BatchSize;

  // Selection starts from the client's primary selector, not from readSelector_, even if the
  // database has another read preference. readPreference_ still goes to the operation below.
  SelectorPtr selector =
      makeReadPrefSelector(s, client_->primarySelector(), client_->localThreshold());

  operation::ListCollections op(std::move(*encoded));
  op.Session(s)
      .ReadPreference(readPreference_)
      .CommandMonitor(client_->monitor())
      .Retry(retry_reads ? driver::RetryMode::RetryOncePerCommand : driver::RetryMode::RetryNone)
      .MaxAdaptiveRetries(budget)
      .EnableOverloadRetargeting(client_->enableOverloadRetargeting())
      .ServerSelector(std::move(selector))
      .ClusterClock(client_->clock())
      .Database(name_)
      .Deployment(client_->deployment())
      .Crypt(client_->crypt())
      .ServerAPI(client_->serverAPI())
      .Timeout(client_->timeout())
      .Authenticator(client_->authenticator());
  if (folded->NameOnly) op.NameOnly(*folded->NameOnly);
  if (folded->BatchSize) op.BatchSize(*folded->BatchSize);
  if (folded->AuthorizedCollections) op.AuthorizedCollections(*folded->AuthorizedCollections);
  // An internal option that takes effect only when it holds a bool; a value of another type is
  // ignored without an error.
  if (const options::AnyValue* raw = folded->Internal.Get("rawData")) {
    if (const bool* b = raw->As<bool>()) op.RawData(*b);
  }

  if (base::Error err = op.Execute(ctx)) {
    chosen->EndImplicit();
    return base::Unexpected(wrapErrors(err));
  }
  auto bc = op.Result(co);
  if (!bc) {
    chosen->EndImplicit();
    return base::Unexpected(wrapErrors(bc.error()));
  }
  // For an explicit session the cursor gets null, so it does not end a session that belongs to the
  // caller.
  auto cur = newCursorWithSession(std::move(*bc), chosen->implicit ? s : nullptr,
                                  client_->timeout(), bsonOpts_, registry_);
  if (!cur) return base::Unexpected(wrapErrors(cur.error()));
  return cur;
}

// Lenient by design of its lookups: a missing or wrongly typed name, type, options or info field
// leaves a default value and raises no error. The options and UUID bytes are copied out of raw.
CollectionSpecification collectionSpecificationFromEntry(std::span<const uint8_t> raw,
                                                         std::string_view db) {
  const bsoncore::Document entry(raw);
  CollectionSpecification spec;
  spec.Name = entry.Lookup("name").StringValueOK().value_or("");
  spec.Type = entry.Lookup("type").StringValueOK().value_or("");
  if (auto opts_doc = entry.Lookup("options").DocumentOK()) {
    spec.Options.assign(opts_doc->data(), opts_doc->data() + opts_doc->size());
  }
  if (auto info = entry.Lookup("info").DocumentOK()) {
    spec.ReadOnly = info->Lookup("readOnly").BooleanOK().value_or(false);
    if (auto uuid = info->Lookup("uuid").BinaryOK()) {
      spec.UUID = BinaryUUID{uuid->subtype, {uuid->data.begin(), uuid->data.end()}};
    }
  }
  if (auto idx = entry.Lookup("idIndex").DocumentOK()) {
    spec.IDIndex = decodeIndexSpecification(*idx);
  }
  // Also applies when the entry has no idIndex at all. For db "shop" and name "items" the
  // namespace becomes "shop.items".
  if (spec.IDIndex.Namespace.empty()) spec.IDIndex.Namespace = std::string(db) + "." + spec.Name;
  return spec;
}

// Stricter than collectionSpecificationFromEntry: a missing name and a name that is not a string
// are both errors.
base::Result<std::string> collectionNameFromEntry(std::span<const uint8_t> entry) {
  auto v = bsoncore::Document(entry).LookupErr("name");
  if (!v) return base::Unexpected(v.error());
  auto text = v->StringValueOK();
  if (!text) {
    return base::Unexpected(base::Errorf("incorrect type for 'name'. got %v. want %v",
                                         bsoncore::String(v->type),
                                         bsoncore::String(bsoncore::TypeString)));
  }
  return std::move(*text);
}

base::Result<std::vector<CollectionSpecification>> Database::ListCollectionSpecifications(
    const base::Context& ctx, const base::reflect::Value& filter,
    ListCollectionsBuilders opts) const {
  auto cur = ListCollections(ctx, filter, std::move(opts));
  if (!cur) return base::Unexpected(cur.error());
  std::vector<std::vector<uint8_t>> entries;
  // All drains the cursor into separate byte vectors, so nothing is converted unless the whole
  // listing arrived.
  if (base::Error err = (*cur)->All(ctx, entries)) return base::Unexpected(err);
  std::vector<CollectionSpecification> out;
  out.reserve(entries.size());
  for (const auto& raw : entries) out.push_back(collectionSpecificationFromEntry(raw, name_));
  return out;
}

base::Result<std::vector<std::string>> Database::ListCollectionNames(
    const base::Context& ctx, const base::reflect::Value& filter,
    ListCollectionsBuilders opts) const {
  const auto name_only = options::ListCollections().SetNameOnly(true);
  // Added last so that it overrides a caller's SetNameOnly(false). The list holds only a pointer,
  // so name_only must stay alive until ListCollections has folded the options.
  opts.push_back(&name_only);
  auto cur = ListCollections(ctx, filter, std::move(opts));
  if (!cur) return base::Unexpected(cur.error());
  // Closes the cursor on each way out, including a bad name halfway through. It is declared after
  // cur, so it runs before the cursor is freed, and an error from Close is dropped.
  struct CloseCursor {
    Cursor& c;
    const base::Context& ctx;
    ~CloseCursor() { (void)c.Close(ctx); }
  } close_cursor{**cur, ctx};
  std::vector<std::string> names;
  while ((*cur)->Next(ctx)) {
    auto name = collectionNameFromEntry((*cur)->Current);
    if (!name) return base::Unexpected(name.error());
    names.push_back(std::move(*name));
  }
  // Next returns false both at the end and on failure, and only Err tells them apart. On failure
  // the names gathered so far are discarded.
  if (base::Error err = (*cur)->Err()) return base::Unexpected(err);
  return names;
}

}  // namespace quarro
