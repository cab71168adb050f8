/*
 * Tests the judging, merging and splitting of write errors on constructed exceptions, without a
 * server. BulkWriteErrors numbers its write errors from 0 in the order of the codes given, and the
 * expected ids and indexes rest on that. Log checks read the lines kept by a Root's writer, and
 * invariant checks read the messages kept by a FatalRecorder, which stands in for ending the
 * process.
 */
#include "internal/tandry/bulkinserter/write_errors.h"

#include <gtest/gtest.h>

#include "internal/tandry/bulkinserter/test_support_test.h"
#include "shared/labelederror/labeled_error.h"
#include "shared/logger/user_data.h"
#include "shared/tderror/tderror.h"

namespace tandry::bulkinserter {
namespace write_errors_test {

using testing::BulkWriteErrors;
using testing::FatalRecorder;
using testing::Make;
using testing::Root;

LabeledError Labeled(const base::Error& err) { return shared::labelederror::NewFromError(err); }

// Runs a table of errors and checks the return value together with the log, since an error must be
// logged exactly when it is dropped.
TEST(FindAndHandleSimpleDocConstraintErr, DropsOnlyErrorsWhoseEveryCodeIsAConstraint) {
  struct Case {
    std::string name;
    base::Error err;
    bool dropped;
  };
  // The rejected cases each break one condition: a foreign code among the write errors, a foreign
  // code only in the write concern error (64), an error that is not from a server, and a server
  // error with no codes at all.
  const std::vector<Case> cases = {
      {"two 16755 write errors", BulkWriteErrors({16755, 16755}), true},
      {"each of the six codes", BulkWriteErrors({16746, 16804, 16766, 510, 16755, 61}), true},
      {"a command error with 61",
       Make<quarro::CommandError>([](quarro::CommandError& e) { e.code = 61; }), true},
      {"16755 beside a code outside the set", BulkWriteErrors({16755, 2}), false},
      {"16755 beside a duplicate key", BulkWriteErrors({16755, 11000}), false},
      {"16755 with a write concern error", BulkWriteErrors({16755}, 64), false},
      {"no server error", base::New("16755"), false},
      {"a server error without codes", BulkWriteErrors({}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Root per case starts with no lines, so the count below belongs to this case alone.
    Root root;
    EXPECT_EQ(findAndHandleSimpleDocConstraintErr(root.ctx, "d", "c", Labeled(c.err)), c.dropped);
    EXPECT_EQ(
        root.writer->WithMessage("Ignoring document constraint during bulk insertion.").size(),
        c.dropped ? 1u : 0u);
  }
  // A null error is not a constraint error and must return before anything reads it.
  Root root;
  EXPECT_FALSE(findAndHandleSimpleDocConstraintErr(root.ctx, "d", "c", nullptr));
}

// The count of dropped documents is logged in both rounds, while their ids appear only in the
// round that allows user data.
TEST(FindAndHandleSimpleDocConstraintErr, WarnsWithTheCountAndTheIdsOnlyWhenUserDataMayBeLogged) {
  // Three documents but only two write errors, so document 3 must not show up among the dropped
  // ids.
  testing::Batch batch = testing::Batch::Ids(1, 3);
  for (bool user_data : {false, true}) {
    SCOPED_TRACE(user_data);
    shared::logger::SetCanLogUserDataForTest(user_data);
    Root root;
    // Write errors at indexes 0 and 1: documents 1 and 2.
    ASSERT_TRUE(findAndHandleSimpleDocConstraintErr(
        root.ctx, "d", "c", Labeled(BulkWriteErrors({16755, 16755})), batch.docs));
    auto lines = root.writer->WithMessage("Ignoring document constraint during bulk insertion.");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "warn");
    EXPECT_EQ(lines[0]["database"], "d");
    EXPECT_EQ(lines[0]["collection"], "c");
    EXPECT_EQ(lines[0]["numDroppedDocuments"], 2);
    EXPECT_TRUE(lines[0].contains("handledError"));
    if (user_data) {
      EXPECT_EQ(lines[0]["droppedDocumentIDs"],
                testing::Json::array({R"({"$numberInt":"1"})", R"({"$numberInt":"2"})"}));
    } else {
      EXPECT_FALSE(lines[0].contains("droppedDocumentIDs"));
    }
  }
  // The flag outlives this test, so it is set back to false for the tests that run after it.
  shared::logger::SetCanLogUserDataForTest(false);
}

TEST(AppendDuplicateKeyErrors, MergesTheWriteErrorsOfBulkWriteExceptions) {
  Root root;
  LabeledError first = Labeled(BulkWriteErrors({11000}));
  // With nothing accumulated the new error itself comes back, not a copy.
  EXPECT_EQ(appendDuplicateKeyErrors(root.ctx, nullptr, first), first);
  LabeledError merged =
      appendDuplicateKeyErrors(root.ctx, first, Labeled(BulkWriteErrors({11000, 11000})));
  // The merge keeps the identity of the accumulated error: the result equals first, which now
  // holds 1 + 2 = 3 write errors.
  EXPECT_EQ(merged, first);
  const auto* bwe = base::As<quarro::BulkWriteException>(merged);
  ASSERT_NE(bwe, nullptr);
  EXPECT_EQ(bwe->write_errors.size(), 3u);
  EXPECT_TRUE(shared::tderror::IsSimpleDuplicateKeyError(merged));
}

// A command error with code 11000 is a duplicate key by its code but has no write error list to
// merge, so the type decides, not the code.
TEST(AppendDuplicateKeyErrors, AnErrorOfAnotherKindIsAnInvariantFailure) {
  Root root;
  const base::Error command = Make<quarro::CommandError>([](quarro::CommandError& e) {
    e.code = 11000;
    e.message = "E11000";
  });
  {
    // Each recorder lives in its own block, so its message count starts at zero and the default
    // handler is back before the next one is installed.
    FatalRecorder fatal;
    (void)appendDuplicateKeyErrors(root.ctx, nullptr, Labeled(command));
    ASSERT_EQ(fatal.messages.size(), 1u);
    EXPECT_NE(fatal.messages[0].find("new duplicate key error"), std::string::npos);
    EXPECT_NE(fatal.messages[0].find("must be a quarro::BulkWriteException, not a "
                                     "quarro::CommandError"),
              std::string::npos)
        << fatal.messages[0];
  }
  {
    // The new error is valid here, so the call gets past the first check and fails on the
    // accumulated one.
    FatalRecorder fatal;
    (void)appendDuplicateKeyErrors(root.ctx, Labeled(command), Labeled(BulkWriteErrors({11000})));
    ASSERT_EQ(fatal.messages.size(), 1u);
    EXPECT_NE(fatal.messages[0].find("accumulated duplicate key error"), std::string::npos);
  }
}

TEST(SplitDuplicateAndConstraintErrors, SplitsOnlyAMixOfBothKinds) {
  LabeledError mixed = Labeled(BulkWriteErrors({11000, 16755, 11000}));
  // Set before the split to show that metadata reaches the duplicates half.
  mixed.WithDatabase("d");
  std::optional<MixedWriteErrors> split = SplitDuplicateAndConstraintErrors(mixed);
  ASSERT_TRUE(split.has_value());
  EXPECT_TRUE(shared::tderror::IsSimpleDuplicateKeyError(split->duplicates));
  EXPECT_EQ(split->duplicates.Database(), "d");
  EXPECT_EQ(base::As<quarro::BulkWriteException>(split->duplicates)->write_errors.size(), 2u);
  const auto* constraints = base::As<quarro::BulkWriteException>(split->constraints);
  ASSERT_EQ(constraints->write_errors.size(), 1u);
  // The constraint error keeps its position in the original batch, 1, although it is now the first
  // in its list.
  EXPECT_EQ(constraints->write_errors[0].write_error.index, 1);

  // One kind alone is no mix, and neither is 11000 with 2, because no constraint code is present.
  for (const auto& codes : std::vector<std::vector<int64_t>>{{11000}, {16755}, {11000, 2}}) {
    EXPECT_FALSE(SplitDuplicateAndConstraintErrors(Labeled(BulkWriteErrors(codes))));
  }
  // The same two kinds would split, but the write concern error with code 64 prevents it.
  EXPECT_FALSE(SplitDuplicateAndConstraintErrors(Labeled(BulkWriteErrors({11000, 16755}, 64))));
}

}  // namespace write_errors_test
}  // namespace tandry::bulkinserter
