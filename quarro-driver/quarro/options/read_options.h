// Options of the read operations: find, find one, aggregate, change stream (in its own header,
// change_stream_options.h), list collections, list databases and run command, with their builders
// (see lister.h for the pattern), and the read-side records that have no builder. A builder is
// filled by one thread; see lister.h for building from several.
//
// Each table row is one record field in order, with the setter SetName (see lister.h); records
// that carry the internal options bag end with the field `Internal`, which has no setter.

#pragma once

#include <cstdint>
#include <string>

#include "base/duration.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/quarro/options/change_stream_options.h"
#include "quarro-driver/quarro/options/collation.h"
#include "quarro-driver/quarro/options/lister.h"
#include "quarro-driver/quarro/readpref/readpref.h"

namespace quarro::options {

// Which cursor a find opens: Tailable sends `tailable`, TailableAwait also `awaitData`.
enum class CursorType : int8_t { NonTailable = 0, Tailable = 1, TailableAwait = 2 };

// The fields find and find one share: those before and those after find's MaxAwaitTime.
#define TANDRY_FIND_COMMON_HEAD_(X)           \
  X(AllowPartialResults, kind::Scalar<bool>)  \
  X(Collation, kind::Ref<options::Collation>) \
  X(Comment, kind::Dynamic)                   \
  X(Hint, kind::Dynamic)                      \
  X(Max, kind::Dynamic)
#define TANDRY_FIND_COMMON_TAIL_(X)   \
  X(Min, kind::Dynamic)               \
  X(OplogReplay, kind::Scalar<bool>)  \
  X(Projection, kind::Dynamic)        \
  X(ReturnKey, kind::Scalar<bool>)    \
  X(ShowRecordID, kind::Scalar<bool>) \
  X(Skip, kind::Scalar<int64_t>)      \
  X(Sort, kind::Dynamic)

// The `find` command. Hint is an index name or key document (ordered when it has several keys);
// MaxAwaitTime is the maxTimeMS of each getMore, not sent with find; a negative Limit is sent as
// its absolute value with singleBatch true.
#define TANDRY_FIND_OPTIONS(X)                     \
  TANDRY_FIND_COMMON_HEAD_(X)                      \
  X(MaxAwaitTime, kind::Scalar<base::Duration>)    \
  TANDRY_FIND_COMMON_TAIL_(X)                      \
  X(AllowDiskUse, kind::Scalar<bool>)              \
  X(BatchSize, kind::Scalar<int32_t>)              \
  X(CursorType, kind::Scalar<options::CursorType>) \
  X(Let, kind::Dynamic)                            \
  X(Limit, kind::Scalar<int64_t>)                  \
  X(NoCursorTimeout, kind::Scalar<bool>)
TANDRY_OPTIONS_WITH_INTERNAL(FindOptions, Find, TANDRY_FIND_OPTIONS)

// A find whose limit is -1: one document in one batch.
#define TANDRY_FIND_ONE_OPTIONS(X) TANDRY_FIND_COMMON_HEAD_(X) TANDRY_FIND_COMMON_TAIL_(X)
TANDRY_OPTIONS_WITH_INTERNAL(FindOneOptions, FindOne, TANDRY_FIND_ONE_OPTIONS)

// The `aggregate` command. BatchSize goes into the `cursor` document; Custom adds one top-level
// command field per key.
#define TANDRY_AGGREGATE_OPTIONS(X)               \
  X(AllowDiskUse, kind::Scalar<bool>)             \
  X(BatchSize, kind::Scalar<int32_t>)             \
  X(BypassDocumentValidation, kind::Scalar<bool>) \
  X(Collation, kind::Ref<options::Collation>)     \
  X(MaxAwaitTime, kind::Scalar<base::Duration>)   \
  X(Comment, kind::Dynamic)                       \
  X(Hint, kind::Dynamic)                          \
  X(Let, kind::Dynamic)                           \
  X(Custom, kind::Ref<bson::M>)
TANDRY_OPTIONS_WITH_INTERNAL(AggregateOptions, Aggregate, TANDRY_AGGREGATE_OPTIONS)

// The `listCollections` command; BatchSize goes into the `cursor` document.
#define TANDRY_LIST_COLLECTIONS_OPTIONS(X) \
  X(NameOnly, kind::Scalar<bool>)          \
  X(BatchSize, kind::Scalar<int32_t>)      \
  X(AuthorizedCollections, kind::Scalar<bool>)
TANDRY_OPTIONS_WITH_INTERNAL(ListCollectionsOptions, ListCollections,
                             TANDRY_LIST_COLLECTIONS_OPTIONS)

// The `listDatabases` command. No Internal.
#define TANDRY_LIST_DATABASES_OPTIONS(X) \
  X(NameOnly, kind::Scalar<bool>) X(AuthorizedDatabases, kind::Scalar<bool>)
TANDRY_OPTIONS(ListDatabasesOptions, ListDatabases, TANDRY_LIST_DATABASES_OPTIONS)

// A command passed whole by the caller; without a read preference it runs on the primary.
#define TANDRY_RUN_CMD_OPTIONS(X) X(ReadPreference, kind::Ref<readpref::ReadPref>)
TANDRY_OPTIONS(RunCmdOptions, RunCmd, TANDRY_RUN_CMD_OPTIONS)

// Read-side records with no builder: the client API accepts them through Lister lists, and in
// this system they always arrive unset.
#define TANDRY_DISTINCT_OPTIONS(X)            \
  X(Collation, kind::Ref<options::Collation>) \
  X(Comment, kind::Dynamic)                   \
  X(Hint, kind::Dynamic)
TANDRY_OPTIONS_RECORD_WITH_INTERNAL(DistinctOptions, TANDRY_DISTINCT_OPTIONS)

#define TANDRY_COUNT_OPTIONS(X) \
  TANDRY_DISTINCT_OPTIONS(X) X(Limit, kind::Scalar<int64_t>) X(Skip, kind::Scalar<int64_t>)
TANDRY_OPTIONS_RECORD_WITH_INTERNAL(CountOptions, TANDRY_COUNT_OPTIONS)

#define TANDRY_ESTIMATED_DOCUMENT_COUNT_OPTIONS(X) X(Comment, kind::Dynamic)
TANDRY_OPTIONS_RECORD_WITH_INTERNAL(EstimatedDocumentCountOptions,
                                    TANDRY_ESTIMATED_DOCUMENT_COUNT_OPTIONS)

#define TANDRY_LIST_INDEXES_OPTIONS(X) X(BatchSize, kind::Scalar<int32_t>)
TANDRY_OPTIONS_RECORD_WITH_INTERNAL(ListIndexesOptions, TANDRY_LIST_INDEXES_OPTIONS)

// The aggregate behind the search-index listing; the operation layer lists the referenced record
// as a one-entry Lister.
#define TANDRY_LIST_SEARCH_INDEXES_OPTIONS(X) \
  X(AggregateOptions, kind::Ref<options::AggregateOptions>)
TANDRY_OPTIONS_RECORD(ListSearchIndexesOptions, TANDRY_LIST_SEARCH_INDEXES_OPTIONS)

}  // namespace quarro::options
