/*
 * Builds the command-line flag table, turns a parsed command line into ParsedOptions, and writes
 * the options as log fields. GetFlags and NewFromCLIContext are tied together only by the flag
 * names, so a renamed flag must change in both. NewFromCLIContext checks and copies the values in
 * sequence and returns the first error, handing each hot document entry through parseHotDocIDs to
 * HotDocIDListPerColl::UnmarshalJSON. Optional flags that were not given stay empty in Options,
 * and MarshalEventObject leaves most of them out or marks them as not set.
 */
#include "internal/tandry/tdoptions/tdoptions.h"

// g++ 12 reports the move of a flag value holding a list as a read of uninitialized memory (a
// known false positive of its variant move constructor).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <nlohmann/json.hpp>

#include <cctype>
#include <limits>

#include "base/format.h"
#include "eventlog/event.h"
#include "internal/tandry/validateflags/validateflags.h"
#include "quarro-driver/bson/extjson.h"
#include "quarro-go/quarroext/redact.h"
#include "shared/logger/user_data.h"

namespace tandry::tdoptions {
namespace {

using quarrogo::cliapp::Context;
using quarrogo::cliapp::Flag;
using quarrogo::cliapp::FlagKind;

// The retry engine's default time limits, in whole seconds.
constexpr int kDefaultRetryTimeSeconds = 10 * 60;
constexpr int kDefaultLongRetryTimeSeconds = 30 * 60;

// The value default is false whatever default_text says; the text only describes it.
Flag Bool(std::string name, std::string usage, std::string default_text = "") {
  return Flag{.Name = std::move(name),
              .Kind = FlagKind::kBool,
              .Default = false,
              .DefaultText = std::move(default_text),
              .Usage = std::move(usage)};
}

// Sets no default; a text flag that needs one, such as verbosity, has it filled in by GetFlags.
Flag Text(std::string name, std::string usage) {
  return Flag{.Name = std::move(name), .Kind = FlagKind::kString, .Usage = std::move(usage)};
}

// def is the value used and default_text the wording shown, and nothing keeps them in step. They
// may differ on purpose: loadLevel has the value 0 but the text "3 or 2 (with pre-existing data)".
Flag Int(std::string name, int def, std::string default_text, std::string usage) {
  return Flag{.Name = std::move(name),
              .Kind = FlagKind::kInt,
              .Default = def,
              .DefaultText = std::move(default_text),
              .Usage = std::move(usage)};
}

// Compares byte by byte, so "DB" equals "db". The casts matter because std::tolower is undefined
// for negative char values, which bytes above 127 can be.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Flags that need more than the helpers set (a hidden mark, a check, a text default) are built
// first as locals, then placed in the table by name to keep its order.
std::vector<Flag> GetFlags() {
  Flag hot_doc_ids{.Name = "hotDocIDs",
                   .Kind = FlagKind::kStringSlice,
                   .Usage = "document identifiers of frequently change document"};
  Flag verbosity =
      Text("verbosity", base::Sprintf("set the verbosity level, possible values: %s",
                                      "TRACE, DEBUG, INFO, WARN, ERROR, FATAL, PANIC"));
  verbosity.Default = std::string("DEBUG");
  verbosity.DefaultText = "DEBUG";
  Flag pprof_port = Int("pprofPort", 0, "0", "the port for pprof server");
  pprof_port.Hidden = true;
  Flag retry_randomly =
      Bool("retryRandomly", "RETRY UTIL TEST ONLY: retry wrapped functions randomly", "false");
  retry_randomly.Hidden = true;
  // The text "600" repeats kDefaultRetryTimeSeconds (10 * 60) by hand, as "1800" below repeats the
  // long limit (30 * 60). Change each pair together.
  Flag retry_time = Int("retryTime", kDefaultRetryTimeSeconds, "600",
                        "the total amount of time, in seconds, to wait when retrying - setting "
                        "this to -1 causes retries to occur indefinitely");
  retry_time.Hidden = true;
  Flag long_retry_time =
      Int("longRetryTime", kDefaultLongRetryTimeSeconds, "1800",
          "a longer option for the total amount of time, in seconds, to wait when retrying");
  long_retry_time.Hidden = true;
  Flag batch_size = Int("createIndexesBatchSize", 2, "2",
                        "number of indexes for the index checker service to create per batch");
  // The range is enforced by this check before NewFromCLIContext runs, which is why the value is
  // copied there without another test.
  batch_size.Check = validateflags::IntInRange(1, 64);

  std::vector<Flag> flags = {
      Bool("acceptDisclaimer", "If set, accept the tandry disclaimer automatically"),
      Text("cluster0", "URI of the first cluster to use as source or destination"),
      Text("cluster1", "URI of the second cluster to use as source or destination"),
      Text("config", "specify the path of the config file"),
      Bool("disableMetricsLogging", "If set, metrics will not be written to a local file"),
      Bool("disableTelemetry", "If set, telemetry will not be tracked"),
      Bool("disableVerification",
           "If set, verification will be disabled when tandry restarts. Verification will "
           "remain disabled for subsequent restarts or reversals"),
      hot_doc_ids,
      Text("id",
           "If using multiple tandrys, this flag should be set to the source shard ID that this "
           "tandry will be responsible for tailing. Otherwise, if using a single tandry, this "
           "flag should not be set"),
      Int("loadLevel", 0, base::Sprintf("%v or %v (with pre-existing data)", 3, 2),
          "a number that controls internal parameters for parallelism: between 1 (least "
          "parallel) to 4 (most parallel)"),
      Text("logPath", "write logs to a location specified by `DIRECTORY`"),
      Text("metricsLogPath", "write metrics logs to the specified directory"),
      Int("port", 27182, "27182", "the port for HTTP API server"),
      pprof_port,
      retry_randomly,
      retry_time,
      long_retry_time,
      verbosity,
      Bool("enableCappedCollectionHandling", "enable handling for capped collections", "false"),
      batch_size,
      quarrogo::cliapp::VersionFlag(),
  };
  for (Flag& f : hiddenflags::HiddenFlagCLIDefinitions()) flags.push_back(std::move(f));
  return flags;
}

// Works on a local copy and assigns it to *this only at the end, so a failed entry leaves the
// object as it was. A value of the wrong type is reported before missing fields are.
base::Error HotDocIDListPerColl::UnmarshalJSON(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return base::Errorf("hot doc list %v is not a valid or correctly formatted json object: %s",
                        text, why);
  };
  // The first parse reports failure without throwing; the text is parsed a second time, with
  // exceptions, only to obtain the message.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    // Parse once more for the reader's own account of what is wrong.
    try {
      nlohmann::json again = nlohmann::json::parse(text);
      (void)again;
    } catch (const nlohmann::json::exception& e) {
      return invalid(e.what());
    }
    return invalid("invalid JSON");
  }
  if (!doc.is_object()) {
    return invalid(base::Sprintf("json: cannot unmarshal %s into a hot doc list", doc.type_name()));
  }
  HotDocIDListPerColl out;
  const nlohmann::json* ids = nullptr;
  // The library keeps object keys sorted, so keys differing only in case arrive in byte order and
  // the last one wins: {"DB": "a", "db": "b"} gives "b".
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& key = it.key();
    const nlohmann::json& v = it.value();
    if (EqualFold(key, "db") || EqualFold(key, "collection")) {
      // A null counts as an absent field, so it ends up in the missing-field message rather than
      // as a type error.
      if (v.is_null()) continue;
      if (!v.is_string()) {
        return invalid(base::Sprintf("json: cannot unmarshal %s into field %s of type string",
                                     v.type_name(), key));
      }
      (EqualFold(key, "db") ? out.Db : out.Collection) = v.get<std::string>();
    } else if (EqualFold(key, "ids")) {
      if (v.is_null()) continue;
      if (!v.is_array()) {
        return invalid(base::Sprintf("json: cannot unmarshal %s into field %s of type list",
                                     v.type_name(), key));
      }
      // Points into doc, which stays alive and unchanged until the ids have been read below.
      ids = &v;
    }
  }
  // Empty strings and an empty list count as missing too. All the gaps are gathered into one
  // message: {"db": "a"} yields "Missing mandatory field(s) collection, ids".
  std::vector<std::string> missing;
  if (out.Db.empty()) missing.push_back("db");
  if (out.Collection.empty()) missing.push_back("collection");
  if (ids == nullptr || ids->empty()) missing.push_back("ids");
  if (!missing.empty()) {
    std::string names;
    for (const std::string& m : missing) names += (names.empty() ? "" : ", ") + m;
    return invalid("Missing mandatory field(s) " + names);
  }
  for (const nlohmann::json& id : *ids) {
    // The BSON reader takes text, so each element is written back to JSON first. An element has to
    // be a document with an "_id" key, such as {"_id": {"$numberInt": "5"}}; only the value under
    // that key is kept.
    const std::string id_text = id.dump();
    quarro::bson::Raw raw;
    if (base::Error err = quarro::bson::UnmarshalExtJSON(id_text, /*canonical_only=*/true, raw)) {
      return base::Errorf("hot doc id %v is not a valid canonical extended json: %w", id_text, err);
    }
    base::Result<quarro::bson::RawValue> value = raw.LookupErr("_id");
    if (!value) return base::Errorf("hot doc id %s has no \"_id\" key", id_text);
    out.HotDocIDs.push_back(std::move(*value));
  }
  *this = std::move(out);
  return nullptr;
}

