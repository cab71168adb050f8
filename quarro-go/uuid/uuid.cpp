/*
 * Creates, parses, prints and converts 16-byte UUIDs. New ones come from system randomness, either
 * directly or through a per-thread stock, and pass through Version4, which sets the fixed bits.
 * Parse chooses the text form by length and hands the digits to ParseDigits; the key and JSON
 * decoders build on it, while the BSON and binary paths check the payload length before copying.
 * Decoders assign to the object after their checks succeed, so a failed decode leaves the old
 * value in place.
 */
#include "quarro-go/uuid/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "base/reflect/describe.h"

#include "base/panic.h"
#include "base/strconv.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/read.h"
#include "quarro-go/sharederrors/message_error.h"

namespace quarrogo::uuid {

TANDRY_DEFINE_OPAQUE(UUID, "uuid.UUID", kArray)
namespace {

namespace bsoncore = quarro::bsoncore;

constexpr std::size_t kCanonicalLength = 36;
constexpr std::string_view kUrnPrefix = "urn:uuid:";
// Character positions of the dashes in the canonical text.
constexpr std::array<std::size_t, 4> kDashes = {8, 13, 18, 23};

// The value 0 to 15 of a hex digit in either case, or -1, which ParseDigits turns into a format
// error.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UUID of 32 digits read pairwise, stepping over the dashes of the canonical form when dashed
// is set. REQUIRES: text is 36 characters when dashed, else 32.
base::Result<UUID> ParseDigits(std::string_view text, bool dashed) {
  if (dashed) {
    for (std::size_t at : kDashes) {
      if (text[at] != '-') return base::Unexpected(base::New("invalid UUID format"));
    }
  }
  UUID::Bytes bytes{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < UUID::kSize; ++i) {
    // Each dash follows an even number of digits, so a pair never straddles one: after four bytes
    // pos is 8, the dash, and reading resumes at 9.
    if (dashed && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) ++pos;
    int hi = HexValue(text[pos]);
    int lo = HexValue(text[pos + 1]);
    // Must come before the shift, since -1 would corrupt the byte. This also refuses a dash in the
    // undashed form.
    if (hi < 0 || lo < 0) return base::Unexpected(base::New("invalid UUID format"));
    // The digits "a5" give 10 << 4 | 5, which is 0xa5.
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return UUID(bytes);
}

// Folds ASCII letters only, so "URN:UUID:" matches the prefix whatever the locale.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The value bytes as a list of decimal numbers, "[5 0 0 0 4 ...]", for decode messages.
std::string ByteList(std::span<const uint8_t> data) {
  return fmt::format("[{}]", fmt::join(data, " "));
}

base::Error BadLength(std::size_t n) {
  return base::New(fmt::format("invalid UUID (got {} bytes)", n));
}

}  // namespace

namespace {

// Fills out from the system's cryptographic source; a failing source stops the process.
void FillRandom(std::span<uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // getrandom may deliver fewer bytes than asked, so the loop continues from filled until out is
    // full.
    ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      // A signal interrupted the call before it delivered anything; filled is unchanged and the
      // same range is asked for again.
      if (errno == EINTR) continue;
      base::Panic(fmt::format("reading random bytes for a UUID: {}", std::strerror(errno)));
    }
    filled += static_cast<std::size_t>(n);
  }
}

UUID Version4(UUID::Bytes bytes) {
  // Only the high half of byte 6 is replaced: 0xAB becomes 0x4B, so the third group of the text
  // starts with 4.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // The top two bits become 10: 0xFF turns into 0xBF, and the fourth group starts with 8, 9, a or
  // b.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // the standard variant
  return UUID(bytes);
}

}  // namespace

UUID UUID::New() {
  Bytes bytes{};
  FillRandom(bytes);
  return Version4(bytes);
}

// Draws 512 random bytes at a time and cuts them into 32 UUIDs, so most calls on a thread make no
// system call. The stock is thread_local and therefore needs no lock.
UUID UUID::NewFromThreadStock() {
  struct Stock {
    std::array<uint8_t, kSize * 32> bytes{};
    // Starts at the end, which marks the stock as used up, so a thread's first call fills it.
    std::size_t next = sizeof(bytes);
  };
  thread_local Stock stock;
  if (stock.next == stock.bytes.size()) {
    FillRandom(stock.bytes);
    stock.next = 0;
  }
  Bytes bytes{};
  std::memcpy(bytes.data(), stock.bytes.data() + stock.next, kSize);
  // Moves past the slice just used so that no two UUIDs share it; steps of 16 land exactly on 512,
  // which the equality test above relies on.
  stock.next += kSize;
  return Version4(bytes);
}

