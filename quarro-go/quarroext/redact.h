// The password-redacted form of a connection string, the only form in which a whole connection
// string may reach a log line or a message, and the secret-free forms of texts and JSON
// documents that may hold one. Pure functions; call from any thread.

#pragma once

#include <optional>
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
// line or a message that may quote one (an error, say). A connection string starts at
// "quarrodb://" or "quarrodb+srv://" in any letter case, its slashes also as a JSON text may
// escape them (":\/\/"), and runs to the next blank, quote, backtick or angle bracket; a
// backslash takes the character after it into the string, so that a quote escaped in a JSON
// text cannot cut a password in two, and an escaped slash is read as a slash. The rest of the
// text is unchanged. A text of known form is better served by the functions below, which read
// its values instead of its characters.
std::string RedactPasswordsInText(std::string_view text);

// Whether a key names a secret: its letters and digits, in any case and with the separators
// left out, hold "password", "passwd", "pwd", "secret", "token", "apikey", "credential",
// "privatekey", "passphrase" or "authorization".
bool IsSecretKey(std::string_view key);

// The JSON text json with its secrets taken out of its decoded values, for a log line that shows
// a document: each string, key or value, has every connection string in it redacted
// (RedactPasswordsInText on the decoded string, so escapes in the text hide nothing), and the
// value of each key that IsSecretKey names, whatever its type, becomes "<REDACTED>". Duplicate
// keys are each seen. When nothing had to change the text comes back as it is; otherwise it is
// written anew, compact, in its order. Nothing when json is not exactly one JSON value (blanks
// around it aside): such a text has no values to read.
std::optional<std::string> RedactSecretsInJSON(std::string_view json);

// What a log line may show of a request or response body: "" for an empty body, the
// RedactSecretsInJSON form of a JSON body, and for any other body only its length, as
// "<N bytes, not JSON>": no rule can find the secrets in a text of unknown form.
std::string RedactSecretsInBody(std::string_view body);

}  // namespace quarrogo::quarroext
