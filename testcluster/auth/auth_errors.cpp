/*
 * Builds the authentication errors by pairing fixed codes with their text; the rejection text
 * takes no argument.
 */
#include "testcluster/auth/auth_errors.h"

#include "testcluster/core/errors.h"

namespace testcluster::auth {

base::Error AuthFailed() { return CmdError(kAuthenticationFailed, "Authentication failed."); }

base::Error ProtocolError(std::string message) {
  return CmdError(kProtocolError, std::move(message));
}

}  // namespace testcluster::auth
