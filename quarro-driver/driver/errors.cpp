/*
 * Classifies server errors by code, message text and label, and builds their texts. The code lists
 * and text tests at the top are shared by Error, WriteConcernError and WriteCommandError, so a
 * change to one list can change the answers of several methods. For a write, labels decide first,
 * then the server's wire version, and codes last. The methods only read the error they are called
 * on.
 */
#include "quarro-driver/driver/errors.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "quarro-driver/bson/raw.h"

namespace quarro::driver {
namespace {

// Membership is a linear scan; the lists are short and fixed.
constexpr std::array<int32_t, 13> kRetryableCodes = {6,    7,     89,    91,    134,   189,  262,
                                                     9001, 10107, 11600, 11602, 13435, 13436};
// The lists overlap: 11600 and 91 also count as shutting down, and all five are retryable.
constexpr std::array<int32_t, 5> kNodeIsRecoveringCodes = {11600, 11602, 13436, 189, 91};
// 10058 is absent from the retryable list, so it means not primary without allowing a retry by
// code.
constexpr std::array<int32_t, 3> kNotPrimaryCodes = {10107, 13435, 10058};
constexpr std::array<int32_t, 2> kNodeIsShuttingDownCodes = {11600, 91};

// Wire version 9 is the first whose servers add the retryable-write label themselves.
constexpr int32_t kLabelOnlyRetryWireVersion = 9;

// The code stays 64 bits wide in the comparison, so a large value cannot be cut down to a listed
// one.
template <std::size_t N>
bool CodeIn(const std::array<int32_t, N>& codes, int64_t code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool Contains(const std::vector<std::string>& labels, std::string_view label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

bool Recovering(int64_t code, const std::string& message) {
  if (CodeIn(kNodeIsRecoveringCodes, code)) return true;
  // The text counts only when there is no code; an unlisted nonzero code with the same words gives
  // false.
  return code == 0 && message.find("node is recovering") != std::string::npos;
}

bool ShuttingDown(int64_t code, const std::string& message) {
  if (CodeIn(kNodeIsShuttingDownCodes, code)) return true;
  return code == 0 && message.find("node is shutting down") != std::string::npos;
}

bool NotPrimaryTest(int64_t code, const std::string& message) {
  if (CodeIn(kNotPrimaryCodes, code)) return true;
  return code == 0 && message.find("not master") != std::string::npos;
}

bool TransactionNumbersUnsupported(int64_t code, const std::string& message) {
  if (code != 20) return false;
  std::string lower = message;
  // The unsigned char parameter matters: std::tolower is undefined for most negative values, which
  // bytes above 127 can become as plain char.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.starts_with("transaction numbers");
}

}  // namespace

std::string RawDocumentText(const std::vector<uint8_t>& document) {
  return bson::Raw(std::vector<uint8_t>(document)).String();
}

std::string Error::Message() const {
  std::string text;
  if (!name.empty()) text = "(" + name + ")";
  text += " ";
  text += message;
  if (wrapped) {
    text += ": ";
    text += wrapped.Message();
  }
  return text;
}

std::vector<base::Error> Error::Unwrap() const {
  if (!wrapped) return {};
  return {wrapped};
}

bool Error::HasErrorLabel(std::string_view label) const { return Contains(labels, label); }

// Inside the class the bare name is this method, so the label constant needs its full
// qualification.
bool Error::NetworkError() const { return HasErrorLabel(::quarro::driver::NetworkError); }

bool Error::RetryableRead() const { return NetworkError() || CodeIn(kRetryableCodes, code); }

bool Error::RetryableWrite(std::optional<int32_t> max_wire_version) const {
  if (NetworkError() || HasErrorLabel(::quarro::driver::RetryableWriteError)) return true;
  // From version 9 a missing label is final: code 91 gives false at version 9, but true at 8 or
  // when the version is unknown.
  if (max_wire_version && *max_wire_version >= kLabelOnlyRetryWireVersion) return false;
  return CodeIn(kRetryableCodes, code);
}

bool Error::NodeIsRecovering() const { return Recovering(code, message); }
bool Error::NodeIsShuttingDown() const { return ShuttingDown(code, message); }
bool Error::NotPrimary() const { return NotPrimaryTest(code, message); }
bool Error::NamespaceNotFound() const { return code == 26 || message == "ns not found"; }
bool Error::UnsupportedStorageEngine() const {
  return TransactionNumbersUnsupported(code, message);
}

std::string WriteConcernError::Message() const {
  if (name.empty()) return message;
  return "(" + name + ") " + message;
}

bool WriteConcernError::NodeIsRecovering() const { return Recovering(code, message); }
bool WriteConcernError::NodeIsShuttingDown() const { return ShuttingDown(code, message); }
bool WriteConcernError::NotPrimary() const { return NotPrimaryTest(code, message); }

// An unknown version skips the router test and goes to the codes. Code 91 gives false for a router
// at version 8 and true for another server kind. Versions from 9 are not cut off here;
// WriteCommandError::Retryable does that before calling.
bool WriteConcernError::Retryable(uint32_t server_kind,
                                  std::optional<int32_t> max_wire_version) const {
  // Old routers do not pass the shard's retryability on through codes; only labels count there.
  if (server_kind == kRouterServerKind && max_wire_version &&
      *max_wire_version < kLabelOnlyRetryWireVersion) {
    return false;
  }
  return CodeIn(kRetryableCodes, code);
}

std::string WriteErrors::Message() const {
  std::string text = "write errors: [";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += ", ";
    text += "{" + errors[i].message + "}";
  }
  text += "]";
  return text;
}

std::string WriteCommandError::Message() const {
  std::string text = "write command error: [{" + write_errors.Message() + "}, {";
  text += write_concern_error ? write_concern_error->Message() : "<nil>";
  text += "}]";
  return text;
}

bool WriteCommandError::HasErrorLabel(std::string_view label) const {
  return Contains(labels, label);
}

bool WriteCommandError::Retryable(uint32_t server_kind,
                                  std::optional<int32_t> max_wire_version) const {
  if (HasErrorLabel(::quarro::driver::RetryableWriteError)) return true;
  if (max_wire_version && *max_wire_version >= kLabelOnlyRetryWireVersion) return false;
  // Write errors alone do not allow a retry: without the label, only a write concern error can.
  if (!write_concern_error) return false;
  return write_concern_error->Retryable(server_kind, max_wire_version);
}

bool WriteCommandError::UnsupportedStorageEngine() const {
  // One matching write error is enough; an empty list gives false.
  return std::any_of(
      write_errors.errors.begin(), write_errors.errors.end(),
      [](const WriteError& we) { return TransactionNumbersUnsupported(we.code, we.message); });
}

std::string QueryFailureError::Message() const {
  return message + ": " + RawDocumentText(response);
}

std::vector<base::Error> QueryFailureError::Unwrap() const {
  if (!wrapped) return {};
  return {wrapped};
}

std::string ResponseError::Message() const {
  if (!wrapped) return message;
  return message + ": " + wrapped.Message();
}

// Modes not named here count as disabled.
bool Enabled(RetryMode mode) {
  return mode == RetryMode::RetryOnce || mode == RetryMode::RetryOncePerCommand ||
         mode == RetryMode::RetryContext;
}

}  // namespace quarro::driver
