// The frame modes of the older library's value readers and writers, the error every one of them
// returns for an operation called where it is not allowed, and the two end markers of container
// reads. Immutable values; use from any thread.

#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace legacybson::bsonrw {

// Where in the value tree a reader's or writer's frame stands. Values outside 1..7 are unknown.
enum class mode : int {
  kUnknown = 0,
  mTopLevel = 1,
  mDocument = 2,
  mArray = 3,
  mValue = 4,
  mElement = 5,
  mCodeWithScope = 6,
  mSpacer = 7,  // writer only: between a code-with-scope frame and its scope document
};

// The frames a reader's or writer's stack has room for before it first grows.
inline constexpr size_t kInitialFrames = 5;

// "UnknownMode", "TopLevel", "DocumentMode", "ArrayMode", "ValueMode", "ElementMode",
// "CodeWithScopeMode", "CodeWithScopeSpacerFrame".
std::string_view String(mode m);
// The names inside TransitionError texts: "Unknown", "TopLevel", "Document", ...,
// "CodeWithScopeSpacer".
std::string_view TypeString(mode m);

// ReadElement at the end of a document, ReadValue at the end of an array. Compared by identity
// (base::Is), also when wrapped.
inline const base::Error ErrEOD = base::New("end of document");
inline const base::Error ErrEOA = base::New("end of array");

// An operation refused in the current position. `parent` is kUnknown for the bottom frame,
// `destination` kUnknown for operations that enter no frame; `action` is "read" or "write".
class TransitionError final : public base::ErrorImpl {
 public:
  TransitionError(std::string name, mode parent, mode current, mode destination,
                  std::vector<mode> modes, std::string action)
      : name_(std::move(name)),
        parent_(parent),
        current_(current),
        destination_(destination),
        modes_(std::move(modes)),
        action_(std::move(action)) {}

  // "<name> can only <action>[ a <destination>] while positioned on a <modes> but is positioned
  // on a <current>[ with parent <parent>]", the modes joined by "or" (and commas from three on).
  std::string Message() const override;
  std::string_view TypeName() const override { return "bsonrw.TransitionError"; }

  const std::string& name() const { return name_; }
  mode parent() const { return parent_; }
  mode current() const { return current_; }
  mode destination() const { return destination_; }
  const std::vector<mode>& modes() const { return modes_; }
  const std::string& action() const { return action_; }

 private:
  std::string name_;
  mode parent_;
  mode current_;
  mode destination_;
  std::vector<mode> modes_;
  std::string action_;
};

base::Error NewTransitionError(std::string name, mode parent, mode current, mode destination,
                               std::vector<mode> modes, std::string action);

}  // namespace legacybson::bsonrw
