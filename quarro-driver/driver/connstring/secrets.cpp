/*
 * Decides which option values and port texts have to be masked. QuoteHost takes its cut from
 * HiddenPortStart and keeps the entry up to and including the colon, so the host name stays
 * readable while the suspect text is replaced.
 */
#include "quarro-driver/driver/connstring/secrets.h"

#include "base/strconv.h"

namespace quarro::connstring::internal_connstring {
namespace {

// An optional sign, then one or more ASCII digits.
bool IsDecimalInteger(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool IsSecretOption(std::string_view lower_key) {
  return lower_key.find("password") != std::string_view::npos ||
         lower_key == "authmechanismproperties";
}

std::optional<size_t> HiddenPortStart(std::string_view entry) {
  size_t colon = std::string_view::npos;
  if (entry.starts_with('[')) {
    const size_t close = entry.find(']');
    // The bound check keeps entry[close + 1] inside the view when "]" is the last character.
    if (close != std::string_view::npos && close + 1 < entry.size() && entry[close + 1] == ':') {
      colon = close + 1;
    }
  } else if (const size_t first = entry.find(':'); first == entry.rfind(':')) {
    colon = first;  // npos when there is none; several colons make no host:port text
  }
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view port = entry.substr(colon + 1);
  // For "user:pw" the colon is at 4, so 5 is returned; "h:27017" and "h:" both give nullopt.
  if (port.empty() || IsDecimalInteger(port)) return std::nullopt;
  return colon + 1;
}

std::string QuoteHost(std::string_view entry) {
  if (const std::optional<size_t> port = HiddenPortStart(entry)) {
    return base::Quote(std::string(entry.substr(0, *port)) + std::string(kMask));
  }
  return base::Quote(entry);
}

}  // namespace quarro::connstring::internal_connstring
