/*
 * Provides the single compiled copy of each TypeOf that describe.h declares extern; the two lists
 * must match, since a type missing here can fail at link time.
 */
#include "base/reflect/describe.h"

namespace base::reflect {

template const Type* TypeOf<bool>();
template const Type* TypeOf<int8_t>();
template const Type* TypeOf<int16_t>();
template const Type* TypeOf<int32_t>();
template const Type* TypeOf<int64_t>();
// Int must stay distinct from the sized integers: an alias would instantiate one specialization
// twice, which is ill-formed.
template const Type* TypeOf<Int>();
template const Type* TypeOf<uint8_t>();
template const Type* TypeOf<uint16_t>();
template const Type* TypeOf<uint32_t>();
template const Type* TypeOf<uint64_t>();
template const Type* TypeOf<Uint>();
template const Type* TypeOf<float>();
template const Type* TypeOf<double>();
template const Type* TypeOf<std::string>();
template const Type* TypeOf<std::vector<uint8_t>>();
template const Type* TypeOf<Duration>();
template const Type* TypeOf<Time>();

}  // namespace base::reflect
