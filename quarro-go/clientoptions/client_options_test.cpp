/*
 * Checks the options made from connection strings that need no Azure setup, including one that
 * does not parse.
 */
#include "quarro-go/clientoptions/client_options.h"

#include <gtest/gtest.h>

namespace quarrogo::clientoptions {
namespace client_options_test {

TEST(CreateNewClientOptions, NameCompressorsAndHTTPClient) {
  struct Case {
    std::string uri;
    std::vector<std::string> compressors;
  };
  const Case cases[] = {
      {"quarrodb://127.0.0.1:1/", {"zstd", "snappy", "zlib"}},
      {"quarrodb://127.0.0.1:1/?compressors=zlib", {"zlib"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto opts = CreateNewClientOptions(c.uri, "tandry, v: 1");
    ASSERT_TRUE(opts.has_value());
    EXPECT_EQ((*opts)->AppName, "tandry, v: 1");
    // The first case gets the defaults; the second shows that a list named in the string is kept
    // whole.
    EXPECT_EQ((*opts)->Compressors, c.compressors);
    EXPECT_EQ((*opts)->HTTPClient, quarro::options::DefaultHTTPClient());
    EXPECT_EQ((*opts)->GetURI(), c.uri);
    // Validate returns an error that tests true on failure, so false means valid options.
    EXPECT_FALSE((*opts)->Validate());
  }
}

TEST(CreateNewClientOptions, AParseFailureStaysInTheOptions) {
  // "x" is no number, yet the call still returns options; only Validate reports it.
  auto opts = CreateNewClientOptions("quarrodb://127.0.0.1:1/?maxPoolSize=x", "a");
  ASSERT_TRUE(opts.has_value());
  EXPECT_TRUE((*opts)->Validate());
}

}  // namespace client_options_test
}  // namespace quarrogo::clientoptions
