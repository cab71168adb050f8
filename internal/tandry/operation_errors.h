// The error kinds with which pause, resume and commit refuse a request whose preconditions do not
// hold. The REST layer answers each by name; none is fatal, and a refused request changes
// nothing. Immutable values; share freely.

#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "internal/webserver/api/web_api_error.h"

namespace tandry {

// The restart road has not finished yet.
class TandryNotInitializedError final : public webserver::api::WebAPIError {
 public:
  std::string Message() const override;
  std::string_view TypeName() const override { return "tandry.TandryNotInitializedError"; }
  bool Fatal() const override { return false; }
};

// Resume before the synced metadata holds this instance's resume data.
class ResumeWhileInitializingError final : public webserver::api::WebAPIError {
 public:
  std::string Message() const override;
  std::string_view TypeName() const override { return "tandry.ResumeWhileInitializingError"; }
  bool Fatal() const override { return false; }
};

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

// The coordinator's index checker is still building indexes.
class IndexBuildInProgressError final : public webserver::api::WebAPIError {
 public:
  IndexBuildInProgressError()
      : Msg("cannot commit; Index Checker Service has not finished building indexes") {}
  std::string Message() const override { return Msg; }
  std::string_view TypeName() const override { return "tandry.IndexBuildInProgressError"; }
  bool Fatal() const override { return false; }

  const std::string Msg;
};

// The overall lag is above the commit threshold; the lag in whole seconds.
class LagTimeTooHighError final : public webserver::api::WebAPIError {
 public:
  explicit LagTimeTooHighError(uint32_t lag_seconds) : LagSeconds(lag_seconds) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "tandry.LagTimeTooHighError"; }
  bool Fatal() const override { return false; }

  const uint32_t LagSeconds;
};

}  // namespace tandry
