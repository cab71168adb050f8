/*
 * Binds the API records to their key names and derives several things from them: the list of keys
 * a start request may hold, a copy of the request for telemetry, an error's short name and the
 * JSON reply. The record tables and StartRequestKnownKeys spell the same request keys in two
 * forms, so a new request key belongs in both. For telemetry, namespace filters pass through two
 * counting functions and sharding entries become placeholders, which keeps database and collection
 * names out of those parts of the copy.
 */
#include "internal/webserver/api/api.h"

#include "base/json_string.h"
#include "base/reflect/describe.h"
#include "quarro-driver/bson/value.h"
#include "quarro-go/quarroext/redact.h"

namespace tandry::webserver::api {

// Request records take no bson tags: their keys are the field names in lower case, which is what
// lets a key be written in any letter case. The json tags name the keys other JSON writers use.
TANDRY_DEFINE_RECORD(RegexSpec, "api.RegexSpec", TANDRY_FIELD(Pattern, "json:\"pattern\""),
                     TANDRY_FIELD(Options, "json:\"options\""))
TANDRY_DEFINE_RECORD(NamespaceFilterEntry, "api.NamespaceFilterEntry",
                     TANDRY_FIELD(Database, "json:\"database\""),
                     TANDRY_FIELD(DatabaseRegex, "json:\"databaseRegex\""),
                     TANDRY_FIELD(Collections, "json:\"collections\""),
                     TANDRY_FIELD(CollectionsRegex, "json:\"collectionsRegex\""))
TANDRY_DEFINE_RECORD(NamespaceStringFilterEntry, "api.NamespaceStringFilterEntry",
                     TANDRY_FIELD(Database, "json:\"database\""),
                     TANDRY_FIELD(Collections, "json:\"collections\""))
TANDRY_DEFINE_RECORD(ShardCollectionEntry, "api.ShardCollectionEntry",
                     TANDRY_FIELD(Key, "json:\"key\""))
TANDRY_DEFINE_RECORD(ShardingEntry, "api.ShardingEntry",
                     TANDRY_FIELD(Database, "json:\"database\""),
                     TANDRY_FIELD(Collection, "json:\"collection\""),
                     TANDRY_FIELD(ShardCollection, "json:\"shardCollection\""))
TANDRY_DEFINE_RECORD(ShardingRequest, "api.ShardingRequest",
                     TANDRY_FIELD(ShardingEntries, "json:\"shardingEntries\""),
                     TANDRY_FIELD(IgnoreUnusedShardingEntries,
                                  "json:\"ignoreUnusedShardingEntries\""),
                     TANDRY_FIELD(CreateSupportingIndexes, "json:\"createSupportingIndexes\""))
TANDRY_DEFINE_RECORD(VerificationOptions, "api.VerificationOptions",
                     TANDRY_FIELD(Enabled, "json:\"enabled\""),
                     TANDRY_FIELD(StartAt, "json:\"startAt\""))
TANDRY_DEFINE_RECORD(
    NamespaceFilterStatsForTelemetry, "api.NamespaceFilterStatsForTelemetry",
    TANDRY_FIELD(NumFilterEntries, "json:\"num_filter_entries\" bson:\"num_filter_entries\""),
    TANDRY_FIELD(NumDatabaseFilters, "json:\"num_database_filters\" bson:\"num_database_filters\""),
    TANDRY_FIELD(NumDatabaseRegexFilters,
                 "json:\"num_database_regex_filters\" bson:\"num_database_regex_filters\""),
    TANDRY_FIELD(NumCollectionFilters,
                 "json:\"num_collection_filters\" bson:\"num_collection_filters\""),
    TANDRY_FIELD(NumCollectionRegexFilters,
                 "json:\"num_collection_regex_filters\" bson:\"num_collection_regex_filters\""))
TANDRY_DEFINE_RECORD(
    NamespaceStringFilterStatsForTelemetry, "api.NamespaceStringFilterStatsForTelemetry",
    TANDRY_FIELD(NumDatabaseFilters, "json:\"num_database_filters\" bson:\"num_database_filters\""),
    TANDRY_FIELD(NumCollectionFilters,
                 "json:\"num_collection_filters\" bson:\"num_collection_filters\""),
    TANDRY_FIELD(IsEverythingSelected,
                 "json:\"is_everything_selected\" bson:\"is_everything_selected\""))
TANDRY_DEFINE_RECORD(
    RedactedStartRequest, "api.RedactedStartRequest",
    TANDRY_FIELD(Source, "json:\"source\" bson:\"source\""),
    TANDRY_FIELD(Destination, "json:\"destination\" bson:\"destination\""),
    TANDRY_FIELD(Reversible, "json:\"reversible\" bson:\"reversible\""),
    TANDRY_FIELD(Sharding, "json:\"sharding,omitempty\" bson:\"sharding,omitempty\""),
    TANDRY_FIELD(IncludeNamespacesFilterStats,
                 "json:\"include_namespaces_filter_stats,omitempty\" "
                 "bson:\"include_namespaces_filter_stats,omitempty\""),
    TANDRY_FIELD(ExcludeNamespacesFilterStats,
                 "json:\"exclude_namespaces_filter_stats,omitempty\" "
                 "bson:\"exclude_namespaces_filter_stats,omitempty\""),
    TANDRY_FIELD(CopyInNaturalOrderFilterStats,
                 "json:\"copy_in_natural_order_filter_stats,omitempty\" "
                 "bson:\"copy_in_natural_order_filter_stats,omitempty\""),
    TANDRY_FIELD(DetectRandomId,
                 "json:\"detectRandomId,omitempty\" bson:\"detectRandomId,omitempty\""),
    TANDRY_FIELD(BuildIndexes, "json:\"buildIndexes,omitempty\" bson:\"buildIndexes,omitempty\""),
    TANDRY_FIELD(DestinationDataHandling,
                 "json:\"destinationDataHandling,omitempty\" "
                 "bson:\"destinationDataHandling,omitempty\""),
    TANDRY_FIELD(PreExistingDestinationData,
                 "json:\"preExistingDestinationData\" bson:\"preExistingDestinationData\""),
    TANDRY_FIELD(SkipDiskSpaceCheck, "json:\"skipDiskSpaceCheck\" bson:\"skipDiskSpaceCheck\""),
    TANDRY_FIELD(Verification, "json:\"verification,omitempty\" bson:\"verification,omitempty\""),
    TANDRY_FIELD(SupportOlderVersions,
                 "json:\"supportOlderVersions\" bson:\"supportOlderVersions\""),
    TANDRY_FIELD(EnableUserWriteBlocking,
                 "json:\"enableUserWriteBlocking\" bson:\"enableUserWriteBlocking\""))
TANDRY_DEFINE_RECORD(StartRequest, "api.StartRequest", TANDRY_FIELD(Source, "json:\"source\""),
                     TANDRY_FIELD(Destination, "json:\"destination\""),
                     TANDRY_FIELD(Reversible, "json:\"reversible\""),
                     TANDRY_FIELD(Sharding, "json:\"sharding\""),
                     TANDRY_FIELD(IncludeNamespaces, "json:\"includeNamespaces\""),
                     TANDRY_FIELD(ExcludeNamespaces, "json:\"excludeNamespaces\""),
                     TANDRY_FIELD(CopyInNaturalOrder, "json:\"copyInNaturalOrder\""),
                     TANDRY_FIELD(DetectRandomId, "json:\"detectRandomId\""),
                     TANDRY_FIELD(BuildIndexes, "json:\"buildIndexes\""),
                     TANDRY_FIELD(DestinationDataHandling, "json:\"destinationDataHandling\""),
                     TANDRY_FIELD(PreExistingDestinationData,
                                  "json:\"preExistingDestinationData\""),
                     TANDRY_FIELD(SkipDiskSpaceCheck, "json:\"skipDiskSpaceCheck\""),
                     TANDRY_FIELD(Verification, "json:\"verification\""),
                     TANDRY_FIELD(ExtraArgs, "json:\"-\" bson:\",inline\""))

std::string WebAPIErrorName(const WebAPIError& err) {
  // Works on a view and trims it from both ends: "tandry.MissingPrivilegesError" loses "tandry."
  // and then "Error", leaving "MissingPrivileges".
  std::string_view name = err.TypeName();
  // Searching from the end drops every qualifier at once, however many dots there are; a name
  // without a dot stays whole.
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  constexpr std::string_view kSuffix = "Error";
  // The length test has to come first: for a name shorter than five characters the unsigned
  // subtraction would wrap round and substr would throw. A name that is exactly "Error" becomes
  // empty.
  if (name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix) {
    name.remove_suffix(kSuffix.size());
  }
  // The copy frees the result from the storage behind TypeName.
  return std::string(name);
}

// The list is a function-local static: built on the first call, with initialization that is safe
// between threads, and then shared by reference for the rest of the process. Paths run through
// arrays without an index, so "includeNamespaces.database" covers that key in every filter entry.
const quarrogo::quarroext::KnownKeys& StartRequestKnownKeys() {
  // Every key of the records above. The shard key's fields are the user's own names.
  static const quarrogo::quarroext::KnownKeys known({
      "source",
      "destination",
      "reversible",
      "sharding.shardingEntries.database",
      "sharding.shardingEntries.collection",
      "sharding.shardingEntries.shardCollection.key.*",
      "sharding.ignoreUnusedShardingEntries",
      "sharding.createSupportingIndexes",
      "includeNamespaces.database",
      "includeNamespaces.databaseRegex.pattern",
      "includeNamespaces.databaseRegex.options",
      "includeNamespaces.collections",
      "includeNamespaces.collectionsRegex.pattern",
      "includeNamespaces.collectionsRegex.options",
      "excludeNamespaces.database",
      "excludeNamespaces.databaseRegex.pattern",
      "excludeNamespaces.databaseRegex.options",
      "excludeNamespaces.collections",
      "excludeNamespaces.collectionsRegex.pattern",
      "excludeNamespaces.collectionsRegex.options",
      "copyInNaturalOrder.database",
      "copyInNaturalOrder.collections",
      "detectRandomId",
      "buildIndexes",
      "destinationDataHandling",
      "preExistingDestinationData",
      "skipDiskSpaceCheck",
      "verification.enabled",
      "verification.startAt",
  });
  return known;
}

// Reduces the filters to counts, and one entry can raise several of them. Given one entry with a
// database and three collections and another with both regexes, the result is 2 entries, 1
// database, 1 database regex, 3 collections and 1 collection regex.
std::optional<NamespaceFilterStatsForTelemetry> GetNamespaceFilterStatsForTelemetry(
    const std::vector<NamespaceFilterEntry>& entries) {
  // No filter gives no statistics instead of a row of zeros, so the omitempty tag can leave the
  // field out of the telemetry record.
  if (entries.empty()) return std::nullopt;
  NamespaceFilterStatsForTelemetry stats;
  stats.NumFilterEntries = static_cast<int64_t>(entries.size());
  for (const NamespaceFilterEntry& e : entries) {
    if (e.Database) ++stats.NumDatabaseFilters;
    if (e.DatabaseRegex) ++stats.NumDatabaseRegexFilters;
    // Adds the number of names in the list, whereas the other counters go up by one per entry. A
    // list that is present but empty adds nothing.
    if (e.Collections) stats.NumCollectionFilters += static_cast<int64_t>(e.Collections->size());
    if (e.CollectionsRegex) ++stats.NumCollectionRegexFilters;
  }
  return stats;
}

// The counterpart for filters without regexes. The caller chooses which database value means that
// everything is selected, and it is matched exactly.
std::optional<NamespaceStringFilterStatsForTelemetry> GetNamespaceStringFilterStatsForTelemetry(
    const std::vector<NamespaceStringFilterEntry>& entries, std::string_view select_all_db) {
  if (entries.empty()) return std::nullopt;
  NamespaceStringFilterStatsForTelemetry stats;
  // Database is not optional in this kind of entry, so each entry counts as one database filter,
  // including one that selects everything.
  stats.NumDatabaseFilters = static_cast<int64_t>(entries.size());
  for (const NamespaceStringFilterEntry& e : entries) {
    if (e.Collections) stats.NumCollectionFilters += static_cast<int64_t>(e.Collections->size());
    // A single matching entry is enough, and later entries do not reset the flag. The entry's
    // collections play no part in it.
    if (e.Database == select_all_db) stats.IsEverythingSelected = true;
  }
  return stats;
}

// Builds the copy field by field, so a field added to StartRequest stays out of telemetry until a
// line here carries it over. Keep it that way for anything that may hold the user's own names.
RedactedStartRequest StartRequest::RedactedStartRequestForTelemetry() const {
  RedactedStartRequest r;
  r.Source = Source;
  r.Destination = Destination;
  r.Reversible = Reversible;
  // Telemetry still learns whether sharding was configured, because an absent value stays absent.
  if (Sharding) {
    ShardingRequest redacted;
    // One placeholder entry replaces the whole list whatever its length, so even the number of
    // entries is hidden. The shard key is left empty because its field names are the user's own.
    redacted.ShardingEntries = std::vector<ShardingEntry>{ShardingEntry{
        .Database = "<DB names are REDACTED>",
        .Collection = "<Collection names are REDACTED>",
        .ShardCollection = {},
    }};
    r.Sharding = std::move(redacted);
  }
  // An absent filter is turned into an empty list, which the counting function answers with no
  // statistics; absent and empty filters therefore look the same in telemetry.
  r.IncludeNamespacesFilterStats = GetNamespaceFilterStatsForTelemetry(
      IncludeNamespaces.value_or(std::vector<NamespaceFilterEntry>{}));
  r.ExcludeNamespacesFilterStats = GetNamespaceFilterStatsForTelemetry(
      ExcludeNamespaces.value_or(std::vector<NamespaceFilterEntry>{}));
  // CopyInNaturalOrder is passed as a plain list and needs no fallback. An entry whose database is
  // "." marks everything as selected.
  r.CopyInNaturalOrderFilterStats =
      GetNamespaceStringFilterStatsForTelemetry(CopyInNaturalOrder, ".");
  r.DetectRandomId = DetectRandomId;
  r.BuildIndexes = BuildIndexes;
  r.DestinationDataHandling = DestinationDataHandling;
  r.PreExistingDestinationData = PreExistingDestinationData;
  r.SkipDiskSpaceCheck = SkipDiskSpaceCheck;
  r.Verification = Verification;
  return r;
}

// Writes the object by hand in a fixed key order and leaves out the keys whose value is absent. A
// failure with the error "X" and no description gives {"success":false,"error":"X"}.
std::string APIResponse::ToJSON() const {
  // The opening text lacks its closing brace, which is added last. As success is always written
  // first, each optional part can start with its own comma.
  std::string out = Success ? R"({"success":true)" : R"({"success":false)";
  if (Error) {
    out += R"(,"error":)";
    // The text so far ends at the colon: the quotes come from this helper, along with the escaping
    // that keeps a quote or line break in the message from breaking the JSON.
    base::AppendJSONString(out, *Error);
  }
  // Independent of Error, so a description can appear without an error name.
  if (ErrorDescription) {
    out += R"(,"errorDescription":)";
    base::AppendJSONString(out, *ErrorDescription);
  }
  out += '}';
  return out;
}

}  // namespace tandry::webserver::api
