/*
 * Parses version texts into ServerVersion values, orders them and writes them back as text.
 * Parsing cuts at '-' first and splits only the front part at '.', then reads two numbers and an
 * optional storage suffix. LessThan, AtLeast and MatchMajorAndMinor ignore the storage kind and
 * Compare counts it, so two versions can each be AtLeast the other and still not be equal.
 */
#include "quarro-go/versions/versions.h"

#include <vector>

#include "base/format.h"
#include "base/strconv.h"

namespace quarrogo::versions {
namespace {

constexpr std::string_view kFormat = "version must have the format: major.minor(.patch)(-storage)";

// Keeps empty pieces and returns at least one: "" gives one empty piece, "8." gives "8" and "".
// Callers rely on this when they read parts[0] unchecked. The pieces are views into text, which
// must outlive them.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// The %#q directive puts the text in backquotes, or in double quotes when it contains a backquote
// itself.
base::Error GenericError(std::string_view text) {
  return base::Errorf("failed to parse %#q as ServerVersion: %s", text, kFormat);
}

// Maps a storage kind to its version suffix; only kinds with a suffix are listed.
StorageType StorageForSuffix(std::string_view suffix, bool* ok) {
  *ok = suffix == quarroext::serverstorage::DisaggregatedStorage.VersionSuffix();
  // Callers must test ok, because the default kind returned on failure is also the valid kind of a
  // version without a suffix.
  return *ok ? quarroext::serverstorage::DisaggregatedStorage : StorageType();
}

// Compares instead of subtracting, which could overflow.
int Sign(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

base::Result<ServerVersion> ParseAnyServerVersion(std::string_view text) {
  const std::vector<std::string_view> parts = Split(text, '-');
  const std::vector<std::string_view> pieces = Split(parts[0], '.');
  if (pieces.size() < 2) return base::Unexpected(GenericError(text));
  // Patch pieces must not be empty either, so "8.0." fails while "10.12.x" passes.
  for (std::string_view piece : pieces) {
    if (piece.empty()) return base::Unexpected(GenericError(text));
  }
  auto major = base::Atoi(pieces[0]);
  if (!major) {
    return base::Unexpected(base::Errorf("major: failed to parse %#q as ServerVersion: %s: %w",
                                         text, kFormat, major.error()));
  }
  auto minor = base::Atoi(pieces[1]);
  if (!minor) {
    return base::Unexpected(base::Errorf("minor: failed to parse %#q as ServerVersion: %s: %w",
                                         text, kFormat, minor.error()));
  }
  StorageType storage;
  // With no '-' the default storage stays. "8.0-" has an empty second part, which matches no
  // suffix and is refused.
  if (parts.size() == 2) {
    bool ok = false;
    storage = StorageForSuffix(parts[1], &ok);
    if (!ok) {
      return base::Unexpected(
          base::Errorf("failed to parse %#q as ServerVersion: %s, unrecognized storage engine: %#q",
                       text, kFormat, parts[1]));
    }
  } else if (parts.size() > 2) {
    return base::Unexpected(GenericError(text));
  }
  return ServerVersion(*major, *minor, storage);
}

bool ServerVersion::AtLeast(const ServerVersion& other) const { return !LessThan(other); }

bool ServerVersion::LessThan(const ServerVersion& other) const {
  if (major_ != other.major_) return major_ < other.major_;
  return minor_ < other.minor_;
}

bool ServerVersion::MatchMajorAndMinor(const ServerVersion& other) const {
  return major_ == other.major_ && minor_ == other.minor_;
}

int ServerVersion::Compare(const ServerVersion& other) const {
  if (major_ != other.major_) return Sign(major_, other.major_);
  if (minor_ != other.minor_) return Sign(minor_, other.minor_);
  return Sign(storage_.value(), other.storage_.value());  // attached (0) before disaggregated (1)
}

std::string ServerVersion::String() const {
  std::string out = StringNoStorage();
  if (std::string_view suffix = storage_.VersionSuffix(); !suffix.empty()) {
    out += '-';
    out += suffix;
  }
  return out;
}

std::string ServerVersion::StringNoStorage() const {
  return base::Sprintf("%d.%d", major_, minor_);
}

std::string ServerVersion::StringNoDot() const {
  std::string out;
  for (char c : String()) {
    if (c != '.') out += c;
  }
  return out;
}

// Adds the suffix without the '-' that String puts before it. Having no dot, this form cannot be
// parsed back.
std::string ServerVersion::VString() const {
  return base::Sprintf("v%d%d%s", major_, minor_, storage_.VersionSuffix());
}

std::string ServerVersion::VStringNoStorage() const {
  return base::Sprintf("v%d%d", major_, minor_);
}

base::Error ServerVersion::UnmarshalText(std::string_view text) {
  auto parsed = ParseAnyServerVersion(text);
  // Returns before the assignment, so a failed parse leaves the old value in place.
  if (!parsed) return parsed.error();
  *this = *parsed;
  return nullptr;
}

}  // namespace quarrogo::versions
