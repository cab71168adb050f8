/*
 * Decodes one collection's listing entry into the fields that the metadata checks and the ignore
 * checker read. New parses the UUID and the options a single time, so bad input surfaces there as
 * an error and the const accessors just hand out stored fields. The index table is put in place
 * later from outside: TTLIndex reads it afresh on each call, while IgnoreReasons keeps its first
 * answer, so the table has to be filled before IgnoreReasons is first called.
 */
#include "verifier/metadatachecks/collection_info.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/format.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bsoncore/document.h"

namespace verifier::metadatachecks {
namespace {

namespace bson = quarro::bson;
namespace bsoncore = quarro::bsoncore;
namespace ic = auditor::ignorechecker;

// Casting a NaN or an out-of-range double to int32_t is undefined behaviour, so both are dealt
// with before the cast. 12.9 gives 12, -12.9 gives -12 and 1e10 gives 2147483647.
int32_t ClampToInt32(double d) {
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  // Both int32 limits are exact as doubles, so these comparisons do not round. Infinities pass
  // through trunc unchanged and end at a limit here.
  if (d >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (d <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(d);
}

// The comparisons run in 64 bits, before the narrowing: 2^40 becomes 2147483647 instead of losing
// its high bits.
int32_t ClampToInt32(int64_t i) {
  if (i > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (i < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(i);
}

// Any numeric BSON value as a 32-bit expiry; nullopt for another type or unreadable bytes.
std::optional<int32_t> ExpiryValue(const bson::RawValue& v) {
  if (v.Type() == bsoncore::TypeInt32) return v.Int32OK();
  if (v.Type() == bsoncore::TypeInt64) {
    if (auto i = v.Int64OK()) return ClampToInt32(*i);
    return std::nullopt;
  }
  if (v.Type() == bsoncore::TypeDouble) {
    if (auto d = v.DoubleOK()) return ClampToInt32(*d);
    return std::nullopt;
  }
  if (v.Type() == bsoncore::TypeDecimal128) {
    auto dec = v.Decimal128OK();
    if (!dec) return std::nullopt;
    // The decimal's text ("1.5E+3", "NaN", "-Infinity") read as a double.
    const std::string text = dec->String();
    // "1.5E+3" gives 1500, and "1E+400", too large for a double, reads as infinity and so ends at
    // the int32 maximum.
    return ClampToInt32(std::strtod(text.c_str(), nullptr));
  }
  return std::nullopt;
}

base::Error OptionError(std::string_view side, const shared::ns::Namespace& ns,
                        std::string_view option, const bson::RawValue& v, std::string_view want) {
  return base::New(base::Sprintf("%s collection %#q has option %#q of type %s, expected %s", side,
                                 ns.String(), option, std::string(bsoncore::String(v.Type())),
                                 want));
}

}  // namespace

base::Result<collectionInfo> collectionInfo::New(std::string_view side, shared::ns::Namespace ns,
                                                 quarro::CollectionSpecification spec) {
  collectionInfo info;
  // A listing without a UUID is no error; uuid_ stays empty.
  if (spec.UUID) {
    quarrogo::uuid::Binary binary{spec.UUID->Subtype, spec.UUID->Data};
    auto parsed = quarrogo::uuid::MaybeParseBinary(&binary);
    if (!parsed) {
      return base::Unexpected(base::Wrap(
          parsed.error(),
          base::Sprintf("failed to parse the UUID of %s collection %#q", side, ns.String())));
    }
    if (auto [id, ok] = parsed->Get(); ok) info.uuid_ = id;
  }

  // Empty bytes are not a BSON document, whose shortest form has five bytes, so they are taken as
  // "no options" without validation.
  if (!spec.Options.empty()) {
    bson::Raw options(bson::SharedBytes(spec.Options));
    if (base::Error err = options.Validate()) {
      return base::Unexpected(base::Wrap(
          err,
          base::Sprintf("failed to read the options of %s collection %#q", side, ns.String())));
    }
    if (bson::RawValue capped = options.Lookup("capped"); !capped.IsZero()) {
      // b stays empty for a non-boolean, so a number 1 is refused rather than read as true.
      std::optional<bool> b;
      if (capped.Type() == bsoncore::TypeBoolean) b = capped.BooleanOK();
      if (!b) return base::Unexpected(OptionError(side, ns, "capped", capped, "boolean"));
      info.capped_ = *b;
    }
    if (bson::RawValue expire = options.Lookup("expireAfterSeconds"); !expire.IsZero()) {
      info.expire_after_seconds_ = ExpiryValue(expire);
      // The option is known to be present here, so an empty result means a wrong type or
      // unreadable bytes, not absence.
      if (!info.expire_after_seconds_) {
        return base::Unexpected(OptionError(side, ns, "expireAfterSeconds", expire, "number"));
      }
    }
    if (bson::RawValue collation = options.Lookup("collation"); !collation.IsZero()) {
      std::optional<bson::Raw> doc = collation.DocumentOK();
      // Validate returns an error, so a true result means the nested document is damaged.
      if (!doc || doc->Validate()) {
        return base::Unexpected(OptionError(side, ns, "collation", collation, "embedded document"));
      }
      if (bson::RawValue locale = doc->Lookup("locale"); !locale.IsZero()) {
        std::optional<std::string> text;
        if (locale.Type() == bsoncore::TypeString) text = locale.StringValueOK();
        if (!text)
          return base::Unexpected(OptionError(side, ns, "collation.locale", locale, "string"));
        info.collation_locale_ = std::move(*text);
      }
    }
  }
  // Moved last, because the error messages above still use ns and the option reads use
  // spec.Options.
  info.ns_ = std::move(ns);
  info.spec_ = std::move(spec);
  return info;
}

quarrogo::option::Option<std::string> collectionInfo::CollationLocale() const {
  if (collation_locale_) return quarrogo::option::Some(*collation_locale_);
  return {};
}

quarrogo::uuid::UUID collectionInfo::CollectionUUID() const {
  return uuid_.value_or(quarrogo::uuid::UUID());
}

quarrogo::option::Option<int32_t> collectionInfo::ExpireAfterSeconds() const {
  if (expire_after_seconds_) return quarrogo::option::Some(*expire_after_seconds_);
  return {};
}

quarrogo::option::Option<ic::TTLIndex> collectionInfo::TTLIndex() const {
  if (!indexes) return {};
  for (const auto& [name, entry] : *indexes) {
    for (const bson::E& el : entry.Spec) {
      if (el.Key != "expireAfterSeconds") continue;
      // As gives null for another stored type: an int64 30 is reported as 0, not converted.
      const int32_t* seconds = el.Value.As<int32_t>();
      return quarrogo::option::Some(ic::TTLIndex{name, seconds ? *seconds : 0});
    }
  }
  return {};
}

// The first call writes ignoreReasons_ from a const method without a lock, so two threads must not
// make the first call on the same entry.
const ic::SkipReasons& collectionInfo::IgnoreReasons(const vsettings::Settings& settings) const {
  if (!ignoreReasons_) {
    ic::SkipReasons reasons;
    for (auto& r : ic::Checker(settings).IgnoreCollectionReasons(*this)) {
      // An entry whose sole reason is its type thus gets an empty list and does not count as
      // ignored.
      if (r->Type() != ic::NotCollectionType) reasons.push_back(std::move(r));
    }
    ignoreReasons_ = std::move(reasons);
  }
  return *ignoreReasons_;
}

}  // namespace verifier::metadatachecks
