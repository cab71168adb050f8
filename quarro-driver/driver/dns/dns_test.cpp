/*
 * Checks the seed-list rules and the answer decoders without any network traffic. The first half
 * puts a table-driven fake behind a Resolver and compares what ParseHosts and
 * GetConnectionArgsFromTXT return, error texts included. The second half assembles DNS responses
 * byte by byte and passes them to ParseSRVResponse and ParseTXTResponse. The fake's lookups keep a
 * pointer to the fake, so it has to outlive the resolver made from it.
 */
#include "quarro-driver/driver/dns/dns.h"

#include <gtest/gtest.h>

#include <map>

#include "quarro-driver/driver/dns/system_resolver.h"

namespace quarro::dns {
namespace dns_test {

// A resolver answering from tables; it records the names it was asked for.
struct FakeDNS {
  // A key with an empty list stands for a name that exists without records, so the lookup
  // succeeds; a missing key makes it fail.
  std::map<std::string, std::vector<SRV>> srv;  // keyed by "_service._proto.name"
  std::map<std::string, std::vector<std::string>> txt;
  base::Error srv_error;
  std::vector<std::string> asked;

  Resolver Make() {
    return Resolver{
        .LookupSRV = [this](std::string_view service, std::string_view proto,
                            std::string_view name) -> base::Result<SRVLookup> {
          const std::string key =
              "_" + std::string(service) + "._" + std::string(proto) + "." + std::string(name);
          asked.push_back(key);
          if (srv_error) return base::Unexpected(srv_error);
          auto it = srv.find(key);
          if (it == srv.end())
            return base::Unexpected(base::New("lookup " + key + ": no such host"));
          return SRVLookup{.CName = key + ".", .Records = it->second};
        },
        .LookupTXT = [this](std::string_view name) -> base::Result<std::vector<std::string>> {
          auto it = txt.find(std::string(name));
          if (it == txt.end()) return base::Unexpected(base::New("no such host"));
          return it->second;
        },
    };
  }
};

TEST(ParseHosts, ChecksEveryTargetAgainstTheName) {
  FakeDNS fake;
  // The name has three labels and its targets must end in d.e, compared without regard to case.
  // The expected N.D.E:27017 keeps the target's own letters and loses only the final dot; the
  // second target has no dot to lose.
  fake.srv["_quarrodb._tcp.c.d.e"] = {{.Target = "N.D.E.", .Port = 27017},
                                      {.Target = "a.b.d.e", .Port = 27018}};
  fake.srv["_svc._tcp.c.d.e"] = {{.Target = "s.d.e.", .Port = 1}};
  fake.srv["_quarrodb._tcp.localhost"] = {{.Target = "db.localhost.", .Port = 27017}};
  fake.srv["_quarrodb._tcp.one.localhost"] = {{.Target = "localhost.", .Port = 27017}};
  fake.srv["_quarrodb._tcp.two.localhost"] = {{.Target = "db.other.", .Port = 27017}};
  fake.srv["_quarrodb._tcp.mixed.d.e"] = {{.Target = "a.d.e.", .Port = 1},
                                          {.Target = "x.d.f.", .Port = 2}};
  fake.srv["_quarrodb._tcp.short.d.e"] = {{.Target = "d.e.", .Port = 1}};
  fake.srv["_quarrodb._tcp.d.e"] = {{.Target = "d.e.", .Port = 1}};
  // Differs from the key above only by the final dot. The expected x.d.e:2 shows that the lookup
  // uses the name as written, because the other entry would have failed the levels rule; the dot
  // is ignored only when targets are compared.
  fake.srv["_quarrodb._tcp.d.e."] = {{.Target = "x.d.e.", .Port = 2}};
  fake.srv["_quarrodb._tcp.empty.d.e"] = {};
  // One-label names map to themselves in this table; names with more are keyed as written.
  fake.srv["_quarrodb._tcp.db"] = {{.Target = "db.", .Port = 1}};
  const Resolver resolver = fake.Make();

  // An empty service selects the default name. An empty error means that want is compared; when an
  // error is expected, want is not looked at.
  struct Case {
    const char* host;
    const char* service;
    bool stop_on_error;
    std::vector<std::string> want;
    const char* error;
  };
  // The hosts with a comma or a port have no table entry, so their expected messages also show
  // that they are refused before a lookup, which would have failed with no such host.
  const Case cases[] = {
      {"c.d.e", "", true, {"N.D.E:27017", "a.b.d.e:27018"}, ""},
      {"c.d.e", "svc", true, {"s.d.e:1"}, ""},
      {"localhost", "", true, {"db.localhost:27017"}, ""},
      {"mixed.d.e", "", false, {"a.d.e:1"}, ""},
      {"mixed.d.e", "", true, {}, "domain suffix from SRV record not matched input domain"},
      {"short.d.e", "", true, {}, "domain suffix from SRV record not matched input domain"},
      {"d.e",
       "",
       true,
       {},
       "server record (2 levels) should have more domain levels than parent URI (2 levels)"},
      {"d.e.", "", true, {"x.d.e:2"}, ""},  // the trailing dot of the name is dropped
      {"db",
       "",
       true,
       {},
       "server record (1 levels) should have more domain levels than parent URI (1 levels)"},
      {"empty.d.e", "", true, {}, ""},
      {"a.d.e,b.d.e", "", true, {}, "URI with SRV must include one and only one hostname"},
      {"c.d.e:27017", "", true, {}, "URI with srv must not include a port number"},
      {"nowhere.d.e", "", true, {}, "lookup _quarrodb._tcp.nowhere.d.e: no such host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = resolver.ParseHosts(c.host, c.service, c.stop_on_error);
    if (*c.error == '\0') {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }

  // The levels rule for the one-label name localhost, both ways of failing.
  for (const auto& [target, error] : std::vector<std::pair<std::string, std::string>>{
           {"localhost.",
            "server record (1 levels) should have more domain levels than parent URI (1 levels)"},
           {"db.other.", "domain suffix from SRV record not matched input domain"}}) {
    SCOPED_TRACE(target);
    // A fresh table for each target, since one key holds one answer. The target localhost. has 1
    // level, not more than the name's 1; db.other. has 2 levels but does not end in localhost.
    FakeDNS one;
    one.srv["_quarrodb._tcp.localhost"] = {{.Target = target, .Port = 27017}};
    auto got = one.Make().ParseHosts("localhost", "", true);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), error);
  }
}

TEST(ParseHosts, ServiceNameAndLookupFailures) {
  FakeDNS fake;
  fake.srv["_quarrodb._tcp.c.d.e"] = {};
  fake.srv["_svc._tcp.c.d.e"] = {};
  ASSERT_TRUE(fake.Make().ParseHosts("c.d.e", "", true).has_value());
  ASSERT_TRUE(fake.Make().ParseHosts("c.d.e", "svc", true).has_value());
  // Each resolver is made anew yet writes to the same list, which shows exactly one SRV query per
  // call and the empty service turned into quarrodb.
  EXPECT_EQ(fake.asked, (std::vector<std::string>{"_quarrodb._tcp.c.d.e", "_svc._tcp.c.d.e"}));

  // A name server answer that cannot be decoded points at the documentation, keeping the cause.
  fake.srv_error = base::New("lookup x: cannot unmarshal DNS message");
  auto got = fake.Make().ParseHosts("c.d.e", "", true);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), std::string("see ") + std::string(kPotentialDNSIssuesURL) +
                                       ": lookup x: cannot unmarshal DNS message");
  EXPECT_TRUE(base::Is(got.error(), fake.srv_error));

