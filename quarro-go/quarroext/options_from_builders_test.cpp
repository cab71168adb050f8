// Merging option builders into one record: order across builders, null builders and setters
// skipped, and a failing setter stopping the merge with the record built so far.

#include "quarro-go/quarroext/options_from_builders.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/format.h"

namespace quarrogo::quarroext {
namespace options_from_builders_test {

// `limit` shows which setter wrote last, and `seen` shows which setters ran and in what order.
struct Opts {
  std::optional<int> limit;
  std::vector<std::string> seen;
};

// Owns its setters and hands them out by reference, so it must outlive the merge that reads them.
class ListOf final : public quarro::options::Lister<Opts> {
 public:
  explicit ListOf(std::vector<quarro::options::Setter<Opts>> setters)
      : setters_(std::move(setters)) {}
  const std::vector<quarro::options::Setter<Opts>>& List() const override { return setters_; }

 private:
  std::vector<quarro::options::Setter<Opts>> setters_;
};

// Builds a setter that overwrites `limit` but appends to `seen`, which makes overriding and order
// visible separately.
quarro::options::Setter<Opts> Set(std::string name, int limit) {
  return [name = std::move(name), limit](Opts& o) -> base::Error {
    o.limit = limit;
    o.seen.push_back(name);
    return nullptr;
  };
}

// The setters run as a, b, c across both builders, so `limit` goes from 1 to 2 to 3.
TEST(OptionsFromBuilders, LaterSettersWinAndNullsAreSkipped) {
  ListOf first({Set("a", 1), nullptr, Set("b", 2)});
  ListOf second({Set("c", 3)});
  auto [opts, err] = OptionsFromBuilders<Opts>({&first, nullptr, &second});
  EXPECT_FALSE(err);
  EXPECT_EQ(opts.limit, 3);
  EXPECT_EQ(opts.seen, (std::vector<std::string>{"a", "b", "c"}));

  // The vector type is spelled out because bare braces would fit the span overload equally well.
  auto [empty, eerr] =
      OptionsFromBuilders<Opts>(std::vector<const quarro::options::Lister<Opts>*>{});
  EXPECT_FALSE(eerr);
  EXPECT_FALSE(empty.limit.has_value());
}

TEST(OptionsFromBuilders, AFailingSetterStopsWithTheRecordSoFar) {
  ListOf first({Set("a", 1)});
  // The failing setter writes nothing, so `limit` stays 1. Neither the next setter of this builder
  // nor the builder after it may run.
  ListOf failing(
      {[](Opts&) -> base::Error { return base::Errorf("bad option %d", 7); }, Set("never", 9)});
  ListOf after({Set("after", 5)});
  auto [opts, err] = OptionsFromBuilders<Opts>({&first, &failing, &after});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "bad option 7");
  EXPECT_EQ(opts.limit, 1);
  EXPECT_EQ(opts.seen, (std::vector<std::string>{"a"}));
}

}  // namespace options_from_builders_test
}  // namespace quarrogo::quarroext
