// The default text forms that this directory's error messages print values in: "%v" of a
// document ("[{key value} ...]", nested documents and arrays in the same form), "%+v" of one
// ("[{Key:key Value:value} ...]") and "%+v" of an IndexInfo ("{Name:... Spec:... NumShards:...
// Ready:... MissingFromShards:[...] InconsistentOptions:[...]}"). Not part of this library's
// interface (the index initializer shares it, for the same messages). Pure functions.

#pragma once

#include <string>
#include <vector>

#include "internal/tandry/indexcatalog/index_info.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/value.h"

namespace tandry::indexcatalog::internal {

std::string ValueText(const quarro::bson::Value& v, bool plus);
std::string DocText(const quarro::bson::D& d, bool plus);
// "[a b c]".
std::string StringsText(const std::vector<std::string>& list);
// "[[{k unique} {v true}] ...]".
std::string DocsText(const std::vector<quarro::bson::D>& list, bool plus);
std::string IndexInfoPlusText(const IndexInfo& info);

}  // namespace tandry::indexcatalog::internal
