// The main command-line options: the 21 flags of the option table (GetFlags appends the 66 hidden
// ones), the typed record Options made from the parsed command line once at start-up, its log
// form, and the `--hotDocIDs` entries. The record is read-only after start-up and may be read
// from any thread.
//
//   base::Result<ParsedOptions> opts = NewFromCLIContext(parsed);
//   if (!opts) return opts.error();   // "missing required options: --cluster0 and --cluster1"

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "eventlog/marshaler.h"
#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-go/cliapp/context.h"
#include "quarro-go/cliapp/flag.h"

namespace tandry::tdoptions {

// One `--hotDocIDs` entry: the documents of one collection named by their `_id` values.
struct HotDocIDListPerColl {
  std::string Db;
  std::string Collection;
  std::vector<quarro::bson::RawValue> HotDocIDs;

  // Decodes one entry, a JSON object {"db": text, "collection": text, "ids": [documents in
  // canonical Extended JSON, each with an "_id"]}; keys are matched without regard to case and
  // other keys are ignored.
  [[nodiscard]] base::Error UnmarshalJSON(std::string_view text);
};

struct Options : eventlog::LogObjectMarshaler {
  std::string Cluster0;
  std::string Cluster1;
  std::string Verbosity;
  std::optional<std::string> LogPath;
  std::optional<std::string> MetricsLogPath;
  int Port = 0;
  int PprofPort = 0;
  std::string ID;
  bool IsMultipleReplicatorConfiguration = false;
  base::Duration RetryDurationLimit{};
  base::Duration LongRetryDurationLimit{};
  bool RetryRandomly = false;
  bool DisableTelemetry = false;
  bool DisableMetricsLogging = false;
  bool DisableVerification = false;
  std::vector<HotDocIDListPerColl> HotDocIDs;
  std::optional<bool> EnableCappedCollectionHandling;
  std::optional<int> CreateIndexesBatchSize;

  // The options in field order, connection strings redacted. The hot document ids are shown only
  // when log lines may carry user data; otherwise each entry shows its id count.
  void MarshalEventObject(eventlog::Event& e) const override;
};

struct ParsedOptions {
  Options options;
  hiddenflags::HiddenFlagValues hidden;
};

// The 21 main flags in table order, then the 66 hidden flags.
std::vector<quarrogo::cliapp::Flag> GetFlags();

// The options and hidden flag values from the parsed command line (every flag check already
// ran), or the first error: "missing required options: --cluster0 and --cluster1", "the values
// for --cluster0 and --cluster1 cannot be the same", "the values for --port and --pprofPort
// cannot be the same", or a `--hotDocIDs` entry's error.
[[nodiscard]] base::Result<ParsedOptions> NewFromCLIContext(const quarrogo::cliapp::Context& ctx);

// The entries in input order, or the first failing entry's error.
[[nodiscard]] base::Result<std::vector<HotDocIDListPerColl>> parseHotDocIDs(
    const std::vector<std::string>& entries);

}  // namespace tandry::tdoptions
