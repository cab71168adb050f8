/*
 * Builds the insert and update commands, hands them to the engine and adds up the replies. Execute
 * moves the caller's documents into a shared Batches object and passes two callbacks to
 * operation::ExecuteBuilder: one writes the command elements for the selected server, the other
 * folds a reply into `result`. Both callbacks capture `this`, so the builder must stay in place
 * until Execute returns. The documents are gone afterwards and `result` is not reset, so a builder
 * serves for one run.
 */
#include "quarro-driver/quarro/write_ops.h"

#include "base/format.h"
#include "base/reflect/describe.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/value.h"
#include "quarro-driver/driver/batches.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/description/server.h"
#include "quarro-driver/driver/operation.h"

namespace quarro {

// An upserted entry of a reply: {index: <int>, _id: <any>}.
TANDRY_RECORD(upsert, "quarro.upsert", TANDRY_FIELD(Index, "bson:\"index\""),
              TANDRY_FIELD(ID, "bson:\"_id\""));

namespace {

namespace bc = bsoncore;

// The additional command elements: the document's elements without its length and terminator.
base::Error appendAdditional(std::vector<uint8_t>& dst, const std::shared_ptr<const bson::D>& add) {
  if (!add || add->empty()) return nullptr;
  auto doc = bson::Marshal(*add);
  if (!doc) return doc.error();
  // BSON frames its elements with a 4-byte length in front and one zero byte behind, so an empty
  // document has 5 bytes and nothing to copy. For {"x": 1} with an int32 the document has 12
  // bytes, and the 7 in the middle are appended.
  if (doc->size() > 5) dst.insert(dst.end(), doc->begin() + 4, doc->end() - 1);
  return nullptr;
}

// bypassDocumentValidation goes only to a server whose range is known and includes 4; elsewhere
// it is left out without an error.
void appendBypass(std::vector<uint8_t>& dst, std::optional<bool> bypass,
                  const description::SelectedServer& server) {
  // An unset option sends nothing, whereas an explicit false is sent as false.
  if (bypass && operation::IncludesWireVersion(server.WireVersion, 4)) {
    bc::AppendBooleanElement(dst, "bypassDocumentValidation", *bypass);
  }
}

driver::Operation writeConstant(const char* name) {
  driver::Operation o;
  o.Type = driver::Type::Write;
  o.Name = name;
  o.SendAfterClusterTime = true;
  return o;
}

}  // namespace

base::Result<int64_t> buildInsertResult(std::span<const uint8_t> reply) {
  int64_t n = 0;
  base::Error err =
      operation::WalkReply(reply, [&](std::string_view key, const bc::Value& v) -> base::Error {
        // Other elements, such as `ok`, are passed over by returning null, which lets the walk go
        // on. A reply without `n` therefore counts as 0.
        if (key != "n") return nullptr;
        return operation::ReadInt64Field(key, v, n);
      });
  if (err) return base::Unexpected(err);
  return n;
}

// Each value goes straight into `out` as the walk meets it, so the element order of the reply
// decides what is already there when a later element fails.
base::Error buildUpdateResult(std::span<const uint8_t> reply, updateResult& out) {
  return operation::WalkReply(reply, [&](std::string_view key, const bc::Value& v) -> base::Error {
    if (key == "n") return operation::ReadInt64Field(key, v, out.N);
    if (key == "nModified") return operation::ReadInt64Field(key, v, out.NModified);
    if (key != "upserted") return nullptr;
    auto arr = v.ArrayOK();
    if (!arr) return operation::ResponseFieldTypeError(key, "array", v.type);
    auto values = arr->Values();
    if (!values) return values.error();
    for (const bc::Value& entry : *values) {
      auto doc = entry.DocumentOK();
      if (!doc) {
        return base::Errorf("upserted value is type document, but received BSON type %s",
                            std::string(bc::String(entry.type)));
      }
      // A fresh record for each entry keeps values from leaking between entries. It is appended
      // only after decoding succeeds, so a bad entry is left out while the earlier ones stay.
      upsert u;
      if (base::Error err = bson::Unmarshal(doc->bytes(), base::reflect::Value::Of(u))) return err;
      out.Upserted.push_back(std::move(u));
    }
    return nullptr;
  });
}

base::Error insertOp::command(std::vector<uint8_t>& dst,
                              const description::SelectedServer& server) const {
  bc::AppendStringElement(dst, "insert", collection);
  appendBypass(dst, bypassDocumentValidation, server);
  operation::AppendOptionalValue(dst, "comment", comment);
  operation::AppendOptionalBool(dst, "ordered", ordered);
  operation::AppendRawData(dst, rawData, server);
  return appendAdditional(dst, additionalCmd);
}

base::Error insertOp::processResponse(std::span<const uint8_t> reply, const driver::ResponseInfo&) {
  auto n = buildInsertResult(reply);
  if (!n) return n.error();
  // Added only after the reply was read without error, so a failed batch leaves the sum of the
  // earlier ones unchanged.
  result.N += *n;
  return nullptr;
}

base::Error insertOp::Execute(const base::Context& ctx) {
  // Built once, on the first call, and never deleted, so no destructor runs on it at program exit.
  static const driver::Operation& kConstant = *new driver::Operation(writeConstant("insert"));
  auto batches = std::make_shared<driver::Batches>();
  batches->Identifier = "documents";
  // Only the views move. The bytes belong to the caller or to `storage` and must live until the
  // engine is done.
  batches->Views = std::move(documents);
  batches->Ordered = ordered;
  // A moved-from vector has no guaranteed content; clearing it makes it certainly empty.
  documents.clear();
  return operation::ExecuteBuilder(
      ctx, "Insert", kConstant, common,
      [this](std::vector<uint8_t>& dst, const description::SelectedServer& server) {
        return command(dst, server);
      },
      [this](const base::Context&, std::span<const uint8_t> reply,
             const driver::ResponseInfo& info) { return processResponse(reply, info); },
      std::move(batches));
}

base::Error updateOp::command(std::vector<uint8_t>& dst,
                              const description::SelectedServer& server) const {
  bc::AppendStringElement(dst, "update", collection);
  appendBypass(dst, bypassDocumentValidation, server);
  operation::AppendOptionalValue(dst, "comment", comment);
  operation::AppendOptionalBool(dst, "ordered", ordered);
  // Unset and false both skip the gate. The gate adds no element, because the hints themselves sit
  // in the statements.
  if (hint.value_or(false)) {
    if (base::Error err = operation::CheckHint(server, common.writeConcern.get(), 5)) return err;
  }
  if (arrayFilters.value_or(false)) {
    if (base::Error err = operation::CheckWireGate(server, "arrayFilters", 6)) return err;
  }
  operation::AppendOptionalDocument(dst, "let", let);
  operation::AppendRawData(dst, rawData, server);
  return appendAdditional(dst, additionalCmd);
}

base::Error updateOp::processResponse(std::span<const uint8_t> reply,
                                      const driver::ResponseInfo& info) {
  updateResult batch;
  base::Error err = buildUpdateResult(reply, batch);
  // The batch is merged before `err` is returned, so what was read ahead of a failure still
  // counts, unlike in insertOp.
  result.N += batch.N;
  result.NModified += batch.NModified;
  for (upsert& u : batch.Upserted) {
    // The server numbers statements from 0 within each command. In a batch that starts at
    // statement 1000, index 2 becomes 1002.
    if (info.CurrentIndex > 0) u.Index += info.CurrentIndex;
    result.Upserted.push_back(std::move(u));
  }
  return err;
}

base::Error updateOp::Execute(const base::Context& ctx) {
  static const driver::Operation& kConstant = *new driver::Operation(writeConstant("update"));
  auto batches = std::make_shared<driver::Batches>();
  batches->Identifier = "updates";
  // Here the batch takes over the statement bytes themselves, where the insert passes views.
  batches->Documents = std::move(updates);
  batches->Ordered = ordered;
  updates.clear();
  return operation::ExecuteBuilder(
      ctx, "update", kConstant, common,
      [this](std::vector<uint8_t>& dst, const description::SelectedServer& server) {
        return command(dst, server);
      },
      [this](const base::Context&, std::span<const uint8_t> reply,
             const driver::ResponseInfo& info) { return processResponse(reply, info); },
      std::move(batches));
}

}  // namespace quarro
