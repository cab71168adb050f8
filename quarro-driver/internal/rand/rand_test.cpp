/*
 * Checks the generators against fixed outputs, and Rand against a scripted source that makes both
 * the result and the number of draws predictable. The draw counts matter as much as the values: a
 * call that drew one value more or less would shift everything a seed produces after it. Locked
 * sources are compared with a plain PCGSource of the same seed, first on one thread and then with
 * eight threads sharing one Rand. The last test covers the bounds that end the process.
 */
#include "quarro-driver/internal/rand/rand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/panic_for_test.h"

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

namespace quarro::rand {
namespace rand_test {

// A source that hands out scripted values (then zeros) and counts the values drawn.
class ScriptedSource final : public Source {
 public:
  // drawn stays owned by the test, because the source itself disappears into the Rand; it has to
  // outlive that Rand.
  explicit ScriptedSource(std::vector<uint64_t> values, int* drawn)
      : values_(values.begin(), values.end()), drawn_(drawn) {}
  // Seeding leaves the script as it is.
  void Seed(uint64_t) override {}
  // The count goes up before the script is checked, so draws past its end are counted too. The
  // zeros handed out there lie below every ceiling in Uint64n, so its redraw loop ends on them.
  uint64_t Uint64() override {
    ++*drawn_;
    if (values_.empty()) return 0;
    const uint64_t v = values_.front();
    values_.pop_front();
    return v;
  }

