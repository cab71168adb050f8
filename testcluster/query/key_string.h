// The key-string form of values: bytes that are equal exactly when the server's comparison says
// the values are equal (1, 1.0 and NumberLong(1) alike), optionally under a collation (strings
// become ICU sort keys for the locale and strength), and the fixed 64-bit hash of such bytes that
// hashed keys use. Pure functions; safe from any thread (collators are per thread).

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "testcluster/core/value.h"

namespace testcluster {

// The key-string bytes of v. collation is null or a collation document ({locale, strength, ...});
// {locale: "simple"} compares bytes. Errors: a malformed collation (BadValue, 40415 for an
// unknown field, 40414 without a locale), an option this server does not build (NotImplemented).
[[nodiscard]] base::Result<std::string> KeyString(const Value& v, const Value* collation);

// Bytes whose bytewise order is the server's comparison order (compare.h): a before b exactly when
// CompareValues(a, b) < 0, equal exactly when it is 0. The first byte is the canonical rank plus
// one, so the values of one kind lie from OrderedKeyOfRank(rank) (inclusive) to
// OrderedKeyOfRank(rank + 1) (exclusive). Simple collation only. No value's form is a prefix of
// another's, so documents and arrays order as their fields' forms one after another.
std::string OrderedKey(const Value& v);
// The one byte every OrderedKey of a value of this canonical rank starts with.
std::string OrderedKeyOfRank(int rank);

// The fixed 64-bit hash of key-string bytes.
int64_t HashKeyString(std::string_view key_string);

}  // namespace testcluster
