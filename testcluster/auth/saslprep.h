// SASLprep (RFC 4013) as the server applies it to SCRAM-SHA-256 and PLAIN passwords, through
// libidn's stringprep profile. Pure; any thread may call it.

#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace testcluster::auth {

// The prepared form of UTF-8 text. Fails for text that is not UTF-8, holds a NUL byte, or that
// the profile refuses (prohibited or bidirectionally mixed characters). The error never quotes
// the text, which is usually a password.
[[nodiscard]] base::Result<std::string> SaslPrep(std::string_view text);

}  // namespace testcluster::auth
