// The phase vocabulary of the verifier: where one verified collection stands (Collection, with the
// table of allowed moves) and the stage the facade forces on both auditors (Verifier). Both are
// plain text values; the table is built once and only read, so everything here may be used from
// any thread.
//
//   if (base::Error err = current.CanTransitionTo(phase::StreamHashing)) return err;

#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace verifier::phase {

// What an auditor reports as its phase: a collection phase or a verifier phase, and nothing else
// (the private marker keeps other types out).
class Phase {
 public:
  virtual ~Phase() = default;
  virtual std::string String() const = 0;

 private:
  friend class Collection;
  friend class Verifier;
  Phase() = default;
  virtual void IsPhase() const = 0;
};

class Collection final : public Phase {
 public:
  Collection() = default;
  explicit Collection(std::string text) : text_(std::move(text)) {}

  std::string String() const override { return text_; }
  const std::string& Text() const { return text_; }

  // Null when the table allows the move from this phase to `to`, else an InvalidTransitionError.
  // A phase outside the table (only from damaged stored data) may move nowhere.
  [[nodiscard]] base::Error CanTransitionTo(const Collection& to) const;

  friend bool operator==(const Collection& a, const Collection& b) { return a.text_ == b.text_; }
  friend auto operator<=>(const Collection& a, const Collection& b) { return a.text_ <=> b.text_; }

 private:
  void IsPhase() const override {}
  std::string text_;
};

inline const Collection NotStarted{"not started"};
inline const Collection InitialHashing{"initial hashing"};
inline const Collection StreamHashing{"stream hashing"};
inline const Collection Ignored{"ignored"};
inline const Collection Dropped{"dropped"};

class Verifier final : public Phase {
 public:
  Verifier() = default;
  explicit Verifier(std::string text) : text_(std::move(text)) {}

  std::string String() const override { return text_; }

  friend bool operator==(const Verifier& a, const Verifier& b) { return a.text_ == b.text_; }

 private:
  void IsPhase() const override {}
  std::string text_;
};

inline const Verifier GeneratingResult{"generating result"};
inline const Verifier Complete{"complete"};
inline const Verifier FoundVerificationProblem{"found verification problem"};
inline const Verifier AnalyzingMismatches{"analyzing mismatches"};

// A refused phase change: "cannot transition a collection's phase from <from> to <to>".
class InvalidTransitionError final : public base::ErrorImpl {
 public:
  InvalidTransitionError(Collection from, Collection to)
      : from(std::move(from)), to(std::move(to)) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "phase.InvalidTransitionError"; }

  const Collection from;
  const Collection to;
};

}  // namespace verifier::phase
