// Phase: the fine marker of an instance's progress that the phase runner moves as the work
// proceeds, persisted in the resume document's "syncPhase". Each value has the failpoint name the
// runner triggers on entering it and answers the predicates other components ask. A plain value;
// safe to share between threads.

#pragma once

#include <string>
#include <string_view>

#include "base/reflect/type.h"

namespace tandry::resumedata::phase {

class Phase {
 public:
  // The empty phase: a document without one.
  Phase() = default;
  explicit Phase(std::string value) : value_(std::move(value)) {}

  const std::string& String() const { return value_; }
  // "Starting <phase> phase."
  std::string StartLog() const;
  // "Finished <phase> phase."
  std::string FinishLog() const;
  // The failpoint name of the phase; "Invalid" for "uninitialized" and any unknown value.
  std::string_view Failpoint() const;
  bool IsEmpty() const { return value_.empty(); }
  // False for the three phases before change event application; true for every other value, the
  // empty phase included.
  bool IsDuringOrAfterCEA() const;
  // True from "initializing collections and indexes" up to "waiting for commit to complete", and
  // for a follower's "waiting for the coordinator to complete commit".
  bool IsBeforeCanWriteTrue() const;

  friend bool operator==(const Phase&, const Phase&) = default;

 private:
  // Stored as its text.
  friend const ::base::reflect::Type* TandryDescribe(const Phase*);
  std::string value_;
};

TANDRY_DESCRIBED(Phase);

inline const Phase Uninitialized{"uninitialized"};
inline const Phase InitializingCollectionsAndIndexes{"initializing collections and indexes"};
inline const Phase CollectionCopy{"collection copy"};
inline const Phase WaitingToStartChangeEventApplication{
    "waiting to start change event application"};
inline const Phase ChangeEventApplication{"change event application"};
inline const Phase WaitingForCommitComplete{"waiting for commit to complete"};
// A follower that has applied its events up to the commit time and stopped, waiting for the
// coordinator's commit to pass its checks; it commits only then.
inline const Phase WaitingForCoordinatorCommit{"waiting for the coordinator to complete commit"};
inline const Phase WaitingForIndexConstraintEnablement{
    "waiting for index constraint enablement at the end of commit"};
inline const Phase CommitComplete{"commit completed"};
inline const Phase Reversing{"reversing"};
inline const Phase WaitingForReverseComplete{"waiting for reverse to complete"};
inline const Phase AnalyzingDocumentMismatches{"analyzing document mismatches"};

}  // namespace tandry::resumedata::phase
