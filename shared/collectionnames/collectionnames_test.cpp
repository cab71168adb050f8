/*
 * Pins the exact expressions the two Agg functions build, the panic for a reference without a
 * dollar sign, and the names the temporary-collection matcher takes or refuses. The expressions
 * are compared as text and are not run against a server.
 */
#include "shared/collectionnames/collectionnames.h"

#include <gtest/gtest.h>

#include <string>

#include "base/panic_for_test.h"
#include "internal/tandry/constants/constants.h"

namespace shared::collectionnames {
namespace collectionnames_test {

// The list is kept here because shared/ sits below the constants; the two must never differ.
TEST(ExcludedSystemDBList, MatchesTheSharedConstants) {
  EXPECT_EQ(ExcludedSystemDBList(), tandry::constants::ExcludedSystemDBList());
}

// String() writes canonical Extended JSON, so $numberInt also pins the index bounds as int32.
TEST(IsAllowedUserDBNameAgg, Form) {
  EXPECT_EQ(IsAllowedUserDBNameAgg("$db").String(),
            R"({"$not":{"$or":[{"$in":["$db",["__qdb_internal_tandry","admin","local","config"]]},)"
            R"({"$eq":[{"$numberInt":"0"},{"$indexOfCP":["$db","__qdb_internal_tandry_verifier",)"
            R"({"$numberInt":"0"},{"$numberInt":"1"}]}]},)"
            R"({"$eq":[{"$numberInt":"0"},{"$indexOfCP":["$db","__qdb_internal",)"
            R"({"$numberInt":"0"},{"$numberInt":"1"}]}]}]}})");
}

TEST(IsAllowedUserCollectionNameAgg, Form) {
  EXPECT_EQ(IsAllowedUserCollectionNameAgg("$ns.coll").String(),
            R"({"$not":{"$eq":[{"$numberInt":"0"},{"$indexOfCP":["$ns.coll","system.",)"
            R"({"$numberInt":"0"},{"$numberInt":"1"}]}]}})");
}

TEST(FieldReference, WithoutDollarEndsTheProcess) {
  // The backquotes come from the %#q in the panic format.
  EXPECT_EQ(base::PanicMessageForTest([] { (void)IsAllowedUserDBNameAgg("db"); }),
            "string field reference `db` must start with $");
  EXPECT_EQ(base::PanicMessageForTest([] { (void)IsAllowedUserCollectionNameAgg("name"); }),
            "string field reference `name` must start with $");
}

// The matcher tries the name as it stands, then once more after one run of word characters and its
// dot. For "tandry.tandry.tmp." the first try fails and the second succeeds; for "a.b.tandry.tmp."
// the second try sees "b.tandry.tmp." and gives up. "db-1" stops at the hyphen, where a dot is
// needed. The UUID lacking a group fails after 1c2d, where a hyphen should follow but 3 stands.
TEST(IsTempCollName, Cases) {
  const std::string uuid = "0f4e3c2a-9b1d-4e2f-8A3B-1c2d3e4f5a6b";
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"tandry.tmp." + uuid, true},
      {"db_1.tandry.tmp." + uuid, true},
      {"tandry.tmp." + uuid + "xyz", true},
      {"db_1.tandry.tmp." + uuid + ".more", true},
      {"tandry.tandry.tmp." + uuid, true},
      {"tandryxtmpx" + uuid, false},
      {"tandry_tmp." + uuid, false},
      {"a.b.tandry.tmp." + uuid, false},
      {".tandry.tmp." + uuid, false},
      {"db-1.tandry.tmp." + uuid, false},
      {"tandry.tmp.0f4e3c2a-9b1d-4e2f-1c2d3e4f5a6b", false},
      {"tandry.tmp.0f4e3c2a9b1d-4e2f-8a3b-1c2d3e4f5a6b", false},
      {"xtandry.tmp." + uuid.substr(1), false},
      {"tandry.tmp.", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsTempCollName(c.name), c.want);
  }
}

}  // namespace collectionnames_test
}  // namespace shared::collectionnames
