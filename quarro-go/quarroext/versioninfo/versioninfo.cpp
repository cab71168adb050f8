/*
 * Turns version texts into numbers and compares them entry by entry. FromString is strict and
 * rejects a text that is not three integers, while VersionArrayFromText keeps what it can and pads
 * with zeros; both split the text with the same helper.
 */
#include "quarro-go/quarroext/versioninfo/versioninfo.h"

#include "base/format.h"
#include "base/panic.h"
#include "base/strconv.h"

namespace quarrogo::quarroext::versioninfo {
namespace {

// Empty pieces are kept: "8..1" gives three, and an empty text gives one. The views point into
// text and must not outlive it.
std::vector<std::string_view> SplitDots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = text.find('.', start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

bool VersionInfo::VersionLessThan(const VersionInfo& other) const {
  for (size_t i = 0; i < other.VersionArray.size(); ++i) {
    // All entries so far were equal, so the shorter array is less, even against zeros: [8,0] is
    // less than [8,0,0].
    if (i >= VersionArray.size()) return true;
    if (VersionArray[i] != other.VersionArray[i]) return VersionArray[i] < other.VersionArray[i];
  }
  return false;
}

versions::ServerVersion VersionInfo::ServerVersion() const {
  // Without this check the two reads below could go past the end of the array.
  if (VersionArray.size() < 2) {
    base::Panic(base::Sprintf("version array %v has fewer than two entries", VersionArray));
  }
  return versions::ServerVersion(VersionArray[0], VersionArray[1], StorageType);
}

base::Result<VersionInfo> FromString(std::string_view text) {
  const std::vector<std::string_view> pieces = SplitDots(text);
  if (pieces.size() != 3) {
    return base::Unexpected(
        base::New("the version string must have exactly 3 components (major, minor, patch)"));
  }
  VersionInfo info{.Version = std::string(text), .VersionArray = {}, .StorageType = {}};
  for (std::string_view piece : pieces) {
    auto n = base::Atoi(piece);
    if (!n) {
      return base::Unexpected(base::Errorf(
          "value in version string must be an integer but got '%s': %w", piece, n.error()));
    }
    info.VersionArray.push_back(*n);
  }
  return info;
}

std::vector<int64_t> VersionArrayFromText(std::string_view text) {
  std::vector<int64_t> out;
  for (std::string_view piece : SplitDots(text)) {
    auto n = base::Atoi(piece);
    // Stopping keeps positions right: "8.x.4" gives 8, 0, 0, 0, where skipping the bad piece would
    // make 4 the minor version.
    if (!n) break;
    out.push_back(*n);
  }
  while (out.size() < 4) out.push_back(0);
  return out;
}

}  // namespace quarrogo::quarroext::versioninfo
