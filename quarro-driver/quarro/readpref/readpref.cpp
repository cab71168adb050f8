/*
 * Builds read preferences from a mode and a list of options, and renders them as text. Each option
 * is a closure that captures its value and writes it into the object only when New runs it. New
 * works on a mutable object and returns it as a pointer to const, so options can act only during
 * construction.
 */
#include "quarro-driver/quarro/readpref/readpref.h"

#include "base/duration.h"

namespace quarro::readpref {

base::Result<std::shared_ptr<const ReadPref>> New(Mode mode, const std::vector<Option>& options) {
  if (mode == PrimaryMode && !options.empty()) {
    return base::Unexpected(ErrInvalidReadPreference);
  }
  // The constructor is private, which std::make_shared could not reach; New may call it as a
  // friend.
  auto rp = std::shared_ptr<ReadPref>(new ReadPref());
  rp->mode_ = mode;
  for (const Option& opt : options) {
    if (!opt) continue;
    if (base::Error err = opt(*rp)) return base::Unexpected(std::move(err));
  }
  return std::shared_ptr<const ReadPref>(std::move(rp));
}

Option WithTagSets(std::vector<tag::Set> sets) {
  return [sets = std::move(sets)](ReadPref& rp) -> base::Error {
    // Copies rather than moves, because one Option may be run by several New calls.
    rp.tag_sets_ = sets;
    return nullptr;
  };
}

Option WithMaxStaleness(base::Duration staleness) {
  return [staleness](ReadPref& rp) -> base::Error {
    rp.max_staleness_ = staleness;
    // The flag tells a bound of zero from no bound at all.
    rp.max_staleness_set_ = true;
    return nullptr;
  };
}

Option WithHedgeEnabledForTest(bool enabled) {
  return [enabled](ReadPref& rp) -> base::Error {
    rp.hedge_enabled_ = enabled;
    return nullptr;
  };
}

std::shared_ptr<const ReadPref> Primary() {
  // Never destroyed: a library thread (a monitor, a pool) may use it while the process exits.
  static const auto& primary = *new std::shared_ptr<const ReadPref>(*New(PrimaryMode));
  return primary;
}

std::string ReadPref::String() const {
  std::string out = readpref::String(mode_);
  std::vector<std::string> items;
  // The order here is fixed, whatever order the options were given in.
  if (max_staleness_set_) items.push_back("maxStaleness=" + base::FormatDuration(max_staleness_));
  for (const tag::Set& set : tag_sets_) items.push_back("tagSet=" + set.String());
  if (hedge_enabled_.has_value()) {
    items.push_back(std::string("hedgeEnabled=") + (*hedge_enabled_ ? "true" : "false"));
  }
  if (items.empty()) return out;
  out += '(';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ')';
  return out;
}

}  // namespace quarro::readpref
