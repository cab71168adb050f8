// SearchIndexView: the search indexes of one collection. It lists them (an aggregate whose one
// stage is $listSearchIndexes), creates them from definitions (each with an optional name and
// type), replaces a definition and drops an index by name, through the createSearchIndexes,
// updateSearchIndex and dropSearchIndex commands. Collection::SearchIndexes gives a view over a
// copy of the collection without read and write concern, so none of its commands carries either.
//
//   quarro::SearchIndexView view = client->Database("app").Collection("movies").SearchIndexes();
//   auto name = view.CreateOne(ctx, {bson::D{{"mappings", bson::D{{"dynamic", true}}}}});
//   base::Error err = view.DropOne(ctx, *name);
//
// Thread-safety: a view never changes once made and may be shared; each call builds its own
// command, session and selector.

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quarro-driver/bson/value.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/options/index_options.h"
#include "quarro-driver/quarro/options/lister.h"
#include "quarro-driver/quarro/options/read_options.h"

namespace base::reflect {
class Value;
}

namespace quarro {

// One search index to create: its definition (any value the collection's registry encodes as a
// document; required) and, optionally, its name and type.
struct SearchIndexModel {
  bson::Value Definition;
  std::optional<options::SearchIndexesOptionsBuilder> Options;
};

class SearchIndexView {
 public:
  // The calls accept these option lists and never read them: the records carry no settings.
  using CreateBuilders = std::vector<const options::Lister<options::CreateSearchIndexesOptions>*>;
  using DropBuilders = std::vector<const options::Lister<options::DropSearchIndexOptions>*>;
  using UpdateBuilders = std::vector<const options::Lister<options::UpdateSearchIndexOptions>*>;
  using ListBuilders = std::vector<const options::Lister<options::ListSearchIndexesOptions>*>;

  // coll: the collection whose search indexes the view manages, used as given (its concerns
  // included); Collection::SearchIndexes clears them first.
  explicit SearchIndexView(Collection coll) : coll_(std::move(coll)) {}

  // The search index descriptions, through the collection's Aggregate with the one stage
  // {$listSearchIndexes: {name: <name>}}, or {$listSearchIndexes: {}} when indexOpts (may be null)
  // gives no name; its type is not used. A failing setter of indexOpts gives "failed to construct
  // options from builder: %w", one of opts its own error. The aggregate options record that opts
  // carry, if any, is the aggregate's options; the cursor and error are Aggregate's.
  [[nodiscard]] base::Result<std::unique_ptr<Cursor>> List(
      const base::Context& ctx,
      const options::Lister<options::SearchIndexesOptions>* indexOpts = nullptr,
      ListBuilders opts = {}) const;

  // The name of the created index, as the server reports it; an error when the reply names none.
  [[nodiscard]] base::Result<std::string> CreateOne(const base::Context& ctx,
                                                    const SearchIndexModel& model,
                                                    CreateBuilders opts = {}) const;
  // The names of the reply's "indexesCreated" entries, in the reply's order. Nothing is sent when
  // a model has no definition ("search index model definition cannot be nil"), cannot be encoded,
  // or its options fail ("failed to construct options from builder: %w"). A server failure comes
  // back as processWriteError gives it.
  [[nodiscard]] base::Result<std::vector<std::string>> CreateMany(
      const base::Context& ctx, const std::vector<SearchIndexModel>& models,
      CreateBuilders opts = {}) const;
  // The name "*" is refused with ErrMultipleIndexDrop. A missing collection (code 26 or "ns not
  // found") is success; other failures come back as the engine reported them.
  [[nodiscard]] base::Error DropOne(const base::Context& ctx, std::string_view name,
                                    DropBuilders opts = {}) const;
  // definition: any value encoded as a document; absent gives "search index definition cannot be
  // nil" before anything else. Failures come back as the engine reported them.
  [[nodiscard]] base::Error UpdateOne(const base::Context& ctx, std::string_view name,
                                      const base::reflect::Value& definition,
                                      UpdateBuilders opts = {}) const;

 private:
  Collection coll_;
};

}  // namespace quarro
