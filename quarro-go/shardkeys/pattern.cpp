/*
 * Builds a shard-key pattern from a key document and converts it back to bytes or text. FromRaw
 * does the work: it validates the bytes, splits them into elements and records the paths.
 * NewPattern and UnmarshalBSON both go through it, so they apply the same checks.
 */
#include "quarro-go/shardkeys/pattern.h"

#include "base/format.h"
#include "base/panic.h"

namespace quarrogo::shardkeys {

base::Result<Pattern> Pattern::FromRaw(std::vector<uint8_t> key_document) {
  Pattern p;
  if (key_document.empty()) return p;
  // The buffer goes behind a shared pointer before it is split, because the elements are views
  // into it. Copying or moving a pattern leaves the buffer in place, so those views stay valid.
  auto raw = std::make_shared<const std::vector<uint8_t>>(std::move(key_document));
  const quarro::bsoncore::Document doc(*raw);
  if (base::Error err = doc.Validate()) {
    return base::Unexpected(base::Errorf("failed to validate shard key pattern: %w", err));
  }
  auto elements = doc.Elements();
  // A validated document always splits; anything else is a broken invariant of bsoncore.
  if (!elements) {
    base::Panic(base::Sprintf("got error calling raw.Elements() on a validated raw: %s",
                              elements.error().Message()));
  }
  p.raw_ = std::move(raw);
  p.elements_ = *std::move(elements);
  for (const quarro::bsoncore::Element& e : p.elements_) {
    p.paths_.push_back(e.Key());
    if (p.paths_.back() == "_id") p.contains_id_ = true;
  }
  return p;
}

std::span<const uint8_t> Pattern::Raw() const {
  return raw_ == nullptr ? std::span<const uint8_t>() : std::span<const uint8_t>(*raw_);
}

std::string Pattern::String() const {
  if (raw_ == nullptr) return "";
  return quarro::bsoncore::Document(*raw_).String();
}

base::Result<std::vector<uint8_t>> Pattern::MarshalBSON() const {
  // The smallest BSON document: a little-endian length of 5 and the closing zero.
  if (raw_ == nullptr) return std::vector<uint8_t>{5, 0, 0, 0, 0};
  return *raw_;
}

base::Error Pattern::UnmarshalBSON(std::span<const uint8_t> doc) {
  // this is assigned only after FromRaw has succeeded, so a failure leaves the old pattern whole.
  base::Result<Pattern> p = FromRaw(std::vector<uint8_t>(doc.begin(), doc.end()));
  if (!p) return p.error();
  *this = *std::move(p);
  return nullptr;
}

base::Result<Pattern> NewPattern(std::vector<uint8_t> key_document) {
  return Pattern::FromRaw(std::move(key_document));
}

}  // namespace quarrogo::shardkeys
