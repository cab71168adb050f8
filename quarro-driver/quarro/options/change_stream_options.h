// Options of change streams: the full-document modes and the record and builder of the aggregate
// whose first stage is $changeStream (see lister.h for the pattern). Kept apart from the other
// read options so the change stream and the handles that open one can include it alone. A
// builder is filled by one thread; see lister.h for building from several.

#pragma once

#include <cstdint>
#include <string>

#include "base/duration.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/quarro/options/collation.h"
#include "quarro-driver/quarro/options/lister.h"

namespace quarro::options {

// A change stream's full-document mode, passed to the server as it is. "default" stands for the
// server's default and is never sent as `fullDocument` (it is sent as `fullDocumentBeforeChange`).
using FullDocument = std::string;
inline constexpr const char* kFullDocumentDefault = "default";
inline constexpr const char* kFullDocumentUpdateLookup = "updateLookup";

// An aggregate whose first stage is $changeStream. Collation is the one collation given by value
// (held as a fresh copy); StartAtOperationTime is held by reference; CustomPipeline adds fields to
// the $changeStream stage after the standard ones, Custom to the aggregate command. No Internal.
#define TANDRY_CHANGE_STREAM_OPTIONS(X)                            \
  X(BatchSize, kind::Scalar<int32_t>)                              \
  X(Collation, kind::CopiedRef<options::Collation>)                \
  X(Comment, kind::Dynamic)                                        \
  X(FullDocument, kind::Scalar<options::FullDocument>)             \
  X(FullDocumentBeforeChange, kind::Scalar<options::FullDocument>) \
  X(MaxAwaitTime, kind::Scalar<base::Duration>)                    \
  X(ResumeAfter, kind::Dynamic)                                    \
  X(ShowExpandedEvents, kind::Scalar<bool>)                        \
  X(StartAtOperationTime, kind::Ref<bson::Timestamp>)              \
  X(StartAfter, kind::Dynamic)                                     \
  X(Custom, kind::Ref<bson::M>)                                    \
  X(CustomPipeline, kind::Ref<bson::M>)
TANDRY_OPTIONS(ChangeStreamOptions, ChangeStream, TANDRY_CHANGE_STREAM_OPTIONS)

}  // namespace quarro::options
