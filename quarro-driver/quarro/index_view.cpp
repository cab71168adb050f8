// The index view's calls, each one listIndexes, createIndexes or dropIndexes command.
//
// CreateMany adds the generated name to a list of its own (the model's builder, then a one-setter
// builder with the name) rather than to the caller's builder: the caller's builder may be shared
// by several models, or by another thread, and must not gain a name that belongs to one index.

#include "quarro-driver/quarro/index_view.h"

#include <any>
#include <optional>
#include <string>

#include "base/format.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/errors.h"
#include "quarro-driver/driver/batch_cursor.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/operation/indexes.h"
#include "quarro-driver/driver/session/session.h"
#include "quarro-driver/internal/serverselector/readpref.h"
#include "quarro-driver/internal/serverselector/serverselector.h"
#include "quarro-driver/quarro/call_session.h"
#include "quarro-driver/quarro/call_values.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/marshal.h"
#include "quarro-driver/quarro/option_value.h"
#include "quarro-driver/quarro/selector.h"

namespace quarro {

namespace {

namespace bc = bsoncore;

// A cursor with nothing in it: no server cursor, no session, no codec settings.
base::Result<std::unique_ptr<Cursor>> newEmptyCursor() {
  return newCursorWithSession(
      driver::NewBatchCursor(driver::CursorResponse{}, nullptr, nullptr, driver::CursorOptions{}),
      nullptr, std::nullopt);
}

// The session, write concern and selector of a createIndexes or dropIndexes command.
struct WriteSetup {
  std::shared_ptr<session::Client> session;  // null for an unacknowledged write
  std::shared_ptr<const writeconcern::WriteConcern> wc;
  SelectorPtr selector;
  uint32_t budget = 0;
};

// Order matters here. The write concern is settled first, including its removal inside a
// transaction, then it decides whether the session is kept, and the selector is built last from
// w.session. s has been moved from by then if the write is acknowledged; if not, the selector gets
// a null session just as the command does. s is a copy, so the caller's own pointer is unaffected.
WriteSetup writeSetup(const Collection& coll, std::shared_ptr<session::Client> s) {
  WriteSetup w;
  w.wc = coll.writeConcern();
  // Within a running transaction the single command carries no write concern of its own; that
  // belongs to the transaction as a whole.
  if (s && s->TransactionRunning()) w.wc = nullptr;
  if (writeconcern::Acknowledged(w.wc)) w.session = std::move(s);
  w.selector = makePinnedSelector(w.session, coll.writeSelector());
  const Client& client = *coll.client();
  // Zero when retryable writes are turned off, so the adaptive retries cannot bring retries back
  // for these commands.
  w.budget = client.retryWrites() ? client.adaptiveRetries() : 0;
  return w;
}

// The settings a createIndexes or dropIndexes builder takes from the collection and the write
// setup.
template <class Op>
void fillWrite(Op& op, const Collection& coll, const WriteSetup& w) {
  // Session, write concern, selector and retry budget come from w rather than directly from the
  // collection, so the rules applied in writeSetup reach both commands. Op needs nothing but these
  // setters, which lets the create and drop operations share the list.
  const Client& client = *coll.client();
  op.Session(w.session)
      .WriteConcern(w.wc)
      .ClusterClock(client.clock())
      .MaxAdaptiveRetries(w.budget)
      .EnableOverloadRetargeting(client.enableOverloadRetargeting())
      .Database(coll.db().Name())
      .Collection(coll.Name())
      .CommandMonitor(client.monitor())
      .Deployment(client.deployment())
      .ServerSelector(w.selector)
      .ServerAPI(client.serverAPI())
      .Timeout(client.timeout())
      .Crypt(client.crypt())
      .Authenticator(client.authenticator());
}

// The option elements of one index document, without the document's frame, in the fixed order
// of the index options table.
base::Result<std::vector<uint8_t>> createOptionsDoc(
    const std::vector<const options::Lister<options::IndexOptions>*>& builders,
    const Collection& coll) {
  // Combines the builders into one set of options. The model's own builder may be null. CreateMany
  // adds a second builder holding the name, and when the model has a name that is the same one, so
  // the two do not conflict.
  auto folded = callvalues::fold<options::IndexOptions>(builders);
  if (!folded) return base::Unexpected(folded.error());
  // Options that are themselves documents are encoded through this callback, with the collection's
  // BSON settings and registry, the same ones used for the keys.
  auto doc = options::IndexOptionsDocument(*folded, [&coll](const options::AnyValue& v) {
    return callvalues::encodeDocument(v, coll.bsonOpts().get(), coll.registry());
  });
  // The frame is removed because the caller appends these elements to an index document it has
  // already opened. A document with no elements is five bytes, for which the range below is empty.
  if (!doc) return base::Unexpected(doc.error());
  // A document is its int32 length, the elements and a zero byte.
  return std::vector<uint8_t>(doc->begin() + 4, doc->end() - 1);
}

base::Result<std::string> getOrGenerateIndexName(std::span<const uint8_t> keys,
                                                 const IndexModel& model) {
  // Folds the model's builder alone, as the name must be known before the builder carrying it can
  // be made. A name that was set is returned without looking at the keys, so key values that
  // generateIndexName refuses are accepted when the model is named.
  auto folded = callvalues::fold<options::IndexOptions>({model.Options});
  if (!folded) return base::Unexpected(folded.error());
  if (folded->Name) return *folded->Name;
  return generateIndexName(keys);
}

}  // namespace

IndexView Collection::Indexes() const { return IndexView(*this); }

// Walks the encoded keys in their stored order, so the name reflects the index's key order. {loc:
// "2dsphere", n: 1} gives "loc_2dsphere", then "_", then "n_1". An empty key document gives an
// empty name.
base::Result<std::string> generateIndexName(std::span<const uint8_t> keys) {
  auto elems = bc::Document(keys).Elements();
  if (!elems) return base::Unexpected(elems.error());
  std::string name;
  bool first = true;
  for (const auto& e : *elems) {
    if (!first) name += '_';
    first = false;
    name += e.Key();
    name += '_';
    const bc::Value v = e.Value();
    // The BSON type decides, not the numeric value: an int32 1 gives "1", but a double 1.0 falls
    // to the default case and is refused.
    switch (v.type) {
      case bc::TypeString: {
        // The walk measured the value, which a string of declared length 0 fits: read it checked.
        std::optional<std::string> text = v.StringValueOK();
        if (!text) return base::Unexpected(bc::NewInsufficientBytesError(v.data, v.data));
        name += *text;
        break;
      }
      case bc::TypeInt32:
        name += std::to_string(v.Int32());
        break;
      case bc::TypeInt64:
        name += std::to_string(v.Int64());
        break;
      default:
        return base::Unexpected(ErrInvalidIndexValue);
    }
  }
  return name;
}

// A field that is absent or of the wrong type does not fail the decoding. Name and Namespace
// become empty and Version becomes 0, while the expiry and the three flags stay unset, so a caller
// can tell "not reported" from false.
IndexSpecification decodeIndexSpecification(const bc::Document& doc) {
  IndexSpecification spec;
  spec.Name = doc.Lookup("name").StringValueOK().value_or("");
  spec.Namespace = doc.Lookup("ns").StringValueOK().value_or("");
  if (auto key = doc.Lookup("key").DocumentOK()) {
    // Copies the key bytes, so the record stays valid after the buffer behind doc is gone;
    // ListSpecifications relies on this when its local documents are destroyed.
    spec.KeysDocument.assign(key->data(), key->data() + key->size());
  }
  spec.Version = doc.Lookup("v").AsInt32OK().value_or(0);
  spec.ExpireAfterSeconds = doc.Lookup("expireAfterSeconds").AsInt32OK();
  spec.Sparse = doc.Lookup("sparse").BooleanOK();
  spec.Unique = doc.Lookup("unique").BooleanOK();
  spec.Clustered = doc.Lookup("clustered").BooleanOK();
  return spec;
}

// Picks a session, sends listIndexes and hands the reply to a cursor. An implicit session has to
// last as long as the cursor that may fetch more batches with it, so its ownership changes hands
// halfway through.
base::Result<std::unique_ptr<Cursor>> IndexView::List(const base::Context& ctx,
                                                      ListBuilders opts) const {
  const Client& client = *coll_.client();
  auto chosen = chooseSession(ctx, client);
  if (!chosen) return base::Unexpected(chosen.error());
  // Ends an implicit session on the early returns below, until Release hands that duty to the
  // cursor.
  ImplicitSessionGuard end_session(*chosen);
  const std::shared_ptr<session::Client>& s = chosen->session;

  const bool retry_reads = client.retryReads();
  // Tied to the same flag as the retry mode set below: with read retries off, the budget is 0 as
  // well.
  const uint32_t budget = retry_reads ? client.adaptiveRetries() : 0;
  const base::Duration threshold = client.localThreshold();
  // The primary, not the collection's read preference.
  SelectorPtr selector = makeReadPrefSelector(s, client.primarySelector(), threshold);

  driver::CursorOptions co = callvalues::cursorOptions(client, budget);

  auto folded = callvalues::fold<options::ListIndexesOptions>(opts);
  if (!folded) return base::Unexpected(folded.error());
  operation::ListIndexes op;
  // The size is set twice because the command's value governs the first batch, while the cursor
  // options govern the batches fetched later. When it is unset, neither is touched.
  if (folded->BatchSize) {
    op.BatchSize(*folded->BatchSize);
    co.BatchSize = *folded->BatchSize;
  }
  op.RawData(callvalues::rawData(folded->Internal));
  // s is passed without being moved, since it is needed again below when the cursor takes over an
  // implicit session.
  op.Session(s)
      .CommandMonitor(client.monitor())
      .ServerSelector(std::move(selector))
      .ClusterClock(client.clock())
      .Retry(retry_reads ? driver::RetryMode::RetryOncePerCommand : driver::RetryMode::RetryNone)
      .MaxAdaptiveRetries(budget)
      .EnableOverloadRetargeting(client.enableOverloadRetargeting())
      .Database(coll_.db().Name())
      .Collection(coll_.Name())
      .Deployment(client.deployment())
      .ServerAPI(client.serverAPI())
      .Timeout(client.timeout())
      .Crypt(client.crypt())
      .Authenticator(client.authenticator());

  // No server cursor exists after a failure, so the implicit session is ended here. A missing
  // collection is then turned into an empty cursor that holds no session; other errors are
  // returned wrapped.
  if (base::Error err = op.Execute(ctx)) {
    chosen->EndImplicit();
    if (callvalues::isNamespaceNotFound(err)) return newEmptyCursor();
    return base::Unexpected(wrapErrors(err));
  }
  auto bc = op.Result(co);
  if (!bc) return base::Unexpected(wrapErrors(bc.error()));
  // From here an implicit session belongs to the cursor.
  end_session.Release();
  // A session supplied by the caller is passed as null, so the cursor does not end it on close and
  // it remains the caller's to end.
  auto cur = newCursorWithSession(std::move(*bc), chosen->implicit ? s : nullptr, client.timeout(),
                                  coll_.bsonOpts(), coll_.registry());
  if (!cur) return base::Unexpected(wrapErrors(cur.error()));
  return cur;
}

base::Result<std::vector<IndexSpecification>> IndexView::ListSpecifications(
    const base::Context& ctx, ListBuilders opts) const {
  // Drains the cursor fully before decoding. For a collection that does not exist, List yields an
  // empty cursor, so the result is an empty vector and not an error.
  auto cur = List(ctx, std::move(opts));
  if (!cur) return base::Unexpected(cur.error());
  std::vector<std::vector<uint8_t>> docs;
  if (base::Error err = (*cur)->All(ctx, docs)) return base::Unexpected(err);
  const std::string ns = coll_.db().Name() + "." + coll_.Name();
  std::vector<IndexSpecification> out;
  out.reserve(docs.size());
  for (const auto& raw : docs) {
    IndexSpecification spec = decodeIndexSpecification(bc::Document(raw));
    // Replaces whatever the decoder took from "ns", so the namespace is filled in even if the
    // server leaves that field out.
    spec.Namespace = ns;
    out.push_back(std::move(spec));
  }
  return out;
}

// Works in two phases. The loop first encodes every model into one BSON array, and only then is a
// session chosen and the command built, so a model that fails returns before anything has been
// acquired or sent. Names are collected in the same loop, which keeps names[i] matched to
// models[i].
base::Result<std::vector<std::string>> IndexView::CreateMany(const base::Context& ctx,
                                                             std::span<const IndexModel> models,
                                                             CreateBuilders opts) const {
  std::vector<std::string> names;
  names.reserve(models.size());
  std::vector<uint8_t> indexes;
  const int32_t arr = bc::AppendArrayStart(indexes);
  for (size_t i = 0; i < models.size(); ++i) {
    const IndexModel& model = models[i];
    if (model.Keys.IsEmpty()) return base::Unexpected(base::New("index model keys cannot be nil"));
    // The order of the keys defines the index, and a map with several entries has no dependable
    // order, so it is refused rather than encoded in an arbitrary one.
    if (isUnorderedMap(model.Keys)) {
      auto e = std::make_shared<ErrMapForOrderedArgument>();
      e->param_name = "keys";
      return base::Unexpected(base::Error(std::move(e)));
    }
    auto handle = optionValue(model.Keys);
    if (!handle) return base::Unexpected(handle.error());
    auto keys = marshal(*handle, coll_.bsonOpts().get(), coll_.registry());
    if (!keys) return base::Unexpected(keys.error());
    // Uses the encoded bytes that are also written as "key" below, so a generated name describes
    // exactly the keys the server receives.
    auto name = getOrGenerateIndexName(*keys, model);
    if (!name) return base::Unexpected(name.error());

    const auto named = options::Index().SetName(*name);
    auto elements = createOptionsDoc({model.Options, &named}, coll_);
    if (!elements) return base::Unexpected(elements.error());
    // Array elements are keyed by position, so model 0 becomes element "0". For keys {email: 1}
    // with unique set, its document starts with key: {email: 1}, followed by the option elements,
    // among them the name "email_1".
    const int32_t doc = bc::AppendDocumentElementStart(indexes, std::to_string(i));
    bc::AppendDocumentElement(indexes, "key", *keys);
    indexes.insert(indexes.end(), elements->begin(), elements->end());
    if (base::Error err = bc::AppendDocumentEnd(indexes, doc)) return base::Unexpected(err);
    // The name may be moved only now, after it has been written into the option elements.
    names.push_back(std::move(*name));
  }
  if (base::Error err = bc::AppendArrayEnd(indexes, arr)) return base::Unexpected(err);

  const Client& client = *coll_.client();
  auto chosen = chooseSession(ctx, client);
  if (!chosen) return base::Unexpected(chosen.error());
  // From here on the guard ends an implicit session on each return, including those for options
  // that fail to fold or encode.
  ImplicitSessionGuard end_session(*chosen);
  const WriteSetup w = writeSetup(coll_, chosen->session);

  auto folded = callvalues::fold<options::CreateIndexesOptions>(opts);
  if (!folded) return base::Unexpected(folded.error());
  operation::CreateIndexes op(std::move(indexes));
  // Left out of the command when unset, so the server applies its own default. The quorum may be a
  // number or a string, hence the encoding as a single value and not as a document.
  if (!folded->CommitQuorum.IsEmpty()) {
    auto quorum =
        callvalues::encodeValue(folded->CommitQuorum, coll_.bsonOpts().get(), coll_.registry());
    if (!quorum) return base::Unexpected(quorum.error());
    op.CommitQuorum(std::move(*quorum));
  }
  op.RawData(callvalues::rawData(folded->Internal));
  fillWrite(op, coll_, w);
  // The reply's index counts are not read here.
  if (base::Error err = processWriteError(op.Execute(ctx)).err) return base::Unexpected(err);
  // These are the names worked out on the client in the loop above, not names read from the reply.
  return names;
}

base::Result<std::string> IndexView::CreateOne(const base::Context& ctx, const IndexModel& model,
                                               CreateBuilders opts) const {
  // Treats the model as a span of one. CreateMany returns one name per model on success, so
  // front() below has an element.
  auto names = CreateMany(ctx, std::span<const IndexModel>(&model, 1), std::move(opts));
  if (!names) return base::Unexpected(names.error());
  return std::move(names->front());
}

base::Error IndexView::DropOne(const base::Context& ctx, std::string_view name,
                               DropBuilders opts) const {
  // The server reads "*" as every index, so a name of exactly "*" would remove far more than one.
  // DropAll sends that value on purpose.
  if (name == "*") return ErrMultipleIndexDrop;
  // The any must hold a std::string, which is the type drop expects for a name. Storing the
  // string_view itself would give it another type and would not own the characters.
  return drop(ctx, std::string(name), opts);
}

base::Error IndexView::DropWithKey(const base::Context& ctx, const base::reflect::Value& key_spec,
                                   DropBuilders opts) const {
  // Encoded with the collection's settings, as CreateMany encodes its keys. The resulting byte
  // vector inside the any is what marks the target as a key document instead of a name.
  auto keys = marshal(key_spec, coll_.bsonOpts().get(), coll_.registry());
  if (!keys) return keys.error();
  return drop(ctx, std::move(*keys), opts);
}

base::Error IndexView::DropAll(const base::Context& ctx, DropBuilders opts) const {
  // The explicit std::string matters: a bare literal would be stored in the any as a const char*.
  return drop(ctx, std::string("*"), opts);
}

base::Error IndexView::drop(const base::Context& ctx, std::any index,
                            const DropBuilders& opts) const {
  // The options are folded before a session is chosen, so a failing builder returns with nothing
  // to clean up.
  auto folded = callvalues::fold<options::DropIndexesOptions>(opts);
  if (!folded) return folded.error();
  const Client& client = *coll_.client();
  auto chosen = chooseSession(ctx, client);
  if (!chosen) return chosen.error();
  ImplicitSessionGuard end_session(*chosen);
  const WriteSetup w = writeSetup(coll_, chosen->session);

  operation::DropIndexes op(std::move(index));
  fillWrite(op, coll_, w);
  op.RawData(callvalues::rawData(folded->Internal));
  // Unlike List, a missing collection gets no special treatment here: the server's error is
  // returned wrapped. The guard ends an implicit session once the command has finished.
  return wrapErrors(op.Execute(ctx));
}

}  // namespace quarro
