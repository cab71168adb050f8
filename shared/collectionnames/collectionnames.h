// The naming rules every catalog listing and change-stream pipeline applies: which databases and
// collections belong to the user (as aggregation expressions the server evaluates), and how a
// temporary collection of destination initialization is recognised by its name. Pure functions;
// safe from any thread.
//
//   bson::D match{{"$expr", bson::D{{"$and", bson::A{IsAllowedUserDBNameAgg("$db"),
//                                                     IsAllowedUserCollectionNameAgg("$name")}}}}};

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quarro-driver/bson/document.h"

namespace shared::collectionnames {

// The sync's metadata database, then the server's own databases: never the user's.
const std::vector<std::string>& ExcludedSystemDBList();

// The text every temporary collection name of destination initialization starts with (after an
// optional database prefix), followed by a collection UUID.
inline constexpr std::string_view kTempCollPrefix = "tandry.tmp.";

// True when the database name at ref belongs to the user:
// {$not: {$or: [{$in: [ref, <excluded list>]},
//               {$eq: [0, {$indexOfCP: [ref, "__qdb_internal_tandry_verifier", 0, 1]}]},
//               {$eq: [0, {$indexOfCP: [ref, "__qdb_internal", 0, 1]}]}]}}
// REQUIRES: ref starts with "$" (the process ends otherwise).
quarro::bson::D IsAllowedUserDBNameAgg(std::string_view ref);

// True when the collection name at ref does not begin with "system.":
// {$not: {$eq: [0, {$indexOfCP: [ref, "system.", 0, 1]}]}}
// REQUIRES: ref starts with "$".
quarro::bson::D IsAllowedUserCollectionNameAgg(std::string_view ref);

// Whether name, from its first character, is an optional database prefix (one or more ASCII
// letters, digits or underscores and a "."), "tandry.tmp." and a canonical UUID (hexadecimal
// digits of either case in groups of 8-4-4-4-12); anything may follow.
bool IsTempCollName(std::string_view name);

}  // namespace shared::collectionnames
