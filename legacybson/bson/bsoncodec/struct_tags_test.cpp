// Member tags and record descriptions: keys, flags, dominance of shallower members, the errors of
// inline members, and the first description kept per codec.

#include "legacybson/bson/bsoncodec/struct_tags.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/panic_for_test.h"
#include "legacybson/bson/bsoncodec/codec_test_support.h"

namespace structtags_test {

// Checks how a member's tag becomes a key and flags, how keys are lower-cased, and how the members
// of a record are merged into one description. The records at the top are the inputs: the first
// holds one tag form per member, and the later ones are mostly built to collide or to break one
// rule of inline members. The parser tests read the tags directly, while the description tests go
// through describeStruct, where the codec's cache makes the order of calls matter. The last test
// covers building a codec from options, including the fatal path.
struct Tagged {
  int32_t UserID = 0;
  int32_t Omit = 0;
  int32_t Skipped = 0;
  int32_t Dash = 0;
  int32_t OmitWord = 0;
  int32_t Bare = 0;
  int32_t JSONOnly = 0;
  int32_t Empty = 0;
};
// Two forms are easy to misread. The value "-," is not exactly "-", so it splits into "-" and an
// empty piece and gives the key "-" instead of skipping. The value "omitempty" is a first piece
// that both names the key and sets the flag.
TANDRY_RECORD(Tagged, "structtags_test.Tagged", TANDRY_FIELD(UserID, ""),
              TANDRY_FIELD(Omit, "bson:\",omitempty\""), TANDRY_FIELD(Skipped, "bson:\"-\""),
              TANDRY_FIELD(Dash, "bson:\"-,\""), TANDRY_FIELD(OmitWord, "bson:\"omitempty\""),
              TANDRY_FIELD(Bare, "bare,minsize"), TANDRY_FIELD(JSONOnly, "json:\"j,truncate\""),
              TANDRY_FIELD(Empty, "bson:\"\" json:\"ignored\""));

struct Inner {
  int32_t X = 0;
  int32_t Y = 0;
};
TANDRY_RECORD(Inner, "structtags_test.Inner", TANDRY_FIELD(X, "x"), TANDRY_FIELD(Y, "y"));

struct Outer {
  int32_t A = 0;
  Inner In;
  int32_t X = 0;
};
// In is listed before X, so Inner's x is met first. The direct x must still win, which shows that
// depth decides and not position.
TANDRY_RECORD(Outer, "structtags_test.Outer", TANDRY_FIELD(A, "a"), TANDRY_FIELD(In, ",inline"),
              TANDRY_FIELD(X, "x"));

struct Other {
  int32_t X = 0;
};
TANDRY_RECORD(Other, "structtags_test.Other", TANDRY_FIELD(X, "x"));

// Both x members lie one step down and none is shallower, so there is no winner, even with
// overwriting on by default.
struct SameDepth {
  Inner L;
  Other R;
};
TANDRY_RECORD(SameDepth, "structtags_test.SameDepth", TANDRY_FIELD(L, ",inline"),
              TANDRY_FIELD(R, ",inline"));

// Two direct members are equally shallow, so the same key on both is an error rather than a case
// for overwriting.
struct TwoDirect {
  int32_t A = 0;
  int32_t B = 0;
};
TANDRY_RECORD(TwoDirect, "structtags_test.TwoDirect", TANDRY_FIELD(A, "k"), TANDRY_FIELD(B, "k"));

// With two inline maps an unmatched key would have two possible homes, so a record may have only
// one.
struct TwoMaps {
  std::map<std::string, int32_t> M1;
  std::map<std::string, int32_t> M2;
};
TANDRY_RECORD(TwoMaps, "structtags_test.TwoMaps", TANDRY_FIELD(M1, ",inline"),
              TANDRY_FIELD(M2, ",inline"));

// BSON keys are text, so entries keyed by integers cannot appear beside the members.
struct IntKeyMap {
  std::map<int32_t, int32_t> M;
};
TANDRY_RECORD(IntKeyMap, "structtags_test.IntKeyMap", TANDRY_FIELD(M, ",inline"));

struct InlineInt {
  int32_t N = 0;
};
TANDRY_RECORD(InlineInt, "structtags_test.InlineInt", TANDRY_FIELD(N, ",inline"));

// An inline pointer is judged by what it points at. This checks that looking through the pointer
// still rejects a target that is not a record.
struct InlinePtrToInt {
  std::shared_ptr<int32_t> P;
};
TANDRY_RECORD(InlinePtrToInt, "structtags_test.InlinePtrToInt", TANDRY_FIELD(P, ",inline"));

// Promoting the members of Next would promote Next again without end. The types being described
// are tracked, so this ends in an error instead of endless recursion.
struct Cycle {
  int32_t N = 0;
  std::shared_ptr<Cycle> Next;
};
TANDRY_RECORD(Cycle, "structtags_test.Cycle", TANDRY_FIELD(N, "n"), TANDRY_FIELD(Next, ",inline"));

// The struct declares O first but the registration lists Z first. Positions and encoding order
// follow the registration: Z is 0 and O is 1, as the expected paths below rely on.
struct Deep {
  Outer O;
  int32_t Z = 0;
};
TANDRY_RECORD(Deep, "structtags_test.Deep", TANDRY_FIELD(Z, "z"), TANDRY_FIELD(O, ",inline"));

}  // namespace structtags_test

