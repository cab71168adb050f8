// SetUserWriteBlockMode: switches a cluster's user write blocking on or off with the server's
// cluster-wide command. Setting the mode a cluster already has is harmless, so a caller may repeat
// the call after a crash (the restart road re-asserts the destination's block). Stateless; call
// from any thread.
//
//   LabeledError err = writeblocking::SetUserWriteBlockMode(ctx, dst, true,
//   retry::New<>(settings));

#pragma once

#include <memory>

#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::dbtypes {
class UnsafeClient;
}  // namespace tandry::util::dbtypes

namespace tandry::writeblocking {

// {setUserWriteBlockMode: 1, global: block} on admin in a transient-only run. Unauthorized (13)
// gives a MissingPrivilegesError naming the client's side; any other failure is wrapped
// "setUserWriteBlockMode failed". After allowing writes on the destination the failpoint
// "DisableDestinationWriteBlocking" fires and its error is returned.
[[nodiscard]] shared::labelederror::LabeledError SetUserWriteBlockMode(
    const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client,
    bool block, const retry::Retryer<>& retryer);

}  // namespace tandry::writeblocking
