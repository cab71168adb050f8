// The document, raw, code-with-scope and value-hook codecs of every registry.
#include <memory>

#include "base/reflect/describe.h"
#include "quarro-driver/bson/default_registry.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/document_codecs.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bson/value.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"

namespace quarro::bson {

void RegisterDocumentCodecs(Registry& r) {
  // Encoders by exact type. D has no entry of its own: the list kind writes it as a document.
  r.RegisterTypeEncoder(reflect::TypeOf<bsoncore::Array>(), std::make_shared<ArrayCodec>());
  r.RegisterTypeEncoder(reflect::TypeOf<bsoncore::Document>(), EncoderOf(&CoreDocumentEncodeValue));
  r.RegisterTypeEncoder(reflect::TypeOf<CodeWithScope>(), EncoderOf(&CodeWithScopeEncodeValue));
  r.RegisterTypeEncoder(reflect::TypeOf<RawValue>(), EncoderOf(&RawValueEncodeValue));
  r.RegisterTypeEncoder(reflect::TypeOf<Raw>(), EncoderOf(&RawEncodeValue));

  // Decoders by exact type; encoding and decoding never share an instance.
  r.RegisterTypeDecoder(reflect::TypeOf<D>(), DecoderOf(&DDecodeValue));
  r.RegisterTypeDecoder(reflect::TypeOf<bsoncore::Array>(), std::make_shared<ArrayCodec>());
  r.RegisterTypeDecoder(reflect::TypeOf<bsoncore::Document>(), DecoderOf(&CoreDocumentDecodeValue));
  r.RegisterTypeDecoder(reflect::TypeOf<CodeWithScope>(),
                        DecoderOf(&CodeWithScopeDecodeValue, &CodeWithScopeDecodeType));
  r.RegisterTypeDecoder(reflect::TypeOf<RawValue>(), DecoderOf(&RawValueDecodeValue));
  r.RegisterTypeDecoder(reflect::TypeOf<Raw>(), DecoderOf(&RawDecodeValue));

  // The value hooks, in the order they are tried: the single-value hook before the document one.
  r.RegisterInterfaceEncoder(ValueMarshalerType(), EncoderOf(&ValueMarshalerEncodeValue));
  r.RegisterInterfaceEncoder(MarshalerType(), EncoderOf(&MarshalerEncodeValue));
  r.RegisterInterfaceDecoder(ValueUnmarshalerType(), DecoderOf(&ValueUnmarshalerDecodeValue));
  r.RegisterInterfaceDecoder(UnmarshalerType(), DecoderOf(&UnmarshalerDecodeValue));
}

}  // namespace quarro::bson
