// Not part of this library's interface: which parts of a connection string are secrets, shared by
// the parser (its messages) and the redactor. Pure functions; callable from any thread.

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarro::connstring::internal_connstring {

// What a secret reads as in every text this library prints.
inline constexpr std::string_view kMask = "xxxxx";

// True for the option keys whose values are secrets and are never printed: every key that holds
// "password", known or not, and the mechanism properties. REQUIRES: lower_key is lower-cased.
bool IsSecretOption(std::string_view lower_key);

// Where the port text of the host entry begins when that text is not a decimal integer, which is
// what a password becomes when a string lacks the "@" after it ("user:pw" reads as host "user",
// port "pw"); nullopt when the entry has no port text or its port is a number. The port follows the
// entry's only colon, or the colon just after an IPv6 literal's "]". `entry` is as written.
std::optional<size_t> HiddenPortStart(std::string_view entry);

// The host entry as messages quote it: in double quotes as written, but with a port text that is
// not a number replaced by the mask.
std::string QuoteHost(std::string_view entry);

}  // namespace quarro::connstring::internal_connstring
