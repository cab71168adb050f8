// The copy of a borrowed byte view that the cursor and error-extraction files keep past the reply
// they read it from. Internal to quarro-driver/driver/.

#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quarro::driver::internal_bytes {

inline std::vector<uint8_t> Copy(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

}  // namespace quarro::driver::internal_bytes
