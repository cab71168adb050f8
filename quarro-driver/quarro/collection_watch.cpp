// Collection::Watch, kept beside the change stream rather than with the collection's other calls.

#include "quarro-driver/quarro/change_stream.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/collection.h"

namespace quarro {

// Gathers the handle's own settings and its client's crypt into one config; newChangeStream does
// the rest, and its error reaches the caller unchanged.
base::Result<std::unique_ptr<ChangeStream>> Collection::Watch(
    const base::Context& ctx, const base::reflect::Value& pipeline,
    std::vector<const options::Lister<options::ChangeStreamOptions>*> opts) const {
  changeStreamConfig config;
  config.readConcern = readConcern_;
  config.readPreference = readPreference_;
  config.client = client_;
  config.bsonOpts = bsonOpts_;
  config.registry = registry_;
  // The stream type and the two names belong together: a collection stream is identified by its
  // database as well as its collection.
  config.streamType = StreamType::CollectionStream;
  config.collectionName = name_;
  config.databaseName = db_.Name();
  config.crypt = client_->crypt();
  return newChangeStream(ctx, pipeline, opts, std::move(config));
}

}  // namespace quarro
