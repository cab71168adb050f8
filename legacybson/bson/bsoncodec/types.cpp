/*
 * Defines the accessors through which codecs get the reflect description of each scalar, primitive
 * and raw BSON type they handle. A macro expands to one small function per type, and each function
 * just returns what reflect::TypeOf gives for it. No state is kept here, and the accessors can be
 * called in any order.
 */
#include "legacybson/bson/bsoncodec/types.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/jsonnumber/json_number.h"
#include "base/reflect/describe.h"
#include "base/time.h"
#include "base/url/url.h"
#include "legacybson/bson/primitive/primitive.h"
#include "legacybson/bsoncore/document.h"

namespace legacybson::bsoncodec {

namespace reflect = base::reflect;

// With FN as tInt32 and T as int32_t this yields a function tInt32 returning
// reflect::TypeOf<int32_t>(). T is a single macro argument, so a type with a comma between its
// angle brackets needs an alias first.
#define LEGACY_BSONCODEC_TYPE_(FN, T) \
  const reflect::Type* FN() { return reflect::TypeOf<T>(); }
// Each name must match its declaration in types.h, or callers of that declaration fail to link.
LEGACY_BSONCODEC_TYPE_(tBool, bool)
LEGACY_BSONCODEC_TYPE_(tFloat64, double)
LEGACY_BSONCODEC_TYPE_(tInt32, int32_t)
LEGACY_BSONCODEC_TYPE_(tInt64, int64_t)
LEGACY_BSONCODEC_TYPE_(tString, std::string)
LEGACY_BSONCODEC_TYPE_(tTime, base::Time)
LEGACY_BSONCODEC_TYPE_(tByteSlice, std::vector<uint8_t>)
LEGACY_BSONCODEC_TYPE_(tByte, uint8_t)
LEGACY_BSONCODEC_TYPE_(tURL, base::URL)
LEGACY_BSONCODEC_TYPE_(tJSONNumber, base::JSONNumber)
LEGACY_BSONCODEC_TYPE_(tBinary, primitive::Binary)
LEGACY_BSONCODEC_TYPE_(tUndefined, primitive::Undefined)
LEGACY_BSONCODEC_TYPE_(tOID, primitive::ObjectID)
LEGACY_BSONCODEC_TYPE_(tDateTime, primitive::DateTime)
LEGACY_BSONCODEC_TYPE_(tNull, primitive::Null)
LEGACY_BSONCODEC_TYPE_(tRegex, primitive::Regex)
LEGACY_BSONCODEC_TYPE_(tCodeWithScope, primitive::CodeWithScope)
LEGACY_BSONCODEC_TYPE_(tDBPointer, primitive::DBPointer)
LEGACY_BSONCODEC_TYPE_(tJavaScript, primitive::JavaScript)
LEGACY_BSONCODEC_TYPE_(tSymbol, primitive::Symbol)
LEGACY_BSONCODEC_TYPE_(tTimestamp, primitive::Timestamp)
LEGACY_BSONCODEC_TYPE_(tDecimal, primitive::Decimal128)
LEGACY_BSONCODEC_TYPE_(tMinKey, primitive::MinKey)
LEGACY_BSONCODEC_TYPE_(tMaxKey, primitive::MaxKey)
LEGACY_BSONCODEC_TYPE_(tD, primitive::D)
LEGACY_BSONCODEC_TYPE_(tA, primitive::A)
LEGACY_BSONCODEC_TYPE_(tE, primitive::E)
LEGACY_BSONCODEC_TYPE_(tCoreDocument, bsoncore::Document)
LEGACY_BSONCODEC_TYPE_(tCoreArray, bsoncore::Array)
#undef LEGACY_BSONCODEC_TYPE_

}  // namespace legacybson::bsoncodec
