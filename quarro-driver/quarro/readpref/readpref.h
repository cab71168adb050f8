// ReadPref: which members may serve a read (the mode), which tag sets they must match, and how far
// behind the primary a secondary may be. Built once by `New` and never changed afterwards, so a
// reference may be shared between threads freely.
//
//   auto rp = readpref::New(readpref::SecondaryMode, {readpref::WithMaxStaleness(90s)});
//   rp.value()->String();  // "secondary(maxStaleness=1m30s)"

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "quarro-driver/quarro/readpref/mode.h"
#include "quarro-driver/tag/tag.h"

namespace quarro::readpref {

class ReadPref;

// Changes a read preference under construction; a non-null error stops `New`.
using Option = std::function<base::Error(ReadPref&)>;

// Returned by `New` for PrimaryMode with any option.
inline const base::Error& ErrInvalidReadPreference =
    base::Sentinel(base::New("can not specify tags, max staleness, or hedge with mode primary"));

class ReadPref {
 public:
  readpref::Mode Mode() const { return mode_; }
  // The staleness bound and whether one was given.
  std::pair<base::Duration, bool> MaxStaleness() const {
    return {max_staleness_, max_staleness_set_};
  }
  const std::vector<tag::Set>& TagSets() const { return tag_sets_; }
  std::optional<bool> HedgeEnabled() const { return hedge_enabled_; }

  // The mode's name, then "(maxStaleness=... tagSet=... hedgeEnabled=...)" listing what is set.
  std::string String() const;

 private:
  friend base::Result<std::shared_ptr<const ReadPref>> New(readpref::Mode,
                                                           const std::vector<Option>&);
  friend Option WithTagSets(std::vector<tag::Set>);
  friend Option WithMaxStaleness(base::Duration);
  friend Option WithHedgeEnabledForTest(bool);

  ReadPref() = default;

  base::Duration max_staleness_{0};
  bool max_staleness_set_ = false;
  readpref::Mode mode_ = readpref::Mode::kInvalid;
  std::vector<tag::Set> tag_sets_;
  std::optional<bool> hedge_enabled_;
};

// Makes a read preference of `mode` and runs the options in order (null ones skipped). Fails with
// ErrInvalidReadPreference when mode is PrimaryMode and `options` is not empty, before running
// any, and otherwise with the first error an option returns.
[[nodiscard]] base::Result<std::shared_ptr<const ReadPref>> New(
    Mode mode, const std::vector<Option>& options = {});

// Replaces the tag sets, tried in order by server selection.
Option WithTagSets(std::vector<tag::Set> sets);

// Sets the largest replication lag accepted; the value is checked by server selection.
Option WithMaxStaleness(base::Duration staleness);

// Sets the hedged-read flag, which no operation of this system sets; for tests of the text form.
Option WithHedgeEnabledForTest(bool enabled);

// Shorthand for the read preference every command without one uses.
std::shared_ptr<const ReadPref> Primary();

}  // namespace quarro::readpref
