/*
 * Defines the type description declared in the header, wrapping the text member.
 */
#include "base/jsonnumber/json_number.h"

#include "base/reflect/describe.h"

namespace base {

TANDRY_DEFINE_STRING_WRAPPER(JSONNumber, "json.Number", text)

}  // namespace base
