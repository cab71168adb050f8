// Pattern: a collection's shard-key pattern, the key document as the catalog stores it ({a: 1,
// "b.c": "hashed"}), with whether it names _id at the top level and the field paths in order. The
// empty pattern (no bytes) stands for an unsharded collection. Immutable after construction
// (UnmarshalBSON replaces the whole value); copies share the bytes and may be read from any thread.
//
//   base::Result<Pattern> p = NewPattern(key_bytes);
//   if (p && p->ContainsID()) ...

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

  // The pattern of a key document; zero bytes give the empty pattern. Fails with "failed to
  // validate shard key pattern: <why>" when the bytes are no valid document.
  [[nodiscard]] static base::Result<Pattern> FromRaw(std::vector<uint8_t> key_document);

  // The key document's bytes; empty for the empty pattern. Lives as long as any copy of the
  // pattern.
  std::span<const uint8_t> Raw() const;
  bool IsEmpty() const { return raw_ == nullptr; }
  // Whether a top-level field of the key is named exactly _id ("_id.x" is not).
  bool ContainsID() const { return contains_id_; }

  // The key's fields in order (views into Raw()).
  const std::vector<quarro::bsoncore::Element>& Elements() const { return elements_; }
  // The fields' paths in order, as the key document writes them ("b.c").
  const std::vector<std::string>& FieldPaths() const { return paths_; }
  // The key document's canonical text, uncut; empty for the empty pattern.
  std::string String() const;

  // The key document unchanged; the empty pattern writes the empty document, so the bytes are
  // always a readable document.
  [[nodiscard]] base::Result<std::vector<uint8_t>> MarshalBSON() const;
  // Replaces this pattern by the pattern of doc (NewPattern); on an error it is unchanged.
  [[nodiscard]] base::Error UnmarshalBSON(std::span<const uint8_t> doc);

 private:
  std::shared_ptr<const std::vector<uint8_t>> raw_;
  bool contains_id_ = false;
  std::vector<quarro::bsoncore::Element> elements_;
  std::vector<std::string> paths_;
};

// Pattern::FromRaw under the name the callers use.
[[nodiscard]] base::Result<Pattern> NewPattern(std::vector<uint8_t> key_document);

}  // namespace quarrogo::shardkeys
