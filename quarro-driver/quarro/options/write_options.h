// Options of the write operations: insert one, insert many, update one, update many, replace one,
// collection bulk write and client bulk write, with their builders (pattern in lister.h), the
// ordered-execution default, and the write-side records that have no builder. A builder is filled
// by one thread; DefaultOrdered may be read and changed from any thread.
//
// Each table row is one record field in order, with the setter SetName (see lister.h); records
// that carry the internal options bag end with the field `Internal`, which has no setter. Tables
// that extend another list its fields first.

#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "quarro-driver/quarro/options/collation.h"
#include "quarro-driver/quarro/options/lister.h"
#include "quarro-driver/quarro/writeconcern/writeconcern.h"

namespace quarro::options {

// The default of the Ordered option: InsertMany, BulkWrite and ClientBulkWrite copy its value at
// the moment they are called into a first SetOrdered of the builder they return.
inline std::atomic<bool> DefaultOrdered{true};

// Which version of a document a find-and-modify returns.
enum class ReturnDocument : int8_t { Before = 0, After = 1 };

// The list of array-filter documents of an update, held as the caller's list itself, so that
// elements the caller changes in place before the command is built are sent changed.
using ArrayFilters = std::vector<AnyValue>;

// An insert of one document. BypassDocumentValidation is sent only when true.
#define TANDRY_INSERT_ONE_OPTIONS(X)              \
  X(BypassDocumentValidation, kind::Scalar<bool>) \
  X(Comment, kind::Dynamic)
TANDRY_OPTIONS_WITH_INTERNAL(InsertOneOptions, InsertOne, TANDRY_INSERT_ONE_OPTIONS)

// An insert of many documents; `ordered` is left out when Ordered is unset.
#define TANDRY_INSERT_MANY_OPTIONS(X) TANDRY_INSERT_ONE_OPTIONS(X) X(Ordered, kind::Scalar<bool>)
TANDRY_OPTIONS_RECORD_WITH_INTERNAL(InsertManyOptions, TANDRY_INSERT_MANY_OPTIONS)
TANDRY_OPTIONS_BUILDER(InsertManyOptions, TANDRY_INSERT_MANY_OPTIONS)
// Starts with SetOrdered(DefaultOrdered).
InsertManyOptionsBuilder InsertMany();

// The write commands of a collection bulk write; an ordered bulk write stops at its first
// failing write. Let goes to its update and delete commands.
#define TANDRY_BULK_WRITE_OPTIONS(X) TANDRY_INSERT_MANY_OPTIONS(X) X(Let, kind::Dynamic)
TANDRY_OPTIONS_RECORD_WITH_INTERNAL(BulkWriteOptions, TANDRY_BULK_WRITE_OPTIONS)
TANDRY_OPTIONS_BUILDER(BulkWriteOptions, TANDRY_BULK_WRITE_OPTIONS)
// Starts with SetOrdered(DefaultOrdered).
BulkWriteOptionsBuilder BulkWrite();

// One bulkWrite command on the admin database: `ordered` true when unset, `errorsOnly` the
// negation of VerboseResults, WriteConcern in place of the client's.
#define TANDRY_CLIENT_BULK_WRITE_OPTIONS(X)              \
  TANDRY_BULK_WRITE_OPTIONS(X)                           \
  X(WriteConcern, kind::Ref<writeconcern::WriteConcern>) \
  X(VerboseResults, kind::Scalar<bool>)
TANDRY_OPTIONS_RECORD_WITH_INTERNAL(ClientBulkWriteOptions, TANDRY_CLIENT_BULK_WRITE_OPTIONS)
TANDRY_OPTIONS_BUILDER(ClientBulkWriteOptions, TANDRY_CLIENT_BULK_WRITE_OPTIONS)
// Starts with SetOrdered(DefaultOrdered).
ClientBulkWriteOptionsBuilder ClientBulkWrite();

// The fields that replacements and updates share, in their order.
#define TANDRY_REPLACE_COMMON_OPTIONS_(X)         \
  X(BypassDocumentValidation, kind::Scalar<bool>) \
  X(Collation, kind::Ref<options::Collation>)     \
  X(Comment, kind::Dynamic)                       \
  X(Hint, kind::Dynamic)                          \
  X(Upsert, kind::Scalar<bool>)                   \
  X(Let, kind::Dynamic)
#define TANDRY_ARRAY_FILTERS_OPTION_(X) X(ArrayFilters, kind::Ref<options::ArrayFilters>)

// One update statement with multi true. ArrayFilters, Collation, Hint and Upsert go into the
// statement; the others are command fields.
#define TANDRY_UPDATE_MANY_OPTIONS(X) \
  TANDRY_ARRAY_FILTERS_OPTION_(X) TANDRY_REPLACE_COMMON_OPTIONS_(X)
TANDRY_OPTIONS_WITH_INTERNAL(UpdateManyOptions, UpdateMany, TANDRY_UPDATE_MANY_OPTIONS)

// One update statement that changes at most one document: the update-many fields, then Sort
// (which document is updated when several match).
#define TANDRY_UPDATE_ONE_OPTIONS(X) TANDRY_UPDATE_MANY_OPTIONS(X) X(Sort, kind::Dynamic)
TANDRY_OPTIONS_WITH_INTERNAL(UpdateOneOptions, UpdateOne, TANDRY_UPDATE_ONE_OPTIONS)

// One replacement statement; sent as for UpdateOneOptions, without array filters.
#define TANDRY_REPLACE_OPTIONS(X) TANDRY_REPLACE_COMMON_OPTIONS_(X) X(Sort, kind::Dynamic)
TANDRY_OPTIONS_WITH_INTERNAL(ReplaceOptions, Replace, TANDRY_REPLACE_OPTIONS)

// The delete calls' options (the sync sets none). The find-and-modify records below have no
// builder; in this system they reach the client API unset.
#define TANDRY_DELETE_OPTIONS(X)              \
  X(Collation, kind::Ref<options::Collation>) \
  X(Comment, kind::Dynamic)                   \
  X(Hint, kind::Dynamic)                      \
  X(Let, kind::Dynamic)
TANDRY_OPTIONS_WITH_INTERNAL(DeleteOneOptions, DeleteOne, TANDRY_DELETE_OPTIONS)
TANDRY_OPTIONS_WITH_INTERNAL(DeleteManyOptions, DeleteMany, TANDRY_DELETE_OPTIONS)

#define TANDRY_FIND_ONE_AND_DELETE_OPTIONS(X) \
  X(Collation, kind::Ref<options::Collation>) \
  X(Comment, kind::Dynamic)                   \
  X(Projection, kind::Dynamic)                \
  X(Sort, kind::Dynamic)                      \
  X(Hint, kind::Dynamic)                      \
  X(Let, kind::Dynamic)
TANDRY_OPTIONS_RECORD_WITH_INTERNAL(FindOneAndDeleteOptions, TANDRY_FIND_ONE_AND_DELETE_OPTIONS)

#define TANDRY_FIND_ONE_AND_REPLACE_OPTIONS(X)             \
  X(BypassDocumentValidation, kind::Scalar<bool>)          \
  X(Collation, kind::Ref<options::Collation>)              \
  X(Comment, kind::Dynamic)                                \
  X(Projection, kind::Dynamic)                             \
  X(ReturnDocument, kind::Scalar<options::ReturnDocument>) \
  X(Sort, kind::Dynamic)                                   \
  X(Upsert, kind::Scalar<bool>)                            \
  X(Hint, kind::Dynamic)                                   \
  X(Let, kind::Dynamic)
TANDRY_OPTIONS_RECORD_WITH_INTERNAL(FindOneAndReplaceOptions, TANDRY_FIND_ONE_AND_REPLACE_OPTIONS)

#define TANDRY_FIND_ONE_AND_UPDATE_OPTIONS(X) \
  TANDRY_ARRAY_FILTERS_OPTION_(X) TANDRY_FIND_ONE_AND_REPLACE_OPTIONS(X)
TANDRY_OPTIONS_RECORD_WITH_INTERNAL(FindOneAndUpdateOptions, TANDRY_FIND_ONE_AND_UPDATE_OPTIONS)

}  // namespace quarro::options
