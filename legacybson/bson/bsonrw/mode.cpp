/*
 * Gives frame modes their names and builds the error for an operation called in the wrong
 * position. One function names a frame by itself, the other supplies the names used inside error
 * sentences. The error stores modes and composes its sentence only when Message is called.
 */
#include "legacybson/bson/bsonrw/mode.h"

namespace legacybson::bsonrw {

std::string_view String(mode m) {
  switch (m) {
    case mode::mTopLevel:
      return "TopLevel";
    case mode::mDocument:
      return "DocumentMode";
    case mode::mArray:
      return "ArrayMode";
    case mode::mValue:
      return "ValueMode";
    case mode::mElement:
      return "ElementMode";
    case mode::mCodeWithScope:
      return "CodeWithScopeMode";
    case mode::mSpacer:
      return "CodeWithScopeSpacerFrame";
    // Also reached by integers outside the enumerators that were cast to mode.
    default:
      return "UnknownMode";
  }
}

std::string_view TypeString(mode m) {
  switch (m) {
    case mode::mTopLevel:
      return "TopLevel";
    case mode::mDocument:
      return "Document";
    case mode::mArray:
      return "Array";
    case mode::mValue:
      return "Value";
    case mode::mElement:
      return "Element";
    case mode::mCodeWithScope:
      return "CodeWithScope";
    case mode::mSpacer:
      return "CodeWithScopeSpacer";
    default:
      return "Unknown";
  }
}

std::string TransitionError::Message() const {
  std::string out = name_ + " can only " + action_;
  if (destination_ != mode::kUnknown) out.append(" a ").append(TypeString(destination_));
  out.append(" while positioned on a");
  const size_t n = modes_.size();
  // Three modes give "TopLevel, Document, or CodeWithScope" and two give "Element or Value"
  // without a comma. An empty list adds nothing, so the text runs straight on to "but is
  // positioned".
  for (size_t ind = 0; ind < n; ++ind) {
    if (ind != 0 && n > 2) out.push_back(',');
    if (ind == n - 1 && n > 1) out.append(" or");
    out.append(" ").append(TypeString(modes_[ind]));
  }
  out.append(" but is positioned on a ").append(TypeString(current_));
  if (parent_ != mode::kUnknown) out.append(" with parent ").append(TypeString(parent_));
  return out;
}

base::Error NewTransitionError(std::string name, mode parent, mode current, mode destination,
                               std::vector<mode> modes, std::string action) {
  return base::MakeError<TransitionError>(std::move(name), parent, current, destination,
                                          std::move(modes), std::move(action));
}

}  // namespace legacybson::bsonrw
