/*
 * Checks the ICMP pinger, the address-literal test and the system probes against the local host
 * only. Cases that need a reply first ask whether this process may open an ICMP socket, since that
 * right varies between machines, while cases about parsing, cancellation or lookup run everywhere.
 * Each run or lookup gets a context that either has a time limit or is already cancelled, so a
 * missing reply cannot hang the suite.
 */
#include "internal/erroranalysis/icmp_pinger.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/context.h"

namespace erroranalysis {
namespace icmp_pinger_test {

// Whether this host lets the process open an ICMP socket of either kind.
bool CanOpenIcmpSocket() {
  // Either kind is enough. On Linux the datagram kind depends on a group range setting and the raw
  // kind on a privilege, so one may be refused while the other works.
  for (int type : {SOCK_DGRAM, SOCK_RAW}) {
    int fd = ::socket(AF_INET, type, IPPROTO_ICMP);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
  }
  return false;
}

TEST(IcmpPinger, LoopbackAnswers) {
  if (!CanOpenIcmpSocket()) GTEST_SKIP() << "no ICMP socket allowed for this user";
  auto pinger = IcmpPinger::Make("127.0.0.1", EchoSettings{});
  ASSERT_TRUE(pinger.has_value());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE((*pinger)->Run(ctx));
  // The reply ends the run; it does not wait out the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  cancel();
}

TEST(IcmpPinger, EndsWithItsContextWithoutAnswer) {
  auto pinger = IcmpPinger::Make("127.0.0.1", EchoSettings{});
  ASSERT_TRUE(pinger.has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before Run starts, so even loopback, which would answer at once, has to count as
  // unanswered.
  cancel();
  EXPECT_FALSE((*pinger)->Run(ctx));
}

TEST(IcmpPinger, MakeNeedsAnAddress) {
  // Make takes bare literals only: a name is not resolved, and a port or brackets must be stripped
  // by the caller.
  for (const char* text : {"localhost", "", "127.0.0.1:27017", "[::1]"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(IcmpPinger::Make(text, EchoSettings{}).has_value());
  }
  EXPECT_TRUE(IcmpPinger::Make("::1", EchoSettings{}).has_value());
}

TEST(IsIPAddress, Literals) {
  struct Case {
    const char* text;
    bool want;
  };
  // "fe80::1:2" looks like an address with a port but is a complete IPv6 literal. "1.2.3" fails
  // because inet_pton wants all four decimal parts.
  const Case cases[] = {
      {"10.0.0.1", true},  {"::1", true},
      {"fe80::1:2", true}, {"db1.example.test", false},
      {"[::1]", false},    {"10.0.0.1:27017", false},
      {"", false},         {"1.2.3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsIPAddress(c.text), c.want);
  }
}

// Address literals: getaddrinfo answers them itself, so no query leaves the machine.
TEST(SystemNetworkProbes, ResolvesLiteralsAndPingsLoopback) {
  std::shared_ptr<NetworkProbes> probes = SystemNetworkProbes();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  auto addrs = probes->LookupIPAddr(ctx, "127.0.0.1");
  ASSERT_TRUE(addrs.has_value()) << addrs.error().Message();
  EXPECT_EQ(*addrs, std::vector<std::string>{"127.0.0.1"});

  auto pinger = probes->NewPinger(ctx, "127.0.0.1", EchoSettings{});
  ASSERT_TRUE(pinger.has_value()) << pinger.error().Message();
  // Making the pinger must succeed even without socket rights; only the run depends on them.
  if (CanOpenIcmpSocket()) {
    EXPECT_TRUE((*pinger)->Run(ctx));
  }
  cancel();
}

TEST(SystemNetworkProbes, LookupGivesUpWithItsContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The cause given here must reappear at the end of the lookup's error text.
  cancel(base::New("analysis over"));
  auto addrs = SystemNetworkProbes()->LookupIPAddr(ctx, "::1");
  // Either the lookup won the race or the context did; a lost race must name the cause.
  if (!addrs) {
    EXPECT_EQ(addrs.error().Message(), "lookup ::1: context canceled: analysis over");
  } else {
    EXPECT_EQ(*addrs, std::vector<std::string>{"::1"});
  }
}

}  // namespace icmp_pinger_test
}  // namespace erroranalysis
