/*
 * Decides whether a collection is left out of verification and words the reasons. Each test runs
 * whatever the others found, so a capped collection with the locale "fr" gets two reasons. They
 * are kept in test order, which Types and String follow, so the recorded types and the logged text
 * line up.
 */
#include "verifier/auditor/ignorechecker/checker.h"

#include "base/format.h"

namespace verifier::auditor::ignorechecker {

const base::Error ErrUnsupportedTimeseries = base::New("timeseries collections are unsupported");

std::string IsNotCollection::String() const {
  return base::Sprintf("collection type is %#q, not `collection`", actual_);
}

std::string IsTTLCollection::String() const {
  return base::Sprintf("is a TTL collection with expireAfterSeconds set to %d", expire_);
}

std::string HasTTLIndex::String() const {
  return base::Sprintf("has a TTL index named %#q with expireAfterSeconds of %d", index_.Name,
                       index_.ExpireAfterSeconds);
}

std::string HasNonSimpleCollation::String() const {
  return base::Sprintf("has a collation locale of %#q", locale_);
}

std::vector<ReasonType> SkipReasons::Types() const {
  std::vector<ReasonType> out;
  out.reserve(size());
  for (const auto& r : *this) out.push_back(r->Type());
  return out;
}

std::string SkipReasons::String() const {
  std::string out;
  for (const auto& r : *this) {
    // The separator is added only once there is text, so a single reason has none.
    if (!out.empty()) out += "; ";
    out += r->String();
  }
  return out;
}

SkipReasons Checker::IgnoreCollectionReasons(const CollectionSpec& spec) const {
  SkipReasons reasons;
  if (std::string type = spec.CollectionType(); type != "collection") {
    reasons.push_back(std::make_shared<IsNotCollection>(std::move(type)));
  }
  if (spec.IsCapped()) reasons.push_back(std::make_shared<IsCappedCollection>());
  // Presence alone counts: an expiry of 0 is a reason too.
  if (auto [expire, ok] = spec.ExpireAfterSeconds().Get(); ok) {
    reasons.push_back(std::make_shared<IsTTLCollection>(expire));
  }
  if (auto [index, ok] = spec.TTLIndex().Get(); ok && !enable_ttl_index_verification_) {
    reasons.push_back(std::make_shared<HasTTLIndex>(std::move(index)));
  }
  // A collection without a locale passes; the comparison is case-sensitive, so "Simple" would be a
  // reason.
  if (auto [locale, ok] = spec.CollationLocale().Get(); ok && locale != "simple") {
    reasons.push_back(std::make_shared<HasNonSimpleCollation>(std::move(locale)));
  }
  return reasons;
}

}  // namespace verifier::auditor::ignorechecker
