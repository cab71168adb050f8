#include "quarro-go/quarroext/options_from_builders.h"

#include <gtest/gtest.h>

#include "quarro-driver/quarro/options/read_options.h"
#include "quarro-driver/quarro/readpref/readpref.h"

namespace quarrogo::quarroext {
namespace {

using quarro::options::ListDatabasesOptions;

// A lister whose setters are given directly, to make one fail.
class Setters final : public quarro::options::Lister<ListDatabasesOptions> {
 public:
  std::vector<quarro::options::Setter<ListDatabasesOptions>> setters;
  const std::vector<quarro::options::Setter<ListDatabasesOptions>>& List() const override {
    return setters;
  }
};

TEST(OptionsFromBuilders, AppliesInOrderAndStopsAtTheFirstFailure) {
  auto first = quarro::options::ListDatabases();
  first.SetNameOnly(true).SetAuthorizedDatabases(false);
  auto second = quarro::options::ListDatabases();
  second.SetNameOnly(false);
  auto [opts, err] = OptionsFromBuilders<ListDatabasesOptions>({&first, nullptr, &second});
  EXPECT_FALSE(err);
  EXPECT_EQ(opts.NameOnly, false);
  EXPECT_EQ(opts.AuthorizedDatabases, false);

  Setters failing;
  const base::Error boom = base::New("boom");
  failing.setters = {[](ListDatabasesOptions& o) {
                       o.AuthorizedDatabases = true;
                       return base::Error();
                     },
                     [&](ListDatabasesOptions&) { return boom; },
                     [](ListDatabasesOptions& o) {
                       o.NameOnly = true;
                       return base::Error();
                     }};
  auto [partial, perr] = OptionsFromBuilders<ListDatabasesOptions>({&second, &failing});
  EXPECT_EQ(perr, boom);
  EXPECT_EQ(partial.NameOnly, false);  // the setter after the failure did not run
  EXPECT_EQ(partial.AuthorizedDatabases, true);
}

}  // namespace
}  // namespace quarrogo::quarroext
