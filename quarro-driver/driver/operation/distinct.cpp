/*
 * Builds the distinct command from values gathered by chained setters and keeps what the server
 * answers. Execute passes ExecuteBuilder two callbacks: one encodes the body through command once
 * a server is selected, the other parses the reply into result_. Both read the builder's own
 * fields, so the setters must run before Execute, and Result holds an answer only after it.
 */
#include "quarro-driver/driver/operation/distinct.h"

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/value.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/operation.h"

namespace quarro::operation {

namespace bc = quarro::bsoncore;

base::Error buildDistinctResult(std::span<const uint8_t> reply, DistinctResult& out) {
  return WalkReply(reply, [&](std::string_view key, const bc::Value& v) -> base::Error {
    // The bytes are copied into a buffer the result owns, so Values does not depend on the memory
    // behind reply.
    if (key == "values") out.Values = driver::RawValue{v.type, {v.data.begin(), v.data.end()}};
    return nullptr;
  });
}

Distinct& Distinct::Collation(std::vector<uint8_t> doc) {
  collation_ = std::move(doc);
  return *this;
}
Distinct& Distinct::Hint(driver::RawValue hint) {
  hint_ = std::move(hint);
  return *this;
}
Distinct& Distinct::Key(std::string key) {
  key_ = std::move(key);
  return *this;
}
Distinct& Distinct::Query(std::vector<uint8_t> doc) {
  query_ = std::move(doc);
  return *this;
}

base::Error Distinct::command(std::vector<uint8_t>& dst,
                              const description::SelectedServer& server) const {
  bc::AppendStringElement(dst, "distinct", collection_);
  if (!collation_.empty()) {
    // The gate is consulted only when a collation is set, and before anything of it is appended,
    // so a refusal leaves no collation element in dst.
    if (base::Error err = CheckWireGate(server, "collation", 5)) return err;
    bc::AppendDocumentElement(dst, "collation", collation_);
  }
  AppendOptionalValue(dst, "comment", comment_);
  AppendOptionalValue(dst, "hint", hint_);
  AppendOptionalString(dst, "key", key_);
  AppendOptionalDocument(dst, "query", query_);
  AppendRawData(dst, raw_data_, server);
  return nullptr;
}

base::Error Distinct::Execute(const base::Context& ctx) {
  // Built on the first call and never destroyed, so no teardown order at exit can invalidate it.
  static const driver::Operation& kConstant = *new driver::Operation([] {
    driver::Operation o;
    o.Type = driver::Type::Read;
    o.Name = "distinct";
    return o;
  }());
  return ExecuteBuilder(
      ctx, "Distinct", kConstant, common_,
      [this](std::vector<uint8_t>& dst, const description::SelectedServer& server) {
        return command(dst, server);
      },
      [this](const base::Context&, std::span<const uint8_t> reply, const driver::ResponseInfo&) {
        // Starts from an empty result, so a reused builder whose new reply lacks "values" reports
        // type 0 and not the earlier answer.
        result_ = DistinctResult{};
        return buildDistinctResult(reply, result_);
      });
}

}  // namespace quarro::operation
