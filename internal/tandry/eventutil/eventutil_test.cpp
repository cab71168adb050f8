/*
 * Checks the event field readers, the processor hashes, the joining of split events and the create
 * command built from collection options. Most tests build raw events with DocBuilder and compare
 * results, error texts and labels with literal values. The routing walk is tested differently: its
 * events are assembled byte by byte through Elem, StrValue and DocOf, so that they can be
 * malformed, and its answers are compared with those of Document::LookupEach on the same bytes.
 * The walk keeps a layout per thread between calls, so those tests first read one event to set the
 * layout and then check another on the same thread.
 */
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
  // Reports the full size and a null error, so the logger sees a complete write. The lock lets log
  // lines and Text() come from different threads.
  eventlog::WriteResult Write(std::span<const char> p) override {
    base::MutexLock lock(mu_);
    text_.append(p.data(), p.size());
    return {p.size(), nullptr};
  }
  // Returns a copy made under the lock, so the caller can search it while later lines are still
  // being appended.
  std::string Text() const {
    base::MutexLock lock(mu_);
    return text_;
  }

 private:
  // Mutable because Text() is const and still has to lock.
  mutable base::Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

// The default argument is evaluated at each call, so two contexts made without a writer share no
// lines. A test that reads the log passes its own writer and keeps the pointer.
tdcontext::C Ctx(std::shared_ptr<LinesWriter> w = std::make_shared<LinesWriter>()) {
  return tdcontext::New(base::Context(), {}, shared::logger::NewLogger(w, eventlog::DebugLevel),
                        std::make_shared<const tdcontext::HiddenFlagValues>());
}

// An operation type that is a string but is not one of the four grouped ones is Exclusive, even an
// unfamiliar one. Undefined is kept for events with no readable string there: the field missing,
// of another type, or a Raw with no document at all.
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
  // An accepted value comes back as the first of the pair. In the timestamp the 9 is the seconds
  // and the 3 the increment, while the event stores the increment in the low four bytes, so
  // swapped halves would fail here.
  EXPECT_EQ(GetOperationType(good).first, "rename");
  EXPECT_EQ(GetClusterTime(good).first, (quarro::bson::Timestamp{9, 3}));
  EXPECT_EQ(GetOriginalCollectionNameForRename(good).first, "old");
  static constexpr std::string_view kFlag[] = {"flag"};
  EXPECT_EQ(getBoolValue(good, kFlag).first, true);

  // Each field is present with a wrong type, so lookups of operationType and clusterTime succeed
  // and it is the type checks that fail. Events from an empty DocBuilder fail in the lookup
  // instead.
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
    // The label is expected just where the reader builds the error with WithLabels. Errors that
    // wrap a failed lookup, and the wrong-type error of a key path, go without it.
    EXPECT_EQ(c.err.Labels().Contains(le::kFailedBSONOperationError), c.bson_label);
  }
  // This value exists but is a string, so the lookup succeeds and the message comes from the type
  // check, with the key path quoted in it.
  static constexpr std::string_view kOp[] = {"operationType"};
  EXPECT_EQ(getBoolValue(good, kOp).second.Message(),
            "the value stored in the subfield corresponding to `operationType` was not a bool");
}

// The UUID is copied into a shared object of its own, so callers may pass a temporary such as
// FixedUUID().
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
  // The document hash goes on from the collection UUID's hash over the value bytes of _msh. The
  // count then reduces it: 1449559237 % 5 is 2.
  EXPECT_EQ(h.DocumentHash(ctx, d, 5),
            (std::pair<uint32_t, LabeledError>{1449559237u % 5, nullptr}));
  // A count of 0xFFFFFFFF leaves a smaller hash as it is, so this compares the whole 32-bit hash
  // and not just a remainder.
  EXPECT_EQ(h.DocumentHash(ctx, d, 0xFFFFFFFFu).first, 1449559237u);
  EXPECT_EQ(h.CollectionHash(d, 5), 3372216853u % 5);
  // A negative hash is taken as its unsigned bytes, never as a negative remainder.
  const auto neg = Dispatch(DocBuilder().I64("_msh", -5).Raw(), FixedUUID());
  // The int64 -5 is hashed as the bytes FB FF FF FF FF FF FF FF, and 3401289257 % 4 is 1.
  EXPECT_EQ(h.DocumentHash(ctx, neg, 4).first, 3401289257u % 4);
}

