/*
 * Exercises the parser on replies built in memory with the helpers of replies_for_test.h. One full
 * reply covers the fields together, tables cover the choice of kind and the faults, and smaller
 * tests cover number widths, address spelling, repeated tags and malformed bytes. Most tests go
 * through Parse, which uses one fixed address and the real clock; the full-reply test passes a
 * manual clock so that it can check the time stamp.
 */
#include "quarro-driver/internal/driverutil/server_description.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/manual_clock.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/internal/driverutil/replies_for_test.h"

namespace quarro::driverutil {
namespace server_description_test {

using namespace std::chrono_literals;
using namespace testing;  // the reply builders
using description::Server;
using description::ServerKind;

// The capital H shows whether a result is the address as given or its normalised, lower-case form.
const address::Address kAddr("Host:27017");

// Takes the real clock, so tests that use it cannot check LastUpdateTime against a fixed value.
Server Parse(const Bytes& reply) { return NewServerDescription(kAddr, reply); }

// Compares by Raw(), the stored text, so a missing port or a different letter case shows up as a
// failure.
std::vector<std::string> Texts(const description::AddressList& list) {
  std::vector<std::string> out;
  for (const address::Address& a : list) out.push_back(a.Raw());
  return out;
}

// The numbers and identifiers mostly differ from key to key, so a value stored in the wrong field
// is noticed. Numeric types are mixed on purpose: "ok" is a double and "maxWireVersion" an int64,
// while the other limits are int32.
TEST(NewServerDescription, ReadsEveryKeyOfAFullReply) {
  base::ManualClock clock;
  const Bytes reply = Reply({
      {"ok", Double(1)},
      {"isWritablePrimary", Bool(true)},
      {"helloOk", Bool(true)},
      {"iscryptd", Bool(true)},
      {"passive", Bool(true)},
      {"readOnly", Bool(true)},
      {"setName", Str("rs0")},
      {"setVersion", Int32(7)},
      {"electionId", Oid(9)},
      {"serviceId", Oid(4)},
      {"me", Str("Alpha:27018")},
      {"primary", Str("Alpha:27018")},
      {"hosts", Arr({Str("Alpha:27018"), Str("beta")})},
      {"passives", Arr({Str("Gamma:1")})},
      {"arbiters", Arr({Str("delta")})},
      {"compression", Arr({Str("zstd"), Str("snappy")})},
      {"minWireVersion", Int32(8)},
      {"maxWireVersion", Int64(25)},
      {"maxBsonObjectSize", Int32(16777216)},
      {"maxMessageSizeBytes", Int32(48000000)},
      {"maxWriteBatchSize", Int32(100000)},
      {"logicalSessionTimeoutMinutes", Int32(30)},
      {"lastWrite", Doc({{"lastWriteDate", Date(1'700'000'000'123)}})},
      {"tags", Doc({{"dc", Str("east")}, {"rack", Str("1")}})},
      {"topologyVersion", Doc({{"processId", Oid(3)}, {"counter", Int64(12)}})},
      {"speculativeAuthenticate", Doc({})},  // read by the handshake, not here
  });
  const Server s = NewServerDescription(kAddr, reply, clock);

  EXPECT_EQ(s.LastError, nullptr);
  EXPECT_EQ(s.Kind, ServerKind::RSPrimary);
  EXPECT_EQ(s.Addr.Raw(), "Host:27017");
  // Comes from "me", which replaced the "Host:27017" that was passed in, and is lower-cased;
  // Primary on the next line keeps its capital.
  EXPECT_EQ(s.CanonicalAddr.Raw(), "alpha:27018");
  EXPECT_EQ(s.Primary.Raw(), "Alpha:27018");
  EXPECT_EQ(s.LastUpdateTime, clock.Now());
  EXPECT_TRUE(s.HelloOK);
  EXPECT_TRUE(s.IsCryptd);
  EXPECT_TRUE(s.Passive);
  EXPECT_TRUE(s.ReadOnly);
  EXPECT_EQ(s.SetName, "rs0");
  EXPECT_EQ(s.SetVersion, 7u);
  // Oid(9) puts 9 in the last of twelve bytes and zeros in the rest.
  EXPECT_EQ(s.ElectionID, (description::ObjectID{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}));
  // ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(s.ServiceID.has_value());
  EXPECT_EQ((*s.ServiceID)[11], 4);
  EXPECT_EQ(*s.Hosts, (std::vector<std::string>{"Alpha:27018", "beta"}));
  EXPECT_EQ(*s.Passives, (std::vector<std::string>{"Gamma:1"}));
  EXPECT_EQ(*s.Arbiters, (std::vector<std::string>{"delta"}));
  EXPECT_EQ(*s.Compression, (std::vector<std::string>{"zstd", "snappy"}));
  // Hosts come first, then passives, then arbiters. "beta" and "delta" gain the default port,
  // "Gamma:1" keeps its own, and all are lower-cased, while the three lists checked above keep the
  // reply's spelling.
  EXPECT_EQ(Texts(s.Members),
            (std::vector<std::string>{"alpha:27018", "beta:27017", "gamma:1", "delta:27017"}));
  ASSERT_TRUE(s.WireVersion.has_value());
  EXPECT_EQ(*s.WireVersion, (description::VersionRange{8, 25}));
  EXPECT_EQ(s.MaxDocumentSize, 16777216u);
  EXPECT_EQ(s.MaxMessageSize, 48000000u);
  EXPECT_EQ(s.MaxBatchCount, 100000u);
  EXPECT_EQ(s.SessionTimeoutMinutes, 30);
  EXPECT_EQ(s.LastWriteTime, base::Time::UnixMilli(1'700'000'000'123));
  // The text lists the tags in the order of the reply.
  EXPECT_EQ(s.Tags->String(), "dc=east,rack=1");
  ASSERT_TRUE(s.TopologyVersion.has_value());
  EXPECT_EQ(s.TopologyVersion->ProcessID[11], 3);
  EXPECT_EQ(s.TopologyVersion->Counter, 12);
  // Filled by the monitor, never by the parser.
  EXPECT_FALSE(s.AverageRTTSet);
  EXPECT_EQ(s.HeartbeatInterval, base::Duration(0));
}

// Each row gives just the keys that matter for one branch of DecideKind. Several rows set two
// competing keys to pin which wins: ghost over set name, hidden over secondary, set name over the
// router message.
TEST(NewServerDescription, DecidesTheKind) {
  const struct {
    const char* name;
    Bytes reply;
    ServerKind want;
  } cases[] = {
      {"empty reply", Reply({}), ServerKind::Standalone},
      {"ok as a double", Reply({{"ok", Double(1.0)}}), ServerKind::Standalone},
      {"ok as an int64", Reply({{"ok", Int64(1)}}), ServerKind::Standalone},
      {"ghost", Reply({{"setName", Str("rs0")}, {"isreplicaset", Bool(true)}}),
       ServerKind::RSGhost},
      {"ghost without a set name", Reply({{"isreplicaset", Bool(true)}}), ServerKind::RSGhost},
      {"primary", Reply({{"setName", Str("rs0")}, {"isWritablePrimary", Bool(true)}}),
       ServerKind::RSPrimary},
      {"legacy primary", Reply({{"ismaster", Bool(true)}, {"setName", Str("rs0")}}),
       ServerKind::RSPrimary},
      {"hidden secondary",
       Reply({{"setName", Str("rs0")}, {"secondary", Bool(true)}, {"hidden", Bool(true)}}),
       ServerKind::RSMember},
      {"secondary", Reply({{"setName", Str("rs0")}, {"secondary", Bool(true)}}),
       ServerKind::RSSecondary},
      {"arbiter", Reply({{"setName", Str("rs0")}, {"arbiterOnly", Bool(true)}}),
       ServerKind::RSArbiter},
      {"other member", Reply({{"setName", Str("rs0")}}), ServerKind::RSMember},
      {"a boolean byte of 2 reads false",
       Reply({{"setName", Str("rs0")}, {"secondary", BoolByte(2)}}), ServerKind::RSMember},
      {"router", Reply({{"msg", Str("isdbgrid")}}), ServerKind::Quarros},
      {"router text must match exactly", Reply({{"msg", Str("isdbgrid ")}}),
       ServerKind::Standalone},
      {"a set name wins over the router text",
       Reply({{"msg", Str("isdbgrid")}, {"setName", Str("rs0")}, {"secondary", Bool(true)}}),
       ServerKind::RSSecondary},
      {"a later key overwrites an earlier one",
       Reply({{"setName", Str("rs0")},
              {"isWritablePrimary", Bool(true)},
              {"isWritablePrimary", Bool(false)}}),
       ServerKind::RSMember},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Server s = Parse(c.reply);
    EXPECT_EQ(s.LastError, nullptr);
    EXPECT_EQ(s.Kind, c.want) << description::String(s.Kind);
    // No row names a wire version, so this shows that a completed reading fills the field
    // regardless.
    EXPECT_TRUE(s.WireVersion.has_value());
  }

  // An empty document is a valid reply: a missing "ok" is not a fault, since "ok" is judged only
  // when present.
  const Server empty = Parse(Reply({}));
  EXPECT_EQ(*empty.WireVersion, (description::VersionRange{0, 0}));
  EXPECT_EQ(empty.MaxDocumentSize, 0u);  // no defaults for the limits
  EXPECT_EQ(empty.MaxMessageSize, 0u);
  EXPECT_EQ(empty.MaxBatchCount, 0u);
  EXPECT_EQ(empty.CanonicalAddr.Raw(), "Host:27017");  // no "me": the address as given
  EXPECT_FALSE(empty.ServiceID.has_value());
  EXPECT_FALSE(empty.TopologyVersion.has_value());
}

// Places one faulty element in the middle of an otherwise good reply, once per row, and checks
// both the exact message and how much of the description survived.
TEST(NewServerDescription, AWrongTypeEndsTheReadingAtOnce) {
  const V bad_array{bsoncore::TypeArray, {0x0C, 0, 0, 0, 0x02, '0', 0, 0x40, 0, 0, 0, 0}};
  // The expected text is taken from the BSON layer itself, so the row checks that the reader
  // passes that error on unchanged and does not depend on its wording.
  const std::string short_read = bsoncore::Array(bad_array.data).Values().error().Message();
  const V bad_doc{bsoncore::TypeEmbeddedDocument, {0x0A, 0, 0, 0, 0x01, 'x', 0, 1, 2, 0}};
  // Used by the "tags" and "topologyVersion" rows, whose nested documents get their own structural
  // check after the outer reply has passed.
  const std::string bad_doc_error = bsoncore::Document(bad_doc.data).Validate().Message();
  const struct {
    std::string key;
    V value;
    std::string want;
  } cases[] = {
      {"hosts", Int32(1), "expected 'hosts' to be an array but it's a BSON 32-bit integer"},
      {"passives", Arr({Str("a"), Int32(1)}),
       "expected 'passives' to be an array of strings, but found a BSON 32-bit integer"},
      {"arbiters", Doc({}), "expected 'arbiters' to be an array but it's a BSON embedded document"},
      {"compression", Arr({Null()}),
       "expected 'compression' to be an array of strings, but found a BSON null"},
      {"hosts", bad_array, short_read},
      {"hidden", Int32(1), "expected 'hidden' to be a boolean but it's a BSON 32-bit integer"},
      {"helloOk", Str("yes"), "expected 'helloOk' to be a boolean but it's a BSON string"},
      {"iscryptd", Null(), "expected 'iscryptd' to be a boolean but it's a BSON null"},
      {"arbiterOnly", Double(1), "expected 'arbiterOnly' to be a boolean but it's a BSON double"},
      {"isWritablePrimary", Int32(1),
       "expected 'isWritablePrimary' to be a boolean but it's a BSON 32-bit integer"},
      {"ismaster", Int32(1),
       "expected legacy hello to be a boolean but it's a BSON 32-bit integer"},
      {"secondary", Int64(1),
       "expected 'secondary' to be a boolean but it's a BSON 64-bit integer"},
      {"isreplicaset", Str("true"),
       "expected 'isreplicaset' to be a boolean but it's a BSON string"},
      {"passive", Int32(0), "expected 'passive' to be a boolean but it's a BSON 32-bit integer"},
      {"readOnly", Date(0), "expected 'readOnly' to be a boolean but it's a BSON UTC datetime"},
      {"electionId", Str("7fffffff"),
       "expected 'electionId' to be a objectID but it's a BSON string"},
      {"me", Int32(1), "expected 'me' to be a string but it's a BSON 32-bit integer"},
      {"primary", Null(), "expected 'primary' to be a string but it's a BSON null"},
      {"setName", Bool(true), "expected 'setName' to be a string but it's a BSON boolean"},
      {"msg", Int32(1), "expected 'msg' to be a string but it's a BSON 32-bit integer"},
      {"ok", Bool(true), "expected 'ok' to be a boolean but it's a BSON boolean"},
      {"ok", Str("1"), "expected 'ok' to be a boolean but it's a BSON string"},
      {"ok", Dec128(), "expected 'ok' to be a boolean but it's a BSON 128-bit decimal"},
      {"ok", Double(0), "not ok"},
      {"ok", Double(0.5), "not ok"},
      {"ok", Int64(2), "not ok"},
      {"setVersion", Str("1"), "expected 'setVersion' to be an integer but it's a BSON string"},
      {"maxWireVersion", Bool(true),
       "expected 'maxWireVersion' to be an integer but it's a BSON boolean"},
      {"minWireVersion", Dec128(),
       "expected 'minWireVersion' to be an integer but it's a BSON 128-bit decimal"},
      {"maxBsonObjectSize", Str("16MB"),
       "expected 'maxBsonObjectSize' to be an integer but it's a BSON string"},
      {"maxWriteBatchSize", Null(),
       "expected 'maxWriteBatchSize' to be an integer but it's a BSON null"},
      {"maxMessageSizeBytes", Doc({}),
       "expected 'maxMessageSizeBytes' to be an integer but it's a BSON embedded document"},
      {"logicalSessionTimeoutMinutes", Str("30"),
       "expected 'logicalSessionTimeoutMinutes' to be an integer but it's a BSON string"},
      {"lastWrite", Int32(1),
       "expected 'lastWrite' to be a document but it's a BSON 32-bit integer"},
      {"lastWrite", Doc({{"lastWriteDate", Int64(1)}}),
       "expected 'lastWriteDate' to be a datetime but it's a BSON 64-bit integer"},
      {"tags", Arr({}), "expected 'tags' to be a document but it's a BSON array"},
      {"tags", Doc({{"dc", Str("east")}, {"rack", Int32(1)}}),
       "expected 'tags' to be a document of strings, but found a BSON 32-bit integer"},
      {"tags", bad_doc, bad_doc_error},
      {"topologyVersion", bad_doc, bad_doc_error},
      {"topologyVersion", Str("tv"),
       "expected 'topologyVersion' to be a document but it's a BSON string"},
      {"topologyVersion", Doc({{"processId", Str("p")}}),
       "expected 'processId' to be a objectID but it's a BSON string"},
      {"topologyVersion", Doc({{"processId", Oid(1)}, {"counter", Int32(1)}}),
       "expected 'counter' to be an int64 but it's a BSON 32-bit integer"},
      {"topologyVersion", Doc({{"counter", Double(1)}}),
       "expected 'counter' to be an int64 but it's a BSON double"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.want);
    // What comes before the fault is kept; what comes after is never read.
    const Bytes reply = Reply({{"setName", Str("rs0")},
                               {"hosts", Arr({Str("A:1")})},
                               {"maxWireVersion", Int32(21)},
                               {c.key, c.value},
                               {"readOnly", Bool(true)},
                               {"electionId", Oid(5)}});
    const Server s = Parse(reply);
    // Stops the test before Message() is called on an absent error.
    ASSERT_NE(s.LastError, nullptr);
    EXPECT_EQ(s.LastError.Message(), c.want);
    // Kind, WireVersion and Members are filled by Finish, which does not run after a fault. The
    // version 21 stood before the faulty element and was read, yet it does not appear.
    EXPECT_EQ(s.Kind, ServerKind::Unknown);
    EXPECT_FALSE(s.WireVersion.has_value());
    EXPECT_TRUE(s.Members.empty());
    // Rows whose faulty key is "setName" itself make no claim about the earlier value; the same
    // goes for "hosts" below.
    if (c.key != "setName") {
      EXPECT_EQ(s.SetName, "rs0");
    }
    if (c.key != "hosts") {
      EXPECT_EQ(*s.Hosts, (std::vector<std::string>{"A:1"}));
    }
    // "readOnly" and "electionId" stand after the faulty element, so finding them at their
    // defaults proves that the walk stopped there.
    EXPECT_FALSE(s.ReadOnly);
    EXPECT_EQ(s.ElectionID, description::ObjectID{});
  }
}

TEST(NewServerDescription, AWrongServiceIdIsRecordedWhileReadingGoesOn) {
  // The faulty element comes first, so everything checked below was read after the fault.
  const Server s = Parse(Reply({{"serviceId", Str("lb-1")},
                                {"setName", Str("rs0")},
                                {"secondary", Bool(true)},
                                {"hosts", Arr({Str("A:1")})},
                                {"maxWireVersion", Int32(21)}}));
  ASSERT_NE(s.LastError, nullptr);
  EXPECT_EQ(s.LastError.Message(), "expected 'serviceId' to be an ObjectId but it's a BSON string");
  // Present but zero: the key was seen, though its value could not be used.
  ASSERT_TRUE(s.ServiceID.has_value());
  EXPECT_EQ(*s.ServiceID, description::ObjectID{});
  // Kind, version and members show that Finish ran although LastError was set, so a caller can
  // meet a description that has both an error and a known kind.
  EXPECT_EQ(s.Kind, ServerKind::RSSecondary);
  EXPECT_EQ(s.WireVersion, (description::VersionRange{0, 21}));
  EXPECT_EQ(Texts(s.Members), std::vector<std::string>{"a:1"});

  // A later fault replaces the message and ends the reading as usual.
  const Server later = Parse(
      Reply({{"serviceId", Int32(1)}, {"electionId", Int32(2)}, {"maxWireVersion", Int32(21)}}));
  // LastError holds one error, so the "serviceId" message is lost once "electionId" fails. That
  // second fault does end the reading, and the version after it is not read.
  EXPECT_EQ(later.LastError.Message(),
            "expected 'electionId' to be a objectID but it's a BSON 32-bit integer");
  EXPECT_EQ(later.Kind, ServerKind::Unknown);
  EXPECT_FALSE(later.WireVersion.has_value());
}

// Pins how numbers are fitted to their fields: fractions are dropped, the 32-bit fields keep the
// low bits without a range check, and the session timeout stays 64 bits wide.
TEST(NewServerDescription, NumbersAndDatesInTheirFieldWidths) {
  const Server s = Parse(Reply({
      {"maxWireVersion", Double(25.9)},             // truncated toward zero
      {"minWireVersion", Int64(-1)},                // the low 32 bits
      {"maxBsonObjectSize", Int64(0x1'0000'0010)},  // the low 32 bits
      {"maxWriteBatchSize", Double(-1)},            // -1 keeps all 32 bits set
      {"setVersion", Int64(0x2'0000'0003)},
      {"logicalSessionTimeoutMinutes", Int64(1LL << 40)},  // int64 wide
      {"lastWrite", Doc({{"lastWriteDate", Date(1)}})},
  }));
  ASSERT_EQ(s.LastError, nullptr);
  // 25.9 loses its fraction and gives 25; the int64 -1 keeps its low 32 bits, which read as a
  // signed number are -1 again.
  EXPECT_EQ(s.WireVersion, (description::VersionRange{-1, 25}));
  EXPECT_EQ(s.MaxDocumentSize, 0x10u);
  EXPECT_EQ(s.MaxBatchCount, 0xFFFFFFFFu);
  // 0x200000003 loses its upper half, which leaves 3.
  EXPECT_EQ(s.SetVersion, 3u);
  // In 32 bits this value would have become 0.
  EXPECT_EQ(s.SessionTimeoutMinutes, 1LL << 40);
  // The date counts milliseconds, so 1 is 1,000,000 ns after the epoch.
  EXPECT_EQ(s.LastWriteTime, base::Time::Unix(0, 1'000'000));

  // A "lastWrite" document without "lastWriteDate" is accepted, and the time stays zero.
  const Server no_date = Parse(Reply({{"lastWrite", Doc({{"opTime", Doc({})}})}}));
  EXPECT_EQ(no_date.LastError, nullptr);
  EXPECT_TRUE(no_date.LastWriteTime.IsZero());
}

// Holds the two spellings side by side: what a caller may show or compare with the server's text,
// and the normalised form used for Members and CanonicalAddr.
TEST(NewServerDescription, AddressesStayAsWrittenAndMembersAreCanonical) {
  const Server s = Parse(Reply({{"hosts", Arr({Str("Alpha:27018"), Str("beta")})},
                                {"me", Str("Gamma")},
                                {"primary", Str("Alpha:27018")}}));
  EXPECT_EQ(*s.Hosts, (std::vector<std::string>{"Alpha:27018", "beta"}));
  EXPECT_EQ(Texts(s.Members), (std::vector<std::string>{"alpha:27018", "beta:27017"}));
  EXPECT_EQ(s.CanonicalAddr.Raw(), "gamma:27017");
  EXPECT_EQ(s.Primary.Raw(), "Alpha:27018");
  EXPECT_EQ(s.Addr.Raw(), "Host:27017");

  // Without a "me" the canonical address is a plain copy, so the capital Q in the socket path
  // survives.
  const Server socket = NewServerDescription(address::Address("/tmp/Q-27017.sock"), Reply({}));
  EXPECT_EQ(socket.CanonicalAddr.Raw(), "/tmp/Q-27017.sock");
}

// "dc" appears twice with "rack" between, so the later value has to find its way back to the first
// slot. Appending it instead would give three tags.
TEST(NewServerDescription, TagsKeepOneValuePerName) {
  const Server s =
      Parse(Reply({{"tags", Doc({{"dc", Str("east")}, {"rack", Str("1")}, {"dc", Str("west")}})}}));
  ASSERT_EQ(s.LastError, nullptr);
  // The size is checked first; the lookups below could not tell a leftover duplicate from a single
  // tag by themselves.
  ASSERT_EQ(s.Tags.size(), 2u);
  EXPECT_TRUE(s.Tags->Contains("dc", "west"));
  EXPECT_TRUE(s.Tags->Contains("rack", "1"));
  EXPECT_FALSE(s.Tags->Contains("dc", "east"));
}

// Feeds malformed bytes as the whole reply. The reading does not complete, so the kind stays
// Unknown and no wire version is set, but the caller still gets a usable object and not an
// exception.
TEST(NewServerDescription, AnyBytesGiveADescriptionWithLastError) {
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"no bytes", {}},
      {"shorter than a length", {5, 0, 0}},
      {"declared length past the end", {0x40, 0, 0, 0, 0}},
      {"declared length below five", {4, 0, 0, 0, 0}},
      {"no terminating byte", {5, 0, 0, 0, 1}},
      {"element cut short", {0x0B, 0, 0, 0, 0x10, 'o', 'k', 0, 1, 0, 0}},
      {"unknown type byte", {0x0C, 0, 0, 0, 0x42, 'o', 'k', 0, 1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Server s = Parse(c.bytes);
    EXPECT_NE(s.LastError, nullptr);
    EXPECT_EQ(s.Kind, ServerKind::Unknown);
    EXPECT_FALSE(s.WireVersion.has_value());
    // The address is set before the bytes are looked at, so a failed description still says which
    // server it is about.
    EXPECT_EQ(s.Addr.Raw(), "Host:27017");
  }
}

TEST(NewTopologyVersion, ReadsProcessAndCounterAndIgnoresTheRest) {
  // The counter precedes the process identifier and an unrelated key leads, so neither order nor
  // extra keys matter; the negative counter shows that the value is signed.
  const Bytes doc = Reply({{"extra", Str("x")}, {"counter", Int64(-4)}, {"processId", Oid(8)}});
  auto tv = NewTopologyVersion(doc);
  ASSERT_TRUE(tv.has_value());
  EXPECT_EQ(tv->Counter, -4);
  EXPECT_EQ(tv->ProcessID[11], 8);

  // Both keys are optional, so an empty document gives a version equal to a default one and not an
  // error.
  auto empty = NewTopologyVersion(Reply({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, description::TopologyVersion{});

  // Three bytes cannot hold even the four-byte length that opens a BSON document, so the
  // structural check fails.
  EXPECT_FALSE(NewTopologyVersion(Bytes{1, 2, 3}).has_value());
}

}  // namespace server_description_test
}  // namespace quarro::driverutil
