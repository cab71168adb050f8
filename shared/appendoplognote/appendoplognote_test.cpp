// appendOplogNote against the in-process test cluster: the command as sent, the 209 refusal that
// still tells the time, and the two failures with their labels.

#include "shared/appendoplognote/appendoplognote.h"

#include <gtest/gtest.h>

#include <string>

#include "quarro-driver/bson/extjson.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/quarro/client_for_test.h"
#include "shared/labelederror/label.h"

namespace shared::appendoplognote {
namespace appendoplognote_test {

namespace bson = quarro::bson;
namespace tc = testcluster;
namespace lbl = shared::labelederror;

// Runs each test against a started "rs" cluster. Note sends through client_, FailNext arms a fail
// point through Admin, and LastSentText reads back what recorder_ captured.
class AppendOplogNote : public quarro::testing::ClientFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start("rs")); }

  std::pair<bson::Timestamp, lbl::LabeledError> Note(std::optional<bson::Timestamp> max = {}) {
    return RunCommand(base::Context(), client_->Database("admin"), max, bson::D{{"tandry", "why"}});
  }

  // The next note fails with code and the given extra failCommand fields.
  void FailNext(int code, tc::Document extra = {}) {
    // The extra fields go inside data, next to errorCode, and times: 1 spends the fail point on
    // one command, so a later note in the same test would run normally.
    tc::Document data =
        tc::D({{"failCommands", tc::Arr({tc::S("appendOplogNote")})}, {"errorCode", tc::I(code)}});
    for (tc::Field& f : extra.fields()) data.Append(f.key, f.value);
    Admin(tc::D({{"configureFailPoint", tc::S("failCommand")},
                 {"mode", tc::Obj({{"times", tc::I(1)}})},
                 {"data", tc::Value::Doc(std::move(data))}}));
  }

  std::string LastSentText() {
    std::vector<quarro::testing::Sent> sent = recorder_.Named("appendOplogNote");
    // ASSERT_FALSE cannot be used in a function that returns a value, so the check is followed by
    // a return that keeps back() off an empty vector.
    EXPECT_FALSE(sent.empty());
    if (sent.empty()) return "";
    // Relaxed Extended JSON prints the int32 as a plain 1; the canonical form would wrap it in
    // $numberInt and the expected texts would not match.
    auto text =
        bson::MarshalExtJSON(bson::Raw(bson::SharedBytes(sent.back().command)), false, false);
    return text ? *text : "";
  }
};

TEST_F(AppendOplogNote, WritesTheNoteWithMajorityJournaledConcernAndReturnsTheTime) {
  auto [first, err] = Note();
  ASSERT_FALSE(err) << err.Message();
  const std::string sent = LastSentText();
  // Compares the start alone, since further fields may follow writeConcern; the comma that ends
  // the expected text shows that something does.
  EXPECT_TRUE(sent.starts_with(R"({"appendOplogNote":1,"data":{"tandry":"why"},)"
                               R"("writeConcern":{"w":"majority","j":true},)"))
      << sent;
  EXPECT_EQ(std::string::npos, sent.find("maxClusterTime")) << sent;

  auto [second, err2] = Note(first);
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_NE(std::string::npos, LastSentText().find(R"("maxClusterTime":{"$timestamp")"));
  EXPECT_TRUE(first.Before(second));
}

TEST_F(AppendOplogNote, AStaleMaximumIsRefusedWith209AndStillTellsTheTime) {
  auto [first, err] = Note();
  ASSERT_FALSE(err) << err.Message();
  // This note moves the server's clock beyond first, which makes first a stale maximum.
  auto [second, err2] = Note();
  ASSERT_FALSE(err2) << err2.Message();
  // first lies behind the server's clock now: 209, whose reply reports the current time.
  auto [refused, err3] = Note(first);
  ASSERT_FALSE(err3) << err3.Message();
  // Equal times pass, since a refused note need not advance the clock.
  EXPECT_FALSE(refused.Before(second));
}

TEST_F(AppendOplogNote, FailuresCarryTheirLabels) {
  struct Case {
    std::string name;
    int code;
    tc::Document extra;
    std::string message_start;
    lbl::Label label;
  };
  // The first case stops at the command error. The second gets past that check because 209 is
  // tolerated, then fails at the operationTime lookup, so its message is the reply in canonical
  // form, with ok as a $numberDouble.
  const std::vector<Case> cases = {
      {"another code",
       8000,
       {},
       "failed to run appendOplogNote command",
       lbl::kFailedDBOperationError},
      {"209 without operationTime", 209, tc::D({{"omitOperationTime", tc::Value::Bool(true)}}),
       R"({"ok":{"$numberDouble":"0.0"})", lbl::kFailedBSONOperationError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(FailNext(c.code, c.extra));
    auto [ts, err] = Note();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.message_start)) << err.Message();
    EXPECT_TRUE(err.Labels().Contains(c.label)) << err.Message();
  }
}

TEST_F(AppendOplogNote, ALongReplyWithoutOperationTimeIsCut) {
  // 3000 characters of errmsg push the reply past the 1024-byte limit whatever else it holds.
  ASSERT_NO_FATAL_FAILURE(FailNext(209, tc::D({{"omitOperationTime", tc::Value::Bool(true)},
                                               {"errmsg", tc::S(std::string(3000, 'x'))}})));
  auto [ts, err] = Note();
  ASSERT_TRUE(err);
  // The message is the reply's text itself; the wrapped lookup error follows it.
  const std::string& m = err.Message();
  ASSERT_GE(m.size(), kReplyTruncationBytes + 3);
  EXPECT_EQ("...", m.substr(kReplyTruncationBytes, 3)) << m;
  EXPECT_NE(std::string::npos, m.find(std::string(100, 'x')));
}

}  // namespace appendoplognote_test
}  // namespace shared::appendoplognote