// The processor is the hash modulo the count for every count, powers of two or not, and a `_msh`
// of another width than an int64's hashes its own bytes.
TEST(HashFunc, RemainderOfEveryCountAndEveryWidth) {
  const HashFunc h;
  const tdcontext::C ctx = Ctx();
  const auto d = Dispatch(DocBuilder().I64("_msh", 0x0102030405060708).Raw(), FixedUUID());
  // The counts take in 1, powers of two, small odd numbers and values from 2^31 up, where signed
  // arithmetic would go wrong. For n = 1000 the results are 237 and 853; for n = 2^31 the document
  // hash is below the count and stays whole, while the collection hash becomes 1224733205.
  for (uint32_t n : {1u, 2u, 3u, 4u, 5u, 7u, 16u, 1000u, 1u << 31, 0x80000001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(h.DocumentHash(ctx, d, n).first, 1449559237u % n);
    EXPECT_EQ(h.CollectionHash(d, n), 3372216853u % n);
  }
  // The UUID's hash, then the value bytes one by one: an int32, and strings of 7, 8 and 9 bytes.
  static constexpr auto kOfBytes = [](std::initializer_list<uint8_t> value) {
    // Starts from the hash of FixedUUID()'s bytes, as the document hash does. Each step takes the
    // exclusive or before the multiplication, and the product wraps modulo 2^32; the other order
    // would be a different hash.
    uint32_t hash = 3372216853u;
    for (uint8_t b : value) hash = (hash ^ b) * kFNVPrime32;
    return hash;
  };
  const struct {
    const char* name;
    Raw event;
    uint32_t want;
  } cases[] = {
      {"int32", DocBuilder().I32("_msh", 0x0A0B0C0D).Raw(), kOfBytes({0x0D, 0x0C, 0x0B, 0x0A})},
      {"string of seven bytes", DocBuilder().Str("_msh", "ab").Raw(),
       kOfBytes({3, 0, 0, 0, 'a', 'b', 0})},
      {"string of eight bytes", DocBuilder().Str("_msh", "abc").Raw(),
       kOfBytes({4, 0, 0, 0, 'a', 'b', 'c', 0})},
      {"string of nine bytes", DocBuilder().Str("_msh", "abcd").Raw(),
       kOfBytes({5, 0, 0, 0, 'a', 'b', 'c', 'd', 0})},
  };
  // A string's value bytes include its length field and closing 0x00. "ab" therefore hashes 03 00
  // 00 00 61 62 00, seven bytes, and the three strings put the size just below, at and just above
  // eight.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = Dispatch(c.event, FixedUUID());
    for (uint32_t n : {4u, 7u, 0xFFFFFFFFu}) {
      EXPECT_EQ(h.DocumentHash(ctx, e, n).first, c.want % n) << n;
    }
  }
}

TEST(HashFunc, OneProcessorAndOneDocument) {
  const HashFunc h;
  const tdcontext::C ctx = Ctx();
  // Any remainder by 1 is 0, so a random UUID does no harm to the expected value.
  for (int64_t msh : {int64_t{0}, int64_t{-1}, int64_t{123456789}}) {
    const auto d = Dispatch(DocBuilder().I64("_msh", msh).Raw(), quarrogo::uuid::UUID::New());
    EXPECT_EQ(h.DocumentHash(ctx, d, 1).first, 0u);
    EXPECT_EQ(h.CollectionHash(d, 1), 0u);
  }
  // Every event of one document, whatever its type, time or other fields, goes to one processor.
  const quarrogo::uuid::UUID uuid = quarrogo::uuid::UUID::New();
  // The expected processor is taken from the insert and not written as a number, because the UUID
  // differs from run to run. What matters is that the later events agree with it.
  const uint32_t first =
      h.DocumentHash(
           ctx, Dispatch(DocBuilder().Str("operationType", "insert").I64("_msh", 77).Raw(), uuid),
           16)
          .first;
  // These events share the UUID and the _msh value with the insert and differ in type, time and
  // document. If any of those entered the hash, changes to one document could reach different
  // processors and lose their order.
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
  // With _msh missing there is nothing to choose a processor by, so an error is returned, and its
  // text shows the _id as JSON to identify the event.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "the '_msh' field of document with _id = '{\"_data\": \"8201\"}' is empty so we cannot "
            "produce a DocumentHash");
  EXPECT_TRUE(err.Labels().Contains(le::kFailedBSONOperationError));
  EXPECT_TRUE(err.Labels().Contains(le::kNonTransientError));
  auto [p2, err2] =
      h.DocumentHash(Ctx(), Dispatch(DocBuilder().Null("_msh").Raw(), FixedUUID()), 4);
  // A null _msh has no value bytes and is refused like a missing one. This event has no _id
  // either, which brings out the placeholder text.
  ASSERT_TRUE(err2);
  EXPECT_NE(err2.Message().find("_id = '<no _id key!>'"), std::string::npos);
}

