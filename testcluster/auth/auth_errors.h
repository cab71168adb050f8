// The failures of the server's authentication: 18 AuthenticationFailed with the one text every
// rejected credential gets, 17 ProtocolError for messages that do not follow their mechanism,
// and 334 MechanismUnavailable. Texts are fixed or name only protocol facts: no client input that
// could hold a secret is ever quoted.

#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace testcluster::auth {

inline constexpr int32_t kProtocolError = 17;
inline constexpr int32_t kAuthenticationFailed = 18;
inline constexpr int32_t kMechanismUnavailable = 334;

// 18 "Authentication failed.": wrong password, unknown user, a user without the mechanism, a
// token, key or signature that does not verify.
base::Error AuthFailed();

// 17 with the given text, which must not quote the client's payload.
base::Error ProtocolError(std::string message);

}  // namespace testcluster::auth
