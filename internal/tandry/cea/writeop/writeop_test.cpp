/*
 * Checks what a write op holds after it is made from an event, the exact bytes and estimated size
 * of its update pipeline, and its log form. Ops come from Op, which builds an event, decodes it
 * with the applier's parser and converts it; tests then append to UpdateDiff directly to imitate
 * an op with several diffs. The log tests depend on process-wide logger settings, which scope
 * objects set and put back.
 */
#include "internal/tandry/cea/writeop/writeop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eventlog/event.h"
#include "eventlog/settings.h"
#include "internal/tandry/cea/writeop/write_op_for_test.h"
#include "shared/logger/user_data.h"

namespace tandry::cea::writeop {
namespace writeop_test {

using testing::Diff10;
using testing::DiffOfSize;
using testing::Op;

// Holds the process-wide user data switch at a chosen value for one block and restores the earlier
// value on leaving it, even after a failed ASSERT.
class UserDataScope {
 public:
  explicit UserDataScope(bool allowed) : saved_(shared::logger::CanLogUserData()) {
    shared::logger::SetCanLogUserDataForTest(allowed);
  }
  ~UserDataScope() { shared::logger::SetCanLogUserDataForTest(saved_); }

 private:
  bool saved_;
};

std::string ObjectText(const eventlog::LogObjectMarshaler& obj) {
  eventlog::Event e = eventlog::Dict();
  obj.MarshalEventObject(e);
  return e.TakeClosedBuffer();
}

// Copies the bytes into a vector, which compares by content and which gtest can print on a
// mismatch.
std::vector<uint8_t> Bytes(const quarro::bson::Raw& raw) {
  return {raw.bytes().begin(), raw.bytes().end()};
}

TEST(WriteOp, ParsedEventToWriteOpSetsOnlyWhatTheOperationTypeNeeds) {
  const std::vector<uint8_t> diff = Diff10();
  struct Case {
    std::string name;
    testing::EventSpec spec;
    std::optional<bool> upsert;
    std::vector<std::vector<uint8_t>> diffs;
  };
  // Spec fields not named here keep their defaults, so the cases differ only in operation type and
  // diff.
  const std::vector<Case> cases = {
      {"insert", {.op_type = "insert"}, std::nullopt, {}},
      {"delete", {.op_type = "delete"}, std::nullopt, {}},
      {"replace", {.op_type = "replace"}, false, {}},
      {"update", {.op_type = "update", .diff = diff}, std::nullopt, {diff}},
      // The refetch replaces such an op; until then it carries one empty diff.
      {"update without rawUpdateDescription", {.op_type = "update"}, std::nullopt, {{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto op = Op(c.spec);
    ASSERT_NE(op->GetParsedEvent(), nullptr);
    EXPECT_EQ(op->OpType(), c.spec.op_type);
    EXPECT_EQ(op->ApplyAsUpsert, c.upsert);
    std::vector<std::vector<uint8_t>> diffs;
    for (const auto& d : op->UpdateDiff) diffs.push_back(Bytes(d));
    EXPECT_EQ(diffs, c.diffs);
  }
}

TEST(WriteOp, UpdatePipelineEmbedsEachDiffInOneStageInOrder) {
  auto op = Op({.op_type = "update", .diff = Diff10()});
  op->UpdateDiff.push_back(quarro::bson::Raw());  // an absent diff
  const std::vector<quarro::bson::Raw> pipeline = op->UpdatePipeline();
  ASSERT_EQ(pipeline.size(), 2u);

  // {$_internalApplyOplogUpdate: {oplogUpdate: {ab: true}}}
  std::vector<uint8_t> want = {0x3d, 0, 0, 0, 0x03};
  for (char c : std::string_view("$_internalApplyOplogUpdate")) want.push_back(c);
  // The inner length 0x1c is 28: 4 + 1 + 12 for oplogUpdate with its terminator + 10 for the diff
  // + 1.
  want.insert(want.end(), {0, 0x1c, 0, 0, 0, 0x03});
  for (char c : std::string_view("oplogUpdate")) want.push_back(c);
  // The diff's own 10 bytes end with the first zero after 0x01; the last two zeros close the inner
  // and the outer document.
  want.insert(want.end(), {0, 0x0a, 0, 0, 0, 0x08, 'a', 'b', 0, 0x01, 0, 0, 0});
  EXPECT_EQ(Bytes(pipeline[0]), want);

  // The absent diff is written as {} so the stage stays a valid document of 56 bytes.
  const std::vector<uint8_t> second = Bytes(pipeline[1]);
  ASSERT_EQ(second.size(), 56u);
  EXPECT_EQ(second[0], 56);
  // The tail is the 5-byte empty document followed by the closing zeros of the two documents
  // around it.
  EXPECT_EQ(std::vector<uint8_t>(second.end() - 7, second.end()),
            (std::vector<uint8_t>{0x05, 0, 0, 0, 0, 0, 0}));
}

TEST(WriteOp, UpdateStagesSizeAddsTheStageOverheadPerDiff) {
  EXPECT_EQ(updateStageOverhead, 56);
  auto op = Op({.op_type = "update", .diff = Diff10()});
  EXPECT_EQ(op->UpdateStagesSize(), 56 + 10);
  op->UpdateDiff.push_back(quarro::bson::Raw(quarro::bson::SharedBytes(DiffOfSize(20))));
  // 66 for the first diff plus 56 + 20 for the second.
  EXPECT_EQ(op->UpdateStagesSize(), 142);
  EXPECT_EQ(Op({.op_type = "insert"})->UpdateStagesSize(), 0);
}

// Pins the event logger's own error rendering (an error as its message) for a scope: the logger's
// process set-up replaces it process-wide whenever its object is linked into the binary.
class PlainErrorRendering {
 public:
  PlainErrorRendering() : saved_(eventlog::ErrorMarshalFunc) {
    eventlog::ErrorMarshalFunc = eventlog::DefaultErrorMarshal;
  }
  ~PlainErrorRendering() { eventlog::ErrorMarshalFunc = saved_; }
  PlainErrorRendering(const PlainErrorRendering&) = delete;
  PlainErrorRendering& operator=(const PlainErrorRendering&) = delete;

 private:
  decltype(eventlog::ErrorMarshalFunc) saved_;
};

TEST(WriteOp, LogFormWithoutEventHasOnlyTheError) {
  // Without this the error field might not be rendered as its plain message, which the expected
  // text needs.
  PlainErrorRendering plain;
  EXPECT_EQ(ObjectText(WriteOp()),
            R"({"noParsedEventErr":"write op does not have parsed event associated with it"})");
}

TEST(WriteOp, LogFormAddsUpsertAndDiffsAfterTheEventFields) {
  auto replace = Op({.op_type = "replace"});
  auto update = Op({.op_type = "update", .diff = Diff10()});
  std::string event_fields = ObjectText(*replace->GetParsedEvent());
  event_fields.pop_back();  // the closing brace

  {
    UserDataScope user_data(false);
    EXPECT_EQ(ObjectText(*replace), event_fields + R"(,"applyAsUpsert":false})");
    // Now there are two diffs, enough for updateDiff to appear, so only the denied user data can
    // keep it out.
    update->UpdateDiff.push_back(update->UpdateDiff.front());
    // Diffs are user data.
    EXPECT_EQ(ObjectText(*update).find("updateDiff"), std::string::npos);
  }
  UserDataScope user_data(true);
  // The reverse case: user data is allowed, but a single diff is below the two that updateDiff
  // needs.
  auto single = Op({.op_type = "update", .diff = Diff10()});
  EXPECT_EQ(ObjectText(*single).find("updateDiff"), std::string::npos);

  // Two readable diffs and one that cannot be read (a length past its bytes): the last is left out.
  const std::vector<uint8_t> broken = {0x40, 0, 0, 0, 0x08, 'a', 0};
  update->UpdateDiff.push_back(quarro::bson::Raw(quarro::bson::SharedBytes(broken)));
  const std::string text = ObjectText(*update);
  // The closing bracket and brace are part of the match, which proves that the array holds just
  // the two readable diffs and that updateDiff is the last field.
  EXPECT_NE(text.find(R"("updateDiff":[{"ab": true},{"ab": true}]})"), std::string::npos) << text;
  // ApplyAsUpsert is unset for an update, so its field is absent and not false.
  EXPECT_EQ(text.find("applyAsUpsert"), std::string::npos);
}

}  // namespace writeop_test
}  // namespace tandry::cea::writeop
