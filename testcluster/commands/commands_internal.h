// Small helpers the command handlers' files share (not part of the library's interface).

#pragma once

#include <string_view>

namespace testcluster::commands_internal {

// The major version of "M.m.p".
inline int MajorVersion(std::string_view version) {
  int major = 0;
  for (char c : version) {
    if (c < '0' || c > '9') break;
    major = major * 10 + (c - '0');
  }
  return major;
}

// The writes a session may retry (and a transaction may hold): insert, update, delete,
// findAndModify and bulkWrite.
inline bool RetryableWriteCommand(std::string_view name) {
  for (std::string_view n :
       {"insert", "update", "delete", "findAndModify", "findandmodify", "bulkWrite"}) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace testcluster::commands_internal