namespace legacybson::bsoncodec {
namespace struct_tags_test {

using namespace structtags_test;  // NOLINT: the records above
using testing::CodecRegistry;

TEST(StructTags, DefaultAndJSONFallbackParsers) {
  const reflect::Type* t = reflect::TypeOf<Tagged>();
  // There is no column for the inline flag, as no member of Tagged uses it; parseTags is checked
  // for it separately below.
  struct Want {
    std::string name;
    bool omit, minsize, truncate, skip;
  };
  // By member, with the default parser, then with the JSON fallback.
  const Want by_default[] = {
      {"userid", false, false, false, false},   {"omit", true, false, false, false},
      {"", false, false, false, true},          {"-", false, false, false, false},
      {"omitempty", true, false, false, false}, {"bare", false, true, false, false},
      {"jsononly", false, false, false, false}, {"empty", false, false, false, false},
  };
  // The loop runs over the members of Tagged and uses the same index for the table, so a member
  // added to the record needs a row at the same position.
  for (size_t i = 0; i < t->NumField(); ++i) {
    SCOPED_TRACE(t->FieldAt(i).name);
    auto got = DefaultStructTagParser.ParseStructTags(t->FieldAt(i));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Name, by_default[i].name);
    EXPECT_EQ(got->OmitEmpty, by_default[i].omit);
    EXPECT_EQ(got->MinSize, by_default[i].minsize);
    EXPECT_EQ(got->Truncate, by_default[i].truncate);
    EXPECT_EQ(got->Skip, by_default[i].skip);
  }
  // Position 6 is JSONOnly. The default parser finds no bson pair, and the ':' keeps the text from
  // counting as a bare value, so the key is jsononly. The fallback reads the json pair and gets j
  // with truncate.
  auto json = JSONFallbackStructTagParser.ParseStructTags(t->FieldAt(6));
  ASSERT_TRUE(json);
  EXPECT_EQ(json->Name, "j");
  EXPECT_TRUE(json->Truncate);
  // A present but empty bson pair wins over the json pair.
  EXPECT_EQ(JSONFallbackStructTagParser.ParseStructTags(t->FieldAt(7))->Name, "empty");
  // The leading comma leaves the first piece empty, so the key passed in would stay k while the
  // second piece sets the flag.
  EXPECT_TRUE(parseTags("k", ",inline")->Inline);
  EXPECT_EQ(LowerKey("NAMÉ Ωx"), "namé ωx");
}

// Keys are lower-cased code point by code point with the Unicode lower-case mapping, in every
// script; what is not well-formed UTF-8 passes through byte for byte.
TEST(LowerKey, EveryScriptLetterByLetter) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"ASCII", "UserID_2", "userid_2"},
      {"Latin-1 and Extended-A", "NAM\u00C9 \u0132\u0178", "nam\u00E9 \u0133\u00FF"},
      {"Latin Extended-B", "\u0181\u01C4\u01C5\u01F7", "\u0253\u01C6\u01C6\u01BF"},
      {"Greek beyond the basic capitals", "\u0386\u03CF\u03F4", "\u03AC\u03D7\u03B8"},
      {"Greek sigma, letter by letter", "\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C3"},
      {"Cyrillic beyond U+042F", "\u0460\u048A\u04C0\u0500", "\u0461\u048B\u04CF\u0501"},
      {"Armenian", "\u0531\u0532\u0556", "\u0561\u0562\u0586"},
      {"three-byte letters", "\u1C90\u2C00\uFF21\u13A0", "\u10D0\u2C30\uFF41\uAB70"},
      {"four-byte letters", "\U00010400\U000104B0\U0001E900", "\U00010428\U000104D8\U0001E922"},
      {"dotted capital I", "\u0130D", "id"},
      {"shorter lower case", "\u212A\u2126\u1E9E", "k\u03C9\u00DF"},
      {"longer lower case", "\u023A\u023E\u2C6F", "\u2C65\u2C66\u0250"},
      {"nothing to lower", "\u00DF\u540D\u524D\U0001F600", "\u00DF\u540D\u524D\U0001F600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, LowerKey(c.in));
  }
}

