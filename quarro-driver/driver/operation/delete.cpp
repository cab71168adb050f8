/*
 * Deletes documents by sending a list of statements and adding up the counts that come back.
 * Execute passes the statements to the engine as a Batches object, while command() writes the
 * elements around them. Each reply handled goes through buildDeleteResult(), which accumulates
 * into result_.
 */
#include "quarro-driver/driver/operation/delete.h"

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/value.h"
#include "quarro-driver/driver/batches.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/operation.h"

namespace quarro::operation {

namespace bc = quarro::bsoncore;

base::Error buildDeleteResult(std::span<const uint8_t> reply, DeleteResult& out) {
  return WalkReply(reply, [&](std::string_view key, const bc::Value& v) -> base::Error {
    if (key != "n") return nullptr;
    int64_t n = 0;
    if (base::Error err = ReadInt64Field(key, v, n)) return err;
    // Adds instead of assigning: replies with n: 3 and then n: 2 leave N at 5. Reading into a
    // local first keeps the sum intact if the value is mistyped.
    out.N += n;
    return nullptr;
  });
}

Delete& Delete::Deletes(std::vector<std::vector<uint8_t>> deletes) {
  deletes_ = std::move(deletes);
  return *this;
}
Delete& Delete::Ordered(bool ordered) {
  ordered_ = ordered;
  return *this;
}
Delete& Delete::Hint(bool hint) {
  hint_ = hint;
  return *this;
}
Delete& Delete::Let(std::vector<uint8_t> doc) {
  let_ = std::move(doc);
  return *this;
}

base::Error Delete::command(std::vector<uint8_t>& dst,
                            const description::SelectedServer& server) const {
  bc::AppendStringElement(dst, "delete", collection_);
  AppendOptionalValue(dst, "comment", comment_);
  AppendOptionalBool(dst, "ordered", ordered_);
  // The flag only triggers the check and is not written to dst; the hints themselves travel inside
  // the statements.
  if (hint_.value_or(false)) {
    if (base::Error err = CheckHint(server, common_.writeConcern.get(), 5)) return err;
  }
  AppendOptionalDocument(dst, "let", let_);
  AppendRawData(dst, raw_data_, server);
  return nullptr;
}

base::Error Delete::Execute(const base::Context& ctx) {
  static const driver::Operation& kConstant = *new driver::Operation([] {
    driver::Operation o;
    o.Type = driver::Type::Write;
    o.Name = "delete";
    o.SendAfterClusterTime = true;
    return o;
  }());
  auto batches = std::make_shared<driver::Batches>();
  batches->Identifier = "deletes";
  // Copied, not moved, so the builder still has its statements for another Execute.
  batches->Documents = deletes_;
  // The engine gets the flag here, and the server gets it from command().
  batches->Ordered = ordered_;
  return ExecuteBuilder(
      ctx, "Delete", kConstant, common_,
      [this](std::vector<uint8_t>& dst, const description::SelectedServer& server) {
        return command(dst, server);
      },
      [this](const base::Context&, std::span<const uint8_t> reply, const driver::ResponseInfo&) {
        return buildDeleteResult(reply, result_);
      },
      std::move(batches));
}

}  // namespace quarro::operation
