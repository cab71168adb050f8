/*
 * Runs the conversion end to end on EveryKind, a record that combines embedding, key clashes,
 * empty holders and the value kinds the encoder knows. The first test compares the whole decoded
 * object, so an extra key fails it as surely as a missing one. The others change a few fields to
 * reach the omitempty and non-finite cases.
 */
#include "shared/telemetry/properties_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/reflect/describe.h"
#include "quarro-go/option/option.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/telemetry/properties.h"

namespace shared::telemetry {
namespace properties_test {

using Json = nlohmann::json;

// Embedded one level down in EveryKind. GroupOnly surfaces at the top level, while Shadowed loses
// its key to the outer field of the same name.
struct Group {
  std::string GroupOnly;
  std::string Shadowed;
};
TANDRY_RECORD(Group, "telemetry.Group", TANDRY_FIELD(GroupOnly, "json:\"group_only\""),
              TANDRY_FIELD(Shadowed, "json:\"shadowed\""));

// TieA and TieB claim the key "tie" at the same depth, so neither 1 nor 2 is written and the
// expected object has no "tie" at all.
struct TieA {
  int32_t Tie = 1;
};
TANDRY_RECORD(TieA, "telemetry.TieA", TANDRY_FIELD(Tie, "json:\"tie\""));
struct TieB {
  int32_t Tie = 2;
};
TANDRY_RECORD(TieB, "telemetry.TieB", TANDRY_FIELD(Tie, "json:\"tie\""));

// Reached through a non-null inline pointer: its count of 7 appears as a top-level
// "present_count", not inside a nested object.
struct Present {
  int64_t PresentCount = 0;
};
TANDRY_RECORD(Present, "telemetry.Present", TANDRY_FIELD(PresentCount, "json:\"present_count\""));
// Its inline pointer stays null, so "absent_count" is missing from the result rather than written
// as null.
struct Absent {
  int64_t AbsentCount = 0;
};
TANDRY_RECORD(Absent, "telemetry.Absent", TANDRY_FIELD(AbsentCount, "json:\"absent_count\""));

// One field of each kind the events hold.
struct EveryKind final : Event, MigrationProperties, Group, TieA, TieB {
  std::shared_ptr<Present> PresentRef = std::make_shared<Present>(Present{7});
  std::shared_ptr<Absent> AbsentRef;
  std::string Shadowed = "outer";
  std::string SrcClusterID = "own-src";  // hides the migration properties' key
  // 1500 ms is 1,500,000,000 ns, which arrives as the double 1.5e9.
  base::Duration Took = std::chrono::milliseconds(1500);
  // Widened to a double before printing, 0.4f would read about 0.400000006 and differ from the
  // expected 0.4.
  float Ratio = 0.4f;
  double Mean = 0.25;
  quarrogo::uuid::UUID ID;
  quarrogo::option::Option<int64_t> NoValue;
  quarrogo::option::Option<std::string> SomeValue = quarrogo::option::Some(std::string("x"));
  // A list inside an empty optional becomes null, unlike Made, which becomes an array.
  std::optional<std::vector<std::string>> NeverMade;
  std::vector<std::string> Made = {"a", "b"};
  std::string Note;  // omitted when empty
  // 2^53 + 1 is 9007199254740993, which no double can hold; the conversion rounds it to
  // 9007199254740992.
  int64_t Big = (int64_t{1} << 53) + 1;
  bool Flag = true;
  std::map<std::string, int32_t> Table = {{"k", 3}};
  std::string NoKey = "never written";