TEST(LowerKey, IllFormedUTF8IsKept) {
  struct Case {
    const char* name;
    // The input is a std::string with its own length, which the row with an embedded NUL needs; a
    // plain C string would end there.
    std::string in;
    std::string want;
  };
  // Several literals are split because a hex escape takes in every hex digit after it, and a
  // following A would become part of the escape. In the second row C3 wants a continuation byte
  // but meets Z, so C3 alone is copied, Z is lowered, and the final C3 is kept as well.
  const Case cases[] = {
      {"lone continuation byte",
       "\x80"
       "A",
       "\x80"
       "a"},
      {"lead byte without its continuation", "\xC3Z\xC3", "\xC3z\xC3"},
      {"overlong form",
       "\xC0\xAF"
       "A",
       "\xC0\xAF"
       "a"},
      {"encoded surrogate",
       "\xED\xA0\x80"
       "A",
       "\xED\xA0\x80"
       "a"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},
      {"truncated four-byte letter",
       "\xF0\x90\x90"
       "A",
       "\xF0\x90\x90"
       "a"},
      // Decoding starts again right after the ill-formed bytes.
      {"between letters", "\u0531\xFF\u0532", "\u0561\xFF\u0562"},
      {"truncated sequence, then a letter", "\xF0\x90\x90\U00010400", "\xF0\x90\x90\U00010428"},
      {"stray continuation, then a letter", "\xBF\u1C90", "\xBF\u10D0"},
      {"NUL kept", std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, LowerKey(c.in));
  }
}

