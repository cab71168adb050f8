#include "quarro-driver/bson/objectid.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/panic.h"
#include "base/reflect/describe.h"

namespace quarro::bson {

namespace {

// What every generated identifier shares: the counter and the process-unique bytes.
struct Generator {
  std::atomic<uint32_t> counter{0};
  std::array<uint8_t, 5> process_unique{};
};

// Fills out with bytes from the kernel's cryptographic random source, reading again until all have
// come. Failure is fatal: identifiers without their random parts would collide across processes.
void ReadRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      base::Panic(fmt::format("cannot initialize objectid package with getrandom: {}",
                              std::strerror(errno)));
    }
    done += static_cast<size_t>(got);
  }
}

uint32_t ReadRandomUint32() {
  uint8_t bytes[4];
  ReadRandom(bytes);
  return base::LoadLE32(bytes);
}

std::array<uint8_t, 5> ProcessUniqueBytes() {
  std::array<uint8_t, 5> bytes;
  ReadRandom(bytes);
  return bytes;
}

// Built once, on first use or at start-up below, whichever comes first; never destroyed, so
// identifiers may be made from static destructors too.
Generator& GetGenerator() {
  static Generator* const generator = [] {
    auto* g = new Generator;
    g->counter.store(ReadRandomUint32(), std::memory_order_relaxed);  // the seed comes first
    g->process_unique = ProcessUniqueBytes();
    return g;
  }();
  return *generator;
}

// Draw the random parts while the program starts, so a broken random source stops it there.
[[maybe_unused]] const bool generator_ready = (GetGenerator(), true);

bool IsOidKey(std::string_view key) {
  static constexpr std::string_view kOid = "$oid";
  if (key.size() != kOid.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kOid[i]) return false;
  }
  return true;
}

base::Error ExtendedJSONError(base::Error cause) {
  std::string message = fmt::format("failed to parse extended JSON ObjectID: {}", cause.Message());
  return base::NewWrapped(std::move(message), {std::move(cause)});
}

}  // namespace

ObjectID NewObjectID() { return NewObjectIDFromTimestamp(base::Time::Now()); }

ObjectID NewObjectIDFromTimestamp(base::Time t) {
  Generator& generator = GetGenerator();
  ObjectID id;
  base::StoreBE32(id.data(), static_cast<uint32_t>(t.Unix()));  // low 32 bits, also before 1970
  std::copy(generator.process_unique.begin(), generator.process_unique.end(), id.begin() + 4);
  // fetch_add returns the old value; the identifier takes the new one.
  const uint32_t count = generator.counter.fetch_add(1, std::memory_order_relaxed) + 1;
  id[9] = static_cast<uint8_t>(count >> 16);
  id[10] = static_cast<uint8_t>(count >> 8);
  id[11] = static_cast<uint8_t>(count);
  return id;
}

uint32_t SetObjectIDCounterForTest(uint32_t value) {
  return GetGenerator().counter.exchange(value, std::memory_order_relaxed);
}

base::Result<ObjectID> ObjectIDFromHex(std::string_view hex) {
  if (hex.size() != 24) return base::Unexpected(ErrInvalidHex);
  base::Result<std::vector<uint8_t>> bytes = base::HexDecode(hex);
  if (!bytes) return base::Unexpected(bytes.error());
  ObjectID id;
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

base::Time ObjectID::Timestamp() const { return base::Time::Unix(base::LoadBE32(data()), 0); }

std::string ObjectID::Hex() const { return base::HexEncode(*this); }

std::string ObjectID::String() const { return fmt::format("ObjectID(\"{}\")", Hex()); }

bool ObjectID::IsZero() const { return *this == NilObjectID; }

std::string ObjectID::MarshalText() const { return Hex(); }

base::Error ObjectID::UnmarshalText(std::string_view text) {
  if (text.empty()) return nullptr;
  base::Result<ObjectID> parsed = ObjectIDFromHex(text);
  if (!parsed) return parsed.error();
  *this = *parsed;
  return nullptr;
}

std::string ObjectID::MarshalJSON() const { return fmt::format("\"{}\"", Hex()); }

base::Error ObjectID::UnmarshalJSON(std::string_view json) {
  if (json == "null") return nullptr;
  if (json.size() >= 2 && json[0] == '"') return UnmarshalText(json.substr(1, json.size() - 2));
  // Twelve raw bytes are the identifier itself, unless they are JSON: a twelve-byte object such as
  // {"$oid":"1"} must be read as JSON, not stored as its own characters.
  if (json.size() == 12 && !nlohmann::json::accept(json.begin(), json.end())) {
    std::copy(json.begin(), json.end(), begin());
    return nullptr;
  }

  // The JSON library reports syntax errors and out-of-range numbers by exception.
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(json.begin(), json.end());
  } catch (const nlohmann::json::exception& e) {
    return ExtendedJSONError(base::New(e.what()));
  }
  // The document is read as a record with one optional text member "$oid": null leaves the record
  // empty, any other non-object is a type error, and every member whose name matches "$oid" in
  // any letter case sets the member, the last one winning.
  std::optional<std::string> oid;
  if (doc.is_object()) {
    for (const auto& [key, value] : doc.items()) {
      if (!IsOidKey(key)) continue;
      if (value.is_null()) {
        oid.reset();
      } else if (value.is_string()) {
        oid = value.get<std::string>();
      } else {
        return ExtendedJSONError(base::New(fmt::format(
            "cannot unmarshal {} into the \"$oid\" member of type string", value.type_name())));
      }
    }
  } else if (!doc.is_null()) {
    return ExtendedJSONError(
        base::New(fmt::format("cannot unmarshal {} into an ObjectID record", doc.type_name())));
  }
  if (!oid) return base::New("not an extended JSON ObjectID");
  base::Result<ObjectID> parsed = ObjectIDFromHex(*oid);
  if (!parsed) return parsed.error();
  *this = *parsed;
  return nullptr;
}

// Descriptions of the types declared in the header.
TANDRY_DEFINE_OPAQUE(ObjectID, "bson.ObjectID", kArray)

}  // namespace quarro::bson
