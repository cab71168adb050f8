// BSONOptions: switches of document encoding and decoding that a client, database or collection
// applies when it encodes commands and decodes replies. Each true flag turns on the encoder or
// decoder setting of the same name; a false flag leaves the codec default. A plain value, shared
// by reference (std::shared_ptr<const BSONOptions>) once built.

#pragma once

namespace quarro::bson {
// The codec registry of the BSON layer; option records only hold references to it.
class Registry;
}  // namespace quarro::bson

namespace quarro::options {

struct BSONOptions {
  bool UseJSONStructTags = false;
  bool ErrorOnInlineDuplicates = false;
  bool IntMinSize = false;
  bool NilMapAsEmpty = false;
  bool NilSliceAsEmpty = false;
  bool NilByteSliceAsEmpty = false;
  bool OmitZeroStruct = false;
  bool OmitEmpty = false;
  bool StringifyMapKeysWithFmt = false;
  bool AllowTruncatingDoubles = false;
  bool BinaryAsSlice = false;
  bool DefaultDocumentM = false;
  bool DefaultDocumentMap = false;
  bool ObjectIDAsHexString = false;
  bool UseLocalTimeZone = false;
  bool ZeroMaps = false;
  bool ZeroStructs = false;

  friend bool operator==(const BSONOptions&, const BSONOptions&) = default;
};

}  // namespace quarro::options
