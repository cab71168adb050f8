// Reader: the verifier's change stream reader for one watched cluster. It watches the whole
// cluster from the auditor's start time (or after a saved resume token), checks each event,
// fetches full documents the stream did not deliver, turns the events into bundles of typed
// events and hands them to the auditor in runs over an unbuffered queue. An idle stream sends a
// no-op bundle every 10 s so checkpoints move on; an event too large to carry its full document
// makes the reader re-read one batch without full documents; once the finish time is reached the
// reader closes the queue. Once Run has ended, the same reader opens the post-result guards
// (ErrorOnChangeEventsAfterClusterTime, ErrorOnChangeEventsOnMetadataDB), which turn any later
// change into the reason a result cannot stand.
//
//   auto reader = csr::New({.Logger = log, .WatcherClient = src, .ClientType = clienttype::Source,
//                           .ShardKeyMap = keys, .NamespaceFilter = filter, .Settings = s});
//   group.Go("streamReader", [&] { return reader->Run(ctx, start); });
//   while (auto run = reader->EventBundleCh().Recv(ctx)) ...
//   reader->Finish(final_ts);
//
// Run and everything it calls run on one thread, which alone touches the stream, the caches and
// the maps; EventBundleCh, Finish and LastOpTime may be called from any thread. The cluster guard's
// routine alone uses the TTL index cache.

#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/error.h"
#include "base/time.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/resumetoken/resumetoken.h"
#include "quarro-go/shardkeys/pattern.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/logger/logger.h"
#include "shared/namespace/namespace.h"
#include "verifier/auditor/readerapi/change_stream_reader.h"
#include "verifier/csevents/parsed_event.h"
#include "verifier/csr/metrics.h"
#include "verifier/namespacefilter/filter.h"
#include "verifier/retryer/retryer.h"
#include "verifier/vcontext/vcontext.h"
#include "verifier/vsettings/vsettings.h"
#include "verifier/watcher/client.h"

namespace quarro {
class ChangeStream;
}

namespace verifier::csr {

using ShardKeyPatterns = std::map<quarrogo::uuid::UUID, quarrogo::shardkeys::Pattern>;
using NamespaceUUIDMap = std::map<std::string, quarrogo::uuid::UUID>;

// The longest an idle stream goes without handing over a bundle.
inline constexpr base::Duration maxIdleDuration = std::chrono::seconds(10);

// How a stream is opened: with looked-up full documents, or (for one batch after an event too
// large to carry its document) without them.
enum class fullDocumentMode { included, omittedTemporarily };

// "included", "omitted-temporarily".
std::string_view String(fullDocumentMode mode);

// The errors of the event checks; compare with base::Is.
extern const base::Error errDDLEventsAreUnsupportedOnPre60;
extern const base::Error errTraversalDetected;
extern const base::Error errMaybeTimeseriesCreateEvent;

struct Options {
  shared::logger::Logger Logger{};
  watcher::Client WatcherClient{};
  quarrogo::clienttype::ClientType ClientType{};
  // "<db>.<coll>" to collection UUID; only for servers before 6.0.
  std::optional<NamespaceUUIDMap> UUIDMap{};
  // Every collection known to be sharded; required. The reader adds the keys of shardCollection
  // events to it, so it must not be shared with another thread while the reader runs.
  std::shared_ptr<ShardKeyPatterns> ShardKeyMap{};
  // Required.
  std::shared_ptr<const namespacefilter::Filter> NamespaceFilter{};
  std::optional<quarrogo::resumetoken::ResumeToken> ResumeToken{};
  vsettings::Settings Settings{};
  std::optional<quarro::bson::Timestamp> FinishAt{};
};

class Reader final : public auditor::readerapi::ChangeStreamReader {
 public:
  ~Reader() override;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The post-result guards (post_result.cpp). Opening happens at once and only its failure is
  // returned; the watching runs in group. The cluster guard tolerates TTL deletes and, on the
  // destination, collMod events that only change an index's expiry; the metadata guard tolerates
  // nothing. states (and db_client) must outlive the group's routines.
  [[nodiscard]] base::Error ErrorOnChangeEventsAfterClusterTime(
      const vcontext::Context& ctx, quarrogo::errgroup::Group& group, quarro::bson::Timestamp ts,
      const auditor::readerapi::CollectionStates& states) override;
  [[nodiscard]] base::Error ErrorOnChangeEventsOnMetadataDB(
      const vcontext::Context& ctx, quarrogo::errgroup::Group& group, quarro::bson::Timestamp ts,
      const persistence::DBClient& db_client) override;

  base::Channel<auditor::readerapi::BundleRun>& EventBundleCh() override { return eventBundleCh_; }
  // Logs "Reader will exit." and sets the finish time when none is set yet.
  void Finish(quarro::bson::Timestamp ts) override;
  quarro::bson::Timestamp LastOpTime() const override;
  // REQUIRES: called once.
  [[nodiscard]] base::Error Run(const vcontext::Context& ctx,
                                quarro::bson::Timestamp start) override;

