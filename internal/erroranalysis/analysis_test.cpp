/*
 * Exercises the fatal-error analysis from its classification of errors to the advice text and the
 * log line. Most tests build an error with the helpers below, put fake clients and fake network
 * probes into DiagnosticsArgs, call New and compare both the reported codes and the probes that
 * were made. Tests of time limits run New on a second thread and move a manual clock once the
 * probes are known to be waiting. The last test swaps the fake client for a real one connected to
 * a test cluster, but keeps the fake network probes.
 */
#include "internal/erroranalysis/analysis.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "base/manual_clock.h"
#include "base/thread_annotations.h"
#include "eventlog/logger.h"
#include "internal/erroranalysis/client_pinger.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/topology/errors.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "quarro-go/clienttype/client_type.h"
#include "shared/labelederror/labeled_error.h"
#include "testcluster/cluster.h"

namespace erroranalysis {
namespace analysis_test {

using quarro::description::TopologyKind;
using quarro::topology::ConnectionError;
using quarro::topology::ServerSelectionError;
using quarrogo::option::Option;
using quarrogo::option::Some;

// The expected texts are written out again because the originals are local to analysis.cpp. A
// change of wording there has to be repeated here.
const std::string kNetworkCondition =
    "the cluster must be reachable over the network from tandry's host; please check the network "
    "configuration, access list rules, and firewall rules on the cluster and tandry's host; also "
    "check the Vantor network access rules if applicable";
const std::string kHealthyProcess =
    "the quarrodb process(es) must be healthy and able to handle queries";
const std::string kHealthyPrimary =
    "the cluster must have a healthy primary node; if sharded, each shard must have a healthy "
    "primary node";
const std::string kProvisioning =
    "; you may need to upgrade the provisioned CPU, memory, and I/O of this cluster for the "
    "duration of the migration";
const std::string kDNSCondition =
    "the cluster's network names must be DNS resolvable; this can happen if your cloud provider "
    "changes the IP addresses of your clusters' nodes but fails to update their DNS records";

// Wraps conditions in the fixed sentence that Mitigation puts around them; the caller supplies
// separators and the provisioning text.
std::string Advice(const std::string& side, const std::string& conditions) {
  return "Please ensure that the " + side +
         " cluster meets the following conditions throughout the migration: " + conditions + ".";
}

// Keeps every log line.
class LinesWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override {
    base::MutexLock lock(mu_);
    // Copies the bytes, because the span is only a view of memory that belongs to the caller.
    lines_.emplace_back(p.data(), p.size());
    return {p.size(), nullptr};
  }
  std::vector<std::string> Lines() const {
    base::MutexLock lock(mu_);
    return lines_;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// Stands in for a cluster's client: a null result means the ping command succeeds. The call
// counter lets a test tell which side was probed, and that the other side was left alone.
class FakeClient final : public PingableClient {
 public:
  explicit FakeClient(base::Error result) : result_(std::move(result)) {}
  base::Error Ping(const base::Context&) override {
    ++calls;
    return result_;
  }
  std::atomic<int> calls{0};

 private:
  base::Error result_;
};

// A pinger that answers as told, or waits for its context to end without an answer.
class FakePinger final : public EchoPinger {
 public:
  FakePinger(bool answer, bool wait) : answer_(answer), wait_(wait) {}
  bool Run(const base::Context& ctx) override {
    if (wait_) {
      // Blocks until the context is cancelled or its deadline passes, so a pinger made this way
      // returns only if the code under test ends its context.
      ctx.Wait();
      return false;
    }
    return answer_;
  }

 private:
  bool answer_;
  bool wait_;
};

// DNS and ICMP answers from tables; it records what was asked. Hosts missing from `dns` do not
// resolve; hosts in `dns_waits` wait for the lookup's context to end.
class FakeProbes final : public NetworkProbes {
 public:
  std::map<std::string, std::vector<std::string>> dns{};
  std::set<std::string> dns_waits;
  std::map<std::string, bool> answers{};  // missing: no answer
  std::set<std::string> ping_waits;
  std::set<std::string> unmakeable{};

  base::Result<std::vector<std::string>> LookupIPAddr(const base::Context& ctx,
                                                      const std::string& host) override {
    {
      // The lookup is recorded before it can block, and the lock is released before the wait.
      // Otherwise a second lookup could not register while the first one waits, and
      // WaitForLookups(2) would never succeed.
      base::MutexLock lock(mu_);
      looked_up_.insert(host);
      ++in_flight_;
      cv_.notify_all();
    }
    if (dns_waits.contains(host)) {
      ctx.Wait();
      base::MutexLock lock(mu_);
      // Err() tells only that the context ended; the cause also carries the text that names the
      // stage, so that is what gets recorded.
      lookup_causes_.push_back(ctx.Cause() ? ctx.Cause().Message() : "");
      return base::Unexpected(ctx.Err());
    }
    auto it = dns.find(host);
    if (it == dns.end()) return base::Unexpected(base::New("lookup " + host + ": no such host"));
    return it->second;
  }

  base::Result<std::unique_ptr<EchoPinger>> NewPinger(const base::Context&, const std::string& host,
                                                      const EchoSettings& settings) override {
    // The host is recorded before the refusal check, so Pinged() also lists hosts for which no
    // pinger could be made.
    base::MutexLock lock(mu_);
    pinged_.push_back(host);
    settings_ = settings;
    if (unmakeable.contains(host)) return base::Unexpected(base::New("cannot ping " + host));
    auto it = answers.find(host);
    // A host missing from the answers table gets a pinger that reports no answer, not an error.
    return std::unique_ptr<EchoPinger>(
        new FakePinger(it != answers.end() && it->second, ping_waits.contains(host)));
  }

  std::set<std::string> LookedUp() const {
    base::MutexLock lock(mu_);
    return looked_up_;
  }
  std::vector<std::string> Pinged() const {
    base::MutexLock lock(mu_);
    return pinged_;
  }
  std::vector<std::string> LookupCauses() const {
    base::MutexLock lock(mu_);
    return lookup_causes_;
  }
  EchoSettings Settings() const {
    base::MutexLock lock(mu_);
    return settings_;
  }
  // Waits (in real time, bounded) until n lookups are running at once.
  bool WaitForLookups(int n) {
    // The wait releases the mutex while it sleeps, which lets the lookups enter and raise the
    // count. The result is false if the count is not reached within 10 seconds.
    base::MutexLock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&]() REQUIRES(mu_) { return in_flight_ >= n; });
  }

