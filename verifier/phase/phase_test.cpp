/*
 * Compares the transition rules with an independent matrix over all 25 pairs of the five phases,
 * then tries a phase outside the table as source and as target. A last test reads the texts of
 * both kinds of phase, two of them through the common base class.
 */
#include "verifier/phase/phase.h"

#include <gtest/gtest.h>

#include <vector>

namespace verifier::phase {
namespace phase_test {

TEST(Collection, TransitionTable) {
  // The position in this list is the row and column index of the matrix, so a new phase has to be
  // added to both in the same place.
  const std::vector<Collection> phases = {NotStarted, InitialHashing, StreamHashing, Ignored,
                                          Dropped};
  // Rows: from, in the order above; columns: to, in the same order.
  const bool allowed[5][5] = {
      {true, true, false, true, true},      // not started
      {true, false, true, true, true},      // initial hashing
      {true, false, false, true, true},     // stream hashing
      {false, false, false, false, true},   // ignored
      {false, false, false, false, false},  // dropped
  };
  for (size_t f = 0; f < phases.size(); ++f) {
    for (size_t t = 0; t < phases.size(); ++t) {
      SCOPED_TRACE(phases[f].String() + " -> " + phases[t].String());
      base::Error err = phases[f].CanTransitionTo(phases[t]);
      EXPECT_EQ(err.IsNil(), allowed[f][t]);
      // An allowed move has no error to inspect. For f = 0 and t = 2, "not started" to "stream
      // hashing", the matrix says false and the checks below run.
      if (!err) continue;
      const auto* refused = base::As<InvalidTransitionError>(err);
      ASSERT_NE(refused, nullptr);
      EXPECT_EQ(refused->from, phases[f]);
      EXPECT_EQ(refused->to, phases[t]);
      EXPECT_EQ(err.Message(), "cannot transition a collection's phase from " + phases[f].String() +
                                   " to " + phases[t].String());
    }
  }
}

TEST(Collection, AnUnknownPhaseMovesNowhere) {
  const Collection damaged("half hashed");
  // The damaged phase is also its own target here: equality alone does not permit a move.
  for (const Collection& to : {NotStarted, Dropped, damaged}) {
    base::Error err = damaged.CanTransitionTo(to);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "cannot transition a collection's phase from half hashed to " + to.String());
  }
  // True means an error is present, so a known phase may not move to an unknown one either.
  EXPECT_TRUE(NotStarted.CanTransitionTo(damaged));
}

TEST(Phase, BothKindsReportTheirText) {
  const Phase& c = StreamHashing;
  const Phase& v = FoundVerificationProblem;
  EXPECT_EQ(c.String(), "stream hashing");
  EXPECT_EQ(v.String(), "found verification problem");
  EXPECT_EQ(GeneratingResult.String(), "generating result");
  EXPECT_EQ(Complete.String(), "complete");
  EXPECT_EQ(AnalyzingMismatches.String(), "analyzing mismatches");
}

}  // namespace phase_test
}  // namespace verifier::phase
