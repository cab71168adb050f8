// The default text forms the sharding messages print the option's values in: %v (a list as its
// elements between square brackets separated by blanks, a table as "map[" with its key:value
// pairs in key order, a record as its field values between braces), %+v (the same with each
// record field's name and a colon), and %T (the value's type name from its description). Not part
// of this library's interface. Pure functions.

#pragma once

#include <string>
#include <vector>

#include "internal/webserver/api/api.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/value.h"

namespace tandry::shardingoption::internal {

std::string ValueText(const quarro::bson::Value& v);
// "map[k:v ...]".
std::string MapText(const quarro::bson::M& m);
// "[map[...] map[...]]".
std::string KeyListText(const std::vector<quarro::bson::M>& key);
// %v of an entry ("{db coll {[map[a:1]]}}") or, with plus, %+v.
std::string EntryText(const webserver::api::ShardingEntry& e, bool plus);
// %+v of a reference to the option: "&{ShardingEntries:[...] IgnoreUnusedShardingEntries:false
// CreateSupportingIndexes:false}".
std::string RequestRefPlusText(const webserver::api::ShardingRequest& r);
// %T of a dynamic value: "int64", "float64", "bool", "bson.D"; "<nil>" for null or nothing.
std::string TypeText(const quarro::bson::Value& v);

}  // namespace tandry::shardingoption::internal
