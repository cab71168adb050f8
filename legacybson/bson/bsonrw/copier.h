// Copier: the older library's mover of BSON values between value readers, value writers and raw
// bytes, for values the codecs do not decode (raw documents, arrays and values). Between the
// binary reader and writer whole values move as bytes, unchanged; any other reader or writer is
// walked value by value. The walk keeps its own stack on the heap, so every document a reader
// accepts can be copied, however deep.
//
//   bsonrw::SliceWriter sink;
//   auto vw = pool.Get(&sink);
//   base::Error err = bsonrw::Copier{}.CopyDocumentFromBytes(*vw, doc);   // sink.buf == doc
//
// An empty value: call it from any thread, as long as each reader and writer is used by one
// caller at a time. The pooled readers and writers it borrows are given back on every path.

#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "legacybson/bson/bsonrw/reader.h"
#include "legacybson/bson/bsonrw/writer.h"

namespace legacybson::bsonrw {

// Opens one element of a destination for a key and returns the writer of its value.
using writeElementFn = std::function<base::Result<ValueWriter*>(std::string_view key)>;

// Every operation stops at the first error and returns it unchanged; what was written before it
// stays in the destination (an opened element or document is not closed).
struct Copier {
  // Reads a document from src and writes it to dst.
  [[nodiscard]] base::Error CopyDocument(ValueWriter& dst, ValueReader& src) const;
  // Writes the raw document src to dst: WriteDocument, its elements, WriteDocumentEnd.
  [[nodiscard]] base::Error CopyDocumentFromBytes(ValueWriter& dst,
                                                  std::span<const uint8_t> src) const;
  // Writes the raw array src to dst as an array; its keys are ignored.
  [[nodiscard]] base::Error CopyArrayFromBytes(ValueWriter& dst,
                                               std::span<const uint8_t> src) const;
  // The elements of the raw document src into the open document dst (no end).
  [[nodiscard]] base::Error CopyBytesToDocumentWriter(DocumentWriter& dst,
                                                      std::span<const uint8_t> src) const;
  // The elements of the raw array src into the open array dst, which numbers them anew.
  [[nodiscard]] base::Error CopyBytesToArrayWriter(ArrayWriter& dst,
                                                   std::span<const uint8_t> src) const;
  // The value of type t whose bytes (no type code, no key) are src. A binary destination takes
  // the bytes as they are, unchecked.
  [[nodiscard]] base::Error CopyValueFromBytes(ValueWriter& dst, bsontype::Type t,
                                               std::span<const uint8_t> src) const;
  // The value src stands on into dst. "Cannot copy unknown BSON type <name>" for a type code
  // that names no type.
  [[nodiscard]] base::Error CopyValue(ValueWriter& dst, ValueReader& src) const;

  // Appends the next document of src to dst (a binary reader appends the bytes of whatever value
  // it stands on). On an error dst keeps what was written.
  [[nodiscard]] base::Error AppendDocumentBytes(std::vector<uint8_t>& dst, ValueReader& src) const;
  // The same for an array value. A reader that is not a binary reader gives the array's bytes in
  // their own layout: a document with the keys "0", "1", ....
  [[nodiscard]] base::Error AppendArrayBytes(std::vector<uint8_t>& dst, ValueReader& src) const;
  // Appends the bytes of the value src stands on to dst and returns its type; on an error dst is
  // as given.
  [[nodiscard]] base::Result<bsontype::Type> AppendValueBytes(std::vector<uint8_t>& dst,
                                                              ValueReader& src) const;
  [[nodiscard]] base::Result<std::vector<uint8_t>> CopyDocumentToBytes(ValueReader& src) const;
  [[nodiscard]] base::Result<std::pair<bsontype::Type, std::vector<uint8_t>>> CopyValueToBytes(
      ValueReader& src) const;
};

// The raw walk under the byte copies: each element of the document src is opened with
// write_element and its value copied from its bytes. Bytes past the declared length are ignored.
[[nodiscard]] base::Error copyBytesToValueWriter(std::span<const uint8_t> src,
                                                 const writeElementFn& write_element);

// The idle readers and writers of the copier's pools, for tests.
size_t IdleCopierReadersForTest();
size_t IdleCopierWritersForTest();

}  // namespace legacybson::bsonrw
