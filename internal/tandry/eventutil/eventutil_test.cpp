#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "eventlog/writer.h"
#include "internal/tandry/cea/types/event_builder_test.h"
#include "internal/tandry/eventutil/create_cmd.h"
#include "internal/tandry/eventutil/event_fields.h"
#include "internal/tandry/eventutil/hash.h"
#include "internal/tandry/eventutil/split_events.h"
#include "internal/tandry/invariant/invariant.h"
#include "quarro-driver/bson/extjson.h"
#include "shared/labelederror/label.h"
#include "shared/logger/logger.h"

namespace tandry::eventutil {
namespace eventutil_test {

namespace le = shared::labelederror;
using cea::types::testing::DocBuilder;
using cea::types::testing::FixedUUID;
using cea::types::testing::Token;
using quarro::bson::Raw;

// Keeps the lines a test's context writes.
class LinesWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override {
    base::MutexLock lock(mu_);
    text_.append(p.data(), p.size());
    return {p.size(), nullptr};
  }
  std::string Text() const {
    base::MutexLock lock(mu_);
    return text_;
  }

 private:
  mutable base::Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

tdcontext::C Ctx(std::shared_ptr<LinesWriter> w = std::make_shared<LinesWriter>()) {
  return tdcontext::New(base::Context(), {}, shared::logger::NewLogger(w, eventlog::DebugLevel),
                        std::make_shared<const tdcontext::HiddenFlagValues>());
}

TEST(GetEventType, Classes) {
  struct Case {
    const char* name;
    Raw event;
    cea::types::Type want;
  } cases[] = {
      {"insert", DocBuilder().Str("operationType", "insert").Raw(), cea::types::Grouped},
      {"update", DocBuilder().Str("operationType", "update").Raw(), cea::types::Grouped},
      {"replace", DocBuilder().Str("operationType", "replace").Raw(), cea::types::Grouped},
      {"delete", DocBuilder().Str("operationType", "delete").Raw(), cea::types::Grouped},
      {"create", DocBuilder().Str("operationType", "create").Raw(), cea::types::Exclusive},
      {"unknown", DocBuilder().Str("operationType", "reshardBegin").Raw(), cea::types::Exclusive},
      {"no operationType", DocBuilder().I32("x", 1).Raw(), cea::types::Undefined},
      {"not a string", DocBuilder().I32("operationType", 1).Raw(), cea::types::Undefined},
      {"no document", Raw(), cea::types::Undefined},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetEventType(c.event), c.want);
  }
}

TEST(EventFields, ErrorsAndLabels) {
  const Raw good = DocBuilder()
                       .Str("operationType", "rename")
                       .Ts("clusterTime", 9, 3)
                       .Doc("ns", DocBuilder().Str("db", "d").Str("coll", "old").Bytes())
                       .Bool("flag", true)
                       .Raw();
  EXPECT_EQ(GetOperationType(good).first, "rename");
  EXPECT_EQ(GetClusterTime(good).first, (quarro::bson::Timestamp{9, 3}));
  EXPECT_EQ(GetOriginalCollectionNameForRename(good).first, "old");
  static constexpr std::string_view kFlag[] = {"flag"};
  EXPECT_EQ(getBoolValue(good, kFlag).first, true);

  const Raw bad = DocBuilder().I32("operationType", 1).Str("clusterTime", "x").I32("ns", 1).Raw();
  struct Case {
    const char* name;
    LabeledError err;
    std::string message;
    bool bson_label;
  } cases[] = {
      {"operationType not a string", GetOperationType(bad).second,
       "the value stored in the 'operationType' field was not a string", true},
      {"no operationType", GetOperationType(DocBuilder().Raw()).second, "element not found", false},
      {"clusterTime not a timestamp", GetClusterTime(bad).second,
       "entry's `clusterTime` field was not a BSON timestamp", true},
      {"no clusterTime", GetClusterTime(DocBuilder().Raw()).second,
       "entry had no `clusterTime` field", true},
      {"ns.coll missing", GetOriginalCollectionNameForRename(DocBuilder().Raw()).second,
       "failed to find the `ns.coll` field in the event: element not found", false},
      {"ns.coll not a string",
       GetOriginalCollectionNameForRename(
           DocBuilder().Doc("ns", DocBuilder().I32("coll", 1).Bytes()).Raw())
           .second,
       "the value stored in the subfield corresponding to `ns.coll` was not a string", false},
      {"not a bool", getBoolValue(bad, std::span<const std::string_view>(kFlag)).second,
       "element not found", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.err);
    EXPECT_EQ(c.err.Message(), c.message);
    EXPECT_EQ(c.err.Labels().Contains(le::kFailedBSONOperationError), c.bson_label);
  }
  static constexpr std::string_view kOp[] = {"operationType"};
  EXPECT_EQ(getBoolValue(good, kOp).second.Message(),
            "the value stored in the subfield corresponding to `operationType` was not a bool");
}

payload::DispatchEvent Dispatch(Raw event, const quarrogo::uuid::UUID& uuid) {
  return payload::DispatchEvent(std::move(event),
                                std::make_shared<const quarrogo::uuid::UUID>(uuid), 0);
}

TEST(HashFunc, GoldenValues) {
  // FNV-1a of the bytes 00..0f is 3372216853; then of the int64 0x0102030405060708 (bytes 08 07
  // .. 01) 1449559237.
  EXPECT_EQ(FNV1a32(FixedUUID().bytes()), 3372216853u);
  const HashFunc h;
  const tdcontext::C ctx = Ctx();
  const auto d =
      Dispatch(DocBuilder().Str("operationType", "insert").I64("_msh", 0x0102030405060708).Raw(),
               FixedUUID());
  EXPECT_EQ(h.DocumentHash(ctx, d, 5),
            (std::pair<uint32_t, LabeledError>{1449559237u % 5, nullptr}));
  EXPECT_EQ(h.DocumentHash(ctx, d, 0xFFFFFFFFu).first, 1449559237u);
  EXPECT_EQ(h.CollectionHash(d, 5), 3372216853u % 5);
  // A negative hash is taken as its unsigned bytes, never as a negative remainder.
  const auto neg = Dispatch(DocBuilder().I64("_msh", -5).Raw(), FixedUUID());
  EXPECT_EQ(h.DocumentHash(ctx, neg, 4).first, 3401289257u % 4);
}

TEST(HashFunc, OneProcessorAndOneDocument) {
  const HashFunc h;
  const tdcontext::C ctx = Ctx();
  for (int64_t msh : {int64_t{0}, int64_t{-1}, int64_t{123456789}}) {
    const auto d = Dispatch(DocBuilder().I64("_msh", msh).Raw(), quarrogo::uuid::UUID::New());
    EXPECT_EQ(h.DocumentHash(ctx, d, 1).first, 0u);
    EXPECT_EQ(h.CollectionHash(d, 1), 0u);
  }
  // Every event of one document, whatever its type, time or other fields, goes to one processor.
  const quarrogo::uuid::UUID uuid = quarrogo::uuid::UUID::New();
  const uint32_t first =
      h.DocumentHash(
           ctx, Dispatch(DocBuilder().Str("operationType", "insert").I64("_msh", 77).Raw(), uuid),
           16)
          .first;
  for (const char* op : {"update", "replace", "delete"}) {
    const auto d = Dispatch(DocBuilder()
                                .Str("operationType", op)
                                .Ts("clusterTime", 100, 1)
                                .Doc("fullDocument", DocBuilder().I32("a", 1).Bytes())
                                .I64("_msh", 77)
                                .Raw(),
                            uuid);
    EXPECT_EQ(h.DocumentHash(ctx, d, 16).first, first) << op;
  }
}

TEST(HashFunc, EventWithoutHashIsAnError) {
  const HashFunc h;
  auto [p, err] =
      h.DocumentHash(Ctx(), Dispatch(DocBuilder().Doc("_id", Token("8201")).Raw(), FixedUUID()), 4);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "the '_msh' field of document with _id = '{\"_data\": \"8201\"}' is empty so we cannot "
            "produce a DocumentHash");
  EXPECT_TRUE(err.Labels().Contains(le::kFailedBSONOperationError));
  EXPECT_TRUE(err.Labels().Contains(le::kNonTransientError));
  auto [p2, err2] =
      h.DocumentHash(Ctx(), Dispatch(DocBuilder().Null("_msh").Raw(), FixedUUID()), 4);
  ASSERT_TRUE(err2);
  EXPECT_NE(err2.Message().find("_id = '<no _id key!>'"), std::string::npos);
}

