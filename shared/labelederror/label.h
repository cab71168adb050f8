// Labels classify failures: a labeled error carries a set of them, gathered from every labeled
// error further down its chain, and the log renderer, the exit telemetry event and the fatal-exit
// path read them. Every label a component attaches is one of the constants below.
//
// Thread-safety: `Label` is an immutable value. A `LabelSet` may be read and extended from several
// threads at once; its copies are independent.

#pragma once

#include <compare>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"

namespace shared::labelederror {

class Label {
 public:
  explicit Label(std::string_view text) : text_(text) {}

  const std::string& String() const { return text_; }

  friend auto operator<=>(const Label&, const Label&) = default;
  friend bool operator==(const Label&, const Label&) = default;

 private:
  std::string text_;
};

inline const Label kFailedDBOperationError{"failedDBOperationError"};
inline const Label kFailedBSONOperationError{"failedBSONOperationError"};
inline const Label kNonTransientError{"nonTransientError"};
inline const Label kInvalidUserInputError{"invalidUserInputError"};
inline const Label kInvalidConnectionStringError{"invalidConnectionStringError"};
inline const Label kInvalidMetadataStateError{"invalidMetadataStateError"};
inline const Label kInvalidSourceMetadata{"invalidSourceMetadata"};
inline const Label kInvalidInitialState{"invalidInitialState"};
inline const Label kUnsupportedOperationOnSourceError{"unsupportedOperationOnSourceError"};
inline const Label kUnsupportedDDLOperationOnPre60SourceError{
    "unsupportedDDLOperationOnPre60SourceError"};
inline const Label kUnsupportedTandryOperationError{"unsupportedTandryOperationError"};
inline const Label kUnsupportedCollectionTypeError{"unsupportedCollectionTypeError"};
inline const Label kUnclassifiedError{"unclassifiedError"};
inline const Label kInvariantError{"invariantError"};
inline const Label kServerError{"serverError"};
inline const Label kServerTimeoutError{"serverTimeoutError"};
inline const Label kDriverError{"driverError"};
inline const Label kDriverTimeoutError{"driverTimeoutError"};
inline const Label kVerifierError{"verifierError"};
inline const Label kVerifierMismatch{"verifierMismatch"};
inline const Label kTimedOutWhileReadingDocsForPartitionError{
    "timedOutWhileReadingDocsForPartitionError"};
inline const Label kRestartDuringCommitWithVerificationError{
    "restartDuringCommitWithVerificationError"};
inline const Label kGoroutineCanceledError{"goroutineCanceledError"};
inline const Label kGoroutineTimedOutError{"goroutineTimedOutError"};
inline const Label kConflictingNamespaceError{"conflictingNamespaceError"};
inline const Label kBalancerOperationError{"balancerOperationError"};
inline const Label kChangeStreamMonitorTriggeredError{"changeStreamMonitorTriggeredError"};

// A set of distinct labels behind its own lock.
class LabelSet {
 public:
  LabelSet() = default;
  LabelSet(std::initializer_list<Label> labels);
  LabelSet(const LabelSet& other);
  LabelSet& operator=(const LabelSet& other);

  void Add(const Label& label);
  void Add(const std::vector<Label>& labels);
  // Adds every label of other (a snapshot of it).
  void AddAll(const LabelSet& other);

  // A new set holding the labels of both.
  LabelSet Union(const LabelSet& other) const;

  bool Contains(const Label& label) const;
  std::size_t Size() const;
  bool Empty() const { return Size() == 0; }

  // The labels in ascending order of their text.
  std::vector<Label> Sorted() const;

 private:
  std::set<Label> Snapshot() const EXCLUDES(mu_);

  mutable base::Mutex mu_;
  std::set<Label> labels_ GUARDED_BY(mu_);
};

}  // namespace shared::labelederror
