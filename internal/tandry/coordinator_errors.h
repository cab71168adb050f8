// The coordinator's own error kinds that the REST layer names in its answers: a start request
// that names an unknown cluster identifier, and a connected user who lacks a privilege the sync
// cannot do without. Immutable values; share freely.

#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/webserver/api/web_api_error.h"

namespace tandry {

// "the identifier '<id>' must be <v>" for one expected value, "... must be one of <a> or <b>"
// for several. Not fatal.
class InvalidInputError final : public webserver::api::WebAPIError {
 public:
  InvalidInputError(std::string identifier, std::vector<std::string> expected)
      : Identifier(std::move(identifier)), ExpectedValues(std::move(expected)) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "tandry.InvalidInputError"; }
  bool Fatal() const override { return false; }

  const std::string Identifier;
  const std::vector<std::string> ExpectedValues;
};

// The user's roles lack a privilege the sync needs; the process ends after reporting it.
class MissingPrivilegesError final : public webserver::api::WebAPIError {
 public:
  explicit MissingPrivilegesError(std::string msg) : ErrMsg(std::move(msg)) {}
  std::string Message() const override { return ErrMsg; }
  std::string_view TypeName() const override { return "tandry.MissingPrivilegesError"; }
  bool Fatal() const override { return true; }

  const std::string ErrMsg;
};

}  // namespace tandry
