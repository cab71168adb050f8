/*
 * Turns a phase's text into its failpoint name and its two log lines, and places it relative to
 * change event application and to the point where writes can be allowed. Everything works by
 * comparing the stored text; nothing here changes a phase or keeps state. The table serves only
 * the failpoint lookup, while the two predicates name their phases themselves, so a new phase has
 * to be considered in all three places.
 */
#include "internal/tandry/resumedata/phase/phase.h"

#include <array>
#include <utility>

#include "base/reflect/describe.h"

namespace tandry::resumedata::phase {

TANDRY_DEFINE_STRING_WRAPPER(Phase, "phase.Phase", value_)
namespace {

// Phase value and failpoint name. "commit completed" fires "CommitComplete", without a final d.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kFailpoints = {{
    {"uninitialized", "Invalid"},
    {"initializing collections and indexes", "InitializingCollectionsAndIndexes"},
    {"collection copy", "CollectionCopy"},
    {"waiting to start change event application", "WaitingToStartChangeEventApplication"},
    {"change event application", "ChangeEventApplication"},
    {"waiting for commit to complete", "WaitingForCommitComplete"},
    {"waiting for the coordinator to complete commit", "WaitingForCoordinatorCommit"},
    {"waiting for index constraint enablement at the end of commit",
     "WaitingForIndexConstraintEnablement"},
    {"commit completed", "CommitComplete"},
    {"reversing", "Reversing"},
    {"waiting for reverse to complete", "WaitingForReverseComplete"},
    {"analyzing document mismatches", "AnalyzingDocumentMismatches"},
}};

}  // namespace

std::string Phase::StartLog() const { return "Starting " + value_ + " phase."; }

std::string Phase::FinishLog() const { return "Finished " + value_ + " phase."; }

// The view refers to string literals in the table, so it stays valid after this Phase is gone.
std::string_view Phase::Failpoint() const {
  for (const auto& [value, failpoint] : kFailpoints) {
    if (value == value_) return failpoint;
  }
  return "Invalid";
}

// A new phase that comes before change event application must be added here, or this answers true
// for it.
bool Phase::IsDuringOrAfterCEA() const {
  return !(*this == Uninitialized || *this == InitializingCollectionsAndIndexes ||
           *this == CollectionCopy);
}

bool Phase::IsBeforeCanWriteTrue() const {
  return *this == InitializingCollectionsAndIndexes || *this == CollectionCopy ||
         *this == WaitingToStartChangeEventApplication || *this == ChangeEventApplication ||
         *this == WaitingForCommitComplete || *this == WaitingForCoordinatorCommit;
}

}  // namespace tandry::resumedata::phase
