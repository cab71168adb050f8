// The start request's own refusals that the start road and the election raise: a start while the
// coordinator object is still initializing, and an instance without --id that meets another
// coordinator's global state. Immutable values; share freely.

#pragma once

#include <string>

#include <optional>

#include "internal/webserver/api/api.h"
#include "internal/webserver/api/web_api_error.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry {

// Not fatal: the operator waits for initialization and asks again.
class StartWhileInitializingError final : public webserver::api::WebAPIError {
 public:
  std::string Message() const override {
    return "Tandry is still initializing and is not ready to start. Please wait for "
           "initialization to complete. You can check the /progress endpoint - tandry will be in "
           "the IDLE state when ready to start.";
  }
  std::string_view TypeName() const override { return "tandry.StartWhileInitializingError"; }
  bool Fatal() const override { return false; }
};

// "found existing global state document by a coordinator but this tandry is not started as part
// of a multi-tandry setup", labelled invalidMetadataStateError. One shared value.
const shared::labelederror::LabeledError& ErrGlobalStateHasUnexpectedCoordinator();

}  // namespace tandry

namespace tandry {

// The verification mode a start persists: "disabled" without verification, "startAtCEA" when it
// starts at change event application, "v1" otherwise.
std::string getModeFromVerificationStartOptions(
    const std::optional<webserver::api::VerificationOptions>& options);

}  // namespace tandry
