// How the bulk inserter judges the write errors of an insert: the document-constraint errors it
// drops, the duplicate-key errors it merges across the batches of one buffer, and the split of a
// batch whose write errors are of both kinds. Pure functions over error values, apart from the
// log line of a dropped error; call from any thread.

#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/bson/raw.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::bulkinserter {

using shared::labelederror::LabeledError;

// True when err is, or wraps, a server error whose codes (all of them, and at least one) are
// document-constraint codes (shared::tderror::DocumentConstraintErrorCodes); the error is then
// dropped and "Ignoring document constraint during bulk insertion." is logged at warn with the
// database, the collection, the error under handledError and the number of dropped documents
// (the write errors of a bulk write exception), with their _id values when
// shared::logger::CanLogUserData() allows document contents in logs. batch holds the documents
// the insert sent, in order (the write errors' indexes point into it); it may be empty.
bool findAndHandleSimpleDocConstraintErr(const tdcontext::C& ctx, const std::string& db_name,
                                         const std::string& coll_name, const LabeledError& err,
                                         std::span<const quarro::bson::Raw> batch = {});

// Merges the write errors of new_err into accumulated and returns the accumulated error (new_err
// itself when nothing was accumulated). Both must wrap a quarro::BulkWriteException: otherwise the
// invariant fails ("new duplicate key error (%+v) must be a %T, not a %T", "accumulated duplicate
// key error (%+v) must be a %T, not a %T") and new_err is returned. REQUIRES: new_err is not null.
LabeledError appendDuplicateKeyErrors(const tdcontext::C& ctx, const LabeledError& accumulated,
                                      const LabeledError& new_err);

// A bulk write exception without a write-concern error whose write errors are duplicate keys and
// document-constraint errors, both present: the duplicate keys alone (err's labels and metadata
// over a copy of the exception holding only them, a simple duplicate-key error), and the
// constraint errors alone (in the same form, for findAndHandleSimpleDocConstraintErr).
struct MixedWriteErrors {
  LabeledError duplicates;
  LabeledError constraints;
};
// The split of err, or none when err is not such a mix.
std::optional<MixedWriteErrors> SplitDuplicateAndConstraintErrors(const LabeledError& err);

// The index of the first write error of err's bulk write exception, or none when err wraps none
// or it has no write errors.
std::optional<size_t> FirstWriteErrorIndex(const LabeledError& err);

}  // namespace tandry::bulkinserter
