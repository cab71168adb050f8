// The create command for a destination collection, made from the source collection's options.
// Pure function; call from any thread.

#pragma once

#include <string_view>
#include <utility>

#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/raw.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::eventutil {

using shared::labelederror::LabeledError;

// The size a capped collection gets on the destination during the sync (2^50 bytes), so that it
// never discards documents there; its own limits are set again at commit.
inline constexpr int64_t kCappedSizeDuringSync = int64_t{1} << 50;

// {create: <name>, <options>...} without temp, autoIndexId, prepareConstraintValidationLevel,
// recordIdsReplicated, a validationLevel of "constraint", and, for capped: true, without max and
// with size kCappedSizeDuringSync (64-bit) in the place of the first size (or last when there is
// none). Options that cannot be decoded give "failed to unmarshal collection options" with the
// collection name set on the error.
[[nodiscard]] std::pair<quarro::bson::D, LabeledError> GetCreateCmdFromCollOpts(
    std::string_view coll_name, const quarro::bson::Raw& coll_opts);

}  // namespace tandry::eventutil
