// The collection's read calls (find, find one, aggregate, the two counts, distinct) and the
// database's aggregate, which shares the aggregation routine with the collection's.

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/reflect/any.h"
#include "base/reflect/describe.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/objectid.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/value.h"
#include "quarro-driver/driver/batch_cursor.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/operation/aggregate.h"
#include "quarro-driver/driver/operation/count.h"
#include "quarro-driver/driver/operation/distinct.h"
#include "quarro-driver/driver/operation/find.h"
#include "quarro-driver/driver/session/session.h"
#include "quarro-driver/quarro/call_session.h"
#include "quarro-driver/quarro/call_values.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/count_documents.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/marshal.h"
#include "quarro-driver/quarro/option_value.h"
#include "quarro-driver/quarro/options/read_options.h"
#include "quarro-driver/quarro/selector.h"

namespace quarro {

namespace {

namespace bc = quarro::bsoncore;

// The encoding settings of one call: the handle's BSON options and registry.
struct Encoding {
  // Borrowed from the handle, which has to outlive the call. Null stands for the default encoding
  // switches.
  const options::BSONOptions* opts = nullptr;
  std::shared_ptr<const bson::Registry> registry;
};

// One option value of any BSON type (marshalValue); type 0 when the option is unset.
base::Result<driver::RawValue> encodeValue(const options::AnyValue& v, const Encoding& enc) {
  return callvalues::encodeValue(v, enc.opts, enc.registry);
}

// One option value as a document (marshal); empty when the option is unset.
base::Result<std::vector<uint8_t>> encodeDocument(const options::AnyValue& v, const Encoding& enc) {
  // Even an empty BSON document takes five bytes, so a zero-length result can't be confused with
  // one that was set.
  if (v.IsEmpty()) return std::vector<uint8_t>{};
  auto handle = optionValue(v);
  if (!handle) return base::Unexpected(handle.error());
  return marshal(*handle, enc.opts, enc.registry);
}

// The typed error keeps the parameter's name, so a caller can tell a bad hint from a bad sort.
base::Error orderedArgument(const char* name) {
  auto e = std::make_shared<ErrMapForOrderedArgument>();
  e->param_name = name;
  return base::Error(std::move(e));
}

// An ordered parameter (hint, sort) given as a map of several keys is refused.
base::Error checkOrdered(const options::AnyValue& v, const char* name) {
  if (isUnorderedMap(v)) {
    return orderedArgument(name);
  }
  return nullptr;
}

// The order check has to come before encoding: once a map is written out, its accidental key order
// looks like a chosen one. A hint is encoded as a value and not as a document because it may be an
// index name as well as a key pattern.
base::Result<driver::RawValue> encodeHint(const options::AnyValue& hint, const Encoding& enc) {
  if (base::Error err = checkOrdered(hint, "hint")) return base::Unexpected(err);
  return encodeValue(hint, enc);
}

// What every read prepares before it fills its builder: the session, the read concern (none
// inside a running transaction), the retry mode and budget, and the selector (the transaction's
// read preference while one runs, its pinned server when it has one).
struct ReadSteps {
  // Also records whether the session is implicit. Whoever receives these steps has to put this
  // into an ImplicitSessionGuard before anything else can fail.
  ChosenSession sess;
  std::shared_ptr<const readconcern::ReadConcern> readConcern;
  // Stays at no retry, with a zero budget, unless the client has retryable reads turned on.
  driver::RetryMode retry = driver::RetryMode::RetryNone;
  uint32_t budget = 0;
  SelectorPtr selector;
};

// Session and client check; an error leaves no implicit session behind.
base::Result<ReadSteps> chooseReadSession(const base::Context& ctx, const Collection& coll) {
  auto chosen = chooseSession(ctx, *coll.client());
  if (!chosen) return base::Unexpected(chosen.error());
  ReadSteps r;
  r.sess = *chosen;
  r.readConcern = coll.readConcern();
  // A transaction takes its read concern when it starts, so a command inside it must not bring its
  // own.
  if (r.sess.session && r.sess.session->TransactionRunning()) r.readConcern = nullptr;
  return r;
}

// The part that needs the session already chosen and has no way to fail. It is separate so that
// EstimatedDocumentCount can fold its options between the two halves.
void finishReadSteps(const Collection& coll, ReadSteps& r) {
  const Client& client = *coll.client();
  if (client.retryReads()) {
    r.retry = driver::RetryMode::RetryOncePerCommand;
    r.budget = client.adaptiveRetries();
  }
  r.selector = makeReadPrefSelector(r.sess.session, coll.readSelector(), client.localThreshold());
}

// Both halves in one go, for reads with nothing to do in between. The selector is built from the
// session, which fixes the order.
base::Result<ReadSteps> prepareRead(const base::Context& ctx, const Collection& coll) {
  auto r = chooseReadSession(ctx, coll);
  if (r) finishReadSteps(coll, *r);
  return r;
}

// The builder fields every read sets.
template <class Op>
void fillRead(Op& op, const Collection& coll, const ReadSteps& r) {
  // Works for any builder with these setters; here it fills Find, Aggregate, Count and Distinct.
  // The steps must be complete by now, since retry mode, budget and selector are copied from them.
  // Options of the single call are set afterwards.
  const Client& client = *coll.client();
  op.Session(r.sess.session)
      .ClusterClock(client.clock())
      .Database(coll.db().Name())
      .Collection(coll.Name())
      .CommandMonitor(client.monitor())
      .Deployment(client.deployment())
      .ReadConcern(r.readConcern)
      .ReadPreference(coll.readPreference())
      .Retry(r.retry)
      .MaxAdaptiveRetries(r.budget)
      .EnableOverloadRetargeting(client.enableOverloadRetargeting())
      .ServerSelector(r.selector)
      .Crypt(client.crypt())
      .ServerAPI(client.serverAPI())
      .Timeout(client.timeout())
      .Authenticator(client.authenticator());
}

// ---- aggregate ----

// The inputs of the aggregation both handles run.
struct aggregateParams {
  base::Context ctx;
  // Points at the caller's value, which is read before aggregate returns and not kept.
  const base::reflect::Value* pipeline = nullptr;
  std::shared_ptr<Client> client;
  // Left null by the database call, so its pipeline and options are encoded with the default
  // switches.
  std::shared_ptr<const options::BSONOptions> bsonOpts;
  std::shared_ptr<const bson::Registry> registry;
  std::shared_ptr<const readconcern::ReadConcern> readConcern;
  std::shared_ptr<const writeconcern::WriteConcern> writeConcern;
  std::string db;
  std::string col;  // empty: a database aggregate
  // Used when the pipeline writes nothing. With an output stage the selector is built from
  // readPreference instead.
  SelectorPtr readSelector;
  SelectorPtr writeSelector;
  std::shared_ptr<const readpref::ReadPref> readPreference;
};

// A write-concern failure of an output stage, as the public error; null for anything else.
base::Error outputWriteConcernError(const base::Error& err) {
  // Callers treat null as "not this case" and fall back to wrapErrors.
  const auto* wce = base::As<driver::WriteCommandError>(err);
  if (wce == nullptr || !wce->write_concern_error) return nullptr;
  return base::Error(
      std::make_shared<WriteConcernError>(publicWriteConcernError(*wce->write_concern_error)));
}

// Encodes the pipeline before touching sessions, so a bad pipeline costs none. Then it settles the
// session, concerns, retries and server choice, fills the builder, runs it and wraps the reply in
// a cursor. Whether the pipeline has an output stage decides most of these choices, because such
// an aggregate is also a write.
base::Result<std::unique_ptr<Cursor>> aggregate(const aggregateParams& a,
                                                const Collection::AggregateBuilders& opts) {
  const Client& client = *a.client;
  const Encoding enc{a.bsonOpts.get(), a.registry};
  auto pipeline = marshalAggregatePipeline(*a.pipeline, enc.opts, enc.registry);
  if (!pipeline) return base::Unexpected(pipeline.error());
  const bool output = pipeline->hasOutputStage;

  auto chosen = chooseSession(a.ctx, client);
  if (!chosen) return base::Unexpected(chosen.error());
  // Covers the many early returns below. It is released once a batch cursor exists to take the
  // session over.
  ImplicitSessionGuard end_implicit(*chosen);
  std::shared_ptr<session::Client> sess = chosen->session;

  // A write concern is attached just when there is something to write.
  std::shared_ptr<const writeconcern::WriteConcern> wc = output ? a.writeConcern : nullptr;
  std::shared_ptr<const readconcern::ReadConcern> rc = a.readConcern;
  // Both concerns belong to the transaction as a whole, so neither is sent with a command inside
  // it. Clearing wc also means the unacknowledged branch below can't be taken in a transaction.
  if (sess && sess->TransactionRunning()) {
    wc = nullptr;
    rc = nullptr;
  }
  // An unacknowledged output stage runs without a session: an implicit one is ended now, an
  // explicit one is left alone and not sent.
  if (wc && !writeconcern::Acknowledged(wc)) {
    chosen->EndImplicit();
    // Clearing this matters further down too: the selector, the command and the cursor all then
    // work without a session.
    sess = nullptr;
  }

  const bool read_retry = client.retryReads() && !output;
  const bool write_retry = client.retryWrites() && output;
  const driver::RetryMode retry =
      read_retry ? driver::RetryMode::RetryOncePerCommand : driver::RetryMode::RetryNone;
  // With both retry settings on, a plain pipeline gets RetryOncePerCommand and the budget, while
  // one with an output stage gets RetryNone and still the budget. With the matching setting off,
  // the budget is zero.
  const uint32_t budget = read_retry || write_retry ? client.adaptiveRetries() : 0;

  // An output stage can run on a secondary only where the servers support it, so that case gets
  // its own selector, made from the read preference itself.
  SelectorPtr selector =
      output ? makeOutputAggregateSelector(sess, a.readPreference, client.localThreshold())
             : makeReadPrefSelector(sess, a.readSelector, client.localThreshold());

  // Merges the listers into one set of options. An error here comes back before anything is sent.
  auto folded = callvalues::foldBare(opts);
  if (!folded) return base::Unexpected(folded.error());

  // Settings for the cursor's later fetches, as opposed to those of the first command. Batch size
  // and comment go to both.
  driver::CursorOptions co = callvalues::cursorOptions(client, budget);
  operation::Aggregate op(std::move(pipeline->array));
  op.Session(sess)
      .WriteConcern(wc)
      .ReadConcern(rc)
      .ReadPreference(a.readPreference)
      .CommandMonitor(client.monitor())
      .Retry(retry)
      .MaxAdaptiveRetries(budget)
      .EnableOverloadRetargeting(client.enableOverloadRetargeting())
      .ServerSelector(std::move(selector))
      .ClusterClock(client.clock())
      .Database(a.db)
      .Collection(a.col)
      .Deployment(client.deployment())
      .Crypt(client.crypt())
      .ServerAPI(client.serverAPI())
      .HasOutputStage(output)
      .Timeout(client.timeout())
      .Authenticator(client.authenticator())
      .OmitMaxTimeMS(true);

  if (folded->AllowDiskUse) op.AllowDiskUse(*folded->AllowDiskUse);
  // With an output stage a batch size of 0 is left out, since it asks for a cursor without results
  // and could keep the pipeline from running. Without one, 0 is sent as given. Any other size,
  // such as 5, is used in both cases.
  if (folded->BatchSize && (*folded->BatchSize != 0 || !output)) {
    op.BatchSize(*folded->BatchSize);
    co.BatchSize = *folded->BatchSize;
  }
  // False is the server's default, so it is treated like unset and not sent.
  if (folded->BypassDocumentValidation && *folded->BypassDocumentValidation) {
    op.BypassDocumentValidation(true);
  }
  if (folded->Collation) op.Collation(toDocument(*folded->Collation));
  // Concerns the waits of later fetches, so it goes to the cursor and not into the command.
  if (folded->MaxAwaitTime) co.MaxAwaitTime = *folded->MaxAwaitTime;
  if (!folded->Comment.IsEmpty()) {
    auto comment = encodeValue(folded->Comment, enc);
    if (!comment) return base::Unexpected(comment.error());
    // The copy has to come first, because the next line moves the value away.
    co.Comment = *comment;
    op.Comment(std::move(*comment));
  }
  if (!folded->Hint.IsEmpty()) {
    auto hint = encodeHint(folded->Hint, enc);
    if (!hint) return base::Unexpected(hint.error());
    op.Hint(std::move(*hint));
  }
  if (!folded->Let.IsEmpty()) {
    auto let = encodeDocument(folded->Let, enc);
    if (!let) return base::Unexpected(let.error());
    op.Let(std::move(*let));
  }
  if (folded->Custom) {
    // Custom fields use the registry with the default encoding switches.
    const Encoding plain{nullptr, a.registry};
    std::map<std::string, driver::RawValue> custom;
    // A value that can't be encoded refuses the whole call; nothing has been sent yet.
    for (const auto& [key, value] : *folded->Custom) {
      auto v = encodeValue(options::AnyValue(value), plain);
      if (!v) return base::Unexpected(v.error());
      custom.emplace(key, std::move(*v));
    }
    op.CustomOptions(std::move(custom));
  }
  if (auto raw = callvalues::rawData(folded->Internal)) op.RawData(*raw);

  base::Error exec = op.Execute(a.ctx);
  // An unacknowledged output stage has no reply to read: its cursor is empty.
  const bool unacknowledged = base::Is(exec, driver::ErrUnacknowledgedWrite);
  if (exec && !unacknowledged) {
    // Tried before the general wrapping, so that a caller sees the public write-concern type when
    // the stage wrote but the concern was not met.
    if (base::Error wce = outputWriteConcernError(exec)) return base::Unexpected(wce);
    return base::Unexpected(wrapErrors(exec));
  }
  std::unique_ptr<driver::BatchCursor> bc;
  if (unacknowledged) {
    // Built from an empty response and no session, so the caller still gets a cursor to iterate
    // and close as usual.
    bc = driver::NewBatchCursor(driver::CursorResponse{}, nullptr, client.clock(), co);
  } else {
    auto made = op.Result(std::move(co));
    if (!made) return base::Unexpected(wrapErrors(made.error()));
    bc = std::move(*made);
  }
  // From here an implicit session belongs to the cursor.
  end_implicit.Release();
  // An explicit session remains the caller's to end, so the cursor gets null for it. After an
  // unacknowledged write sess is null in either case.
  auto cur = newCursorWithSession(std::move(bc), chosen->implicit ? sess : nullptr,
                                  client.timeout(), client.options()->BSONOptions, a.registry);
  if (!cur) return base::Unexpected(wrapErrors(cur.error()));
  return cur;
}

// ---- find ----

int32_t cursorLimit(int64_t limit) {
  return static_cast<int32_t>(std::min<int64_t>(limit, std::numeric_limits<int32_t>::max()));
}

// Shared by Find and FindOne. omit_max_time keeps a deadline from being sent as maxTimeMS, which
// the server would also count against later fetches from the cursor; it suits a cursor that lives
// on after the call.
base::Result<std::unique_ptr<Cursor>> find(const base::Context& ctx, const Collection& coll,
                                           const base::reflect::Value& filter, bool omit_max_time,
                                           const options::FindOptions& o) {
  const Client& client = *coll.client();
  const Encoding enc{coll.bsonOpts().get(), coll.registry()};
  // Encoded before a session is chosen, so a bad filter leaves nothing to clean up.
  auto encoded = marshal(filter, enc.opts, enc.registry);
  if (!encoded) return base::Unexpected(encoded.error());
  auto r = prepareRead(ctx, coll);
  if (!r) return base::Unexpected(r.error());
  // Options are still being encoded below, and any of them may fail with the session already open.
  ImplicitSessionGuard end_implicit(r->sess);

  driver::CursorOptions co = callvalues::cursorOptions(client, r->budget);
  operation::Find op(std::move(*encoded));
  fillRead(op, coll, *r);
  op.Logger(client.logger()).OmitMaxTimeMS(omit_max_time);

  if (o.AllowDiskUse) op.AllowDiskUse(*o.AllowDiskUse);
  if (o.AllowPartialResults) op.AllowPartialResults(*o.AllowPartialResults);
  if (o.BatchSize) {
    co.BatchSize = *o.BatchSize;
    op.BatchSize(*o.BatchSize);
  }
  if (o.Collation) op.Collation(toDocument(*o.Collation));
  if (!o.Comment.IsEmpty()) {
    auto comment = encodeValue(o.Comment, enc);
    if (!comment) return base::Unexpected(comment.error());
    co.Comment = *comment;
    op.Comment(std::move(*comment));
  }
  // Awaiting data has a meaning on a tailable cursor only, so the second kind sets both flags. Any
  // other cursor type sets neither.
  if (o.CursorType == options::CursorType::Tailable) {
    op.Tailable(true);
  } else if (o.CursorType == options::CursorType::TailableAwait) {
    op.Tailable(true).AwaitData(true);
  }
  if (!o.Hint.IsEmpty()) {
    auto hint = encodeHint(o.Hint, enc);
    if (!hint) return base::Unexpected(hint.error());
    op.Hint(std::move(*hint));
  }
  // The documents each option holds, in the table's order.
  struct DocumentOption {
    // A reference into the caller's options, so an entry must not outlive the statement that uses
    // it.
    const options::AnyValue& value;
    operation::Find& (operation::Find::*set)(std::vector<uint8_t>);
  };
  // An unset option returns without calling the setter, which keeps its field out of the command.
  // The setter is a member pointer, so one routine serves Let, Max, Min, Projection and Sort.
  auto setDocument = [&](const DocumentOption& d) -> base::Error {
    if (d.value.IsEmpty()) return nullptr;
    auto doc = encodeDocument(d.value, enc);
    if (!doc) return doc.error();
    (op.*d.set)(std::move(*doc));
    return nullptr;
  };
  // With several bad options, the first in this sequence is the one reported: a bad Let hides a
  // bad Max, and a bad Sort comes last.
  if (base::Error err = setDocument({o.Let, &operation::Find::Let})) return base::Unexpected(err);
  if (o.Limit) {
    int64_t limit = *o.Limit;
    // A negative limit means at most that many documents in a single batch with no cursor left
    // open. So -5 sends singleBatch with limit 5. The smallest 64-bit number has no positive
    // counterpart, and negating it would overflow, so it becomes the largest.
    if (limit < 0) {
      op.SingleBatch(true);
      limit = limit == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max()
                                                           : -limit;
    }
    op.Limit(limit);
    // The cursor gets the limit as well, after the sign is gone.
    co.Limit = cursorLimit(limit);
  }
  if (base::Error err = setDocument({o.Max, &operation::Find::Max})) return base::Unexpected(err);
  if (o.MaxAwaitTime) co.MaxAwaitTime = *o.MaxAwaitTime;
  if (base::Error err = setDocument({o.Min, &operation::Find::Min})) return base::Unexpected(err);
  if (o.NoCursorTimeout) op.NoCursorTimeout(*o.NoCursorTimeout);
  if (o.OplogReplay) op.OplogReplay(*o.OplogReplay);
  if (base::Error err = setDocument({o.Projection, &operation::Find::Projection})) {
    return base::Unexpected(err);
  }
  if (o.ReturnKey) op.ReturnKey(*o.ReturnKey);
  if (o.ShowRecordID) op.ShowRecordID(*o.ShowRecordID);
  if (o.Skip) op.Skip(*o.Skip);
  // Must come before the sort is encoded, while the value can still be recognised as a map.
  if (base::Error err = checkOrdered(o.Sort, "sort")) return base::Unexpected(err);
  if (base::Error err = setDocument({o.Sort, &operation::Find::Sort})) {
    return base::Unexpected(err);
  }
  if (auto raw = callvalues::rawData(o.Internal)) op.RawData(*raw);

  if (base::Error err = op.Execute(ctx)) return base::Unexpected(wrapErrors(err));
  auto bc = op.Result(std::move(co));
  if (!bc) return base::Unexpected(wrapErrors(bc.error()));
  // The batch cursor exists now, so ending an implicit session passes from the guard to the cursor
  // made next.
  end_implicit.Release();
  return newCursorWithSession(std::move(*bc), r->sess.implicit ? r->sess.session : nullptr,
                              client.timeout(), coll.bsonOpts(), coll.registry());
}

// Lets FindOne run through find. Options that find-one doesn't have, such as batch size and cursor
// type, keep their defaults.
options::FindOptions newFindArgsFromFindOneArgs(const options::FindOneOptions& one) {
  options::FindOptions f;
  // find turns this into limit 1 with singleBatch, so the server sends one document at most and
  // closes its cursor at once.
  f.Limit = -1;
  f.AllowPartialResults = one.AllowPartialResults;
  f.Collation = one.Collation;
  f.Comment = one.Comment;
  f.Hint = one.Hint;
  f.Max = one.Max;
  f.Min = one.Min;
  f.OplogReplay = one.OplogReplay;
  f.Projection = one.Projection;
  f.ReturnKey = one.ReturnKey;
  f.ShowRecordID = one.ShowRecordID;
  f.Skip = one.Skip;
  f.Sort = one.Sort;
  f.Internal = one.Internal;
  return f;
}

}  // namespace

// Writes the pipeline straight into BSON. A filter {x: 1} with Skip 2 and Limit 5 gives $match {x:
// 1}, $skip 2, $limit 5, then $group {_id: 1, n: {$sum: 1}}. Skip has to precede limit: ten
// matches then count as 5, where the other order would give 3.
base::Result<std::vector<uint8_t>> countDocumentsAggregatePipeline(
    const base::reflect::Value& filter, const options::BSONOptions* bson_opts,
    const std::shared_ptr<const bson::Registry>& registry, const options::CountOptions& opts) {
  auto match = marshal(filter, bson_opts, registry);
  if (!match) return base::Unexpected(match.error());
  std::vector<uint8_t> arr;
  const int32_t at = bc::AppendArrayStart(arr);
  // BSON arrays are documents keyed "0", "1" and so on. Counting up as stages are written leaves
  // no gap when one is left out: with a limit but no skip, the keys are 0 for match, 1 for limit
  // and 2 for group.
  int index = 0;
  // Opens one stage document, lets the body append its single field to the same buffer, and closes
  // it. The start offset is kept because the length can be filled in only at the end.
  auto stage = [&](const char* key, auto&& body) -> base::Error {
    const int32_t doc = bc::AppendDocumentElementStart(arr, std::to_string(index++));
    body(key);
    return bc::AppendDocumentEnd(arr, doc);
  };
  base::Error err =
      stage("$match", [&](const char* key) { bc::AppendDocumentElement(arr, key, *match); });
  if (!err && opts.Skip) {
    err = stage("$skip", [&](const char* key) { bc::AppendInt64Element(arr, key, *opts.Skip); });
  }
  if (!err && opts.Limit) {
    err = stage("$limit", [&](const char* key) { bc::AppendInt64Element(arr, key, *opts.Limit); });
  }
  if (!err) {
    err = stage("$group", [&](const char* key) {
      const int32_t group = bc::AppendDocumentElementStart(arr, key);
      // A constant _id puts every document into one group, so the pipeline yields one result, or
      // none when nothing gets through.
      bc::AppendInt32Element(arr, "_id", 1);
      const int32_t n = bc::AppendDocumentElementStart(arr, "n");
      bc::AppendInt32Element(arr, "$sum", 1);
      (void)bc::AppendDocumentEnd(arr, n);
      (void)bc::AppendDocumentEnd(arr, group);
    });
  }
  if (!err) err = bc::AppendArrayEnd(arr, at);
  if (err) return base::Unexpected(err);
  return arr;
}

// Takes the count from the first document of the reply. A reply without a batch is an error, while
// an empty batch means that nothing matched, since $group gives no output for no input.
base::Result<int64_t> countDocumentsResult(const std::optional<std::vector<uint8_t>>& first_batch) {
  if (!first_batch) {
    return base::Unexpected(base::New("invalid response from server, no 'firstBatch' field"));
  }
  // Zero bytes and an encoded array without elements both count as empty; this handles the first,
  // and the check after parsing handles the second.
  if (first_batch->empty()) return int64_t{0};
  auto values = bc::Array(*first_batch).Values();
  if (!values) {
    return base::Unexpected(
        base::Errorf("invalid response from server, malformed 'firstBatch': %w", values.error()));
  }
  if (values->empty()) return int64_t{0};
  // One message for every unusable first entry: not a document, a malformed one, or an n that is
  // no usable number.
  const base::Error no_n = base::New("invalid response from server, no 'n' field");
  auto doc = (*values)[0].DocumentOK();
  if (!doc || doc->Validate()) return base::Unexpected(no_n);
  const bc::Value n = doc->Lookup("n");
  switch (n.type) {
    case bc::TypeInt32:
    case bc::TypeInt64:
      return n.AsInt64();
    // Fractions are cut toward zero, so 3.7 counts as 3. The lower bound, minus 2 to the 63rd,
    // fits and is allowed; plus 2 to the 63rd is one too many and is not. Casting a value outside
    // the range would be undefined in C++, so the test has to come first.
    case bc::TypeDouble: {
      const double d = n.Double();
      // Only a finite value inside the 64-bit range converts.
      if (std::isfinite(d) && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
        return static_cast<int64_t>(d);
      }
      return base::Unexpected(no_n);
    }
    default:
      return base::Unexpected(no_n);
  }
}

// Hands the handle's own settings to the shared routine. The pipeline goes in by address, which is
// fine because aggregate has finished with it by the time it returns.
base::Result<std::unique_ptr<Cursor>> Collection::Aggregate(const base::Context& ctx,
                                                            const base::reflect::Value& pipeline,
                                                            AggregateBuilders opts) const {
  aggregateParams a;
  a.ctx = ctx;
  a.pipeline = &pipeline;
  a.client = client_;
  a.bsonOpts = bsonOpts_;
  a.registry = registry_;
  a.readConcern = readConcern_;
  a.writeConcern = writeConcern_;
  a.db = db_.Name();
  a.col = name_;
  a.readSelector = readSelector_;
  a.writeSelector = writeSelector_;
  a.readPreference = readPreference_;
  return aggregate(a, opts);
}

// Sets no collection name, which marks the aggregate as one on the database itself. Concerns,
// selectors and read preference come from the database handle.
base::Result<std::unique_ptr<Cursor>> Database::Aggregate(
    const base::Context& ctx, const base::reflect::Value& pipeline,
    std::vector<const options::Lister<options::AggregateOptions>*> opts) const {
  aggregateParams a;
  a.ctx = ctx;
  a.pipeline = &pipeline;
  a.client = client_;
  a.registry = registry_;
  a.readConcern = readConcern_;
  a.writeConcern = writeConcern_;
  a.db = name_;
  a.readSelector = readSelector_;
  a.writeSelector = writeSelector_;
  a.readPreference = readPreference_;
  return aggregate(a, opts);
}

// Counts by running an aggregate, so the filter is really applied. Options and pipeline are
// prepared first, and a mistake in them returns before a session is chosen. Skip and limit are
// already stages of the pipeline, so just the remaining options are set on the builder.
base::Result<int64_t> Collection::CountDocuments(const base::Context& ctx,
                                                 const base::reflect::Value& filter,
                                                 CountBuilders opts) const {
  auto folded = callvalues::foldBare(opts);
  if (!folded) return base::Unexpected(folded.error());
  const Encoding enc{bsonOpts_.get(), registry_};
  auto pipeline = countDocumentsAggregatePipeline(filter, enc.opts, enc.registry, *folded);
  if (!pipeline) return base::Unexpected(pipeline.error());
  auto r = prepareRead(ctx, *this);
  if (!r) return base::Unexpected(r.error());
  ImplicitSessionGuard end_implicit(r->sess);

  operation::Aggregate op(std::move(*pipeline));
  fillRead(op, *this, *r);
  if (folded->Collation) op.Collation(toDocument(*folded->Collation));
  if (!folded->Comment.IsEmpty()) {
    auto comment = encodeValue(folded->Comment, enc);
    if (!comment) return base::Unexpected(comment.error());
    op.Comment(std::move(*comment));
  }
  if (!folded->Hint.IsEmpty()) {
    auto hint = encodeHint(folded->Hint, enc);
    if (!hint) return base::Unexpected(hint.error());
    op.Hint(std::move(*hint));
  }
  if (auto raw = callvalues::rawData(folded->Internal)) op.RawData(*raw);

  if (base::Error err = op.Execute(ctx)) return base::Unexpected(wrapErrors(err));
  // The pipeline yields one document at most, so the first batch is read directly and no cursor is
  // made. A reply without cursor data is passed on as a missing batch and reported as such.
  const auto& resp = op.ResultCursorResponse();
  return countDocumentsResult(resp ? resp->FirstBatch : std::nullopt);
}

// Sends the count command without a filter, which the server answers from collection metadata;
// that makes it fast but approximate. The session is chosen before the options are folded, so a
// session error is reported ahead of an option error.
base::Result<int64_t> Collection::EstimatedDocumentCount(
    const base::Context& ctx, EstimatedDocumentCountBuilders opts) const {
  auto r = chooseReadSession(ctx, *this);
  if (!r) return base::Unexpected(r.error());
  ImplicitSessionGuard end_implicit(r->sess);
  auto folded = callvalues::foldBare(opts);
  if (!folded) return base::Unexpected(callvalues::foldError(folded.error()));
  // Held back until the options have folded, and needed before fillRead, which copies the retry
  // settings and selector.
  finishReadSteps(*this, *r);

  operation::Count op;
  fillRead(op, *this, *r);
  const Encoding enc{bsonOpts_.get(), registry_};
  if (!folded->Comment.IsEmpty()) {
    auto comment = encodeValue(folded->Comment, enc);
    if (!comment) return base::Unexpected(comment.error());
    op.Comment(std::move(*comment));
  }
  if (auto raw = callvalues::rawData(folded->Internal)) op.RawData(*raw);
  if (base::Error err = op.Execute(ctx)) return base::Unexpected(wrapErrors(err));
  return op.Result().N;
}

// Errors travel inside the returned DistinctResult, so every failure goes through the small helper
// below with no values. The filter is encoded before the session is chosen, and the options are
// folded after it.
DistinctResult Collection::Distinct(const base::Context& ctx, const std::string& field,
                                    const base::reflect::Value& filter,
                                    DistinctBuilders opts) const {
  auto failed = [](base::Error err) { return DistinctResult({}, std::move(err)); };
  const Encoding enc{bsonOpts_.get(), registry_};
  auto encoded = marshal(filter, enc.opts, enc.registry);
  if (!encoded) return failed(encoded.error());
  auto r = prepareRead(ctx, *this);
  if (!r) return failed(r.error());
  // Guards every return below, the successful one too: the values arrive in one reply, so no
  // cursor takes the session over.
  ImplicitSessionGuard end_implicit(r->sess);
  auto folded = callvalues::foldBare(opts);
  if (!folded) return failed(callvalues::foldError(folded.error()));

  operation::Distinct op(field, std::move(*encoded));
  fillRead(op, *this, *r);
  if (folded->Collation) op.Collation(toDocument(*folded->Collation));
  if (!folded->Comment.IsEmpty()) {
    auto comment = encodeValue(folded->Comment, enc);
    if (!comment) return failed(comment.error());
    op.Comment(std::move(*comment));
  }
  if (!folded->Hint.IsEmpty()) {
    auto hint = encodeHint(folded->Hint, enc);
    if (!hint) return failed(hint.error());
    op.Hint(std::move(*hint));
  }
  if (auto raw = callvalues::rawData(folded->Internal)) op.RawData(*raw);
  if (base::Error err = op.Execute(ctx)) return failed(wrapErrors(err));

  const driver::RawValue& values = op.Result().Values;
  // The type is checked before the bytes are passed on, because DistinctResult is given the data
  // without its type.
  if (values.type != bc::TypeArray) {
    return failed(base::Errorf("response field 'values' is type array, but received BSON type %s",
                               std::string(bc::String(values.type))));
  }
  DistinctResult res(values.data, nullptr);
  // Hands over the collection's BSON options and registry, so that decoding the values later
  // follows the same settings as the call.
  res.SetDecoding(bsonOpts_, registry_);
  return res;
}

base::Result<std::unique_ptr<Cursor>> Collection::Find(const base::Context& ctx,
                                                       const base::reflect::Value& filter,
                                                       FindBuilders opts) const {
  auto folded = callvalues::foldBare(opts);
  if (!folded) return base::Unexpected(folded.error());
  // The cursor is returned to the caller and may be read long after this call, so maxTimeMS is
  // left out.
  return find(ctx, *this, filter, true, *folded);
}

SingleResult Collection::FindOne(const base::Context& ctx, const base::reflect::Value& filter,
                                 FindOneBuilders opts) const {
  auto folded = callvalues::foldBare(opts);
  if (!folded) return SingleResult(folded.error());
  // Here maxTimeMS is not held back: the single batch ends the work on the server, so no later
  // fetch would be charged to it.
  auto cur = find(ctx, *this, filter, false, newFindArgsFromFindOneArgs(*folded));
  if (!cur) return SingleResult(wrapErrors(cur.error()));
  // The result takes the cursor over, and with it an implicit session if there was one.
  SingleResult res(ctx, std::move(*cur));
  res.SetDecoding(bsonOpts_, registry_);
  return res;
}

}  // namespace quarro
