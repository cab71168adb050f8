/*
 * Pins down how a UUID converts to and from text, BSON values, document keys and JSON, and which
 * errors the failing conversions report. One sample UUID, held both as text and as bytes, runs
 * through nearly all the tests, so the forms are checked against the same value. Parsing and BSON
 * decoding are driven by case tables that compare the error message word for word. A returned
 * base::Error is true on failure, so a successful decode is asserted with ASSERT_FALSE.
 */
#include "quarro-go/uuid/uuid.h"

#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "quarro-go/option/option_json.h"
#include "quarro-go/sharederrors/message_error.h"
#include "quarro-go/uuid/uuid_json.h"

namespace quarrogo::uuid {
namespace uuid_test {

namespace bsoncore = quarro::bsoncore;

// The same UUID as kBytes, so the two must change together; String() is compared with it directly,
// which is why it is lower case.
constexpr std::string_view kCanonical = "0f4e3c2a-9b1d-4e2f-8a3b-1c2d3e4f5a6b";
const UUID::Bytes kBytes = {0x0f, 0x4e, 0x3c, 0x2a, 0x9b, 0x1d, 0x4e, 0x2f,
                            0x8a, 0x3b, 0x1c, 0x2d, 0x3e, 0x4f, 0x5a, 0x6b};

// The BSON value bytes of a binary: int32 length, subtype, data.
std::vector<uint8_t> BinaryValue(uint8_t subtype, std::vector<uint8_t> data) {
  // Only the low byte of the little-endian length is filled in, so data must stay under 256 bytes:
  // 16 bytes of data give 16 0 0 0.
  std::vector<uint8_t> out = {static_cast<uint8_t>(data.size()), 0, 0, 0, subtype};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

TEST(UUIDParse, ByLength) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty when the text parses to kBytes
  };
  // The format failures keep an accepted length so that they get past the length check: the
  // misplaced dash still makes 36 characters, and the dash in the bare form 32. Quotes around 32
  // bare digits make 34, a length no form has.
  const Case cases[] = {
      {"canonical", std::string(kCanonical), ""},
      {"upper case", "0F4E3C2A-9B1D-4E2F-8A3B-1C2D3E4F5A6B", ""},
      {"braced", "{" + std::string(kCanonical) + "}", ""},
      {"quoted", "\"" + std::string(kCanonical) + "\"", ""},
      {"urn", "urn:uuid:" + std::string(kCanonical), ""},
      {"urn in upper case", "URN:UUID:" + std::string(kCanonical), ""},
      {"bare digits", "0f4e3c2a9b1d4e2f8a3b1c2d3e4f5a6b", ""},
      {"empty", "", "invalid UUID length: 0"},
      {"null token", "null", "invalid UUID length: 4"},
      {"quoted bare digits", "\"0f4e3c2a9b1d4e2f8a3b1c2d3e4f5a6b\"", "invalid UUID length: 34"},
      {"37 characters", std::string(kCanonical) + "0", "invalid UUID length: 37"},
      {"wrong urn prefix", "urn:uuiX:" + std::string(kCanonical),
       "invalid urn prefix: \"urn:uuiX:\""},
      {"dash misplaced", "0f4e3c2a9-b1d-4e2f-8a3b-1c2d3e4f5a6b", "invalid UUID format"},
      {"not hexadecimal", "0f4e3c2a-9b1d-4e2f-8a3b-1c2d3e4f5a6g", "invalid UUID format"},
      {"dash in bare form", "0f4e3c2a-9b1d4e2f8a3b1c2d3e4f5a6", "invalid UUID format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<UUID> got = UUID::Parse(c.text);
    if (c.error.empty()) {
      // Stops the test before an error result is dereferenced.
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->bytes(), kBytes);
      EXPECT_EQ(got->String(), kCanonical);  // always lower case
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(UUID, EmptyAndRandom) {
  UUID empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(empty.String(), "00000000-0000-0000-0000-000000000000");

  std::unordered_set<UUID> seen;
  for (int i = 0; i < 64; ++i) {
    UUID u = UUID::New();
    EXPECT_FALSE(u.IsEmpty());
    EXPECT_EQ(u.bytes()[6] >> 4, 4);       // version 4
    EXPECT_EQ(u.bytes()[8] & 0xC0, 0x80);  // the standard variant
    seen.insert(u);
  }
  // Equal ids would collapse in the set, so 64 entries mean no repeats among the 64 draws.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(UUIDBSON, RoundTripAndEmpty) {
  for (const UUID& u : {UUID(kBytes), UUID()}) {
    auto encoded = u.MarshalBSONValue();
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(encoded->first, bsoncore::TypeBinary);
    std::vector<uint8_t> want =
        BinaryValue(4, std::vector<uint8_t>(u.bytes().begin(), u.bytes().end()));
    EXPECT_EQ(encoded->second, want);
    EXPECT_EQ(encoded->second.size(), 21u);

    // Starts as neither of the two inputs, so a decode that wrote nothing would fail even for the
    // empty UUID.
    UUID back(UUID::Bytes{1});
    ASSERT_FALSE(back.UnmarshalBSONValue(encoded->first, encoded->second));
    EXPECT_EQ(back, u);
  }
  Binary bin = UUID(kBytes).AsBinary();
  EXPECT_EQ(bin.Subtype, 4);
  bin.Data[0] = 0xff;  // the binary is a copy
  EXPECT_EQ(ParseBinary(UUID(kBytes).AsBinary()).value(), UUID(kBytes));
}

TEST(UUIDBSON, DecodeErrorsLeaveTheValue) {
  const std::vector<uint8_t> sixteen(16, 7);
  struct Case {
    const char* name;
    bsoncore::Type type;
    std::vector<uint8_t> data;
    std::string error;
  };
  // The truncated value declares 16 bytes and carries 2; the one with trailing bytes declares 1
  // and carries 2. The 8- and 20-byte payloads are well-formed binaries, so they reach the size
  // check instead.
  const Case cases[] = {
      {"string",
       bsoncore::TypeString,
       {2, 0, 0, 0, 'a', 0},
       "cannot decoded BSON value of type string as a UUID"},
      {"object id", bsoncore::TypeObjectID, std::vector<uint8_t>(12, 1),
       "cannot decoded BSON value of type objectID as a UUID"},
      {"null", bsoncore::TypeNull, {}, "cannot decoded BSON value of type null as a UUID"},
      {"subtype 3", bsoncore::TypeBinary, BinaryValue(3, sixteen),
       "expected BSON value [16 0 0 0 3 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7] to have subtype 4, got 3"},
      {"truncated",
       bsoncore::TypeBinary,
       {16, 0, 0, 0, 4, 1, 2},
       "failed to parse BSON value [16 0 0 0 4 1 2] as BSON binary"},
      {"trailing bytes",
       bsoncore::TypeBinary,
       {1, 0, 0, 0, 4, 9, 9},
       "failed to parse BSON value [1 0 0 0 4 9 9] as BSON binary"},
      {"8-byte payload", bsoncore::TypeBinary, BinaryValue(4, std::vector<uint8_t>(8, 1)),
       "invalid UUID (got 8 bytes)"},
      {"20-byte payload", bsoncore::TypeBinary, BinaryValue(4, std::vector<uint8_t>(20, 1)),
       "invalid UUID (got 20 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh non-empty value for each case, so the last check can tell an untouched UUID from a
    // cleared one.
    UUID u(kBytes);
    base::Error err = u.UnmarshalBSONValue(c.type, c.data);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(u, UUID(kBytes));
  }
}

TEST(ParseBinary, OnlySixteenBytes) {
  for (std::size_t n : {0u, 15u, 17u}) {
    SCOPED_TRACE(n);
    base::Result<UUID> got = ParseBinary(std::vector<uint8_t>(n, 1));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "invalid UUID (got " + std::to_string(n) + " bytes)");
  }
  // Subtype 3 is accepted here, although UnmarshalBSONValue rejects it: only the length counts.
  EXPECT_EQ(ParseBinary(Binary{3, {kBytes.begin(), kBytes.end()}}).value(), UUID(kBytes));

  // No binary is a success holding None, whereas a binary cut to 15 bytes below is an error.
  auto absent = MaybeParseBinary(nullptr);
  ASSERT_TRUE(absent.has_value());
  EXPECT_TRUE(absent->IsNone());
  Binary bin = UUID(kBytes).AsBinary();
  EXPECT_EQ(MaybeParseBinary(&bin).value().MustGet(), UUID(kBytes));
  bin.Data.pop_back();
  EXPECT_FALSE(MaybeParseBinary(&bin).has_value());
}

TEST(UUIDKeyAndJSON, Hooks) {
  UUID u(kBytes);
  EXPECT_EQ(u.MarshalKey().value(), kCanonical);
  UUID key;
  ASSERT_FALSE(key.UnmarshalKey("{" + std::string(kCanonical) + "}"));
  EXPECT_EQ(key, u);
  base::Error err = key.UnmarshalKey(std::string(kCanonical) + "0");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "error parsing string as UUID: invalid UUID length: 37");
  // The parser's error stays reachable beneath the prefix, with its own message unchanged.
  ASSERT_EQ(err.Unwrap().size(), 1u);
  EXPECT_EQ(err.Unwrap()[0].Message(), "invalid UUID length: 37");

  std::string json = u.MarshalJSON().value();
  EXPECT_EQ(json, "\"" + std::string(kCanonical) + "\"");
  UUID from_json;
  ASSERT_FALSE(from_json.UnmarshalJSON(json));
  EXPECT_EQ(from_json, u);

  // A JSON null gets no special treatment: its four characters fail on length, and from_json keeps
  // the value decoded above.
  err = from_json.UnmarshalJSON("null");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to parse string (null) as UUID: invalid UUID length: 4");
  EXPECT_NE(base::As<quarrogo::sharederrors::MessageWrapper>(err), nullptr);
  EXPECT_EQ(from_json, u);
}

TEST(UUIDOption, BSONAndJSON) {
  option::Option<UUID> some = option::Some(UUID(kBytes));
  auto encoded = some.MarshalBSONValue();
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->first, bsoncore::TypeBinary);
  option::Option<UUID> back;
  ASSERT_FALSE(back.UnmarshalBSONValue(encoded->first, encoded->second));
  EXPECT_EQ(back, some);

  EXPECT_EQ(option::MarshalJSON(some).value(), "\"" + std::string(kCanonical) + "\"");
  option::Option<UUID> from_json;
  ASSERT_FALSE(option::UnmarshalJSON(from_json, "\"" + std::string(kCanonical) + "\""));
  EXPECT_EQ(from_json, some);
  // A valid JSON string whose 10 characters match no UUID length; the error leaves the earlier
  // value in place.
  EXPECT_TRUE(option::UnmarshalJSON(from_json, "\"not a uuid\""));
  EXPECT_EQ(from_json, some);
}

}  // namespace uuid_test
}  // namespace quarrogo::uuid
