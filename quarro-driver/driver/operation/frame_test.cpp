// The shared builder frame on its own: gates, the write hint rule, rawData, option appenders,
// reply walkers and cursor replies, and the constant record a builder runs from.

#include "quarro-driver/driver/operation/frame.h"

#include <gtest/gtest.h>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/value.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/quarro/writeconcern/writeconcern.h"

namespace quarro::operation {
namespace frame_test {

namespace bc = quarro::bsoncore;
using Bytes = std::vector<uint8_t>;

// Sets nothing but the wire version range; std::nullopt stands for a server whose range is not
// known.
description::SelectedServer Server(std::optional<description::VersionRange> range) {
  description::SelectedServer s;
  s.WireVersion = range;
  return s;
}

// Keeps document order and repeated keys. Bytes that cannot be split into elements give the same
// empty list as an empty document.
std::vector<std::string> Keys(std::span<const uint8_t> doc) {
  std::vector<std::string> keys;
  auto elems = bc::Document(doc).Elements();
  if (!elems) return keys;
  for (const auto& e : *elems) keys.emplace_back(e.Key());
  return keys;
}

// Appends into an open document and closes it.
Bytes Build(const std::function<void(Bytes&)>& fill) {
  // The start call returns the position of the length prefix, which the end call needs to fill in
  // the final size. An error converts to true, so EXPECT_FALSE means the close succeeded.
  Bytes b;
  const int32_t at = bc::AppendDocumentStart(b);
  fill(b);
  EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
  return b;
}

// A gate passes when its version lies inside the server's range, both ends included. For gate 5,
// [5,5] passes, [6,25] fails because its minimum is too high and [0,3] because its maximum is too
// low. An unknown range fails as well.
TEST(WireGates, CollationHintAndRawData) {
  using R = description::VersionRange;
  const std::string collation =
      "the 'collation' command parameter requires a minimum server wire version of 5";
  struct Case {
    const char* name;
    std::optional<R> range;
    bool collation_ok;  // gate 5
    bool raw_data;      // range includes 27
  };
  // The last two columns vary independently: [0,25] passes gate 5 but lacks 27, so collation is
  // accepted while rawData is left out. The ranges ending at 26 and 27 pin the exact edge for
  // rawData.
  const Case cases[] = {
      {"[0,25]", R{0, 25}, true, false}, {"[6,25]", R{6, 25}, false, false},
      {"[0,3]", R{0, 3}, false, false},  {"unknown", std::nullopt, false, false},
      {"max 26", R{0, 26}, true, false}, {"[5,5]", R{5, 5}, true, false},
      {"[0,27]", R{0, 27}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto server = Server(c.range);
    base::Error err = CheckWireGate(server, "collation", 5);
    if (c.collation_ok) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(collation, err.Message());
    }
    // The option is set to true for each case, so whether the key appears depends on the range
    // alone. An unsupported rawData is dropped without an error, unlike collation.
    const Bytes doc = Build([&](Bytes& b) { AppendRawData(b, true, server); });
    EXPECT_EQ(c.raw_data, bc::Document(doc).LookupErr("rawData").has_value());
  }
  // The reverse case: [0,30] includes 27, yet an unset option must still write nothing.
  EXPECT_TRUE(Keys(Build([&](Bytes& b) {
                AppendRawData(b, std::nullopt, Server(R{0, 30}));
              })).empty());
}

// CheckHint applies two rules, and their order shows in which message comes back, so the expected
// texts are compared in full.
TEST(WireGates, HintOnWritesChecksTheGateFirst) {
  using writeconcern::WriteConcern;
  const std::string unack =
      "the 'hint' command parameter cannot be used with unacknowledged writes";
  const std::string gate =
      "the 'hint' command parameter requires a minimum server wire version of 5";
  // Only the integer 0 without journaling counts as unacknowledged here. Journal set to true makes
  // the same w acknowledged, and the text "0" is a tag name, not a number.
  const WriteConcern w0{.W = int64_t{0}, .Journal = std::nullopt};
  const WriteConcern w0j{.W = int64_t{0}, .Journal = true};
  const WriteConcern w0_text{.W = std::string("0"), .Journal = std::nullopt};
  const WriteConcern w1{.W = int64_t{1}, .Journal = std::nullopt};
  struct Case {
    const char* name;
    std::optional<description::VersionRange> range;
    const WriteConcern* wc;
    std::string want;  // "" for success
  };
  const description::VersionRange ok{0, 25};
  // The row with range [0,4] and w 0 breaks both rules at once; expecting the gate message proves
  // that the version is checked first. A null write concern counts as acknowledged, so the hint is
  // accepted.
  const Case cases[] = {
      {"w 0", ok, &w0, unack},
      {"w 0 with j", ok, &w0j, ""},
      {"w \"0\" is a tag, acknowledged", ok, &w0_text, ""},
      {"w 1", ok, &w1, ""},
      {"absent", ok, nullptr, ""},
      {"gate before unacknowledged", description::VersionRange{0, 4}, &w0, gate},
      {"unknown range", std::nullopt, &w1, gate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = CheckHint(Server(c.range), c.wc, 5);
    // Success is mapped to the empty string, so one comparison covers both passing and failing
    // rows.
    EXPECT_EQ(c.want, err ? err.Message() : "");
  }
}

// What counts is whether an option is set, not its value: false, 0 and the empty string are
// written, while std::nullopt, an empty document and a default RawValue are skipped.
TEST(Options, OnlySetOptionsAreWrittenWithTheirTypes) {
  // A RawValue holds a type and the bare value bytes, so the string is appended without an element
  // header or key; AppendOptionalValue supplies those.
  driver::RawValue comment{bc::TypeString, {}};
  bc::AppendString(comment.data, "hi");
  const Bytes sub = Build([](Bytes& b) { bc::AppendInt32Element(b, "x", 1); });
  const Bytes doc = Build([&](Bytes& b) {
    AppendOptionalBool(b, "unset bool", std::nullopt);
    AppendOptionalBool(b, "b", false);
    AppendOptionalInt32(b, "i32", 0);
    AppendOptionalInt64(b, "i64", 7);
    AppendOptionalInt32(b, "unset i32", std::nullopt);
    AppendOptionalString(b, "s", std::string());
    AppendOptionalDocument(b, "unset doc", {});
    // The same bytes go in once as a document and once as an array, so the type checks below can
    // differ only through the helper that wrote them.
    AppendOptionalDocument(b, "doc", sub);
    AppendOptionalArray(b, "arr", sub);
    AppendOptionalValue(b, "unset value", {});
    AppendOptionalValue(b, "comment", comment);
  });
  // Comparing the whole list checks three things together: the unset keys are absent, the set ones
  // are present, and they follow the order of the calls.
  EXPECT_EQ((std::vector<std::string>{"b", "i32", "i64", "s", "doc", "arr", "comment"}), Keys(doc));
  const bc::Document d(doc);
  EXPECT_EQ(bc::TypeBoolean, d.Lookup("b").type);
  EXPECT_EQ(bc::TypeInt32, d.Lookup("i32").type);
  EXPECT_EQ(bc::TypeInt64, d.Lookup("i64").type);
  EXPECT_EQ(bc::TypeEmbeddedDocument, d.Lookup("doc").type);
  EXPECT_EQ(bc::TypeArray, d.Lookup("arr").type);
  EXPECT_EQ("hi", d.Lookup("comment").StringValueOK().value_or(""));
  EXPECT_FALSE(d.Validate());
}

// A walk over {n, unknown, ok, name}: unknown keys skipped, the first mistyped field stops it and
// what was read before stays.
TEST(ReplyWalker, StopsAtTheFirstMistypedFieldAndKeepsWhatWasRead) {
  // The count starts at -1 so that a field that was not read can be told apart from one read as 0.
  struct Result {
    int64_t n = -1;
    bool ok = false;
    std::string name;
  };
  // The callback's error decides whether the walk goes on: null continues, anything else ends it
  // and is returned. The ok member is filled from the key "acknowledged".
  auto walk = [](const Bytes& reply, Result& r) {
    return WalkReply(reply, [&](std::string_view key, const bc::Value& v) -> base::Error {
      if (key == "n") return ReadInt64Field(key, v, r.n);
      if (key == "acknowledged") return ReadBoolField(key, v, r.ok);
      if (key == "name") return ReadStringField(key, v, r.name);
      return nullptr;
    });
  };
  struct Case {
    const char* name;
    Bytes reply;
    std::string err;
    int64_t n;
    bool ok;
  };
  const Case cases[] = {
      {"all typed, extra field", Build([](Bytes& b) {
         bc::AppendInt32Element(b, "n", 3);
         bc::AppendStringElement(b, "extra", "x");
         bc::AppendBooleanElement(b, "acknowledged", true);
         bc::AppendStringElement(b, "name", "c");
       }),
       "", 3, true},
      {"int64 and double count", Build([](Bytes& b) {
         // A repeated key is handed over twice. The double 4.0 is accepted as a count, then the
         // int64 overwrites it, hence the expected 5.
         bc::AppendDoubleElement(b, "n", 4.0);
         bc::AppendInt64Element(b, "n", 5);
       }),
       "", 5, false},
      {"n a string stops at once", Build([](Bytes& b) {
         // The error on the first field ends the walk, so the valid "acknowledged" after it is not
         // read: n stays -1 and ok stays false.
         bc::AppendStringElement(b, "n", "3");
         bc::AppendBooleanElement(b, "acknowledged", true);
       }),
       "response field 'n' is type int32 or int64, but received BSON type string", -1, false},
      {"mistyped later field keeps the earlier ones", Build([](Bytes& b) {
         bc::AppendInt64Element(b, "n", 9);
         bc::AppendBooleanElement(b, "acknowledged", true);
         bc::AppendInt32Element(b, "name", 1);
       }),
       "response field 'name' is type string, but received BSON type 32-bit integer", 9, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r;
    base::Error err = walk(c.reply, r);
    EXPECT_EQ(c.err, err ? err.Message() : "");
    EXPECT_EQ(c.n, r.n);
    EXPECT_EQ(c.ok, r.ok);
  }
  // Three bytes cannot even hold the four-byte length prefix of a BSON document, so the walk
  // itself must report an error.
  Result r;
  EXPECT_TRUE(walk(Bytes{1, 2, 3}, r));
}

TEST(CursorReplies, MissingOrMistypedCursorLeavesTheResultAlone) {
  driver::ResponseInfo info;
  std::optional<driver::CursorResponse> result = driver::CursorResponse{};
  // A marker value: finding 42 after a failed call shows that the earlier result was neither reset
  // nor partly overwritten.
  result->ID = 42;

  const Bytes none = Build([](Bytes& b) { bc::AppendDoubleElement(b, "ok", 1); });
  EXPECT_TRUE(base::Is(ProcessCursorResponse(none, info, result), driver::ErrNoCursor));
  ASSERT_TRUE(result);
  EXPECT_EQ(42, result->ID);

  // A cursor of the wrong type gets its own message naming the type found, distinct from
  // ErrNoCursor for a missing one.
  const Bytes number = Build([](Bytes& b) { bc::AppendInt32Element(b, "cursor", 1); });
  EXPECT_EQ("cursor should be an embedded document but is BSON type 32-bit integer",
            ProcessCursorResponse(number, info, result).Message());
  EXPECT_EQ(42, result->ID);

  // The batch may be empty. The namespace "db.c" is split at the dot, which is why the collection
  // is expected to be "c". The inner array has to be closed before the document around it.
  const Bytes cursor = Build([](Bytes& b) {
    const int32_t at = bc::AppendDocumentElementStart(b, "cursor");
    bc::AppendInt64Element(b, "id", 7);
    bc::AppendStringElement(b, "ns", "db.c");
    const int32_t arr = bc::AppendArrayElementStart(b, "firstBatch");
    EXPECT_FALSE(bc::AppendArrayEnd(b, arr));
    EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
  });
  base::Error err = ProcessCursorResponse(cursor, info, result);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(result);
  EXPECT_EQ(7, result->ID);
  EXPECT_EQ("c", result->Collection);
}

// The builder's name goes into the missing-deployment message, and nothing runs.
TEST(ExecuteBuilder, MissingDeploymentNamesTheBuilder) {
  bool called = false;
  // Left without a Deployment on purpose; the callback sets the flag, so a false flag shows that
  // the check comes before any command is built.
  driver::Operation constant;
  base::Error err = ExecuteBuilder(
      base::Context(), "Find", constant, Common{},
      [&](Bytes&, const description::SelectedServer&) {
        called = true;
        return base::Error(nullptr);
      },
      nullptr);
  EXPECT_EQ("the Find operation must have a Deployment set before Execute can be called",
            err.Message());
  EXPECT_FALSE(called);
}

}  // namespace frame_test
}  // namespace quarro::operation
