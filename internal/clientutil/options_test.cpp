/*
 * Checks how a connection string's options are turned into the fixed client options of one cluster
 * side. Both table tests append a query to the same base URI, pass it to newClientOptions and look
 * at the returned pair: either a labelled error with null options, or a full set of options. The
 * application name has its own test, since its cut depends on byte positions and not on the
 * connection string. The tests share only the constant process UUID and the context helper, so
 * they can run in any order.
 */
#include "internal/clientutil/options.h"

#include <gtest/gtest.h>

#include "quarro-driver/quarro/readpref/readpref.h"
#include "shared/build/build.h"
#include "shared/logger/logger.h"

namespace tandry::clientutil {
namespace options_test {

using quarrogo::clienttype::ClientType;
using quarrogo::clienttype::Destination;
using quarrogo::clienttype::Source;

// A fixed UUID, so that the application name the options carry can be compared with one computed
// separately in the test.
const quarrogo::uuid::UUID kProcess(quarrogo::uuid::UUID::Bytes{0xab, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                                                11, 12, 13, 14, 15});

// Builds a new context on each call, with a logger made from a null writer, so cases share no
// context state.
tdcontext::C Ctx() {
  return tdcontext::New(base::Context(), {},
                        shared::logger::NewLogger(nullptr, eventlog::InfoLevel),
                        std::make_shared<const tdcontext::HiddenFlagValues>());
}

// Each query holds one setting that the sync cannot run with. The same rule is tried on only one
// side here; the side matters to the expected text because most messages name the cluster.
TEST(NewClientOptions, Refusals) {
  struct Case {
    std::string query;
    ClientType side;
    std::string error;  // the message starts with it
  };
  // The last entry ends at the colon because the rest of that message comes from the parser, and
  // the prefix match keeps the test independent of its wording.
  const Case cases[] = {
      {"w=1", Source,
       "invalid connection string for the source cluster; write concern must be set to 'majority'"},
      {"w=tagged", Destination,
       "invalid connection string for the destination cluster; write concern must be set to "
       "'majority'"},
      {"w=majority&journal=false", Source,
       "invalid connection string for the source cluster; journal must be set to 'true'"},
      {"readConcernLevel=local", Destination,
       "invalid connection string for the destination cluster; read concern must be set to "
       "'majority'"},
      {"readPreference=secondary", Source,
       "invalid connection string for the source cluster; read preference must be set to "
       "'primary'"},
      {"socketTimeoutMS=1000", Source,
       "setting socketTimeoutMS is not allowed; please use timeoutMS instead"},
      {"maxPoolSize=x", Destination,
       "failed to parse and validate connection string for the destination cluster: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto [opts, err] =
        newClientOptions(Ctx(), "quarrodb://127.0.0.1:1/?" + c.query, c.side, "id", kProcess);
    ASSERT_TRUE(err);
    // A refusal must not hand back half-built options that a caller could go on to use.
    EXPECT_EQ(opts, nullptr);
    EXPECT_TRUE(err.Message().starts_with(c.error)) << err.Message();
    EXPECT_TRUE(err.Labels().Contains(shared::labelederror::kInvalidConnectionStringError));
  }
}

// Accepted queries and the values that result from them, first the defaults of each side and then
// single overrides.
TEST(NewClientOptions, Table) {
  struct Case {
    std::string query;
    ClientType side;
    std::string read_concern;
    uint64_t pool;
    base::Duration timeout;
  };
  using std::chrono::seconds;
  // The pool limit is a cap and not a fixed value: 1000 is lowered to 512, 100 stays 100, and 0 is
  // passed through as 0. On the destination an explicit majority read concern is still raised to
  // linearizable, while timeoutMS=5000 replaces the default of 300 seconds.
  const Case cases[] = {
      {"", Source, "majority", 512, seconds(300)},
      {"", Destination, "linearizable", 512, seconds(300)},
      {"readConcernLevel=majority", Source, "majority", 512, seconds(300)},
      {"readConcernLevel=majority", Destination, "linearizable", 512, seconds(300)},
      {"w=majority&journal=true", Source, "majority", 512, seconds(300)},
      {"maxPoolSize=1000", Source, "majority", 512, seconds(300)},
      {"maxPoolSize=100", Source, "majority", 100, seconds(300)},
      {"maxPoolSize=0", Destination, "linearizable", 0, seconds(300)},
      {"timeoutMS=5000", Source, "majority", 512, seconds(5)},
      {"readPreference=primary", Destination, "linearizable", 512, seconds(300)},
  };
  for (const Case& c : cases) {
    // The side is part of the trace because the same query appears for both sides.
    SCOPED_TRACE(c.side.String() + " " + c.query);
    auto [opts, err] =
        newClientOptions(Ctx(), "quarrodb://127.0.0.1:1/?" + c.query, c.side, "id", kProcess);
    ASSERT_FALSE(err) << err.Message();
    // Stops the case here, since the next lines dereference the pointer.
    ASSERT_NE(opts->WriteConcern, nullptr);
    EXPECT_EQ(opts->WriteConcern->W, quarro::writeconcern::WValue(std::string("majority")));
    EXPECT_EQ(opts->WriteConcern->Journal, true);
    EXPECT_EQ(opts->ReadConcern->Level, c.read_concern);
    EXPECT_EQ(opts->ReadPreference->Mode(), quarro::readpref::PrimaryMode);
    EXPECT_EQ(opts->MaxPoolSize, c.pool);
    EXPECT_EQ(opts->Timeout, c.timeout);
    EXPECT_EQ(opts->MaxConnIdleTime, base::Duration(seconds(10)));
    EXPECT_EQ(opts->Compressors, (std::vector<std::string>{"zstd", "snappy", "zlib"}));
    EXPECT_EQ(opts->AppName, makeTruncatedAppName("id", c.side, kProcess));
    EXPECT_NE(opts->Monitor, nullptr);
    EXPECT_NE(opts->PoolMonitor, nullptr);
    EXPECT_NE(opts->ServerMonitor, nullptr);
  }
}

TEST(MakeTruncatedAppName, CutsAtACharacterBoundary) {
  const std::string full =
      shared::build::VersionInfo("coordinator", Destination.String(), kProcess.String());
  EXPECT_TRUE(full.starts_with("tandry, v: "));
  EXPECT_NE(full.find(", cl: dst, "), std::string::npos);
  EXPECT_NE(full.find(", p: " + kProcess.String()), std::string::npos);

  // With one byte per character the cut falls exactly at the limit, so the result is the plain
  // 128-byte prefix.
  const std::string ascii = makeTruncatedAppName(std::string(200, 'x'), Source, kProcess);
  EXPECT_EQ(ascii.size(), 128u);
  EXPECT_EQ(ascii,
            shared::build::VersionInfo(std::string(200, 'x'), Source.String(), kProcess.String())
                .substr(0, 128));

  struct Case {
    std::string text;
    std::string want;
  };
  const std::string two = "\xC3\xA9";           // é
  const std::string four = "\xF0\x9F\x98\x80";  // an emoji
  // In the first case the text has 129 bytes and byte 128 is the first half of the two-byte
  // character, so the whole character goes and 127 bytes stay. With 126 letters the same character
  // ends at byte 128 and is kept. The four-byte character after 126 letters would be split in the
  // middle, so the result drops back to 126; after 124 letters it ends at 128 and only the "b" is
  // lost.
  const Case cases[] = {
      {std::string(127, 'a') + two, std::string(127, 'a')},
      {std::string(126, 'a') + two, std::string(126, 'a') + two},
      {std::string(126, 'a') + four, std::string(126, 'a')},
      {std::string(124, 'a') + four + "b", std::string(124, 'a') + four},
      {"short", "short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ(truncateAtCharBoundary(c.text, 128), c.want);
  }
}

}  // namespace options_test
}  // namespace tandry::clientutil
