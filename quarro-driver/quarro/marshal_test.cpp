// Marshalling of callers' values: the forms each function tries, in order, with their exact
// errors; _id insertion; the dollar-key checks; raw forms refused when their framing is broken.

#include "quarro-driver/quarro/marshal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <functional>
#include <string>
#include <vector>

#include "base/reflect/describe.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/value.h"
#include "quarro-driver/internal/codecutil/codecutil.h"
#include "quarro-driver/quarro/errors.h"

namespace marshaltest {

using quarro::bsoncore::Type;

// A plain record with a text and an integer field. Left at its defaults both are empty ("" and 0),
// which is what the OmitEmpty test relies on.
struct Progress {
  std::string Phase;
  int64_t Copied = 0;
};
// The tags give the BSON keys, so a Progress encodes as "phase" then "copied", in this order; the
// expected documents and key lists below depend on both the names and the order.
TANDRY_RECORD(Progress, "marshaltest.Progress", TANDRY_FIELD(Phase, "bson:\"phase\""),
              TANDRY_FIELD(Copied, "bson:\"copied\""));

// No codec encodes a complex number.
struct Unencodable {
  std::complex<float> C;
};
TANDRY_RECORD(Unencodable, "marshaltest.Unencodable", TANDRY_FIELD(C, ""));

// Gives its own BSON value: whatever type and bytes it holds.
struct OwnValue {
  // Value-initialised to type 0. The tests always set it together with bytes, and nothing here
  // checks that the two agree, so a test can pair any type with any bytes.
  Type type{};
  std::vector<uint8_t> bytes;
  base::Result<std::pair<Type, std::vector<uint8_t>>> MarshalBSONValue() const {
    // Never fails: a refusal seen with this record therefore comes from the function under test
    // judging the type or the framing, not from the hook.
    return std::pair{type, bytes};
  }
};
TANDRY_RECORD(OwnValue, "marshaltest.OwnValue");

// Gives its own document.
struct OwnDocument {
  std::vector<uint8_t> bytes;
  // Returns a whole document rather than a typed value. marshalUpdateValue treats the two hooks
  // differently: a document from here still goes through the dollar-key check, a result of
  // MarshalBSONValue does not.
  base::Result<std::vector<uint8_t>> MarshalBSON() const { return bytes; }
};
TANDRY_RECORD(OwnDocument, "marshaltest.OwnDocument");

}  // namespace marshaltest

