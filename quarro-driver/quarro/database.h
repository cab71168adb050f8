// Database: the handle of one database of a Client. It carries the database's read concern, write
// concern, read preference and encoding settings (each from the database options, else the
// client's) and runs the database-level calls: the generic command runners, Drop and the
// collection listings.
//
//   quarro::Database db = client->Database("app");
//   quarro::SingleResult res = db.RunCommand(ctx, base::reflect::Value::OfConst(cmd));
//   auto cur = db.RunCommandCursor(ctx, base::reflect::Value::OfConst(find));
//
// The runners read from the primary unless a run-command option sets another read preference;
// the database's own read preference does not apply to them. An implicit session is ended by the
// call, or by the returned cursor.
//
// Thread-safety: a Database never changes once made and is shared freely; each call builds its
// own command, session and selector.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quarro-driver/quarro/cursor.h"
#include "quarro-driver/quarro/options/collection_options.h"
#include "quarro-driver/quarro/options/index_options.h"
#include "quarro-driver/quarro/options/lister.h"
#include "quarro-driver/quarro/options/read_options.h"

namespace base::reflect {
class Value;
}
namespace quarro::description {
class ServerSelector;
}
namespace quarro::options {
struct ChangeStreamOptions;
}

namespace quarro {

class ChangeStream;
class Client;
class Collection;
class IndexView;

// A BSON binary value: its subtype and data.
struct BinaryUUID {
  uint8_t Subtype = 0;
  std::vector<uint8_t> Data;
};

// One index of a collection, as the index view lists it (index_view.h), and the `_id` index of a
// listed collection. Each field from the index document's key: Name "name", Namespace "ns" (the
// index view always sets "<database>.<collection>"), KeysDocument "key", Version "v", then
// "expireAfterSeconds", "sparse", "unique" and "clustered" (absent when the document has none).
struct IndexSpecification {
  std::string Name;
  std::string Namespace;
  std::vector<uint8_t> KeysDocument;  // empty when the document has no "key"
  int32_t Version = 0;
  std::optional<int32_t> ExpireAfterSeconds;
  std::optional<bool> Sparse;
  std::optional<bool> Unique;
  std::optional<bool> Clustered;
};

// One entry of a collection listing.
struct CollectionSpecification {
  std::string Name;
  std::string Type;  // "collection", "view" or "timeseries", as the server says
  bool ReadOnly = false;
  std::optional<BinaryUUID> UUID;
  std::vector<uint8_t> Options;  // the raw "options" document (empty: none)
  IndexSpecification IDIndex;    // Namespace: the server's "ns", else "<database>.<name>"
};

// One listCollections entry as a specification: "name", "type", "options" (raw), "info"
// ("readOnly", "uuid") and "idIndex"; keys not named are ignored and a mistyped one reads as
// absent. An _id index without a namespace gets db + "." + the entry's name.
CollectionSpecification collectionSpecificationFromEntry(std::span<const uint8_t> entry,
                                                         std::string_view db);
// The "name" of one listCollections entry: the lookup's error, or "incorrect type for 'name'.
// got <type>. want string".
[[nodiscard]] base::Result<std::string> collectionNameFromEntry(std::span<const uint8_t> entry);

class Database {
 public:
  using Builders = std::vector<const options::Lister<options::DatabaseOptions>*>;
  using RunCmdBuilders = std::vector<const options::Lister<options::RunCmdOptions>*>;
  using ListCollectionsBuilders =
      std::vector<const options::Lister<options::ListCollectionsOptions>*>;

  const std::shared_ptr<Client>& client() const { return client_; }
  const std::string& Name() const { return name_; }
  const std::shared_ptr<const readconcern::ReadConcern>& ReadConcern() const {
    return readConcern_;
  }
  const std::shared_ptr<const readpref::ReadPref>& ReadPreference() const {
    return readPreference_;
  }
  const std::shared_ptr<const writeconcern::WriteConcern>& WriteConcern() const {
    return writeConcern_;
  }
  const std::shared_ptr<const options::BSONOptions>& bsonOpts() const { return bsonOpts_; }
  const std::shared_ptr<const bson::Registry>& registry() const { return registry_; }

  // The handle of collection `name` (collection.h); each setting of opts replaces the database's.
  quarro::Collection Collection(
      std::string name,
      std::vector<const options::Lister<options::CollectionOptions>*> opts = {}) const;

