#include "quarro-driver/bson/mode.h"

namespace quarro::bson {

std::string_view String(Mode m) {
  switch (m) {
    case Mode::kTopLevel:
      return "TopLevel";
    case Mode::kDocument:
      return "Document";
    case Mode::kArray:
      return "Array";
    case Mode::kValue:
      return "Value";
    case Mode::kElement:
      return "Element";
    case Mode::kCodeWithScope:
      return "CodeWithScope";
    case Mode::kCodeWithScopeSpacer:
      return "CodeWithScopeSpacer";
  }
  return "Unknown";
}

std::string TransitionError::Message() const {
  // The article is always "a", even before Element and Array: the text is matched by callers and
  // kept as it has always read.
  std::string t = name_ + " can only " + action_;
  if (destination_ != Mode{}) {
    t += " a ";
    t += String(destination_);
  }
  t += " while positioned on a";
  const size_t n = modes_.size();
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && n > 2) t += ",";
    if (i == n - 1 && n > 1) t += " or";
    t += " ";
    t += String(modes_[i]);
  }
  t += " but is positioned on a ";
  t += String(current_);
  if (parent_ != Mode{}) {
    t += " with parent ";
    t += String(parent_);
  }
  return t;
}

}  // namespace quarro::bson
