/*
 * Gives a key's bytes their outside forms: hex text, a log field, a BSON binary value and back, an
 * ordering and a hash. The methods here all work on the one byte sequence in bytes_, and only
 * UnmarshalBSONValue changes it, after its checks have passed. Most treat the bytes as opaque; ID
 * alone reads them as a BSON document.
 */
#include "verifier/hashcomp/key.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/reflect/describe.h"
#include "eventlog/event.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/read.h"
#include "quarro-go/truncate/truncate.h"

namespace verifier::hashcomp {

namespace bsoncore = quarro::bsoncore;

TANDRY_DEFINE_OPAQUE(Key, "hashcomp.Key", kSlice)

namespace {

constexpr uint8_t kGenericSubtype = 0;

// Appends the hexadecimal form of bytes to out.
void AppendHex(std::string& out, std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const size_t start = out.size();
  // Grown once, then filled in place after whatever out already held; 0x5f becomes the digits 5
  // and f.
  out.resize(start + 2 * bytes.size());
  char* p = out.data() + start;
  for (uint8_t b : bytes) {
    *p++ = kDigits[b >> 4];
    *p++ = kDigits[b & 0xf];
  }
}

}  // namespace

std::string Key::String() const {
  std::string out;
  AppendHex(out, Bytes());
  return out;
}

void Key::MarshalEventObject(eventlog::Event& e) const {
  constexpr size_t kLimit = quarrogo::truncate::TruncateThreshold;
  // Only the part that is shown is rendered: two characters per byte.
  if (2 * bytes_.size() <= kLimit) {
    e.Str("key", String());
    return;
  }
  std::string text;
  text.reserve(kLimit + quarrogo::truncate::kTruncatedMarker.size());
  // Half as many bytes as the limit fill it exactly, so the marker comes on top of the limit.
  AppendHex(text, Bytes().first(kLimit / 2));
  text.append(quarrogo::truncate::kTruncatedMarker);
  e.Str("key", text);
}

// Value bytes of a binary: int32 data length, subtype byte, data.
base::Result<std::pair<bsoncore::Type, std::vector<uint8_t>>> Key::MarshalBSONValue() const {
  std::vector<uint8_t> out(5 + bytes_.size());
  const auto n = static_cast<uint32_t>(bytes_.size());
  // Shifts put the low byte first whatever the host's byte order: 14 bytes of key give 0e 00 00
  // 00.
  for (size_t i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(n >> (8 * i));
  out[4] = kGenericSubtype;
  if (!bytes_.empty()) std::memcpy(out.data() + 5, Bytes().data(), bytes_.size());
  return std::pair{bsoncore::TypeBinary, std::move(out)};
}

base::Error Key::UnmarshalBSONValue(bsoncore::Type type, std::span<const uint8_t> data) {
  if (type != bsoncore::TypeBinary) {
    return base::New(fmt::format("cannot decode BSON value of type {} as a BSON binary",
                                 bsoncore::String(type)));
  }
  auto read = bsoncore::ReadBinary(data);
  // Bytes left over after a well-formed binary are an error too.
  if (!read.ok || !read.rest.empty()) {
    return base::New(fmt::format("failed to parse BSON value {} as BSON binary",
                                 quarrogo::truncate::TruncateBytes(data)));
  }
  if (read.value.subtype != kGenericSubtype) {
    return base::New(fmt::format("expected BSON value {} to have subtype {}, got {}",
                                 quarrogo::truncate::TruncateBytes(data), kGenericSubtype,
                                 read.value.subtype));
  }
  // Reached only when every check has passed, so a failed decode leaves the key as it was.
  bytes_.Assign(read.value.data);
  return nullptr;
}

int Key::Compare(const Key& other) const {
  const size_t n = std::min(bytes_.size(), other.bytes_.size());
  // memcmp compares unsigned bytes, so 7f sorts before 80; its result may be any nonzero int,
  // hence the mapping to -1 and 1.
  const int c = n == 0 ? 0 : std::memcmp(Bytes().data(), other.Bytes().data(), n);
  if (c != 0) return c < 0 ? -1 : 1;
  if (bytes_.size() == other.bytes_.size()) return 0;
  // With a common prefix the shorter key sorts first: 01 before 0102.
  return bytes_.size() < other.bytes_.size() ? -1 : 1;
}

bsoncore::Value Key::ID() const {
  if (bytes_.empty()) return {};
  return bsoncore::Document(Bytes()).Lookup("_id");
}

}  // namespace verifier::hashcomp

size_t std::hash<verifier::hashcomp::Key>::operator()(
    const verifier::hashcomp::Key& k) const noexcept {
  // Hashes content, not address, so keys with equal bytes hash alike.
  const std::span<const uint8_t> b = k.Bytes();
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
