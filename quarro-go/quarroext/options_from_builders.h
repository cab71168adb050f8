// OptionsFromBuilders: one options record from a list of the client library's option builders,
// for code that must read the merged options before it hands the builders on (a read preference
// the caller may or may not have set, say). Pure; call from any thread.
//
//   auto [opts, err] = OptionsFromBuilders<quarro::options::RunCmdOptions>(builders);
//   if (!err && opts.ReadPreference == nullptr) ...

#pragma once

#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "quarro-driver/quarro/options/lister.h"

namespace quarrogo::quarroext {

// Starts from an empty record and runs each builder's setters in order (null builders and null
// setters skipped). The first setter that fails stops the assembly: the record as built so far
// comes back beside that error. Otherwise the record and no error.
template <class T>
[[nodiscard]] std::pair<T, base::Error> OptionsFromBuilders(
    std::span<const quarro::options::Lister<T>* const> builders) {
  T opts{};
  for (const quarro::options::Lister<T>* builder : builders) {
    if (builder == nullptr) continue;
    for (const quarro::options::Setter<T>& set : builder->List()) {
      if (!set) continue;
      if (base::Error err = set(opts)) return {std::move(opts), std::move(err)};
    }
  }
  return {std::move(opts), nullptr};
}

template <class T>
[[nodiscard]] std::pair<T, base::Error> OptionsFromBuilders(
    const std::vector<const quarro::options::Lister<T>*>& builders) {
  return OptionsFromBuilders<T>(
      std::span<const quarro::options::Lister<T>* const>(builders.data(), builders.size()));
}

}  // namespace quarrogo::quarroext
