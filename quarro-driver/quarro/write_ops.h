// insertOp and updateOp: the builders of the insert and update commands. Their documents and
// statements travel as one document sequence ("documents", "updates") that the engine splits
// into as many commands as the server's count and size limits need; the response functions add
// up the counts of every batch. They have no constructor or setters: the collection write calls
// and the collection bulk write fill the fields, call Execute once and read `result`. Not part of
// the public interface.
//
//   insertOp op;
//   op.documents = views;                  // of documents that outlive Execute
//   op.collection = "c";
//   op.common.database = "db";
//   op.common.deployment = client.deployment();
//   base::Error err = op.Execute(ctx);     // then op.result.N
//
// A builder belongs to the one call that filled it.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quarro-driver/bson/value.h"
#include "quarro-driver/driver/batch_cursor.h"
#include "quarro-driver/driver/operation/frame.h"

namespace quarro::bson {
class D;
}
namespace quarro::description {
struct SelectedServer;
}

namespace quarro {

struct insertResult {
  int64_t N = 0;  // summed over the batches
};

// One upserted statement: its position in the whole statement list and the new document's _id.
struct upsert {
  int64_t Index = 0;
  bson::Value ID;
};

struct updateResult {
  int64_t N = 0;                 // matched, upserts included
  int64_t NModified = 0;         // changed
  std::vector<upsert> Upserted;  // in reply order, batches appended in order
};

class insertOp {
 public:
  std::optional<bool> bypassDocumentValidation;  // sent only to servers known to take wire 4
  driver::RawValue comment;
  // The documents to insert, in order, each with its _id: views of bytes that live until
  // Execute returns (the caller's own documents, or buffers in `storage`).
  std::vector<std::span<const uint8_t>> documents;
  std::vector<std::vector<uint8_t>> storage;
  std::optional<bool> ordered;  // unset counts as ordered for the engine
  std::string collection;
  // The execution fields: session, clock, monitor, crypt, database, deployment (required),
  // selector, writeConcern, retry, maxAdaptiveRetries, enableOverloadRetargeting, serverAPI,
  // timeout, logger, authenticator.
  operation::Common common;
  insertResult result;
  std::optional<bool> rawData;
  std::shared_ptr<const bson::D> additionalCmd;  // appended after every other element

  // "the Insert operation must have a Deployment set before Execute can be called" without a
  // deployment; otherwise the engine's error unchanged.
  [[nodiscard]] base::Error Execute(const base::Context& ctx);
  // insert, bypassDocumentValidation, comment, ordered, rawData, the additional elements.
  [[nodiscard]] base::Error command(std::vector<uint8_t>& dst,
                                    const description::SelectedServer& server) const;
  [[nodiscard]] base::Error processResponse(std::span<const uint8_t> reply,
                                            const driver::ResponseInfo& info);
};

class updateOp {
 public:
  std::optional<bool> bypassDocumentValidation;
  driver::RawValue comment;
  std::optional<bool> ordered;
  std::vector<std::vector<uint8_t>> updates;  // statements of updateDoc; Execute consumes them
  std::string collection;
  operation::Common common;          // as for insertOp
  std::optional<bool> hint;          // true: some statement carries a hint (wire 5, acknowledged)
  std::optional<bool> arrayFilters;  // true: some statement carries array filters (wire 6)
  updateResult result;
  std::vector<uint8_t> let;  // empty: none
  std::optional<bool> rawData;
  std::shared_ptr<const bson::D> additionalCmd;

  // "the update operation must have a Deployment set before Execute can be called" without a
  // deployment; otherwise the engine's error unchanged.
  [[nodiscard]] base::Error Execute(const base::Context& ctx);
  // update, bypassDocumentValidation, comment, ordered, the hint and array-filter gates, let,
  // rawData, the additional elements.
  [[nodiscard]] base::Error command(std::vector<uint8_t>& dst,
                                    const description::SelectedServer& server) const;
  // Adds n and nModified; the upserted indexes are raised by the batch's CurrentIndex.
  [[nodiscard]] base::Error processResponse(std::span<const uint8_t> reply,
                                            const driver::ResponseInfo& info);
};

// The reply's n (int32, int64 or a double truncated); 0 with the error otherwise.
[[nodiscard]] base::Result<int64_t> buildInsertResult(std::span<const uint8_t> reply);
// n, nModified and upserted, stopping at the first error; what was read before it is kept in out.
[[nodiscard]] base::Error buildUpdateResult(std::span<const uint8_t> reply, updateResult& out);

}  // namespace quarro