std::vector<uint8_t> Split(int fragment, int of) {
  // The value of a splitEvent field. Fragments count from 1, so the last one has fragment equal to
  // of.
  return DocBuilder().I32("fragment", fragment).I32("of", of).Bytes();
}

// The dispatcher reads its fields in one walk; every answer and error must be that of the
// per-field readers, whatever the event holds.
TEST(RoutingFields, AgreeWithTheSingleFieldReaders) {
  const HashFunc h;
  const tdcontext::C ctx = Ctx();
  // A 62-character token makes the _id value longer than those of the other cases.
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
  // The cases run from a full event to a Raw without a document. One has each field present with a
  // wrong type, where both ways of reading have to give the same error text.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Raw& event = cases[i];
    const RoutingFields f = ReadRoutingFields(event);
    EXPECT_EQ(EventTypeOf(f.OperationType), GetEventType(event));
    const auto [ts, ts_err] = ClusterTimeOf(f.ClusterTime);
    const auto [want_ts, want_ts_err] = GetClusterTime(event);
    EXPECT_EQ(ts, want_ts);
    // An empty string stands for no error, so an error on one side alone also fails the
    // comparison.
    EXPECT_EQ(ts_err ? ts_err.Message() : "", want_ts_err ? want_ts_err.Message() : "");
    // Comparing addresses shows that the walk's _id is a view of the same bytes of the event.
    // Equal contents at another place, such as a nested _id, would not pass.
    EXPECT_EQ(f.ID.data.data(), event.Core().Lookup("_id").data.data());
    const payload::DispatchEvent d = Dispatch(event, FixedUUID());
    // DocumentHashOf takes the _msh value the walk found, while DocumentHash gets just the event.
    // Both must give the same processor and the same error.
    const auto [p, p_err] = h.DocumentHashOf(ctx, d, f.DocumentHash, 7);
    const auto [want_p, want_p_err] = h.DocumentHash(ctx, d, 7);
    EXPECT_EQ(p, want_p);
    EXPECT_EQ(p_err ? p_err.Message() : "", want_p_err ? want_p_err.Message() : "");
  }
}

// An element as bytes: type byte, key, 0x00, value bytes.
std::vector<uint8_t> Elem(uint8_t type, std::string_view key, std::vector<uint8_t> value) {
  // The braces make a vector holding the one byte. With parentheses the type would be taken as a
  // size, and 0x03 would give three zero bytes. The value is appended unchecked, so a test can
  // pass one that does not fit its type.
  std::vector<uint8_t> out{type};
  out.insert(out.end(), key.begin(), key.end());
  out.push_back(0);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

std::vector<uint8_t> LE32(int32_t n) {
  // The conversion to unsigned comes before the shifts, so a negative n gives its two's complement
  // bytes: -1 becomes FF FF FF FF, and 300 becomes 2C 01 00 00.
  const auto u = static_cast<uint32_t>(n);
  return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
          static_cast<uint8_t>(u >> 24)};
}

// A counted string value: int32 length + 1, the text, 0x00.
std::vector<uint8_t> StrValue(std::string_view text) {
  // For example "d" gives 02 00 00 00 64 00: the length counts the closing 0x00 but not its own
  // four bytes.
  std::vector<uint8_t> out = LE32(static_cast<int32_t>(text.size() + 1));
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  return out;
}

