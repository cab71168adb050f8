/*
 * Pins what a storage type answers (its name, telemetry label, version suffix and whether it is
 * disaggregated) in one table, for the two named kinds and for values outside them.
 */
#include "quarro-go/quarroext/serverstorage/serverstorage.h"

#include <gtest/gtest.h>

namespace quarrogo::quarroext::serverstorage {
namespace serverstorage_test {

TEST(StorageType, Forms) {
  struct Case {
    StorageType type;
    std::string text;
    std::string label;
    std::string suffix;
    bool disagg;
  };
  const Case cases[] = {
      {AttachedStorage, "AttachedStorage", "core", "", false},
      {DisaggregatedStorage, "DisaggregatedStorage", "infinite", "dsc", true},
      {StorageType(2), "StorageType(2)", "core", "", false},
      {StorageType(-1), "StorageType(-1)", "core", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.type.String(), c.text);
    EXPECT_EQ(c.type.TelemetryLabel(), c.label);
    EXPECT_EQ(c.type.VersionSuffix(), c.suffix);
    EXPECT_EQ(c.type.IsDisagg(), c.disagg);
  }
  // An unset type reads as attached storage, which a version parsed from plain text relies on.
  EXPECT_EQ(StorageType(), AttachedStorage);
}

}  // namespace serverstorage_test
}  // namespace quarrogo::quarroext::serverstorage
