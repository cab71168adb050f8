// Pattern: a collection's shard-key pattern, the key document as the catalog stores it ({a: 1,
// "b.c": "hashed"}), with whether it names _id and the field paths in order. The empty pattern (no
// bytes) stands for an unsharded collection. Immutable after construction; copies share the bytes
// and may be read from any thread.

#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/element.h"

namespace quarrogo::shardkeys {

class Pattern {
 public:
  // The empty pattern.
  Pattern() = default;

  // The pattern of a key document; fails when the bytes are no valid document.
  [[nodiscard]] static base::Result<Pattern> FromRaw(std::vector<uint8_t> key_document);

  // The key document's bytes; empty for the empty pattern. Lives as long as any copy of the
  // pattern.
  std::span<const uint8_t> Raw() const;
  bool IsEmpty() const { return raw_ == nullptr; }
  // Whether a field of the key is _id.
  bool ContainsID() const { return contains_id_; }

  // The key's fields in order (views into Raw()).
  const std::vector<quarro::bsoncore::Element>& Elements() const { return elements_; }
  // The fields' paths in order, as the key document writes them ("b.c").
  const std::vector<std::string>& FieldPaths() const { return paths_; }

 private:
  std::shared_ptr<const std::vector<uint8_t>> raw_;
  bool contains_id_ = false;
  std::vector<quarro::bsoncore::Element> elements_;
  std::vector<std::string> paths_;
};

}  // namespace quarrogo::shardkeys
