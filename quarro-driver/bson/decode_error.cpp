/*
 * Builds and prints the key path of a decoding error, which gains one key per enclosing level.
 */
#include "quarro-driver/bson/decode_error.h"

#include <memory>

namespace quarro::bson {

std::string DecodeError::Message() const {
  std::string path;
  for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) {
    if (!path.empty()) path += '.';
    path += *it;
  }
  return "error decoding key " + path + ": " + wrapped_.Message();
}

std::vector<std::string> DecodeError::Keys() const {
  return std::vector<std::string>(keys_.rbegin(), keys_.rend());
}

base::Error NewDecodeError(std::string_view key, const base::Error& err) {
  if (const auto* de = base::As<DecodeError>(err)) {
    std::vector<std::string> keys = de->keys_for_extension();
    keys.emplace_back(key);
    // Wraps the original cause, not the old DecodeError, so adding b and then a gives a single
    // error that reads "a.b".
    return base::Error(std::make_shared<DecodeError>(std::move(keys), de->Wrapped()));
  }
  return base::Error(
      std::make_shared<DecodeError>(std::vector<std::string>{std::string(key)}, err));
}

}  // namespace quarro::bson