// A document of those elements, its declared length the true one.
std::vector<uint8_t> DocOf(const std::vector<std::vector<uint8_t>>& elements) {
  // Four bytes are held for the length and filled in at the end, since the length counts itself,
  // the elements and the closing 0x00. No elements give 05 00 00 00 00.
  std::vector<uint8_t> out(4, 0);
  for (const auto& e : elements) out.insert(out.end(), e.begin(), e.end());
  out.push_back(0);
  const std::vector<uint8_t> n = LE32(static_cast<int32_t>(out.size()));
  std::copy(n.begin(), n.end(), out.begin());
  return out;
}

Raw RawOf(std::vector<uint8_t> bytes) { return Raw(quarro::bson::SharedBytes(std::move(bytes))); }

// An insert event as a reader's pipeline leaves it: every routing field, the full document
// between them and the namespace, document key and _msh after it.
std::vector<uint8_t> InsertEvent(std::string_view token, std::string_view body) {
  // A binary value: the int32 16, the subtype byte 4 and 16 data bytes, 21 bytes in all. The
  // length counts the data alone, which is why the walk adds 5 to it.
  const std::vector<uint8_t> uuid = [] {
    std::vector<uint8_t> v = LE32(16);
    v.push_back(4);
    for (uint8_t b = 0; b < 16; ++b) v.push_back(b);
    return v;
  }();
  // _msh comes last, so the walk has to step over every other element before it has all five
  // fields. The nested _id keys in fullDocument and documentKey must not be taken for the event's
  // own. The longest header, that of collectionUUID, is 1 + 14 + 1 = 16 bytes, the most a layout
  // entry can hold, so the whole event can be recorded.
  return DocOf({
      Elem(0x03, "_id", DocOf({Elem(0x02, "_data", StrValue(token))})),
      Elem(0x02, "operationType", StrValue("insert")),
      Elem(0x11, "clusterTime", {7, 0, 0, 0, 1, 2, 3, 4}),
      Elem(0x05, "collectionUUID", uuid),
      Elem(0x03, "fullDocument",
           DocOf({Elem(0x10, "_id", LE32(5)), Elem(0x02, "b", StrValue(body))})),
      Elem(0x03, "ns", DocOf({Elem(0x02, "db", StrValue("d")), Elem(0x02, "coll", StrValue("c"))})),
      Elem(0x03, "documentKey", DocOf({Elem(0x10, "_id", LE32(5))})),
      Elem(0x12, "_msh", {1, 2, 3, 4, 5, 6, 7, 8}),
  });
}

// The one-walk reader must answer as Document::LookupEach of its five keys does, for every event
// and whatever event it read before (it keeps the layout of the last one).
void ExpectLookupEachFields(const Raw& event) {
  // The order of the keys is that of the RoutingFields members listed in got below; the comparison
  // goes by index, so the two lists must change together.
  static constexpr std::string_view kKeys[] = {"operationType", "_id", "clusterTime",
                                               "collectionUUID", "_msh"};
  // The values start empty, and LookupEach's result is dropped on purpose: after a fault the
  // fields beyond it stay empty, and that is the answer the walk must give too.
  quarro::bsoncore::Value want[5];
  (void)event.Core().LookupEach(kKeys, want);
  const RoutingFields f = ReadRoutingFields(event);
  const quarro::bsoncore::Value got[5] = {f.OperationType, f.ID, f.ClusterTime, f.CollectionUUID,
                                          f.DocumentHash};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(kKeys[i]);
    // Type, address and size together say that both found the same element. Both views come from
    // one Raw, which makes the addresses comparable.
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].data.data(), want[i].data.data());
    EXPECT_EQ(got[i].data.size(), want[i].data.size());
  }
}