  fake.srv_error = base::New("lookup x: server misbehaving");
  got = fake.Make().ParseHosts("c.d.e", "", true);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), fake.srv_error);
}

TEST(GetConnectionArgsFromTXT, AllowsThreeOptionsFromOneRecord) {
  FakeDNS fake;
  // Both & and ; separate options, and empty pieces are dropped: the text splits into three
  // options plus one empty piece between the semicolons and one after the last &.
  fake.txt["ok.d.e"] = {"authSource=admin&replicaSet=rs0;;loadBalanced=true&"};
  // Option names match without regard to case, and the pair is returned as spelled.
  fake.txt["case.d.e"] = {"AUTHSOURCE=x"};
  fake.txt["two.d.e"] = {"authSource=a", "replicaSet=b"};
  // One option off the list fails the whole record, including the allowed pair before it.
  fake.txt["ssl.d.e"] = {"replicaSet=rs0&ssl=true"};
  fake.txt["bare.d.e"] = {"authSource"};
  fake.txt["blank.d.e"] = {""};
  const Resolver resolver = fake.Make();
  struct Case {
    const char* host;
    std::vector<std::string> want;
    const char* error;
  };
  const Case cases[] = {
      {"ok.d.e", {"authSource=admin", "replicaSet=rs0", "loadBalanced=true"}, ""},
      {"case.d.e", {"AUTHSOURCE=x"}, ""},
      {"missing.d.e", {}, ""},  // a failing lookup counts as no record
      {"blank.d.e", {}, ""},
      {"two.d.e", {}, "multiple records from TXT not supported"},
      {"ssl.d.e", {}, "cannot specify option 'ssl' in TXT record"},
      {"bare.d.e", {}, "invalid TXT record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = resolver.GetConnectionArgsFromTXT(c.host);
    if (*c.error == '\0') {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// Builds DNS response messages by hand: a header, one question and the given answers, whose
// owner names point back at the question's name.
class MessageBuilder {
 public:
  MessageBuilder(std::string_view qname, uint16_t qtype) {
    Put16(0x1234);
    Put16(0x8180);  // response, recursion desired and available, no error
    Put16(1);       // one question
    // The header is six 16-bit fields, so after id, flags and question count this offset is 6.
    // Answer fills the count in; the authority and additional counts stay 0.
    answer_count_at_ = bytes_.size();
    Put16(0);
    Put16(0);
    Put16(0);
    PutName(qname);
    Put16(qtype);
    Put16(1);  // class IN
  }
  void Answer(uint16_t type, const std::vector<uint8_t>& rdata) {
    Put16(0xC00C);  // pointer to the question name at offset 12
    Put16(type);
    Put16(1);
    Put16(0);
    Put16(60);  // ttl
    // The length is that of the bytes given, even when their content is malformed, so such a
    // record still frames correctly and the fault is left for the record decoder to find.
    Put16(static_cast<uint16_t>(rdata.size()));
    bytes_.insert(bytes_.end(), rdata.begin(), rdata.end());
    ++answers_;
    // The count is patched in big-endian order after each answer, so bytes() is a complete message
    // at any point; two answers leave 0 and 2 at offsets 6 and 7.
    bytes_[answer_count_at_] = static_cast<uint8_t>(answers_ >> 8);
    bytes_[answer_count_at_ + 1] = static_cast<uint8_t>(answers_);
  }
  // Uses a builder without a header as a plain byte writer. The target is written uncompressed, so
  // the data does not depend on where it lands: a.d.e takes 7 bytes after the 6 fixed ones.
  static std::vector<uint8_t> SRVData(uint16_t priority, uint16_t port, std::string_view target) {
    MessageBuilder tmp;
    tmp.Put16(priority);
    tmp.Put16(5);
    tmp.Put16(port);
    tmp.PutName(target);
    return tmp.bytes_;
  }
  // Each string must be at most 255 bytes long, as its length goes into one byte.
  static std::vector<uint8_t> TXTData(const std::vector<std::string>& strings) {
    std::vector<uint8_t> out;
    for (const std::string& s : strings) {
      out.push_back(static_cast<uint8_t>(s.size()));
      out.insert(out.end(), s.begin(), s.end());
    }
    return out;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  MessageBuilder() = default;
  void Put16(uint16_t v) {
    bytes_.push_back(static_cast<uint8_t>(v >> 8));
    bytes_.push_back(static_cast<uint8_t>(v));
  }
  // Writes c.d.e as 1 c 1 d 1 e 0. The closing 0 is the root label, so an empty label inside the
  // name would end it early; a final dot adds nothing.
  void PutName(std::string_view name) {
    size_t start = 0;
    while (start < name.size()) {
      size_t dot = name.find('.', start);
      if (dot == std::string_view::npos) dot = name.size();
      bytes_.push_back(static_cast<uint8_t>(dot - start));
      bytes_.insert(bytes_.end(), name.begin() + start, name.begin() + dot);
      start = dot + 1;
    }
    bytes_.push_back(0);
  }
  std::vector<uint8_t> bytes_;
  size_t answer_count_at_ = 0;
  uint16_t answers_ = 0;
};

TEST(ParseSRVResponse, DecodesRecordsInPriorityOrder) {
  MessageBuilder m("_quarrodb._tcp.c.d.e", 33);
  // Priority 20 is added before 10, so the expected order can only come from sorting, and the TXT
  // record between them has to be skipped.
  m.Answer(33, MessageBuilder::SRVData(20, 27018, "b.d.e"));
  m.Answer(16, MessageBuilder::TXTData({"not an srv"}));
  m.Answer(33, MessageBuilder::SRVData(10, 27017, "a.d.e"));
  auto got = ParseSRVResponse("_quarrodb._tcp.c.d.e", m.bytes());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->Records.size(), 2u);
  EXPECT_EQ(got->Records[0].Target, "a.d.e.");
  EXPECT_EQ(got->Records[0].Port, 27017);
  EXPECT_EQ(got->Records[0].Priority, 10);
  EXPECT_EQ(got->Records[1].Target, "b.d.e.");
  EXPECT_EQ(got->Records[1].Port, 27018);
  EXPECT_EQ(got->Records[1].Weight, 5);

  // Compressed target: a pointer back at "c.d.e" inside the question name.
  MessageBuilder compressed("_quarrodb._tcp.c.d.e", 33);
  const size_t c_offset = 12 + 1 + 9 + 1 + 4;  // "\x09_quarrodb\x04_tcp" precede "c"
  // Priority 1, weight 1, port 0x6989 = 27017, then the pointer 0xC0 0x1B to offset 27, the length
  // byte of label c. The name passed below serves only error texts, so n need not match the
  // question.
  compressed.Answer(33, {0, 1, 0, 1, 0x69, 0x89, 0xC0, static_cast<uint8_t>(c_offset)});
  got = ParseSRVResponse("n", compressed.bytes());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->Records.size(), 1u);
  EXPECT_EQ(got->Records[0].Target, "c.d.e.");
  EXPECT_EQ(got->Records[0].Port, 27017);
}

TEST(ParseSRVResponse, MalformedMessagesCannotBeUnmarshalled) {
  MessageBuilder good("_quarrodb._tcp.c.d.e", 33);
  good.Answer(33, MessageBuilder::SRVData(0, 27017, "a.d.e"));
  // Cuts into the target name, so the record's stated length runs past the end of the message.
  const std::vector<uint8_t> truncated(good.bytes().begin(), good.bytes().end() - 3);
  MessageBuilder short_rdata("_quarrodb._tcp.c.d.e", 33);
  short_rdata.Answer(33, {0, 1, 0, 1});
  MessageBuilder looping("_quarrodb._tcp.c.d.e", 33);
  // Owner pointer, type, class, ttl and length take 2+2+2+4+2 = 12 bytes before the data. Here the
  // data starts at 50, and the target at 56 is a pointer to 56, itself.
  const size_t rdata_at = looping.bytes().size() + 12;
  looping.Answer(33, {0, 1, 0, 1, 0, 1, 0xC0, static_cast<uint8_t>(rdata_at + 6)});

  const std::vector<std::vector<uint8_t>> messages = {
      {}, {1, 2, 3}, truncated, short_rdata.bytes(), looping.bytes()};
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    auto got = ParseSRVResponse("_quarrodb._tcp.c.d.e", messages[i]);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "lookup _quarrodb._tcp.c.d.e: cannot unmarshal DNS message");
  }
}

TEST(ParseTXTResponse, JoinsTheCharacterStringsOfEachRecord) {
  MessageBuilder m("c.d.e", 16);
  m.Answer(16, MessageBuilder::TXTData({"authSource=admin&", "replicaSet=rs0"}));
  // A record without strings still counts as one, with an empty text.
  m.Answer(16, MessageBuilder::TXTData({}));
  auto got = ParseTXTResponse("c.d.e", m.bytes());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<std::string>{"authSource=admin&replicaSet=rs0", ""}));

  MessageBuilder bad("c.d.e", 16);
  bad.Answer(16, {5, 'a', 'b'});  // a length byte past the record's end
  got = ParseTXTResponse("c.d.e", bad.bytes());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "lookup c.d.e: cannot unmarshal DNS message");
}

TEST(DefaultResolver, UsesTheSystemLookups) {
  // Checked without sending a query: tests never talk to a real name server.
  const Resolver& r = DefaultResolver();
  EXPECT_TRUE(static_cast<bool>(r.LookupSRV));
  EXPECT_TRUE(static_cast<bool>(r.LookupTXT));
  EXPECT_EQ(&r, &DefaultResolver());
}

}  // namespace dns_test
}  // namespace quarro::dns
