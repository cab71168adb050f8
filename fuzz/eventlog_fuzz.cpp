// Feeds arbitrary bytes to the log line encoder: as text through the string rule (the output must
// be one well-formed JSON string of valid UTF-8, and unchanged text must come back unchanged), as
// float bits through the float rule (finite values must read back exactly), and as a level text.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/panic.h"
#include "eventlog/json/encoder.h"
#include "eventlog/level.h"

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

void CheckJSONString(std::string_view in, const std::string& out) {
  if (out.size() < 2 || out.front() != '"' || out.back() != '"') base::Panic("not quoted: " + out);
  if (!base::ValidUTF8(out)) base::Panic("invalid UTF-8 out: " + out);
  bool plain = base::ValidUTF8(in);
  for (size_t i = 1; i + 1 < out.size(); ++i) {
    auto b = static_cast<unsigned char>(out[i]);
    if (b < 0x20 || b == 0x7F || b == '"') base::Panic("raw byte left: " + out);
    if (b != '\\') continue;
    plain = false;
    char next = i + 2 < out.size() ? out[i + 1] : '\0';
    if (std::strchr("\"\\bfnrt", next) != nullptr && next != '\0') {
      ++i;
    } else if (next == 'u' && i + 6 < out.size() && IsHex(out[i + 2]) && IsHex(out[i + 3]) &&
               IsHex(out[i + 4]) && IsHex(out[i + 5])) {
      i += 5;
    } else {
      base::Panic("bad escape: " + out);
    }
  }
  if (plain && out != "\"" + std::string(in) + "\"") base::Panic("plain text changed: " + out);
}

void CheckFloat(double v, int bits) {
  std::string out;
  eventlog::json::AppendFloat(out, v, bits, -1);
  if (std::isnan(v) || std::isinf(v)) {
    if (out.front() != '"') base::Panic("non-finite not quoted: " + out);
    return;
  }
  double back = std::strtod(out.c_str(), nullptr);
  bool same = bits == 32 ? static_cast<float>(back) == static_cast<float>(v) : back == v;
  if (!same) base::Panic("float does not read back: " + out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out;
  eventlog::json::AppendString(out, in);
  CheckJSONString(in, out);

  if (size >= 8) {
    double d;
    std::memcpy(&d, data, sizeof d);
    CheckFloat(d, 64);
    float f;
    std::memcpy(&f, data, sizeof f);
    CheckFloat(f, 32);
  }

  (void)eventlog::ParseLevel(in);
  return 0;
}
