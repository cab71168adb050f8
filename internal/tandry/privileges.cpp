// The privilege checks: what the connected users may do, compared with the actions the sync needs
// on one exact resource. A cluster without users runs without access control and passes every
// check. The rights themselves are read once per connection (FetchAuthInfo).

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "internal/tandry/coordinator_errors.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/tandry_internal.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bson/document.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/labelederror/builder.h"

namespace tandry {

namespace lbl = shared::labelederror;
namespace qx = quarrogo::quarroext;
using util::auth::Privilege;
using util::auth::Resource;

namespace {

// Looked up on the cluster resource by findWriteBlockingAuthzError, whose message also spells out
// both names in its fixed text, so a change here needs the same change there.
const std::vector<std::string> kWriteBlockingActions = {"setUserWriteBlockMode",
                                                        "bypassWriteBlockingMode"};
const std::vector<std::string> kSourceAnyDBActions = {"changeStream"};
// The order here never reaches the user: findMissingActions moves the names into a sorted set
// before any of them are reported.
const std::vector<std::string> kDestinationAnyDBActions = {
    "enableSharding", "insert", "createCollection", "bypassDocumentValidation"};

using internal_tandry::ListText;

}  // namespace

std::pair<int64_t, LabeledError> Tandry::userCount(
    const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client) {
  auto [n, err] =
      retry::New<int64_t>(retrySettings_)
          .WithClientTypeLogField(client->ClientType())
          .WithDatabaseLogField("admin")
          .WithCollectionLogField("system.users")
          .RunForTransientErrorsOnlyWithValue(
              ctx, "Getting user info.",
              [&](const tdcontext::C& c, retry::State&) -> std::pair<int64_t, LabeledError> {
                // The empty filter matches every user document.
                return client->UnsafeDatabase("admin")
                    ->UnsafeCollection("system.users")
                    ->CountDocuments(c, base::reflect::Value::OfConst(quarro::bson::D{}));
              });
  if (!err) return {n, nullptr};
  // A user who may not read the user list still is a user: access control is on.
  if (qx::ErrorHasCode(err, qx::Unauthorized)) return {1, nullptr};
  // The 0 beside this error is a filler. A caller that looked at the count first would take it for
  // a cluster without access control and skip the check.
  return {0, lbl::LabeledErrorBuilder("getting user count")
                 .WithWrappedError(err)
                 .WithLabels(lbl::kUnclassifiedError)
                 .Build()};
}

// Starts from the required actions and strikes out those granted on exactly this resource; what is
// left is missing. With enableSharding, insert, createCollection and bypassDocumentValidation
// required and only insert granted, it returns bypassDocumentValidation, createCollection,
// enableSharding.
std::pair<std::vector<std::string>, LabeledError> Tandry::findMissingActions(
    const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client,
    const std::vector<Privilege>& available, const Resource& resource,
    const std::vector<std::string>& required) {
  auto [users, err] = userCount(ctx, client);
  // Has to come before the zero test, because a failed count also carries 0.
  if (err) return {{}, err};
  if (users == 0) return {{}, nullptr};
  // The set drops duplicates and sorts by name, so the same gap gives the same message whatever
  // order the grants came in.
  std::set<std::string> missing(required.begin(), required.end());
  for (const Privilege& p : available) {
    // Only the exact resource counts: a grant on one database does not cover any database, and
    // a grant on any database does not stand in for the cluster resource.
    if (!(p.Resource == resource)) continue;
    // Grants add up over several entries for the same resource. Erasing an action that was not
    // required does nothing, so extra grants such as find are harmless.
    for (const std::string& action : p.Actions) missing.erase(action);
  }
  return {std::vector<std::string>(missing.begin(), missing.end()), nullptr};
}

LabeledError Tandry::findWriteBlockingAuthzError(
    const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client,
    const std::vector<Privilege>& available) {
  const std::string side = client->ClientType().String();
  auto [missing, err] = findMissingActions(ctx, client, available, util::auth::ClusterResource(),
                                           kWriteBlockingActions);
  if (err) {
    return lbl::Wrapf(err, "failed to check privileges for user write blocking on the %s cluster",
                      side);
  }
  if (missing.empty()) return nullptr;
  return lbl::NewFromError(base::MakeError<MissingPrivilegesError>(base::Sprintf(
      "missing privileges (%s) to enable user write blocking on the %s; please run tandry with a "
      "%s URI that includes a role that is authorized with the setUserWriteBlockMode and "
      "bypassWriteBlockingMode privileges",
      ListText(missing), side, side)));
}

// Both sides are compared before anything is reported, so one message can name the gaps of both
// clusters. If the source check itself fails, the destination is not queried.
LabeledError Tandry::CheckCommonlyMissingPrivileges(const tdcontext::C& ctx,
                                                    const SrcClientPtr& src,
                                                    const DstClientPtr& dst,
                                                    const std::vector<Privilege>& src_privileges,
                                                    const std::vector<Privilege>& dst_privileges) {
  auto [src_missing, serr] = findMissingActions(ctx, src, src_privileges,
                                                util::auth::AnyDBResource(), kSourceAnyDBActions);
  if (serr) {
    return lbl::LabeledErrorBuilder(
               "Failed to check for missing privileges on source anyDB resource")
        .WithLabels(lbl::kUnclassifiedError)
        .Build();
  }
  auto [dst_missing, derr] = findMissingActions(
      ctx, dst, dst_privileges, util::auth::AnyDBResource(), kDestinationAnyDBActions);
  if (derr) {
    return lbl::LabeledErrorBuilder(
               "Failed to check for missing privileges on destination anyDB resource")
        .WithLabels(lbl::kUnclassifiedError)
        .Build();
  }
  if (src_missing.empty() && dst_missing.empty()) return nullptr;
  // A side with nothing missing still appears, as an empty list: "Source: AnyDB: [changeStream];
  // Destination: AnyDB: []".
  return lbl::NewFromError(base::MakeError<MissingPrivilegesError>(
      base::Sprintf("Missing privileges: Source: AnyDB: %s; Destination: AnyDB: %s",
                    ListText(src_missing), ListText(dst_missing))));
}

}  // namespace tandry
