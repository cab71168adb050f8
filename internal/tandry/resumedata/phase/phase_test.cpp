/*
 * Checks each named phase, an empty one and an unknown one against the expected failpoint name and
 * both predicates, then samples the log texts and the emptiness check. A phase added to the header
 * is not picked up by itself; it needs its own row.
 */
#include "internal/tandry/resumedata/phase/phase.h"

#include <gtest/gtest.h>

namespace tandry::resumedata::phase {
namespace phase_test {

TEST(Phase, Table) {
  struct Case {
    Phase phase;
    std::string failpoint;
    bool during_or_after_cea, before_can_write_true;
  };
  // The last two rows pin the defaults for unlisted text: the lookup falls back to "Invalid", the
  // first predicate to true and the second to false.
  const Case cases[] = {
      {Uninitialized, "Invalid", false, false},
      {InitializingCollectionsAndIndexes, "InitializingCollectionsAndIndexes", false, true},
      {CollectionCopy, "CollectionCopy", false, true},
      {WaitingToStartChangeEventApplication, "WaitingToStartChangeEventApplication", true, true},
      {ChangeEventApplication, "ChangeEventApplication", true, true},
      {WaitingForCommitComplete, "WaitingForCommitComplete", true, true},
      {WaitingForCoordinatorCommit, "WaitingForCoordinatorCommit", true, true},
      {WaitingForIndexConstraintEnablement, "WaitingForIndexConstraintEnablement", true, false},
      {CommitComplete, "CommitComplete", true, false},
      {Reversing, "Reversing", true, false},
      {WaitingForReverseComplete, "WaitingForReverseComplete", true, false},
      {AnalyzingDocumentMismatches, "AnalyzingDocumentMismatches", true, false},
      {Phase(), "Invalid", true, false},
      {Phase("something else"), "Invalid", true, false},
  };
  for (const Case& c : cases) {
    // Names the phase in a failure, since every row runs the same three expectations.
    SCOPED_TRACE(c.phase.String());
    EXPECT_EQ(c.phase.Failpoint(), c.failpoint);
    EXPECT_EQ(c.phase.IsDuringOrAfterCEA(), c.during_or_after_cea);
    EXPECT_EQ(c.phase.IsBeforeCanWriteTrue(), c.before_can_write_true);
  }
}

TEST(Phase, Texts) {
  EXPECT_EQ(CollectionCopy.String(), "collection copy");
  EXPECT_EQ(CollectionCopy.StartLog(), "Starting collection copy phase.");
  EXPECT_EQ(CommitComplete.FinishLog(), "Finished commit completed phase.");
  EXPECT_TRUE(Phase().IsEmpty());
  // "uninitialized" is a stored value of its own, distinct from a document without a phase.
  EXPECT_FALSE(Uninitialized.IsEmpty());
}

}  // namespace phase_test
}  // namespace tandry::resumedata::phase