TEST(RoutingFields, AnswerAsLookupEachAfterAnyEvent) {
  const std::vector<uint8_t> insert = InsertEvent("8200", "x");
  // The same layout with values of other lengths, and a shorter declared length over the same
  // bytes (the fields after the cut are not the event's).
  const std::vector<uint8_t> longer = InsertEvent("82000000000000000000", std::string(300, 'y'));
  std::vector<uint8_t> cut_msh = insert;
  // _msh takes 14 bytes and the closing 0x00 one, so a length of size - 15 ends the event just
  // before _msh. The event has 224 bytes and now declares 209. Writing byte 0 alone is enough
  // while the size stays below 256, so a longer token or body in insert would need the other
  // length bytes set as well.
  cut_msh[0] = static_cast<uint8_t>(insert.size() - 15);
  cut_msh[insert.size() - 16] = 0;
  std::vector<uint8_t> past_end = insert;  // declares more bytes than it has
  // 225 declared over 224 bytes: the walk gives up at its length check, before it looks at an
  // element.
  past_end[0] = static_cast<uint8_t>(insert.size() + 1);
  // A string value that declares n but has a single byte after the length. With -1 the length
  // itself is refused; with 1000 the element runs past the end of the document.
  const auto str_len = [](int32_t n) {
    std::vector<uint8_t> v = LE32(n);
    v.push_back(0);
    return v;
  };
  // The value differs from the _msh in InsertEvent and from the second _msh of the repeated-key
  // case, so a mix-up would also show in the contents.
  const auto msh = Elem(0x12, "_msh", {9, 9, 9, 9, 9, 9, 9, 9});
  const auto op = Elem(0x02, "operationType", StrValue("delete"));
  const struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"insert", insert},
      {"longer values", longer},
      {"declared length cuts _msh off", cut_msh},
      {"declared length past the bytes", past_end},
      {"the bytes cut before _msh", std::vector<uint8_t>(insert.begin(), insert.end() - 10)},
      {"_msh first, fields in another order",
       DocOf({msh, Elem(0x11, "clusterTime", {1, 0, 0, 0, 2, 0, 0, 0}), op,
              Elem(0x10, "_id", LE32(3))})},
      {"repeated keys: the first wins",
       DocOf({msh, op, Elem(0x12, "_msh", {1, 1, 1, 1, 1, 1, 1, 1}),
              Elem(0x02, "operationType", StrValue("insert"))})},
      {"keys alike in length and first bytes",
       DocOf({Elem(0x12, "_msg", {1, 2, 3, 4, 5, 6, 7, 8}),
              Elem(0x11, "clusterTimf", {1, 0, 0, 0, 2, 0, 0, 0}),
              Elem(0x02, "operationTypes", StrValue("x")), Elem(0x10, "_i", LE32(1)),
              Elem(0x10, "collectionUUIE", LE32(1)), msh})},
      {"long keys before the fields", DocOf({Elem(0x10, "fifteen_bytes_k", LE32(1)),
                                             Elem(0x10, std::string(40, 'k'), LE32(2)), op, msh})},
      {"every fixed type, a binary value and both key bounds",
       DocOf({Elem(0x01, "d", std::vector<uint8_t>(8, 1)), Elem(0x06, "u", {}),
              Elem(0x07, "o", std::vector<uint8_t>(12, 2)), Elem(0x08, "b", {1}),
              Elem(0x09, "t", std::vector<uint8_t>(8, 3)), Elem(0x0A, "n", {}),
              Elem(0x13, "m", std::vector<uint8_t>(16, 4)), Elem(0x7F, "max", {}),
              Elem(0xFF, "min", {}), Elem(0x05, "bin", {2, 0, 0, 0, 0, 7, 7}), msh, op})},
      {"no field at all", DocOf({Elem(0x10, "a", LE32(1))})},
      // A layout keeps the first 16 elements: the fields after them, and among its last ones.
      {"more elements before the fields than a layout keeps", [&] {
         // Twenty elements with the keys "a" to "t" fill all 16 entries and go four beyond.
         // operationType and _msh are the 21st and 22nd elements, so they are split afresh even
         // when this event is read twice in a row.
         std::vector<std::vector<uint8_t>> elements;
         for (int i = 0; i < 20; ++i) {
           elements.push_back(Elem(0x10, std::string(1, static_cast<char>('a' + i)), LE32(i)));
         }
         elements.push_back(op);
         elements.push_back(msh);
         return DocOf(elements);
       }()},
      {"the fields among the layout's last elements and after them", [&] {
         // After 14 fillers, operationType and "x" take the 15th and 16th entries, while _id and
         // _msh come after the last one. On a second read the walk has to carry over from the 16th
         // entry which fields are still unseen.
         std::vector<std::vector<uint8_t>> elements;
         for (int i = 0; i < 14; ++i) {
           elements.push_back(Elem(0x08, std::string(2, static_cast<char>('a' + i)), {1}));
         }
         for (const auto& e : {op, Elem(0x10, "x", LE32(1)), Elem(0x10, "_id", LE32(2)), msh}) {
           elements.push_back(e);
         }
         return DocOf(elements);
       }()},
      {"a regular expression before _msh", DocOf({op, Elem(0x0B, "re", {'a', 0, 'i', 0}), msh})},
      {"a DB pointer before _msh", DocOf({op,
                                          Elem(0x0C, "p",
                                               [] {
                                                 // A DB pointer's value is a counted string followed
                                                 // by 12 bytes, here 6 + 12 = 18. The walk does not
                                                 // split this type, so _msh behind it is found
                                                 // through LookupEach.
                                                 auto v = StrValue("n");
                                                 v.resize(v.size() + 12, 1);
                                                 return v;
                                               }()),
                                          msh})},
      {"a type byte that names no type", DocOf({op, Elem(0x20, "x", LE32(1)), msh})},
      {"a zero type byte", DocOf({op, Elem(0x00, "x", LE32(1)), msh})},
      {"a block declaring 3 bytes", DocOf({op, Elem(0x03, "doc", {3, 0, 0}), msh})},
      {"a block declaring 0 bytes", DocOf({op, Elem(0x04, "arr", LE32(0)), msh})},
      {"a negative string length", DocOf({op, Elem(0x02, "s", str_len(-1)), msh})},
      {"a string running past the end", DocOf({op, Elem(0x02, "s", str_len(1000)), msh})},
      {"a document running past the end", DocOf({op, Elem(0x03, "d", LE32(1000)), msh})},
      {"a key without its 0x00", {12, 0, 0, 0, 0x10, 'a', 'b', 'c', 'd', 'e', 'f', 'g'}},
      {"the empty document", DocOf({})},
      {"four bytes", {5, 0, 0, 0}},
      {"no bytes", {}},
  };
  // All ordered pairs, a case after itself included. That pair runs along a layout already learnt,
  // where one was recorded; the others leave the layout at some element and go on from there.
  for (const Case& prev : cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " after " + prev.name);
      (void)ReadRoutingFields(RawOf(prev.bytes));
      // The read just before this must be on the same thread with nothing read in between, since
      // it is what sets the layout this check starts from.
      ExpectLookupEachFields(RawOf(c.bytes));
    }
  }
}

