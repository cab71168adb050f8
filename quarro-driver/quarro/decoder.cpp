/*
 * Pairs a raw document's reader with a decoder and copies the caller's registry and BSON switches
 * onto that decoder before handing it out.
 */
#include "quarro-driver/quarro/decoder.h"

#include "quarro-driver/quarro/options/bson_options.h"

namespace quarro {

// dec_ is given a pointer to the reader, so reader_ must stay declared before dec_: members are
// built in declaration order.
DocumentDecoder::DocumentDecoder(std::span<const uint8_t> doc)
    : reader_(bson::NewBufferedDocumentReader(doc)), dec_(reader_.get()) {}

std::unique_ptr<DocumentDecoder> getDecoder(std::span<const uint8_t> doc,
                                            const options::BSONOptions* opts,
                                            std::shared_ptr<const bson::Registry> registry) {
  auto d = std::make_unique<DocumentDecoder>(doc);
  if (registry) d->decoder().SetRegistry(std::move(registry));
  // Null opts keep the decoder's defaults. A switch that is false is skipped, not passed on as
  // "off".
  if (opts != nullptr) {
    bson::Decoder& dec = d->decoder();
    if (opts->AllowTruncatingDoubles) dec.AllowTruncatingDoubles();
    if (opts->BinaryAsSlice) dec.BinaryAsSlice();
    if (opts->DefaultDocumentM) dec.DefaultDocumentM();
    if (opts->DefaultDocumentMap) dec.DefaultDocumentMap();
    if (opts->ObjectIDAsHexString) dec.ObjectIDAsHexString();
    if (opts->UseJSONStructTags) dec.UseJSONStructTags();
    if (opts->UseLocalTimeZone) dec.UseLocalTimeZone();
    if (opts->ZeroMaps) dec.ZeroMaps();
    if (opts->ZeroStructs) dec.ZeroStructs();
  }
  return d;
}

}  // namespace quarro
