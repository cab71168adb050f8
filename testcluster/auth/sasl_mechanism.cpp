/*
 * Finds the user for the PLAIN and SCRAM steps before they read a credential; the shared pointer
 * returned keeps that user alive while the conversation holds it.
 */
#include "testcluster/auth/sasl_mechanism.h"

#include "testcluster/auth/auth_errors.h"

namespace testcluster::auth {

base::Result<std::shared_ptr<const User>> FindUserFor(const UserStore& users, std::string_view db,
                                                      std::string_view name,
                                                      std::string_view mechanism) {
  std::shared_ptr<const User> user = users.Find(db, name);
  if (user == nullptr || !user->HasMechanism(mechanism)) return base::Unexpected(AuthFailed());
  return user;
}

}  // namespace testcluster::auth
