// The default codecs that move whole documents, raw bytes and hook-produced bytes: decoding into
// the ordered document D, the four value-hook codecs, the raw codecs (bsoncore::Document,
// bsoncore::Array, Raw, RawValue) and the code-with-scope codec; plus the per-element operations
// the list, fixed-array and map codecs share (EncodeElement, LookupElementEncoder, DecodeD).
//
// The codecs hold no state: any number of calls may run at once, each on its own reader or
// writer. default_registry.h's RegisterDocumentCodecs puts them into a registry.

#pragma once

#include <vector>

#include "base/error.h"
#include "base/reflect/type.h"
#include "base/reflect/value.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/registry.h"
#include "quarro-driver/bson/value_reader.h"
#include "quarro-driver/bson/value_writer.h"

namespace quarro::bson {

// An element slot (a dynamic value) that holds nothing. LookupElementEncoder reports it; the
// composite encoders write BSON null in its place and never pass it on.
inline const base::Error& ErrInvalidValue =
    base::Sentinel(base::New("cannot encode invalid element"));

// A bsoncore::Document or bsoncore::Array target met a document or array. Those types are views
// over bytes someone else owns, and a decoder has no storage it could hand them that outlives the
// call: decode into bson::Raw (or RawValue), which owns its bytes, instead.
inline const base::Error& ErrDecodeIntoView = base::Sentinel(
    base::New("cannot decode into a bsoncore view: it cannot own the decoded bytes; use bson.Raw"));

// ---- D and elements ----------------------------------------------------------------------------

// Decodes a document (or the reader's top level) into a D target of exactly type D; null and
// undefined give the absent D. Nested values follow the dynamic-value rules (type map), so nested
// documents become D and arrays A. An element's failure is returned bare, without its key.
[[nodiscard]] base::Error DDecodeValue(DecodeContext dc, ValueReader& vr, const reflect::Value& v);

// The elements of the document the reader stands on (type 0 or embedded document; else
// "cannot decode <type> into a D"), in order. A failing element's error carries its key.
[[nodiscard]] base::Result<std::vector<E>> DecodeD(DecodeContext dc, ValueReader& vr);

// The remaining elements of an open document, in order, each decoded as a dynamic value; a
// failing element's error carries its key (NewDecodeError).
[[nodiscard]] base::Result<std::vector<E>> DecodeElemsFromDocumentReader(DecodeContext dc,
                                                                         DocumentReader& dr);

// Writes one pair into an open document: the key, then BSON null for an empty value, else the
// value through the encoder of its own dynamic type (a lookup error comes back without the key).
[[nodiscard]] base::Error EncodeElement(EncodeContext ec, DocumentWriter& dw, const E& e);

// What LookupElementEncoder chose for one element.
struct ElementEncoder {
  // Null when the lookup failed or the slot is empty; owned by the registry (or, when given, by
  // the caller) and valid as long as it.
  const ValueEncoder* encoder;
  reflect::Value value;  // the element, or the dynamic value's content
  base::Error err;       // ErrInvalidValue for an empty slot, or the lookup's error
};

// With an encoder given, or an element whose kind is not interface: that encoder and the element.
// Otherwise the element is a dynamic-value slot: its content and the encoder of the content's own
// type, or ErrInvalidValue when the slot holds nothing.
[[nodiscard]] ElementEncoder LookupElementEncoder(EncodeContext ec, const ValueEncoder* enc,
                                                  const reflect::Value& element);

// ---- Value hooks -------------------------------------------------------------------------------

// Whether v is a null pointer (through any number of pointer levels) to a type that implements
// `hook` itself (the const form of the method). Such a value is written as null without calling
// the hook.
bool IsImplementationNil(const reflect::Value& v, const reflect::Type* hook);

// Write the bytes of MarshalBSONValue (as the type it names) and of MarshalBSON (as an embedded
// document). The bytes are checked before they are written: a type byte that names no type, or
// bytes whose length does not match what they declare, are refused rather than copied into the
// output as a corrupt document.
[[nodiscard]] base::Error ValueMarshalerEncodeValue(EncodeContext ec, ValueWriter& vw,
                                                    const reflect::Value& v);
[[nodiscard]] base::Error MarshalerEncodeValue(EncodeContext ec, ValueWriter& vw,
                                               const reflect::Value& v);
// Hand the current value's bytes to UnmarshalBSONValue (type byte and value bytes) or to
// UnmarshalBSON (value bytes only). A pointer target meeting null (ValueUnmarshaler) or a value
// without bytes (Unmarshaler: null, undefined, min and max key) becomes the null pointer.
[[nodiscard]] base::Error ValueUnmarshalerDecodeValue(DecodeContext dc, ValueReader& vr,
                                                      const reflect::Value& v);
[[nodiscard]] base::Error UnmarshalerDecodeValue(DecodeContext dc, ValueReader& vr,
                                                 const reflect::Value& v);

// ---- Raw codecs --------------------------------------------------------------------------------

[[nodiscard]] base::Error CoreDocumentEncodeValue(EncodeContext ec, ValueWriter& vw,
                                                  const reflect::Value& v);
// Null and undefined give the empty view; a document or array is refused with ErrDecodeIntoView.
[[nodiscard]] base::Error CoreDocumentDecodeValue(DecodeContext dc, ValueReader& vr,
                                                  const reflect::Value& v);

// The codec of bsoncore::Array, both directions. Decoding refuses an array as
// CoreDocumentDecodeValue refuses a document.
class ArrayCodec final : public ValueEncoder, public ValueDecoder {
 public:
  base::Error EncodeValue(EncodeContext ec, ValueWriter& vw,
                          const reflect::Value& v) const override;
  base::Error DecodeValue(DecodeContext dc, ValueReader& vr,
                          const reflect::Value& v) const override;
};

[[nodiscard]] base::Error RawEncodeValue(EncodeContext ec, ValueWriter& vw,
                                         const reflect::Value& v);
// A document, the top level or (from a binary reader) an array: the bytes into a new buffer the
// Raw owns. Null and undefined give the empty Raw.
[[nodiscard]] base::Error RawDecodeValue(DecodeContext dc, ValueReader& vr,
                                         const reflect::Value& v);
// Type 0x01..0x13, 0x7F or 0xFF only: "the RawValue Type specifies an invalid BSON type: 0x..".
[[nodiscard]] base::Error RawValueEncodeValue(EncodeContext ec, ValueWriter& vw,
                                              const reflect::Value& v);
// Any value: its type byte and bytes, owned by the RawValue.
[[nodiscard]] base::Error RawValueDecodeValue(DecodeContext dc, ValueReader& vr,
                                              const reflect::Value& v);

// ---- Code with scope ---------------------------------------------------------------------------

// The code, then the scope encoded by the encoder of its own dynamic type (it must encode as a
// document; an empty scope fails with the lookup error for an absent type).
[[nodiscard]] base::Error CodeWithScopeEncodeValue(EncodeContext ec, ValueWriter& vw,
                                                   const reflect::Value& v);
// The scope always decodes to a D (elements by the dynamic-value rules, failing keys reported);
// null and undefined give the zero CodeWithScope.
[[nodiscard]] base::Result<reflect::Value> CodeWithScopeDecodeType(DecodeContext dc,
                                                                   ValueReader& vr,
                                                                   const reflect::Type* t);
[[nodiscard]] base::Error CodeWithScopeDecodeValue(DecodeContext dc, ValueReader& vr,
                                                   const reflect::Value& v);

}  // namespace quarro::bson