std::vector<uint8_t> Split(int fragment, int of) {
  return DocBuilder().I32("fragment", fragment).I32("of", of).Bytes();
}

// The dispatcher reads its fields in one walk; every answer and error must be that of the
// per-field readers, whatever the event holds.
TEST(RoutingFields, AgreeWithTheSingleFieldReaders) {
  const HashFunc h;
  const tdcontext::C ctx = Ctx();
  const std::string key = "82" + std::string(60, 'A');
  const Raw cases[] = {
      DocBuilder()
          .Doc("_id", Token(key))
          .Str("operationType", "update")
          .Ts("clusterTime", 1700000000, 7)
          .Doc("ns", DocBuilder().Str("db", "d").Str("coll", "c").Bytes())
          .I64("_msh", -5)
          .Raw(),
      DocBuilder().Str("operationType", "drop").Ts("clusterTime", 1, 2).I32("_msh", 9).Raw(),
      DocBuilder().I32("operationType", 1).Str("clusterTime", "x").Null("_msh").Raw(),
      DocBuilder().Raw(),
      Raw(),
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Raw& event = cases[i];
    const RoutingFields f = ReadRoutingFields(event);
    EXPECT_EQ(EventTypeOf(f.OperationType), GetEventType(event));
    const auto [ts, ts_err] = ClusterTimeOf(f.ClusterTime);
    const auto [want_ts, want_ts_err] = GetClusterTime(event);
    EXPECT_EQ(ts, want_ts);
    EXPECT_EQ(ts_err ? ts_err.Message() : "", want_ts_err ? want_ts_err.Message() : "");
    EXPECT_EQ(f.ID.data.data(), event.Core().Lookup("_id").data.data());
    const payload::DispatchEvent d = Dispatch(event, FixedUUID());
    const auto [p, p_err] = h.DocumentHashOf(ctx, d, f.DocumentHash, 7);
    const auto [want_p, want_p_err] = h.DocumentHash(ctx, d, 7);
    EXPECT_EQ(p, want_p);
    EXPECT_EQ(p_err ? p_err.Message() : "", want_p_err ? want_p_err.Message() : "");
  }
}

