// MissingPrivilegesError: the connected user's roles lack a privilege the sync cannot do without.
// The REST layer answers it by name and the process ends after the answer. An immutable value;
// share freely.

#pragma once

#include <string>
#include <utility>

#include "internal/webserver/api/web_api_error.h"

namespace tandry::writeblocking {

class MissingPrivilegesError final : public webserver::api::WebAPIError {
 public:
  explicit MissingPrivilegesError(std::string msg) : ErrMsg(std::move(msg)) {}
  std::string Message() const override { return ErrMsg; }
  std::string_view TypeName() const override { return "tandry.MissingPrivilegesError"; }
  bool Fatal() const override { return true; }

  const std::string ErrMsg;
};

}  // namespace tandry::writeblocking
