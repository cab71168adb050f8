/*
 * Converts the 12-byte identifier to and from hexadecimal, text and JSON. Decoding finishes in a
 * temporary before the identifier is written, so a refused input leaves it unchanged.
 */
#include "legacybson/bson/primitive/objectid.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/bytes.h"

namespace legacybson::primitive {

base::Result<ObjectID> ObjectIDFromHex(std::string_view hex) {
  // Checked before decoding, so the copy below has exactly twelve bytes for the array.
  if (hex.size() != 24) return base::Unexpected(ErrInvalidHex);
  base::Result<std::vector<uint8_t>> bytes = base::HexDecode(hex);
  if (!bytes) return base::Unexpected(bytes.error());
  ObjectID id;
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

std::string ObjectID::Hex() const { return base::HexEncode(*this); }
std::string ObjectID::String() const { return "ObjectID(\"" + Hex() + "\")"; }
bool ObjectID::IsZero() const { return *this == NilObjectID; }
// The four bytes are read as unsigned, so times past 2038 stay positive.
base::Time ObjectID::Timestamp() const { return base::Time::Unix(base::LoadBE32(data()), 0); }

std::string ObjectID::MarshalText() const { return Hex(); }

base::Error ObjectID::UnmarshalText(std::string_view text) {
  base::Result<ObjectID> parsed = ObjectIDFromHex(text);
  if (!parsed) return parsed.error();
  *this = *parsed;
  return nullptr;
}

std::string ObjectID::MarshalJSON() const { return "\"" + Hex() + "\""; }

base::Error ObjectID::UnmarshalJSON(std::string_view json) {
  if (json == "null") return nullptr;
  // Must stay ahead of the JSON parser: twelve raw bytes are rarely valid JSON, and a quoted
  // ten-character string would otherwise fail the length check.
  if (json.size() == 12) {
    std::copy(json.begin(), json.end(), begin());
    return nullptr;
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json.begin(), json.end());
  } catch (const nlohmann::json::exception& e) {
    // The parser reports by exception; callers here expect a returned error.
    return base::New(e.what());
  }
  std::string text;
  if (doc.is_string()) {
    text = doc.get<std::string>();
  } else if (const auto oid = doc.is_object() ? doc.find("$oid") : doc.end();
             oid != doc.end() && oid->is_string()) {
    text = oid->get<std::string>();
  } else {
    // Reached by numbers, arrays and null with spaces around it, and by objects whose "$oid" is
    // missing or not a string.
    return base::New("not an extended JSON ObjectID");
  }
  if (text.empty()) {
    *this = NilObjectID;
    return nullptr;
  }
  // Also guards the final copy: 24 digits decode to exactly the twelve bytes available.
  if (text.size() != 24) {
    return base::New(fmt::format(
        "cannot unmarshal into an ObjectID, the length must be 24 but it is {}", text.size()));
  }
  // Decoded into a temporary, so a bad digit leaves the identifier as it was.
  base::Result<std::vector<uint8_t>> bytes = base::HexDecode(text);
  if (!bytes) return bytes.error();
  std::copy(bytes->begin(), bytes->end(), begin());
  return nullptr;
}

}  // namespace legacybson::primitive
