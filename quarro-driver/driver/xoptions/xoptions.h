// Setters of internal insert options that have no public setter: the `rawData` flag and extra
// top-level fields appended to the insert command ("addCommandFields", an ordered document). The
// sync's collection copy uses them to add `bypassEmptyTsReplacement` and `collectionUUID` to every
// insert it sends. Fill a builder from one thread, as every builder.

#pragma once

#include <string>

#include "base/error.h"
#include "quarro-driver/quarro/options/any_value.h"
#include "quarro-driver/quarro/options/write_options.h"

namespace quarro::xoptions {

// Records `value` under `key` in the insert options' Internal bag when the record is built. The
// value is captured now; a bson::D passed through a std::shared_ptr is shared, not copied. A later
// call for the same key replaces the value.
// Errors, leaving the builder unchanged:
//   key "rawData" with a value that is not a bool, and key "addCommandFields" with a value that is
//   not a bson::D: `unexpected type for "<key>": <type> is not bool` (respectively bson.D);
//   any other key: `unsupported option: "<key>"`.
[[nodiscard]] base::Error SetInternalInsertManyOptions(options::InsertManyOptionsBuilder& builder,
                                                       const std::string& key,
                                                       options::AnyValue value);
[[nodiscard]] base::Error SetInternalInsertOneOptions(options::InsertOneOptionsBuilder& builder,
                                                      const std::string& key,
                                                      options::AnyValue value);

}  // namespace quarro::xoptions
