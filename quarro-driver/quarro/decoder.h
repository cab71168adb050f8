// getDecoder: the decoder every result of the client API reads a raw document with, carrying
// the decoding switches of the handle's BSON options and its registry.
//
//   auto dec = getDecoder(doc, opts, registry);   // doc must outlive dec
//   base::Error err = dec->Decode(base::reflect::Value::Of(target));
//
// Thread-safety: a decoder serves one caller at a time.

#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "quarro-driver/bson/decoder.h"
#include "quarro-driver/bson/value_reader.h"

namespace quarro::options {
struct BSONOptions;
}

namespace quarro {

// A decoder together with the pooled reader over its document.
class DocumentDecoder {
 public:
  DocumentDecoder(std::span<const uint8_t> doc);
  bson::Decoder& decoder() { return dec_; }
  [[nodiscard]] base::Error Decode(const base::reflect::Value& target) {
    return dec_.Decode(target);
  }

 private:
  bson::PooledValueReader reader_;
  bson::Decoder dec_;
};

// A decoder over one document: the default registry unless registry is given, and each decoding
// switch of opts that is set (DefaultDocumentMap applied after DefaultDocumentM, so it wins).
std::unique_ptr<DocumentDecoder> getDecoder(std::span<const uint8_t> doc,
                                            const options::BSONOptions* opts,
                                            std::shared_ptr<const bson::Registry> registry);

}  // namespace quarro
