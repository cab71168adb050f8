/*
 * Checks which of two competing certificate statuses the cache keeps, when an entry expires and
 * what tells one certificate from another. Each test uses a ManualClock, so time moves only when
 * the test moves it. Entries go in through Update and are read back through Get, which erases an
 * expired entry, so a read can change what later reads find.
 */
#include "quarro-driver/driver/ocsp/cache.h"

#include <gtest/gtest.h>

#include "base/manual_clock.h"

namespace quarro::ocsp {
namespace cache_test {

using std::chrono::seconds;

const Request kRequest{
    .HashAlgorithm = 64, .IssuerNameHash = "n", .IssuerKeyHash = "k", .SerialNumber = "3"};

TEST(ConcurrentCache, UpdateKeepsTheFreshestDefiniteAnswer) {
  base::ManualClock clock;
  const base::Time now = clock.Now();
  const base::Time later = now.Add(seconds(60));
  const base::Time latest = now.Add(seconds(120));
  struct Case {
    const char* name;
    std::optional<ResponseDetails> cached;
    ResponseDetails offered;
    ResponseDetails returned;
    std::optional<ResponseDetails> kept;
  } cases[] = {
      {"first answer is stored", std::nullopt, {kGood, later}, {kGood, later}, {{kGood, later}}},
      {"unknown is never stored", std::nullopt, {kUnknown, later}, {kUnknown, later}, std::nullopt},
      {"no nextUpdate is never stored", std::nullopt, {kGood, {}}, {kGood, {}}, std::nullopt},
      {"unknown leaves the definite answer",
       {{kRevoked, later}},
       {kUnknown, latest},
       {kRevoked, later},
       {{kRevoked, later}}},
      {"no nextUpdate removes the entry and decides",
       {{kRevoked, later}},
       {kGood, {}},
       {kGood, {}},
       std::nullopt},
      {"fresher answer replaces",
       {{kRevoked, later}},
       {kGood, latest},
       {kGood, latest},
       {{kGood, latest}}},
      {"equally fresh answer does not",
       {{kRevoked, later}},
       {kGood, later},
       {kRevoked, later},
       {{kRevoked, later}}},
      {"older answer does not",
       {{kRevoked, latest}},
       {kGood, later},
       {kRevoked, latest},
       {{kRevoked, latest}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cache for each case keeps one case's entry from deciding the next.
    ConcurrentCache cache(clock);
    // Seeding goes through Update on an empty cache, which stores these seeds as they are because
    // each has a definite status and a nextUpdate.
    if (c.cached) (void)cache.Update(kRequest, *c.cached);
    ResponseDetails got = cache.Update(kRequest, c.offered);
    EXPECT_EQ(got.Status, c.returned.Status);
    EXPECT_EQ(got.NextUpdate, c.returned.NextUpdate);
    // The clock has not moved, so an absent entry here was refused or removed by Update and did
    // not expire.
    std::optional<ResponseDetails> kept = cache.Get(kRequest);
    ASSERT_EQ(kept.has_value(), c.kept.has_value());
    if (kept) {
      EXPECT_EQ(kept->Status, c.kept->Status);
      EXPECT_EQ(kept->NextUpdate, c.kept->NextUpdate);
    }
  }
}

TEST(ConcurrentCache, AnEntryExpiresAtItsNextUpdate) {
  base::ManualClock clock;
  ConcurrentCache cache(clock);
  (void)cache.Update(kRequest, {kGood, clock.Now().Add(seconds(10))});
  clock.Advance(seconds(9));
  EXPECT_TRUE(cache.Get(kRequest).has_value());
  // Now 9 + 1 = 10 seconds have passed, exactly the nextUpdate, and Get requires the time to be
  // strictly before it.
  clock.Advance(seconds(1));
  EXPECT_FALSE(cache.Get(kRequest).has_value());
  // Deleted, not merely hidden: setting the clock back finds nothing either.
  clock.Set(clock.Now().Add(-seconds(5)));
  EXPECT_FALSE(cache.Get(kRequest).has_value());
}

TEST(ConcurrentCache, KeysTellCertificatesApart) {
  base::ManualClock clock;
  ConcurrentCache cache(clock);
  (void)cache.Update(kRequest, {kRevoked, clock.Now().Add(seconds(10))});
  Request other_serial = kRequest;
  other_serial.SerialNumber = "4";
  // A missing serial gets the key text "<nil>", which no decimal serial can equal.
  Request no_serial = kRequest;
  no_serial.SerialNumber.reset();
  Request other_issuer = kRequest;
  other_issuer.IssuerKeyHash = "x";
  for (const Request& r : {other_serial, no_serial, other_issuer}) {
    EXPECT_FALSE(cache.Get(r).has_value());
  }
  // The lookups that missed left the original entry in place.
  EXPECT_TRUE(cache.Get(kRequest).has_value());
}

}  // namespace cache_test
}  // namespace quarro::ocsp
