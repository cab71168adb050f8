// The frame mode that the binary and Extended JSON readers and writers keep for each nesting level,
// and TransitionError, the error all of them return when an operation is called in a place where
// it is not allowed. Plain values; use from any thread.

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quarro::bson {

// What a reader's or writer's frame stands on. Mode{} (0) is a frame not yet set.
enum class Mode : int32_t {
  kTopLevel = 1,             // outside any value: at the start of the input
  kDocument = 2,             // inside a document, between elements
  kArray = 3,                // inside an array, between elements
  kValue = 4,                // on an array element's value (no key)
  kElement = 5,              // on a document element's value (key already read)
  kCodeWithScope = 6,        // inside the scope document of a code-with-scope value
  kCodeWithScopeSpacer = 7,  // the writers' placeholder frame below a scope document
};

// The frames a reader's or writer's stack has room for before it first grows.
inline constexpr size_t kInitialFrames = 5;

// How many frames end when the value a reader or writer stands on (frame mode m) is finished: a
// container and the element or value frame that held it (2), an element or value frame (1), or
// none (the top level and the spacer, 0).
constexpr int FramesEndedBy(Mode m) {
  switch (m) {
    case Mode::kDocument:
    case Mode::kArray:
    case Mode::kCodeWithScope:
      return 2;
    case Mode::kElement:
    case Mode::kValue:
      return 1;
    default:
      return 0;
  }
}

// "TopLevel", "Document", "Array", "Value", "Element", "CodeWithScope", "CodeWithScopeSpacer";
// "Unknown" for any other value, 0 included. The text is static.
std::string_view String(Mode m);

// An operation was called where the current frame does not allow it.
class TransitionError final : public base::ErrorImpl {
 public:
  // parent is Mode{} when the current frame is the top-level frame; destination is Mode{} when the
  // operation enters no mode; modes are those the operation is allowed in; action is "read" or
  // "write".
  TransitionError(std::string name, Mode parent, Mode current, Mode destination,
                  std::vector<Mode> modes, std::string action)
      : name_(std::move(name)),
        parent_(parent),
        current_(current),
        destination_(destination),
        modes_(std::move(modes)),
        action_(std::move(action)) {}

  // "ReadInt32 can only read while positioned on a Element or Value but is positioned on a
  // TopLevel"; with a destination "... can only read a Element while ..."; with a parent
  // "... with parent Array". Three or more modes read "TopLevel, Document, or CodeWithScope".
  std::string Message() const override;
  std::string_view TypeName() const override { return "quarro::bson::TransitionError"; }

  const std::string& name() const { return name_; }
  Mode parent() const { return parent_; }
  Mode current() const { return current_; }
  Mode destination() const { return destination_; }
  const std::vector<Mode>& modes() const { return modes_; }
  const std::string& action() const { return action_; }

 private:
  std::string name_;
  Mode parent_;
  Mode current_;
  Mode destination_;
  std::vector<Mode> modes_;
  std::string action_;
};

}  // namespace quarro::bson
