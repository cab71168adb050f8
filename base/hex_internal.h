// The lower-case hex digit table that base's encoders share (bytes.cpp's hex encoding and
// json_string.cpp's \u00XX escapes). Internal to base/.

#pragma once

namespace base::hex_internal {

inline constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace base::hex_internal
