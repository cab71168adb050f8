// collectionSpecLT60: one collection listed by an older server (before 6.0), with the facts its
// specification does not carry read by initialize: the TTL index (a listIndexes call) and the
// collation locale. Not part of this directory's interface.

#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-driver/quarro/index_view.h"
#include "shared/logger/logger.h"
#include "verifier/auditor/ignorechecker/checker.h"
#include "verifier/retryer/retryer.h"
#include "verifier/vcontext/vcontext.h"
#include "verifier/vsettings/vsettings.h"
#include "verifier/watcher/client.h"

namespace verifier::auditor::initializer {

namespace bc = quarro::bsoncore;

// Adapts a driver specification to the interface the ignore rules read. Name, type, database and
// UUID are ready after construction; the capped flag, expiry, locale and TTL index hold their
// defaults until initialize has succeeded.
class collectionSpecLT60 final : public ignorechecker::CollectionSpec {
 public:
  collectionSpecLT60(const vsettings::Settings& settings, const shared::logger::Logger& logger,
                     std::string db, quarro::CollectionSpecification spec)
      : settings_(settings), logger_(logger), db_(std::move(db)), spec_(std::move(spec)) {
    // The UUID is optional in a specification; without one, uuid_ stays at its default value.
    if (spec_.UUID) {
      if (auto u = quarrogo::uuid::ParseBinary(spec_.UUID->Data)) uuid_ = *u;
    }
  }

  quarrogo::option::Option<std::string> CollationLocale() const override { return locale_; }
  std::string Collection() const override { return spec_.Name; }
  std::string CollectionType() const override { return spec_.Type; }
  quarrogo::uuid::UUID CollectionUUID() const override { return uuid_; }
  std::string Database() const override { return db_; }
  quarrogo::option::Option<int32_t> ExpireAfterSeconds() const override { return expire_; }
  bool IsCapped() const override { return capped_; }
  std::string Namespace() const override { return base::Sprintf("%s.%s", db_, spec_.Name); }
  quarrogo::option::Option<ignorechecker::TTLIndex> TTLIndex() const override { return ttl_; }

  // Reads the options, the TTL index (collections only) and the collation locale.
  base::Error initialize(const vcontext::Context& ctx, const watcher::Client& watcher) {
    // The options are already in memory, so a wrong type is reported before any request goes to
    // the server.
    if (base::Error err = readOptions()) return err;
    // Other types, such as views, skip the listIndexes request and keep an empty TTL index.
    if (spec_.Type == "collection") {
      if (base::Error err = getTTLIndex(ctx, watcher)) return err;
    }
    return getLocale();
  }

 private:
  // Wraps the raw bytes anew on each call. Both callers return early on empty options, since zero
  // bytes do not form a BSON document.
  bc::Document Options() const { return bc::Document(spec_.Options); }

  // capped must be a boolean and expireAfterSeconds a number (a floating-point one truncated);
  // another type fails naming the collection and the option.
  base::Error readOptions() {
    if (spec_.Options.empty()) return nullptr;
    const bc::Document opts = Options();
    const bc::Value capped = opts.Lookup("capped");
    // A missing option and an explicit null both leave capped_ false; only a value of another type
    // is an error.
    if (capped.type != bc::Type{} && capped.type != bc::TypeNull) {
      auto b = capped.BooleanOK();
      if (!b) {
        return base::Errorf("collection %s has a capped option that is not a boolean", Namespace());
      }
      capped_ = *b;
    }
    const bc::Value exp = opts.Lookup("expireAfterSeconds");
    if (exp.type != bc::Type{} && exp.type != bc::TypeNull) {
      // Stays empty unless one of the three numeric forms matches, so a string, NaN and infinity
      // all end in the one error below. A 12.7 is stored as 12.
      std::optional<int32_t> n;
      if (auto i = exp.Int32OK()) {
        n = *i;
      } else if (auto l = exp.Int64OK()) {
        n = static_cast<int32_t>(*l);
      } else if (auto d = exp.DoubleOK(); d && std::isfinite(*d)) {
        n = static_cast<int32_t>(std::trunc(*d));
      }
      if (!n) {
        return base::Errorf("collection %s has an expireAfterSeconds option that is not a number",
                            Namespace());
      }
      expire_ = quarrogo::option::Some(*n);
    }
    return nullptr;
  }

  // Asks the server for the indexes, under the retryer, and keeps the first one that has an
  // expiry. No such index is a normal outcome and leaves ttl_ empty.
  base::Error getTTLIndex(const vcontext::Context& ctx, const watcher::Client& watcher) {
    const std::string ns = Namespace();
    auto specs =
        retryer::New(logger_, settings_)
            .RunWithValue<std::vector<quarro::IndexSpecification>>(
                ctx, base::Sprintf("checking for TTL indexes on the %s collection", ns),
                [&](const vcontext::Context& c,
                    retryer::State&) -> base::Result<std::vector<quarro::IndexSpecification>> {
                  // Runs anew on each attempt, with the context the retryer passes in rather than
                  // the outer one.
                  return watcher->Database(db_)
                      .Collection(spec_.Name)
                      .Indexes()
                      .ListSpecifications(c);
                });
    if (!specs) {
      return base::Wrap(specs.error(),
                        base::Sprintf("error listing index specifications for %s", ns));
    }
    for (const quarro::IndexSpecification& s : *specs) {
      if (s.ExpireAfterSeconds) {
        ttl_ = quarrogo::option::Some(ignorechecker::TTLIndex{s.Name, *s.ExpireAfterSeconds});
        // The first match in listing order decides, as it does for catalog rows, so further TTL
        // indexes are not looked at.
        break;
      }
    }
    return nullptr;
  }

  // Looks up the nested path collation.locale. A collection without a collation is the usual case
  // and leaves locale_ empty without an error.
  base::Error getLocale() {
    if (spec_.Options.empty()) return nullptr;
    const bc::Value v = Options().Lookup("collation", "locale");
    if (v.type == bc::Type{}) return nullptr;
    auto s = v.StringValueOK();
    if (!s)
      return base::Errorf("collection %s has a collation locale that is not a string", Namespace());
    locale_ = quarrogo::option::Some(*s);
    return nullptr;
  }

  // The settings and the logger are borrowed, not copied: whoever creates this object has to keep
  // both alive for as long as it is used.
  const vsettings::Settings& settings_;
  const shared::logger::Logger& logger_;
  std::string db_;
  quarro::CollectionSpecification spec_;
  quarrogo::uuid::UUID uuid_;
  bool capped_ = false;
  quarrogo::option::Option<int32_t> expire_;
  quarrogo::option::Option<std::string> locale_;
  quarrogo::option::Option<ignorechecker::TTLIndex> ttl_;
};

}  // namespace verifier::auditor::initializer
