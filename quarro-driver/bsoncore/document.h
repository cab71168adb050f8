// Document: a view of one encoded BSON document held in place, with its structural check, key-path
// lookup, positional access and element listing. Nothing is copied and no tree is built: lookups
// scan the encoded elements and return views into the same bytes. Only reads; any number of
// threads may use the same Document at once.
//
//   bsoncore::Document reply(bytes);               // bytes must outlive reply and its results
//   if (base::Error err = reply.Validate()) return err;
//   auto ok = reply.LookupErr("cursor", "firstBatch");
//
// The caller owns the bytes; every Document, Element and Value obtained from a Document is a view
// that lives as long as they do.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/reflect/type.h"
#include "quarro-driver/bsoncore/byte_view.h"
#include "quarro-driver/bsoncore/element.h"
#include "quarro-driver/bsoncore/errors.h"
#include "quarro-driver/bsoncore/text.h"
#include "quarro-driver/bsoncore/value.h"

namespace quarro::bsoncore {

class Document : public ByteView {
 public:
  using ByteView::ByteView;

  // Shallow structural check: the declared length is readable, at least 5, within the bytes and
  // ends on 0x00; every element is readable and passes Element::Validate; the walk ends on 0x00.
  // Nested documents and arrays are not walked. Bytes past the declared length are ignored.
  [[nodiscard]] base::Error Validate() const;
  // Validate of each document in order (a batch of them), the first failure's error; nothing when
  // all pass. Faster than one Validate after the other: the checks of several documents overlap.
  [[nodiscard]] static base::Error ValidateAll(std::span<const Document> docs);

  // The value at a key path, one key per nesting level: LookupErr("a", "b") finds b inside the
  // document (or array, by decimal position) under a. The first element with a key wins.
  // Errors: ErrEmptyKey without keys; ErrElementNotFound; InvalidDepthTraversalError when the path
  // goes on past a value that is neither document nor array; InsufficientBytesError for bytes
  // that cannot be read.
  template <class... Keys>
  requires(std::is_convertible_v<const Keys&, std::string_view>&&...)
      [[nodiscard]] base::Result<Value> LookupErr(const Keys&... keys) const {
    const std::array<std::string_view, sizeof...(Keys)> path = {std::string_view(keys)...};
    return LookupErr(std::span<const std::string_view>(path));
  }
  [[nodiscard]] base::Result<Value> LookupErr(std::span<const std::string_view> keys) const;

  // LookupErr with the error dropped: the empty Value (type 0, no bytes) when not found or
  // unreadable.
  template <class... Keys>
  requires(std::is_convertible_v<const Keys&, std::string_view>&&...) Value
      Lookup(const Keys&... keys)
  const { return LookupErr(keys...).value_or(Value{}); }
  Value Lookup(std::span<const std::string_view> keys) const {
    return LookupErr(keys).value_or(Value{});
  }

  // The values of several top-level keys, found in one walk: values[i] becomes the value of the
  // first element whose key is keys[i], or stays the empty Value when no element has that key. The
  // walk ends once every key is found, so a reader of a few fields pays one pass instead of one
  // per field. The errors of LookupErr when an element before that point cannot be read; values
  // found before the fault are kept. REQUIRES: values.size() == keys.size().
  [[nodiscard]] base::Error LookupEach(std::span<const std::string_view> keys,
                                       std::span<Value> values) const;

  // The element at zero-based position i; ErrOutOfBounds past the end.
  [[nodiscard]] base::Result<Element> IndexErr(std::size_t i) const;
  // REQUIRES: i is a valid position; otherwise the IndexErr error ends the process (base::Panic).
  Element Index(std::size_t i) const;

  // Every element in order, each one that passes Element::Validate. Elements are read within the
  // declared length only. On an error nothing is returned but the error.
  [[nodiscard]] base::Result<std::vector<Element>> Elements() const;
  // As Elements, into out: out is cleared first and keeps its capacity, so a caller listing one
  // document after another allocates nothing once out is large enough. On an error out holds the
  // elements before the fault.
  [[nodiscard]] base::Error Elements(std::vector<Element>& out) const;

  // Every value in order, each checked with Value::Validate.
  [[nodiscard]] base::Result<std::vector<Value>> Values() const;
  // As Values, appending to out; on an error the values read before the fault stay appended.
  [[nodiscard]] base::Error AppendValues(std::vector<Value>& out) const;

  // Canonical text cut at n bytes (see text.h). Stops reading elements once the limit is reached,
  // so showing the start of a large document costs only the part shown.
  TruncatedText StringN(int64_t n) const;
  std::string String() const;
  // Document(<declared length>){<Element::DebugString of each element>}; "<malformed>" for fewer
  // than 5 bytes, "<malformed (<bytes left>)>" in place of an unreadable element.
  std::string DebugString() const;
};

// The parts of a code-with-scope value: the code text (a copy) and a view of the scope document.
struct CodeWithScopeParts {
  std::string code;
  Document scope;
};

// Seen by the codecs as a named byte list.
TANDRY_DESCRIBED(Document);

}  // namespace quarro::bsoncore
