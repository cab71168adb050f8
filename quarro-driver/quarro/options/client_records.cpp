/*
 * Checks a declared API version by its exact text and fills the logger record through setters that
 * return the same object, so chained calls all change one record.
 */
#include "quarro-driver/quarro/options/client_records.h"

#include "base/format.h"

namespace quarro::options {

base::Error ServerAPIVersion::Validate() const {
  // The match is on the whole text: "1.0" fails, and so does a default-constructed version, whose
  // text is empty.
  if (version_ == ServerAPIVersion1.String()) return nullptr;
  return base::Errorf(
      "api version %q not supported; this driver version only supports API version \"1\"",
      version_);
}

ServerAPIOptions ServerAPI(ServerAPIVersion version) {
  return ServerAPIOptions{.ServerAPIVersion = std::move(version)};
}

LoggerOptions& LoggerOptions::SetComponentLevel(LogComponent component, LogLevel level) {
  // An absent map means no level was ever set, so it is created only here.
  if (!ComponentLevels) ComponentLevels.emplace();
  (*ComponentLevels)[component] = level;
  return *this;
}

LoggerOptions& LoggerOptions::SetMaxDocumentLength(uint64_t length) {
  MaxDocumentLength = length;
  return *this;
}

LoggerOptions& LoggerOptions::SetSink(std::shared_ptr<LogSink> sink) {
  Sink = std::move(sink);
  return *this;
}

LoggerOptions Logger() { return {}; }
AutoEncryptionOptions AutoEncryption() { return {}; }

}  // namespace quarro::options
