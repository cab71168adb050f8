// Options: the bag of internal command settings that have no public setter (the `rawData` flag,
// extra top-level command fields), keyed by text. Most per-operation option records carry one as
// their field `Internal`; the client options carry one as `Custom`. Filled by one thread; once an
// options record is built it is only read.

#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quarro-driver/quarro/options/any_value.h"

namespace quarro::xoptions {

class Options {
 public:
  // The map, absent until the first value is stored.
  std::optional<std::map<std::string, options::AnyValue, std::less<>>> Values;

  // Stores value under key, creating the map when absent; a second store replaces the value.
  void Set(std::string key, options::AnyValue value) {
    if (!Values) Values.emplace();
    (*Values)[std::move(key)] = std::move(value);
  }

  // The value stored under key, or null. The pointer lives until the bag is changed.
  const options::AnyValue* Get(std::string_view key) const {
    if (!Values) return nullptr;
    auto it = Values->find(key);
    return it == Values->end() ? nullptr : &it->second;
  }
};

}  // namespace quarro::xoptions
