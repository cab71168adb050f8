/*
 * Checks the errors that change event appliers raise: their exact texts, labels, client type and
 * namespace, and that they can still be recognised after wrapping. Two table-driven tests cover
 * error kinds, looked up by type, and error values, looked up by identity. The others pass a small
 * update event to the functions that compose messages, and try names against the pattern for
 * temporary convertToCapped collections.
 */
#include "internal/tandry/cea/applier_errors.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "internal/tandry/cea/payload/payload.h"
#include "internal/tandry/cea/types/event_builder_test.h"
#include "internal/tandry/cea/types/optypes.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"

namespace tandry::cea {
namespace applier_errors_test {

namespace le = shared::labelederror;
using types::testing::DocBuilder;

// The cluster time {1 2}, the namespace shop.orders and the fixed UUID reappear in the messages
// that tests below expect, so a change here has to be made there too.
types::ParsedEvent UpdateEvent() {
  const quarro::bson::Raw raw =
      DocBuilder()
          .Doc("_id", types::testing::Token("8201"))
          .Str("operationType", "update")
          .Ts("clusterTime", 1, 2)
          .Doc("ns", DocBuilder().Str("db", "shop").Str("coll", "orders").Bytes())
          .Doc("documentKey", DocBuilder().I32("_id", 1).Bytes())
          .Doc("rawUpdateDescription", DocBuilder().Bool("a", true).Bytes())
          .Raw();
  // The UUID travels beside the raw event; the document built above has no collectionUUID field.
  auto uuid = std::make_shared<const quarrogo::uuid::UUID>(types::testing::FixedUUID());
  auto [ev, err] =
      types::ParsedEventFromApplyEvent(payload::ApplyEvent(raw, uuid, 0), types::CRUDEvents);
  EXPECT_FALSE(err);
  return ev;
}

// The labels of err's chain, sorted.
std::vector<std::string> LabelTexts(const base::Error& err) {
  std::vector<std::string> out;
  // Sorting makes the result independent of the order in which labels were attached, so the
  // expected lists have to be written in sorted order.
  for (const le::Label& l : le::LabelsInChain(err).Sorted()) out.push_back(l.String());
  return out;
}

TEST(ApplierErrors, ErrorKindsCarryTheirTextsThroughWraps) {
  struct Case {
    base::Error err;
    std::string text;
    // A lambda without captures converts to this pointer, which lets each row name its own type
    // for base::As.
    bool (*is_kind)(const base::Error&);
  };
  const std::vector<Case> cases = {
      {base::Error(std::make_shared<ConvertToCappedUnsupportedError>()),
       "the `convertToCapped` command is not supported by tandry",
       [](const base::Error& e) {
         return base::As<ConvertToCappedUnsupportedError>(e) != nullptr;
       }},
      {base::Error(std::make_shared<NsFilterRenamingOutOfFilterError>()),
       "a collection cannot be renamed out of the included namespaces filter",
       [](const base::Error& e) {
         return base::As<NsFilterRenamingOutOfFilterError>(e) != nullptr;
       }},
      {base::Error(std::make_shared<NsFilterRenamingIntoFilterError>()),
       "a collection cannot be renamed into the included namespaces filter",
       [](const base::Error& e) {
         return base::As<NsFilterRenamingIntoFilterError>(e) != nullptr;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err.Message(), c.text);
    const le::LabeledError raised =
        le::NewFromErrorWithLabels(c.err, {le::kUnsupportedOperationOnSourceError});
    // Each wrap puts its text and a colon in front, so the outermost text is read first. The label
    // sits below both wraps, so finding it means walking the chain.
    const le::LabeledError twice = le::Wrap(le::Wrap(raised, "inner"), "outer");
    EXPECT_EQ(twice.Message(), "outer: inner: " + c.text);
    EXPECT_TRUE(c.is_kind(twice));
    EXPECT_EQ(LabelTexts(twice), (std::vector<std::string>{"unsupportedOperationOnSourceError"}));
  }
}

TEST(ApplierErrors, ErrorValuesKeepTextLabelsAndIdentityThroughWraps) {
  struct Case {
    // Points at the shared error itself, which base::Is has to find in the chain.
    const le::LabeledError* err;
    std::string text;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {&ErrDDLEventsAreUnsupportedOnPre60Sources,
       "DDL events are unsupported on pre-6.0 source clusters during the migration; please delete "
       "migrated data on the destination and restart the migration",
       {"nonTransientError", "unsupportedDDLOperationOnPre60SourceError",
        "unsupportedOperationOnSourceError"}},
      {&ErrCappedCollectionHandlingDisabled,
       "a capped collection was created on the source but capped collection handling is not "
       "enabled; please clean up the destination cluster and restart the migration with "
       "--enableCappedCollectionHandling",
       {"nonTransientError", "unsupportedOperationOnSourceError"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err->Message(), c.text);
    // Goes through both ways of wrapping: a labeled wrap turned into a plain error, then a %w
    // format around it.
    const base::Error twice =
        base::Errorf("reading: %w", le::Wrap(*c.err, "the DDL stream").ToError());
    EXPECT_TRUE(base::Is(twice, *c.err));
    EXPECT_EQ(LabelTexts(twice), c.labels);
  }
}

TEST(ApplierErrors, WrapEventApplicationErrorNamesTheEventAndKeepsTheCause) {
  const types::ParsedEvent ev = UpdateEvent();
  const le::LabeledError cause = le::NewBuilder("write failed")
                                     .WithNamespace("shop", "orders")
                                     .WithLabels(le::kServerError)
                                     .Build();
  // Set after Build and on a const object; the index name read back from err below shows that the
  // wrapper still reaches the cause's details.
  cause.WithIndexName("a_1");
  const le::LabeledError err = wrapEventApplicationError(
      "CRUD event applier 0", base::Errorf("update: %w", cause.ToError()), ev);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "CRUD event applier 0 failed to apply `update` event (cluster time: {T:1 I:2}, "
            "namespace: " +
                ev.Ns->String() + ", collUUID: " + types::testing::FixedUUID().String() +
                "): update: write failed");
  // The cause was built without a client type, so this one is added by the wrapper. The index name
  // can only come from the cause, since the event holds none.
  EXPECT_EQ(err.ClientType(), "destination");
  EXPECT_EQ(err.Database(), "shop");
  EXPECT_EQ(err.Collection(), "orders");
  EXPECT_EQ(err.IndexName(), "a_1");
  EXPECT_TRUE(le::LabelsInChain(err).Contains(le::kServerError));
  EXPECT_TRUE(base::Is(err, cause));
  // No error in gives no error out, so a caller can wrap a result without testing it first.
  EXPECT_FALSE(wrapEventApplicationError("CRUD event applier 0", nullptr, ev));

  // An event without namespace or UUID prints them as absent.
  types::ParsedEvent bare;
  // The other fields keep their defaults, hence the zero cluster time in the text.
  bare.OpType = "insert";
  const le::LabeledError plain = wrapEventApplicationError("a", base::New("boom"), bare);
  EXPECT_EQ(plain.Message(),
            "a failed to apply `insert` event (cluster time: {T:0 I:0}, namespace: <nil>, "
            "collUUID: <nil>): boom");
  // The cause has no labels, so this also shows that the wrapper adds none of its own.
  EXPECT_TRUE(LabelTexts(plain).empty());
}

TEST(ApplierErrors, UnexpectedEventTypeIsASourceError) {
  const le::LabeledError err = createUnexpectedEventTypeError("DDL event applier", UpdateEvent());
  // Unlike the application error above, this text names neither the namespace nor the UUID.
  EXPECT_EQ(err.Message(),
            "DDL event applier received an event of unexpected type (`update`, cluster time: "
            "{T:1 I:2})");
  EXPECT_EQ(err.ClientType(), "source");
}

TEST(ApplierErrors, ConvertToCappedTempCollectionRegexIsAnchoredAtTheStart) {
  EXPECT_EQ(convertToCappedTempCollectionRegex.String(), "^tmp.*[.]convertToCapped[.]");
  // The run after tmp may be empty, so "tmp.convertToCapped." matches: tmp, nothing, then the two
  // literal dots around the word. Nothing has to follow the second dot, because the pattern has no
  // end anchor.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"tmpAb12.convertToCapped.orders", true},
      {"tmp.convertToCapped.x", true},
      {"tmp.convertToCapped.", true},
      {"tmpx.convertToCapped", false},         // no dot after
      {"tmpxconvertToCapped.x", false},        // no dot before
      {"xtmp.convertToCapped.orders", false},  // tmp not at the start
      {"orders", false},
      {"tmp\n.convertToCapped.x", false},  // . stops at a line break
      {"", false},
  };
  for (const auto& [name, match] : cases) {
    EXPECT_EQ(convertToCappedTempCollectionRegex.MatchString(name), match) << name;
  }
}

}  // namespace applier_errors_test
}  // namespace tandry::cea