TEST(StructDescription, DominanceOrderAndDuplicates) {
  CodecRegistry f;
  auto desc = f.structs->describeStruct(f.r.get(), reflect::TypeOf<Deep>(), false, false);
  ASSERT_TRUE(desc) << desc.error().Message();
  // Declaration order, inline members in place; the direct x of Outer beats Inner's x.
  std::vector<std::string> keys;
  for (const auto& fd : (*desc)->fl) keys.push_back(fd.name);
  // Inner's x is dropped, while y keeps the place of In, which is listed before X in Outer. That
  // leaves z, a, y, x.
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "y", "x"}));
  // The path reads from Deep downwards: position 1 is O, position 2 within it is X. Inner's x
  // would have been 1, 1, 0, one step deeper, and so lost.
  EXPECT_EQ((*desc)->find("x")->inline_, (std::vector<int>{1, 2}));
  EXPECT_EQ((*desc)->find("y")->inline_, (std::vector<int>{1, 1, 1}));
  // The flag belongs to the described record itself and is set here because O is inline.
  EXPECT_TRUE((*desc)->inline_);

  struct Case {
    const char* name;
    const reflect::Type* type;
    bool error_on_duplicates;
    std::string err;
  };
  // Every row leaves the error flag off, so these failures do not depend on asking for strict
  // duplicates.
  const Case cases[] = {
      {"two direct members", reflect::TypeOf<TwoDirect>(), false,
       "struct structtags_test.TwoDirect has duplicated key k"},
      {"inline records at the same depth", reflect::TypeOf<SameDepth>(), false,
       "struct structtags_test.SameDepth has duplicated key x"},
      {"two inline maps", reflect::TypeOf<TwoMaps>(), false,
       "(struct structtags_test.TwoMaps) multiple inline maps"},
      {"inline map without text keys", reflect::TypeOf<IntKeyMap>(), false,
       "(struct structtags_test.IntKeyMap) inline map must have a string keys"},
      {"inline integer", reflect::TypeOf<InlineInt>(), false,
       "(struct structtags_test.InlineInt) inline fields must be a struct, a struct pointer, or a "
       "map"},
      {"inline pointer to an integer", reflect::TypeOf<InlinePtrToInt>(), false,
       "(struct structtags_test.InlinePtrToInt) inline fields must be a struct, a struct pointer, "
       "or a map"},
      {"a record inlining itself", reflect::TypeOf<Cycle>(), false,
       "(struct structtags_test.Cycle) inlined records form a cycle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 2; ++round) {  // failures are not kept: the same error again
      auto got = f.structs->describeStruct(f.r.get(), c.type, false, c.error_on_duplicates);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(StructDescription, ShadowedInlineKeysAndTheFirstDescriptionKept) {
  CodecRegistry f;
  // With errorOnDuplicates on a fresh codec, the shadowed inline x is an error...
  auto fresh = newDefaultStructCodec();
  // The fresh codec shares the registry but has its own cache, so this really is a first
  // description and the flag takes effect.
  auto err = fresh->describeStruct(f.r.get(), reflect::TypeOf<Outer>(), false, true);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "struct structtags_test.Outer has duplicated key x");
  // ...but a codec that described the type without it keeps that description.
  ASSERT_TRUE(f.structs->describeStruct(f.r.get(), reflect::TypeOf<Outer>(), false, false));
  // The flag is now true, yet the call succeeds because the kept description is returned without
  // another check. Swapping the two calls on this codec would make the first one fail.
  EXPECT_TRUE(f.structs->describeStruct(f.r.get(), reflect::TypeOf<Outer>(), false, true));
  // Without overwriting, any shared key fails.
  bsonoptions::StructCodecOptions no_overwrite;
  no_overwrite.SetOverwriteDuplicatedInlinedFields(false);
  auto strict = NewStructCodec(&DefaultStructTagParser, {&no_overwrite});
  ASSERT_TRUE(strict);
  // The call's own flag is off, so turning overwriting off is enough by itself to make the shared
  // x an error.
  EXPECT_FALSE((*strict)->describeStruct(f.r.get(), reflect::TypeOf<Outer>(), false, false));
}

TEST(StructCodecConstruction, OptionsParserAndTheFatalPath) {
  auto none = NewStructCodec(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "a StructTagParser must be provided to NewStructCodec");

  auto defaults = NewStructCodec(&DefaultStructTagParser);
  ASSERT_TRUE(defaults);
  EXPECT_TRUE((*defaults)->OverwriteDuplicatedInlinedFields);
  EXPECT_FALSE((*defaults)->DecodeZeroStruct || (*defaults)->DecodeDeepZeroInline ||
               (*defaults)->EncodeOmitDefaultStruct || (*defaults)->AllowUnexportedFields);
  // The first record sets two fields and the last sets only one of them, to the opposite value.
  // DecodeZeroStruct therefore ends up false, while AllowUnexportedFields keeps the first record's
  // true because an unset field does not override. The null between them is skipped.
  bsonoptions::StructCodecOptions a, b;
  a.SetDecodeZeroStruct(true).SetAllowUnexportedFields(true);
  b.SetDecodeZeroStruct(false);
  auto merged = NewStructCodec(&DefaultStructTagParser, {&a, nullptr, &b});
  ASSERT_TRUE(merged);
  EXPECT_FALSE((*merged)->DecodeZeroStruct);
  EXPECT_TRUE((*merged)->AllowUnexportedFields);

  // The usual default constructor takes no parser and so cannot be made to fail this way. This
  // variant accepts a null one, and the catcher turns the fatal exit into a message the test can
  // compare.
  auto fatal = base::CatchFatalForTest([] { (void)newStructCodecOrFatalForTest(nullptr); });
  ASSERT_TRUE(fatal);
  EXPECT_EQ(fatal->message(),
            "error creating default StructCodec: a StructTagParser must be provided to "
            "NewStructCodec");
}

}  // namespace struct_tags_test
}  // namespace legacybson::bsoncodec
