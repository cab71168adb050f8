/*
 * Sends a drop command for one collection and reads back its namespace and former index count.
 * Execute gives ExecuteBuilder an encoder and a reply parser, and the parser fills result_ for
 * Result to return. Neither reply field is required: one that is absent keeps its default.
 */
#include "quarro-driver/driver/operation/drop_collection.h"

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/value.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/operation.h"

namespace quarro::operation {

namespace bc = quarro::bsoncore;

base::Error buildDropCollectionResult(std::span<const uint8_t> reply, DropCollectionResult& out) {
  return WalkReply(reply, [&](std::string_view key, const bc::Value& v) -> base::Error {
    if (key == "ns") return ReadStringField(key, v, out.Ns);
    if (key == "nIndexesWas") {
      auto n = v.AsInt32OK();
      // A value that does not convert ends the parse with an error and leaves NIndexesWas as it
      // was; an "ns" read before it stays in out.
      if (!n) return ResponseFieldTypeError(key, "int32", v.type);
      out.NIndexesWas = *n;
    }
    return nullptr;
  });
}

base::Error DropCollection::command(std::vector<uint8_t>& dst,
                                    const description::SelectedServer&) const {
  bc::AppendStringElement(dst, "drop", collection_);
  return nullptr;
}

base::Error DropCollection::Execute(const base::Context& ctx) {
  static const driver::Operation& kConstant = *new driver::Operation([] {
    driver::Operation o;
    o.Name = "drop";
    o.SendAfterClusterTime = true;
    return o;
  }());
  return ExecuteBuilder(
      ctx, "DropCollection", kConstant, common_,
      [this](std::vector<uint8_t>& dst, const description::SelectedServer& server) {
        return command(dst, server);
      },
      [this](const base::Context&, std::span<const uint8_t> reply, const driver::ResponseInfo&) {
        // Clears the previous run's values, which a reply without these fields would otherwise
        // leave in place.
        result_ = DropCollectionResult{};
        return buildDropCollectionResult(reply, result_);
      });
}

}  // namespace quarro::operation