base::Result<UUID> UUID::Parse(std::string_view text) {
  // The accepted lengths are 36 (canonical), 38 (enclosed), 45 (with the urn prefix) and 32
  // (digits alone). They are all different, so the length settles the form.
  switch (text.size()) {
    case kCanonicalLength:
      return ParseDigits(text, true);
    case kCanonicalLength + 2:
      // The enclosing characters (braces, quotes) are dropped without being examined.
      return ParseDigits(text.substr(1, kCanonicalLength), true);
    case kCanonicalLength + kUrnPrefix.size(): {
      std::string_view prefix = text.substr(0, kUrnPrefix.size());
      if (!EqualFoldASCII(prefix, kUrnPrefix)) {
        return base::Unexpected(base::New("invalid urn prefix: " + base::Quote(prefix)));
      }
      return ParseDigits(text.substr(kUrnPrefix.size()), true);
    }
    case 2 * kSize:
      return ParseDigits(text, false);
    default:
      return base::Unexpected(base::New(fmt::format("invalid UUID length: {}", text.size())));
  }
}

std::string UUID::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(kCanonicalLength);
  for (std::size_t i = 0; i < kSize; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which puts them at text positions 8, 13, 18 and 23,
    // where ParseDigits expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes_[i] >> 4];
    out += kDigits[bytes_[i] & 0x0F];
  }
  return out;
}

Binary UUID::AsBinary() const {
  return Binary{kUUIDSubtype, std::vector<uint8_t>(bytes_.begin(), bytes_.end())};
}

base::Result<std::pair<bsoncore::Type, std::vector<uint8_t>>> UUID::MarshalBSONValue() const {
  std::vector<uint8_t> data;
  // The BSON binary layout is a 4-byte length, a subtype byte and the payload, 21 bytes here.
  data.reserve(4 + 1 + kSize);
  bsoncore::AppendBinary(data, kUUIDSubtype, bytes_);
  return std::pair{bsoncore::TypeBinary, std::move(data)};
}

base::Error UUID::UnmarshalBSONValue(bsoncore::Type type, std::span<const uint8_t> data) {
  if (type != bsoncore::TypeBinary) {
    return base::New(
        fmt::format("cannot decoded BSON value of type {} as a UUID", bsoncore::String(type)));
  }
  auto read = bsoncore::ReadBinary(data);
  // Bytes left after the binary value are refused too, so data must hold exactly one value.
  if (!read.ok || !read.rest.empty()) {
    return base::New(fmt::format("failed to parse BSON value {} as BSON binary", ByteList(data)));
  }
  if (read.value.subtype != kUUIDSubtype) {
    return base::New(fmt::format("expected BSON value {} to have subtype {}, got {}",
                                 ByteList(data), kUUIDSubtype, read.value.subtype));
  }
  // A payload of another length is refused rather than copied in part.
  if (read.value.data.size() != kSize) return BadLength(read.value.data.size());
  std::memcpy(bytes_.data(), read.value.data.data(), kSize);
  return nullptr;
}

base::Error UUID::UnmarshalKey(std::string_view key) {
  base::Result<UUID> parsed = Parse(key);
  if (!parsed) {
    return base::NewWrapped("error parsing string as UUID: " + parsed.error().Message(),
                            {parsed.error()});
  }
  *this = *parsed;
  return nullptr;
}

base::Error UUID::UnmarshalJSON(std::string_view raw_token) {
  // A canonical UUID with its JSON quotes is 38 characters long, so Parse strips the quotes
  // through its enclosed form.
  base::Result<UUID> parsed = Parse(raw_token);
  if (!parsed) {
    return quarrogo::sharederrors::WrapWithMessage(
        parsed.error(), fmt::format("failed to parse string ({}) as UUID", raw_token));
  }
  *this = *parsed;
  return nullptr;
}

base::Result<UUID> ParseBinary(std::span<const uint8_t> data) {
  if (data.size() != UUID::kSize) return base::Unexpected(BadLength(data.size()));
  UUID::Bytes bytes{};
  std::memcpy(bytes.data(), data.data(), UUID::kSize);
  return UUID(bytes);
}

base::Result<UUID> ParseBinary(const Binary& binary) { return ParseBinary(binary.Data); }

base::Result<option::Option<UUID>> MaybeParseBinary(const Binary* binary) {
  // A null pointer means no value and gives an empty option, not an error; a binary of the wrong
  // length is still an error.
  if (binary == nullptr) return option::Option<UUID>();
  base::Result<UUID> parsed = ParseBinary(*binary);
  if (!parsed) return base::Unexpected(parsed.error());
  return option::Some(*parsed);
}

}  // namespace quarrogo::uuid

std::size_t std::hash<quarrogo::uuid::UUID>::operator()(
    const quarrogo::uuid::UUID& u) const noexcept {
  // The bytes are random or server-assigned; folding them is as good a hash as any.
  uint64_t a = 0, b = 0;
  std::memcpy(&a, u.bytes().data(), 8);
  std::memcpy(&b, u.bytes().data() + 8, 8);
  // The multiplication keeps the halves from playing equal roles: with a plain XOR, two equal
  // halves would always fold to 0 and swapping the halves would give the same hash.
  return std::hash<uint64_t>()(a ^ (b * 0x9E3779B97F4A7C15ULL));
}
