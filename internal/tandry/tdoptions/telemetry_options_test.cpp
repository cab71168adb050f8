#include "internal/tandry/tdoptions/telemetry_options.h"

#include <gtest/gtest.h>

namespace tandry::tdoptions {
namespace telemetry_options_test {

TEST(GetRedactedOptionsForTelemetry, RedactsCopiesAndLeavesItsInputsAlone) {
  auto ids = parseHotDocIDs({R"({"db": "shop", "collection": "carts", "ids": [{"_id": 1}]})"});
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  Options options;
  options.Cluster0 = "quarrodb://user:secret@127.0.0.1:1/";
  options.Cluster1 = "quarrodb://127.0.0.1:2/";
  options.Port = 27182;
  options.HotDocIDs = *ids;
  hiddenflags::HiddenFlagValues hidden;
  hidden.NumCRUDChangeStreams = 7;
  hidden.NssToSkipPresplitting.Add("db.c");
  clusterload::Settings load = clusterload::NewSettings({.LoadLevel = 4});
  ASSERT_FALSE(load.updateAndValidateLoadValues());

  OptionsForTelemetry t = GetRedactedOptionsForTelemetry(options, hidden, load);
  EXPECT_EQ(t.Cluster0, "<REDACTED>");
  EXPECT_EQ(t.Cluster1, "<REDACTED>");
  EXPECT_EQ(t.Port, 27182);
  ASSERT_EQ(t.HotDocIDs.size(), 1u);
  EXPECT_EQ(t.HotDocIDs[0].Db, "shop");
  EXPECT_EQ(t.HotDocIDs[0].Collection, "carts");
  EXPECT_TRUE(t.HotDocIDs[0].HotDocIDs.empty());  // user documents stay out of telemetry
  EXPECT_EQ(int(t.HiddenFlags.NumCRUDChangeStreams), 7);
  EXPECT_TRUE(t.HiddenFlags.NssToSkipPresplitting.Contains("db.c"));
  EXPECT_EQ(t.LoadSettings.CLIArgs.LoadLevel, 4);
  EXPECT_EQ(t.LoadSettings.NumEventApplierThreads, load.NumEventApplierThreads);

  // The copies are the telemetry record's own.
  t.HiddenFlags.NumCRUDChangeStreams = 1;
  t.HiddenFlags.NssToSkipPresplitting.Add("db.d");
  EXPECT_EQ(int(hidden.NumCRUDChangeStreams), 7);
  EXPECT_FALSE(hidden.NssToSkipPresplitting.Contains("db.d"));
  EXPECT_EQ(options.Cluster0, "quarrodb://user:secret@127.0.0.1:1/");
  EXPECT_EQ(options.HotDocIDs[0].HotDocIDs.size(), 1u);
}

}  // namespace telemetry_options_test
}  // namespace tandry::tdoptions
