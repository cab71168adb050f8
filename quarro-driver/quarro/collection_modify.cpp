// The find-and-modify calls (one findAndModify command each) and Drop.
//
// A find-and-modify call never fails directly: what goes wrong while its arguments are encoded,
// and what the server answers, is kept in the SingleResult it returns, as for the other
// single-document reads.

#include "base/format.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/operation/drop_collection.h"
#include "quarro-driver/driver/operation/find_and_modify.h"
#include "quarro-driver/driver/session/session.h"
#include "quarro-driver/internal/csfle/state_collections.h"
#include "quarro-driver/quarro/call_session.h"
#include "quarro-driver/quarro/call_values.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/marshal.h"
#include "quarro-driver/quarro/option_value.h"
#include "quarro-driver/quarro/selector.h"

namespace quarro {

namespace {

namespace bc = bsoncore;

// The array filters as one array of documents.
base::Result<std::vector<uint8_t>> encodeArrayFilters(const options::ArrayFilters& filters,
                                                      const Collection& coll) {
  std::vector<uint8_t> arr;
  // The start position is kept because AppendArrayEnd needs it to complete the array once its
  // elements are known.
  const int32_t at = bc::AppendArrayStart(arr);
  for (size_t i = 0; i < filters.size(); ++i) {
    auto doc = callvalues::encodeDocument(filters[i], coll.bsonOpts().get(), coll.registry());
    if (!doc) return base::Unexpected(doc.error());
    // A BSON array is stored like a document whose keys are the decimal indexes, so two filters
    // become elements "0" and "1".
    bc::AppendDocumentElement(arr, std::to_string(i), *doc);
  }
  if (base::Error err = bc::AppendArrayEnd(arr, at)) return base::Unexpected(err);
  return arr;
}

// The option rows the three calls share, in the order of the options table; each row only for
// the records that have the field.
template <class Opts>
base::Error applyOptions(const Opts& o, const Collection& coll, operation::FindAndModify& op) {
  // Stops at the first option that cannot be encoded. The options before it are then already set
  // on op, so a caller must give up op on an error and not execute it.
  const options::BSONOptions* bson_opts = coll.bsonOpts().get();
  const auto& registry = coll.registry();
  if constexpr (requires { o.BypassDocumentValidation; }) {
    // Only true is passed on; unset and false both leave the operation untouched.
    if (o.BypassDocumentValidation.value_or(false)) op.BypassDocumentValidation(true);
  }
  if (o.Collation) op.Collation(toDocument(*o.Collation));
  // A comment may be any BSON value, hence encodeValue; projection, sort and let have to be
  // documents and use encodeDocument.
  if (!o.Comment.IsEmpty()) {
    auto comment = callvalues::encodeValue(o.Comment, bson_opts, registry);
    if (!comment) return comment.error();
    op.Comment(std::move(*comment));
  }
  if (!o.Projection.IsEmpty()) {
    auto fields = callvalues::encodeDocument(o.Projection, bson_opts, registry);
    if (!fields) return fields.error();
    op.Fields(std::move(*fields));
  }
  if constexpr (requires { o.ReturnDocument; }) {
    // After gives true and Before gives false; when unset, the operation keeps its own default.
    if (o.ReturnDocument) op.NewDocument(*o.ReturnDocument == options::ReturnDocument::After);
  }
  if (!o.Sort.IsEmpty()) {
    // Tested before encoding, because the encoded bytes would show some key order and no longer
    // reveal that it was arbitrary.
    if (isUnorderedMap(o.Sort)) return orderedArgumentError("sort");
    auto sort = callvalues::encodeDocument(o.Sort, bson_opts, registry);
    if (!sort) return sort.error();
    op.Sort(std::move(*sort));
  }
  if constexpr (requires { o.Upsert; }) {
    // Unlike the validation bypass above, an explicit false is passed on too.
    if (o.Upsert) op.Upsert(*o.Upsert);
  }
  if (!o.Hint.IsEmpty()) {
    if (isUnorderedMap(o.Hint)) return orderedArgumentError("hint");
    // Encoded as a value and not as a document, since a hint can be an index name as well as a key
    // document.
    auto hint = callvalues::encodeValue(o.Hint, bson_opts, registry);
    if (!hint) return hint.error();
    op.Hint(std::move(*hint));
  }
  if (!o.Let.IsEmpty()) {
    auto let = callvalues::encodeDocument(o.Let, bson_opts, registry);
    if (!let) return let.error();
    op.Let(std::move(*let));
  }
  if (std::optional<bool> raw = callvalues::rawData(o.Internal)) op.RawData(*raw);
  // ReturnDocument serves here only to pick the record types that take extra command fields; its
  // value is not read.
  if constexpr (requires { o.ReturnDocument; }) {
    if (auto extra = callvalues::addCommandFields(o.Internal)) op.AdditionalCmd(*extra);
  }
  return nullptr;
}

// Sets what depends on the client alone. The caller then adds the change and the options, and
// findAndModify adds the session, concern, selector and target just before executing.
operation::FindAndModify newFindAndModify(std::vector<uint8_t> query, const Collection& coll) {
  const Client& client = *coll.client();
  operation::FindAndModify op(std::move(query));
  op.ServerAPI(client.serverAPI()).Timeout(client.timeout()).Authenticator(client.authenticator());
  return op;
}

// Runs an operation whose query, change and options are already set. Failures from choosing the
// session or from the command are wrapped in the result, so callers can return it as it is.
SingleResult findAndModify(const base::Context& ctx, const Collection& coll,
                           operation::FindAndModify& op) {
  const Client& client = *coll.client();
  auto chosen = chooseSession(ctx, client);
  if (!chosen) return SingleResult(chosen.error());
  // Placed right after the session is chosen, so that an implicit session is ended on every return
  // below.
  ImplicitSessionGuard end_session(*chosen);
  std::shared_ptr<session::Client> s = chosen->session;
  std::shared_ptr<const writeconcern::WriteConcern> wc = coll.writeConcern();
  // In a running transaction the write concern belongs to the commit, and the server refuses it on
  // single commands. This has to come first, because the next line judges the concern that will
  // really be sent.
  if (s && s->TransactionRunning()) wc = nullptr;
  // An unacknowledged write cannot be sent in a session. Only the local pointer is cleared, so the
  // guard still ends the chosen session, and the selector below gets no session to pin to.
  if (!writeconcern::Acknowledged(wc)) s = nullptr;

  // One client setting governs both kinds of retry: when it is off, the mode is RetryNone and the
  // adaptive retries are 0 whatever the client's number.
  const bool retry = client.retryWrites();
  op.Session(s)
      .WriteConcern(wc)
      .CommandMonitor(client.monitor())
      .ServerSelector(makePinnedSelector(s, coll.writeSelector()))
      .ClusterClock(client.clock())
      .Database(coll.db().Name())
      .Collection(coll.Name())
      .Deployment(client.deployment())
      .Retry(retry ? driver::RetryMode::RetryOnce : driver::RetryMode::RetryNone)
      .MaxAdaptiveRetries(retry ? client.adaptiveRetries() : 0)
      .EnableOverloadRetargeting(client.enableOverloadRetargeting())
      .Crypt(client.crypt());
  // Splits the outcome in two: err holds a real failure, while mode records whether the write was
  // acknowledged. An unacknowledged write therefore goes on to give a result.
  WriteOutcome outcome = processWriteError(op.Execute(ctx));
  if (outcome.err) return SingleResult(std::move(outcome.err));
  std::optional<std::vector<uint8_t>> doc;
  // An empty value leaves doc unset, which lets the result tell "no document" from a document that
  // came back.
  if (!op.Result().Value.empty()) doc = op.Result().Value;
  SingleResult res(std::move(doc), nullptr);
  // The document is decoded later by the caller, so the result carries the handle's own encoding
  // settings and registry with it.
  res.SetDecoding(coll.bsonOpts(), coll.registry());
  res.Acknowledged = isAcknowledged(outcome.mode);
  return res;
}

// The drop of one collection; a missing one counts as dropped.
base::Error dropOne(const base::Context& ctx, const Collection& coll) {
  // Follows the same session and write concern rules as findAndModify, in the same order, but sets
  // no retry mode on the operation.
  const Client& client = *coll.client();
  auto chosen = chooseSession(ctx, client);
  if (!chosen) return chosen.error();
  ImplicitSessionGuard end_session(*chosen);
  std::shared_ptr<session::Client> s = chosen->session;
  std::shared_ptr<const writeconcern::WriteConcern> wc = coll.writeConcern();
  if (s && s->TransactionRunning()) wc = nullptr;
  if (!writeconcern::Acknowledged(wc)) s = nullptr;

  operation::DropCollection op;
  op.Session(s)
      .WriteConcern(wc)
      .CommandMonitor(client.monitor())
      .ServerSelector(makePinnedSelector(s, coll.writeSelector()))
      .ClusterClock(client.clock())
      .Database(coll.db().Name())
      .Collection(coll.Name())
      .Deployment(client.deployment())
      .Crypt(client.crypt())
      .ServerAPI(client.serverAPI())
      .Timeout(client.timeout())
      .Authenticator(client.authenticator());
  base::Error err = op.Execute(ctx);
  // Dropping twice therefore succeeds both times, and an encrypted drop goes on past a state
  // collection that is not there.
  if (!err || callvalues::isNamespaceNotFound(err)) return nullptr;
  return wrapErrors(err);
}

// The "esc" and "ecoc" state collections, then the collection itself. Each state collection is
// named just before it is dropped, so a bad "ecocCollection" is found after "esc" is gone.
base::Error dropEncryptedCollection(const base::Context& ctx, const Collection& coll,
                                    const options::AnyValue& encrypted_fields) {
  // Encoded once, before any drop, so a value that cannot be encoded leaves all three collections
  // in place.
  auto ef = callvalues::encodeDocument(encrypted_fields, coll.bsonOpts().get(), coll.registry());
  if (!ef) return base::Errorf("error transforming document: %w", ef.error());
  for (std::string_view kind :
       {csfle::kEncryptedStateCollection, csfle::kEncryptedCompactionCollection}) {
    auto name = csfle::GetEncryptedStateCollectionName(*ef, coll.Name(), kind);
    if (!name) return name.error();
    // The handle is made without options, so a state collection is dropped with the database's
    // write concern, even where coll has its own. The first failure ends the sequence and keeps
    // the main collection.
    if (base::Error err = dropOne(ctx, newCollection(coll.db(), *name))) return err;
  }
  // Coming last makes a failed call repeatable: state collections already gone count as dropped,
  // and the main collection is still there to be named.
  return dropOne(ctx, coll);
}

}  // namespace

SingleResult Collection::FindOneAndDelete(const base::Context& ctx,
                                          const base::reflect::Value& filter,
                                          FindOneAndDeleteBuilders opts) const {
  // The filter is encoded before the options are folded, so when both are bad the filter's error
  // is the one reported.
  auto query = marshal(filter, bsonOpts_.get(), registry_);
  if (!query) return SingleResult(query.error());
  auto folded = callvalues::fold<options::FindOneAndDeleteOptions>(opts);
  if (!folded) return SingleResult(folded.error());
  operation::FindAndModify op = newFindAndModify(std::move(*query), *this);
  // findAndModify takes either a removal or an update, so no Update is set on this path.
  op.Remove(true);
  if (base::Error err = applyOptions(*folded, *this, op)) return SingleResult(std::move(err));
  return findAndModify(ctx, *this, op);
}

SingleResult Collection::FindOneAndReplace(const base::Context& ctx,
                                           const base::reflect::Value& filter,
                                           const base::reflect::Value& replacement,
                                           FindOneAndReplaceBuilders opts) const {
  auto query = marshal(filter, bsonOpts_.get(), registry_);
  if (!query) return SingleResult(query.error());
  auto doc = marshal(replacement, bsonOpts_.get(), registry_);
  if (!doc) return SingleResult(doc.error());
  // Checked on the encoded bytes, where the first key is known whatever type the caller passed. A
  // replacement such as {"$set": ...} is refused here, before a session is chosen.
  if (base::Error err = ensureNoDollarKey(*doc)) return SingleResult(std::move(err));
  auto folded = callvalues::fold<options::FindOneAndReplaceOptions>(opts);
  if (!folded) return SingleResult(folded.error());
  operation::FindAndModify op = newFindAndModify(std::move(*query), *this);
  // A replacement is always a document, so its type is fixed here, whereas FindOneAndUpdate has to
  // take the type from the encoded value.
  op.Update(driver::RawValue{bc::TypeEmbeddedDocument, std::move(*doc)});
  if (base::Error err = applyOptions(*folded, *this, op)) return SingleResult(std::move(err));
  return findAndModify(ctx, *this, op);
}

SingleResult Collection::FindOneAndUpdate(const base::Context& ctx,
                                          const base::reflect::Value& filter,
                                          const base::reflect::Value& update,
                                          FindOneAndUpdateBuilders opts) const {
  auto query = marshal(filter, bsonOpts_.get(), registry_);
  if (!query) return SingleResult(query.error());
  auto folded = callvalues::fold<options::FindOneAndUpdateOptions>(opts);
  if (!folded) return SingleResult(folded.error());
  operation::FindAndModify op = newFindAndModify(std::move(*query), *this);
  bson::RawValue encoded;
  // The encoded value comes back through the last argument and is read only once the error has
  // been ruled out.
  if (base::Error err = marshalUpdateValue(update, bsonOpts_.get(), registry_, true, encoded)) {
    return SingleResult(std::move(err));
  }
  const std::span<const uint8_t> bytes = encoded.Value();
  // The type is passed along because it varies: a document of operators is an embedded document, a
  // pipeline an array. The bytes are copied into a vector that the operation can own.
  op.Update(driver::RawValue{encoded.Type(), std::vector<uint8_t>(bytes.begin(), bytes.end())});
  // Handled here and not in applyOptions, since of the three calls only this one reads array
  // filters.
  if (folded->ArrayFilters) {
    auto filters = encodeArrayFilters(*folded->ArrayFilters, *this);
    if (!filters) return SingleResult(filters.error());
    op.ArrayFilters(std::move(*filters));
  }
  if (base::Error err = applyOptions(*folded, *this, op)) return SingleResult(std::move(err));
  return findAndModify(ctx, *this, op);
}

base::Error Collection::Drop(const base::Context& ctx, DropBuilders opts) const {
  // Folding comes before any drop, so a failing option setter leaves every collection untouched.
  auto folded = callvalues::fold<options::DropCollectionOptions>(opts);
  if (!folded) return folded.error();
  // A client never holds an encrypted-fields map of its own (automatic encryption cannot be set
  // up), so neither that map nor the server's record of the collection is consulted: only the
  // option leads to the encrypted drop.
  if (!folded->EncryptedFields.IsEmpty()) {
    return dropEncryptedCollection(ctx, *this, folded->EncryptedFields);
  }
  return dropOne(ctx, *this);
}

}  // namespace quarro
