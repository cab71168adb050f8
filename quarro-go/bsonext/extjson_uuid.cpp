/*
 * Scans the text from left to right and splices a readable UUID in place of each matching binary
 * value. FixUUIDsInExtJSON tries a fresh Matcher at each opening brace that lies outside earlier
 * matches, and copies the text between matches unchanged. The work is purely textual: no JSON is
 * parsed, and base64 must come before subType for a match.
 */
#include "quarro-go/bsonext/extjson_uuid.h"

#include <optional>

#include "base/bytes.h"
#include "base/format.h"

namespace quarrogo::bsonext {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A matcher of {\s*"\$binary"\s*:\s*{\s*"base64"\s*:\s*"([^"]+)"\s*,\s*"subType"\s*:\s*"04"\s*}\s*}
// at one position: each piece is a literal or a run of spaces, so one forward pass decides.
class Matcher {
 public:
  explicit Matcher(std::string_view text, size_t at) : text_(text), pos_(at) {}

  // end is the offset in the whole text just past the closing brace; base64 is a view into that
  // text and must not outlive it.
  struct Match {
    size_t end;
    std::string_view base64;
  };

  // Good for one call per Matcher, since a failed run leaves pos_ wherever the matching stopped.
  std::optional<Match> Run() {
    if (!Lit("{") || !Ws() || !Lit("\"$binary\"") || !Ws() || !Lit(":") || !Ws() || !Lit("{") ||
        !Ws() || !Lit("\"base64\"") || !Ws() || !Lit(":") || !Ws() || !Lit("\"")) {
      return std::nullopt;
    }
    const size_t start = pos_;
    const size_t quote = text_.find('"', pos_);
    // The value needs at least one character, so an empty base64 is no match and its text stays as
    // it is.
    if (quote == std::string_view::npos || quote == start) return std::nullopt;
    pos_ = quote + 1;
    const std::string_view base64 = text_.substr(start, quote - start);
    if (!Ws() || !Lit(",") || !Ws() || !Lit("\"subType\"") || !Ws() || !Lit(":") || !Ws() ||
        !Lit("\"04\"") || !Ws() || !Lit("}") || !Ws() || !Lit("}")) {
      return std::nullopt;
    }
    return Match{pos_, base64};
  }

 private:
  bool Lit(std::string_view lit) {
    // pos_ never passes the end of the text, where substr would throw; at the end it yields an
    // empty view, which equals none of the literals.
    if (text_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }
  // Succeeds even on zero spaces; the bool result lets it sit in the || chains of Run, whose
  // left-to-right evaluation advances pos_ in order.
  bool Ws() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
    return true;
  }

  std::string_view text_;
  size_t pos_;
};

// Needs at least 16 bytes, which the caller checks. 32 digits and 4 dashes make up the 36
// characters reserved.
std::string CanonicalUUID(const std::vector<uint8_t>& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xF];
  }
  return out;
}

}  // namespace

FixedExtJSON FixUUIDsInExtJSON(std::string_view ext_json) {
  FixedExtJSON out;
  out.text.reserve(ext_json.size());
  size_t copied = 0;  // ext_json[0, copied) is in out.text
  size_t at = ext_json.find('{');
  while (at != std::string_view::npos) {
    const auto match = Matcher(ext_json, at).Run();
    if (!match) {
      // Moves on to the very next brace, because a match may sit inside the object that failed: in
      // {"ui":{"$binary":... the first brace fails and the second can match.
      at = ext_json.find('{', at + 1);
      continue;
    }
    out.text.append(ext_json.substr(copied, at - copied));
    const std::string_view whole = ext_json.substr(at, match->end - at);
    auto bytes = base::Base64Decode(match->base64);
    if (!bytes) {
      out.err = base::Errorf(
          "failed to replace base64 UUID (%s): %w", whole,
          base::Errorf("failed to decode base64 (%s): %w", match->base64, bytes.error()));
    } else if (bytes->size() != 16) {
      out.err = base::Errorf("failed to replace base64 UUID (%s): %w", whole,
                             base::Errorf("failed to parse base64 (%s) as UUID: invalid UUID "
                                          "(got %d bytes)",
                                          match->base64, bytes->size()));
    } else {
      out.text += "{\"$uuid\":\"";
      out.text += CanonicalUUID(*bytes);
      out.text += "\"}";
    }
    // Also done after a failure, which is what drops the bad value from the output.
    copied = match->end;
    at = ext_json.find('{', copied);
  }
  // Without a match copied is still 0, so this returns the whole input.
  out.text.append(ext_json.substr(copied));
  return out;
}

}  // namespace quarrogo::bsonext
