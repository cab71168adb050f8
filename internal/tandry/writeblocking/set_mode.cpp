/*
 * Sends the write-block command through the caller's retryer and sorts the outcome into a typed
 * privilege error, a wrapped error or success. The command and the side's name are built once
 * before the run, so a repeated attempt sends the same document. The debug entry and the
 * destination's failpoint come only after the command has succeeded.
 */
#include "internal/tandry/writeblocking/set_mode.h"

#include "base/format.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/single_result.h"
#include "internal/tandry/writeblocking/missing_privileges_error.h"
#include "quarro-driver/bson/document.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/labelederror/builder.h"

namespace tandry::writeblocking {

namespace lbl = shared::labelederror;
namespace qx = quarrogo::quarroext;

lbl::LabeledError SetUserWriteBlockMode(
    const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client,
    bool block, const retry::Retryer<>& retryer) {
  const quarro::bson::D cmd{{"setUserWriteBlockMode", int32_t{1}}, {"global", block}};
  const std::string side = client->ClientType().String();
  lbl::LabeledError err = retryer.WithClientTypeLogField(client->ClientType())
                              .WithDatabaseLogField("admin")
                              .RunForTransientErrorsOnly(
                                  ctx, base::Sprintf("Setting user write block mode to %t.", block),
                                  [&](const tdcontext::C& c, retry::State&) {
                                    return client->UnsafeDatabase("admin")
                                        ->RunCommandWithoutCollectionUUID(c, cmd)
                                        .Err();
                                  });
  if (err) {
    // Tested before the general wrap, so that lack of privileges reaches the caller as its own
    // error type, which base::As can find. The side fills both gaps in the text: the cluster and
    // the URI to change.
    if (qx::ErrorHasCode(err, qx::Unauthorized)) {
      return lbl::NewFromError(base::MakeError<MissingPrivilegesError>(base::Sprintf(
          "missing privileges to enable user write blocking on %s, please run tandry with a %s URI "
          "that includes a role that is authorized with the setUserWriteBlockMode and "
          "bypassWriteBlockingMode ActionTypes.",
          side, side)));
    }
    return lbl::Wrap(err, "setUserWriteBlockMode failed");
  }
  ctx.GetLogger()
      .Debug()
      .Str("clientType", side)
      .Msg(base::Sprintf("Successfully set user write block mode to %t.", block));
  // The command has already succeeded here, so an error from the failpoint leaves the destination
  // accepting writes.
  if (!block && client->ClientType() == quarrogo::clienttype::Destination) {
    if (base::Error fp = ctx.TriggerFailpoint("DisableDestinationWriteBlocking")) {
      return lbl::NewFromError(fp);
    }
  }
  return nullptr;
}

}  // namespace tandry::writeblocking
