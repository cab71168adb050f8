// CreateCollection and CreateView: one create command each, from the creation options turned into
// the builder's encoded fields. A collection with encrypted fields takes the longer road told in
// database.h; the state collections and the safe-content index it makes are all this library can
// do for such a collection, since it carries no client-side encryption of the values themselves.

#include "base/format.h"
#include "base/reflect/value.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/operation/create.h"
#include "quarro-driver/driver/session/session.h"
#include "quarro-driver/internal/csfle/state_collections.h"
#include "quarro-driver/internal/csot/csot.h"
#include "quarro-driver/internal/serverselector/serverselector.h"
#include "quarro-driver/quarro/call_session.h"
#include "quarro-driver/quarro/call_values.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/index_view.h"
#include "quarro-driver/quarro/marshal.h"
#include "quarro-driver/quarro/selector.h"

namespace quarro {

namespace {

using CreateBuilders = Database::CreateCollectionBuilders;

// The oldest wire version whose servers take collections with encrypted fields.
constexpr int32_t kMinEncryptedFieldsWireVersion = 21;

// The lambda holds db by reference, so the encoder must not outlive the Database it was made from;
// createCollectionOperation uses it and lets it go before returning.
options::DocumentEncoder documentEncoder(const Database& db) {
  return [&db](const options::AnyValue& v) {
    return callvalues::encodeDocument(v, db.bsonOpts().get(), db.registry());
  };
}

// Builds the create command without sending anything. The first option that fails to fold or
// encode returns its error, so a bad value never leads to a half-filled command on the wire. The
// EncryptedFields option is deliberately not read here: createCollectionWithEncryptedFields adds
// that field to the returned operation itself.
base::Result<operation::Create> createCollectionOperation(const Database& db,
                                                          const std::string& name,
                                                          const CreateBuilders& opts) {
  auto folded = callvalues::fold<options::CreateCollectionOptions>(opts);
  if (!folded) return base::Unexpected(folded.error());
  const Client& client = *db.client();
  const options::DocumentEncoder encode = documentEncoder(db);
  operation::Create op(name);
  op.ServerAPI(client.serverAPI()).Authenticator(client.authenticator());

  // Each set option in the order of the options table.
  const options::CreateCollectionOptions& o = *folded;
  // Presence is tested, not the value: an explicit false for Capped, or a zero for the numeric
  // options below, still reaches the builder.
  if (o.Capped) op.Capped(*o.Capped);
  if (o.Collation) op.Collation(toDocument(*o.Collation));
  // Options of free type are unset when IsEmpty() says so. They go through the registry, which can
  // refuse them, so each is checked before it is moved into the operation.
  if (!o.ChangeStreamPreAndPostImages.IsEmpty()) {
    auto doc = encode(o.ChangeStreamPreAndPostImages);
    if (!doc) return base::Unexpected(doc.error());
    op.ChangeStreamPreAndPostImages(std::move(*doc));
  }
  // The option is itself a builder, so it needs a fold of its own. A builder with nothing set
  // still gives an empty indexOptionDefaults document; a null pointer leaves the field out.
  if (o.DefaultIndexOptions) {
    auto defaults =
        options::NewOptions<options::DefaultIndexOptions>({o.DefaultIndexOptions.get()});
    if (!defaults) {
      return base::Unexpected(
          base::Errorf("failed to construct DefaultIndexArgs from options: %w", defaults.error()));
    }
    auto doc = options::DefaultIndexDocument(*defaults, encode);
    if (!doc) return base::Unexpected(doc.error());
    op.IndexOptionDefaults(std::move(*doc));
  }
  if (o.MaxDocuments) op.Max(*o.MaxDocuments);
  if (o.SizeInBytes) op.Size(*o.SizeInBytes);
  if (!o.StorageEngine.IsEmpty()) {
    auto doc = encode(o.StorageEngine);
    if (!doc) return base::Unexpected(doc.error());
    op.StorageEngine(std::move(*doc));
  }
  if (o.ValidationAction) op.ValidationAction(*o.ValidationAction);
  if (o.ValidationLevel) op.ValidationLevel(*o.ValidationLevel);
  if (!o.Validator.IsEmpty()) {
    auto doc = encode(o.Validator);
    if (!doc) return base::Unexpected(doc.error());
    op.Validator(std::move(*doc));
  }
  if (o.ExpireAfterSeconds) op.ExpireAfterSeconds(*o.ExpireAfterSeconds);
  // Nested builder again, folded as above. The document carries spans as whole seconds: a bucket
  // span of 90 minutes becomes 5400 and a rounding of 1500 ms becomes 1.
  if (o.TimeSeriesOptions) {
    auto ts = options::NewOptions<options::TimeSeriesOptions>({o.TimeSeriesOptions.get()});
    if (!ts) {
      return base::Unexpected(
          base::Errorf("failed to construct TimeSeriesArgs from options: %w", ts.error()));
    }
    op.TimeSeries(options::TimeSeriesDocument(*ts));
  }
  if (!o.ClusteredIndex.IsEmpty()) {
    auto doc = encode(o.ClusteredIndex);
    if (!doc) return base::Unexpected(doc.error());
    op.ClusteredIndex(std::move(*doc));
  }
  return op;
}

// The shared last step of collections, state collections and views. It adds the session, write
// concern and client plumbing to op, then runs it, so the caller must have set the create fields
// beforehand.
base::Error executeCreateOperation(const base::Context& ctx, const Database& db,
                                   operation::Create& op) {
  const Client& client = *db.client();
  auto chosen = chooseSession(ctx, client);
  if (!chosen) return chosen.error();
  // Declared after chosen, so it runs while chosen still exists, and it ends an implicit session
  // on success and failure alike.
  ImplicitSessionGuard end_session(*chosen);
  std::shared_ptr<session::Client> s = chosen->session;
  std::shared_ptr<const writeconcern::WriteConcern> wc = db.WriteConcern();
  // A command inside a transaction carries no write concern of its own. This must come before the
  // acknowledgement test: with w 0 in a running transaction, wc becomes null here, null counts as
  // acknowledged, and the session stays. In the other order the session would be dropped first,
  // and the create would leave the transaction with w 0.
  if (s && s->TransactionRunning()) wc = nullptr;
  // An unacknowledged write goes out without a session. Only the local pointer is cleared; chosen
  // keeps the session that the guard has to end.
  if (!writeconcern::Acknowledged(wc)) s = nullptr;
  // No client timeout: a create is bounded by the caller's context alone.
  op.Session(s)
      .WriteConcern(wc)
      .CommandMonitor(client.monitor())
      .ServerSelector(makePinnedSelector(s, db.writeSelector()))
      .ClusterClock(client.clock())
      .Database(db.Name())
      .Deployment(client.deployment())
      .Crypt(client.crypt());
  return wrapErrors(op.Execute(ctx));
}

// The plain road, also used for the two state collections. A failure while building returns before
// any session is chosen.
base::Error createCollection(const base::Context& ctx, const Database& db, const std::string& name,
                             const CreateBuilders& opts) {
  auto op = createCollectionOperation(db, name, opts);
  if (!op) return op.error();
  return executeCreateOperation(ctx, db, *op);
}

// The maximum wire version of a writable server, read from a connection's description.
base::Result<int32_t> writableMaxWireVersion(const base::Context& ctx, const Client& client) {
  const std::shared_ptr<driver::Deployment>& deployment = client.deployment();
  // The selection timeout bounds both the server selection and the connection checkout below, as
  // both take bounded.ctx. The create commands that follow use the caller's ctx and are not held
  // to it.
  auto bounded = csot::WithServerSelectionTimeout(ctx, deployment->GetServerSelectionTimeout());
  // Refers to bounded.cancel, so it must stay declared after bounded; it releases the timeout on
  // each return path.
  struct Cancel {
    base::CancelFunc& f;
    ~Cancel() { f(); }
  } cancel{bounded.cancel};
  auto server = deployment->SelectServer(bounded.ctx, serverselector::Write());
  if (!server) {
    return base::Unexpected(
        base::Errorf("error selecting server to check maxWireVersion: %w", server.error()));
  }
  auto conn = (*server)->Connection(bounded.ctx);
  if (!conn) {
    return base::Unexpected(
        base::Errorf("error getting connection to check maxWireVersion: %w", conn.error()));
  }
  // Stays 0 when the connection gives no description or no wire version range. The caller then
  // refuses, as 0 is below 21.
  int32_t max = 0;
  if (qnet::Describer* d = (*conn)->describer()) {
    if (const auto range = d->Description().WireVersion) max = range->Max;
  }
  (void)(*conn)->Close();  // gives the connection back to its pool
  return max;
}

// The order matters. Encoding the fields and checking the wire version come first, so either
// failure leaves the server untouched. Then come the state collections, the collection itself and
// the index on it, each step returning at the first error.
base::Error createCollectionWithEncryptedFields(const base::Context& ctx, const Database& db,
                                                const std::string& name,
                                                const options::AnyValue& encrypted_fields,
                                                const CreateBuilders& opts) {
  auto ef = callvalues::encodeDocument(encrypted_fields, db.bsonOpts().get(), db.registry());
  if (!ef) return base::Errorf("error transforming document: %w", ef.error());

  auto max_wire = writableMaxWireVersion(ctx, *db.client());
  if (!max_wire) return max_wire.error();
  if (*max_wire < kMinEncryptedFieldsWireVersion) {
    return base::Errorf(
        "driver support of Veilcrypt is incompatible with server. Upgrade server to use "
        "Veilcrypt. Got maxWireVersion %v but need maxWireVersion >= %v",
        *max_wire, kMinEncryptedFieldsWireVersion);
  }

  // The state collections are clustered on _id.
  const auto state_opts = options::CreateCollection().SetClusteredIndex(bson::D{
      {"key", bson::D{{"_id", int32_t{1}}}},
      {"unique", true},
  });
  for (std::string_view kind :
       {csfle::kEncryptedStateCollection, csfle::kEncryptedCompactionCollection}) {
    // A name given in the fields document wins; otherwise one is derived from the collection name
    // and the kind. For "secret" with only escCollection set to "my_esc", the two names are
    // "my_esc" and "enxcol_.secret.ecoc".
    auto state_name = csfle::GetEncryptedStateCollectionName(*ef, name, kind);
    if (!state_name) return state_name.error();
    // Passes state_opts and not opts, so a validator or a size meant for the user's collection
    // does not reach its state collections.
    if (base::Error err = createCollection(ctx, db, *state_name, {&state_opts})) return err;
  }

  auto op = createCollectionOperation(db, name, opts);
  if (!op) return op.error();
  // ef is moved only now because the loop above still reads it to work out the state collection
  // names.
  op->EncryptedFields(std::move(*ef));
  if (base::Error err = executeCreateOperation(ctx, db, *op)) return err;

  const IndexModel safe_content{.Keys = bson::D{{"__safeContent__", int32_t{1}}}};
  if (auto created = db.Collection(name).Indexes().CreateOne(ctx, safe_content); !created) {
    return base::Errorf("error creating safeContent index: %w", created.error());
  }
  return nullptr;
}

}  // namespace

base::Error Database::CreateCollection(const base::Context& ctx, std::string name,
                                       CreateCollectionBuilders opts) const {
  // Folded here just to choose the road. The builders themselves are passed on and folded again by
  // createCollectionOperation.
  auto folded = callvalues::fold<options::CreateCollectionOptions>(opts);
  if (!folded) return folded.error();
  // A client never holds an encrypted-fields map of its own (automatic encryption cannot be set
  // up), so only the option leads to the encrypted road.
  if (!folded->EncryptedFields.IsEmpty()) {
    return createCollectionWithEncryptedFields(ctx, *this, name, folded->EncryptedFields, opts);
  }
  return createCollection(ctx, *this, name, opts);
}

base::Error Database::CreateView(const base::Context& ctx, std::string view_name,
                                 std::string view_on, const base::reflect::Value& pipeline,
                                 CreateViewBuilders opts) const {
  // The pipeline is encoded first, so a value that is not a list is refused before a command
  // exists. An empty list is valid and is sent as an empty array.
  auto stages = marshalAggregatePipeline(pipeline, bsonOpts_.get(), registry_);
  if (!stages) return stages.error();
  operation::Create op(std::move(view_name));
  op.ViewOn(std::move(view_on))
      .Pipeline(std::move(stages->array))
      .ServerAPI(client_->serverAPI())
      .Authenticator(client_->authenticator());
  auto folded = callvalues::fold<options::CreateViewOptions>(opts);
  if (!folded) return folded.error();
  if (folded->Collation) op.Collation(toDocument(*folded->Collation));
  return executeCreateOperation(ctx, *this, op);
}

// Tells absence from failure: no such collection, no options, or no "encryptedFields" among them
// give an empty optional, while a failed listing or a value of the wrong type gives an error.
base::Result<std::optional<std::vector<uint8_t>>> Database::getEncryptedFieldsFromServer(
    const base::Context& ctx, const std::string& name) const {
  const bson::D filter{{"name", name}};
  auto specs = ListCollectionSpecifications(ctx, base::reflect::Value::OfConst(filter));
  if (!specs) return base::Unexpected(specs.error());
  if (specs->empty()) return std::nullopt;
  // The filter matches one exact name, and a name is unique within a database, so a second entry
  // means the reply cannot be relied on.
  if (specs->size() > 1) {
    return base::Unexpected(
        base::Errorf("expected 1 or 0 results from listCollections, got %v", specs->size()));
  }
  const std::vector<uint8_t>& opts = specs->front().Options;
  // An empty vector stands for "no options" and is not a valid BSON document, so it must not reach
  // the lookup.
  if (opts.empty()) return std::nullopt;
  auto v = bsoncore::Document(opts).LookupErr("encryptedFields");
  if (!v) {
    // Only a missing key counts as absent; any other lookup error, such as malformed bytes, goes
    // to the caller.
    if (base::Is(v.error(), bsoncore::ErrElementNotFound)) return std::nullopt;
    return base::Unexpected(v.error());
  }
  auto doc = v->DocumentOK();
  if (!doc) {
    return base::Unexpected(base::Errorf("expected encryptedFields of %v to be document, got %v",
                                         name, bsoncore::String(v->type)));
  }
  // Returned as a vector of its own, since specs, which holds the options, is destroyed on return.
  return std::vector<uint8_t>(doc->data(), doc->data() + doc->size());
}

}  // namespace quarro
