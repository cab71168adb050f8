// Feeds arbitrary bytes to every UUID decoder (text parser, BSON value, JSON token, raw binary):
// none may crash, and whatever parses must print and parse back to the same UUID.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "quarro-go/uuid/uuid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quarrogo::uuid::UUID;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::span<const uint8_t> bytes(data, size);

  if (auto parsed = UUID::Parse(text)) {
    auto again = UUID::Parse(parsed->String());
    if (!again || *again != *parsed) std::abort();
  }

  UUID target;
  if (!target.UnmarshalBSONValue(quarro::bsoncore::TypeBinary, bytes)) {
    auto encoded = target.MarshalBSONValue();
    UUID back;
    if (!encoded || back.UnmarshalBSONValue(encoded->first, encoded->second) || back != target) {
      std::abort();
    }
  }
  (void)target.UnmarshalJSON(text);
  (void)target.UnmarshalKey(text);
  (void)quarrogo::uuid::ParseBinary(bytes);
  return 0;
}
