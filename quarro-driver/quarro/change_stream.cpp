/*
 * Opens a $changeStream aggregate, hands out its events one at a time and reopens it after
 * resumable errors. The Watch calls fill a config for newChangeStream, which turns the options
 * into an aggregate, cursor options and a pipeline, then calls executeOperation. next serves
 * events from batch_; loopNext refills it from the cursor or, on a resumable error, runs
 * executeOperation again with options rewritten by replaceOptions. Two members steer this: err_,
 * which stops iteration once set, and resumeToken_, which must follow each event handed out so
 * that a reopened stream continues after it.
 */
#include "quarro-driver/quarro/change_stream.h"

#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/reflect/any.h"
#include "base/reflect/describe.h"
#include "base/reflect/value.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/operation/aggregate.h"
#include "quarro-driver/driver/session/session.h"
#include "quarro-driver/internal/csot/csot.h"
#include "quarro-driver/internal/driverutil/compare.h"
#include "quarro-driver/internal/quarroutil/timeout.h"
#include "quarro-driver/internal/serverselector/readpref.h"
#include "quarro-driver/internal/serverselector/serverselector.h"
#include "quarro-driver/quarro/change_stream_deployment.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-driver/quarro/decoder.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/marshal.h"
#include "quarro-driver/quarro/options/change_stream_options.h"
#include "quarro-driver/quarro/selector.h"
#include "quarro-driver/quarro/session.h"

