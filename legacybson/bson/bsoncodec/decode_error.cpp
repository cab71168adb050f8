/*
 * Builds and prints the key path of a decoding failure. Keys are kept innermost first, so each
 * outer level appends at the end, and both readers of the path walk it backwards.
 */
#include "legacybson/bson/bsoncodec/decode_error.h"

#include <memory>

namespace legacybson::bsoncodec {

std::string DecodeError::Message() const {
  std::string path;
  // A plain join: an empty key still takes its place, so {"": {"b": ...}} reads ".b".
  for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) {
    if (it != keys_.rbegin()) path += '.';
    path += *it;
  }
  return "error decoding key " + path + ": " + wrapped_.Message();
}

std::vector<std::string> DecodeError::Keys() const {
  return std::vector<std::string>(keys_.rbegin(), keys_.rend());
}

base::Error newDecodeError(std::string_view key, const base::Error& err) {
  if (const auto* de = base::As<DecodeError>(err)) {
    std::vector<std::string> keys = de->keys_;
    // With keys b, 3 stored and key a added, the list becomes b, 3, a and prints as a.3.b.
    keys.emplace_back(key);
    return base::Error(std::make_shared<DecodeError>(std::move(keys), de->wrapped_));
  }
  return base::Error(
      std::make_shared<DecodeError>(std::vector<std::string>{std::string(key)}, err));
}

}  // namespace legacybson::bsoncodec
