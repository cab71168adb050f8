// The collection bulk write: the models grouped into batches of one command kind, each batch run
// as one insert, update or delete command (split further by the engine), the per-batch counts
// merged, and upserted ids and write errors mapped back to the models' positions in the caller's
// list.
//
// The indexes a reply reports are positions within the batch. One that is negative, not within
// the batch or out of order is never used to index the batch: the batch fails with a
// malformed-reply error that wraps the server's write failure.

#include "base/format.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/objectid.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/operation/delete.h"
#include "quarro-driver/quarro/call_session.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/marshal.h"
#include "quarro-driver/quarro/option_value.h"
#include "quarro-driver/quarro/write_ops.h"
#include "quarro-driver/quarro/write_statements.h"
#include "quarro-driver/quarro/write_steps.h"

namespace quarro {

namespace {

using ModelPtr = std::shared_ptr<const WriteModel>;

// The numeric values matter: createBatches uses them as indexes into its unordered batches, so
// they also set the order in which those batches are sent. Values have to stay contiguous from 0.
enum class writeCommandKind : uint8_t {
  insertCommand = 0,
  updateOneCommand = 1,  // update-one and replace-one models
  updateManyCommand = 2,
  deleteOneCommand = 3,
  deleteManyCommand = 4,
};
// Must equal the number of writeCommandKind values. If it were smaller, createBatches would index
// past the end of its vector for the highest kinds.
constexpr size_t kNumKinds = 5;

// Tests the dynamic type one kind at a time, and whatever matches none of the casts counts as a
// delete-many. A new model type therefore needs its own test here, or it would be run as a multi
// delete. The reference must come from a non-null pointer, which Collection::BulkWrite checks
// before any batch is made.
writeCommandKind kindOf(const WriteModel& m) {
  if (dynamic_cast<const InsertOneModel*>(&m) != nullptr) return writeCommandKind::insertCommand;
  if (dynamic_cast<const UpdateOneModel*>(&m) != nullptr ||
      dynamic_cast<const ReplaceOneModel*>(&m) != nullptr) {
    return writeCommandKind::updateOneCommand;
  }
  if (dynamic_cast<const UpdateManyModel*>(&m) != nullptr) {
    return writeCommandKind::updateManyCommand;
  }
  if (dynamic_cast<const DeleteOneModel*>(&m) != nullptr) return writeCommandKind::deleteOneCommand;
  return writeCommandKind::deleteManyCommand;
}

// Multi updates and multi deletes are excluded because one such statement can touch many
// documents, which retryable writes don't cover. Keeping them in kinds of their own lets the
// single-document batches stay retryable.
bool retryable(writeCommandKind k) {
  return k != writeCommandKind::updateManyCommand && k != writeCommandKind::deleteManyCommand;
}

// models and indexes run in parallel: indexes[j] is the caller's position of models[j]. Both must
// be appended together, since runBatch uses one reply index to read both.
struct bulkWriteBatch {
  std::vector<ModelPtr> models;
  bool canRetry = true;
  std::vector<int64_t> indexes;  // each model's position in the caller's list
};

// Starts a new batch whenever the kind differs from the model before, so the caller's order is
// kept and a kind can come back later. Insert, insert, update-one, replace-one, insert gives three
// batches with indexes {0, 1}, {2, 3} and {4}.
std::vector<bulkWriteBatch> createOrderedBatches(const Collection::WriteModels& models) {
  std::vector<bulkWriteBatch> batches;
  std::optional<writeCommandKind> previous;
  for (size_t i = 0; i < models.size(); ++i) {
    const writeCommandKind kind = kindOf(*models[i]);
    // previous is empty for the first model, which forces a batch to exist before batches.back()
    // is used below.
    if (!previous || *previous != kind) {
      batches.push_back(bulkWriteBatch{{}, retryable(kind), {}});
      previous = kind;
    } else if (!retryable(kind)) {
      batches.back().canRetry = false;
    }
    batches.back().models.push_back(models[i]);
    batches.back().indexes.push_back(static_cast<int64_t>(i));
  }
  return batches;
}

// Unordered models are regrouped by kind regardless of their neighbours, which gives at most one
// non-empty batch per kind. With a delete-many at 0 and inserts at 1 and 3, batch 0 gets indexes
// {1, 3} and batch 4 gets {0}.
std::vector<bulkWriteBatch> createBatches(const Collection::WriteModels& models, bool ordered) {
  if (ordered) return createOrderedBatches(models);
  // One slot per kind exists even if no model falls into it; execute skips the empty ones.
  std::vector<bulkWriteBatch> batches(kNumKinds);
  for (size_t k = 0; k < kNumKinds; ++k) {
    batches[k].canRetry = retryable(static_cast<writeCommandKind>(k));
  }
  for (size_t i = 0; i < models.size(); ++i) {
    bulkWriteBatch& b = batches[static_cast<size_t>(kindOf(*models[i]))];
    b.models.push_back(models[i]);
    b.indexes.push_back(static_cast<int64_t>(i));
  }
  return batches;
}

// What one batch gives: its counts, its part of the exception, and an error for failures other
// than write errors.
struct batchOutcome {
  // UpsertedIDs in here is already keyed by the caller's positions, so execute can merge batches
  // without translating keys again.
  BulkWriteResult result;
  std::optional<WriteConcernError> writeConcernError;
  std::vector<BulkWriteError> writeErrors;
  std::vector<std::string> labels;
  base::Error err;
};

// Carries one bulk write from options to result. The collection, the steps and the model list are
// referred to, not owned, so they must outlive the object. The batches run one after another and
// share cmd_err_, so one object can't serve two calls at once.
class bulkWrite {
 public:
  bulkWrite(const Collection& coll, const WriteSteps& steps) : coll_(coll), steps_(steps) {}