// The word-at-a-time hash of the run-time path against the byte loop of a constant evaluation.
TEST(HashFunc, WordLoopMatchesTheByteLoop) {
  static constexpr std::array<uint8_t, 21> kBytes = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0x10, 0x20,
                                                     0x30, 0x40, 0x50, 0x60, 0x70, 0x81, 0x92,
                                                     0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8, 0x09};
  static constexpr auto kWant = [] {
    std::array<uint32_t, kBytes.size() + 1> want{};
    for (std::size_t n = 0; n <= kBytes.size(); ++n) {
      want[n] = FNV1a32(std::span<const uint8_t>(kBytes.data(), n), 12345u);
    }
    return want;
  }();
  for (std::size_t n = 0; n <= kBytes.size(); ++n) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> copy(kBytes.begin(), kBytes.begin() + n);  // any alignment
    EXPECT_EQ(FNV1a32(copy, 12345u), kWant[n]);
  }
}

TEST(MaybeAssembleSplitEvents, WaitsForEveryFragmentThenJoinsThemInOrder) {
  auto lines = std::make_shared<LinesWriter>();
  const tdcontext::C ctx = Ctx(lines);
  const Raw f1 = DocBuilder()
                     .Doc("_id", Token("8201"))
                     .Str("operationType", "insert")
                     .Ts("clusterTime", 1, 1)
                     .Doc("splitEvent", Split(1, 3))
                     .Raw();
  const Raw f2 = DocBuilder()
                     .Doc("_id", Token("8202"))
                     .Doc("fullDocument", DocBuilder().I32("_id", 1).Bytes())
                     .Doc("splitEvent", Split(2, 3))
                     .Raw();
  const Raw f3 =
      DocBuilder().Doc("_id", Token("8203")).Doc("splitEvent", Split(3, 3)).I64("_msh", 5).Raw();
  EXPECT_EQ(HasSplitEvent(ctx, f1), (std::pair<bool, LabeledError>{true, nullptr}));
  EXPECT_EQ(HasSplitEvent(ctx, DocBuilder().I32("a", 1).Raw()),
            (std::pair<bool, LabeledError>{false, nullptr}));
  EXPECT_TRUE(
      HasSplitEvent(ctx, Raw(quarro::bson::SharedBytes(std::vector<uint8_t>{9, 0, 0, 0, 2})))
          .second);

  const std::vector<Raw> two = {f1, f2};
  auto [partial, perr] = MaybeAssembleSplitEvents(ctx, two);
  EXPECT_FALSE(perr);
  EXPECT_FALSE(partial);
  EXPECT_NE(lines->Text().find("Not assembling split events because only 2 out of 3 fragments "
                               "were received."),
            std::string::npos);

  const std::vector<Raw> all = {f1, f2, f3};
  auto [whole, err] = MaybeAssembleSplitEvents(ctx, all);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(whole);
  const Raw want = DocBuilder()
                       .Doc("_id", Token("8203"))
                       .Str("operationType", "insert")
                       .Ts("clusterTime", 1, 1)
                       .Doc("fullDocument", DocBuilder().I32("_id", 1).Bytes())
                       .I64("_msh", 5)
                       .Raw();
  EXPECT_EQ(std::vector<uint8_t>(whole->bytes().begin(), whole->bytes().end()),
            std::vector<uint8_t>(want.bytes().begin(), want.bytes().end()));
}

