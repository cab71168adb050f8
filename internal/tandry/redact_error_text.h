// RedactConnectionStringsInText: an error text with every connection string in it stripped of
// what must not leave the process. Error texts may quote a connection string, and some of them go
// to the analytics service. Pure function; call from any thread.

#pragma once

#include <string>
#include <string_view>

namespace tandry {

// text with each connection string in it ("quarrodb://" or "quarrodb+srv://" up to the next
// white space, quote or angle bracket, or for one with a password past the password's last "@",
// as quarroext::ConnStringEndInText reads it) rewritten: its user information is left out and its
// password-like options read "<REDACTED>" (RedactPasswordsInURI); when its options cannot be
// parsed they are left out too, and when its host list cannot be told apart from the user
// information the whole string becomes "<scheme><unparsable connection string>". The rest of the
// text is unchanged.
std::string RedactConnectionStringsInText(std::string_view text);

}  // namespace tandry
