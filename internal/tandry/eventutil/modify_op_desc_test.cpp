/*
 * Checks how a modify event's description is decoded and which command parts come out of it. Each
 * case is written as a BSON literal, or as raw bytes where no literal could express it, wrapped
 * into an event and passed to GetModifyOpDesc. The tests then look at the returned pair: on
 * success the predicates, the key order of the parts and the decoded values, on failure the
 * message start and, for unknown keys, the labels and error type. The tests share helpers but no
 * state, so they can run in any order.
 */
#include "internal/tandry/eventutil/modify_op_desc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/tandry/eventutil/ddl_op_desc.h"
#include "quarro-driver/bson/marshal.h"
#include "shared/labelederror/label.h"

namespace tandry::eventutil {
namespace modify_op_desc_test {

namespace bson = quarro::bson;
namespace le = shared::labelederror;

// Goes through real BSON bytes because the decoder under test reads an encoded description, not a
// D.
bson::Raw DocOf(const bson::D& d) {
  auto bytes = bson::Marshal(d);
  EXPECT_TRUE(bytes.has_value());
  return bson::Raw(bson::SharedBytes(*bytes));
}

// The fixed time {7, 1}, the namespace and the unset ID are printed in the event record that
// RefusesUnknownKeys compares, so changing them here means changing that expected text.
cea::types::ParsedEvent ModifyEvent(const bson::D& desc) {
  cea::types::ParsedEvent ev;
  ev.OpType = "modify";
  ev.ClusterTime = bson::Timestamp{.T = 7, .I = 1};
  ev.Ns = collmetadata::Namespace{
      .DB = "shop", .Coll = "orders", .SourceUUID = nullptr, .DestinationUUID = nullptr};
  ev.OpDesc = DocOf(desc);
  return ev;
}

// Keeps document order and duplicates, so comparing the result with a Keyset checks the order of
// the parts as well as their presence.
std::vector<std::string> Keys(const bson::D& d) {
  std::vector<std::string> out;
  for (const bson::E& e : d) out.push_back(e.Key);
  return out;
}

using Keyset = std::vector<std::string>;

// The inputs list keys in another order than the table where order matters: {validationLevel,
// validator} must come out as {validator, validationLevel}. The "constraint" cases show the
// difference between the two part lists: beside validationAction the level stays in toCmdParts but
// is dropped from the collection parts, and alone it leaves no collection modification at all. The
// hidden index case shows that an undecoded key inside `index` is no error.
TEST(ModifyEvents, DecodesEachPartInTableOrder) {
  const bson::D validator{{"a", bson::D{{"$exists", true}}}};
  struct Case {
    const char* name;
    bson::D desc;
    bool capped;
    bool view;
    bool collection;
    // Empty in exactly the cases where `collection` is false, because that predicate asks whether
    // the collection copy has a field; a new case must keep the two in step.
    Keyset collection_parts;
    Keyset view_parts;
    Keyset all_parts;
  } cases[] = {
      {"level and validator in reverse order",
       {{"validationLevel", "strict"}, {"validator", validator}},
       false,
       false,
       true,
       {"validator", "validationLevel"},
       {},
       {"validator", "validationLevel"}},
      {"constraint level alone",
       {{"validationLevel", "constraint"}},
       false,
       false,
       false,
       {},
       {},
       {"validationLevel"}},
      {"constraint level beside an action",
       {{"validationAction", "warn"}, {"validationLevel", "constraint"}},
       false,
       false,
       true,
       {"validationAction"},
       {},
       {"validationLevel", "validationAction"}},
      {"capped size only",
       {{"cappedSize", int64_t{2048}}},
       true,
       false,
       false,
       {},
       {},
       {"cappedSize"}},
      {"capped max as int32",
       {{"cappedMax", int32_t{10}}},
       true,
       false,
       false,
       {},
       {},
       {"cappedMax"}},
      {"index hidden",
       {{"index", bson::D{{"name", "a_1"}, {"hidden", true}}}},
       false,
       false,
       false,
       {},
       {},
       {"index"}},
      {"view with pipeline",
       {{"pipeline", bson::A{bson::D{{"$match", bson::D{}}}}}, {"viewOn", "c"}},
       false,
       true,
       false,
       {},
       {"viewOn", "pipeline"},
       {"viewOn", "pipeline"}},
      {"view without pipeline", {{"viewOn", "c"}}, false, true, false, {}, {"viewOn"}, {"viewOn"}},
      {"pre and post images and prepare flag",
       {{"prepareConstraintValidationLevel", true},
        {"changeStreamPreAndPostImages", bson::D{{"enabled", true}}}},
       false,
       false,
       true,
       {"changeStreamPreAndPostImages"},
       {},
       {"prepareConstraintValidationLevel", "changeStreamPreAndPostImages"}},
      {"an empty validator still counts",
       {{"validator", bson::D{}}},
       false,
       false,
       true,
       {"validator"},
       {},
       {"validator"}},
      {"collation alone",
       {{"collation", bson::D{{"locale", "fr"}}}},
       false,
       false,
       false,
       {},
       {},
       {"collation"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh description per case, so no field can carry over from the case before.
    auto [desc, err] = GetModifyOpDesc(ModifyEvent(c.desc));
    // A fatal check: the first description that fails to decode ends the test and the cases after
    // it do not run. The EXPECT checks below let the loop go on.
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(desc.HasCapped(), c.capped);
    EXPECT_EQ(desc.HasViewModification(), c.view);
    EXPECT_EQ(desc.HasCollectionModification(), c.collection);
    EXPECT_EQ(Keys(desc.GetCollectionCollModParts()), c.collection_parts);
    EXPECT_EQ(Keys(desc.GetViewCollModParts()), c.view_parts);
    // Unlike the two lists above, this one also covers capped, index and ignored keys: "collation"
    // raises no error yet is still kept in Unknown and comes out here.
    EXPECT_EQ(Keys(desc.toCmdParts()), c.all_parts);
  }
}

// The numbers go in as int32 and must widen to the field types: 4096 to an int64_t, 3600 to a
// double that String() still prints without a fraction.
TEST(ModifyEvents, ValuesSurviveTheRoundTrip) {
  auto [desc, err] =
      GetModifyOpDesc(ModifyEvent({{"index", bson::D{{"name", "t_1"},
                                                     {"key", bson::D{{"t", int32_t{1}}}},
                                                     {"expireAfterSeconds", int32_t{3600}}}},
                                   {"cappedSize", int32_t{4096}},
                                   {"validationLevel", "moderate"}}));
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(desc.Index.has_value());
  EXPECT_EQ(desc.Index->Name, "t_1");
  ASSERT_TRUE(desc.Index->ExpireAfterSeconds.has_value());
  EXPECT_EQ(*desc.Index->ExpireAfterSeconds, 3600.0);
  EXPECT_EQ(desc.Index->String(), "{Name:t_1 Key:[{t 1}] ExpireAfterSeconds:3600}");
  EXPECT_EQ(desc.CappedSize, std::optional<int64_t>(4096));
  // An absent key must leave the optional empty, not zero, or it would be encoded as a real
  // setting.
  EXPECT_FALSE(desc.CappedMax.has_value());
  EXPECT_EQ(desc.validationLevelToReplicate(), std::optional<std::string>("moderate"));

  const bson::D parts = desc.GetCollectionCollModParts();
  // The index and cappedSize of this event must not reach the collection parts, which leaves the
  // level as the single element. The check is fatal because parts[0] is read next.
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Key, "validationLevel");
  EXPECT_EQ(*parts[0].Value.As<std::string>(), "moderate");

  auto [view, verr] = GetModifyOpDesc(ModifyEvent(
      {{"viewOn", "c"}, {"pipeline", bson::A{bson::D{{"$match", bson::D{{"x", 1}}}}}}}));
  ASSERT_FALSE(verr);
  // Compares the printed documents, so the pipeline's nested content is checked too, not only the
  // key names.
  EXPECT_EQ(
      view.GetViewCollModParts().String(),
      bson::D({{"viewOn", "c"}, {"pipeline", bson::A{bson::D{{"$match", bson::D{{"x", 1}}}}}}})
          .String());
}

// Ignored keys must not be named in the message: "collation" beside "foo" reports foo alone, in
// the singular form. Two unknown keys come out sorted, since the error holds them in a std::set:
// zeta, alpha in the event gives "(alpha, zeta)". expireAfterSeconds is known only inside `index`,
// so at the top level it is refused.
TEST(ModifyEvents, RefusesUnknownKeys) {
  struct Case {
    const char* name;
    bson::D desc;
    std::string want_start;
  } cases[] = {
      {"one unknown beside collation",
       {{"collation", bson::D{{"locale", "fr"}}}, {"foo", 1}},
       "unexpected field (foo) found in `modify` event ({ID:<nil> OpType:modify ClusterTime:{T:7 "
       "I:1} Ns:{shop orders"},
      {"two unknown", {{"zeta", 1}, {"alpha", "x"}}, "unexpected fields (alpha, zeta) found in"},
      {"a top-level expireAfterSeconds",
       {{"expireAfterSeconds", 60}},
       "unexpected field (expireAfterSeconds) found in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [desc, err] = GetModifyOpDesc(ModifyEvent(c.desc));
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.want_start)) << err.Message();
    EXPECT_TRUE(err.Labels().Contains(le::kNonTransientError));
    EXPECT_TRUE(err.Labels().Contains(le::kUnsupportedOperationOnSourceError));
    // The typed error has to remain reachable through the labelled one, so that callers can get at
    // its Keys.
    EXPECT_NE(base::As<UnknownModifyParamKeysError>(err.ToError()), nullptr);
    EXPECT_FALSE(desc.HasCollectionModification());
  }
}

// Covers wrong types at the top level, bytes cut short (the length prefix says 9 but five bytes
// are there) and damage two levels down, which only shows when the nested bytes are checked.
TEST(ModifyEvents, DecodingFailures) {
  struct Case {
    const char* name;
    bson::Raw desc;
  } cases[] = {
      {"cappedSize of text", DocOf({{"cappedSize", "big"}})},
      {"index of a number", DocOf({{"index", 5}})},
      {"validator of text", DocOf({{"validator", "x"}})},
      {"truncated bytes", bson::Raw(bson::SharedBytes(std::vector<uint8_t>{9, 0, 0, 0, 8}))},
      // {validator: {a: <a document whose only element lacks its value>}}: the top levels read,
      // the innermost does not, so the description could never be sent on.
      {"malformed nested validator",
       bson::Raw(bson::SharedBytes(std::vector<uint8_t>{
           0x1e, 0, 0, 0, 0x03, 'v', 'a', 'l', 'i', 'd', 'a', 't', 'o', 'r', 0,  // validator
           0x0e, 0, 0, 0, 0x03, 'a', 0,                                          // a
           0x06, 0, 0, 0, 0x10, 0,                                               // {"": ?}
           0,    0}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cea::types::ParsedEvent ev = ModifyEvent({});
    // Replaces the empty description with the case's bytes, which lets in malformed input that
    // Marshal could not be asked for.
    ev.OpDesc = c.desc;
    auto [desc, err] = GetModifyOpDesc(ev);
    ASSERT_TRUE(err);
    // Just the common prefix is compared, as the wrapped cause differs from case to case.
    EXPECT_TRUE(
        err.Message().starts_with("failed to unmarshal operation description for `modify` event ("))
        << err.Message();
  }
}

}  // namespace modify_op_desc_test
}  // namespace tandry::eventutil
