// Options of index and search-index creation, with their builders (pattern in lister.h), the
// encoder of one index's options document, and the catalog and file-storage records that have no
// builder. A builder is filled by one thread; DefaultRevision may be read from any thread.
//
// Each table row is one record field in order, with the setter SetName (see lister.h).

#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "quarro-driver/quarro/options/bson_options.h"
#include "quarro-driver/quarro/options/collation.h"
#include "quarro-driver/quarro/options/collection_options.h"
#include "quarro-driver/quarro/options/lister.h"
#include "quarro-driver/quarro/readconcern/readconcern.h"
#include "quarro-driver/quarro/readpref/readpref.h"
#include "quarro-driver/quarro/writeconcern/writeconcern.h"

namespace quarro::options {

// The file revision the file-storage bucket opens when its caller names none (-1: the newest).
inline std::atomic<int32_t> DefaultRevision{-1};

// The options of one index of a createIndexes command; the third column is the key that
// IndexOptionsDocument writes the field under.
#define TANDRY_INDEX_OPTIONS(X)                                        \
  X(ExpireAfterSeconds, kind::Scalar<int32_t>, "expireAfterSeconds")   \
  X(Name, kind::Scalar<std::string>, "name")                           \
  X(Sparse, kind::Scalar<bool>, "sparse")                              \
  X(StorageEngine, kind::Dynamic, "storageEngine")                     \
  X(Unique, kind::Scalar<bool>, "unique")                              \
  X(Version, kind::Scalar<int32_t>, "v")                               \
  X(DefaultLanguage, kind::Scalar<std::string>, "default_language")    \
  X(LanguageOverride, kind::Scalar<std::string>, "language_override")  \
  X(TextVersion, kind::Scalar<int32_t>, "textIndexVersion")            \
  X(Weights, kind::Dynamic, "weights")                                 \
  X(SphereVersion, kind::Scalar<int32_t>, "2dsphereIndexVersion")      \
  X(Bits, kind::Scalar<int32_t>, "bits")                               \
  X(Max, kind::Scalar<double>, "max")                                  \
  X(Min, kind::Scalar<double>, "min")                                  \
  X(BucketSize, kind::Scalar<int32_t>, "bucketSize")                   \
  X(PartialFilterExpression, kind::Dynamic, "partialFilterExpression") \
  X(Collation, kind::Ref<options::Collation>, "collation")             \
  X(WildcardProjection, kind::Dynamic, "wildcardProjection")           \
  X(Hidden, kind::Scalar<bool>, "hidden")
TANDRY_OPTIONS(IndexOptions, Index, TANDRY_INDEX_OPTIONS)

// The document of the index's options: each field only when set (a flag set to false is still
// written), under its key, in table order. Integers are int32, Max and Min doubles, the collation
// its document; document values go through encode, whose first failure is returned.
[[nodiscard]] base::Result<std::vector<uint8_t>> IndexOptionsDocument(
    const IndexOptions& opts, const DocumentEncoder& encode);

// A search index's `name` and `type`, written beside its `definition`.
#define TANDRY_SEARCH_INDEXES_OPTIONS(X) \
  X(Name, kind::Scalar<std::string>)     \
  X(Type, kind::Scalar<std::string>)
TANDRY_OPTIONS(SearchIndexesOptions, SearchIndexes, TANDRY_SEARCH_INDEXES_OPTIONS)

// Catalog records with no builder; in this system they reach the client API unset.
#define TANDRY_CREATE_VIEW_OPTIONS(X) X(Collation, kind::Ref<options::Collation>)
TANDRY_OPTIONS_RECORD(CreateViewOptions, TANDRY_CREATE_VIEW_OPTIONS)

#define TANDRY_DROP_COLLECTION_OPTIONS(X) X(EncryptedFields, kind::Dynamic)
TANDRY_OPTIONS_RECORD(DropCollectionOptions, TANDRY_DROP_COLLECTION_OPTIONS)

#define TANDRY_CREATE_INDEXES_OPTIONS(X) X(CommitQuorum, kind::Dynamic)
TANDRY_OPTIONS_RECORD_WITH_INTERNAL(CreateIndexesOptions, TANDRY_CREATE_INDEXES_OPTIONS)

struct DropIndexesOptions {
  xoptions::Options Internal;
};

#define TANDRY_BUCKET_OPTIONS(X)                         \
  X(Name, kind::Scalar<std::string>)                     \
  X(ChunkSizeBytes, kind::Scalar<int32_t>)               \
  X(WriteConcern, kind::Ref<writeconcern::WriteConcern>) \
  X(ReadConcern, kind::Ref<readconcern::ReadConcern>)    \
  X(ReadPreference, kind::Ref<readpref::ReadPref>)
TANDRY_OPTIONS_RECORD(BucketOptions, TANDRY_BUCKET_OPTIONS)

#define TANDRY_FILE_STORE_FIND_OPTIONS(X) \
  X(AllowDiskUse, kind::Scalar<bool>)     \
  X(BatchSize, kind::Scalar<int32_t>)     \
  X(Limit, kind::Scalar<int32_t>)         \
  X(NoCursorTimeout, kind::Scalar<bool>)  \
  X(Skip, kind::Scalar<int32_t>)          \
  X(Sort, kind::Dynamic)
TANDRY_OPTIONS_RECORD(FileStoreFindOptions, TANDRY_FILE_STORE_FIND_OPTIONS)

#define TANDRY_FILE_STORE_UPLOAD_OPTIONS(X) \
  X(ChunkSizeBytes, kind::Scalar<int32_t>)  \
  X(Metadata, kind::Dynamic)                \
  X(Registry, kind::Ref<bson::Registry>)
TANDRY_OPTIONS_RECORD(FileStoreUploadOptions, TANDRY_FILE_STORE_UPLOAD_OPTIONS)

#define TANDRY_FILE_STORE_NAME_OPTIONS(X) X(Revision, kind::Scalar<int32_t>)
TANDRY_OPTIONS_RECORD(FileStoreNameOptions, TANDRY_FILE_STORE_NAME_OPTIONS)

// Accepted by the search-index create, update and drop calls, which never read them.
struct CreateSearchIndexesOptions {};
struct UpdateSearchIndexOptions {};
struct DropSearchIndexOptions {};

}  // namespace quarro::options
