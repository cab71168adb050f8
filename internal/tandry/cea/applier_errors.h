// The errors both change event appliers (and the change stream reader and dispatcher) raise: three
// kinds with fixed texts, two labelled error values made once at start, the name pattern of a
// convertToCapped's temporary collection, and the two wrappers through which an applier's
// failures leave it. The values are immutable; use them from any thread.
//
//   if (base::Is(err, ErrDDLEventsAreUnsupportedOnPre60Sources)) ...
//   return wrapEventApplicationError(applier.String(), err, event);

#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/tandry/cea/types/parsed_event.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::cea {

// A collection whose name marks it as the temporary collection of a convertToCapped.
class ConvertToCappedUnsupportedError final : public base::ErrorImpl {
 public:
  // "the `convertToCapped` command is not supported by tandry"
  std::string Message() const override;
  std::string_view TypeName() const override { return "cea.ConvertToCappedUnsupportedError"; }
};

// A rename whose source namespace is migrated and whose target is not.
class NsFilterRenamingOutOfFilterError final : public base::ErrorImpl {
 public:
  // "a collection cannot be renamed out of the included namespaces filter"
  std::string Message() const override;
  std::string_view TypeName() const override { return "cea.NsFilterRenamingOutOfFilterError"; }
};

// A rename whose target namespace is migrated and whose source is not.
class NsFilterRenamingIntoFilterError final : public base::ErrorImpl {
 public:
  // "a collection cannot be renamed into the included namespaces filter"
  std::string Message() const override;
  std::string_view TypeName() const override { return "cea.NsFilterRenamingIntoFilterError"; }
};

// The change stream reader saw a DDL event from a source older than 6.0: nonTransientError,
// unsupportedDDLOperationOnPre60SourceError, unsupportedOperationOnSourceError.
extern const shared::labelederror::LabeledError ErrDDLEventsAreUnsupportedOnPre60Sources;
// A capped collection was created on the source while capped collection handling is off:
// nonTransientError, unsupportedOperationOnSourceError.
extern const shared::labelederror::LabeledError ErrCappedCollectionHandlingDisabled;

// "^tmp.*[.]convertToCapped[.]", anchored at the start of the name. The compiled expression stays
// in the .cpp so that <regex> does not reach every includer.
class CollectionNamePattern {
 public:
  explicit CollectionNamePattern(std::string_view pattern);
  const std::string& String() const { return pattern_; }
  // Whether the expression matches within name.
  bool MatchString(std::string_view name) const;

 private:
  struct Compiled;
  std::string pattern_;
  std::shared_ptr<const Compiled> compiled_;
};
extern const CollectionNamePattern convertToCappedTempCollectionRegex;

// cause wrapped as "<applier> failed to apply `<type>` event (cluster time: {T:1 I:2}, namespace:
// <ns>, collUUID: <uuid>): <cause>" with client type destination; the labels of cause's chain and
// the metadata of its first labeled error are kept. Null when cause is null.
shared::labelederror::LabeledError wrapEventApplicationError(std::string_view applier,
                                                             const base::Error& cause,
                                                             const types::ParsedEvent& event);

// "<applier> received an event of unexpected type (`<type>`, cluster time: {T:1 I:2})" with client
// type source.
shared::labelederror::LabeledError createUnexpectedEventTypeError(std::string_view applier,
                                                                  const types::ParsedEvent& event);

}  // namespace tandry::cea
