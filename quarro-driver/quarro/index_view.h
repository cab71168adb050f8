// IndexView: index management of one collection. It lists the indexes (raw documents or decoded
// IndexSpecification records), creates them with a name made on the client when none is given
// (keys {a: 1, b: -1} give "a_1_b_-1"), and drops them by name, by key document or all at once.
//
//   quarro::IndexView view = coll.Indexes();
//   auto opts = options::Index().SetUnique(true);
//   auto name = view.CreateOne(ctx, {.Keys = bson::D{{"email", int32_t{1}}}, .Options = &opts});
//   auto specs = view.ListSpecifications(ctx);
//   base::Error err = view.DropOne(ctx, *name);
//
// The view holds only its collection and keeps nothing between calls; like the Collection it is
// shared freely across threads.

#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/options/index_options.h"
#include "quarro-driver/quarro/options/read_options.h"

namespace quarro::bsoncore {
class Document;
}

namespace quarro {

// One index to create. Keys: any value that encodes as a document (D, Raw, bytes, a record, a
// map of at most one entry); their order is the index's key order. Options: read while the call
// runs and never changed by it; may be null.
struct IndexModel {
  options::AnyValue Keys;
  const options::Lister<options::IndexOptions>* Options = nullptr;
};

class IndexView {
 public:
  using ListBuilders = std::vector<const options::Lister<options::ListIndexesOptions>*>;
  using CreateBuilders = std::vector<const options::Lister<options::CreateIndexesOptions>*>;
  using DropBuilders = std::vector<const options::Lister<options::DropIndexesOptions>*>;

  explicit IndexView(Collection coll) : coll_(std::move(coll)) {}

  // The index documents, read from the primary (or the running transaction's read preference),
  // whatever the collection's read preference. A collection that does not exist gives an empty
  // cursor, no error.
  [[nodiscard]] base::Result<std::unique_ptr<Cursor>> List(const base::Context& ctx,
                                                           ListBuilders opts = {}) const;
  // List, decoded; each Namespace is "<database>.<collection>" whatever the server's "ns" says.
  [[nodiscard]] base::Result<std::vector<IndexSpecification>> ListSpecifications(
      const base::Context& ctx, ListBuilders opts = {}) const;

  // Creates the indexes in one command and returns their names in model order. Nothing is sent
  // when a model fails: keys absent ("index model keys cannot be nil"), a map of several keys
  // (ErrMapForOrderedArgument "keys"), keys that do not encode, or no name given and a key value
  // that is neither a string nor an integer (ErrInvalidIndexValue).
  [[nodiscard]] base::Result<std::vector<std::string>> CreateMany(
      const base::Context& ctx, std::span<const IndexModel> models, CreateBuilders opts = {}) const;
  [[nodiscard]] base::Result<std::string> CreateOne(const base::Context& ctx,
                                                    const IndexModel& model,
                                                    CreateBuilders opts = {}) const;

  // "*" is refused with ErrMultipleIndexDrop (use DropAll).
  [[nodiscard]] base::Error DropOne(const base::Context& ctx, std::string_view name,
                                    DropBuilders opts = {}) const;
  // key_spec: the index's key document, in any form marshal takes.
  [[nodiscard]] base::Error DropWithKey(const base::Context& ctx,
                                        const base::reflect::Value& key_spec,
                                        DropBuilders opts = {}) const;
  [[nodiscard]] base::Error DropAll(const base::Context& ctx, DropBuilders opts = {}) const;

 private:
  // index: a std::string name or the encoded key document (std::vector<uint8_t>).
  base::Error drop(const base::Context& ctx, std::any index, const DropBuilders& opts) const;

  Collection coll_;
};

// The default name of an index over the encoded keys: "<key>_<value>" per key joined by "_",
// values being strings or 32/64-bit integers; any other value: ErrInvalidIndexValue.
[[nodiscard]] base::Result<std::string> generateIndexName(std::span<const uint8_t> keys);

// The record of one index document (Namespace from its "ns"); mistyped fields are left unset.
IndexSpecification decodeIndexSpecification(const bsoncore::Document& doc);

}  // namespace quarro
