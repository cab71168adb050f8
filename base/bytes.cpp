#include "base/bytes.h"

#include <array>

#include <fmt/format.h>

#include "base/hex_internal.h"

namespace base {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> MakeBase64DecodeMap() {
  std::array<uint8_t, 256> map{};
  for (auto& v : map) v = kInvalid;
  for (int i = 0; i < 64; ++i)
    map[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<uint8_t>(i);
  return map;
}
constexpr std::array<uint8_t, 256> kBase64DecodeMap = MakeBase64DecodeMap();

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "encoding/hex: invalid byte: U+0067 'g'"; the byte is read as a Latin-1 code point and shown
// quoted only when it is printable, as a %#U verb would show it.
Error InvalidHexByte(uint8_t c) {
  bool printable = (c >= 0x20 && c <= 0x7E) || (c >= 0xA1 && c != 0xAD);
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned>(c));
  if (printable) {
    text += " '";
    AppendRune(text, c);
    text += "'";
  }
  return New(std::move(text));
}

Error CorruptBase64(size_t offset) {
  return New(fmt::format("illegal base64 data at input byte {}", offset));
}

// Bounds of the second byte of a multi-byte sequence, which exclude overlong forms, surrogates
// and values past U+10FFFF; every later continuation byte lies in 0x80..0xBF.
struct LeadInfo {
  int size;  // 0 for a byte that cannot start a sequence
  uint8_t lo;
  uint8_t hi;
};

LeadInfo Lead(uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};  // continuation byte or overlong two-byte lead
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string HexEncode(std::span<const uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = hex_internal::kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = hex_internal::kHexDigits[bytes[i] & 0x0F];
  }
  return out;
}

Result<std::vector<uint8_t>> HexDecode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int hi = HexValue(static_cast<uint8_t>(text[i]));
    if (hi < 0) return Unexpected(InvalidHexByte(static_cast<uint8_t>(text[i])));
    int lo = HexValue(static_cast<uint8_t>(text[i + 1]));
    if (lo < 0) return Unexpected(InvalidHexByte(static_cast<uint8_t>(text[i + 1])));
    out.push_back(static_cast<uint8_t>((hi << 4) | lo));
  }
  if (text.size() % 2 == 1) {
    // An invalid final digit is a worse fault than the odd length it also makes.
    uint8_t last = static_cast<uint8_t>(text.back());
    if (HexValue(last) < 0) return Unexpected(InvalidHexByte(last));
    return Unexpected(ErrHexLength);
  }
  return out;
}

// Each 3-byte group becomes four characters of 6 bits each, most significant first; a final group
// of one or two bytes becomes two or three characters padded with "==" or "=".
std::string Base64Encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kBase64Alphabet[(v >> 18) & 0x3F];
    out += kBase64Alphabet[(v >> 12) & 0x3F];
    out += kBase64Alphabet[(v >> 6) & 0x3F];
    out += kBase64Alphabet[v & 0x3F];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    out += kBase64Alphabet[(v >> 18) & 0x3F];
    out += kBase64Alphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  size_t si = 0;
  while (si < text.size()) {
    uint8_t quantum[4] = {0, 0, 0, 0};
    int j = 0;  // characters of this quantum read so far
    bool padded = false;
    for (; j < 4; ++j) {
      if (si == text.size()) {
        // Padding is required, so input may only end on a quantum boundary.
        return Unexpected(CorruptBase64(si - j));
      }
      uint8_t c = static_cast<uint8_t>(text[si++]);
      if (c == '=') {
        if (j < 2) return Unexpected(CorruptBase64(si - 1));
        if (j == 2) {
          // "xx" needs "==": the first '=' is consumed, the second must follow.
          if (si == text.size()) return Unexpected(CorruptBase64(text.size()));
          if (text[si] != '=') return Unexpected(CorruptBase64(si - 1));
          ++si;
        }
        if (si < text.size()) return Unexpected(CorruptBase64(si));  // data after the padding
        padded = true;
        break;
      }
      uint8_t v = kBase64DecodeMap[c];
      if (v == kInvalid) return Unexpected(CorruptBase64(si - 1));
      quantum[j] = v;
    }
    uint32_t bits = (uint32_t{quantum[0]} << 18) | (uint32_t{quantum[1]} << 12) |
                    (uint32_t{quantum[2]} << 6) | quantum[3];
    int produced = padded ? j - 1 : 3;
    // Strict decoding: the bits the last character carries beyond the produced bytes are zero, so
    // every byte string has exactly one accepted encoding.
    if (produced == 1 && (bits & 0xFFFF) != 0) return Unexpected(CorruptBase64(si - 2));
    if (produced == 2 && (bits & 0xFF) != 0) return Unexpected(CorruptBase64(si - 1));
    out.push_back(static_cast<uint8_t>(bits >> 16));
    if (produced >= 2) out.push_back(static_cast<uint8_t>(bits >> 8));
    if (produced == 3) out.push_back(static_cast<uint8_t>(bits));
  }
  return out;
}

bool ValidUTF8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    uint8_t b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    LeadInfo lead = Lead(b);
    if (lead.size == 0 || i + lead.size > n) return false;
    uint8_t b1 = static_cast<uint8_t>(text[i + 1]);
    if (b1 < lead.lo || b1 > lead.hi) return false;
    for (int k = 2; k < lead.size; ++k) {
      uint8_t bk = static_cast<uint8_t>(text[i + k]);
      if (bk < 0x80 || bk > 0xBF) return false;
    }
    i += lead.size;
  }
  return true;
}

RuneResult DecodeRune(std::string_view text) {
  if (text.empty()) return {kRuneError, 0};
  uint8_t b0 = static_cast<uint8_t>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  LeadInfo lead = Lead(b0);
  if (lead.size == 0 || text.size() < static_cast<size_t>(lead.size)) return {kRuneError, 1};
  uint8_t b1 = static_cast<uint8_t>(text[1]);
  if (b1 < lead.lo || b1 > lead.hi) return {kRuneError, 1};
  if (lead.size == 2) return {(char32_t{b0} & 0x1F) << 6 | (b1 & 0x3F), 2};
  uint8_t b2 = static_cast<uint8_t>(text[2]);
  if (b2 < 0x80 || b2 > 0xBF) return {kRuneError, 1};
  if (lead.size == 3) {
    return {(char32_t{b0} & 0x0F) << 12 | (char32_t{b1} & 0x3F) << 6 | (b2 & 0x3F), 3};
  }
  uint8_t b3 = static_cast<uint8_t>(text[3]);
  if (b3 < 0x80 || b3 > 0xBF) return {kRuneError, 1};
  return {(char32_t{b0} & 0x07) << 18 | (char32_t{b1} & 0x3F) << 12 | (char32_t{b2} & 0x3F) << 6 |
              (b3 & 0x3F),
          4};
}

RuneResult DecodeLastRune(std::string_view text) {
  if (text.empty()) return {kRuneError, 0};
  size_t end = text.size();
  uint8_t last = static_cast<uint8_t>(text[end - 1]);
  if (last < 0x80) return {last, 1};
  // Walk back over at most three continuation bytes to the byte that should start the rune.
  size_t limit = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > limit && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
  RuneResult r = DecodeRune(text.substr(start));
  if (start + r.size != end) return {kRuneError, 1};
  return r;
}

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

int RuneLen(char32_t r) {
  if (!ValidRune(r)) return -1;
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if (r < 0x10000) return 3;
  return 4;
}

void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace base
