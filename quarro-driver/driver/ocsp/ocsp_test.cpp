/*
 * Exercises ocsp::Verify end to end with certificates and responses made on the spot. The fixture
 * holds one CA and one cache, builds a leaf and a staple, packs them into a ConnectionState and
 * passes it to Verify; Describe reduces the error to text plus whether it is wrapped. Where
 * responders matter they start first, because their URLs go into the leaf, and the leaf is needed
 * to make the response they answer with. Time comes from the wall clock or from a ManualClock in
 * the context, and response dates have to be taken from the same source.
 */
#include "quarro-driver/driver/ocsp/ocsp.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/manual_clock.h"
#include "base/thread_annotations.h"
#include "testsupport/x509_for_test.h"

namespace quarro::ocsp {
namespace ocsp_test {

using testsupport::CertAndKey;
using testsupport::MakeCertificate;
using testsupport::MakeOcspResponse;
using testsupport::OcspAnswer;

// A status responder on loopback answering every POST with a fixed status and body, after an
// optional wait that ends when the responder is destroyed.
class Responder {
 public:
  // The port is bound on the calling thread, so URL() is usable as soon as the constructor
  // returns; accepting runs on thread_. The loop holds the constructor back until the server is
  // running, so neither a request nor stop() can come before it.
  Responder() {
    server_.Post("/", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the wait, so a request the client later gives up on still shows in hits().
      ++hits_;
      base::MutexLock lock(mu_);
      // The wait releases mu_, so Answer and the destructor can take it meanwhile. A delay of 0
      // returns at once. Status and body are read after the wait, so they are the ones set by
      // then.
      cv_.wait_for(lock, delay_, [&]() REQUIRES(mu_) { return stopping_; });
      res.status = status_;
      res.set_content(body_, "application/ocsp-response");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The order matters: stopping_ is set under mu_ and the waiting handlers are woken before the
  // server is stopped and its thread joined. Without the wake-up, a handler with a 30 second delay
  // would hold up the end of its test for that long.
  ~Responder() {
    {
      base::MutexLock lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  // Separate from construction because a response can only be made once the certificate naming
  // this responder's URL exists. May be called again between requests to change the answer.
  void Answer(int status, std::string body, std::chrono::milliseconds delay = {}) {
    base::MutexLock lock(mu_);
    status_ = status;
    body_ = std::move(body);
    delay_ = delay;
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int hits() const { return hits_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  base::Mutex mu_;
  // The _any variant is needed because the wait is on a base::MutexLock, not a
  // std::unique_lock<std::mutex>.
  std::condition_variable_any cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  int status_ GUARDED_BY(mu_) = 404;
  std::string body_ GUARDED_BY(mu_);
  std::chrono::milliseconds delay_ GUARDED_BY(mu_){0};
  // Atomic because server threads add to it while the test thread reads it without mu_.
  std::atomic<int> hits_{0};
};

// The text of err, and whether it is the wrapping ocsp::Error.
std::pair<std::string, bool> Describe(const base::Error& err) {
  // A null error is success and gives an empty text, so comparing the text with "" checks for
  // success.
  if (!err) return {"", false};
  return {err.Message(), base::As<Error>(err) != nullptr};
}

// GoogleTest builds a new fixture for each test, so a test starts with its own CA and an empty
// cache.
class VerifyTest : public ::testing::Test {
 protected:
  VerifyTest() : ca_(MakeCertificate("test-ca", nullptr, 1)) {}

  // A server certificate issued by the CA with the given extensions.
  CertAndKey Leaf(const testsupport::Extensions& ext = {}) {
    return MakeCertificate("localhost", &ca_, 3, ext);
  }
  // Chain order is leaf, then issuer, as Verify expects. With the default empty staple the
  // connection counts as having none.
  ConnectionState State(const CertAndKey& leaf, std::string staple = "") {
    return ConnectionState{
        .VerifiedChains = {{ShareCertificate(leaf.cert.get()), ShareCertificate(ca_.cert.get())}},
        .OCSPResponse = std::move(staple)};
  }
  // The context carries no clock of its own, so tests using this date their responses from
  // std::time.
  base::Error Run(const ConnectionState& state, bool disable_endpoints = false) {
    return Verify(
        base::Context(), state,
        {.Cache = cache_, .DisableEndpointChecking = disable_endpoints, .HTTPClient = nullptr});
  }
  std::string Staple(const CertAndKey& leaf, OcspAnswer answer = {}) {
    return MakeOcspResponse(leaf, ca_, answer);
  }

  CertAndKey ca_;
  std::shared_ptr<ConcurrentCache> cache_ = NewCache();
};

// Each refusal here is wrapped in ocsp::Error, unlike the staple errors in the next test.
TEST_F(VerifyTest, RefusesWhatItCannotCheck) {
  CertAndKey leaf = Leaf();
  // This CA did not sign the leaf, so a chain presenting it as the issuer has to fail the
  // signature check.
  CertAndKey stranger = MakeCertificate("other-ca", nullptr, 9);
  ConnectionState foreign{.VerifiedChains = {{ShareCertificate(leaf.cert.get()),
                                              ShareCertificate(stranger.cert.get())}},
                          .OCSPResponse = {}};
  EXPECT_EQ(
      Describe(Verify(base::Context(), State(leaf),
                      {.Cache = nullptr, .DisableEndpointChecking = false, .HTTPClient = nullptr})),
      std::make_pair(std::string("OCSP verification failed: no OCSP cache provided"), true));
  EXPECT_EQ(Describe(Run(ConnectionState{})),
            std::make_pair(std::string("OCSP verification failed: no verified certificate chains "
                                       "reported after TLS handshake"),
                           true));
  EXPECT_EQ(
      Describe(Run(ConnectionState{.VerifiedChains = {{}}, .OCSPResponse = {}})),
      std::make_pair(
          std::string("OCSP verification failed: verified chain contained no certificates"), true));
  // Only the beginning is compared; what follows is the text of the underlying cause.
  auto [text, wrapped] = Describe(Run(foreign));
  EXPECT_TRUE(
      text.starts_with("OCSP verification failed: error checking if server certificate "
                       "is signed by the issuer in the verified chain: "))
      << text;
  EXPECT_TRUE(wrapped);
}

// Of the failures in the table only the revoked one is wrapped in ocsp::Error; staples that cannot
// be parsed or validated come back with their own text.
TEST_F(VerifyTest, DecidesOnTheStaple) {
  CertAndKey leaf = Leaf();
  // Both delegates are issued by the CA and differ in the extended key usage. The one without it
  // still passes parsing and is refused in validation.
  CertAndKey delegate_without = MakeCertificate("delegate", &ca_, 7);
  CertAndKey delegate_with =
      MakeCertificate("delegate", &ca_, 8, {{"extendedKeyUsage", "OCSPSigning"}});
  CertAndKey stranger = MakeCertificate("other-ca", nullptr, 9);
  const time_t now = std::time(nullptr);
  // The two stranger rows differ in whether the signer's certificate travels in the response, and
  // the expected texts differ with it: "bad signature" without it, "bad OCSP signature" with it.
  struct Case {
    const char* name;
    std::string staple;
    std::string error_prefix;  // empty: success
    bool wrapped = false;
  } cases[] = {
      {"good", Staple(leaf), ""},
      {"unknown", Staple(leaf, {.status = V_OCSP_CERTSTATUS_UNKNOWN}), ""},
      {"revoked", Staple(leaf, {.status = V_OCSP_CERTSTATUS_REVOKED}),
       "OCSP verification failed: certificate is revoked", true},
      {"delegate with the signing usage",
       Staple(leaf, {.signer = &delegate_with, .embed_signer = true}), ""},
      {"issuer key embedded", Staple(leaf, {.signer = &ca_, .embed_signer = true}), ""},
      {"garbage", "not a response", "error parsing stapled response: ocsp: malformed response"},
      {"signed by a stranger", Staple(leaf, {.signer = &stranger}),
       "error parsing stapled response: bad signature"},
      {"embedded stranger", Staple(leaf, {.signer = &stranger, .embed_signer = true}),
       "error parsing stapled response: bad OCSP signature"},
      {"other serial", Staple(leaf, {.serial_override = 99}),
       "error parsing stapled response: ocsp: no response matching the supplied certificate"},
      {"thisUpdate a second ahead", Staple(leaf, {.this_update = now + 2}),
       "error validating stapled response: reported thisUpdate time "},
      {"nextUpdate passed", Staple(leaf, {.this_update = now - 60, .next_update = now - 1}),
       "error validating stapled response: reported nextUpdate time "},
      {"delegate without the signing usage",
       Staple(leaf, {.signer = &delegate_without, .embed_signer = true}),
       "error validating stapled response: delegate responder certificate is missing the OCSP "
       "signing extended key usage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cache per case: the revoked entry of an earlier row could otherwise outweigh a good
    // staple in a later one.
    cache_ = NewCache();
    auto [text, wrapped] = Describe(Run(State(leaf, c.staple), /*disable_endpoints=*/true));
    if (c.error_prefix.empty()) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_TRUE(text.starts_with(c.error_prefix)) << text;
      EXPECT_EQ(wrapped, c.wrapped);
    }
  }
}

TEST_F(VerifyTest, TimesInTheTextsUseTheDefaultForm) {
  CertAndKey leaf = Leaf();
  // 1,700,000,000 seconds is 22:13:20 UTC on 2023-11-14. The staple's thisUpdate is 60 seconds
  // later, 22:14:20, so it lies in the future of this clock, and both times appear in the text.
  base::ManualClock clock(base::Time::Unix(1'700'000'000, 0));
  base::Context ctx = base::WithClock(base::Context(), clock);
  std::string staple = Staple(leaf, {.this_update = 1'700'000'060, .next_update = std::nullopt});
  base::Error err =
      Verify(ctx, State(leaf, staple),
             {.Cache = cache_, .DisableEndpointChecking = true, .HTTPClient = nullptr});
  EXPECT_EQ(Describe(err).first,
            "error validating stapled response: reported thisUpdate time 2023-11-14 22:14:20 +0000 "
            "UTC is after current time 2023-11-14 22:13:20 +0000 UTC");
}

TEST_F(VerifyTest, MustStapleIsTheFirstTlsFeatureListingStatusRequest) {
  struct Case {
    const char* name;
    testsupport::Extensions ext;
    bool must_staple;
  } cases[] = {
      {"status_request", {{"tlsfeature", "status_request"}}, true},
      {"status_request and v2", {{"tlsfeature", "status_request,status_request_v2"}}, true},
      {"only v2", {{"tlsfeature", "status_request_v2"}}, false},
      {"no feature", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertAndKey leaf = Leaf(c.ext);
    // With no staple and responders switched off, nothing can report a status, so the must-staple
    // rule alone makes the difference between the rows.
    auto [text, wrapped] = Describe(Run(State(leaf), /*disable_endpoints=*/true));
    if (c.must_staple) {
      EXPECT_EQ(text,
                "server provided a certificate with the Must-Staple extension but did not "
                "provide a stapled OCSP response");
      EXPECT_FALSE(wrapped);
    } else {
      EXPECT_EQ(text, "");
    }
    EXPECT_FALSE(Run(State(leaf, Staple(leaf)), true)) << "with a staple";
  }
}

// The single certificate serves as leaf and issuer, so the response is signed with its own key. A
// revoked status is used because a check that was skipped would pass and go unnoticed.
TEST_F(VerifyTest, AChainOfOneIsItsOwnIssuer) {
  CertAndKey self = MakeCertificate("localhost", nullptr, 5);
  ConnectionState state{
      .VerifiedChains = {{ShareCertificate(self.cert.get())}},
      .OCSPResponse = MakeOcspResponse(self, self, {.status = V_OCSP_CERTSTATUS_REVOKED})};
  EXPECT_EQ(Describe(Run(state)).first, "OCSP verification failed: certificate is revoked");
}

TEST_F(VerifyTest, TheCacheDecidesBetweenStaplesAndLaterConnections) {
  CertAndKey leaf = Leaf();
  const time_t now = std::time(nullptr);
  // An unknown staple with nothing cached passes and leaves nothing behind.
  EXPECT_FALSE(Run(State(leaf, Staple(leaf, {.status = V_OCSP_CERTSTATUS_UNKNOWN})), true));
  // No staple and no responders: from here on, such a call shows what the cache holds.
  EXPECT_FALSE(Run(State(leaf), true));
  // A revoked staple is cached and fails later connections without a staple.
  EXPECT_TRUE(Run(
      State(leaf, Staple(leaf, {.status = V_OCSP_CERTSTATUS_REVOKED, .next_update = now + 600})),
      true));
  EXPECT_TRUE(Run(State(leaf), true));
  // Neither an unknown staple nor a good one that is less fresh displaces it.
  EXPECT_TRUE(Run(
      State(leaf, Staple(leaf, {.status = V_OCSP_CERTSTATUS_UNKNOWN, .next_update = now + 900})),
      true));
  // The good staple runs to now + 300, the cached revoked answer to now + 600, so the cached one
  // stays and decides even this connection.
  EXPECT_TRUE(Run(State(leaf, Staple(leaf, {.next_update = now + 300})), true));
  // A staple without nextUpdate decides alone and clears the entry.
  EXPECT_FALSE(Run(State(leaf, Staple(leaf, {.next_update = std::nullopt})), true));
  // Passes only because the entry is gone; the revoked one would still be current.
  EXPECT_FALSE(Run(State(leaf), true));
}

TEST_F(VerifyTest, AsksTheRespondersWhenNothingElseDecides) {
  Responder missing, garbage, unknown, good;
  missing.Answer(404, "");
  garbage.Answer(200, "garbage");
  std::string aia = "OCSP;URI:" + missing.URL() + ",OCSP;URI:" + garbage.URL() +
                    ",OCSP;URI:" + unknown.URL() + ",OCSP;URI:" + good.URL();
  CertAndKey leaf = Leaf({{"authorityInfoAccess", aia}});
  unknown.Answer(200, Staple(leaf, {.status = V_OCSP_CERTSTATUS_UNKNOWN}));
  // The 300 ms delay lets the 404, the garbage and the unknown answer come in first.
  good.Answer(200, Staple(leaf, {.status = V_OCSP_CERTSTATUS_REVOKED}),
              std::chrono::milliseconds(300));
  // The quick unknown answer does not win over the later definite one.
  EXPECT_EQ(Describe(Run(State(leaf))).first, "OCSP verification failed: certificate is revoked");
  EXPECT_EQ(good.hits(), 1);
  EXPECT_EQ(missing.hits(), 1);
  // The answer is cached: the next connection asks nobody.
  EXPECT_TRUE(Run(State(leaf)));
  EXPECT_EQ(good.hits(), 1);
}

// An answer that is invalid from a responder is dropped, whereas the same response as a staple
// would fail the connection.
TEST_F(VerifyTest, FailingRespondersLetTheConnectionThrough) {
  Responder missing, garbage, stale;
  missing.Answer(404, "");
  garbage.Answer(200, "garbage");
  std::string aia = "OCSP;URI:" + missing.URL() + ",OCSP;URI:" + garbage.URL() +
                    ",OCSP;URI:" + stale.URL() + ",OCSP;URI:http://127.0.0.1:1/" +
                    ",OCSP;URI:file:///etc/passwd";
  CertAndKey leaf = Leaf({{"authorityInfoAccess", aia}});
  // Says revoked, but its thisUpdate is 5 seconds ahead, so it must not count. The hit count below
  // shows that it was fetched and then ignored.
  stale.Answer(200, Staple(leaf, {.status = V_OCSP_CERTSTATUS_REVOKED,
                                  .this_update = std::time(nullptr) + 5}));
  EXPECT_FALSE(Run(State(leaf)));
  EXPECT_EQ(stale.hits(), 1);
  // Switched off: nobody is asked.
  EXPECT_FALSE(Run(State(leaf), /*disable_endpoints=*/true));
  EXPECT_EQ(stale.hits(), 1);
}

TEST_F(VerifyTest, RespondersShareFiveSeconds) {
  Responder slow;
  CertAndKey leaf = Leaf({{"authorityInfoAccess", "OCSP;URI:" + slow.URL()}});
  slow.Answer(200, Staple(leaf, {.status = V_OCSP_CERTSTATUS_REVOKED}), std::chrono::seconds(30));
  base::ManualClock clock(base::Time::Now());
  base::Context ctx = base::WithClock(base::Context(), clock);
  // Declared after the clock, so it is joined before the clock is destroyed.
  std::jthread advance([&] {
    // Advancing before Verify has set its timer would move the clock too early, and the full five
    // seconds would then still lie ahead.
    clock.WaitForTimers(1);
    clock.Advance(std::chrono::milliseconds(4999));
    // A pause in real time, during which the request can reach the responder; the last millisecond
    // then completes 4999 + 1 = 5000 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    clock.Advance(std::chrono::milliseconds(1));
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Verify(ctx, State(leaf),
                      {.Cache = cache_, .DisableEndpointChecking = false, .HTTPClient = nullptr}));
  // Measured on the real clock: the limit must follow the context's clock, not the responder's 30
  // second wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(slow.hits(), 1);
}

TEST_F(VerifyTest, AnExpiredEntryIsAskedForAgain) {
  Responder good;
  CertAndKey leaf = Leaf({{"authorityInfoAccess", "OCSP;URI:" + good.URL()}});
  base::ManualClock clock(base::Time::Now());
  base::Context ctx = base::WithClock(base::Context(), clock);
  // The cache needs the same clock as the context, or its entries would not expire when the test
  // advances time.
  cache_ = NewCache(clock);
  const time_t now = clock.Now().Unix();
  good.Answer(200, Staple(leaf, {.this_update = now - 10, .next_update = now + 60}));
  VerifyOptions options{.Cache = cache_, .DisableEndpointChecking = false, .HTTPClient = nullptr};
  EXPECT_FALSE(Verify(ctx, State(leaf), options));
  // Answered from the cache, so the count below stays at 1.
  EXPECT_FALSE(Verify(ctx, State(leaf), options));
  EXPECT_EQ(good.hits(), 1);
  clock.Advance(std::chrono::seconds(60));  // exactly at nextUpdate
  good.Answer(200, Staple(leaf, {.status = V_OCSP_CERTSTATUS_REVOKED,
                                 .this_update = now,
                                 .next_update = now + 600}));
  // The new answer is revoked, so a stale good entry still in use would show up as success here.
  EXPECT_TRUE(Verify(ctx, State(leaf), options));
  EXPECT_EQ(good.hits(), 2);
}

}  // namespace ocsp_test
}  // namespace quarro::ocsp
