// The bridge from a dynamic option value (options::AnyValue: a hint, sort, comment, `let`
// document, a write model's filter or update...) to the value handle the marshalling functions
// take. Not part of the public interface.
//
//   auto v = optionValue(opts.Hint);           // invalid handle when the option is unset
//   if (!v) return v.error();
//   auto hint = marshalValue(*v, bson_opts, registry);
//
// The handle views storage inside the AnyValue (or the object it references): it lives as long
// as the AnyValue is neither changed nor destroyed. Pure; call from any thread.

#pragma once

#include "base/error.h"
#include "base/reflect/value.h"

namespace quarro::options {
class AnyValue;
}

namespace quarro {

// The held value as a read-only handle, looking through a held shared pointer; the invalid
// handle for an empty AnyValue. Accepted: the BSON document, array and value types (D, M, A, E
// lists, Raw, RawValue, RawArray, Value, ObjectID), pipelines (Pipeline, lists of D or M), byte
// lists taken as raw documents, texts, booleans, 32- and 64-bit integers, doubles, and a
// base::reflect::Value or base::reflect::Any holding any described value. Anything else: a
// MarshalError naming the held type.
[[nodiscard]] base::Result<base::reflect::Value> optionValue(const options::AnyValue& v);

}  // namespace quarro