 private:
  mutable base::Mutex mu_;
  std::condition_variable_any cv_;
  std::set<std::string> looked_up_ GUARDED_BY(mu_);
  std::vector<std::string> pinged_ GUARDED_BY(mu_);
  std::vector<std::string> lookup_causes_ GUARDED_BY(mu_);
  EchoSettings settings_ GUARDED_BY(mu_);
  // Counts lookups that have started and is never lowered, so it equals the number running at once
  // only while each of them blocks, as those for hosts in dns_waits do.
  int in_flight_ GUARDED_BY(mu_) = 0;
};

// The errors the client library gives after a deadline passed.
base::Error ConnectionTimeout() {
  auto e = std::make_shared<ConnectionError>();
  e->ConnectionID = "db1:27017[-3]";
  e->message = "unable to read wire message from network";
  e->Wrapped = base::ErrDeadlineExceeded;
  return base::Error(e);
}

// The topology kind is a parameter because the analysis reads it: a replica set without a primary
// adds a diagnostic code, one with a primary adds none.
base::Error SelectionTimeout(TopologyKind kind) {
  auto e = std::make_shared<ServerSelectionError>();
  e->Desc.Kind = kind;
  e->Wrapped = base::ErrDeadlineExceeded;
  return base::Error(e);
}

// A server error that the analysis recognises by its code. It holds no deadline, so tests combine
// it with a timeout to get past the classification.
base::Error Code133() {
  auto e = std::make_shared<quarro::driver::Error>();
  e->code = 133;
  e->name = "FailedToSatisfyReadPreference";
  e->message = "Could not find host matching read preference";
  return base::Error(e);
}

// Wraps two errors side by side, so that a search through the chain finds either of them although
// neither contains the other.
base::Error Both(base::Error a, base::Error b) {
  return base::NewWrapped(a.Message() + ": " + b.Message(), {a, b});
}

// Adds a message and a side label around err. The original error has to stay findable inside, as
// the labelled cases still expect a client-side timeout.
base::Error OnSide(base::Error err, const quarrogo::clienttype::ClientType& side) {
  return shared::labelederror::NewFromErrorWithMsg(err, "copying documents").WithClientType(side);
}

using Codes = std::vector<std::string>;

// Both parts are needed: a passed deadline and an error type of the client library. They may be
// nested or stand side by side, while a cancellation does not count as a deadline.
TEST(IsClientSideTimeout, NeedsDeadlineAndClientLibraryError) {
  struct Case {
    const char* name;
    base::Error err;
    bool want;
  };
  // Wraps nothing, so on its own it lacks the deadline.
  auto plain_conn = std::make_shared<ConnectionError>();
  plain_conn->message = "connection refused";
  const Case cases[] = {
      {"deadline alone", base::Wrap(base::ErrDeadlineExceeded, "copying"), false},
      {"connection error with deadline", ConnectionTimeout(), true},
      {"server selection with deadline", SelectionTimeout(TopologyKind::Unknown), true},
      {"connection error without deadline", base::Error(plain_conn), false},
      {"deadline beside a connection error",
       Both(base::Error(plain_conn), base::ErrDeadlineExceeded), true},
      {"cancellation with connection error", Both(base::Error(plain_conn), base::ErrCanceled),
       false},
      {"null", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsClientSideTimeout(c.err), c.want);
  }
}

// One run of New against doubles: which side has a client, how its ping answers, what DNS and
// ICMP say; what the analysis reports and which probes it made.
struct AnalysisCase {
  const char* name;
  base::Error err;
  // Without a client for the side concerned, no probe is made and only codes taken from the error
  // itself remain.
  bool src_client = true;
  bool dst_client = true;
  bool ping_ok = false;
  // One host has a port and the other has none; the probes are expected to receive bare host names
  // for both.
  std::string conn_str = "quarrodb://db1.example.test:27017,db2.example.test";
  std::map<std::string, std::vector<std::string>> dns{};
  std::map<std::string, bool> answers{};
  std::set<std::string> unmakeable{};

