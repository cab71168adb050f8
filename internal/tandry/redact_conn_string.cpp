#include "internal/tandry/redact_conn_string.h"

namespace tandry {
namespace {

constexpr std::string_view kAuthorityEnd = "/?";

}  // namespace

std::string RedactConnString(std::string_view conn_string) {
  std::string_view rest = conn_string;
  if (rest.starts_with("quarrodb://")) rest.remove_prefix(std::string_view("quarrodb://").size());
  if (rest.starts_with("quarrodb+srv://")) {
    rest.remove_prefix(std::string_view("quarrodb+srv://").size());
  }

  const size_t last_at = rest.rfind('@');
  const std::string_view before_at =
      last_at == std::string_view::npos ? std::string_view() : rest.substr(0, last_at);
  // Well formed: the last "@" ends the user information, nothing before it ends the authority,
  // and the host list runs to the path or the query.
  if (before_at.find_first_of(kAuthorityEnd) == std::string_view::npos) {
    const std::string_view after =
        last_at == std::string_view::npos ? rest : rest.substr(last_at + 1);
    return std::string(after.substr(0, after.find_first_of(kAuthorityEnd)));
  }

  // A "/" or "?" comes before the last "@": that "@" is either in an option value or in a
  // password written without escapes, and cutting at it could show either. Read the string as the
  // connection-string parser does instead: the user information runs to the first "@" (and holds
  // neither "/" nor "?"), the host list after it ends at a "/" (never at a "?" or an "@"), and the
  // database name after that holds no "@"; anything else gives the placeholder.
  const size_t first_at = rest.find('@');
  if (rest.substr(0, first_at).find_first_of(kAuthorityEnd) != std::string_view::npos) {
    return std::string(kUnparsableConnString);
  }
  const std::string_view after = rest.substr(first_at + 1);
  const size_t end = after.find_first_of("/?@");
  if (end == std::string_view::npos || after[end] != '/') {
    return std::string(kUnparsableConnString);
  }
  const std::string_view database = after.substr(end + 1, after.find('?', end + 1) - (end + 1));
  if (database.find('@') != std::string_view::npos) return std::string(kUnparsableConnString);
  return std::string(after.substr(0, end));
}

}  // namespace tandry
