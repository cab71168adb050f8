/*
 * Turns a collection's raw options into the create command for the destination. The options are
 * decoded into an ordered document, edited by key, then moved in behind the create element, so
 * those that stay keep their order. The helpers look at top-level elements only.
 */
#include "internal/tandry/eventutil/create_cmd.h"

#include <algorithm>
#include <string>

#include "quarro-driver/bson/marshal.h"
#include "shared/labelederror/label.h"

namespace tandry::eventutil {

namespace {

namespace le = shared::labelederror;
using quarro::bson::D;

// Erases each element with this key, repeated ones included; a missing key leaves d unchanged.
void RemoveKey(D& d, std::string_view key) {
  std::erase_if(d, [&](const quarro::bson::E& e) { return e.Key == key; });
}

bool HoldsText(const D& d, std::string_view key, std::string_view text) {
  return std::any_of(d.begin(), d.end(), [&](const quarro::bson::E& e) {
    const std::string* s = e.Value.As<std::string>();
    return e.Key == key && s != nullptr && *s == text;
  });
}

// A value that As does not give as a bool counts as not true.
bool HoldsTrue(const D& d, std::string_view key) {
  return std::any_of(d.begin(), d.end(), [&](const quarro::bson::E& e) {
    const bool* b = e.Value.As<bool>();
    return e.Key == key && b != nullptr && *b;
  });
}

}  // namespace

std::pair<D, LabeledError> GetCreateCmdFromCollOpts(std::string_view coll_name,
                                                    const quarro::bson::Raw& coll_opts) {
  D opts;
  if (base::Error err = quarro::bson::Unmarshal(coll_opts.bytes(), opts)) {
    LabeledError lerr = le::NewFromErrorWithMsg(err, "failed to unmarshal collection options");
    lerr.WithCollection(std::string(coll_name));
    return {D(), lerr};
  }
  RemoveKey(opts, "temp");
  RemoveKey(opts, "autoIndexId");
  RemoveKey(opts, "prepareConstraintValidationLevel");
  if (HoldsText(opts, "validationLevel", "constraint")) RemoveKey(opts, "validationLevel");
  RemoveKey(opts, "recordIdsReplicated");
  // {capped: true, size: 4096, max: 10} becomes {capped: true, size: 2^50}. Without capped: true,
  // size and max pass through untouched.
  if (HoldsTrue(opts, "capped")) {
    auto size = std::find_if(opts.begin(), opts.end(),
                             [](const quarro::bson::E& e) { return e.Key == "size"; });
    if (size != opts.end()) {
      size->Value = quarro::bson::Value(kCappedSizeDuringSync);
    } else {
      opts.push_back({"size", quarro::bson::Value(kCappedSizeDuringSync)});
    }
    RemoveKey(opts, "max");
  }
  // Starting from create and appending afterwards keeps the command name the first key. The
  // elements are moved, so opts is spent after the loop.
  D cmd{{"create", quarro::bson::Value(std::string(coll_name))}};
  for (quarro::bson::E& e : opts) cmd.push_back(std::move(e));
  return {std::move(cmd), nullptr};
}

}  // namespace tandry::eventutil
