// The well-known type handles of the older library's codecs: the platform scalar types, the
// primitive value types, D, A, E and the raw views. Each is the one description of its type, made
// on first use and kept for the process; callable from any thread. The hook interface types and
// the empty interface are declared with the registry (registry.h).

#pragma once

#include "base/reflect/type.h"

namespace legacybson::bsoncodec {

const base::reflect::Type* tBool();
const base::reflect::Type* tFloat64();
const base::reflect::Type* tInt32();
const base::reflect::Type* tInt64();
const base::reflect::Type* tString();
const base::reflect::Type* tTime();        // base::Time
const base::reflect::Type* tByteSlice();   // std::vector<uint8_t>, "[]uint8"
const base::reflect::Type* tByte();        // uint8_t
const base::reflect::Type* tURL();         // base::URL
const base::reflect::Type* tJSONNumber();  // base::JSONNumber
const base::reflect::Type* tBinary();
const base::reflect::Type* tUndefined();
const base::reflect::Type* tOID();
const base::reflect::Type* tDateTime();
const base::reflect::Type* tNull();
const base::reflect::Type* tRegex();
const base::reflect::Type* tCodeWithScope();
const base::reflect::Type* tDBPointer();
const base::reflect::Type* tJavaScript();
const base::reflect::Type* tSymbol();
const base::reflect::Type* tTimestamp();
const base::reflect::Type* tDecimal();
const base::reflect::Type* tMinKey();
const base::reflect::Type* tMaxKey();
const base::reflect::Type* tD();
const base::reflect::Type* tA();
const base::reflect::Type* tE();
const base::reflect::Type* tCoreDocument();  // bsoncore::Document
const base::reflect::Type* tCoreArray();     // bsoncore::Array

}  // namespace legacybson::bsoncodec