  options::AnyValue comment;
  std::optional<bool> ordered;
  std::optional<bool> bypassDocumentValidation;
  // Must be set before execute, which dereferences it without a check.
  const Collection::WriteModels* models = nullptr;
  options::AnyValue let;
  std::optional<bool> rawData;
  std::shared_ptr<const bson::D> additionalCmd;
  // Filled by execute and meaningful even when execute returns an error, since counts are added
  // batch by batch.
  BulkWriteResult result;

  base::Error execute(const base::Context& ctx);

 private:
  batchOutcome runBatch(const base::Context& ctx, const bulkWriteBatch& batch);
  base::Result<int64_t> runInsert(const base::Context& ctx, const bulkWriteBatch& batch);
  base::Result<updateResult> runUpdate(const base::Context& ctx, const bulkWriteBatch& batch);
  base::Result<int64_t> runDelete(const base::Context& ctx, const bulkWriteBatch& batch);

  // Built anew for each batch because the retry mode depends on the batch's canRetry as well as on
  // the collection.
  operation::Common common(const bulkWriteBatch& batch) const {
    return writeCommon(coll_, steps_, retryMode(coll_, batch.canRetry));
  }

  const Collection& coll_;
  const WriteSteps& steps_;
  // The error of the runner's command, kept for runBatch: write errors and write concern errors
  // come back inside it beside the counts read so far.
  base::Error cmd_err_;
};

// A failed runner keeps what the replies counted; its error goes to runBatch through cmd_err_.
base::Result<int64_t> bulkWrite::runInsert(const base::Context& ctx, const bulkWriteBatch& batch) {
  insertOp op;
  op.storage.reserve(batch.models.size());
  for (const ModelPtr& m : batch.models) {
    // The static_cast relies on runBatch picking the runner by kind: each model in an insert batch
    // has passed kindOf's InsertOneModel test.
    const auto& model = static_cast<const InsertOneModel&>(*m);
    auto v = optionValue(model.Document);
    // A return from inside this loop happens before Execute, so one document that can't be encoded
    // keeps the whole batch from being sent.
    if (!v) return base::Unexpected(v.error());
    auto doc = marshal(*v, coll_.bsonOpts().get(), coll_.registry());
    if (!doc) return base::Unexpected(doc.error());
    auto ensured =
        ensureID(std::move(*doc), bson::NilObjectID, coll_.bsonOpts().get(), coll_.registry());
    if (!ensured) return base::Unexpected(ensured.error());
    op.storage.push_back(std::move(ensured->doc));
  }
  // Filled after the loop, once storage has its final contents. The entries are in batch order,
  // which is what lets a write error's index be looked up in batch.models.
  op.documents.assign(op.storage.begin(), op.storage.end());
  auto c = encodeComment(comment, coll_);
  if (!c) return base::Unexpected(c.error());
  op.comment = std::move(*c);
  op.collection = coll_.Name();
  op.common = common(batch);
  op.ordered = ordered;
  // An explicit false is treated like an unset option: the field is touched only for true.
  if (bypassDocumentValidation.value_or(false)) op.bypassDocumentValidation = true;
  op.rawData = rawData;
  op.additionalCmd = additionalCmd;
  cmd_err_ = op.Execute(ctx);
  // Returned whether or not Execute failed. A base::Unexpected from this method therefore means
  // the command was never run, while a failed command shows up in cmd_err_.
  return op.result.N;
}

base::Result<updateResult> bulkWrite::runUpdate(const base::Context& ctx,
                                                const bulkWriteBatch& batch) {
  updateOp op;
  bool has_hint = false;
  bool has_array_filters = false;
  for (const ModelPtr& m : batch.models) {
    updateDoc doc;
    // These point into the model, which the batch's shared_ptr keeps alive. Each branch below sets
    // filter, update and hint; sort stays null for an update-many, which has no sort.
    const options::AnyValue* filter = nullptr;
    const options::AnyValue* update = nullptr;
    const options::AnyValue* hint = nullptr;
    const options::AnyValue* sort = nullptr;
    if (const auto* one = dynamic_cast<const UpdateOneModel*>(m.get())) {
      filter = &one->Filter, update = &one->Update, hint = &one->Hint, sort = &one->Sort;
      // Tells a list that was set from one that was not: a list that is set but empty still gives
      // a non-null pointer, so it is encoded and sent as an empty array.
      doc.arrayFilters = one->ArrayFilters ? &*one->ArrayFilters : nullptr;
      doc.collation = one->Collation;
      doc.upsert = one->Upsert;
      doc.checkDollarKey = true;
    } else if (const auto* many = dynamic_cast<const UpdateManyModel*>(m.get())) {
      filter = &many->Filter, update = &many->Update, hint = &many->Hint;
      doc.arrayFilters = many->ArrayFilters ? &*many->ArrayFilters : nullptr;
      doc.collation = many->Collation;
      doc.upsert = many->Upsert;
      doc.multi = true;
      doc.checkDollarKey = true;
    } else {
      // A replacement is a whole document and not a set of update operators, so checkDollarKey is
      // left at its default. It has no array filters either.
      const auto& repl = static_cast<const ReplaceOneModel&>(*m);
      filter = &repl.Filter, update = &repl.Replacement, hint = &repl.Hint, sort = &repl.Sort;
      doc.collation = repl.Collation;
      doc.upsert = repl.Upsert;
    }
    // Unwraps the model's values into the statement under one error path, so a value that can't be
    // converted ends the batch before anything is sent.
    for (auto [from, to] : {std::pair{filter, &doc.filter}, std::pair{update, &doc.update},
                            std::pair{hint, &doc.hint}, std::pair{sort, &doc.sort}}) {
      if (from == nullptr) continue;
      auto v = optionValue(*from);
      if (!v) return base::Unexpected(v.error());
      *to = *v;
    }
    // These two flags describe the whole command: a single model with a hint or array filters sets
    // them, even if the other statements have none.
    has_hint = has_hint || !hint->IsEmpty();
    has_array_filters = has_array_filters || doc.arrayFilters != nullptr;
    auto statement = doc.marshal(coll_.bsonOpts().get(), coll_.registry());
    if (!statement) return base::Unexpected(statement.error());
    op.updates.push_back(std::move(*statement));
  }
  auto c = encodeComment(comment, coll_);
  if (!c) return base::Unexpected(c.error());
  op.comment = std::move(*c);
  auto l = encodeLet(let, coll_);
  if (!l) return base::Unexpected(l.error());
  op.let = std::move(*l);
  op.collection = coll_.Name();
  op.common = common(batch);
  op.ordered = ordered;
  op.hint = has_hint;
  op.arrayFilters = has_array_filters;
  if (bypassDocumentValidation.value_or(false)) op.bypassDocumentValidation = true;
  op.rawData = rawData;
  op.additionalCmd = additionalCmd;
  cmd_err_ = op.Execute(ctx);
  // op.result is a member of a local, so a plain return would copy it; the move hands over the
  // upserted ids.
  return std::move(op.result);
}

base::Result<int64_t> bulkWrite::runDelete(const base::Context& ctx, const bulkWriteBatch& batch) {
  std::vector<std::vector<uint8_t>> statements;
  statements.reserve(batch.models.size());
  bool has_hint = false;
  for (const ModelPtr& m : batch.models) {
    const options::AnyValue* filter = nullptr;
    const options::AnyValue* hint = nullptr;
    const options::Collation* collation = nullptr;
    // The one thing besides the model type that separates the two delete kinds: it tells
    // createDeleteDoc whether the statement is for a single document.
    bool one = false;
    if (const auto* d1 = dynamic_cast<const DeleteOneModel*>(m.get())) {
      filter = &d1->Filter, hint = &d1->Hint, collation = d1->Collation.get(), one = true;
    } else {
      const auto& dn = static_cast<const DeleteManyModel&>(*m);
      filter = &dn.Filter, hint = &dn.Hint, collation = dn.Collation.get();
    }
    auto f = optionValue(*filter);
    if (!f) return base::Unexpected(f.error());
    auto h = optionValue(*hint);
    if (!h) return base::Unexpected(h.error());
    has_hint = has_hint || !hint->IsEmpty();
    auto statement =
        createDeleteDoc(*f, collation, *h, one, coll_.bsonOpts().get(), coll_.registry());
    if (!statement) return base::Unexpected(statement.error());
    statements.push_back(std::move(*statement));
  }
  // The operation takes ownership of the finished statements, so it is created after the loop,
  // when no model can fail to encode any more.
  operation::Delete op(std::move(statements));
  fillDelete(op, coll_, common(batch));
  auto c = encodeComment(comment, coll_);
  if (!c) return base::Unexpected(c.error());
  // A comment with the zero Type is left off the command, as is an empty let below.
  if (c->type != bsoncore::Type{}) op.Comment(std::move(*c));
  auto l = encodeLet(let, coll_);
  if (!l) return base::Unexpected(l.error());
  if (!l->empty()) op.Let(std::move(*l));
  // Passed on only if the caller chose a value. execute applies its own default of true to the
  // batching, separately from this.
  if (ordered) op.Ordered(*ordered);
  op.Hint(has_hint);
  if (rawData) op.RawData(*rawData);
  cmd_err_ = op.Execute(ctx);
  return op.Result().N;
}

// Runs one batch and turns its reply into the caller's terms. Three endings are possible: an
// encoding error or a plain command error in err with zero counts, a malformed reply, or counts
// with any write errors and write concern error beside them. The batch must not be empty.
batchOutcome bulkWrite::runBatch(const base::Context& ctx, const bulkWriteBatch& batch) {
  batchOutcome out;
  // Clears the previous batch's error, so a runner that returns before its command leaves none
  // behind.
  cmd_err_ = nullptr;
  // The first model stands for the batch, because createBatches never mixes kinds in one.
  const writeCommandKind kind = kindOf(*batch.models.front());
  std::vector<upsert> upserted;
  base::Error encode_err;
  switch (kind) {
    case writeCommandKind::insertCommand:
      if (auto n = runInsert(ctx, batch)) {
        out.result.InsertedCount = *n;
      } else {
        encode_err = n.error();
      }
      break;
    case writeCommandKind::deleteOneCommand:
    case writeCommandKind::deleteManyCommand:
      if (auto n = runDelete(ctx, batch)) {
        out.result.DeletedCount = *n;
      } else {
        encode_err = n.error();
      }
      break;
    // Covers both update kinds; runUpdate tells the model types apart itself.
    default:
      if (auto r = runUpdate(ctx, batch)) {
        out.result.MatchedCount = r->N;
        out.result.ModifiedCount = r->NModified;
        out.result.UpsertedCount = static_cast<int64_t>(r->Upserted.size());
        upserted = std::move(r->Upserted);
      } else {
        encode_err = r.error();
      }
      break;
  }
  if (encode_err) {
    out.result = BulkWriteResult{};
    out.err = encode_err;
    return out;
  }
  const auto* wce = base::As<driver::WriteCommandError>(cmd_err_);
  // Only a WriteCommandError carries write errors and counts worth keeping. Any other error,
  // ErrUnacknowledgedWrite included, goes to execute with the counts set back to zero.
  if (cmd_err_ && wce == nullptr) {
    out.result = BulkWriteResult{};
    out.err = cmd_err_;
    return out;
  }

  const auto size = static_cast<int64_t>(batch.models.size());
  // Returns a fresh outcome, so the counts, ids and write errors gathered so far from the unusable
  // reply are dropped.
  auto malformed = [&](const std::string& why) {
    batchOutcome bad;
    bad.err = malformedReply(why, processWriteError(cmd_err_).err);
    return bad;
  };
  // Starting at -1 lets index 0 pass as the first one.
  int64_t previous = -1;
  for (const upsert& u : upserted) {
    if (std::string why = checkReplyIndex("upserted", u.Index, previous, size); !why.empty()) {
      return malformed(why);
    }
    previous = u.Index;
    // The key is the caller's position. For an upsert that follows three inserts, batch.indexes is
    // {3}, so the reply's index 0 is stored under 3.
    out.result.UpsertedIDs[batch.indexes[static_cast<size_t>(u.Index)]] = u.ID;
  }
  if (wce == nullptr) return out;

  // Write errors are a separate list with an order of their own, so the check starts over.
  previous = -1;
  for (const driver::WriteError& e : wce->write_errors.errors) {
    if (std::string why = checkReplyIndex("write error", e.index, previous, size); !why.empty()) {
      return malformed(why);
    }
    previous = e.index;
    BulkWriteError bwe;
    // Index and request are both translated from the same reply index. With batch.indexes {1, 3},
    // a reply index of 0 names caller position 1 and carries batch.models[0].
    bwe.write_error.index = batch.indexes[static_cast<size_t>(e.index)];
    bwe.write_error.code = e.code;
    bwe.write_error.message = e.message;
    bwe.write_error.details = e.details;
    bwe.write_error.raw = e.raw;
    bwe.request = batch.models[static_cast<size_t>(e.index)];
    out.writeErrors.push_back(std::move(bwe));
  }
  if (wce->write_concern_error) {
    out.writeConcernError = publicWriteConcernError(*wce->write_concern_error);
  }
  out.labels = wce->labels;
  return out;
}

// Runs the batches in turn and merges their outcomes. An ordered write returns at the first
// failure; an unordered one runs every batch, then a command or encoding error takes precedence
// over the collected write errors.
base::Error bulkWrite::execute(const base::Context& ctx) {
  const bool is_ordered = ordered.value_or(true);
  const std::vector<bulkWriteBatch> batches = createBatches(*models, is_ordered);
  result = BulkWriteResult{};
  auto exception = std::make_shared<BulkWriteException>();
  auto exception_error = [&]() -> base::Error {
    // Labels alone don't make an exception: without a write error or a write concern error the
    // write counts as successful.
    if (exception->write_errors.empty() && !exception->write_concern_error) return nullptr;
    return base::Error(exception);
  };

  base::Error last_err;
  for (const bulkWriteBatch& batch : batches) {
    if (batch.models.empty()) continue;
    batchOutcome out = runBatch(ctx, batch);
    const bool write_failed = !out.writeErrors.empty() || out.writeConcernError.has_value();
    // Merged before the failure check, so an ordered write that stops here still reports what the
    // failing batch did.
    result.InsertedCount += out.result.InsertedCount;
    result.MatchedCount += out.result.MatchedCount;
    result.ModifiedCount += out.result.ModifiedCount;
    result.DeletedCount += out.result.DeletedCount;
    result.UpsertedCount += out.result.UpsertedCount;
    for (auto& [index, id] : out.result.UpsertedIDs) result.UpsertedIDs[index] = std::move(id);
    // There is room for one write concern error, so a later batch's replaces an earlier one, while
    // write errors and labels accumulate.
    if (out.writeConcernError) exception->write_concern_error = std::move(out.writeConcernError);
    exception->labels.insert(exception->labels.end(), out.labels.begin(), out.labels.end());
    for (BulkWriteError& e : out.writeErrors) exception->write_errors.push_back(std::move(e));
    // ErrUnacknowledgedWrite only says that no reply was awaited, so it must not stop an ordered
    // write. It still goes into last_err, from which the acknowledged flag is worked out below.
    const bool failed =
        (out.err && !base::Is(out.err, driver::ErrUnacknowledgedWrite)) || write_failed;
    if (is_ordered && failed) {
      if (out.err) return out.err;
      return exception_error();
    }
    if (out.err) last_err = out.err;
  }
  // The matched count from the replies includes upserted documents. One upsert that matched
  // nothing arrives as matched 1 and upserted 1, and is reported as matched 0.
  result.MatchedCount -= result.UpsertedCount;
  WriteOutcome outcome = processWriteError(last_err);
  if (outcome.err) return outcome.err;
  result.Acknowledged = isAcknowledged(outcome.mode);
  return exception_error();
}

}  // namespace

WriteReturn<BulkWriteResult> Collection::BulkWrite(const base::Context& ctx,
                                                   const WriteModels& models,
                                                   BulkWriteBuilders opts) const {
  // Checked before a session is chosen, so an empty list costs nothing.
  if (models.empty()) {
    return {std::nullopt, base::Errorf("invalid models: %w", ErrEmptySlice)};
  }
  auto chosen = chooseSession(ctx, *client_);
  if (!chosen) return {std::nullopt, chosen.error()};
  // Its scope covers each return below, including the ones for a null model or bad options.
  ImplicitSessionGuard end_session(*chosen);
  const WriteSteps steps = prepareWrite(*this, chosen->session);

  // The whole list is checked before the first batch runs, because kindOf dereferences each model
  // and an earlier batch could otherwise be sent before a null one is found.
  for (size_t i = 0; i < models.size(); ++i) {
    if (!models[i]) {
      return {std::nullopt, base::Errorf("invalid model at index %d: %w", i, ErrNilDocument)};
    }
  }
  const options::BulkWriteOptionsBuilder first = options::BulkWrite();
  // Holds pointers only, with the defaults ahead of the caller's builders; first and the builders
  // must live until the fold is done.
  std::vector<const options::Lister<options::BulkWriteOptions>*> all{&first};
  all.insert(all.end(), opts.begin(), opts.end());
  auto folded = options::NewOptions<options::BulkWriteOptions>(
      std::span<const options::Lister<options::BulkWriteOptions>* const>(all));
  if (!folded) return {std::nullopt, folded.error()};

  bulkWrite bw(*this, steps);
  bw.comment = folded->Comment;
  bw.ordered = folded->Ordered;
  bw.bypassDocumentValidation = folded->BypassDocumentValidation;
  bw.let = folded->Let;
  bw.models = &models;
  bw.rawData = internalRawData(folded->Internal);
  bw.additionalCmd = internalAddCommandFields(folded->Internal);
  // A statement of its own, so that execute has finished filling bw.result before it is moved out.
  // The result goes back even with an error, unlike the argument errors above, which return none.
  base::Error err = wrapErrors(bw.execute(ctx));
  return {std::move(bw.result), std::move(err)};
}

}  // namespace quarro