namespace quarro {

namespace bc = bsoncore;

namespace {

// Server codes that ended a stream on servers too old to label resumable errors themselves.
constexpr std::array<int32_t, 17> resumableChangeStreamErrors = {
    6, 7, 89, 91, 189, 262, 9001, 10107, 11600, 11602, 13435, 13436, 63, 150, 13388, 234, 133};
constexpr int32_t errorCursorNotFound = 43;
// When the connection's version range includes 9, isResumableError goes by the server's label;
// otherwise, or with no version known, by the code list.
constexpr int32_t minResumableLabelWireVersion = 9;
constexpr const char* networkErrorLabel = "NetworkError";
constexpr const char* resumableErrorLabel = "ResumableChangeStreamError";

// A handle on what a dynamic option value holds, for the encoders. Option values arrive as the
// document and scalar types callers pass (or a described record wrapped in reflect::Any); any
// other held type cannot be reached without its description and is refused.
base::Result<base::reflect::Value> changeStreamOptionValue(const options::AnyValue& v) {
  using base::reflect::Value;
  if (v.IsEmpty()) return Value();
  if (const auto* x = v.As<bson::Raw>()) return Value::OfConst(*x);
  if (const auto* x = v.As<bson::D>()) return Value::OfConst(*x);
  if (const auto* x = v.As<bson::M>()) return Value::OfConst(*x);
  if (const auto* x = v.As<std::vector<uint8_t>>()) return Value::OfConst(*x);
  if (const auto* x = v.As<std::string>()) return Value::OfConst(*x);
  if (const auto* x = v.As<bool>()) return Value::OfConst(*x);
  if (const auto* x = v.As<int32_t>()) return Value::OfConst(*x);
  if (const auto* x = v.As<int64_t>()) return Value::OfConst(*x);
  if (const auto* x = v.As<double>()) return Value::OfConst(*x);
  if (const auto* x = v.As<base::reflect::Any>()) return x->value();
  return base::Unexpected(base::Errorf("cannot encode an option value of type %s", v.TypeName()));
}

// Tells a batch with events from one without by length alone, with no parsing: an empty array
// takes 4 + 1 = 5 bytes and an element adds more. A missing batch of 0 bytes counts as empty too.
bool batchHasEvents(std::span<const uint8_t> batch) {
  // An empty array is its 4-byte length and the closing zero.
  return batch.size() > 5;
}

}  // namespace

// The deployment of one run.

base::Result<std::shared_ptr<qnet::Connection>> changeStreamDeployment::Connection(
    const base::Context& ctx) {
  // Reuses one connection for the run. A missing or closed one triggers reset, which selects a
  // server anew and so may change the server and the stream's wireVersion_.
  if (conn && !conn->Closed()) return conn;
  if (base::Error err = reset(ctx)) return base::Unexpected(err);
  return conn;
}

const driver::RTTMonitor& changeStreamDeployment::RTTMonitor() const {
  return server ? server->RTTMonitor() : driver::ZeroRTT();
}

driver::ProcessErrorResult changeStreamDeployment::ProcessError(const base::Error& err,
                                                                qnet::Describer* c) {
  // The cast gives null both before a server is selected and for a server that does not process
  // errors; NoChange is the answer then.
  if (auto* p = dynamic_cast<driver::ErrorProcessor*>(server.get())) return p->ProcessError(err, c);
  return driver::ProcessErrorResult::NoChange;
}

// Opening.

ChangeStream::ChangeStream() = default;
ChangeStream::~ChangeStream() = default;

// Steps that read stored members come after those that fill them: buildPipelineSlice reads
// options_ and pipelineOptions_, and executeOperation needs aggregate_, selector_, sess_ and
// cursorOptions_. Keep that order when adding a step.
base::Result<std::unique_ptr<ChangeStream>> newChangeStream(const base::Context& ctx_in,
                                                            const base::reflect::Value& pipeline,
                                                            const ChangeStreamBuilders& opts,
                                                            changeStreamConfig config) {
  const base::Context ctx = ctx_in;
  const std::shared_ptr<Client>& client = config.client;

  driver::CursorOptions co;
  co.CommandMonitor = client->monitor();
  co.Crypt = client->crypt();
  co.ServerAPI = client->serverAPI();
  co.MaxAdaptiveRetries = client->retryReads() ? client->adaptiveRetries() : 0;
  co.EnableOverloadRetargeting = client->enableOverloadRetargeting();

  auto folded = options::NewOptions<options::ChangeStreamOptions>(
      std::span<const options::Lister<options::ChangeStreamOptions>* const>(opts));
  if (!folded) return base::Unexpected(folded.error());

  std::shared_ptr<const readpref::ReadPref> rp =
      config.readPreference ? config.readPreference : readpref::Primary();
  // The stream keeps this selector and reset passes it to each selection, so a resumed stream
  // follows the same read preference and latency window.
  SelectorPtr selector = std::make_shared<const serverselector::Composite>(std::vector<SelectorPtr>{
      std::make_shared<const serverselector::ReadPref>(rp),
      std::make_shared<const serverselector::Latency>(client->localThreshold())});

  std::unique_ptr<ChangeStream> cs(new ChangeStream());
  cs->client_ = client;
  cs->bsonOpts_ = config.bsonOpts;
  cs->registry_ = config.registry;
  cs->streamType_ = config.streamType;
  cs->options_ = std::make_unique<options::ChangeStreamOptions>(std::move(*folded));
  cs->selector_ = selector;

  if (std::shared_ptr<Session> s = SessionFromContext(ctx)) {
    cs->sess_ = s->clientSession();
  } else if (client->sessionPool() != nullptr) {
    cs->sess_ = session::NewImplicitClientSession(client->sessionPool(), client->id());
    cs->implicitSession_ = true;
  }
  if (cs->sess_ && cs->sess_->ClientID != client->id()) {
    cs->endImplicitSession();
    return base::Unexpected(ErrWrongClient);
  }
  // From here on a failure ends an implicit session before it is returned.
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<ChangeStream>> {
    cs->endImplicitSession();
    return base::Unexpected(std::move(err));
  };

  cs->aggregate_ = std::make_unique<operation::Aggregate>();
  operation::Aggregate& agg = *cs->aggregate_;
  // Retries are switched off because executeOperation has its own loop, which selects a server
  // again between attempts. The client's deployment set here is replaced there by the one made for
  // the run.
  agg.ReadPreference(rp)
      .ReadConcern(config.readConcern)
      .Deployment(client->deployment())
      .ClusterClock(client->clock())
      .CommandMonitor(client->monitor())
      .Session(cs->sess_)
      .ServerSelector(selector)
      .Retry(driver::RetryMode::RetryNone)
      .MaxAdaptiveRetries(co.MaxAdaptiveRetries)
      .EnableOverloadRetargeting(co.EnableOverloadRetargeting)
      .ServerAPI(client->serverAPI())
      .Crypt(config.crypt)
      .Timeout(client->timeout())
      .Authenticator(client->authenticator());

  const options::ChangeStreamOptions& o = *cs->options_;
  if (o.Collation) agg.Collation(toDocument(*o.Collation));
  if (!o.Comment.IsEmpty()) {
    auto handle = changeStreamOptionValue(o.Comment);
    if (!handle) return fail(handle.error());
    auto comment = marshalValue(*handle, cs->bsonOpts_.get(), cs->registry_);
    if (!comment) return fail(comment.error());
    driver::RawValue raw{comment->Type(), {comment->bytes().begin(), comment->bytes().end()}};
    // The comment goes to the aggregate and to the cursor options, so the cursor has it as well.
    // The move must come second.
    agg.Comment(raw);
    co.Comment = std::move(raw);
  }
  if (o.BatchSize) {
    agg.BatchSize(*o.BatchSize);
    co.BatchSize = *o.BatchSize;
  }
  if (o.MaxAwaitTime) co.SetMaxAwaitTime(*o.MaxAwaitTime);
  auto encodeMap = [&](const bson::M& m, std::map<std::string, driver::RawValue>& out) {
    for (const auto& [key, value] : m) {
      auto v = marshalValue(base::reflect::Value::OfConst(value), nullptr, cs->registry_);
      if (!v) return v.error();
      out[key] = driver::RawValue{v->Type(), {v->bytes().begin(), v->bytes().end()}};
    }
    return base::Error();
  };
  // These become fields of the aggregate command itself, while CustomPipeline below ends up inside
  // the $changeStream stage.
  if (o.Custom) {
    std::map<std::string, driver::RawValue> custom;
    if (base::Error err = encodeMap(*o.Custom, custom)) {
      cs->err_ = err;
      return fail(err);
    }
    agg.CustomOptions(std::move(custom));
  }
  if (o.CustomPipeline) {
    if (base::Error err = encodeMap(*o.CustomPipeline, cs->pipelineOptions_)) {
      cs->err_ = err;
      return fail(err);
    }
  }
  cs->cursorOptions_ = std::move(co);

  // Database and client streams name no collection. The client stream runs on "admin" and is
  // widened to the whole cluster by allChangesForCluster in createPipelineOptionsDoc.
  switch (config.streamType) {
    case StreamType::CollectionStream:
      agg.Collection(config.collectionName).Database(config.databaseName);
      break;
    case StreamType::DatabaseStream:
      agg.Database(config.databaseName);
      break;
    case StreamType::ClientStream:
      agg.Database("admin");
      break;
    default:
      return fail(base::Errorf("must supply a valid StreamType in config, instead of %v",
                               static_cast<unsigned>(config.streamType)));
  }

  // StartAfter wins when both are set. Seeding resumeToken_ lets a stream that fails before its
  // first event resume from the caller's token.
  const options::AnyValue& first = !o.StartAfter.IsEmpty() ? o.StartAfter : o.ResumeAfter;
  if (!first.IsEmpty()) {
    auto handle = changeStreamOptionValue(first);
    if (!handle) return fail(handle.error());
    auto token = marshal(*handle, nullptr, nullptr);
    if (!token) return fail(token.error());
    cs->resumeToken_ = bson::Raw(bson::SharedBytes(std::move(*token)));
  }

  if (base::Error err = cs->buildPipelineSlice(pipeline)) return fail(err);
  agg.Pipeline(cs->pipelineToBSON());

  if (base::Error err = cs->executeOperation(ctx, false)) return fail(err);
  return cs;
}

// Fills pipelineSlice_ with the $changeStream stage at index 0 and the caller's stages behind it,
// so 2 caller stages give 3 entries. The server wants $changeStream first, and executeOperation
// relies on that slot when it swaps in a new stage.
base::Error ChangeStream::buildPipelineSlice(const base::reflect::Value& pipeline) {
  const base::reflect::Kind kind = pipeline.kind();
  if (kind != base::reflect::Kind::kSlice && kind != base::reflect::Kind::kArray) {
    // The text names no kind: whatever was given, the message is the same.
    return base::New(
        "can only marshal slices and arrays into aggregation pipelines, but got invalid");
  }
  const size_t n = pipeline.Len();
  pipelineSlice_.clear();
  pipelineSlice_.reserve(n + 1);
  auto spec = createPipelineOptionsDoc();
  if (!spec) return spec.error();
  std::vector<uint8_t> stage0;
  const int32_t at = bc::AppendDocumentStart(stage0);
  bc::AppendDocumentElement(stage0, "$changeStream", *spec);
  if (base::Error err = bc::AppendDocumentEnd(stage0, at)) return err;
  pipelineSlice_.push_back(std::move(stage0));
  for (size_t i = 0; i < n; ++i) {
    auto stage = marshal(pipeline.Index(i), bsonOpts_.get(), registry_);
    if (!stage) return stage.error();
    pipelineSlice_.push_back(std::move(*stage));
  }
  return nullptr;
}

// The $changeStream document: each field only when its option calls for it, in this order.
base::Result<std::vector<uint8_t>> ChangeStream::createPipelineOptionsDoc() const {
  const options::ChangeStreamOptions& o = *options_;
  std::vector<uint8_t> doc;
  const int32_t at = bc::AppendDocumentStart(doc);
  if (streamType_ == StreamType::ClientStream) {
    bc::AppendBooleanElement(doc, "allChangesForCluster", true);
  }
  // The default is left out, so an unset option and an explicit default send the same document.
  if (o.FullDocument && *o.FullDocument != options::kFullDocumentDefault) {
    bc::AppendStringElement(doc, "fullDocument", *o.FullDocument);
  }
  if (o.FullDocumentBeforeChange) {
    bc::AppendStringElement(doc, "fullDocumentBeforeChange", *o.FullDocumentBeforeChange);
  }
  auto appendToken = [&](std::string_view key, const options::AnyValue& v) -> base::Error {
    auto handle = changeStreamOptionValue(v);
    if (!handle) return handle.error();
    auto encoded = marshal(*handle, bsonOpts_.get(), registry_);
    if (!encoded) return encoded.error();
    bc::AppendDocumentElement(doc, key, *encoded);
    return nullptr;
  };
  // On a resume, replaceOptions has left at most one of resumeAfter, startAfter and
  // startAtOperationTime set, so the document carries a single start point. On the first run the
  // caller's options are written as given.
  if (!o.ResumeAfter.IsEmpty()) {
    if (base::Error err = appendToken("resumeAfter", o.ResumeAfter)) return base::Unexpected(err);
  }
  if (o.ShowExpandedEvents)
    bc::AppendBooleanElement(doc, "showExpandedEvents", *o.ShowExpandedEvents);
  if (!o.StartAfter.IsEmpty()) {
    if (base::Error err = appendToken("startAfter", o.StartAfter)) return base::Unexpected(err);
  }
  if (o.StartAtOperationTime) {
    bc::AppendTimestampElement(doc, "startAtOperationTime", o.StartAtOperationTime->T,
                               o.StartAtOperationTime->I);
  }
  for (const auto& [key, value] : pipelineOptions_) {
    bc::AppendValueElement(doc, key, bc::Value{value.type, value.data});
  }
  if (base::Error err = bc::AppendDocumentEnd(doc, at)) return base::Unexpected(err);
  return doc;
}

std::vector<uint8_t> ChangeStream::pipelineToBSON() const {
  std::vector<uint8_t> arr;
  const int32_t at = bc::AppendArrayStart(arr);
  for (size_t i = 0; i < pipelineSlice_.size(); ++i) {
    bc::AppendDocumentElement(arr, std::to_string(i), pipelineSlice_[i]);
  }
  // Stages are documents that already passed through a command-sized encoder.
  (void)bc::AppendArrayEnd(arr, at);
  return arr;
}

// Builds the deployment of one run and wires its close and reset. reset closes what is open,
// selects a server, gets a connection and records its wire version. The closures share the pending
// cancel function, so whichever runs next releases it.
base::Result<std::shared_ptr<changeStreamDeployment>> ChangeStream::createOperationDeployment(
    const base::Context& ctx) {
  auto d = std::make_shared<changeStreamDeployment>();
  const std::shared_ptr<driver::Deployment>& topology = client_->deployment();
  d->topologyKind = topology->Kind();
  // The cancel function of the current selection's bound; shared by the two closures.
  auto release = std::make_shared<base::CancelFunc>();
  auto has_release = std::make_shared<bool>(false);
  // Capturing the shared_ptr instead would make the deployment own itself through its closures and
  // never be freed.
  changeStreamDeployment* self = d.get();  // the closures live in *d
  d->close = [self, release, has_release]() -> base::Error {
    base::Error err;
    if (self->conn) err = self->conn->Close();
    if (*has_release) {
      (*release)();
      *has_release = false;
    }
    return err;
  };
  d->reset = [this, self, release, has_release, topology](const base::Context& c) -> base::Error {
    (void)self->close();
    // On success this context is left uncancelled, since the connection was obtained under it, and
    // has_release tells close to cancel it later. A failure cancels it at once.
    base::CancelableContext bounded =
        csot::WithServerSelectionTimeout(c, topology->GetServerSelectionTimeout());
    *release = bounded.cancel;
    *has_release = true;
    auto selected = topology->SelectServer(bounded.ctx, *selector_);
    if (!selected) {
      (*release)();
      *has_release = false;
      return selected.error();
    }
    self->server = std::move(*selected);
    auto conn = self->server->Connection(bounded.ctx);
    if (!conn) {
      (*release)();
      *has_release = false;
      return conn.error();
    }
    self->conn = std::move(*conn);
    // Cleared first so that a connection without a describer leaves no version at all, not that of
    // the previous server. isResumableError and replaceOptions depend on it.
    wireVersion_.reset();
    if (self->conn->describer() != nullptr) {
      wireVersion_ = self->conn->describer()->Description().WireVersion;
    }
    return nullptr;
  };
  if (base::Error err = d->reset(ctx)) return base::Unexpected(err);
  return d;
}

// Running the aggregate.

base::Error ChangeStream::executeOperation(const base::Context& ctx, bool resuming) {
  base::CancelableContext run = csot::WithTimeout(ctx, client_->timeout());
  struct Cancel {
    base::CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_run{run.cancel};

  auto made = createOperationDeployment(run.ctx);
  if (!made) {
    err_ = made.error();
    return Err();
  }
  std::shared_ptr<changeStreamDeployment> d = std::move(*made);
  // Every way out returns the connection before the run's context is cancelled.
  struct CloseDeployment {
    changeStreamDeployment& d;
    ~CloseDeployment() { (void)d.close(); }
  } close_deployment{*d};
  operation::Aggregate& agg = *aggregate_;
  agg.Deployment(d);

  if (resuming) {
    // Needs the wire version of the new connection, so it must come after
    // createOperationDeployment.
    replaceOptions(wireVersion_);
    auto spec = createPipelineOptionsDoc();
    if (!spec) {
      err_ = spec.error();
      return Err();
    }
    std::vector<uint8_t> stage0;
    const int32_t at = bc::AppendDocumentStart(stage0);
    bc::AppendDocumentElement(stage0, "$changeStream", *spec);
    if (base::Error err = bc::AppendDocumentEnd(stage0, at)) {
      err_ = err;
      return Err();
    }
    if (pipelineSlice_.empty()) {
      pipelineSlice_.push_back(std::move(stage0));
    } else {
      // Only slot 0 changes; the caller's stages behind it were encoded at opening and are reused
      // as they are.
      pipelineSlice_[0] = std::move(stage0);
    }
    agg.Pipeline(pipelineToBSON());
  }

  // The aggregate itself never retries: this loop does, on the same deployment.
  const bool unlimited = csot::IsTimeoutContext(run.ctx);
  // Counts retries, not attempts: 1 allows two executions, as the second failure finds 0 and
  // leaves the loop. Under a timeout context the budget is ignored, and retries go on until
  // success, an error that is not retryable or a failed reset.
  int budget = client_->retryReads() ? 1 : 0;
  base::Error err;
  for (;;) {
    err = agg.Execute(run.ctx);
    if (!err) break;
    if (!unlimited && budget == 0) break;
    const auto* de = base::As<driver::Error>(err);
    if (de == nullptr || !de->RetryableRead()) break;
    // The retry runs on a newly selected server, which may be a different one. If selection fails,
    // its error replaces the command's.
    if (base::Error reset = d->reset(run.ctx)) {
      err = reset;
      break;
    }
    if (!unlimited) --budget;
  }
  if (err) {
    err_ = wrapErrors(err);
    return Err();
  }

  driver::CursorResponse resp = *agg.ResultCursorResponse();
  // A cursor lives on the server that created it. After a retry that is the one the last reset
  // selected, so d->server is read only now.
  resp.Server = d->server;
  cursor_ = driver::NewBatchCursor(std::move(resp), sess_, client_->clock(), cursorOptions_);
  // The old batch belongs to the replaced cursor. Events already handed out hold their own share
  // of the buffer and stay valid.
  batchBuffer_.reset();
  batch_.clear();
  pos_ = 0;
  if (cursor_->Err()) {
    err_ = wrapErrors(cursor_->Err());
    return Err();
  }
  updatePbrtFromCommand();

  const options::ChangeStreamOptions& o = *options_;
  // Recorded only when a resume would otherwise have nowhere to start: no start option, no token,
  // no event in the first batch, and wire version 7 or later. replaceOptions then starts from an
  // operation time.
  if (!o.StartAtOperationTime && o.ResumeAfter.IsEmpty() && o.StartAfter.IsEmpty() &&
      wireVersion_ && wireVersion_->Max >= 7 && !batchHasEvents(cursor_->Batch()) &&
      resumeToken_.empty() && sess_ && sess_->OperationTime) {
    operationTime_ = std::make_pair(sess_->OperationTime->T, sess_->OperationTime->I);
  }
  return Err();
}

// Iteration.

bool ChangeStream::Next(const base::Context& ctx) { return next(ctx, false); }
bool ChangeStream::TryNext(const base::Context& ctx) { return next(ctx, true); }

bool ChangeStream::next(const base::Context& ctx, bool non_blocking) {
  // An error is final: later calls return false without asking the cursor, even with events still
  // buffered.
  if (err_) return false;
  if (pos_ >= batch_.size()) {
    loopNext(ctx, non_blocking);
    if (err_) {
      err_ = wrapErrors(err_);
      return false;
    }
    if (pos_ >= batch_.size()) return false;
  }
  // pos_ advances before storeResumeToken, which compares it with the batch size to recognise the
  // last event. Current shares batchBuffer_, so the event's bytes are not copied.
  Current = bson::Raw(bson::SharedBytes(batchBuffer_, batch_[pos_++]));
  if (base::Error err = storeResumeToken()) {
    err_ = err;
    return false;
  }
  return true;
}

base::Error ChangeStream::takeBatch() {
  // The batch's bytes become a shared buffer of our own (taken, not copied): the events and tokens
  // handed out must outlive the next getMore, which refills the cursor's batch.
  auto buf = std::make_shared<const std::vector<uint8_t>>(cursor_->TakeBatch());
  // batch_ will hold views into buf, so both members must change together; a parse error returns
  // before either does.
  auto values = bc::Array(*buf).Values();
  if (!values) return values.error();
  batch_.clear();
  batch_.reserve(values->size());
  for (const bc::Value& v : *values) batch_.push_back(v.data);
  batchBuffer_ = std::move(buf);
  pos_ = 0;
  return nullptr;
}

void ChangeStream::loopNext(const base::Context& ctx, bool non_blocking) {
  if (!non_blocking && cursorOptions_.MaxAwaitTime &&
      !quarroutil::TimeoutWithinContext(ctx, *cursorOptions_.MaxAwaitTime)) {
    err_ = ErrMaxAwaitTooLong;
    return;
  }
  base::CancelableContext bounded = csot::WithTimeout(ctx, client_->timeout());
  struct Cancel {
    base::CancelFunc& f;
    ~Cancel() { f(); }
  } cancel{bounded.cancel};

  // Ends with a batch, an error that cannot be resumed, a finished cursor or, for TryNext, one
  // empty answer. A blocking call otherwise asks again, and after a successful reopen the loop
  // carries on with the new cursor_.
  while (cursor_) {
    if (cursor_->Next(bounded.ctx)) {
      err_ = takeBatch();
      return;
    }
    err_ = wrapErrors(cursor_->Err());
    if (!err_) {
      if (cursor_->ID() == 0) return;
      // An empty answer can still carry a newer token; taking it moves the resume point forward
      // while no events match.
      updatePbrtFromCommand();
      if (non_blocking) return;
      continue;
    }
    if (!isResumableError()) return;
    (void)cursor_->Close(bounded.ctx);
    // executeOperation returns Err(), which reports err_ first, so the old error left in place
    // would make a successful reopen look failed.
    err_ = nullptr;
    if (executeOperation(bounded.ctx, true)) return;
  }
}

base::Error ChangeStream::storeResumeToken() {
  // The last event of a batch takes the batch's own token if there is one. With 3 events, the
  // first two store their _id, and the third, with pos_ now 3, stores the post-batch token.
  if (pos_ == batch_.size() && cursor_ && cursor_->PostBatchResumeToken()) {
    setResumeToken(*cursor_->PostBatchResumeToken());
    return nullptr;
  }
  auto id = Current.LookupErr("_id");
  // An event without a document as its _id gives no point to resume from, so the stream is closed
  // and next records the error.
  if (!id || id->Type() != bc::TypeEmbeddedDocument) {
    (void)Close(base::Context());
    return ErrMissingResumeToken;
  }
  resumeToken_ = id->Document();
  return nullptr;
}

// Skips a batch that has events: its token lies beyond them, and a resume from it would lose those
// not yet handed out.
void ChangeStream::updatePbrtFromCommand() {
  if (cursor_ && !batchHasEvents(cursor_->Batch()) && cursor_->PostBatchResumeToken()) {
    setResumeToken(*cursor_->PostBatchResumeToken());
  }
}

// Copies the bytes, because the token must outlast the cursor, which a resume replaces.
void ChangeStream::setResumeToken(std::span<const uint8_t> token) {
  resumeToken_ = bson::Raw(bson::SharedBytes(std::vector<uint8_t>(token.begin(), token.end())));
}

// Judges err_ in steps: anything that is not a CommandError or has the network label resumes, then
// the cursor-not-found code, then the label or the code list by version. For example, code 91
// without labels resumes on a version range of 0 to 8 but not on one that includes 9.
bool ChangeStream::isResumableError() const {
  const auto* ce = base::As<CommandError>(err_);
  if (ce == nullptr || ce->HasErrorLabel(networkErrorLabel)) return true;
  if (ce->code == errorCursorNotFound) return true;
  if (wireVersion_ &&
      driverutil::VersionRangeIncludes(*wireVersion_, minResumableLabelWireVersion)) {
    return ce->HasErrorLabel(resumableErrorLabel);
  }
  return std::find(resumableChangeStreamErrors.begin(), resumableChangeStreamErrors.end(),
                   ce->code) != resumableChangeStreamErrors.end();
}

void ChangeStream::replaceOptions(const std::optional<description::VersionRange>& wire_version) {
  options::ChangeStreamOptions& o = *options_;
  if (!resumeToken_.empty()) {
    o.ResumeAfter = resumeToken_;
    o.StartAfter = options::AnyValue();
    o.StartAtOperationTime = nullptr;
    return;
  }
  // With no token, wire version 7 or later can start at a time: the caller's own, or the session's
  // if executeOperation recorded one.
  if (((sess_ && sess_->OperationTime) || o.StartAtOperationTime) && wire_version &&
      wire_version->Max >= 7) {
    if (operationTime_ && sess_ && sess_->OperationTime) {
      o.StartAtOperationTime = std::make_shared<const bson::Timestamp>(
          bson::Timestamp{sess_->OperationTime->T, sess_->OperationTime->I});
    }
    o.ResumeAfter = options::AnyValue();
    o.StartAfter = options::AnyValue();
    return;
  }
  // Nothing is left to start from, so the reopened stream begins at the new aggregate's own time.
  o.ResumeAfter = options::AnyValue();
  o.StartAfter = options::AnyValue();
  o.StartAtOperationTime = nullptr;
}

// The rest of the interface.

base::Error ChangeStream::Decode(const base::reflect::Value& target) const {
  // Close drops cursor_, so a closed stream refuses to decode although Current still holds the
  // last event.
  if (!cursor_) return ErrNilCursor;
  return getDecoder(Current.bytes(), bsonOpts_.get(), registry_)->Decode(target);
}

base::Error ChangeStream::Err() const {
  if (err_) return wrapErrors(err_);
  if (cursor_) return wrapErrors(cursor_->Err());
  return nullptr;
}

base::Error ChangeStream::Close(const base::Context& ctx) {
  base::Error out;
  // A second Close finds no cursor and returns no error. cursor_ is reset before Err is read, so
  // the result is that of this close alone.
  if (cursor_) {
    err_ = wrapErrors(cursor_->Close(ctx));
    cursor_.reset();
    out = Err();
  }
  endImplicitSession();
  return out;
}

int64_t ChangeStream::ID() const { return cursor_ ? cursor_->ID() : 0; }

void ChangeStream::SetBatchSize(int32_t n) {
  // Stored as well as applied, so a cursor opened by a later resume gets the new size. The
  // aggregate's own batch size is not changed.
  cursorOptions_.BatchSize = n;
  if (cursor_) cursor_->SetBatchSize(n);
}

// A session taken from the caller's context is left open, because the caller owns it.
void ChangeStream::endImplicitSession() {
  if (implicitSession_) closeImplicitSession(sess_);
}

// The Watch calls.

base::Result<std::unique_ptr<ChangeStream>> Client::Watch(const base::Context& ctx,
                                                          const base::reflect::Value& pipeline,
                                                          ChangeStreamBuilders opts) {
  // The stream keeps the client alive through shared_from_this, so the Client must itself be owned
  // by a shared_ptr. No database name is needed, as newChangeStream chooses it for this stream
  // type.
  changeStreamConfig config;
  config.readConcern = readConcern_;
  config.readPreference = readPreference_;
  config.client = shared_from_this();
  config.bsonOpts = opts_->BSONOptions;
  config.registry = opts_->Registry;
  config.streamType = StreamType::ClientStream;
  config.crypt = cryptFLE_;
  return newChangeStream(ctx, pipeline, opts, std::move(config));
}

base::Result<std::unique_ptr<ChangeStream>> Database::Watch(const base::Context& ctx,
                                                            const base::reflect::Value& pipeline,
                                                            ChangeStreamBuilders opts) const {
  // Read settings, BSON options and registry are the database's own, which may differ from the
  // client's; the encryption hook is the client's.
  changeStreamConfig config;
  config.readConcern = readConcern_;
  config.readPreference = readPreference_;
  config.client = client_;
  config.bsonOpts = bsonOpts_;
  config.registry = registry_;
  config.streamType = StreamType::DatabaseStream;
  config.databaseName = name_;
  config.crypt = client_->crypt();
  return newChangeStream(ctx, pipeline, opts, std::move(config));
}

}  // namespace quarro