  // The expectations start from the common outcome, so a case lists only what differs: by default
  // a client-side timeout on the destination with no probes and no warnings.
  std::string cause = "CLIENT_SIDE_TIMEOUT";
  Codes diagnostics{};
  std::string mitigation{};
  bool is_src = false;
  std::set<std::string> looked_up{};
  std::vector<std::string> pinged{};
  int pings_src = 0;
  int pings_dst = 0;
  std::vector<std::string> warnings{};  // messages of the warning lines, in order
};

// Follows the probes stage by stage. The ping command comes first, and if it succeeds the network
// is not looked at. If it fails, host names are looked up, and IP addresses skip that stage. ICMP
// pings follow unless no name resolved.
TEST(New, DiagnosticsAndMitigation) {
  const base::Error ping_failure = base::New("server selection error: ping timed out");
  const AnalysisCase cases[] = {
      {
          .name = "deadline without a client-library error is uncategorized",
          .err = base::Wrap(base::ErrDeadlineExceeded, "listing collections"),
          .cause = "UNCATEGORIZED",
      },
      {
          .name = "code 133 on the destination without a destination client",
          .err = Both(ConnectionTimeout(), Code133()),
          .dst_client = false,
          .diagnostics = {"CLUSTER_HAS_NO_WRITABLE_PRIMARY"},
          .mitigation = Advice("destination", kHealthyPrimary + kProvisioning),
      },
      {
          .name = "code 133 and a replica set without primary, ping succeeds",
          .err = Both(SelectionTimeout(TopologyKind::ReplicaSetNoPrimary), Code133()),
          .ping_ok = true,
          .diagnostics = {"CLUSTER_HAS_NO_WRITABLE_PRIMARY", "CLUSTER_HAS_NO_WRITABLE_PRIMARY",
                          "CLUSTER_PINGABLE_BUT_UNRESPONSIVE"},
          .mitigation =
              Advice("destination", kHealthyProcess + ", " + kHealthyPrimary + kProvisioning),
          .pings_dst = 1,
      },
      {
          .name = "a replica set with a primary adds nothing",
          .err = SelectionTimeout(TopologyKind::ReplicaSetWithPrimary),
          .ping_ok = true,
          .diagnostics = {"CLUSTER_PINGABLE_BUT_UNRESPONSIVE"},
          .mitigation = Advice("destination", kHealthyProcess + kProvisioning),
          .pings_dst = 1,
      },
      {
          .name = "IP addresses: no DNS lookup, one host answers ICMP",
          .err = ConnectionTimeout(),
          .conn_str = "quarrodb://10.0.0.1:27017,[::1]",
          .answers = {{"::1", true}},
          .diagnostics = {"CLUSTER_DOES_NOT_RESPOND_TO_PING_COMMAND",
                          "CLUSTER_USES_IP_ADDRESSES_INSTEAD_OF_HOSTNAMES",
                          "NETWORK_ADDRESS_RESPONDS_TO_PING"},
          .mitigation = Advice("destination", kHealthyProcess + kProvisioning),
          .pinged = {"10.0.0.1", "::1"},
          .pings_dst = 1,
      },
      {
          .name = "no host resolves: no ICMP ping",
          .err = Both(ConnectionTimeout(), Code133()),
          .diagnostics = {"CLUSTER_DNS_LOOKUP_FAILS", "CLUSTER_DOES_NOT_RESPOND_TO_PING_COMMAND",
                          "CLUSTER_HAS_NO_WRITABLE_PRIMARY"},
          .mitigation = Advice("destination", kHealthyProcess + ", " + kHealthyPrimary +
                                                  kProvisioning + ", " + kDNSCondition),
          .looked_up = {"db1.example.test", "db2.example.test"},
          .pings_dst = 1,
      },
      {
          .name = "source error: one name resolves, no ICMP answer",
          .err = OnSide(ConnectionTimeout(), quarrogo::clienttype::Source),
          .dns = {{"db2.example.test", {"127.0.0.1"}}},
          .diagnostics = {"CLUSTER_DNS_LOOKUP_SUCCEEDS", "CLUSTER_DOES_NOT_RESPOND_TO_PING_COMMAND",
                          "NETWORK_ADDRESS_DOES_NOT_RESPOND_TO_PING"},
          .mitigation = Advice("source", kNetworkCondition),
          .is_src = true,
          .looked_up = {"db1.example.test", "db2.example.test"},
          .pinged = {"db1.example.test", "db2.example.test"},
          .pings_src = 1,
      },
      {
          .name = "destination-labelled error probes the destination",
          .err = OnSide(ConnectionTimeout(), quarrogo::clienttype::Destination),
          .dns = {{"db1.example.test", {"127.0.0.1"}}},
          .answers = {{"db1.example.test", true}},
          .diagnostics = {"CLUSTER_DNS_LOOKUP_SUCCEEDS", "CLUSTER_DOES_NOT_RESPOND_TO_PING_COMMAND",
                          "NETWORK_ADDRESS_RESPONDS_TO_PING"},
          .mitigation = Advice("destination", kHealthyProcess + kProvisioning),
          .looked_up = {"db1.example.test", "db2.example.test"},
          .pinged = {"db1.example.test", "db2.example.test"},
          .pings_dst = 1,
      },
      {
          .name = "a pinger that cannot be made means no answer",
          .err = ConnectionTimeout(),
          .conn_str = "quarrodb://10.0.0.1,10.0.0.2,10.0.0.3",
          .answers = {{"10.0.0.1", true}},
          .unmakeable = {"10.0.0.2"},
          .diagnostics = {"CLUSTER_DOES_NOT_RESPOND_TO_PING_COMMAND",
                          "CLUSTER_USES_IP_ADDRESSES_INSTEAD_OF_HOSTNAMES",
                          "NETWORK_ADDRESS_DOES_NOT_RESPOND_TO_PING"},
          .mitigation = Advice("destination", kNetworkCondition),
          .pinged = {"10.0.0.1", "10.0.0.2"},
          .pings_dst = 1,
          .warnings = {"Could not make a pinger for the given host."},
      },
      {
          .name = "an unparsable connection string stops the probes",
          .err = Both(ConnectionTimeout(), Code133()),
          .conn_str = "db1.example.test:27017",
          .diagnostics = {"CLUSTER_HAS_NO_WRITABLE_PRIMARY"},
          .mitigation = Advice("destination", kHealthyPrimary + kProvisioning),
          .warnings = {"Could not parse connection string after migration failed. This should "
                       "not be possible!"},
      },
  };
  for (const AnalysisCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<LinesWriter>();
    eventlog::Logger logger = eventlog::New(out);
    // Both clients behave alike, so only their call counts show which side the analysis chose.
    auto src = std::make_shared<FakeClient>(c.ping_ok ? nullptr : ping_failure);
    auto dst = std::make_shared<FakeClient>(c.ping_ok ? nullptr : ping_failure);
    auto probes = std::make_shared<FakeProbes>();
    probes->dns = c.dns;
    probes->answers = c.answers;
    probes->unmakeable = c.unmakeable;

    DiagnosticsArgs args;
    // A side without a client leaves its option empty, as in a program that failed before it
    // connected.
    if (c.src_client) args.src = Some(ClientArgs{src, c.conn_str});
    if (c.dst_client) args.dst = Some(ClientArgs{dst, c.conn_str});
    args.probes = probes;
    // The test keeps its own shared pointers to the fakes, so it can read what they recorded after
    // New has returned.
    Analysis a = New(base::Context::Background(), logger, c.err, args);

    EXPECT_EQ(a.Cause().String(), c.cause);
    EXPECT_EQ(a.Diagnostics(), c.diagnostics);
    EXPECT_EQ(a.Mitigation(), c.mitigation);
    EXPECT_EQ(a.IsSrcError(), c.is_src);
    // New leaves the user-error flag absent, which is different from present and false.
    EXPECT_TRUE(a.IsUserError().IsNone());
    EXPECT_EQ(probes->LookedUp(), c.looked_up);
    EXPECT_EQ(probes->Pinged(), c.pinged);
    EXPECT_EQ(src->calls, c.pings_src);
    EXPECT_EQ(dst->calls, c.pings_dst);
    std::vector<std::string> warnings;
    for (const std::string& line : out->Lines()) {
      // Applies to every line written, so output at another level fails the case even when its
      // message would match.
      EXPECT_NE(line.find(R"("level":"warn")"), std::string::npos) << line;
      size_t at = line.find(R"("message":")");
      if (at != std::string::npos) {
        // The searched text is 11 characters long, which puts start on the first character of the
        // message. The message is the last field of the line, so the last quote closes it.
        size_t start = at + 11;
        warnings.push_back(line.substr(start, line.rfind('"') - start));
      }
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

// The table above compares only messages; this test pins the whole line, including the host field
// without its port 27018.
TEST(New, UnmakeablePingerWarningNamesTheHost) {
  auto out = std::make_shared<LinesWriter>();
  auto probes = std::make_shared<FakeProbes>();
  probes->unmakeable = {"10.0.0.9"};
  DiagnosticsArgs args;
  args.dst = Some(
      ClientArgs{std::make_shared<FakeClient>(base::New("down")), "quarrodb://10.0.0.9:27018"});
  args.probes = probes;
  (void)New(base::Context::Background(), eventlog::New(out), ConnectionTimeout(), args);
  ASSERT_EQ(out->Lines().size(), 1u);
  EXPECT_EQ(out->Lines()[0],
            R"({"level":"warn","host":"10.0.0.9","message":"Could not make a pinger for the )"
            R"(given host."})"
            "\n");
  // The recorded settings show that a pinger is asked for a single echo with an interval of one
  // second.
  EXPECT_EQ(probes->Settings().count, 1);
  EXPECT_EQ(probes->Settings().interval, std::chrono::seconds(1));
}

// The DNS lookups run at once under one 60-second limit on the context's clock, whose cause names
// the DNS stage; when it passes, the names count as unresolved.
TEST(New, DNSLookupsShareOneTimeLimit) {
  base::ManualClock clock;
  base::Context ctx = base::WithClock(base::Context::Background(), clock);
  auto probes = std::make_shared<FakeProbes>();
  probes->dns_waits = {"db1.example.test", "db2.example.test"};
  DiagnosticsArgs args;
  args.dst = Some(ClientArgs{std::make_shared<FakeClient>(base::New("down")),
                             "quarrodb://db1.example.test,db2.example.test"});
  args.probes = probes;

  // An Option, because Analysis has no default constructor. The other thread writes it and this
  // one reads it only after join(), so it needs no lock.
  Option<Analysis> result;
  // New blocks until its probes end, so it runs on its own thread while this one moves the clock.
  std::jthread run([&] { result = Some(New(ctx, eventlog::Nop(), ConnectionTimeout(), args)); });
  // Both lookups wait at the same time: a sequential stage would never get the second one going.
  ASSERT_TRUE(probes->WaitForLookups(2));
  // One second short of the limit: no lookup may have ended yet. The next advance brings the total
  // to exactly 60 seconds.
  clock.Advance(std::chrono::seconds(59));
  EXPECT_TRUE(probes->LookupCauses().empty());
  clock.Advance(std::chrono::seconds(1));
  run.join();

  ASSERT_TRUE(result.IsSome());
  EXPECT_EQ(result.MustGet().Diagnostics(),
            (Codes{"CLUSTER_DNS_LOOKUP_FAILS", "CLUSTER_DOES_NOT_RESPOND_TO_PING_COMMAND"}));
  // Two equal entries show that both lookups ended through the same limit and not through separate
  // errors.
  EXPECT_EQ(probes->LookupCauses(),
            (std::vector<std::string>(
                2, "timed out after 1m0s: timed out doing DNS lookup for cluster hosts")));
  // No name resolved, so the ICMP stage must not have started.
  EXPECT_TRUE(probes->Pinged().empty());
}

// Each pinger gives up after 5 seconds on the context's clock.
TEST(New, PingersGiveUpAfterTheirTimeLimit) {
  base::ManualClock clock;
  base::Context ctx = base::WithClock(base::Context::Background(), clock);
  auto probes = std::make_shared<FakeProbes>();
  probes->ping_waits = {"10.0.0.1", "10.0.0.2"};
  DiagnosticsArgs args;
  args.src = Some(
      ClientArgs{std::make_shared<FakeClient>(base::New("down")), "quarrodb://10.0.0.1,10.0.0.2"});
  args.probes = probes;

  Option<Analysis> result;
  std::jthread run([&] {
    result = Some(
        New(ctx, eventlog::Nop(), OnSide(ConnectionTimeout(), quarrogo::clienttype::Source), args));
  });
  // Waits until both pingers have set their limits. Advancing earlier would let a limit start from
  // the later time, and it would then never be reached. IP addresses need no lookup, so no DNS
  // timer is counted.
  ASSERT_TRUE(clock.WaitForTimers(2));
  clock.Advance(std::chrono::seconds(5));
  run.join();

  ASSERT_TRUE(result.IsSome());
  EXPECT_EQ(result.MustGet().Diagnostics(), (Codes{"CLUSTER_DOES_NOT_RESPOND_TO_PING_COMMAND",
                                                   "CLUSTER_USES_IP_ADDRESSES_INSTEAD_OF_HOSTNAMES",
                                                   "NETWORK_ADDRESS_DOES_NOT_RESPOND_TO_PING"}));
  // Silence from every host counts as an unreachable network, and the source label carries through
  // to the advice.
  EXPECT_EQ(result.MustGet().Mitigation(), Advice("source", kNetworkCondition));
}

// Pings already running when a pinger cannot be made are cancelled, not left behind.
TEST(New, UnmakeablePingerCancelsRunningPings) {
  auto probes = std::make_shared<FakeProbes>();
  probes->ping_waits = {"10.0.0.1"};
  probes->unmakeable = {"10.0.0.2"};
  DiagnosticsArgs args;
  args.dst = Some(
      ClientArgs{std::make_shared<FakeClient>(base::New("down")), "quarrodb://10.0.0.1,10.0.0.2"});
  args.probes = probes;
  // The first pinger waits for its context to end. With a limit of one hour, New can return within
  // the 30 seconds checked below only if it cancels that pinger once the second cannot be made.
  args.timings.ping_timeout = std::chrono::hours(1);
  auto start = std::chrono::steady_clock::now();
  Analysis a = New(base::Context::Background(), eventlog::Nop(), ConnectionTimeout(), args);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The codes are sorted by text, which puts the NETWORK_ code behind those that start with
  // CLUSTER_.
  EXPECT_EQ(a.Diagnostics().back(), "NETWORK_ADDRESS_DOES_NOT_RESPOND_TO_PING");
}

// Builds each Analysis directly from given codes, so the choice of advice is checked without
// probes.
TEST(Mitigation, FromDiagnostics) {
  struct Case {
    const char* name;
    Codes diagnostics;
    bool is_src;
    std::string want;
  };
  // Covers combinations that the probe table does not reach. In the fourth case the missing
  // primary is not mentioned, because the network condition replaces it, while the DNS condition
  // is still added after it.
  const Case cases[] = {
      {"none", {}, false, ""},
      {"only codes without advice",
       {"CLUSTER_DNS_LOOKUP_SUCCEEDS", "NETWORK_ADDRESS_RESPONDS_TO_PING"},
       true,
       ""},
      {"DNS alone", {"CLUSTER_DNS_LOOKUP_FAILS"}, true, Advice("source", kDNSCondition)},
      {"network reachability replaces the health conditions",
       {"CLUSTER_DNS_LOOKUP_FAILS", "CLUSTER_HAS_NO_WRITABLE_PRIMARY",
        "NETWORK_ADDRESS_DOES_NOT_RESPOND_TO_PING"},
       false,
       Advice("destination", kNetworkCondition + ", " + kDNSCondition)},
      {"missing analysis", {"missing-analysis"}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cause is the same in every case, since only the codes and the side shape the text.
    Analysis a(ClientSideTimeout(), c.diagnostics, Option<bool>(), c.is_src);
    EXPECT_EQ(a.Mitigation(), c.want);
  }
}

// Checks the field order and that absent parts leave no key behind: empty diagnostics and an
// absent flag are left out, while a flag that is present and false is written.
TEST(Analysis, WritesItsFieldsIntoALogLine) {
  struct Case {
    const char* name;
    Analysis analysis;
    std::string want;
  };
  const Case cases[] = {
      {"missing analysis", MissingAnalysis(),
       R"({"errorCause":"UNCATEGORIZED","errorDiagnostics":["missing-analysis"],)"
       R"("isUserError":false})"},
      {"no diagnostics, no user-error flag", Analysis(Uncategorized(), {}, Option<bool>(), true),
       R"({"errorCause":"UNCATEGORIZED"})"},
      {"diagnostics in order",
       Analysis(ClientSideTimeout(),
                {"CLUSTER_DNS_LOOKUP_FAILS", "CLUSTER_DOES_NOT_RESPOND_TO_PING_COMMAND"},
                Some(true), false),
       R"({"errorCause":"CLIENT_SIDE_TIMEOUT","errorDiagnostics":["CLUSTER_DNS_LOOKUP_FAILS",)"
       R"("CLUSTER_DOES_NOT_RESPOND_TO_PING_COMMAND"],"isUserError":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<LinesWriter>();
    // Log() adds no level field, so the analysis is the first and only key of the line.
    eventlog::New(out).Log().Object("analysis", c.analysis).Send();
    ASSERT_EQ(out->Lines().size(), 1u);
    EXPECT_EQ(out->Lines()[0], R"({"analysis":)" + c.want + "}\n");
  }
}

TEST(MissingAnalysis, Fields) {
  Analysis a = MissingAnalysis();
  EXPECT_EQ(a.Cause().String(), "UNCATEGORIZED");
  EXPECT_EQ(a.Diagnostics(), Codes{"missing-analysis"});
  // Get() returns the value and then whether it is present, so this pair means "present, and
  // false".
  EXPECT_EQ(a.IsUserError().Get(), std::make_pair(false, true));
  EXPECT_FALSE(a.IsSrcError());
}

// The real client: a cluster that answers the ping command is pingable but unresponsive; once it
// is gone, the ping fails and the network checks follow.
TEST(New, PingsThroughTheRealClient) {
  auto cluster = testcluster::Cluster::Start({});
  ASSERT_TRUE(cluster.has_value()) << cluster.error().Message();
  const std::string host = (*cluster)->MemberAddresses()[0];
  // The short selection limit keeps the failing ping quick once the cluster has stopped.
  const std::string uri = "quarrodb://" + host + "/?serverSelectionTimeoutMS=300";
  auto opts = quarro::options::Client();
  opts->ApplyURI(uri);
  auto client = quarro::Client::Connect({opts});
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  // DNS and ICMP stay fake so that the outcome does not depend on the machine's network or its
  // right to send echo requests.
  auto probes = std::make_shared<FakeProbes>();
  probes->dns = {{"127.0.0.1", {"127.0.0.1"}}};
  DiagnosticsArgs args;
  args.dst = Some(NewClientArgs(*client, uri));
  args.probes = probes;

  // The client finds the member before the analysis pings: its first selection waits for the
  // monitor's handshake, which can take longer than the 300 ms bound on a loaded machine.
  base::Error warm;
  // Each try can spend up to 300 ms on server selection, so fifty tries leave roughly 15 seconds
  // for the member to be found.
  for (int i = 0; i < 50; ++i) {
    warm = (*client)->Ping(base::Context::Background());
    if (!warm) break;
  }
  ASSERT_FALSE(warm) << warm.Message();

  // New takes its arguments by value, so the same args serve again after the cluster has stopped.
  Analysis live = New(base::Context::Background(), eventlog::Nop(), ConnectionTimeout(), args);
  EXPECT_EQ(live.Diagnostics(), (Codes{"CLUSTER_PINGABLE_BUT_UNRESPONSIVE"}));

  (*cluster)->Stop();
  Analysis gone = New(base::Context::Background(), eventlog::Nop(), ConnectionTimeout(), args);
  // The member address is numeric, so there is no DNS code. The fake probes have no ICMP answer
  // for it, which gives the last code although the host is local.
  EXPECT_EQ(gone.Diagnostics(), (Codes{"CLUSTER_DOES_NOT_RESPOND_TO_PING_COMMAND",
                                       "CLUSTER_USES_IP_ADDRESSES_INSTEAD_OF_HOSTNAMES",
                                       "NETWORK_ADDRESS_DOES_NOT_RESPOND_TO_PING"}));
  (void)(*client)->Disconnect(base::Context::Background());
}

}  // namespace analysis_test
}  // namespace erroranalysis
