/*
 * Parses release files into key and value pairs and builds the host's name and version from the
 * first file that has both keys. Detect tries os-release, then lsb-release, each through
 * NameAndVersion, which looks up its two keys in the map from ReadReleaseFile. A failure of the
 * first file is kept and reported only if the second fails too.
 */
#include "quarro-go/linuxdetect/linuxdetect.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "base/format.h"
#include "quarro-go/sharederrors/message_error.h"

namespace quarrogo::linuxdetect {
namespace {

using quarrogo::sharederrors::NewMessageError;
using quarrogo::sharederrors::WrapWithMessage;

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view TrimSpace(std::string_view s) {
  const std::size_t begin = s.find_first_not_of(kSpace);
  // A line of nothing but white space becomes an empty view, which ReadReleaseFile skips.
  if (begin == std::string_view::npos) return {};
  const std::size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

// Quotes are trimmed from the ends before escapes are resolved, so `"a\""` gives `a\`.
std::string CleanValue(std::string_view value) {
  const std::size_t begin = value.find_first_not_of("\"'");
  if (begin == std::string_view::npos) return {};
  const std::size_t end = value.find_last_not_of("\"'");
  value = value.substr(begin, end - begin + 1);
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Drops the backslash and keeps the next character, so `a\\b` gives `a\b`. A backslash at the
    // very end has nothing to escape and is kept.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out.push_back(value[i]);
  }
  return out;
}

// Lets unique_ptr close the file on every way out of ReadReleaseFile, the early return for a bad
// line included.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Reads one line without its "\n" into line. False at the end of the file, on a read error, or
// when the line is longer than kMaxLineSize; all three end the reading.
bool ReadLine(std::FILE* f, std::string& line) {
  line.clear();
  // An int, so that EOF stays distinct from the byte 0xFF.
  int c;
  bool any = false;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') return true;
    // Tested after the newline, so a line of exactly kMaxLineSize bytes passes and one more byte
    // ends the reading.
    if (line.size() == kMaxLineSize) return false;
    line.push_back(static_cast<char>(c));
  }
  // A last line without a newline still counts; a partial line cut off by a read error does not.
  return any && !std::ferror(f);
}

// The values of name_key and version_key joined by a space; `article` is the one the
// missing-key message puts before name_key.
base::Result<std::string> NameAndVersion(const std::string& path, std::string_view article,
                                         std::string_view name_key, std::string_view version_key) {
  base::Result<std::map<std::string, std::string>> pairs = ReadReleaseFile(path);
  if (!pairs) return base::Unexpected(pairs.error());
  auto missing = [&](std::string_view a, std::string_view key) {
    return base::Unexpected(
        NewMessageError(base::Sprintf("the %#q file does not contain %s `%s` key", path, a, key)));
  };
  auto name = pairs->find(std::string(name_key));
  if (name == pairs->end()) return missing(article, name_key);
  auto version = pairs->find(std::string(version_key));
  if (version == pairs->end()) return missing("an", version_key);
  // Only the presence of the keys was checked, so an empty value counts as found.
  return name->second + " " + version->second;
}

}  // namespace

base::Result<std::map<std::string, std::string>> ReadReleaseFile(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "r"));
  if (!f) {
    // errno is read before any further library call can overwrite it.
    const std::string reason = std::error_code(errno, std::generic_category()).message();
    return base::Unexpected(WrapWithMessage(base::New(base::Sprintf("open %s: %s", path, reason)),
                                            base::Sprintf("opening %#q for reading", path)));
  }
  std::map<std::string, std::string> pairs;
  std::string raw;
  while (ReadLine(f.get(), raw)) {
    const std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    // Splits at the first "=": `NAME=a=b` gives the value `a=b`. Spaces next to the "=" stay in
    // the key or the value.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return base::Unexpected(
          NewMessageError(base::Sprintf("could not split line %#q on `=`", line)));
    }
    pairs[std::string(line.substr(0, eq))] = CleanValue(line.substr(eq + 1));
  }
  return pairs;
}

base::Result<std::string> Detect(const ReleaseFiles& files) {
  base::Result<std::string> os = NameAndVersion(files.os_release, "an", "NAME", "VERSION_ID");
  // The lsb-release file is not opened when os-release suffices.
  if (os) return os;
  base::Result<std::string> lsb =
      NameAndVersion(files.lsb_release, "a", "DISTRIB_ID", "DISTRIB_RELEASE");
  if (lsb) return lsb;
  return base::Unexpected(
      WrapWithMessage(base::Join({os.error(), lsb.error()}), "detecting Linux platform"));
}

}  // namespace quarrogo::linuxdetect