// Stops at the first bad entry and drops the lists already decoded. Two entries for the same
// collection stay separate, and no entries give an empty result.
base::Result<std::vector<HotDocIDListPerColl>> parseHotDocIDs(
    const std::vector<std::string>& entries) {
  std::vector<HotDocIDListPerColl> out;
  for (const std::string& entry : entries) {
    HotDocIDListPerColl list;
    if (base::Error err = list.UnmarshalJSON(entry)) return base::Unexpected(err);
    out.push_back(std::move(list));
  }
  return out;
}

// Expects a context parsed with the flags of GetFlags, since it reads many values without asking
// whether they were set and so relies on the table's defaults.
base::Result<ParsedOptions> NewFromCLIContext(const Context& ctx) {
  // The message names both options even when only one of them is absent.
  if (!ctx.IsSet("cluster0") || !ctx.IsSet("cluster1")) {
    return base::Unexpected(
        base::Errorf("missing required options: --%s and --%s", "cluster0", "cluster1"));
  }
  ParsedOptions parsed;
  Options& o = parsed.options;
  o.Cluster0 = ctx.String("cluster0");
  o.Cluster1 = ctx.String("cluster1");
  // Compares the two connection strings as text, exactly as given.
  if (o.Cluster0 == o.Cluster1) {
    return base::Unexpected(
        base::New("the values for --cluster0 and --cluster1 cannot be the same"));
  }
  o.Verbosity = ctx.String("verbosity");
  o.Port = ctx.Int("port");
  o.PprofPort = ctx.Int("pprofPort");
  // The defaults, 27182 and 0, differ, so this arises only when at least one port is given;
  // --pprofPort 27182 alone is enough.
  if (o.Port == o.PprofPort) {
    return base::Unexpected(base::New("the values for --port and --pprofPort cannot be the same"));
  }
  o.DisableMetricsLogging = ctx.Bool("disableMetricsLogging");
  o.DisableTelemetry = ctx.Bool("disableTelemetry");
  o.DisableVerification = ctx.Bool("disableVerification");
  base::Result<hiddenflags::HiddenFlagValues> hidden = hiddenflags::NewHiddenFlagValues(ctx);
  if (!hidden) return base::Unexpected(hidden.error());
  // Has to come before the capped collection step below, which adjusts parsed.hidden; assigned
  // later, it would overwrite that change.
  parsed.hidden = std::move(*hidden);
  if (ctx.IsSet("logPath")) o.LogPath = ctx.String("logPath");
  if (ctx.IsSet("metricsLogPath")) o.MetricsLogPath = ctx.String("metricsLogPath");
  // Giving an id is what marks the run as one of several; without it the id is the fixed text
  // "coordinator".
  if (ctx.IsSet("id")) {
    o.ID = ctx.String("id");
    o.IsMultipleReplicatorConfiguration = true;
  } else {
    o.ID = "coordinator";
  }
  const int retry_time = ctx.Int("retryTime");
  // Any negative value, not just -1, becomes the largest Duration, which stands for retrying
  // without end. The default of 600 becomes ten minutes, and 0 a limit of zero.
  o.RetryDurationLimit =
      retry_time < 0 ? base::Duration::max() : base::Duration(std::chrono::seconds(retry_time));
  if (ctx.IsSet("hotDocIDs")) {
    base::Result<std::vector<HotDocIDListPerColl>> lists =
        parseHotDocIDs(ctx.StringSlice("hotDocIDs"));
    if (!lists) return base::Unexpected(lists.error());
    o.HotDocIDs = std::move(*lists);
  }
  // Keeps three states apart: not given, given as false and given as true. Only true changes the
  // hidden flag values.
  if (ctx.IsSet("enableCappedCollectionHandling")) {
    o.EnableCappedCollectionHandling = ctx.Bool("enableCappedCollectionHandling");
    if (*o.EnableCappedCollectionHandling) {
      parsed.hidden.SetNumCRUDChangeStreamsForCappedCollectionHandling();
    }
  }
  // Stored only when given, so the flag's default of 2 does not appear in Options; an empty value
  // tells readers that the user made no choice.
  if (ctx.IsSet("createIndexesBatchSize")) {
    o.CreateIndexesBatchSize = ctx.Int("createIndexesBatchSize");
  }
  o.LongRetryDurationLimit = std::chrono::seconds(ctx.Int("longRetryTime"));
  o.RetryRandomly = ctx.Bool("retryRandomly");
  return parsed;
}

