// The error kinds with which a reverse refuses a request whose preconditions do not hold. The REST
// layer answers each by name; none is fatal, and a refused request changes nothing. Immutable
// values; share freely.

#pragma once

#include <string>
#include <utility>

#include "internal/webserver/api/web_api_error.h"

namespace tandry {

// The instance is not in the phase the operation starts from; the text it carries.
class InvalidPhaseChangeError final : public webserver::api::WebAPIError {
 public:
  explicit InvalidPhaseChangeError(std::string message) : Msg(std::move(message)) {}
  std::string Message() const override { return Msg; }
  std::string_view TypeName() const override { return "tandry.InvalidPhaseChangeError"; }
  bool Fatal() const override { return false; }

  const std::string Msg;
};

// The sync was started without "reversible".
class ReverseNotEnabledError final : public webserver::api::WebAPIError {
 public:
  std::string Message() const override {
    return "reversing is only allowed if tandry was started with 'reversible': true";
  }
  std::string_view TypeName() const override { return "tandry.ReverseNotEnabledError"; }
  bool Fatal() const override { return false; }
};

}  // namespace tandry
