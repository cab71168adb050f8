/*
 * Formats tags as text and matches them by linear search over the set's list, comparing name and
 * value exactly.
 */
#include "quarro-driver/tag/tag.h"

namespace quarro::tag {

std::string Tag::String() const { return Name + "=" + Value; }

bool Set::Contains(std::string_view name, std::string_view value) const {
  for (const Tag& t : tags_) {
    if (t.Name == name && t.Value == value) return true;
  }
  return false;
}

// Each wanted tag is looked up on its own, so order and repeats in tags do not matter.
bool Set::ContainsAll(const std::vector<Tag>& tags) const {
  for (const Tag& t : tags) {
    if (!Contains(t.Name, t.Value)) return false;
  }
  return true;
}

std::string Set::String() const {
  std::string out;
  for (size_t i = 0; i < tags_.size(); ++i) {
    if (i > 0) out += ',';
    out += tags_[i].String();
  }
  return out;
}

}  // namespace quarro::tag