TEST(MaybeAssembleSplitEvents, ProtocolFaultsAreErrors) {
  const tdcontext::C ctx = Ctx();
  auto frag = [](int n, int of, bool with_id = true) {
    DocBuilder b;
    if (with_id) b.Doc("_id", Token("82000000" + std::to_string(n)));
    return b.Doc("splitEvent", Split(n, of)).Str("f" + std::to_string(n), "v").Raw();
  };
  struct Case {
    const char* name;
    std::vector<Raw> fragments;
    std::string message;
  } cases[] = {
      {"last fragment out of place",
       {frag(2, 2)},
       "attempting to assemble out-of-order split events"},
      {"an earlier fragment out of place",
       {frag(2, 2), frag(2, 2)},
       "attempting to assemble an event that is out of order"},
      {"of values disagree",
       {frag(1, 3), frag(2, 2)},
       "attempting to assemble split events with inconsistent Of values"},
      {"no splitEvent in the last",
       {frag(1, 2), DocBuilder().Doc("_id", Token("82")).Raw()},
       "attempting to unmarshal an invalid splitEvent value"},
      {"fragment past of",
       {frag(2, 1), frag(2, 1)},
       "attempting to unmarshal an invalid splitEvent value"},
      {"no _id in the last",
       {frag(1, 2), frag(2, 2, false)},
       "attempting to assemble a split event without `_id` field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [whole, err] = MaybeAssembleSplitEvents(ctx, c.fragments);
    EXPECT_FALSE(whole);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.message)) << err.Message();
    EXPECT_NE(err.Message().find("last fragment's resume token"), std::string::npos);
    EXPECT_TRUE(err.Labels().Contains(le::kFailedBSONOperationError));
    EXPECT_TRUE(err.Labels().Contains(le::kNonTransientError));
  }
}

std::string CmdJSON(const quarro::bson::D& d) { return d.String(); }

TEST(GetCreateCmdFromCollOpts, Table) {
  auto opts = [](const char* json) {
    Raw raw;
    EXPECT_FALSE(quarro::bson::UnmarshalExtJSON(json, false, raw)) << json;
    return raw;
  };
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"capped": true, "size": 4096, "max": 10})",
       R"({"create":"c","capped":true,"size":{"$numberLong":"1125899906842624"}})"},
      {R"({"max": 10, "size": 4096, "capped": true})",
       R"({"create":"c","size":{"$numberLong":"1125899906842624"},"capped":true})"},
      {R"({"capped": true})",
       R"({"create":"c","capped":true,"size":{"$numberLong":"1125899906842624"}})"},
      {R"({"capped": false, "size": 10, "max": 5})",
       R"({"create":"c","capped":false,"size":{"$numberInt":"10"},"max":{"$numberInt":"5"}})"},
      {R"({"validationLevel": "strict"})", R"({"create":"c","validationLevel":"strict"})"},
      {R"({"validationLevel": "constraint", "prepareConstraintValidationLevel": true})",
       R"({"create":"c"})"},
      {R"({"temp": true, "autoIndexId": false, "recordIdsReplicated": true, "collation": {"locale": "fr"}})",
       R"({"create":"c","collation":{"locale":"fr"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto [cmd, err] = GetCreateCmdFromCollOpts("c", opts(c.in));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(CmdJSON(cmd), c.want);
  }
  auto [cmd, err] = GetCreateCmdFromCollOpts(
      "c", Raw(quarro::bson::SharedBytes(std::vector<uint8_t>{9, 0, 0, 0, 2})));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to unmarshal collection options"));
  EXPECT_EQ(err.Collection(), "c");
}

}  // namespace eventutil_test
}  // namespace tandry::eventutil
