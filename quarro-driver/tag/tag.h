// Server tags and tag sets: the labels a replica-set member carries ({dc: ny, rack: 1}) and that a
// read preference can require of the server it selects. Plain values; share them freely.

#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarro::tag {

// One label of a server.
struct Tag {
  std::string Name;
  std::string Value;

  // "name=value".
  std::string String() const;

  friend bool operator==(const Tag&, const Tag&) = default;
};

// An ordered list of tags. A server matches a set when it carries every tag of it.
class Set {
 public:
  Set() = default;
  Set(std::vector<Tag> tags) : tags_(std::move(tags)) {}  // NOLINT: a set is its list of tags.
  Set(std::initializer_list<Tag> tags) : tags_(tags) {}

  const std::vector<Tag>& Tags() const { return tags_; }
  bool empty() const { return tags_.empty(); }
  size_t size() const { return tags_.size(); }
  auto begin() const { return tags_.begin(); }
  auto end() const { return tags_.end(); }
  void push_back(Tag tag) { tags_.push_back(std::move(tag)); }

  // True when some tag has exactly this name and exactly this value (case matters).
  bool Contains(std::string_view name, std::string_view value) const;

  // True when the set contains every tag of `tags`; an empty list is always contained.
  bool ContainsAll(const std::vector<Tag>& tags) const;

  // The tags' texts joined by ",", in order; the empty set gives "".
  std::string String() const;

  friend bool operator==(const Set&, const Set&) = default;

 private:
  std::vector<Tag> tags_;
};

}  // namespace quarro::tag
