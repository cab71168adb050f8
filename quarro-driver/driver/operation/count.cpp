/*
 * Counts documents by sending a count command and reducing its reply to one int64. Execute hands
 * ExecuteBuilder two callbacks: command() writes the request for the selected server, and
 * buildCountResult() walks the reply into result_, which the caller reads afterwards. Both reply
 * forms end in the same integer reader, so they share one conversion and one type error.
 */
#include "quarro-driver/driver/operation/count.h"

#include "base/format.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/value.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/operation.h"

namespace quarro::operation {

namespace bc = quarro::bsoncore;

namespace {

// A bad value is reported as field "n" even when it sat inside a cursor. The out parameter is
// assigned only after the conversion succeeds.
base::Error readInt64Count(const bc::Value& v, int64_t& out) {
  auto n = v.AsInt64OK();
  if (!n) return ResponseFieldTypeError("n", "int64", v.type);
  out = *n;
  return nullptr;
}

// The count in cursor form: {firstBatch: [{n: <count>}], ...}. Anything that cannot be read as
// such is an error rather than a count of zero; only an empty first batch means nothing matched.
base::Error readCursorCount(const bc::Value& cursor, int64_t& out) {
  auto doc = cursor.DocumentOK();
  if (!doc) return ResponseFieldTypeError("cursor", "document", cursor.type);
  auto batch = doc->LookupErr("firstBatch");
  if (!batch) return batch.error();
  auto arr = batch->ArrayOK();
  if (!arr) return ResponseFieldTypeError("firstBatch", "array", batch->type);
  auto values = arr->Values();
  if (!values) return base::Errorf("malformed count cursor: %w", values.error());
  // This has to come before the [0] below, since an empty batch has no element to read.
  if (values->empty()) {
    out = 0;
    return nullptr;
  }
  auto first = (*values)[0].DocumentOK();
  if (!first) return ResponseFieldTypeError("firstBatch.0", "document", (*values)[0].type);
  // Checked ahead of the lookup so that corrupt bytes are reported as malformed and not as a
  // missing "n".
  if (base::Error err = first->Validate()) {
    return base::Errorf("malformed count document: %w", err);
  }
  auto n = first->LookupErr("n");
  if (!n) return base::Errorf("count document has no 'n' field: %w", n.error());
  return readInt64Count(*n, out);
}

}  // namespace

base::Error buildCountResult(std::span<const uint8_t> reply, CountResult& out) {
  // Other keys return null, which lets the walk go on. Both {n: 5, ok: 1} and {cursor:
  // {firstBatch: [{n: 5}]}, ok: 1} give 5.
  return WalkReply(reply, [&](std::string_view key, const bc::Value& v) -> base::Error {
    if (key == "n") return readInt64Count(v, out.N);
    if (key == "cursor") return readCursorCount(v, out.N);
    return nullptr;
  });
}

Count& Count::Query(std::vector<uint8_t> doc) {
  query_ = std::move(doc);
  return *this;
}

base::Error Count::command(std::vector<uint8_t>& dst,
                           const description::SelectedServer& server) const {
  bc::AppendStringElement(dst, "count", collection_);
  AppendOptionalDocument(dst, "query", query_);
  AppendOptionalValue(dst, "comment", comment_);
  AppendRawData(dst, raw_data_, server);
  return nullptr;
}

base::Error Count::Execute(const base::Context& ctx) {
  // Built on the first call and never deleted, so no destructor runs at exit while another thread
  // may still use it.
  static const driver::Operation& kConstant = *new driver::Operation([] {
    driver::Operation o;
    o.Type = driver::Type::Read;
    o.Name = "count";
    return o;
  }());
  base::Error err = ExecuteBuilder(
      ctx, "Count", kConstant, common_,
      [this](std::vector<uint8_t>& dst, const description::SelectedServer& server) {
        return command(dst, server);
      },
      [this](const base::Context&, std::span<const uint8_t> reply, const driver::ResponseInfo&) {
        // Cleared first so that a reused builder does not keep the count of its previous reply.
        result_ = CountResult{};
        return buildCountResult(reply, result_);
      });
  // A collection that does not exist holds no documents.
  if (const auto* server_err = base::As<driver::Error>(err); server_err && server_err->code == 26) {
    return nullptr;
  }
  return err;
}

}  // namespace quarro::operation