  // cmd: any value the registry encodes as a document (a one-key map is accepted, a map of
  // several keys is refused). The reply is kept beside a server error; write errors or a
  // write-concern error in the reply give a WriteException.
  SingleResult RunCommand(const base::Context& ctx, const base::reflect::Value& cmd,
                          RunCmdBuilders opts = {}) const;
  // RunCommand for a command whose reply carries a cursor (find, aggregate, listIndexes...).
  [[nodiscard]] base::Result<std::unique_ptr<Cursor>> RunCommandCursor(
      const base::Context& ctx, const base::reflect::Value& cmd, RunCmdBuilders opts = {}) const;

  // Drops the database; one that does not exist is dropped too.
  [[nodiscard]] base::Error Drop(const base::Context& ctx) const;

  // filter: any value encoded as a document; absent gives ErrNilDocument.
  [[nodiscard]] base::Result<std::unique_ptr<Cursor>> ListCollections(
      const base::Context& ctx, const base::reflect::Value& filter,
      ListCollectionsBuilders opts = {}) const;
  // Every entry of ListCollections, in the reply's order.
  [[nodiscard]] base::Result<std::vector<CollectionSpecification>> ListCollectionSpecifications(
      const base::Context& ctx, const base::reflect::Value& filter,
      ListCollectionsBuilders opts = {}) const;
  // ListCollections with nameOnly forced to true; a failure while reading gives no partial list.
  [[nodiscard]] base::Result<std::vector<std::string>> ListCollectionNames(
      const base::Context& ctx, const base::reflect::Value& filter,
      ListCollectionsBuilders opts = {}) const;

  // Collection and view creation (database_create.cpp). The context is the caller's; a background
  // one is Context(). Server failures (the namespace exists...) come back as the public errors.
  using CreateCollectionBuilders =
      std::vector<const options::Lister<options::CreateCollectionOptions>*>;
  using CreateViewBuilders = std::vector<const options::Lister<options::CreateViewOptions>*>;

  // Creates collection `name`. With encrypted fields (the EncryptedFields option) it first checks
  // that the server takes them (maxWireVersion >= 21), then creates the two state collections
  // (clustered on _id), the collection with its "encryptedFields" and the {__safeContent__: 1}
  // index; a failure part way leaves what was created.
  [[nodiscard]] base::Error CreateCollection(const base::Context& ctx, std::string name,
                                             CreateCollectionBuilders opts = {}) const;
  // Creates view `view_name` over the collection or view `view_on`. pipeline: a list of stages
  // (marshalAggregatePipeline), sent as an array.
  [[nodiscard]] base::Error CreateView(const base::Context& ctx, std::string view_name,
                                       std::string view_on, const base::reflect::Value& pipeline,
                                       CreateViewBuilders opts = {}) const;
  // The "encryptedFields" document of collection `name` as listCollections reports it; absent
  // when the collection does not exist or has none.
  [[nodiscard]] base::Result<std::optional<std::vector<uint8_t>>> getEncryptedFieldsFromServer(
      const base::Context& ctx, const std::string& name) const;
  // The selector of the create commands (and of Drop).
  const std::shared_ptr<const description::ServerSelector>& writeSelector() const {
    return writeSelector_;
  }

  // A change stream over the database's collections ({aggregate: 1}), with the database's read
  // concern and read preference. Defined with the change stream (change_stream.cpp).
  [[nodiscard]] base::Result<std::unique_ptr<ChangeStream>> Watch(
      const base::Context& ctx, const base::reflect::Value& pipeline,
      std::vector<const options::Lister<options::ChangeStreamOptions>*> opts = {}) const;

  // An aggregate over the whole database ({aggregate: 1}), with the database's concerns and read
  // preference; the collection's Aggregate describes the pipeline and the output stages. Defined
  // with the collection's read calls (collection_read.cpp).
  [[nodiscard]] base::Result<std::unique_ptr<Cursor>> Aggregate(
      const base::Context& ctx, const base::reflect::Value& pipeline,
      std::vector<const options::Lister<options::AggregateOptions>*> opts = {}) const;

 private:
  friend Database newDatabase(std::shared_ptr<Client> client, std::string name,
                              const Builders& opts);
  Database() = default;

  std::shared_ptr<Client> client_;
  std::string name_;
  std::shared_ptr<const readconcern::ReadConcern> readConcern_;
  std::shared_ptr<const writeconcern::WriteConcern> writeConcern_;
  std::shared_ptr<const readpref::ReadPref> readPreference_;
  std::shared_ptr<const description::ServerSelector> readSelector_;
  std::shared_ptr<const description::ServerSelector> writeSelector_;
  std::shared_ptr<const options::BSONOptions> bsonOpts_;
  std::shared_ptr<const bson::Registry> registry_;
};

// Each setting from the folded options when set, else the client's.
Database newDatabase(std::shared_ptr<Client> client, std::string name,
                     const Database::Builders& opts = {});

}  // namespace quarro