// Every byte of an event changed, and every cut, after the walk has learnt the event's layout.
TEST(RoutingFields, EveryDamagedEventAnswersAsLookupEach) {
  const std::vector<uint8_t> insert = InsertEvent("8200", "x");
  for (std::size_t i = 0; i < insert.size(); ++i) {
    // The values aim at different faults: 0x00 ends a key early or empties a length, 0x7F and 0xFF
    // make lengths huge or negative and are also type bytes, and the byte plus one is a near miss,
    // such as a length that is one too long.
    for (uint8_t b : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x7F}, uint8_t{0xFF},
                      static_cast<uint8_t>(insert[i] + 1)}) {
      SCOPED_TRACE(testing::Message() << "byte " << i << " set to " << int{b});
      std::vector<uint8_t> damaged = insert;
      // One byte at most differs from the learnt event. The undamaged event is read again each
      // time round, because a damaged one may have replaced part of the layout.
      damaged[i] = b;
      (void)ReadRoutingFields(RawOf(insert));
      ExpectLookupEachFields(RawOf(damaged));
    }
  }
  // The declared length stays at 224, so each shorter cut claims more bytes than it has. The last
  // round, n = 224, is the whole event and must still be answered from the layout.
  for (std::size_t n = 0; n <= insert.size(); ++n) {
    SCOPED_TRACE(testing::Message() << "cut to " << n << " bytes");
    (void)ReadRoutingFields(RawOf(insert));
    ExpectLookupEachFields(RawOf(std::vector<uint8_t>(insert.begin(), insert.begin() + n)));
  }
}

