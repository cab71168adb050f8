// ServerVersion: a server's major and minor version together with the storage kind of its
// cluster, parsed from texts such as "8.0", "8.0.4" or "8.0-dsc". The patch level is not kept.
// The coordinator compares versions to decide which features and checks apply. A plain value;
// safe to share between threads.
//
//   auto v = versions::ParseAnyServerVersion("8.0-dsc");
//   v->String();      // "8.0-dsc"
//   v->VString();     // "v80dsc"

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quarro-go/quarroext/serverstorage/serverstorage.h"

namespace quarrogo::versions {

using quarroext::serverstorage::StorageType;

class ServerVersion {
 public:
  // The empty version (0.0, attached storage).
  ServerVersion() = default;
  ServerVersion(int64_t major, int64_t minor, StorageType storage = StorageType())
      : major_(major), minor_(minor), storage_(storage) {}

  int64_t Major() const { return major_; }
  int64_t Minor() const { return minor_; }
  StorageType Storage() const { return storage_; }

  bool IsEmpty() const { return major_ == 0 && minor_ == 0 && storage_ == StorageType(); }
  bool IsDisagg() const { return storage_.IsDisagg(); }

  // (major, minor) against the other's, major first; the storage kind does not count.
  bool AtLeast(const ServerVersion& other) const;
  bool LessThan(const ServerVersion& other) const;
  bool MatchMajorAndMinor(const ServerVersion& other) const;

  // -1, 0 or 1 by major, then minor, then storage kind (attached before disaggregated).
  int Compare(const ServerVersion& other) const;
  // Compare gives 0: the storage kind counts.
  bool Equals(const ServerVersion& other) const { return Compare(other) == 0; }

  // "8.0", or "8.0-dsc" when the storage kind has a suffix.
  std::string String() const;
  // "8.0".
  std::string StringNoStorage() const;
  // String without its dots: "80", "80-dsc".
  std::string StringNoDot() const;
  // "v80", "v80dsc".
  std::string VString() const;
  // "v80".
  std::string VStringNoStorage() const;

  // The bytes of String.
  std::string MarshalText() const { return String(); }
  // Parses text with ParseAnyServerVersion; on failure the value stays as it was.
  [[nodiscard]] base::Error UnmarshalText(std::string_view text);

 private:
  int64_t major_ = 0;
  int64_t minor_ = 0;
  StorageType storage_;
};

// Parses major.minor(.patch)(-storage), where the only storage text is "dsc". Pieces past the
// minor version are not looked at: "8.0.4.1" parses, "8.", "8.0-rc1" and "8.0-dsc-x" do not.
[[nodiscard]] base::Result<ServerVersion> ParseAnyServerVersion(std::string_view text);

}  // namespace quarrogo::versions
