// Options of database and collection handles and of collection creation, with their builders
// (pattern in lister.h), including the two nested builders that collection creation keeps
// unevaluated until it builds the `create` command: default index options and time-series
// options. A builder is filled by one thread.
//
// Each table row is one record field in order, with the setter SetName (see lister.h).

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/duration.h"
#include "quarro-driver/quarro/options/bson_options.h"
#include "quarro-driver/quarro/options/collation.h"
#include "quarro-driver/quarro/options/lister.h"
#include "quarro-driver/quarro/readconcern/readconcern.h"
#include "quarro-driver/quarro/readpref/readpref.h"
#include "quarro-driver/quarro/writeconcern/writeconcern.h"

namespace quarro::options {

// A database or collection handle: each set field replaces the value inherited from the parent
// (the client for a database, the database for a collection); unset fields keep it.
#define TANDRY_HANDLE_OPTIONS(X)                         \
  X(ReadConcern, kind::Ref<readconcern::ReadConcern>)    \
  X(WriteConcern, kind::Ref<writeconcern::WriteConcern>) \
  X(ReadPreference, kind::Ref<readpref::ReadPref>)       \
  X(BSONOptions, kind::Ref<options::BSONOptions>)        \
  X(Registry, kind::Ref<bson::Registry>)
TANDRY_OPTIONS(CollectionOptions, Collection, TANDRY_HANDLE_OPTIONS)
TANDRY_OPTIONS(DatabaseOptions, Database, TANDRY_HANDLE_OPTIONS)

// The `indexOptionDefaults` of a new collection.
#define TANDRY_DEFAULT_INDEX_OPTIONS(X) X(StorageEngine, kind::Dynamic)
TANDRY_OPTIONS(DefaultIndexOptions, DefaultIndex, TANDRY_DEFAULT_INDEX_OPTIONS)

// The `timeseries` document of a new collection; the third column is the field's key there.
// TimeField is a plain text, empty when never set, and always sent.
#define TANDRY_TIME_SERIES_OPTIONS(X)                                    \
  X(TimeField, kind::Plain<std::string>, "timeField")                    \
  X(MetaField, kind::Scalar<std::string>, "metaField")                   \
  X(Granularity, kind::Scalar<std::string>, "granularity")               \
  X(BucketMaxSpan, kind::Scalar<base::Duration>, "bucketMaxSpanSeconds") \
  X(BucketRounding, kind::Scalar<base::Duration>, "bucketRoundingSeconds")
TANDRY_OPTIONS(TimeSeriesOptions, TimeSeries, TANDRY_TIME_SERIES_OPTIONS)

// The `create` command; the third column is the command field each option is sent as. The
// nested builders are held by reference and merged when the command is built (their documents
// come from DefaultIndexDocument and TimeSeriesDocument); a failure there is reported as
// "failed to construct DefaultIndexArgs from options: %w".
#define TANDRY_CREATE_COLLECTION_OPTIONS(X)                                                     \
  X(Capped, kind::Scalar<bool>, "capped")                                                       \
  X(Collation, kind::Ref<options::Collation>, "collation")                                      \
  X(ChangeStreamPreAndPostImages, kind::Dynamic, "changeStreamPreAndPostImages")                \
  X(DefaultIndexOptions, kind::Ref<options::DefaultIndexOptionsBuilder>, "indexOptionDefaults") \
  X(MaxDocuments, kind::Scalar<int64_t>, "max")                                                 \
  X(SizeInBytes, kind::Scalar<int64_t>, "size")                                                 \
  X(StorageEngine, kind::Dynamic, "storageEngine")                                              \
  X(ValidationAction, kind::Scalar<std::string>, "validationAction")                            \
  X(ValidationLevel, kind::Scalar<std::string>, "validationLevel")                              \
  X(Validator, kind::Dynamic, "validator")                                                      \
  X(ExpireAfterSeconds, kind::Scalar<int64_t>, "expireAfterSeconds")                            \
  X(TimeSeriesOptions, kind::Ref<options::TimeSeriesOptionsBuilder>, "timeseries")              \
  X(EncryptedFields, kind::Dynamic, "encryptedFields")                                          \
  X(ClusteredIndex, kind::Dynamic, "clusteredIndex")
TANDRY_OPTIONS(CreateCollectionOptions, CreateCollection, TANDRY_CREATE_COLLECTION_OPTIONS)

// Encodes a document-like option value (an AnyValue) as document bytes; the client API passes
// one that uses the handle's BSON settings and codec registry.
using DocumentEncoder = std::function<base::Result<std::vector<uint8_t>>(const AnyValue&)>;

// The `timeseries` document, keys in this order: timeField (always, a string), then when set
// metaField and granularity (strings), bucketMaxSpanSeconds and bucketRoundingSeconds (int64
// whole seconds, the fraction dropped: 90.5 s is sent as 90).
std::vector<uint8_t> TimeSeriesDocument(const TimeSeriesOptions& opts);

// The `indexOptionDefaults` document: {storageEngine: <encoded>} when StorageEngine is set, else
// the empty document. Fails with the encoder's error.
[[nodiscard]] base::Result<std::vector<uint8_t>> DefaultIndexDocument(
    const DefaultIndexOptions& opts, const DocumentEncoder& encode);

}  // namespace quarro::options
