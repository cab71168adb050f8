// The ignore checker: why the verifier does not verify a collection. The verifier hashes only
// plain collections whose contents it can compare document by document; for any other it gives
// the reasons, which the collection's state records by type and the log lines by text. A Checker
// is immutable and may be called from any task; reasons are immutable values.
//
//   Checker checker(settings);
//   SkipReasons reasons = checker.IgnoreCollectionReasons(spec);
//   if (!reasons.empty()) logger.Info().Str("reasons", reasons.String()).Msg(...);

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "quarro-go/option/option.h"
#include "quarro-go/uuid/uuid.h"
#include "verifier/vsettings/vsettings.h"

namespace verifier::auditor::ignorechecker {

// Wrapped by the catalog readers when they meet a time-series collection.
extern const base::Error ErrUnsupportedTimeseries;  // "timeseries collections are unsupported"

// A collection's first index with an expiry.
struct TTLIndex {
  std::string Name;
  int32_t ExpireAfterSeconds = 0;
};

// One collection as a catalog source describes it (a catalog listing row, an older listing's
// specification, a newly created collection, the metadata checker's collection information).
class CollectionSpec {
 public:
  virtual ~CollectionSpec() = default;

  // The locale of the collection's default collation.
  virtual quarrogo::option::Option<std::string> CollationLocale() const = 0;
  virtual std::string Collection() const = 0;
  // The catalog type: "collection", "view", "timeseries", ...
  virtual std::string CollectionType() const = 0;
  virtual quarrogo::uuid::UUID CollectionUUID() const = 0;
  virtual std::string Database() const = 0;
  // The collection-level expiry option.
  virtual quarrogo::option::Option<int32_t> ExpireAfterSeconds() const = 0;
  virtual bool IsCapped() const = 0;
  // Database "." Collection.
  virtual std::string Namespace() const = 0;
  virtual quarrogo::option::Option<ignorechecker::TTLIndex> TTLIndex() const = 0;
};

// A kind of reason; its text is its name.
class ReasonType {
 public:
  explicit ReasonType(std::string name) : name_(std::move(name)) {}
  const std::string& String() const { return name_; }
  friend bool operator==(const ReasonType&, const ReasonType&) = default;

 private:
  std::string name_;
};

inline const ReasonType NotCollectionType{"NotCollectionType"};
inline const ReasonType CappedCollectionType{"CappedCollectionType"};
inline const ReasonType TTLCollectionType{"TTLCollectionType"};
inline const ReasonType TTLIndexType{"TTLIndexType"};
inline const ReasonType NonSimpleCollationType{"NonSimpleCollationType"};

// Why one collection is not verified.
class Reason {
 public:
  virtual ~Reason() = default;
  // The human-readable text.
  virtual std::string String() const = 0;
  virtual ReasonType Type() const = 0;
};

// The catalog type is not "collection": "collection type is `view`, not `collection`".
class IsNotCollection final : public Reason {
 public:
  explicit IsNotCollection(std::string actual) : actual_(std::move(actual)) {}
  std::string String() const override;
  ReasonType Type() const override { return NotCollectionType; }

 private:
  std::string actual_;
};

// "is a capped collection".
class IsCappedCollection final : public Reason {
 public:
  std::string String() const override { return "is a capped collection"; }
  ReasonType Type() const override { return CappedCollectionType; }
};

// The collection itself expires documents: "is a TTL collection with expireAfterSeconds set to 60".
class IsTTLCollection final : public Reason {
 public:
  explicit IsTTLCollection(int32_t expire_after_seconds) : expire_(expire_after_seconds) {}
  std::string String() const override;
  ReasonType Type() const override { return TTLCollectionType; }

 private:
  int32_t expire_;
};

// "has a TTL index named `ttl_1` with expireAfterSeconds of 60".
class HasTTLIndex final : public Reason {
 public:
  explicit HasTTLIndex(TTLIndex index) : index_(std::move(index)) {}
  std::string String() const override;
  ReasonType Type() const override { return TTLIndexType; }

 private:
  TTLIndex index_;
};

// "has a collation locale of `fr`".
class HasNonSimpleCollation final : public Reason {
 public:
  explicit HasNonSimpleCollation(std::string locale) : locale_(std::move(locale)) {}
  std::string String() const override;
  ReasonType Type() const override { return NonSimpleCollationType; }

 private:
  std::string locale_;
};

// The reasons of one collection, in the checker's order; empty: the collection is verified.
class SkipReasons : public std::vector<std::shared_ptr<const Reason>> {
 public:
  using std::vector<std::shared_ptr<const Reason>>::vector;

  std::vector<ReasonType> Types() const;
  // The texts joined by "; ".
  std::string String() const;
};

class Checker {
 public:
  // Reads only EnableTTLIndexVerification of settings.
  explicit Checker(const vsettings::Settings& settings)
      : enable_ttl_index_verification_(settings.EnableTTLIndexVerification) {}

  // Appends, each test apart from the others: the type is not exactly "collection"; capped; a
  // collection-level expiry (whatever the setting); a TTL index while TTL index verification is
  // off; a collation locale other than exactly "simple". Never fails.
  SkipReasons IgnoreCollectionReasons(const CollectionSpec& spec) const;

 private:
  bool enable_ttl_index_verification_;
};

}  // namespace verifier::auditor::ignorechecker
