// The value copier: moves BSON values between value readers, value writers and raw bytes without
// decoding them into program values (raw documents, hook results, code-with-scope scopes pass
// through here). Binary readers and writers take a fast path that moves whole values as byte
// ranges; any other reader or writer is walked value by value.
//
//   std::vector<uint8_t> out;
//   auto vr = bson::NewBufferedDocumentReader(doc);
//   base::Error err = bson::AppendDocumentBytes(out, *vr);   // out == doc, byte for byte
//
// Stateless functions: call them from any thread, as long as each reader and writer is used by
// one caller at a time. The temporary binary writers come from a pool that is safe for concurrent
// use.

#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "quarro-driver/bson/value_reader.h"
#include "quarro-driver/bson/value_writer.h"

namespace quarro::bson {

// The deepest nesting of documents, arrays and code-with-scope scopes the copier walks; the
// outermost document is level 1. Stored documents nest at most 100 levels and commands or replies
// wrap them in a few more; anything deeper is hostile or broken input. The walk keeps its own
// stack on the heap, so the limit bounds memory, not the thread's stack.
inline constexpr int kMaxCopyDepth = 200;

// A walk met a container deeper than kMaxCopyDepth; nothing of that container was read.
inline const base::Error& ErrMaxCopyDepthExceeded = base::Sentinel(
    base::New("cannot copy BSON nested deeper than " + std::to_string(kMaxCopyDepth) + " levels"));

// Opens the next element of a destination for the given key and returns the writer of its value
// (a document's WriteDocumentElement, or an array's WriteArrayElement, which ignores the key).
using WriteElementFn = std::function<base::Result<ValueWriter*>(std::string_view key)>;

// Every function below returns the first error of the source or destination unchanged and stops
// there; what was written before stays in the destination.

// Copies the value the source stands on into dst. Types the copier does not know (0x00
// included) give "cannot copy unknown BSON type <name>".
[[nodiscard]] base::Error CopyValue(ValueWriter& dst, ValueReader& src);
// Reads a document from src (ReadDocument) and writes it to dst (WriteDocument), keys and element
// order kept.
[[nodiscard]] base::Error CopyDocument(ValueWriter& dst, ValueReader& src);
// Reads an array from src and writes it to dst; dst numbers the elements itself.
[[nodiscard]] base::Error CopyArray(ValueWriter& dst, ValueReader& src);
// Copies the remaining elements of an open document and ends dst with WriteDocumentEnd.
[[nodiscard]] base::Error CopyDocumentCore(DocumentWriter& dst, DocumentReader& src);

// Writes the raw document src to dst as a document (WriteDocument, elements, WriteDocumentEnd).
[[nodiscard]] base::Error CopyDocumentFromBytes(ValueWriter& dst, std::span<const uint8_t> src);
// Writes the raw array src to dst as an array; its keys are not looked at.
[[nodiscard]] base::Error CopyArrayFromBytes(ValueWriter& dst, std::span<const uint8_t> src);
// Writes the elements of the raw document src into the open document dst (no end).
[[nodiscard]] base::Error CopyBytesToDocumentWriter(DocumentWriter& dst,
                                                    std::span<const uint8_t> src);
// Writes the elements of the raw array src into the open array dst (no end).
[[nodiscard]] base::Error CopyBytesToArrayWriter(ArrayWriter& dst, std::span<const uint8_t> src);
// Walks the raw document src (int32 total length, elements of type byte, key, 0x00 and value,
// then 0x00), opening each element with write_element and copying its value bytes into it. Bytes
// past the declared length are ignored. Errors: fewer than 4 bytes or a negative length; a length
// below 4; a length beyond src; a missing end byte ("EOF"); an end byte before the end; a key
// without its 0x00; a value that does not fit; and those of write_element and the value copy.
[[nodiscard]] base::Error CopyBytesToValueWriter(std::span<const uint8_t> src,
                                                 const WriteElementFn& write_element);
// Writes the value of type t whose BSON value bytes are src. A binary destination takes the bytes
// as they are, unchecked; any other destination is given the value read from them.
[[nodiscard]] base::Error CopyValueFromBytes(ValueWriter& dst, Type t,
                                             std::span<const uint8_t> src);

// The type and BSON value bytes of the value the source stands on; the source moves past it.
[[nodiscard]] base::Result<std::pair<Type, std::vector<uint8_t>>> CopyValueToBytes(
    ValueReader& src);
// Appends the next document of src to dst, length prefix included. On an error dst holds its
// old bytes and as much of the document as was written.
[[nodiscard]] base::Error AppendDocumentBytes(std::vector<uint8_t>& dst, ValueReader& src);
// Appends the next array of src (src stands on an array value) to dst, as AppendDocumentBytes.
[[nodiscard]] base::Error AppendArrayBytes(std::vector<uint8_t>& dst, ValueReader& src);
// The next document of src as raw bytes.
[[nodiscard]] base::Result<std::vector<uint8_t>> CopyDocumentToBytes(ValueReader& src);

}  // namespace quarro::bson
