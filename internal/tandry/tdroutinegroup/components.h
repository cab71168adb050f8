// The names of a routine group's routines that were added and have not finished, in the order
// they were added (a name may appear more than once). The group's wait writes them into its
// slow-wait log line. Every operation may be called from any thread at once.

#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "eventlog/marshaler.h"
#include "internal/tandry/invariant/invariant.h"
#include "quarro-go/qsync/data_guard.h"

namespace tandry::tdroutinegroup {

class Components final : public eventlog::LogObjectMarshaler {
 public:
  Components() = default;

  // Appends name.
  void Add(std::string name);

  // Removes the first entry equal to name, keeping the order of the others, and returns how many
  // names remain. A name that is not present is an invariant failure "should remove one, before:
  // %v, after: %v" written through has_logger (which may be null); the list is then unchanged.
  size_t Remove(const invariant::HasLogger* has_logger, std::string_view name);

  size_t Size() const;
  std::vector<std::string> Names() const { return names_.GetValue(); }

  // "pendingComponents": the names as an array, when there are any; nothing otherwise.
  void MarshalEventObject(eventlog::Event& e) const override;

 private:
  quarrogo::qsync::DataGuard<std::vector<std::string>> names_;
};

}  // namespace tandry::tdroutinegroup