 private:
  std::deque<uint64_t> values_;
  int* drawn_;
};

TEST(PCGSource, SeedsBothHalvesAndAdvancesBeforeEachOutput) {
  PCGSource src;
  src.Seed(1);
  // Read before the first draw, since Uint64 advances the state.
  EXPECT_EQ(src.low(), 1u);
  EXPECT_EQ(src.high(), 1u);
  // The first values for seed 1: state = state * multiplier + increment, then XSL RR.
  EXPECT_EQ(src.Uint64(), 0x34e936394905d167u);
  EXPECT_EQ(src.Uint64(), 0x817c0ef62fe4c731u);
  EXPECT_EQ(src.Uint64(), 0x937987e6e24f5a40u);
  // The state left by the third draw is the one its output was read from. high XOR low is
  // 0x7e6e24f5a4093798 and high >> 58 is 20, so the lowest five hex digits, 93798, rotate to the
  // front and give 0x937987e6e24f5a40.
  EXPECT_EQ(src.high(), 0x5276866bc5ac6296u);
  EXPECT_EQ(src.low(), 0x2c18a29e61a5550eu);

  // The same seed, the same sequence, locked or not.
  PCGSource a;
  LockedSource b;
  a.Seed(0xfeedface);
  b.Seed(0xfeedface);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(a.Uint64(), b.Uint64()) << i;
}

TEST(PCGSource, BinaryFormIsHighThenLowBigEndian) {
  PCGSource src;
  src.Seed(0x0102030405060708);
  // Seed makes both halves equal, so without this draw a form with the halves swapped would look
  // the same.
  src.Uint64();
  const std::array<uint8_t, 16> state = src.MarshalBinary();
  EXPECT_EQ(state[0], static_cast<uint8_t>(src.high() >> 56));
  EXPECT_EQ(state[7], static_cast<uint8_t>(src.high()));
  EXPECT_EQ(state[8], static_cast<uint8_t>(src.low() >> 56));
  EXPECT_EQ(state[15], static_cast<uint8_t>(src.low()));

  PCGSource copy;
  ASSERT_EQ(copy.UnmarshalBinary(state), nullptr);
  // Both sources step once here, so equal outputs show that the copy carries on the sequence from
  // the saved point.
  EXPECT_EQ(copy.Uint64(), src.Uint64());

  const base::Error err = copy.UnmarshalBinary(std::span(state).first(15));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(), "PCGSource: invalid state length 15");
}

// Each case scripts the source, makes one call and checks both its result and its draws. In the
// Float64 case the bits from 53 up are noise that the mask removes: 2^52 / 2^53 is 0.5, and times
// 4 that is 2.
TEST(Rand, HowManyValuesEachCallDraws) {
  constexpr uint64_t kMax = ~uint64_t{0};
  const struct {
    const char* name;
    std::vector<uint64_t> script;
    std::function<uint64_t(Rand&)> call;
    uint64_t want;
    int want_drawn;
  } cases[] = {
      {"Intn(1) is 0 and still draws", {12345}, [](Rand& r) { return r.Intn(1); }, 0, 1},
      {"Uint64n(8) masks the low 3 bits", {0xfff3}, [](Rand& r) { return r.Uint64n(8); }, 3, 1},
      {"Uint64n(10) of a small value", {1234}, [](Rand& r) { return r.Uint64n(10); }, 4, 1},
      // 2^64 - 1 is a multiple of 3, so the largest value is the one drawn again.
      {"Uint64n(3) rejects the top of the range",
       {kMax, 7},
       [](Rand& r) { return r.Uint64n(3); },
       1,
       2},
      {"Uint64n(3) keeps a value just below it",
       {kMax - 1},
       [](Rand& r) { return r.Uint64n(3); },
       (kMax - 1) % 3,
       1},
      {"Int63n", {1000}, [](Rand& r) { return static_cast<uint64_t>(r.Int63n(7)); }, 1000 % 7, 1},
      {"Int31n", {1000}, [](Rand& r) { return static_cast<uint64_t>(r.Int31n(7)); }, 1000 % 7, 1},
      {"Int63 takes the top 63 bits",
       {kMax},
       [](Rand& r) { return static_cast<uint64_t>(r.Int63()); },
       kMax >> 1,
       1},
      {"Uint32 takes the top 32 bits",
       {0x1234567800000000},
       [](Rand& r) { return static_cast<uint64_t>(r.Uint32()); },
       0x12345678,
       1},
      {"Float64 from 53 bits",
       {(uint64_t{1} << 52) | (uint64_t{0xabc} << 53)},
       [](Rand& r) { return static_cast<uint64_t>(r.Float64() * 4); },
       2,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int drawn = 0;
    // A new Rand per case, so that no script values carry over into the next one.
    Rand r(std::make_unique<ScriptedSource>(c.script, &drawn));
    EXPECT_EQ(c.call(r), c.want);
    EXPECT_EQ(drawn, c.want_drawn);
  }
}

TEST(Rand, ShuffleDrawsOneValuePerPositionFromTheTop) {
  for (int64_t n : {0, 1}) {
    int drawn = 0;
    Rand r(std::make_unique<ScriptedSource>(std::vector<uint64_t>{}, &drawn));
    bool swapped = false;
    r.Shuffle(n, [&](int64_t, int64_t) { swapped = true; });
    EXPECT_FALSE(swapped) << n;
    EXPECT_EQ(drawn, 0) << n;
  }

  int drawn = 0;
  // j = value mod (i + 1) for i = 4, 3, 2, 1 (5 and 3 are not powers of two, 4 and 2 are).
  Rand r(std::make_unique<ScriptedSource>(std::vector<uint64_t>{7, 6, 5, 8}, &drawn));
  std::vector<std::pair<int64_t, int64_t>> swaps;
  // The results are 7 mod 5 = 2, 6 & 3 = 2, 5 mod 3 = 2 and 8 & 1 = 0. The pair {2, 2} shows that
  // swap is also called when an element stays where it is.
  r.Shuffle(5, [&](int64_t i, int64_t j) { swaps.emplace_back(i, j); });
  EXPECT_EQ(drawn, 4);
  EXPECT_EQ(swaps, (std::vector<std::pair<int64_t, int64_t>>{{4, 2}, {3, 2}, {2, 2}, {1, 0}}));

  Rand seeded(std::make_unique<PCGSource>());
  seeded.Seed(9);
  std::vector<int64_t> perm = seeded.Perm(50);
  // Sorting a permutation of 0 to 49 gives back the identity, so a lost or repeated number shows
  // up as a mismatch.
  std::sort(perm.begin(), perm.end());
  for (int64_t i = 0; i < 50; ++i) EXPECT_EQ(perm[static_cast<size_t>(i)], i);
}

TEST(Rand, ReadKeepsLeftoverBytesAcrossCalls) {
  int drawn = 0;
  Rand r(std::make_unique<ScriptedSource>(
      std::vector<uint64_t>{0x0807060504030201, 0x100f0e0d0c0b0a09}, &drawn));
  std::vector<uint8_t> three(3), six(6);
  EXPECT_EQ(r.Read(three), 3u);
  EXPECT_EQ(three, (std::vector<uint8_t>{0x01, 0x02, 0x03}));
  // Five bytes of the first value remain, so the sixth byte, 0x09, takes the second draw and
  // leaves seven bytes unread.
  EXPECT_EQ(r.Read(six), 6u);
  EXPECT_EQ(six, (std::vector<uint8_t>{0x04, 0x05, 0x06, 0x07, 0x08, 0x09}));
  EXPECT_EQ(drawn, 2);

  // Over a locked source: the same bytes as the values of a plain source with the same seed, and
  // Seed forgets what was left over.
  Rand locked(std::make_unique<LockedSource>());
  locked.Seed(42);
  PCGSource plain;
  plain.Seed(42);
  const uint64_t first = plain.Uint64();
  EXPECT_EQ(locked.Read(three), 3u);
  EXPECT_EQ(three[0], static_cast<uint8_t>(first));
  EXPECT_EQ(three[2], static_cast<uint8_t>(first >> 16));
  // Five bytes of the first value are unread at this point. Had Seed kept them, the next byte read
  // would be the value's fourth instead of its lowest.
  locked.Seed(42);
  std::vector<uint8_t> one(1);
  locked.Read(one);
  EXPECT_EQ(one[0], static_cast<uint8_t>(first));
}

// The threads' interleaving is unpredictable, so the test compares sorted collections and the
// final position in the sequence, not the order of values.
TEST(Rand, ManyThreadsShareOneLockedSourceWithoutLosingAValue) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  Rand shared(std::make_unique<LockedSource>());
  shared.Seed(7);
  // Every call below draws exactly one value: Uint64, Uint64n of a power of two, and Read of 8
  // bytes (which never leaves bytes over).
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it. Each thread appends only to its own list, so the
    // lists need no lock, and they are read only after the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 3 == 0) {
          got[t].push_back(shared.Uint64());
        } else if (i % 3 == 1) {
          std::array<uint8_t, 8> b{};
          shared.Read(b);
          uint64_t v = 0;
          // Read hands out the lowest byte first, so rebuilding the value starts from the last
          // byte.
          for (int k = 7; k >= 0; --k) v = (v << 8) | b[static_cast<size_t>(k)];
          got[t].push_back(v);
        } else {
          (void)shared.Uint64n(uint64_t{1} << 40);
          got[t].push_back(0);  // the value drawn is not seen whole; only counted
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();

  PCGSource plain;
  plain.Seed(7);
  std::vector<uint64_t> expected;
  for (int i = 0; i < kThreads * kEach; ++i) expected.push_back(plain.Uint64());
  std::sort(expected.begin(), expected.end());
  // Every whole value seen comes from the seed's sequence, and none was handed out twice.
  std::vector<uint64_t> seen;
  for (const auto& list : got) {
    for (uint64_t v : list) {
      // Zero is the placeholder for the masked draws, which cannot be matched against the
      // sequence.
      if (v != 0) seen.push_back(v);
    }
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  // std::includes needs both ranges sorted.
  EXPECT_TRUE(std::includes(expected.begin(), expected.end(), seen.begin(), seen.end()));
  size_t whole_per_thread = 0;
  for (int i = 0; i < kEach; ++i) whole_per_thread += i % 3 != 2 ? 1 : 0;
  // Of 2000 rounds, 667 are Uint64, 667 are Read and 666 are masked, so each thread sees 1334
  // whole values and all eight see 10672.
  EXPECT_EQ(seen.size(), kThreads * whole_per_thread);
  // And together the threads drew exactly kThreads * kEach values.
  EXPECT_EQ(shared.Uint64(), plain.Uint64());
}

TEST(RandFatal, BoundsThatAreNotPositiveEndTheProcess) {
  Rand r(std::make_unique<PCGSource>());
  EXPECT_THAT(base::PanicMessageForTest([&] { r.Uint64n(0); }),
              testing::Optional(testing::HasSubstr("invalid argument to Uint64n")));
  EXPECT_THAT(base::PanicMessageForTest([&] { r.Intn(0); }),
              testing::Optional(testing::HasSubstr("invalid argument to Intn")));
  // The sign has to be checked before the conversion to unsigned: -1 would become 2^64 - 1, a
  // bound Uint64n accepts.
  EXPECT_THAT(base::PanicMessageForTest([&] { r.Int63n(-1); }),
              testing::Optional(testing::HasSubstr("invalid argument to Int63n")));
  EXPECT_THAT(base::PanicMessageForTest([&] { r.Int31n(0); }),
              testing::Optional(testing::HasSubstr("invalid argument to Int31n")));
  // With n = -1 the shuffle loop would not run at all, so only the explicit check can report this.
  EXPECT_THAT(base::PanicMessageForTest([&] { r.Shuffle(-1, [](int64_t, int64_t) {}); }),
              testing::Optional(testing::HasSubstr("invalid argument to Shuffle")));
}

}  // namespace rand_test
}  // namespace quarro::rand
