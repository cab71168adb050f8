// Filter: the namespaces one auditor verifies, kept as the start request's include and exclude
// entries and rendered on demand as the queries of the verifier's readers: the catalog listing's
// match stage, the change stream's match stage and rename check, and the listCollections filter
// of older servers. It is separate from the sync's namespace filter and never changes after
// construction, so any number of tasks may read one Filter without a lock.
//
//   Filter f(settings.IncludeNamespaces, settings.ExcludeNamespaces);
//   bson::A pipeline{f.CreateBSONForInitializerMatchStage(), ...};
//
// Where a renderer tests an entry it tests Database before DatabaseRegex and a non-empty
// Collections before CollectionsRegex; entries come as the start request's validation left them.

#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quarro-driver/bson/document.h"

namespace tandry::webserver::api {
struct NamespaceFilterEntry;
}

namespace verifier::namespacefilter {

using NamespaceFilterEntry = tandry::webserver::api::NamespaceFilterEntry;

// The pattern of the names the sync gives its temporary collections on the destination.
inline constexpr std::string_view kTempCollectionsPattern = "^\\Qtandry.tmp.\\E";

class Filter {
 public:
  // The empty filter: every namespace.
  Filter();
  Filter(std::vector<NamespaceFilterEntry> include, std::vector<NamespaceFilterEntry> exclude);
  Filter(const Filter&);
  Filter(Filter&&) noexcept;
  Filter& operator=(const Filter&);
  Filter& operator=(Filter&&) noexcept;
  ~Filter();

  // A namespace must match one of these (any namespace when there are none)...
  const std::vector<NamespaceFilterEntry>& Include() const { return include_; }
  // ...and none of these.
  const std::vector<NamespaceFilterEntry>& Exclude() const { return exclude_; }
  bool IsEmpty() const;

  // A new filter whose include list puts, before each entry that names collections, an entry of
  // the same database for the sync's temporary collections; the exclude list is the same.
  [[nodiscard]] Filter WithIncludedTempCollections() const;

  // {$match: M("db", "name")}, for the rows of the catalog listing.
  quarro::bson::D CreateBSONForInitializerMatchStage() const;
  // {$match: {$or: [M("ns.db", "ns.coll"), {operationType: "rename"}]}}: every rename passes.
  quarro::bson::D CreateBSONForCSRMatchStage() const;
  // M("<field>.db", "<field>.coll"), without a $match around it.
  quarro::bson::D CreateBSONForTraversalCheck(std::string_view field) const;
  // For listCollections on database `database`: {$or: [...]} for the include entries, then
  // {$nor: [...]} for the exclude entries, each present only when its list has entries. The
  // caller puts them into an $and of its own.
  std::vector<quarro::bson::D> CreateBSONForListCollectionsFilter(std::string_view database) const;

  // The stored form, inside the verifier's state record:
  //   {include: [entry...] | null, exclude: [entry...] | null}
  //   entry: {database: string | null, databaseregex: spec | null,
  //           collections: [string...] | null, collectionsregex: spec | null}
  //   spec:  {pattern: string | null, options: string | null}
  // An empty list is written as null. A filter read back renders exactly as the one written.
  [[nodiscard]] base::Result<std::vector<uint8_t>> MarshalBSON() const;
  // Replaces this filter with the stored one; a malformed document leaves it unchanged.
  [[nodiscard]] base::Error UnmarshalBSON(std::span<const uint8_t> doc);

 private:
  std::vector<NamespaceFilterEntry> include_;
  std::vector<NamespaceFilterEntry> exclude_;
};

}  // namespace verifier::namespacefilter
