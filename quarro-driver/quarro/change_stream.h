// ChangeStream: the change events of one collection, one database or the whole cluster, read
// through an aggregate whose first stage is $changeStream. The stream keeps what it needs to reopen
// its server cursor (the prepared aggregate, the encoded pipeline, the options and the latest
// resume token), so that a resumable failure is absorbed: the stream closes the cursor and opens a
// new one after the last event it handed out, and the caller only sees the events that follow.
//
//   auto cs = client->Watch(ctx, base::reflect::Value::OfConst(pipeline));
//   while ((*cs)->TryNext(ctx)) use((*cs)->Current);        // false when nothing is pending
//   bson::Raw token = (*cs)->ResumeToken();                  // where a new stream would pick up
//   if (base::Error err = (*cs)->Err()) ...
//   (void)(*cs)->Close(ctx);
//
// Lifetime: `Current` and `ResumeToken()` own their bytes (they share the batch's buffer), so they
// stay valid after later batches replace the one they came from and after the stream is gone.
//
// Thread-safety: no lock guards a stream; one task at a time drives it. Each run of the aggregate
// goes to one server over one connection (changeStreamDeployment, change_stream_deployment.h).

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/driver/batch_cursor.h"
#include "quarro-driver/driver/description/version.h"
#include "quarro-driver/quarro/options/lister.h"

namespace base::reflect {
class Value;
}
namespace quarro::bson {
class Registry;
}
namespace quarro::description {
class ServerSelector;
}
namespace quarro::driver {
class Crypt;
}
namespace quarro::operation {
class Aggregate;
}
namespace quarro::options {
struct BSONOptions;
struct ChangeStreamOptions;
}  // namespace quarro::options
namespace quarro::readconcern {
struct ReadConcern;
}
namespace quarro::readpref {
class ReadPref;
}
namespace quarro::session {
class Client;
}

namespace quarro {

class Client;
class changeStreamDeployment;

enum class StreamType : uint8_t { CollectionStream = 0, DatabaseStream = 1, ClientStream = 2 };

// What a Watch call hands over. A client stream names no database or collection, a database
// stream only its database.
struct changeStreamConfig {
  std::shared_ptr<const readconcern::ReadConcern> readConcern;
  std::shared_ptr<const readpref::ReadPref> readPreference;
  std::shared_ptr<Client> client;
  std::shared_ptr<const options::BSONOptions> bsonOpts;
  std::shared_ptr<const bson::Registry> registry;  // null: the default registry
  StreamType streamType = StreamType::CollectionStream;
  std::string collectionName;
  std::string databaseName;
  std::shared_ptr<driver::Crypt> crypt;
};

using ChangeStreamBuilders = std::vector<const options::Lister<options::ChangeStreamOptions>*>;

class ChangeStream {
 public:
  ~ChangeStream();
  ChangeStream(const ChangeStream&) = delete;
  ChangeStream& operator=(const ChangeStream&) = delete;

  // The event last handed out by Next or TryNext (empty before the first).
  bson::Raw Current;

  // Blocks until an event arrives (true), the stream fails or the server ends the cursor (false).
  // Fails at once with "MaxAwaitTime must be less than the operation timeout" when the context's
  // deadline is nearer than the stream's max await time.
  bool Next(const base::Context& ctx);
  // Like Next, but sends at most one getMore once the buffered events are used up (a resume adds
  // its aggregate); false without an error when that brought nothing.
  bool TryNext(const base::Context& ctx);
  // Decodes Current into target (base::reflect::Value::Of(x)) with the stream's BSON options and
  // registry; ErrNilCursor once the stream is closed.
  [[nodiscard]] base::Error Decode(const base::reflect::Value& target) const;
  // The stream's error, else its cursor's, in the public form.
  [[nodiscard]] base::Error Err() const;
  // Kills the server cursor and ends an implicit session; a second Close sends nothing.
  [[nodiscard]] base::Error Close(const base::Context& ctx);
  // The server cursor id; 0 without a cursor.
  int64_t ID() const;
  // Where the stream would resume: empty until a token is known.
  const bson::Raw& ResumeToken() const { return resumeToken_; }
  // Events of the current batch not yet handed out.
  int RemainingBatchLength() const { return static_cast<int>(batch_.size() - pos_); }
  // The batch size of later getMores.
  void SetBatchSize(int32_t n);

 private:
  friend base::Result<std::unique_ptr<ChangeStream>> newChangeStream(
      const base::Context& ctx, const base::reflect::Value& pipeline,
      const ChangeStreamBuilders& opts, changeStreamConfig config);
  friend class ChangeStreamForTest;
  ChangeStream();

  // The $changeStream stage's document from the current options.
  [[nodiscard]] base::Result<std::vector<uint8_t>> createPipelineOptionsDoc() const;
  // Stage 0 from createPipelineOptionsDoc, then the caller's stages.
  [[nodiscard]] base::Error buildPipelineSlice(const base::reflect::Value& pipeline);
  std::vector<uint8_t> pipelineToBSON() const;
  [[nodiscard]] base::Result<std::shared_ptr<changeStreamDeployment>> createOperationDeployment(
      const base::Context& ctx);
  // Runs the aggregate on one server; with resuming, first rewrites the options and stage 0.
  [[nodiscard]] base::Error executeOperation(const base::Context& ctx, bool resuming);
  bool next(const base::Context& ctx, bool non_blocking);
  void loopNext(const base::Context& ctx, bool non_blocking);
  // Takes the cursor's current batch as the buffered events.
  [[nodiscard]] base::Error takeBatch();
  [[nodiscard]] base::Error storeResumeToken();
  void updatePbrtFromCommand();
  bool isResumableError() const;
  void replaceOptions(const std::optional<description::VersionRange>& wire_version);
  void setResumeToken(std::span<const uint8_t> token);
  void endImplicitSession();

  std::unique_ptr<operation::Aggregate> aggregate_;
  std::vector<std::vector<uint8_t>> pipelineSlice_;
  std::map<std::string, driver::RawValue> pipelineOptions_;
  std::unique_ptr<driver::BatchCursor> cursor_;  // null after Close
  driver::CursorOptions cursorOptions_;
  // The buffered events: views into batchBuffer_, handed out from pos_.
  bson::RawBuffer batchBuffer_;
  std::vector<std::span<const uint8_t>> batch_;
  std::size_t pos_ = 0;
  bson::Raw resumeToken_;
  base::Error err_;
  std::shared_ptr<session::Client> sess_;
  bool implicitSession_ = false;
  std::shared_ptr<Client> client_;
  std::shared_ptr<const options::BSONOptions> bsonOpts_;
  std::shared_ptr<const bson::Registry> registry_;
  StreamType streamType_ = StreamType::CollectionStream;
  std::unique_ptr<options::ChangeStreamOptions> options_;
  std::shared_ptr<const description::ServerSelector> selector_;
  std::optional<std::pair<uint32_t, uint32_t>> operationTime_;  // seconds and increment
  std::optional<description::VersionRange> wireVersion_;
};

// Opens a stream: folds the options, prepares the aggregate, builds the pipeline and runs the
// first aggregate. pipeline: a list of stages, each encoded as a document; an absent one fails
// with "can only marshal slices and arrays into aggregation pipelines, but got invalid". A failed
// opening returns no stream and ends an implicit session.
[[nodiscard]] base::Result<std::unique_ptr<ChangeStream>> newChangeStream(
    const base::Context& ctx, const base::reflect::Value& pipeline,
    const ChangeStreamBuilders& opts, changeStreamConfig config);

}  // namespace quarro
