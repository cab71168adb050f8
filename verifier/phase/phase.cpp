/*
 * Decides whether a collection may move from one phase to another by looking both texts up in a
 * fixed table, and words the refusal from the two phases the error carries.
 */
#include "verifier/phase/phase.h"

#include <map>
#include <memory>
#include <set>

#include "base/format.h"

namespace verifier::phase {

namespace {

using Table = std::map<std::string, std::set<std::string>>;

// The table is built on the first call from the phase constants, which must be initialized by
// then. It is never freed, so it stays valid during static destruction.
const Table& Transitions() {
  // "not started" is the only phase that may be set on itself; "dropped" is final.
  static const Table* const table = new Table{
      {NotStarted.Text(),
       {NotStarted.Text(), Dropped.Text(), Ignored.Text(), InitialHashing.Text()}},
      {InitialHashing.Text(),
       {Dropped.Text(), Ignored.Text(), NotStarted.Text(), StreamHashing.Text()}},
      {StreamHashing.Text(), {Dropped.Text(), Ignored.Text(), NotStarted.Text()}},
      {Ignored.Text(), {Dropped.Text()}},
      {Dropped.Text(), {}},
  };
  return *table;
}

}  // namespace

std::string InvalidTransitionError::Message() const {
  return base::Sprintf("cannot transition a collection's phase from %s to %s", from.Text(),
                       to.Text());
}

base::Error Collection::CanTransitionTo(const Collection& to) const {
  const Table& table = Transitions();
  auto it = table.find(text_);
  // An unknown source has no row and an unknown target is in no row, so both are refused.
  if (it != table.end() && it->second.contains(to.text_)) return nullptr;
  return base::Error(std::make_shared<InvalidTransitionError>(*this, to));
}

}  // namespace verifier::phase
