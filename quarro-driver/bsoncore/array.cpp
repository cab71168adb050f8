/*
 * Reads values out of an encoded array by position, as a list, or as a bare count. Validate,
 * IndexErr and Values hand the bytes to shared internal helpers, while AppendValueBytes and Count
 * drive a Walker themselves. Its Start must succeed before More and NextValue are used, and the
 * first error ends the walk.
 */
#include "quarro-driver/bsoncore/array.h"

#include "base/panic.h"
#include "base/reflect/describe.h"
#include "quarro-driver/bsoncore/walker.h"

namespace quarro::bsoncore {

base::Error Array::Validate() const {
  return internal::ValidateDocumentOrArray(bytes_, /*is_array=*/true);
}

base::Result<Value> Array::IndexErr(std::size_t i) const {
  auto element = internal::IndexElement(bytes_, i);
  if (!element) return base::Unexpected(element.error());
  return element->ValueErr();
}

Value Array::Index(std::size_t i) const {
  auto value = IndexErr(i);
  if (!value) base::Panic(value.error().Message());
  return *value;
}

base::Result<std::vector<Value>> Array::Values() const { return internal::CollectValues(bytes_); }

base::Error Array::AppendValueBytes(std::vector<std::span<const uint8_t>>& out) const {
  internal::Walker walker(bytes_);
  if (base::Error err = walker.Start()) return err;
  while (walker.More()) {
    base::Result<Value> v = walker.NextValue();
    if (!v) return v.error();
    // Checked before the append, so a value that fails here never reaches out.
    if (base::Error err = internal::OldBinaryFault(*v)) return err;
    out.push_back(v->data);
  }
  return nullptr;
}

base::Result<std::size_t> Array::Count() const {
  internal::Walker walker(bytes_);
  if (base::Error err = walker.Start()) return base::Unexpected(err);
  std::size_t n = 0;
  // The count goes up only after a value has passed both checks, and a fault returns the error
  // instead of a partial count.
  for (; walker.More(); ++n) {
    base::Result<Value> v = walker.NextValue();
    if (!v) return base::Unexpected(v.error());
    if (base::Error err = internal::OldBinaryFault(*v)) return base::Unexpected(err);
  }
  return n;
}

// Descriptions of the types declared in the header.
TANDRY_DEFINE_OPAQUE(Array, "bsoncore.Array", kSlice)

}  // namespace quarro::bsoncore
