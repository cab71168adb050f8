// The password-redacted form of a connection string, the only form in which a whole connection
// string may reach a log line or a message. Pure function; call from any thread.

#pragma once

#include <string>
#include <string_view>

namespace quarrogo::quarroext {

// The connection string with its password, the values of "proxyPassword" and
// "tlsCertificateKeyFilePassword" and the "AWS_SESSION_TOKEN:" element of
// "authMechanismProperties" each shown as "<REDACTED>"; the user name, the hosts and every other
// option stay. Option names are matched without regard to case, and every occurrence is redacted.
// A text that does not parse as a quarrodb URL gives "<unparsable URI>".
std::string RedactPasswordsInURI(std::string_view conn_string);

// text with each connection string in it replaced by its RedactPasswordsInURI form, for a log
// line that may quote one (a request body, say). A connection string starts at "quarrodb://" or
// "quarrodb+srv://" in any letter case and runs to the next blank, quote, backtick or angle
// bracket; a backslash takes the character after it into the string, so that a quote escaped in
// a JSON text cannot cut a password in two. The rest of the text is unchanged.
std::string RedactPasswordsInText(std::string_view text);

}  // namespace quarrogo::quarroext
