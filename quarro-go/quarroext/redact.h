// The password-redacted form of a connection string, the only form in which a whole connection
// string may reach a log line or a message; the secret-free forms of texts, JSON documents and
// request targets that may hold one; and the cut that bounds what one log line shows of them.
// Pure functions; call from any thread.

#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarrogo::quarroext {

// The connection string with its password, the values of "proxyPassword" and
// "tlsCertificateKeyFilePassword" and the "AWS_SESSION_TOKEN:" element of
// "authMechanismProperties" each shown as "<REDACTED>"; the user name, the hosts and every other
// option stay. The password runs from the colon after the user name to the last "@" of the
// string, whatever it holds (blanks, "@", "/", "?" or "#" written unencoded among them). Option
// names are matched without regard to case, and every occurrence is redacted. A text that does
// not parse as a quarrodb URL gives "<unparsable URI>".
std::string RedactPasswordsInURI(std::string_view conn_string);

// text with each connection string in it replaced by its RedactPasswordsInURI form, for a log
// line or a message that may quote one (an error, say). A connection string starts at
// "quarrodb://" or "quarrodb+srv://" in any letter case, its slashes also as a JSON text may
// escape them (":\/\/"). One with a password (a colon after the user name) runs to the last "@"
// before the end of its line or the next connection string, so that no character of the
// password, a blank or a quote among them, can end it early and leave the rest in view; from
// there, and for one without a password, it runs to the next blank, quote, backtick or angle
// bracket. A backslash takes the character after it into the string, and an escaped slash is
// read as a slash. The rest of the text is unchanged. A text of known form is better served by
// the functions below, which read its values instead of its characters.
std::string RedactPasswordsInText(std::string_view text);

// Where the connection string that starts at `at` in text ends, as RedactPasswordsInText reads
// it: for a redaction of its own that must hide the whole password too.
// REQUIRES: "quarrodb://" or "quarrodb+srv://" (in any letter case, its slashes maybe escaped)
// starts at `at`.
size_t ConnStringEndInText(std::string_view text, size_t at);

// Whether a key names a secret, judged by what its name holds: read in lower case with its
// separators left out it contains "pass", "pwd", "secret", "token", "auth", "credential" or
// "session"; or one of its words (split at separators, between letters and digits, before a
// capital that follows a small letter, and before the last of a run of capitals followed by a
// small letter) ends in "pw", "key" or "keys". So "db_pass", "accessKey", "APIKey" and
// "session_key" are secrets, and so are names such as "shardKey" or "keyPattern": a document
// whose keys are known says so with KnownKeys.
bool IsSecretKey(std::string_view key);

// The keys of a document known to name no secret, so that a log line shows their values as they
// are (a start request's shard key, say, whose field names are the user's own: {"authToken":1}).
// Built from paths of keys from the top, joined by "."; an array is passed through, so a path
// names the key in each of its elements. A path that ends in ".*" covers every key below it.
// Keys are compared without regard to ASCII case. Immutable; share between threads freely.
//
//   const KnownKeys known({"source", "sharding.shardingEntries.shardCollection.key.*"});
class KnownKeys {
 public:
  struct Node {
    std::string name;  // in lower case
    bool all_below = false;
    std::vector<Node> children;
    // The child named key, or null.
    const Node* Find(std::string_view key) const;
  };

  explicit KnownKeys(std::initializer_list<std::string_view> paths);
  const Node& Root() const { return root_; }

 private:
  Node root_;
};

// The JSON text json with its secrets taken out of its decoded values, for a log line that shows
// a document: each string, key or value, has every connection string in it redacted
// (RedactPasswordsInText on the decoded string, so escapes in the text hide nothing; a string
// that starts as a connection string is taken whole), and the value of each key that
// IsSecretKey names, whatever its type, becomes "<REDACTED>", unless known holds the key.
// Duplicate keys are each seen. When nothing had to change the text comes back as it is;
// otherwise it is written anew, compact, in its order. Nothing when json is not exactly one JSON
// value (blanks around it aside): such a text has no values to read.
// REQUIRES: known, when given, outlives the call.
std::optional<std::string> RedactSecretsInJSON(std::string_view json,
                                               const KnownKeys* known = nullptr);

// What a log line may show of a request or response body: "" for an empty body, the
// RedactSecretsInJSON form of a JSON body, and for any other body only its length, as
// "<N bytes, not JSON>": no rule can find the secrets in a text of unknown form.
std::string RedactSecretsInBody(std::string_view body, const KnownKeys* known = nullptr);

// A request target (path and query, as sent) as a log line may show it: every connection string
// in the percent-decoded path or in a decoded query value is redacted, and the value of each
// query parameter whose decoded name IsSecretKey names becomes "<REDACTED>". Parameters are
// separated by "&" or ";". A part that had to change is written decoded, with "%", "&", ";",
// "#", blanks and bytes outside printable ASCII percent-encoded; the others stay as sent.
std::string RedactSecretsInTarget(std::string_view target);

// The most of a text (a body, a request, a target) that one log line shows: enough to read, and
// far below what log shippers drop.
inline constexpr size_t kMaxLoggedTextBytes = 4 << 10;

// text when it has at most max_bytes, else its longest prefix of at most max_bytes that ends on a
// UTF-8 character boundary, followed by "...". Cut a text after its redaction: a cut can leave a
// secret unrecognisable to the rules above, never hidden.
std::string CutForLog(std::string_view text, size_t max_bytes = kMaxLoggedTextBytes);

}  // namespace quarrogo::quarroext
