/*
 * Tells a router from any other server by its reply to hello on admin. The command runs inside the
 * retry loop, which hands back the raw reply bytes; these are decoded only after the loop has
 * ended, so a malformed reply is reported at once and never costs another attempt. A reply without
 * msg is an ordinary answer, not an error, and makes the result false.
 */
#include "verifier/sharding/sharding.h"

#include <cstdint>
#include <vector>

#include "base/format.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/cursor.h"
#include "quarro-driver/quarro/database.h"
#include "shared/labelederror/builder.h"
#include "verifier/retryer/retryer.h"

namespace verifier::sharding {
namespace {

namespace bc = quarro::bsoncore;
namespace labelederror = shared::labelederror;

// The hello reply's msg: absent on anything but a router.
base::Result<std::string> DecodeMsg(const std::vector<uint8_t>& reply) {
  const bc::Document doc(reply);
  // Validation comes first, so the lookup walks only well-formed bytes.
  if (base::Error err = doc.Validate()) return base::Unexpected(err);
  const bc::Value msg = doc.Lookup("msg");
  // A default type stands for an absent field. Absent and null end up the same, so a replica set
  // member gives false here, while a msg of another type, say an int, is an error.
  if (msg.type == bc::Type{} || msg.type == bc::TypeNull) return std::string();
  auto text = msg.StringValueOK();
  if (!text) {
    return base::Unexpected(base::Errorf("field msg is a %s, not a string", bc::String(msg.type)));
  }
  return *std::move(text);
}

}  // namespace

base::Result<bool> IsClusterSharded(const vcontext::Context& ctx, shared::logger::Logger logger,
                                    quarro::Client& client, const vsettings::Settings& settings) {
  const quarro::bson::D hello{{"hello", int32_t{1}}};
  auto reply = retryer::New(std::move(logger), settings)
                   .RunWithValue<std::vector<uint8_t>>(
                       ctx, "running hello command",
                       [&](const vcontext::Context& actx,
                           retryer::State&) -> base::Result<std::vector<uint8_t>> {
                         auto [raw, err] =
                             client.Database("admin")
                                 .RunCommand(actx, base::reflect::Value::OfConst(hello))
                                 .Raw();
                         if (err) {
                           // Labelled inside the attempt, so the label sits in the error chain
                           // under the wrap added after the loop.
                           return base::Unexpected(
                               labelederror::NewBuilder("failed to run the hello command")
                                   .WithWrappedError(err)
                                   .WithLabels(labelederror::kFailedDBOperationError)
                                   .Build()
                                   .ToError());
                         }
                         // raw is a structured binding, which return does not move by itself.
                         return std::move(raw);
                       });
  if (!reply) return base::Unexpected(base::Wrap(reply.error(), "error running hello command"));
  auto msg = DecodeMsg(*reply);
  if (!msg) return base::Unexpected(base::Wrap(msg.error(), "error decoding hello response"));
  return *msg == "isdbgrid";
}

}  // namespace verifier::sharding
