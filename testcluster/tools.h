// quarro-testd's tool modes, on the test cluster's own protocol and BSON code (RawClient,
// value.h, ext_json.h), never the client library's, so that their reading of a cluster is an
// independent one:
//
//   quarro-testd client ADDRESS 'COMMAND' [--db DB] [--canonical] [--user DB.NAME]
//                [--passwordFile F] [--timeoutMS N]
//   quarro-testd compare A B [--excludeDb NAME]... [--user DB.NAME] [--passwordFile F]
//                [--user2 DB.NAME] [--passwordFile2 F] [--maxDifferences N]
//
// ADDRESS is PORT or HOST:PORT with HOST 127.0.0.1 or localhost (a list "h:p,h:p" takes its
// first). COMMAND is Extended JSON; its "$db" field, if any, names the database (else --db, else
// admin). The password comes from --passwordFile (its first line) or the environment variable
// QUARRO_TESTD_PASSWORD (QUARRO_TESTD_PASSWORD2 for compare's second cluster), never from the
// command line; the user authenticates with SCRAM-SHA-256.
//
// client prints the reply as one line of Extended JSON (relaxed unless --canonical) and returns
// 0; a reply with ok 0, writeErrors or a writeConcernError returns 1 with the error on `err`.
// compare reads both clusters (databases, collections and views with their options, index names
// and keys, counts, and every document by _id byte for byte) and prints "verified: N
// collections, M documents equal" (N counts collections and views), or the first differences and
// returns 1. Usage errors return 2. The functions write to the strings given, for tests; main
// prints them.

#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "testcluster/raw_client.h"

namespace testcluster {

// args are the words after the mode's name.
int RunClientTool(const std::vector<std::string>& args, std::string& out, std::string& err);
int RunCompareTool(const std::vector<std::string>& args, std::string& out, std::string& err);

struct ToolTarget {
  uint16_t port = 0;
  std::string user_db;  // empty: no authentication
  std::string user;
  std::string password;
};

// PORT or HOST:PORT on the loopback host (see above).
[[nodiscard]] base::Result<uint16_t> ParseToolAddress(std::string_view address);

// Connects and, with a user, authenticates with SCRAM-SHA-256 (checking the server's
// signature). The error never holds the password.
[[nodiscard]] base::Result<RawClient> ConnectTool(const ToolTarget& target);

struct CompareResult {
  int64_t collections = 0;               // collections and views found equal
  int64_t documents = 0;                 // documents found equal
  std::vector<std::string> differences;  // at most max_differences, in the order found
};

struct CompareOptions {
  // Databases left out besides admin, local, config and those named "__qdb_internal...".
  std::vector<std::string> exclude_dbs;
  size_t max_differences = 10;
};

// Compares the user data of the clusters behind a and b. An error is a failure to read them;
// differences are results.
[[nodiscard]] base::Result<CompareResult> CompareClusters(RawClient& a, RawClient& b,
                                                          const CompareOptions& options);

}  // namespace testcluster
