// Small helpers that several of the coordinator's files share: the labeled form of a plain error
// (a failpoint's or a request check's), the text that log lines and messages print for a command
// or a list of names, the size of a GiB, and how long a wait runs before the coordinator logs that
// it goes on. Pure; call from any thread.

#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/reflect/value.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/extjson.h"
#include "quarro-driver/bson/marshal.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::internal_tandry {

inline constexpr uint64_t kBytesPerGiB = uint64_t{1} << 30;

// A wait on a lock or a slow read logs that it is still going after this long.
inline constexpr base::Duration kLongWaitInterval = std::chrono::seconds(10);

// The error an injected failpoint returns, with no labels of its own.
inline shared::labelederror::LabeledError FailpointError(const base::Error& err) {
  return shared::labelederror::NewFromError(err);
}

// A start request's refusal as the REST layer answers it: the plain error, with no labels.
inline shared::labelederror::LabeledError APIError(const base::Error& err) {
  return shared::labelederror::NewFromError(err);
}

// The command as relaxed Extended JSON, for log lines; a placeholder when it cannot be printed.
inline std::string CommandText(const quarro::bson::D& cmd) {
  base::Result<std::string> text =
      quarro::bson::MarshalExtJSON(base::reflect::Value::OfConst(cmd), false, false);
  return text ? *text : std::string("<unprintable command>");
}

// "[a b c]": a list of names as messages print it.
inline std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += " ";
    out += items[i];
  }
  return out + "]";
}

}  // namespace tandry::internal_tandry
