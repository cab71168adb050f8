#include "quarro-go/shardkeys/pattern.h"

namespace quarrogo::shardkeys {

base::Result<Pattern> Pattern::FromRaw(std::vector<uint8_t> key_document) {
  Pattern p;
  if (key_document.empty()) return p;
  auto raw = std::make_shared<const std::vector<uint8_t>>(std::move(key_document));
  const quarro::bsoncore::Document doc(*raw);
  if (base::Error err = doc.Validate()) return base::Unexpected(err);
  auto elements = doc.Elements();
  if (!elements) return base::Unexpected(elements.error());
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

}  // namespace quarrogo::shardkeys
