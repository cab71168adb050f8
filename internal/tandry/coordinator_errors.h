// The coordinator's own error kinds that the REST layer names in its answers: a start request
// that names an unknown cluster identifier or is refused by the cluster checks, and a connected
// user who lacks a privilege the sync cannot do without. Immutable values; share freely.

#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "internal/tandry/writeblocking/missing_privileges_error.h"
#include "internal/webserver/api/web_api_error.h"

namespace tandry {

// "the identifier '<id>' must be <v>" for one expected value, "... must be one of <a> or <b>"
// for several; a connection string in <id> is shown as RedactConnectionStringsInText shows it.
// Not fatal.
class InvalidInputError final : public webserver::api::WebAPIError {
 public:
  InvalidInputError(std::string identifier, std::vector<std::string> expected)
      : Identifier(std::move(identifier)), ExpectedValues(std::move(expected)) {}
  // A value of the request that a cluster refused, with the text given (the cluster's reason).
  struct Refused {
    std::string Text;
  };
  explicit InvalidInputError(Refused refused) : Text(std::move(refused.Text)) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "tandry.InvalidInputError"; }
  bool Fatal() const override { return false; }

  const std::string Identifier;
  const std::vector<std::string> ExpectedValues;
  const std::string Text;  // when set, the whole message
};

// The user's roles lack a privilege the sync needs; the process ends after reporting it.
using writeblocking::MissingPrivilegesError;

// The kinds a refused start request carries. None is fatal: the instance stays IDLE and takes
// another start request.

// A feature or option that does not fit the two clusters' shard layout; the text it carries.
class InvalidRsToScOptionsError final : public webserver::api::WebAPIError {
 public:
  explicit InvalidRsToScOptionsError(std::string msg) : ErrMsg(std::move(msg)) {}
  std::string Message() const override { return ErrMsg; }
  std::string_view TypeName() const override { return "tandry.InvalidRsToScOptionsError"; }
  bool Fatal() const override { return false; }

  const std::string ErrMsg;
};

// A pairing of cluster kinds the sync cannot migrate between; the text it carries.
class UnsupportedClusterTopologiesError final : public webserver::api::WebAPIError {
 public:
  explicit UnsupportedClusterTopologiesError(std::string msg) : ErrMsg(std::move(msg)) {}
  std::string Message() const override { return ErrMsg; }
  std::string_view TypeName() const override { return "tandry.UnsupportedClusterTopologiesError"; }
  bool Fatal() const override { return false; }

  const std::string ErrMsg;
};

// A cluster could not be connected or checked. With a cluster type, "<type>: <cause>"; without
// one the cause's message. Unwraps to the cause.
class ClusterValidationError final : public webserver::api::WebAPIError {
 public:
  ClusterValidationError(std::string cluster_type, base::Error err)
      : ClusterType(std::move(cluster_type)), Err(std::move(err)) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "tandry.ClusterValidationError"; }
  bool Fatal() const override { return false; }
  std::vector<base::Error> Unwrap() const override { return {Err}; }

  const std::string ClusterType;
  const base::Error Err;
};

// The destination holds user data and the request did not allow pre-existing data.
class NonEmptyDestinationClusterError final : public webserver::api::WebAPIError {
 public:
  std::string Message() const override;
  std::string_view TypeName() const override { return "tandry.NonEmptyDestinationClusterError"; }
  bool Fatal() const override { return false; }
};

// Namespaces the filter selects already exist on the destination; the message names the count
// and the first ten.
class NamespaceConflictError final : public webserver::api::WebAPIError {
 public:
  explicit NamespaceConflictError(std::vector<std::string> namespaces)
      : Namespaces(std::move(namespaces)) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "tandry.NamespaceConflictError"; }
  bool Fatal() const override { return false; }

  const std::vector<std::string> Namespaces;
};

}  // namespace tandry
