// The server's total order over BSON values: values of different kinds order by a canonical
// rank (MinKey < null < numbers < strings < objects < arrays < ... < MaxKey), values of one kind by
// their contents, and numbers by numeric value whatever their width. Pure functions.

#pragma once

#include "testcluster/core/value.h"

namespace testcluster {

// The canonical rank of a type: MinKey -1, undefined 0, null 5, numbers 10, string and symbol 15,
// object 20, array 25, binary 30, ObjectId 35, boolean 40, date 45, timestamp 47, regex 50,
// DBPointer 55, code 60, code with scope 65, MaxKey 127.
int CanonicalRank(Type type);

// <0, 0 or >0 as a orders before, equal to or after b. Numbers compare exactly across int32,
// int64 and double (decimal128 approximately, through double); NaN orders before every other
// number and equals NaN.
int CompareValues(const Value& a, const Value& b);

// Documents compare field by field: first the value's canonical rank, then the key, then the
// value; a document that is a prefix of the other orders first.
int CompareDocuments(const Document& a, const Document& b);

inline bool ValuesEqual(const Value& a, const Value& b) { return CompareValues(a, b) == 0; }

// A hash that agrees with CompareValues: values that compare equal hash equal (numbers by their
// value as a double, whatever their type).
size_t HashValue(const Value& v);

}  // namespace testcluster