// The word-at-a-time hash of the run-time path against the byte loop of a constant evaluation.
TEST(HashFunc, WordLoopMatchesTheByteLoop) {
  static constexpr std::array<uint8_t, 21> kBytes = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0x10, 0x20,
                                                     0x30, 0x40, 0x50, 0x60, 0x70, 0x81, 0x92,
                                                     0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8, 0x09};
  // Being constexpr, the table is computed by the compiler, which sends FNV1a32 down its
  // constant-evaluation path. Entry n is the hash of the first n bytes from a fixed start value.
  static constexpr auto kWant = [] {
    std::array<uint32_t, kBytes.size() + 1> want{};
    for (std::size_t n = 0; n <= kBytes.size(); ++n) {
      want[n] = FNV1a32(std::span<const uint8_t>(kBytes.data(), n), 12345u);
    }
    return want;
  }();
  // Lengths 0 to 21 leave every possible remainder after whole words of 4 or 8 bytes, so the
  // handling of trailing bytes is covered along with the empty input.
  for (std::size_t n = 0; n <= kBytes.size(); ++n) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> copy(kBytes.begin(), kBytes.begin() + n);  // any alignment
    EXPECT_EQ(FNV1a32(copy, 12345u), kWant[n]);
  }
}

TEST(MaybeAssembleSplitEvents, WaitsForEveryFragmentThenJoinsThemInOrder) {
  auto lines = std::make_shared<LinesWriter>();
  const tdcontext::C ctx = Ctx(lines);
  // Each fragment has its own _id, the operation type is in the first alone and _msh in the last
  // alone, so the joined event shows which fragment each field came from.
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
  // These bytes declare a document of 9 bytes and hold 5. An unreadable event must give an error
  // and not pass for one without splitEvent.
  EXPECT_TRUE(
      HasSplitEvent(ctx, Raw(quarro::bson::SharedBytes(std::vector<uint8_t>{9, 0, 0, 0, 2})))
          .second);

  const std::vector<Raw> two = {f1, f2};
  // Missing fragments are no fault: neither an event nor an error comes back, and the reason is
  // found in the log alone.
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
  // The _id is the last fragment's, 8203, but stands first, where the first fragment had its own.
  // The other fields follow in fragment order, and splitEvent is gone.
  const Raw want = DocBuilder()
                       .Doc("_id", Token("8203"))
                       .Str("operationType", "insert")
                       .Ts("clusterTime", 1, 1)
                       .Doc("fullDocument", DocBuilder().I32("_id", 1).Bytes())
                       .I64("_msh", 5)
                       .Raw();
  // Comparing bytes also checks the order of the fields and the declared length of the joined
  // document.
  EXPECT_EQ(std::vector<uint8_t>(whole->bytes().begin(), whole->bytes().end()),
            std::vector<uint8_t>(want.bytes().begin(), want.bytes().end()));
}

TEST(MaybeAssembleSplitEvents, ProtocolFaultsAreErrors) {
  const tdcontext::C ctx = Ctx();
  // Each fragment gets a token and a field named after its number. The number and the of value are
  // free, so a list can contradict the positions of its fragments.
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
  // In the first row a lone fragment says it is number 2, so the last one does not fit its place.
  // In the second the last one fits and the first does not. In the fragment past of row, 2 of 1
  // cannot be valid wherever it stands.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [whole, err] = MaybeAssembleSplitEvents(ctx, c.fragments);
    EXPECT_FALSE(whole);
    ASSERT_TRUE(err);
    // Only the start is compared, because the message continues with details, among them the
    // resume token looked for next.
    EXPECT_TRUE(err.Message().starts_with(c.message)) << err.Message();
    EXPECT_NE(err.Message().find("last fragment's resume token"), std::string::npos);
    EXPECT_TRUE(err.Labels().Contains(le::kFailedBSONOperationError));
    EXPECT_TRUE(err.Labels().Contains(le::kNonTransientError));
  }
}

// The text keeps the order of the keys and marks the integer widths, so the table below checks
// both.
std::string CmdJSON(const quarro::bson::D& d) { return d.String(); }

TEST(GetCreateCmdFromCollOpts, Table) {
  // The expectation inside stops a typing error in the table's JSON from going unnoticed as empty
  // options.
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
  // A capped collection gets the size 1125899906842624, which is 2^50, in place of its own, and
  // loses max. The size keeps its position if it was given and is appended if not. With capped
  // false, size and max pass through unchanged. The last two rows show options that are left out
  // of the command.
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
  // The collection's name is attached to the error itself, so a caller can get it without parsing
  // the message.
  EXPECT_EQ(err.Collection(), "c");
}

}  // namespace eventutil_test
}  // namespace tandry::eventutil
