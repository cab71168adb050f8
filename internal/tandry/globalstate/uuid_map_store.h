// UUIDMapStore: the destination operations on the metadata collection `uuidMap` that the UUID
// map's persistence needs, and nothing more, so the map does not depend on how the destination
// is reached. QuarroUUIDMapStore runs them on a client of the client library; each call sends one
// command, takes the operation context (whose session, when it carries one, the command runs in)
// and returns the failure as a labeled error. Retries are the caller's business.
//
// Thread safety: the calls may run from any number of threads at once.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/tandry/constants/constants.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"

namespace quarro {
class Client;
}

namespace tandry::globalstate {

// The metadata database and the collection the map is persisted in.
using constants::kMetadataDBName;
inline constexpr std::string_view kUUIDMapCollName = "uuidMap";

class UUIDMapStore {
 public:
  using LabeledError = shared::labelederror::LabeledError;
  using Document = std::vector<uint8_t>;
  // Called with each document read; an error stops the read and is returned.
  using DocumentFn = std::function<base::Error(std::span<const uint8_t>)>;

  virtual ~UUIDMapStore() = default;

  // Inserts one document; a duplicate `_id` fails with the server's duplicate-key error.
  virtual LabeledError InsertOne(const tdcontext::C& ctx, const Document& doc) const = 0;
  // Inserts the documents, in order, with one ordered insert command.
  virtual LabeledError InsertManyOrdered(const tdcontext::C& ctx,
                                         const std::vector<Document>& docs) const = 0;
  // Replaces the document whose `_id` is id, upsert off; the number of documents matched.
  virtual std::pair<int64_t, LabeledError> ReplaceOne(const tdcontext::C& ctx,
                                                      const quarrogo::uuid::UUID& id,
                                                      const Document& doc) const = 0;
  // Deletes at most the one document whose `_id` is id; the number deleted.
  virtual std::pair<int64_t, LabeledError> DeleteOne(const tdcontext::C& ctx,
                                                     const quarrogo::uuid::UUID& id) const = 0;
  // Deletes every document.
  virtual LabeledError DeleteMany(const tdcontext::C& ctx) const = 0;
  // The document whose `_id` is id, read with the destination's defaults; none when there is
  // none.
  virtual std::pair<std::optional<Document>, LabeledError> FindOne(
      const tdcontext::C& ctx, const quarrogo::uuid::UUID& id) const = 0;
  // Every document matching filter (a document; empty: all), read with read concern
  // "linearizable" on the primary, handed to fn in the order read. The cursor is closed on
  // every way out.
  virtual LabeledError FindLinearizable(const tdcontext::C& ctx, const Document& filter,
                                        const DocumentFn& fn) const = 0;
  // Creates the collection without options.
  virtual LabeledError CreateCollection(const tdcontext::C& ctx) const = 0;
};

// The store over a client of the destination.
class QuarroUUIDMapStore final : public UUIDMapStore {
 public:
  // REQUIRES: client is not null; it is shared with the caller.
  explicit QuarroUUIDMapStore(std::shared_ptr<quarro::Client> client);

  LabeledError InsertOne(const tdcontext::C& ctx, const Document& doc) const override;
  LabeledError InsertManyOrdered(const tdcontext::C& ctx,
                                 const std::vector<Document>& docs) const override;
  std::pair<int64_t, LabeledError> ReplaceOne(const tdcontext::C& ctx,
                                              const quarrogo::uuid::UUID& id,
                                              const Document& doc) const override;
  std::pair<int64_t, LabeledError> DeleteOne(const tdcontext::C& ctx,
                                             const quarrogo::uuid::UUID& id) const override;
  LabeledError DeleteMany(const tdcontext::C& ctx) const override;
  std::pair<std::optional<Document>, LabeledError> FindOne(
      const tdcontext::C& ctx, const quarrogo::uuid::UUID& id) const override;
  LabeledError FindLinearizable(const tdcontext::C& ctx, const Document& filter,
                                const DocumentFn& fn) const override;
  LabeledError CreateCollection(const tdcontext::C& ctx) const override;

 private:
  std::shared_ptr<quarro::Client> client_;
};

}  // namespace tandry::globalstate