  // The pipeline of a mode, as the stream is opened with it.
  quarro::bson::A PipelineForTest(fullDocumentMode mode) const { return pipeline(mode); }
  // The per-event road (checks, backfill, dispatch) for an event the test makes, as if read from
  // a stream whose token is then token; whatever was gathered is handed over before it returns.
  [[nodiscard]] base::Error DispatchRawEventForTest(const vcontext::Context& ctx,
                                                    const quarro::bson::Raw& event,
                                                    bool expect_full_document);
  const ShardKeyPatterns& ShardKeyMapForTest() const { return *shardKeyMap_; }
  // The cluster guard's handling of one event, as if read after ts.
  [[nodiscard]] base::Error HandlePostResultEventForTest(
      const vcontext::Context& ctx, const quarro::bson::Raw& event, quarro::bson::Timestamp ts,
      const auditor::readerapi::CollectionStates& states);

 private:
  friend std::unique_ptr<Reader> New(Options opts);
  explicit Reader(Options opts);

  struct Pending;  // the run being gathered (reader.cpp)

  // --- Opening and reading (reader.cpp) --------------------------------------------------------
  quarro::bson::A pipeline(fullDocumentMode mode) const;
  [[nodiscard]] base::Result<std::unique_ptr<quarro::ChangeStream>> openChangeStream(
      const vcontext::Context& ctx, quarro::bson::Timestamp start, fullDocumentMode mode);
  [[nodiscard]] base::Error retriedPass(const vcontext::Context& ctx, quarro::bson::Timestamp start,
                                        fullDocumentMode mode);
  [[nodiscard]] base::Error pass(const vcontext::Context& ctx, retryer::State& state,
                                 quarro::bson::Timestamp start, fullDocumentMode mode);
  [[nodiscard]] base::Result<bool> tryNext(const vcontext::Context& ctx, quarro::ChangeStream& cs);
  // The time of the stream's token, and the token; none when the stream has none yet.
  [[nodiscard]] base::Error readStreamToken(const quarro::ChangeStream& cs);
  bool shouldExit();

  // --- Hand-over (reader.cpp) ------------------------------------------------------------------
  // Adds a bundle to the run being gathered; hands the run over once it holds kMaxBundlesPerRun.
  [[nodiscard]] base::Error addBundle(const vcontext::Context& ctx, csevents::Bundle bundle);
  // Hands the gathered run over (nothing when empty); the position handed over moves to that of
  // its last bundle.
  [[nodiscard]] base::Error flush(const vcontext::Context& ctx);
  [[nodiscard]] base::Error sendRun(const vcontext::Context& ctx,
                                    auditor::readerapi::BundleRun run);
  // The read position becomes the handed-over one (there is nothing gathered).
  void commitPosition();

  // --- Per event (checks.cpp) ------------------------------------------------------------------
  [[nodiscard]] base::Error parseAndDispatchEvent(const vcontext::Context& ctx,
                                                  const quarro::bson::Raw& raw,
                                                  const quarrogo::resumetoken::ResumeToken& token,
                                                  bool expect_full_document);
  [[nodiscard]] base::Error addUUIDToEvent(csevents::ParsedEvent& ev) const;
  [[nodiscard]] base::Error maybeFailOnFilterTraversal(const vcontext::Context& ctx,
                                                       const csevents::ParsedEvent& ev,
                                                       const quarro::bson::Raw& raw);
  [[nodiscard]] base::Error checkFilterTraversal(const vcontext::Context& ctx,
                                                 const quarro::bson::Raw& raw);
  [[nodiscard]] base::Error maybeFailOnSystemViewCreation(const csevents::ParsedEvent& ev) const;
  [[nodiscard]] base::Error dispatchParsedEvent(const vcontext::Context& ctx,
                                                const csevents::ParsedEvent& ev);
  [[nodiscard]] base::Error dispatchCRUDEvent(const vcontext::Context& ctx,
                                              const csevents::ParsedEvent& ev);
  [[nodiscard]] base::Error dispatchDDLEvent(const vcontext::Context& ctx,
                                             const csevents::ParsedEvent& ev);