namespace quarro {
namespace marshal_test {

namespace bc = quarro::bsoncore;
using Bytes = std::vector<uint8_t>;
using marshaltest::OwnDocument;
using marshaltest::OwnValue;
using marshaltest::Progress;
using marshaltest::Unencodable;

// An empty pointer, which selects the default registry.
const std::shared_ptr<const bson::Registry> kNoRegistry;

// Builds a document around the elements that fill appends. fill must only append to the buffer it
// is given: the start of the document is remembered as an offset, which stays good when the vector
// reallocates but not when earlier bytes are removed.
Bytes Build(const std::function<void(Bytes&)>& fill) {
  Bytes b;
  const int32_t at = bc::AppendDocumentStart(b);
  fill(b);
  // An error converts to true when it is set, so EXPECT_FALSE means success. EXPECT is used
  // because the ASSERT macros return without a value and cannot stand in a function that returns
  // one.
  EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
  return b;
}

// With a one-letter key the result is 12 bytes: 4 for the length, 1 for the type, 2 for the key
// and its zero, 4 for the number, 1 closing zero. Tests that patch single bytes or compare lengths
// count on this layout.
Bytes Int(std::string_view key, int32_t v) {
  return Build([&](Bytes& b) { bc::AppendInt32Element(b, key, v); });
}

// An array whose elements are the given documents.
Bytes ArrayOf(const std::vector<Bytes>& docs) {
  Bytes b;
  const int32_t at = bc::AppendArrayStart(b);
  for (size_t i = 0; i < docs.size(); ++i) {
    // A BSON array is laid out as a document whose keys are the decimal positions "0", "1" and so
    // on, so each key comes from the index.
    bc::AppendDocumentElement(b, std::to_string(i), docs[i]);
  }
  EXPECT_FALSE(bc::AppendArrayEnd(b, at));
  return b;
}

// The top-level keys in document order, repeats included. Bytes that cannot be read give an empty
// list, the same as an empty document.
std::vector<std::string> Keys(std::span<const uint8_t> doc) {
  std::vector<std::string> keys;
  auto elems = bc::Document(doc).Elements();
  if (!elems) return keys;
  for (const auto& e : *elems) keys.emplace_back(e.Key());
  return keys;
}

// Maps success to the empty string, so a table can hold the expected message in one field and
// compare it directly, with "" standing for no error.
std::string Text(const base::Error& err) { return err ? err.Message() : ""; }

// A stage with an empty body, {key: {}}, for cases where only the stage's first key matters.
bson::D Stage(const char* key) { return bson::D{{key, bson::D{}}}; }

// Framing faults of raw bytes: a prefix larger and smaller than the bytes, a missing terminator,
// too few bytes.
struct Broken {
  const char* name;
  Bytes bytes;
  std::string err;
};
// Each entry has one framing fault and the exact message for it. Callers compare the message
// either directly or as the inner error of a MarshalError, depending on the function tested.
std::vector<Broken> BrokenDocuments() {
  Bytes long_prefix = Int("a", 1);
  // The low byte of the little-endian length goes from 12 to 20 while the bytes stay 12, so the
  // document claims to run past its end.
  long_prefix[0] = static_cast<uint8_t>(long_prefix[0] + 8);
  Bytes short_prefix = Int("a", 1);
  // 5 is the length of an empty document and so is acceptable in itself; the fault is only that it
  // differs from the 12 bytes given.
  short_prefix[0] = 5;
  Bytes no_terminator = Int("a", 1);
  // The length still matches, so only the check of the last byte can catch this one.
  no_terminator.back() = 1;
  // The first entry is also used on its own, as the broken document in the insert test. The
  // four-byte entry has a prefix that agrees with its size, which leaves the minimum of 5 bytes as
  // the reason for refusal.
  return {
      {"long prefix", long_prefix,
       "malformed document: length prefix 20 does not match its 12 bytes"},
      {"short prefix", short_prefix,
       "malformed document: length prefix 5 does not match its 12 bytes"},
      {"no terminator", no_terminator, "malformed document: it does not end in a zero byte"},
      {"four bytes", Bytes{4, 0, 0, 0}, "malformed document: 4 bytes are too few"},
  };
}

TEST(Marshal, FormsAndErrors) {
  const Bytes a1 = Int("a", 1);
  struct Case {
    const char* name;
    base::reflect::Value val;
    Bytes want;        // when no error
    std::string err;   // "" for success
    std::string type;  // the MarshalError's value type, when the error is one
  };
  // These values are named locals because OfConst refers to the object it is given; they have to
  // outlive the table that holds the handles.
  const bson::D d{{"a", int32_t{1}}};
  const bson::M m{{"a", int32_t{1}}};
  const bson::Raw raw(a1);
  const Bytes bytes = a1;
  const bc::Document core(a1);
  const Progress progress{"copy", 1};
  const int32_t number = 3;
  const bson::A array{int32_t{1}};
  const Unencodable unencodable{};
  // A dynamic value that holds nothing counts as absent, like the invalid handle, while the next
  // one is looked through to the D inside it.
  const bson::Value empty_dynamic;
  const bson::Value dynamic_d{bson::D{{"a", int32_t{1}}}};
  const Case cases[] = {
      {"D", base::reflect::Value::OfConst(d), a1, "", ""},
      {"M", base::reflect::Value::OfConst(m), a1, "", ""},
      {"Raw", base::reflect::Value::OfConst(raw), a1, "", ""},
      {"bytes", base::reflect::Value::OfConst(bytes), a1, "", ""},
      {"core document", base::reflect::Value::OfConst(core), a1, "", ""},
      {"dynamic value holding a D", base::reflect::Value::OfConst(dynamic_d), a1, "", ""},
      {"record", base::reflect::Value::OfConst(progress), Build([](Bytes& b) {
         bc::AppendStringElement(b, "phase", "copy");
         bc::AppendInt64Element(b, "copied", 1);
       }),
       "", ""},
      {"nil", base::reflect::Value(), {}, "document is nil", ""},
      {"empty dynamic value",
       base::reflect::Value::OfConst(empty_dynamic),
       {},
       "document is nil",
       ""},
      {"a number", base::reflect::Value::OfConst(number), {}, "cannot marshal type int32", "int32"},
      {"an array",
       base::reflect::Value::OfConst(array),
       {},
       "cannot marshal type bson.A",
       "bson.A"},
      {"no codec",
       base::reflect::Value::OfConst(unencodable),
       {},
       "cannot marshal type marshaltest.Unencodable",
       "marshaltest.Unencodable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = marshal(c.val, nullptr, kNoRegistry);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(c.want, *got);
      continue;
    }
    ASSERT_FALSE(got);
    // rfind with start 0 finds the text only at the very beginning, so this is a prefix test; the
    // rest of the message comes from the encoder and is checked further down.
    EXPECT_EQ(0u, got.error().Message().rfind(c.err, 0)) << got.error().Message();
    // An empty type marks the two absent cases, which must give the ErrNilDocument sentinel itself
    // and not a MarshalError.
    if (c.type.empty()) {
      EXPECT_TRUE(base::Is(got.error(), ErrNilDocument));
    } else {
      const auto* me = base::As<MarshalError>(got.error());
      ASSERT_NE(nullptr, me);
      EXPECT_EQ(c.type, me->value_type);
      // Rebuilds the full message from the parts of the error, so the wrapper must carry both the
      // type's name and the inner failure, and add nothing else.
      EXPECT_EQ("cannot marshal type " + c.type + " to a BSON Document: " + me->err.Message(),
                got.error().Message());
    }
  }
}

// Raw bytes whose framing is broken never reach the encoder; as plain bytes they are named a Raw.
TEST(Marshal, BrokenRawBytesAreRefused) {
  for (const Broken& c : BrokenDocuments()) {
    SCOPED_TRACE(c.name);
    auto got = marshal(c.bytes, nullptr, kNoRegistry);
    ASSERT_FALSE(got);
    const auto* me = base::As<MarshalError>(got.error());
    ASSERT_NE(nullptr, me);
    // The argument is a plain byte vector, yet the error names bson.Raw, since a byte list is
    // taken as a Raw before its framing is checked.
    EXPECT_EQ("bson.Raw", me->value_type);
    EXPECT_EQ(c.err, me->err.Message());
    // The same bytes as a core document are refused as well; here only the failure is checked, not
    // its text.
    EXPECT_FALSE(marshal(bc::Document(c.bytes), nullptr, kNoRegistry));
  }
}

// Each true encoding switch is turned on; false ones leave the default.
TEST(Marshal, EncoderSwitchesFollowTheOptions) {
  const bson::D d{{"n", int64_t{7}}, {"e", std::string()}};
  auto plain = marshal(d, nullptr, kNoRegistry);
  ASSERT_TRUE(plain);
  EXPECT_EQ(bc::TypeInt64, bc::Document(*plain).Lookup("n").type);

  options::BSONOptions opts;
  // 7 fits in 32 bits, so with this switch the int64 is written as an int32. Without options it
  // stays an int64, as checked just above.
  opts.IntMinSize = true;
  auto small = marshal(d, &opts, kNoRegistry);
  ASSERT_TRUE(small);
  EXPECT_EQ(bc::TypeInt32, bc::Document(*small).Lookup("n").type);

  const Progress empty{};
  // Starts again from defaults so that IntMinSize does not carry over into the OmitEmpty checks.
  opts = options::BSONOptions{};
  opts.OmitEmpty = true;
  auto omitted = marshal(empty, &opts, kNoRegistry);
  ASSERT_TRUE(omitted);
  EXPECT_TRUE(Keys(*omitted).empty());
  // An options object with the switch at false must act like no options at all: both zero-valued
  // fields are written again.
  opts.OmitEmpty = false;
  auto full = marshal(empty, &opts, kNoRegistry);
  ASSERT_TRUE(full);
  EXPECT_EQ((std::vector<std::string>{"phase", "copied"}), Keys(*full));
}

TEST(EnsureID, AddsAFreshIDFirstOrKeepsTheOneThere) {
  const Bytes a1 = Int("a", 1);
  auto added = ensureID(a1, bson::NilObjectID, nullptr, kNoRegistry);
  ASSERT_TRUE(added) << added.error().Message();
  // The added element is 17 bytes: 1 for the type, 4 for "_id" and its zero, 12 for the ObjectID.
  // The 12-byte input therefore becomes 29 bytes.
  EXPECT_EQ(a1.size() + 17, added->doc.size());
  EXPECT_FALSE(bc::Document(added->doc).Validate());
  EXPECT_EQ((std::vector<std::string>{"_id", "a"}), Keys(added->doc));
  const auto* oid = added->id.As<bson::ObjectID>();
  ASSERT_NE(nullptr, oid);
  EXPECT_NE(bson::NilObjectID, *oid);
  // The id handed back must be the one written into the document, or the caller would report an
  // identifier that was not inserted.
  EXPECT_EQ(*oid, bson::ObjectID(bc::Document(added->doc).Lookup("_id").ObjectID()));
  // Another document gets another identifier; a given one is used as it is.
  auto again = ensureID(a1, bson::NilObjectID, nullptr, kNoRegistry);
  ASSERT_TRUE(again);
  EXPECT_NE(*oid, *again->id.As<bson::ObjectID>());
  const bson::ObjectID given = bson::NewObjectID();
  auto chosen = ensureID(a1, given, nullptr, kNoRegistry);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(given, *chosen->id.As<bson::ObjectID>());

  // An empty document gets just the _id.
  auto lone = ensureID(Build([](Bytes&) {}), bson::NilObjectID, nullptr, kNoRegistry);
  ASSERT_TRUE(lone);
  EXPECT_EQ((std::vector<std::string>{"_id"}), Keys(lone->doc));

  // The _id stands second here. A document that has one is returned byte for byte, so the _id is
  // not moved to the front.
  const Bytes with_id = Build([](Bytes& b) {
    bc::AppendInt32Element(b, "a", 1);
    bc::AppendInt32Element(b, "_id", 5);
  });
  auto kept = ensureID(with_id, bson::NilObjectID, nullptr, kNoRegistry);
  ASSERT_TRUE(kept);
  EXPECT_EQ(with_id, kept->doc);
  ASSERT_NE(nullptr, kept->id.As<int32_t>());
  EXPECT_EQ(5, *kept->id.As<int32_t>());
}

// The _id is what decoding the whole document into the holder gives: a key in another letter case
// lands in the same field (the last one wins), but only an exact "_id" counts as present.
TEST(EnsureID, IDKeysAsTheRecordDecoderMatchesThem) {
  // Both "_id" and "_ID" decode into the same field. The exact key makes the document count as
  // having an _id, so nothing is added, and the later "_ID" overwrites 1 with 2.
  const Bytes twice = Build([](Bytes& b) {
    bc::AppendInt32Element(b, "_id", 1);
    bc::AppendInt32Element(b, "a", 0);
    bc::AppendInt32Element(b, "_ID", 2);
  });
  auto last = ensureID(twice, bson::NilObjectID, nullptr, kNoRegistry);
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(twice, last->doc);
  EXPECT_EQ(bson::Value(int32_t{2}), last->id);

  // Without an exact "_id" one is added in front, although "_ID" would match when decoding. The
  // returned id is then the new ObjectID and not the 2 that follows it.
  const Bytes upper_only = Build([](Bytes& b) { bc::AppendInt32Element(b, "_ID", 2); });
  auto added = ensureID(upper_only, bson::NilObjectID, nullptr, kNoRegistry);
  ASSERT_TRUE(added);
  EXPECT_EQ((std::vector<std::string>{"_id", "_ID"}), Keys(added->doc));
  EXPECT_NE(nullptr, added->id.As<bson::ObjectID>());

  const Bytes text = Build([](Bytes& b) { bc::AppendStringElement(b, "_id", "k"); });
  auto got_text = ensureID(text, bson::NilObjectID, nullptr, kNoRegistry);
  ASSERT_TRUE(got_text);
  EXPECT_EQ(bson::Value(std::string("k")), got_text->id);
  // 1 << 40 does not fit in 32 bits, so this shows that a wide integer _id keeps its full value
  // and its int64 type.
  const Bytes wide = Build([](Bytes& b) { bc::AppendInt64Element(b, "_id", int64_t{1} << 40); });
  auto got_wide = ensureID(wide, bson::NilObjectID, nullptr, kNoRegistry);
  ASSERT_TRUE(got_wide);
  EXPECT_EQ(bson::Value(int64_t{1} << 40), got_wide->id);
}

// A caller that validated its document may skip the walk; the _id stays the decoder's.
TEST(EnsureID, ValidatedDocumentsGiveTheSameID) {
  // The cases differ in what follows the leading _id, which decides whether its value can be taken
  // at once or a later key may still replace it.
  const struct {
    const char* name;
    Bytes doc;
    bson::Value want;
  } cases[] = {
      {"only _id first", Build([](Bytes& b) {
         bc::AppendInt32Element(b, "_id", 1);
         bc::AppendStringElement(b, "s", "no key");
       }),
       bson::Value(int32_t{1})},
      {"a later key in another case", Build([](Bytes& b) {
         // "_Id" comes after the exact key and matches the same field, so the answer is 3: finding
         // the first _id is not enough to know the result.
         bc::AppendInt32Element(b, "_id", 1);
         bc::AppendInt32Element(b, "_Id", 3);
       }),
       bson::Value(int32_t{3})},
      {"a value that looks like the key", Build([](Bytes& b) {
         // The string's bytes end in "_id" and a zero, just like the key would. A plain byte
         // search hits it, but it is part of a value and must not change the id from 1.
         bc::AppendInt32Element(b, "_id", 1);
         bc::AppendStringElement(b, "s", "x_id");
       }),
       bson::Value(int32_t{1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing true is allowed because Build gives well-formed documents; it is a promise by the
    // caller, not something ensureIDView finds out.
    auto got = ensureIDView(c.doc, bson::NilObjectID, nullptr, kNoRegistry, /*validated=*/true);
    ASSERT_TRUE(got) << got.error().Message();
    // An empty added means that the caller's own bytes are used as they are.
    EXPECT_TRUE(got->added.empty());
    EXPECT_EQ(c.want, got->id);
  }
}

// A string _id whose declared length is 0 (at least 1 is required) fits the document's extent and
// passes the shallow check; it is reported as the decoder's error on every road, never read with
// an accessor that ends the process.
TEST(EnsureID, StringIDThatDoesNotReadBackIsAnError) {
  // An int32 0 read as a string is one whose declared length is 0.
  auto zero_length = [](Bytes doc, size_t type_at) {
    doc[type_at] = static_cast<uint8_t>(bc::TypeString);
    return doc;
  };
  const struct {
    const char* name;
    Bytes doc;
  } cases[] = {
      {"declared length 0, first", zero_length(Build([](Bytes& b) {
                                                 // The first element's type byte is at offset 4,
                                                 // right after the length prefix.
                                                 bc::AppendInt32Element(b, "_id", 0);
                                                 bc::AppendInt32Element(b, "a", 1);
                                               }),
                                               4)},
      {"declared length 0, later", zero_length(Build([](Bytes& b) {
                                                 // The element for "a" takes 7 bytes (type 1, key 2,
                                                 // number 4), so the type byte of _id is at 4 + 7 =
                                                 // 11.
                                                 bc::AppendInt32Element(b, "a", 1);
                                                 bc::AppendInt32Element(b, "_id", 0);
                                               }),
                                               11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes& doc = c.doc;
    const std::vector vals{base::reflect::Value::OfConst(doc)};
    ASSERT_TRUE(viewRawDocuments(vals)) << "the shallow check passes it";
    // Skipping the validation walk must not change the outcome: both settings have to end in the
    // decoder's error.
    for (bool validated : {true, false}) {
      auto one = ensureIDView(doc, bson::NilObjectID, nullptr, kNoRegistry, validated);
      ASSERT_FALSE(one);
      EXPECT_TRUE(one.error().Message().starts_with("error unmarshaling BSON document"))
          << one.error().Message();
    }
    // The optional is set because the batch passes the raw-document check; the bad _id is reported
    // in err. With the fault in the first document, the list stops before it and is empty.
    std::optional<InsertDocuments> got = viewInsertDocuments(vals, nullptr, kNoRegistry);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->documents.empty());
    ASSERT_TRUE(got->err);
    // The batch must report the same text as the call for a single document, so a caller sees no
    // difference between the two.
    EXPECT_EQ(ensureIDView(doc, bson::NilObjectID, nullptr, kNoRegistry).error().Message(),
              got->err.Message());
  }
}

// The one-pass preparation of an insert's raw documents (on several threads for a batch this
// large) gives what viewRawDocuments and ensureIDView give document by document.
TEST(EnsureID, InsertDocumentsAgreeWithOneByOne) {
  // {_id: {x: <an element of an unknown type>}}: the top level reads back, the _id does not decode.
  Bytes bad_id = Build([](Bytes& b) { bc::AppendDocumentElement(b, "_id", Int("x", 1)); });
  // Offset 13 is 4 for the outer length, 1 for the type of _id, 4 for its key, and 4 for the inner
  // length. The lengths remain right, so only decoding the inner document fails.
  bad_id[13] = 0x7f;  // x's type byte
  // Both checks guard the setup: the document has to pass the raw check and fail only when its _id
  // is decoded, or the cases below would test something else.
  ASSERT_TRUE(viewRawDocuments(std::vector{base::reflect::Value::OfConst(bad_id)}));
  ASSERT_FALSE(ensureIDView(bad_id, bson::NilObjectID, nullptr, kNoRegistry));
  // The kinds cover an _id in first and in second place, none at all, one overwritten by a later
  // key, and one that is itself a document. Repeating them in turn mixes documents with and
  // without an added _id throughout the batch.
  const std::vector<Bytes> kinds = {
      Build([](Bytes& b) {
        bc::AppendInt32Element(b, "_id", 1);
        bc::AppendStringElement(b, "s", "x_id");
      }),
      Build([](Bytes& b) {
        bc::AppendInt32Element(b, "a", 1);
        bc::AppendStringElement(b, "_id", "k");
      }),
      Int("a", 2),  // no _id: one is added
      Build([](Bytes& b) {
        bc::AppendInt32Element(b, "_id", 1);
        bc::AppendInt32Element(b, "_Id", 3);
      }),
      Build([](Bytes& b) { bc::AppendDocumentElement(b, "_id", Int("y", 4)); }),
  };
  // 12293 documents, a number that does not divide evenly into blocks of 4096, so the last part of
  // the batch is a short one. With five kinds the last document, index 12292, is of kind 2, the
  // one without an _id.
  constexpr size_t kCount = 3 * 4096 + 5;
  std::vector<Bytes> docs;
  for (size_t i = 0; i < kCount; ++i) docs.push_back(kinds[i % kinds.size()]);
  // A D encodes to a document, but its bytes do not exist yet, so there is nothing to view and the
  // whole batch is refused.
  const bson::D not_raw{{"_id", 1}};
  const Bytes broken = BrokenDocuments()[0].bytes;
  const struct {
    const char* name;
    // With the fault at 6000, documents 0 to 5999 are prepared and the call still returns a result
    // with err set. A document that is broken or not raw gives nullopt instead, even when it comes
    // after a bad _id.
    std::optional<size_t> bad_id_at;
    const Bytes* broken_at_end;  // replaces the last document
    bool raw;                    // a value that is no raw document replaces the last one
    std::optional<size_t> want;  // the documents prepared; nullopt: refused
  } cases[] = {
      {"all good", std::nullopt, nullptr, false, kCount},
      {"an _id that does not decode", 6000, nullptr, false, 6000},
      {"a broken document after it", 6000, &broken, false, std::nullopt},
      {"a value that is no raw document", std::nullopt, nullptr, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> batch = docs;
    // All replacements in batch happen before the handles are made, because the handles refer to
    // its elements; the vector must not change or go away while vals is in use.
    if (c.bad_id_at) batch[*c.bad_id_at] = bad_id;
    if (c.broken_at_end != nullptr) batch.back() = *c.broken_at_end;
    std::vector<base::reflect::Value> vals;
    for (const Bytes& d : batch) vals.push_back(base::reflect::Value::OfConst(d));
    if (c.raw) vals.back() = base::reflect::Value::OfConst(not_raw);
    std::optional<InsertDocuments> got = viewInsertDocuments(vals, nullptr, kNoRegistry);
    // This has to be an ASSERT: the code below reads got whenever it is set and compares it with
    // want.
    ASSERT_EQ(c.want.has_value(), got.has_value());
    if (!got) continue;
    // Both lists are checked for length before the loop indexes them; they run in parallel, one id
    // for each document.
    ASSERT_EQ(*c.want, got->documents.size());
    ASSERT_EQ(*c.want, got->ids.size());
    // The error is set exactly when the lists stop short of the full batch, which among the cases
    // that reach this line is the one with want 6000.
    EXPECT_EQ(c.want != kCount, static_cast<bool>(got->err));
    for (size_t i = 0; i < *c.want; ++i) {
      auto one = ensureIDView(batch[i], bson::NilObjectID, nullptr, kNoRegistry);
      ASSERT_TRUE(one) << i;
      if (one->added.empty()) {
        // Same address, not just same content: a document that already has an _id is passed on as
        // a view of the caller's bytes, without a copy.
        ASSERT_EQ(batch[i].data(), got->documents[i].data()) << i;
        ASSERT_EQ(one->id, got->ids[i]) << i;
      } else {
        // Fresh ObjectIDs differ from call to call, so the bytes cannot be compared with those in
        // one. The id that the batch chose is fed back into a single call instead, which must then
        // build the same document.
        const auto* oid = got->ids[i].As<bson::ObjectID>();
        ASSERT_NE(nullptr, oid) << i;
        auto same = ensureIDView(batch[i], *oid, nullptr, kNoRegistry);
        ASSERT_TRUE(same);
        ASSERT_TRUE(std::ranges::equal(same->added, got->documents[i])) << i;
      }
    }
  }
}

TEST(EnsureID, DecodingFollowsTheOptionsAndReportsFailures) {
  const Bytes doc_id = Build([](Bytes& b) { bc::AppendDocumentElement(b, "_id", Int("x", 1)); });
  auto as_d = ensureID(doc_id, bson::NilObjectID, nullptr, kNoRegistry);
  ASSERT_TRUE(as_d);
  EXPECT_NE(nullptr, as_d->id.As<bson::D>());
  options::BSONOptions opts;
  // The switch changes only the type that an embedded document decodes to: the same _id, {x: 1},
  // comes back as an M instead of the default D.
  opts.DefaultDocumentM = true;
  auto as_m = ensureID(doc_id, bson::NilObjectID, &opts, kNoRegistry);
  ASSERT_TRUE(as_m);
  EXPECT_NE(nullptr, as_m->id.As<bson::M>());

  // An _id that is found, then a later element that the decoder cannot read.
  Bytes broken_inner = Build([](Bytes& b) {
    bc::AppendInt32Element(b, "_id", 5);
    bc::AppendDocumentElement(b, "b", Int("x", 1));
  });
  // Offset 16 is 4 for the length, 9 for the _id element (1 + 4 + 4) and 3 for the type and key of
  // "b". A length of 127 runs past the end of this 29-byte document, so the call fails although
  // the _id before it is readable.
  broken_inner[16] = 0x7f;  // b's own length
  auto failed = ensureID(broken_inner, bson::NilObjectID, nullptr, kNoRegistry);
  ASSERT_FALSE(failed);
  EXPECT_EQ(0u, failed.error().Message().rfind("error unmarshaling BSON document: ", 0))
      << failed.error().Message();

  for (const Broken& c : BrokenDocuments()) {
    SCOPED_TRACE(c.name);
    auto refused = ensureID(c.bytes, bson::NilObjectID, nullptr, kNoRegistry);
    ASSERT_FALSE(refused);
    // The whole message is compared: a framing fault is returned bare, without the "error
    // unmarshaling BSON document" prefix, because it is found before any decoding.
    EXPECT_EQ(c.err, refused.error().Message());
  }
}

TEST(DollarKeys, OnlyTheFirstKeyCounts) {
  const Bytes set_then_b = Build([](Bytes& b) {
    bc::AppendDocumentElement(b, "$set", Int("a", 1));
    bc::AppendInt32Element(b, "b", 2);
  });
  const Bytes a_then_set = Build([](Bytes& b) {
    bc::AppendInt32Element(b, "a", 1);
    bc::AppendDocumentElement(b, "$set", Int("b", 1));
  });
  const Bytes empty = Build([](Bytes&) {});
  const std::string no_element = "update document must have at least one element";
  const std::string no_dollar = "update document must contain key beginning with '$'";
  const std::string dollar = "replacement document cannot contain keys beginning with '$'";
  struct Case {
    const char* name;
    Bytes doc;
    std::string update_err;
    std::string replacement_err;
  };
  // Each document goes through both checks. One with no readable first key fails as an update but
  // passes as a replacement, since ensureNoDollarKey objects only to a dollar key that it can see.
  const Case cases[] = {
      {"$set first", set_then_b, "", dollar},
      {"$set second", a_then_set, no_dollar, ""},
      {"empty", empty, no_element, ""},
      {"unreadable", Bytes{9, 0, 0}, no_element, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.update_err, Text(ensureDollarKey(c.doc)));
    EXPECT_EQ(c.replacement_err, Text(ensureNoDollarKey(c.doc)));
  }
}

TEST(MarshalAggregatePipeline, FormsOutputStagesAndErrors) {
  // The part of the message after the type's name; the cases put "bson.D", "bson.Raw" or
  // "bsoncore.Document" in front of it.
  const std::string single =
      " is not an allowed pipeline type as it represents a single document. Use bson.A or "
      "quarro.Pipeline instead";
  const Bytes match = Build([](Bytes& b) { bc::AppendDocumentElement(b, "$match", Int("a", 1)); });
  const Bytes out = Build([](Bytes& b) { bc::AppendStringElement(b, "$out", "dest"); });
  // $merge is the second key of this stage. Only the first key decides, so a pipeline ending in it
  // has no output stage.
  const Bytes late_merge = Build([](Bytes& b) {
    bc::AppendInt32Element(b, "a", 1);
    bc::AppendDocumentElement(b, "$merge",
                              Build([](Bytes& m) { bc::AppendStringElement(m, "into", "dest"); }));
  });
  const Bytes empty_array = ArrayOf({});

  const Pipeline match_out{Stage("$match"), bson::D{{"$out", std::string("dest")}}};
  const Pipeline out_match{bson::D{{"$out", std::string("dest")}}, Stage("$match")};
  const bson::A merge_last{bson::D{{"$match", bson::D{}}},
                           bson::D{{"$merge", bson::D{{"into", std::string("dest")}}}}};
  const bson::A late_merge_last{bson::D{{"a", int32_t{1}}, {"$merge", bson::D{}}}};
  const bson::A with_number{bson::D{{"$match", bson::D{}}}, int32_t{1}};
  const std::vector<bson::D> plain_list{Stage("$match")};
  const bson::D one_doc{{"$match", bson::D{}}};
  // An empty D has no element that would make it a single document, so it passes as a pipeline of
  // no stages. The Raw below, which holds no bytes at all, is treated the same way.
  const bson::D empty_d;
  const bson::Raw raw_doc(match);
  const bson::Raw empty_raw;
  const bc::Document core_doc(match);
  const Bytes core_out_bytes = ArrayOf({match, out});
  const bc::Array core_out(core_out_bytes);
  const Bytes core_late_bytes = ArrayOf({late_merge});
  const bc::Array core_late(core_late_bytes);
  const bc::Array core_empty(empty_array);
  Bytes bad_array_bytes = ArrayOf({match});
  // A prefix of 3 is below the 5-byte minimum for an array and does not match the bytes given, so
  // validation refuses it.
  bad_array_bytes[0] = 3;
  const bc::Array core_bad(bad_array_bytes);
  const bson::M map{{"$match", bson::D{}}};
  const int32_t number = 1;
  const OwnValue own_array{bc::TypeArray, ArrayOf({match, out})};
  // A well-formed string: the length 2 counts the 'x' and its zero. It is refused for its type and
  // not for its bytes.
  const OwnValue own_string{bc::TypeString, {2, 0, 0, 0, 'x', 0}};
  Bytes broken_own = ArrayOf({match});
  // A value's own bytes are checked for framing too. Here the type and the length are right and
  // only the closing zero is replaced.
  broken_own.back() = 7;
  const OwnValue own_broken{bc::TypeArray, broken_own};

  struct Case {
    const char* name;
    base::reflect::Value val;
    std::string err;  // "" for success; a prefix for errors of other layers
    int stages;
    bool out;
  };
  const Case cases[] = {
      {"$match then $out", base::reflect::Value::OfConst(match_out), "", 2, true},
      {"$out then $match", base::reflect::Value::OfConst(out_match), "", 2, false},
      {"A ending in $merge", base::reflect::Value::OfConst(merge_last), "", 2, true},
      {"$merge as a later key", base::reflect::Value::OfConst(late_merge_last), "", 1, false},
      {"plain list of D", base::reflect::Value::OfConst(plain_list), "", 1, false},
      {"empty D", base::reflect::Value::OfConst(empty_d), "", 0, false},
      {"empty Raw", base::reflect::Value::OfConst(empty_raw), "", 0, false},
      {"core array", base::reflect::Value::OfConst(core_out), "", 2, true},
      {"core array, late $merge", base::reflect::Value::OfConst(core_late), "", 1, false},
      {"empty core array", base::reflect::Value::OfConst(core_empty), "", 0, false},
      {"own array", base::reflect::Value::OfConst(own_array), "", 2, true},
      {"non-empty D", base::reflect::Value::OfConst(one_doc), "bson.D" + single, 0, false},
      {"non-empty Raw", base::reflect::Value::OfConst(raw_doc), "bson.Raw" + single, 0, false},
      {"core document", base::reflect::Value::OfConst(core_doc), "bsoncore.Document" + single, 0,
       false},
      {"absent", base::reflect::Value(),
       "can only marshal slices and arrays into aggregation pipelines, but got invalid", 0, false},
      {"a map", base::reflect::Value::OfConst(map),
       "can only marshal slices and arrays into aggregation pipelines, but got map", 0, false},
      {"a number", base::reflect::Value::OfConst(number),
       "can only marshal slices and arrays into aggregation pipelines, but got int32", 0, false},
      {"own string", base::reflect::Value::OfConst(own_string),
       "ValueMarshaler returned a string, but was expecting array", 0, false},
      {"own array, broken framing", base::reflect::Value::OfConst(own_broken),
       "malformed array: it does not end in a zero byte", 0, false},
      {"a stage that is a number", base::reflect::Value::OfConst(with_number),
       "cannot marshal type int32 to a BSON Document", 0, false},
      {"invalid core array", base::reflect::Value::OfConst(core_bad), "?", 0, false},
  };
  // The expected err has three forms: "" for success, "?" for a failure whose text is not checked,
  // and otherwise the beginning of the message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = marshalAggregatePipeline(c.val, nullptr, kNoRegistry);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      if (c.err != "?") {
        EXPECT_EQ(0u, got.error().Message().rfind(c.err, 0)) << got.error().Message();
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // True only when the output stage is the last one: $match then $out gives true, the same
    // stages in reverse give false.
    EXPECT_EQ(c.out, got->hasOutputStage);
    EXPECT_FALSE(bc::Array(got->array).Validate());
    auto values = bc::Array(got->array).Values();
    ASSERT_TRUE(values);
    EXPECT_EQ(c.stages, static_cast<int>(values->size()));
    // Every form has to end up as an array of embedded documents, whichever path produced it.
    for (const auto& v : *values) EXPECT_EQ(bc::TypeEmbeddedDocument, v.type);
  }
}

TEST(MarshalUpdateValue, FormsChecksAndErrors) {
  const Bytes set_a = Build([](Bytes& b) { bc::AppendDocumentElement(b, "$set", Int("a", 1)); });
  const Bytes a1 = Int("a", 1);
  const bson::D set_d{{"$set", bson::D{{"a", int32_t{1}}}}};
  const bson::D plain_d{{"a", int32_t{1}}};
  const bson::Raw set_raw(set_a);
  const Bytes set_bytes = set_a;
  const bc::Document set_core(set_a);
  const bson::A two_stages{bson::D{{"$set", bson::D{{"a", int32_t{1}}}}},
                           bson::D{{"$unset", std::string("b")}}};
  // The first stage passes and the second does not, so every stage is checked. The failure comes
  // before the array is complete, and out is left at type 0.
  const bson::A bad_stage{bson::D{{"$set", bson::D{}}}, bson::D{{"a", int32_t{1}}}};
  // {a: 1} would fail as an update, but it comes from MarshalBSONValue and is accepted unchecked.
  // own_plain below holds the same bytes, comes from MarshalBSON and is refused.
  const OwnValue own_plain_doc{bc::TypeEmbeddedDocument, a1};
  const OwnValue own_string{bc::TypeString, {2, 0, 0, 0, 'x', 0}};
  const OwnDocument own_doc{set_a};
  const OwnDocument own_plain{a1};
  const Progress record{"p", 1};
  const bson::M set_m{{"$set", bson::D{{"a", int32_t{1}}}}};

  const std::string no_dollar = "update document must contain key beginning with '$'";
  const std::string dollar = "replacement document cannot contain keys beginning with '$'";
  struct Case {
    const char* name;
    base::reflect::Value val;
    bool dollar_keys;
    std::string err;
    bc::Type type;  // of the value left in out (0: none)
  };
  const Case cases[] = {
      {"D update", base::reflect::Value::OfConst(set_d), true, "", bc::TypeEmbeddedDocument},
      {"M update", base::reflect::Value::OfConst(set_m), true, "", bc::TypeEmbeddedDocument},
      {"Raw update", base::reflect::Value::OfConst(set_raw), true, "", bc::TypeEmbeddedDocument},
      {"bytes update", base::reflect::Value::OfConst(set_bytes), true, "",
       bc::TypeEmbeddedDocument},
      {"core update", base::reflect::Value::OfConst(set_core), true, "", bc::TypeEmbeddedDocument},
      {"own document", base::reflect::Value::OfConst(own_doc), true, "", bc::TypeEmbeddedDocument},
      {"two stages", base::reflect::Value::OfConst(two_stages), true, "", bc::TypeArray},
      {"own value skips the check", base::reflect::Value::OfConst(own_plain_doc), true, "",
       bc::TypeEmbeddedDocument},
      {"record replacement", base::reflect::Value::OfConst(record), false, "",
       bc::TypeEmbeddedDocument},
      {"D replacement", base::reflect::Value::OfConst(plain_d), false, "",
       bc::TypeEmbeddedDocument},
      {"update without $", base::reflect::Value::OfConst(plain_d), true, no_dollar,
       bc::TypeEmbeddedDocument},
      {"replacement with $", base::reflect::Value::OfConst(set_d), false, dollar,
       bc::TypeEmbeddedDocument},
      {"own document without $", base::reflect::Value::OfConst(own_plain), true, no_dollar,
       bc::TypeEmbeddedDocument},
      {"a stage without $", base::reflect::Value::OfConst(bad_stage), true, no_dollar, bc::Type{}},
      {"absent", base::reflect::Value(), true, "document is nil", bc::Type{}},
      {"own string", base::reflect::Value::OfConst(own_string), true,
       "ValueMarshaler returned a string, but was expecting array or embedded document",
       bc::Type{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new out for each case, so that type 0 after a failure shows that nothing was stored and
    // not what an earlier case left.
    bson::RawValue out;
    base::Error err = marshalUpdateValue(c.val, nullptr, kNoRegistry, c.dollar_keys, out);
    EXPECT_EQ(c.err, Text(err));
    // Checked on failures too: when a single document fails its dollar-key check, the encoded
    // document is still in out, while absent values, wrong types and bad stages leave it empty.
    EXPECT_EQ(c.type, out.Type());
    if (c.type == bc::TypeArray) {
      auto arr = out.ArrayOK();
      ASSERT_TRUE(arr);
      auto values = arr->Values();
      ASSERT_TRUE(values);
      ASSERT_EQ(2u, values->size());
      // The second stage is still $unset, so the stages keep the order of the caller's list.
      EXPECT_EQ("$unset", values->at(1).Document().Index(0).Key());
    }
  }
  bson::RawValue out;
  // Callers can test for the sentinel itself, so the error's identity matters here and not just
  // the text compared above.
  EXPECT_TRUE(base::Is(marshalUpdateValue(base::reflect::Value(), nullptr, kNoRegistry, true, out),
                       ErrNilDocument));
  for (const Broken& c : BrokenDocuments()) {
    SCOPED_TRACE(c.name);
    // The framing message arrives unwrapped, whereas marshal puts the same fault inside a
    // MarshalError. out is reused since its content is not looked at.
    EXPECT_EQ(c.err, Text(marshalUpdateValue(c.bytes, nullptr, kNoRegistry, true, out)));
  }
}

TEST(MarshalValue, SingleValues) {
  // The string argument is a temporary that is gone after this statement, so the result has to
  // hold its own bytes.
  auto text = marshalValue(std::string("hi"), nullptr, kNoRegistry);
  ASSERT_TRUE(text);
  EXPECT_EQ(bc::TypeString, text->Type());
  EXPECT_EQ("hi", text->StringValue());

  options::BSONOptions opts;
  opts.IntMinSize = true;
  // 5 fits in 32 bits, so the encoding switches apply to single values as they do to whole
  // documents.
  auto small = marshalValue(int64_t{5}, &opts, kNoRegistry);
  ASSERT_TRUE(small);
  EXPECT_EQ(bc::TypeInt32, small->Type());

  const bson::RawValue given(bc::TypeInt32, bson::SharedBytes(Bytes{7, 0, 0, 0}));
  auto same = marshalValue(given, nullptr, kNoRegistry);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->Equal(given));
  // Equal content would also hold for a copy; the same address shows that a RawValue is handed
  // through with its bytes shared.
  EXPECT_EQ(given.bytes().data(), same->bytes().data());

  auto nil = marshalValue(base::reflect::Value(), nullptr, kNoRegistry);
  ASSERT_FALSE(nil);
  EXPECT_EQ("value is nil", nil.error().Message());

  // The message puts the type's name in quotes and the error is codecutil's MarshalError, unlike
  // the one from marshal, so a caller handling both functions has to look for two error types.
  auto refused = marshalValue(Unencodable{}, nullptr, kNoRegistry);
  ASSERT_FALSE(refused);
  EXPECT_EQ(0u, refused.error().Message().rfind(
                    "cannot marshal type \"marshaltest.Unencodable\" to a BSON Document: ", 0))
      << refused.error().Message();
  EXPECT_NE(nullptr, base::As<codecutil::MarshalError>(refused.error()));
}

}  // namespace marshal_test
}  // namespace quarro