namespace {

// "[{`db` `coll` [`<id>` `<id>`]}]" with the ids as Extended JSON, or with their count alone
// ("[{`db` `coll` 2 ids}]") when log lines may not carry user data.
std::string HotDocIDsText(const std::vector<HotDocIDListPerColl>& lists) {
  // Read once per call, so all the entries in one text take the same form.
  const bool show_ids = shared::logger::CanLogUserData();
  std::string out = "[";
  for (const HotDocIDListPerColl& l : lists) {
    // The text starts as "[", so a length above 1 means an entry has already been written and a
    // space is due.
    if (out.size() > 1) out += " ";
    out += base::Sprintf("{%#q %#q ", l.Db, l.Collection);
    if (show_ids) {
      std::vector<std::string> ids;
      // Each id is turned into its text first, so that the format below quotes the ids one by one.
      for (const quarro::bson::RawValue& id : l.HotDocIDs) ids.push_back(id.String());
      out += base::Sprintf("%#q}", ids);
    } else {
      out += base::Sprintf("%d ids}", l.HotDocIDs.size());
    }
  }
  return out + "]";
}

}  // namespace

// Connection strings can carry passwords, so both pass through the redaction before they reach the
// log; a new field holding a URI needs the same. Paths, hot document ids and the batch size are
// left out when absent.
void Options::MarshalEventObject(eventlog::Event& e) const {
  e.Str("cluster0", quarrogo::quarroext::RedactPasswordsInURI(Cluster0))
      .Str("cluster1", quarrogo::quarroext::RedactPasswordsInURI(Cluster1))
      .Bool("disableMetricsLogging", DisableMetricsLogging)
      .Bool("disableTelemetry", DisableTelemetry)
      .Bool("disableVerification", DisableVerification)
      .Str("id", ID)
      .Bool("isMultipleReplicatorConfiguration", IsMultipleReplicatorConfiguration);
  if (LogPath) e.Str("logPath", *LogPath);
  if (MetricsLogPath) e.Str("metricsLogPath", *MetricsLogPath);
  if (!HotDocIDs.empty()) e.Str("hotDocIDs", HotDocIDsText(HotDocIDs));
  // The one optional field that is written even when empty, so its log value is either a boolean
  // or the text "not set"; log readers must accept both types.
  if (EnableCappedCollectionHandling) {
    e.Bool("enableCappedCollectionHandling", *EnableCappedCollectionHandling);
  } else {
    e.Str("enableCappedCollectionHandling", "not set");
  }
  if (CreateIndexesBatchSize) e.Int("createIndexesBatchSize", *CreateIndexesBatchSize);
  // An unlimited retryTime has no special wording here: it is logged as the formatted form of the
  // largest Duration.
  e.Int("port", Port)
      .Int("pprofPort", PprofPort)
      .Str("retryDurationLimit", base::FormatDuration(RetryDurationLimit))
      .Str("longRetryDurationLimit", base::FormatDuration(LongRetryDurationLimit))
      .Bool("retryRandomly", RetryRandomly)
      .Str("verbosity", Verbosity);
}

}  // namespace tandry::tdoptions
