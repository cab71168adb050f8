// The small pieces the read calls, the index view, the create calls and the find-and-modify calls
// share: the folding of option builders with the standard failure text, an option value as a
// document or a single value, the internal "rawData" and "addCommandFields" settings, and the
// cursor options a client gives. Not part of the public interface. Pure functions; call from any
// thread.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "quarro-driver/driver/batch_cursor.h"
#include "quarro-driver/quarro/options/lister.h"

namespace quarro::bson {
class D;
class Registry;
}  // namespace quarro::bson
namespace quarro::options {
struct BSONOptions;
}
namespace quarro {
class Client;
}

namespace quarro::callvalues {

// "failed to construct options from builder: %w".
base::Error foldError(const base::Error& err);

// The builders folded in order; a failing setter's error as it is, for the callers that report it
// bare or wrap it themselves.
template <class T>
[[nodiscard]] base::Result<T> foldBare(const std::vector<const options::Lister<T>*>& builders) {
  return options::NewOptions<T>(std::span<const options::Lister<T>* const>(builders));
}

// The builders folded in order, a failing setter giving foldError.
template <class T>
[[nodiscard]] base::Result<T> fold(const std::vector<const options::Lister<T>*>& builders) {
  auto folded = foldBare<T>(builders);
  if (!folded) return base::Unexpected(foldError(folded.error()));
  return folded;
}

// The value encoded as a document (marshal); an empty value gives ErrNilDocument.
[[nodiscard]] base::Result<std::vector<uint8_t>> encodeDocument(
    const options::AnyValue& v, const options::BSONOptions* opts,
    const std::shared_ptr<const bson::Registry>& registry);
// The value encoded as one BSON value (marshalValue); type 0 when the value is empty.
[[nodiscard]] base::Result<driver::RawValue> encodeValue(
    const options::AnyValue& v, const options::BSONOptions* opts,
    const std::shared_ptr<const bson::Registry>& registry);

// "rawData" when it holds a bool; "addCommandFields" when it holds a bson::D.
std::optional<bool> rawData(const xoptions::Options& internal);
std::shared_ptr<const bson::D> addCommandFields(const xoptions::Options& internal);

// A server error saying the namespace does not exist: code 26 or the message "ns not found".
bool isNamespaceNotFound(const base::Error& err);

// The options of a cursor the client's calls open: its command monitor, encryption hook and
// server API, the adaptive-retry budget and the overload retargeting switch.
driver::CursorOptions cursorOptions(const Client& client, uint32_t budget);

}  // namespace quarro::callvalues