  // --- Post-result guards (post_result.cpp) ---------------------------------------------------
  using postResultHandler = std::function<base::Error(csevents::ParsedEvent&)>;
  // One attempt over the opened stream: every event goes to handle until it fails; a cancelled
  // context ends the attempt without error.
  [[nodiscard]] base::Error watchStreamPostResult(const vcontext::Context& ctx,
                                                  retryer::State& state, quarro::ChangeStream& cs,
                                                  const std::string& description,
                                                  const postResultHandler& handle);
  [[nodiscard]] base::Error handlePostResultStreamEvent(
      const vcontext::Context& ctx, csevents::ParsedEvent& ev, quarro::bson::Timestamp ts,
      const auditor::readerapi::CollectionStates& states);
  [[nodiscard]] base::Result<bool> shouldIgnoreEventPostResult(
      const vcontext::Context& ctx, const csevents::ParsedEvent& ev, quarro::bson::Timestamp ts,
      const auditor::readerapi::CollectionStates& states);
  [[nodiscard]] base::Result<bool> shouldIgnoreCollModEvent(const csevents::ParsedEvent& ev,
                                                            quarro::bson::Timestamp ts) const;
  // Whether the collection has an index with an expiry; answers are cached, failures are not.
  [[nodiscard]] base::Result<bool> containsTTLIndex(const vcontext::Context& ctx,
                                                    const shared::ns::Namespace& ns);
  [[nodiscard]] base::Result<bool> scanForTTLIndexes(const vcontext::Context& ctx,
                                                     const shared::ns::Namespace& ns) const;

  // --- Backfill (backfill.cpp) -----------------------------------------------------------------
  [[nodiscard]] base::Error maybeBackfillDoc(const vcontext::Context& ctx,
                                             csevents::ParsedEvent& ev);
  [[nodiscard]] base::Error backfillDoc(const vcontext::Context& ctx, csevents::ParsedEvent& ev);

  // Constant after construction.
  const shared::logger::Logger logger_;
  const watcher::Client watcherClient_;
  const quarrogo::clienttype::ClientType clientType_;
  const vsettings::Settings settings_;
  const std::optional<NamespaceUUIDMap> uuidMap_;
  const std::shared_ptr<const namespacefilter::Filter> nsFilter_;
  const bool isPre60_;
  const readerMetrics metrics_;

  // Synchronised by itself.
  base::Channel<auditor::readerapi::BundleRun> eventBundleCh_{0};
  // The cluster time of the position handed over last (T << 32 | I); 0 while unset.
  std::atomic<uint64_t> lastOpTime_{0};
  // Null while unset; set once.
  std::atomic<std::shared_ptr<const quarro::bson::Timestamp>> finishAt_;

  // Run's thread only.
  std::shared_ptr<ShardKeyPatterns> shardKeyMap_;
  // The position handed over last: a reopened stream resumes after it.
  quarrogo::resumetoken::ResumeToken resumeToken_;
  // The newest position read (handed over or gathered), and its time.
  quarrogo::resumetoken::ResumeToken readToken_;
  std::optional<quarro::bson::Timestamp> readTs_;
  std::unique_ptr<Pending> pending_;
  // A collection UUID's current name, or none when the collection was dropped.
  std::map<quarrogo::uuid::UUID, std::optional<std::string>> backfillCache_;
  base::Time lastSent_;

  // The cluster guard's routine only (it runs after Run has ended): "<db>.<coll>" to whether the
  // collection has a TTL index.
  std::map<std::string, bool> ttlCache_;
};

// The error of a change seen on the verifier's metadata database while a result was analysed.
class metadataDBModifiedError final : public base::ErrorImpl {
 public:
  metadataDBModifiedError(std::string op_type, shared::ns::Namespace ns,
                          quarro::bson::Timestamp cluster_time)
      : opType_(std::move(op_type)), ns_(std::move(ns)), clusterTime_(cluster_time) {}
  // "verifier metadata db was modified while analyzing result; saw `insert` event on db.c at
  // {T:1 I:2}".
  std::string Message() const override;
  std::string_view TypeName() const override { return "csr.metadataDBModifiedError"; }
  const std::string& OpType() const { return opType_; }
  const shared::ns::Namespace& Ns() const { return ns_; }
  quarro::bson::Timestamp ClusterTime() const { return clusterTime_; }

 private:
  std::string opType_;
  shared::ns::Namespace ns_;
  quarro::bson::Timestamp clusterTime_;
};

// One index specification as the TTL scan reads it.
struct indexDoc {
  std::optional<int32_t> ExpireAfterSeconds;  // "expireAfterSeconds"
};

// The expiry a server wrote as a number: a 32-bit or 64-bit integer or a double, truncated toward
// zero and clamped to the 32-bit range (NaN is 0); none for any other type.
std::optional<int32_t> expireAfterSecondsValue(const quarro::bson::RawValue& v);

// The index document of spec: its expiry when it has a readable one.
[[nodiscard]] base::Result<indexDoc> decodeIndexDoc(const quarro::bson::Raw& spec);

// The new expiry of a collMod's operation description that holds exactly {index: {name,
// expireAfterSeconds}}; none for any other description.
[[nodiscard]] base::Result<std::optional<int32_t>> extractExpireAfterSeconds(
    const quarro::bson::Raw& op_desc);

// A reader for opts. REQUIRES: opts.NamespaceFilter and opts.ShardKeyMap are set (the process
// stops with "got nil NamespaceFilter" / "got nil ShardKeyMap" otherwise).
[[nodiscard]] std::unique_ptr<Reader> New(Options opts);

}  // namespace verifier::csr