  std::string Name() const override { return "Every Kind"; }
  std::shared_ptr<const Event> UpdateMigrationProperties(MigrationProperties p) const override {
    return WithMigrationProperties(*this, std::move(p));
  }
  base::reflect::Value Record() const override;
};
// The Event base is not listed here, so it adds no keys. NoKey is listed with an empty tag, which
// leaves it unwritten.
TANDRY_RECORD(
    EveryKind, "telemetry.EveryKind", TANDRY_EMBED(MigrationProperties, "MigrationProperties", ""),
    TANDRY_EMBED(Group, "Group", ""), TANDRY_EMBED(TieA, "TieA", ""),
    TANDRY_EMBED(TieB, "TieB", ""), TANDRY_FIELD(PresentRef, "json:\",inline\""),
    TANDRY_FIELD(AbsentRef, "json:\",inline\""), TANDRY_FIELD(Shadowed, "json:\"shadowed\""),
    TANDRY_FIELD(SrcClusterID, "json:\"src_cluster_id\""), TANDRY_FIELD(Took, "json:\"took\""),
    TANDRY_FIELD(Ratio, "json:\"ratio\""), TANDRY_FIELD(Mean, "json:\"mean\""),
    TANDRY_FIELD(ID, "json:\"id\""), TANDRY_FIELD(NoValue, "json:\"no_value\""),
    TANDRY_FIELD(SomeValue, "json:\"some_value\""), TANDRY_FIELD(NeverMade, "json:\"never_made\""),
    TANDRY_FIELD(Made, "json:\"made\""), TANDRY_FIELD(Note, "json:\"note,omitempty\""),
    TANDRY_FIELD(Big, "json:\"big\""), TANDRY_FIELD(Flag, "json:\"flag\""),
    TANDRY_FIELD(Table, "json:\"table\""), TANDRY_FIELD(NoKey, ""));

base::reflect::Value EveryKind::Record() const { return base::reflect::Value::OfConst(*this); }

// VantorLiveMigrateID is left empty on purpose of the comparison: its key is still expected, with
// an empty text. SrcClusterID differs from EveryKind's own "own-src", so the result shows which of
// the two won.
MigrationProperties ClientProps() {
  return {.TdID = "td1",
          .TdVersion = "1.22.0",
          .SessionUUID = "0f4e3c2a-9b1d-4e2f-8a3b-1c2d3e4f5a6b",
          .SrcClusterID = "aaaaaaaaaaaaaaaaaaaaaaaa",
          .DstClusterID = "bbbbbbbbbbbbbbbbbbbbbbbb",
          .VantorLiveMigrateID = "",
          .Orchestrator = "orch"};
}

TEST(ConvertEventToSegmentProperties, EveryKindOfField) {
  EveryKind event;
  // Parsed from upper-case hex but expected in lower case, the canonical form.
  event.ID = *quarrogo::uuid::UUID::Parse("00112233-4455-6677-8899-AABBCCDDEEFF");
  // Stale values in the event's own migration properties: the client's replace them whole.
  event.TdID = "stale";
  event.SessionUUID = "stale";

  base::Result<Json> got = ConvertEventToSegmentProperties(event, ClientProps());
  // Stops the test on an error, since the lines below dereference the result.
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The JSON library reads a braced list as an object only when each element is a pair that starts
  // with a text. So "made" is an array of two texts, while "table" is an object with the key "k".
  const Json want = {
      {"td_id", "td1"},
      {"td_version", "1.22.0"},
      {"session_uuid", "0f4e3c2a-9b1d-4e2f-8a3b-1c2d3e4f5a6b"},
      {"src_cluster_id", "own-src"},
      {"dst_cluster_id", "bbbbbbbbbbbbbbbbbbbbbbbb"},
      {"vantor_live_migrate_id", ""},
      {"orchestrator", "orch"},
      {"group_only", ""},
      {"present_count", 7.0},
      {"shadowed", "outer"},
      {"took", 1.5e9},
      {"ratio", 0.4},
      {"mean", 0.25},
      {"id", "00112233-4455-6677-8899-aabbccddeeff"},
      {"no_value", nullptr},
      {"some_value", "x"},
      {"never_made", nullptr},
      {"made", {"a", "b"}},
      {"big", 9007199254740992.0},
      {"flag", true},
      {"table", {{"k", 3.0}}},
  };
  // This equality treats the integer 7 and the double 7.0 as the same, which is why the number's
  // type is checked separately below.
  EXPECT_EQ(*got, want) << got->dump();
  // Every number arrives as a double.
  EXPECT_TRUE((*got)["present_count"].is_number_float());
  // The event it was given is not changed.
  EXPECT_EQ(event.TdID, "stale");
}

// The other half of omitempty: the first test leaves Note empty and expects no "note" key.
TEST(ConvertEventToSegmentProperties, OmittedTextIsWrittenWhenSet) {
  EveryKind event;
  event.Note = "n";
  base::Result<Json> got = ConvertEventToSegmentProperties(event, ClientProps());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ((*got)["note"], "n");
}

// Each case makes one field non-finite and leaves the other at 0, so the error can come from that
// field alone. The negative infinity sits in the float, which covers the 32-bit field as well as
// the double.
TEST(ConvertEventToSegmentProperties, NonFiniteFloatsFail) {
  struct Case {
    double mean;
    float ratio;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nan(""), 0, "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), 0, "json: unsupported value: +Inf"},
      {0, -std::numeric_limits<float>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EveryKind event;
    event.Mean = c.mean;
    event.Ratio = c.ratio;
    base::Result<Json> got = ConvertEventToSegmentProperties(event, ClientProps());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace properties_test
}  // namespace shared::telemetry
