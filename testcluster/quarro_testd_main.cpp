// quarro-testd: the test cluster as a process, for the demo and the end-to-end tests.
//
//   quarro-testd --port 0 --replSet rs0 --members 3
//   quarro-testd --replSet rs0 --members 3 --auth --user admin.ada:PASSWORD
//   {"address":"127.0.0.1:40123","port":40123,"replSet":"rs0",
//    "members":["127.0.0.1:40123","127.0.0.1:40125","127.0.0.1:40127"]}   (printed once ready)
//
// SIGTERM or SIGINT stops it cleanly with exit status 0. `quarro-testd client ...` and
// `quarro-testd compare ...` are the tool modes of tools.h.

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "testcluster/auth/auth_server.h"
#include "testcluster/cluster.h"
#include "testcluster/core/server_log.h"
#include "testcluster/sharded_cluster.h"
#include "testcluster/tools.h"

namespace {

// Turns a command line into a running test deployment, or runs one of two command-line tools and
// exits. For a deployment, ParseFlags fills the options, the user list and the shard count through
// small helpers that return false on bad text, and main then starts a plain cluster or hands over
// to RunSharded. Both paths keep one order: stop signals blocked, servers started, users created,
// then the JSON ready line printed, so whoever reads that line can already log in. The process
// then sleeps in sigwait until SIGTERM or SIGINT. Bad flags exit with 2, a failed start or user
// creation with 1.
constexpr std::string_view kUsage = R"(usage: quarro-testd [flags]

Deployment:
  --port N                    TCP port of the first member (0: any free port; default 0)
  --bind ADDR                 address to listen on (default 127.0.0.1)
  --replSet NAME              run a replica set of that name (default: a standalone)
  --members N                 number of replica set members, each on its own port (default 1)
  --member I:KEY=VALUE        settings of member I (from 0), repeatable. Keys: arbiterOnly,
                              hidden, priority, tag.NAME (a tag), lagMS, state (secondary,
                              recovering or uninitialized), port, unixSocket, version,
                              minWireVersion, maxWireVersion, oldServer
  --routers N                 routers ("isdbgrid") over the same data (default 0)
  --shards N                  a sharded deployment: N shards "shard0", ... of --members
                              members each behind --routers routers (default 1)
  --noopIntervalSeconds N     with --shards: each shard notes a no-op in its history when its
                              newest entry is N seconds old, 0 never (default 10)
  --loadBalanced              the routers sit behind a load balancer
  --oldServer                 answer as an old server: no hello command, no topologyVersion

Listening:
  --unixSocket PATH           a Unix socket for the first member too (owner-only, removed on stop)
  --noTcp                     listen on the Unix socket only
  --maxConns N                refuse connections beyond N open ones (default 1000000)
  --tlsCertificateKeyFile F   TLS on TCP with this PEM certificate and key
  --tlsCAFile F               ask clients for certificates signed by this CA
  --tlsAllowConnectionsWithoutCertificates
                              with --tlsCAFile: a client certificate is optional
  --tlsOCSPResponseFile F     staple this DER OCSP response

Authentication (the deployment's servers share one set of users):
  --auth                      commands but the handshake and authentication need an
                              authenticated connection (13 Unauthorized)
  --userRoles DB.NAME=ROLE@DB[,ROLE@DB...]
                              the roles of a --user in place of root (for a user whom write
                              blocking holds back, e.g. readWriteAnyDatabase@admin)
  --user DB.NAME:PASSWORD     a user of database DB with the root role, repeatable: SCRAM-SHA-1
                              and SCRAM-SHA-256 on ordinary databases, PLAIN on $external.
                              Without ":PASSWORD", a
                              $external user for X.509 (NAME is the certificate's RFC 2253
                              subject), AWS, OIDC or GSSAPI: --user '$external.CN=client,O=Quarro'
  --authenticationMechanisms LIST
                              accepted mechanisms, comma-separated (default: SCRAM-SHA-1,
                              SCRAM-SHA-256, PLAIN, QUARRODB-X509 and those configured below)
  --scramSha1Iterations N     SCRAM-SHA-1 iteration count (default 10000)
  --scramSha256Iterations N   SCRAM-SHA-256 iteration count (default 15000)
  --awsStsHost HOST           QUARRODB-AWS: the STS host named to clients (never contacted)
  --awsRegion R               QUARRODB-AWS: the signing region (default: from the STS host)
  --awsKey ID:SECRET[:TOKEN]=USER
                              QUARRODB-AWS: a key pair (and session token) a client may sign
                              with, authenticating as $external user USER; repeatable
  --oidcIssuer URL  --oidcClientId ID  --oidcRequestScopes LIST
                              QUARRODB-OIDC: the identity provider named in the first reply
  --oidcToken TOKEN=USER      QUARRODB-OIDC: an access token taken as issued for $external user
                              USER; repeatable
  --gssapiKeytab FILE         GSSAPI: the acceptor's keytab (any service principal in it)

Reported versions and limits:
  --version X.Y.Z  --minWireVersion N  --maxWireVersion N  --maxBsonObjectSize N
  --maxMessageSizeBytes N  --maxWriteBatchSize N  --logicalSessionTimeoutMinutes N
  --transactionLifetimeLimitSeconds N
                              --version 4.2 to 8.0 also sets the release's maxWireVersion
                              (8, 9, 13, 17, 21, 25) unless --maxWireVersion is given
  --hostInfo KEY=VALUE        hostname, cpuArch, numCores, numCoresAvailableToProcess,
                              memSizeMB, osType, osName, osVersion
  --fsUsedSize N  --fsTotalSize N
                              the disk sizes dbStats reports (bytes; default: measured)
  --collectionSize DB.COLL=N  the size and storageSize $collStats reports for a collection
                              (bytes); repeatable
  --balancerTickMS N          a router's balancer finishes a round every N ms, on or off, as
                              a real balancer goes on with its rounds while stopped (default
                              1000; 0: only when testClusterBalancerTick asks)

Change streams and their history:
  --historyMaxChanges N       changes the history keeps at most (default 1048576)
  --historyMaxBytes N         bytes of images it keeps at most (default 134217728)
  --historyWindowSeconds N    seconds of cluster time it keeps (default 300)
  --historyLostAsCapped BOOL  a place lost from the history fails with 136, not 286
  --splitEventBytes N         $changeStreamSplitLargeEvent splits events above N bytes
                              (default 16777216)
  --refuseSplitStage BOOL     refuse $changeStreamSplitLargeEvent (7182803)
  --searchIndexStatus S       the status every listed search index reports (default READY;
                              an index is queryable only when READY)

Tools (see testcluster/README.md):
  quarro-testd client ADDRESS 'COMMAND' [--db DB] [--canonical] [--user DB.NAME]
               [--passwordFile F] [--timeoutMS N]
  quarro-testd compare A B [--excludeDb NAME]... [--user DB.NAME] [--passwordFile F]
               [--user2 DB.NAME] [--passwordFile2 F] [--maxDifferences N]
  Passwords come from the file or from QUARRO_TESTD_PASSWORD (QUARRO_TESTD_PASSWORD2).

Once ready it prints one JSON line: "address" and "port" of the first member, "replSet",
"members" and "routers" with every address, and "unixSocket" when there is one.
)";

// Succeeds when the whole text is one number that fits T. For "12x" from_chars stops at the x, so
// p is not the end and the result is false, though *out already holds 12; callers must drop the
// value on false. Empty text, a leading '+' or space, and overflow (3000000000 into an int32_t)
// fail too.
template <typename T>
bool ParseNumber(std::string_view text, T* out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && p == text.data() + text.size();
}

// Case matters: "True" and "yes" are refused. On failure *out keeps its earlier value.
bool ParseBool(std::string_view text, bool* out) {
  if (text == "true" || text == "1") {
    *out = true;
  } else if (text == "false" || text == "0") {
    *out = false;
  } else {
    return false;
  }
  return true;
}

// Splits at the first '=', so a value may hold further ones. Text keys accept an empty value; the
// numeric keys return straight from their branch with the parse result. Repeating a key overwrites
// the earlier setting.
bool ApplyHostInfo(std::string_view kv, testcluster::HostInfo& h) {
  size_t eq = kv.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view key = kv.substr(0, eq);
  std::string value(kv.substr(eq + 1));
  if (key == "hostname")
    h.hostname = value;
  else if (key == "cpuArch")
    h.cpu_arch = value;
  else if (key == "osType")
    h.os_type = value;
  else if (key == "osName")
    h.os_name = value;
  else if (key == "osVersion")
    h.os_version = value;
  else if (key == "numCores")
    return ParseNumber(value, &h.num_cores);
  else if (key == "numCoresAvailableToProcess")
    return ParseNumber(value, &h.num_cores_available) && h.num_cores_available > 0;
  else if (key == "memSizeMB")
    return ParseNumber(value, &h.mem_size_mb);
  else
    return false;
  return true;
}

// "I:KEY=VALUE" for member I.
bool ApplyMember(std::string_view spec, std::vector<testcluster::MemberOptions>& members) {
  size_t colon = spec.find(':');
  // The search starts at the colon so that the '=' found is the one ending the key.
  // "2:priority=0.5" has its colon at 1 and its '=' at 10, giving index 2, an 8-character key
  // "priority" and the value "0.5". Later '=' signs stay in the value.
  size_t eq = spec.find('=', colon == std::string_view::npos ? 0 : colon);
  size_t index = 0;
  // The cap of 1000 keeps a mistyped index from growing the vector without bound in the resize
  // below. The exact check against --members has to wait for the end of ParseFlags, because
  // --member may come first on the command line.
  if (colon == std::string_view::npos || eq == std::string_view::npos ||
      !ParseNumber(spec.substr(0, colon), &index) || index > 1000) {
    return false;
  }
  // Naming member 2 first also creates members 0 and 1 with default settings. The reference is
  // taken after the resize, since growing a vector can move its elements.
  if (members.size() <= index) members.resize(index + 1);
  testcluster::MemberOptions& m = members[index];
  std::string_view key = spec.substr(colon + 1, eq - colon - 1);
  std::string value(spec.substr(eq + 1));
  bool b = false;
  int32_t n = 0;
  if (key == "arbiterOnly") return ParseBool(value, &m.arbiter_only);
  if (key == "hidden") return ParseBool(value, &m.hidden);
  if (key == "priority") {
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), m.priority);
    return ec == std::errc() && p == value.data() + value.size() && m.priority >= 0;
  }
  // The size test refuses a bare "tag.", whose name would be empty; it falls through to the final
  // return false. Tags are appended, so a repeated name adds a second entry and does not replace
  // the first.
  if (key.starts_with("tag.") && key.size() > 4) {
    m.tags.emplace_back(std::string(key.substr(4)), value);
    return true;
  }
  if (key == "lagMS") return ParseNumber(value, &m.lag_ms) && m.lag_ms >= 0;
  if (key == "port") return ParseNumber(value, &m.port);
  if (key == "unixSocket") {
    m.unix_socket = value;
    return true;
  }
  if (key == "state") {
    if (value == "secondary")
      m.start_state = testcluster::MemberState::kSecondary;
    else if (value == "recovering")
      m.start_state = testcluster::MemberState::kRecovering;
    else if (value == "uninitialized")
      m.start_state = testcluster::MemberState::kUninitialized;
    else
      return false;
    return true;
  }
  // Just the text is stored. The lookup of a wire version by release at the end of ParseFlags
  // reads the deployment's --version, not this one.
  if (key == "version") {
    m.version = value;
    return true;
  }
  // The number is parsed into a local first, so a value like "21x" leaves the member's setting as
  // it was.
  if (key == "minWireVersion" || key == "maxWireVersion") {
    if (!ParseNumber(value, &n)) return false;
    (key == "minWireVersion" ? m.min_wire_version : m.max_wire_version) = n;
    return true;
  }
  if (key == "oldServer") {
    if (!ParseBool(value, &b)) return false;
    m.old_server = b;
    return true;
  }
  return false;
}

// Empty items are dropped: "a,,b," gives "a" and "b", and "," gives an empty list. Callers that
// need at least one item check for an empty result themselves.
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    if (!item.empty()) out.emplace_back(item);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return out;
}

// "DB.NAME:PASSWORD" or "DB.NAME". The database is what precedes the first '.', the name runs
// to the first ':' (names of $external users may hold '.', '=' and ',').
bool ParseUser(std::string_view text, testcluster::auth::UserSpec* spec) {
  // "admin.ada:pw" gives the database "admin", the name "ada" and the password "pw". Since the cut
  // is at the first ':' after the dot, a password may hold colons but a name may not.
  size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  spec->db = std::string(text.substr(0, dot));
  std::string_view rest = text.substr(dot + 1);
  size_t colon = rest.find(':');
  spec->name = std::string(rest.substr(0, colon));
  // A missing colon leaves the password field untouched, while "DB.NAME:" sets it to an empty
  // string.
  if (colon != std::string_view::npos) spec->password = std::string(rest.substr(colon + 1));
  // Users made on the command line may do anything, as a deployment's first administrator can.
  spec->roles = {{"root", "admin"}};
  return !spec->name.empty();
}

// "ID:SECRET[:TOKEN]=USER"; the user (an ARN) holds no '=', a token may.
bool ParseAwsKey(std::string_view text, testcluster::auth::AwsKey* key) {
  // Cutting at the last '=' first removes the user, whose colons would otherwise confuse the
  // splits below. For "ID:SECRET:TOK==USER" the credentials are "ID:SECRET:TOK=" and the token
  // keeps its trailing '='.
  size_t eq = text.rfind('=');
  if (eq == std::string_view::npos) return false;
  key->user = std::string(text.substr(eq + 1));
  std::string_view creds = text.substr(0, eq);
  size_t c1 = creds.find(':');
  if (c1 == std::string_view::npos) return false;
  key->access_key_id = std::string(creds.substr(0, c1));
  std::string_view rest = creds.substr(c1 + 1);
  // Without a second colon c2 is npos, so the substr below takes everything left as the secret and
  // the session token stays unset. Colons after the second one belong to the token.
  size_t c2 = rest.find(':');
  key->secret_access_key = std::string(rest.substr(0, c2));
  if (c2 != std::string_view::npos) key->session_token = std::string(rest.substr(c2 + 1));
  return !key->user.empty() && !key->access_key_id.empty() && !key->secret_access_key.empty();
}

// "TOKEN=USER"; access tokens (JWTs) hold no '='.
bool ParseOidcToken(std::string_view text, testcluster::auth::OidcToken* token) {
  // The first '=' ends the token, so the user part may hold '=' itself. Both sides must be
  // non-empty.
  size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == text.size()) return false;
  token->token = std::string(text.substr(0, eq));
  token->user = std::string(text.substr(eq + 1));
  return true;
}

// Flags whose values hold a password, key or token: never echoed in an error.
bool IsSecret(std::string_view name) {
  // ParseFlags asks this before it prints a rejected value. A new flag that carries a credential
  // must be added here, or a typo in it would put the credential on stderr.
  return name == "--user" || name == "--awsKey" || name == "--oidcToken";
}

// Flags that may stand alone, meaning true. They never take the following argument as their value,
// so turning one off needs "--auth=false"; in "--auth false" the second word is read as a flag of
// its own and refused. Boolean flags not listed here, such as --refuseSplitStage, need an explicit
// value.
bool IsSwitch(std::string_view name) {
  return name == "--auth" || name == "--loadBalanced" || name == "--oldServer" ||
         name == "--noTcp" || name == "--tlsAllowConnectionsWithoutCertificates";
}

// The maxWireVersion a server of the release line of version reports; 0 for lines not tabled.
int32_t WireVersionOfRelease(std::string_view version) {
  static constexpr std::pair<std::string_view, int32_t> kLines[] = {
      {"4.2", 8}, {"4.4", 9}, {"5.0", 13}, {"6.0", 17}, {"7.0", 21}, {"8.0", 25}};
  for (auto [line, wire] : kLines) {
    // A longer version must continue with a dot after the release line: "4.2.1" matches "4.2" and
    // gives 8, but "4.20" does not. The size test comes before the index so that the character
    // read exists.
    if (version == line || (version.starts_with(line) && version.size() > line.size() &&
                            version[line.size()] == '.')) {
      return wire;
    }
  }
  return 0;
}

// "DB.NAME=ROLE@DB,ROLE@DB": the roles of the user DB.NAME.
bool ParseUserRoles(
    std::string_view text,
    std::vector<std::pair<std::string, std::vector<testcluster::auth::Role>>>& out) {
  // The last '=' is the separator because certificate subjects hold '=' too:
  // "$external.CN=client,O=Org=read@test" names the user "$external.CN=client,O=Org" with the role
  // read on test.
  size_t eq = text.rfind('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  std::vector<testcluster::auth::Role> roles;
  for (const std::string& item : SplitList(text.substr(eq + 1))) {
    size_t at = item.find('@');
    // One malformed item, with no '@' or nothing on one side of it, rejects the whole flag.
    // Nothing is added to out until the full list has parsed.
    if (at == std::string::npos || at == 0 || at + 1 == item.size()) return false;
    roles.push_back({item.substr(0, at), item.substr(at + 1)});
  }
  if (roles.empty()) return false;
  out.emplace_back(std::string(text.substr(0, eq)), std::move(roles));
  return true;
}

// Reads the flags left to right, as "--name=value" or "--name value", then makes the checks that
// involve several flags, so the order on the command line does not matter to them. On failure it
// has already printed the reason, and the options may be half filled. *shards and *noop_seconds
// keep the caller's values when their flags are absent.
bool ParseFlags(int argc, char** argv, testcluster::ClusterOptions& c,
                std::vector<testcluster::auth::UserSpec>& users, int* shards, int* noop_seconds) {
  std::vector<std::pair<std::string, std::vector<testcluster::auth::Role>>> user_roles;
  testcluster::ServerOptions& o = c.server;
  testcluster::auth::AuthOptions& a = o.auth_options;
  // Creates the AWS options on first use, so they exist once an --aws flag has been seen and stay
  // unset otherwise. The oidc helper below does the same for its flags.
  auto aws = [&a]() -> testcluster::auth::AwsOptions& {
    if (!a.aws) a.aws.emplace();
    return *a.aws;
  };
  auto oidc = [&a]() -> testcluster::auth::OidcOptions& {
    if (!a.oidc) a.oidc.emplace();
    return *a.oidc;
  };
  // Kept apart from c.members, which --member grows by itself. The two are compared and merged
  // after the loop, once both are final.
  int member_count = 1;
  // Remembers an explicit --maxWireVersion, so that the value derived from the version cannot
  // replace it, whichever flag came first.
  bool max_wire_given = false;
  // The waits for a balancer to be idle watch its round counter move.
  o.balancer_tick_ms = 1000;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string value;
    // Only the first '=' separates name and value: "--member=0:priority=2" gives "--member" and
    // "0:priority=2". In the two-argument form the name has no '=' and the value arrives whole.
    size_t eq = arg.find('=');
    std::string_view name = arg.substr(0, eq);
    // Handled in turn with the other flags, so an invalid flag before --help is reported instead.
    // fputs can take data() because the view covers a string literal, which ends in a null
    // character.
    if (name == "--help" || name == "-h") {
      std::fputs(kUsage.data(), stdout);
      std::exit(0);
    }
    if (eq != std::string_view::npos) {
      value = std::string(arg.substr(eq + 1));
    } else if (IsSwitch(name)) {
      value = "true";
    } else if (i + 1 < argc) {
      // Takes the next argument whatever it looks like, even one starting with dashes, and
      // advances i so that the loop does not read it as a flag.
      value = argv[++i];
    } else {
      std::fprintf(stderr, "quarro-testd: flag %s needs a value\n", argv[i]);
      return false;
    }
    // The branches below record a bad value here, and the single check after the chain reports it.
    // Text flags that leave ok alone accept any string, an empty one included.
    bool ok = true;
    if (name == "--port") {
      ok = ParseNumber(value, &o.port);
    } else if (name == "--bind") {
      o.bind = value;
    } else if (name == "--replSet") {
      c.repl_set = value;
    } else if (name == "--members") {
      ok = ParseNumber(value, &member_count) && member_count >= 1 && member_count <= 50;
    } else if (name == "--member") {
      ok = ApplyMember(value, c.members);
    } else if (name == "--routers") {
      ok = ParseNumber(value, &c.routers) && c.routers >= 0 && c.routers <= 50;
    } else if (name == "--shards") {
      // Zero is refused, so *shards stays 0 only when the flag is absent; main and the checks
      // below use that to tell a sharded deployment from a plain one.
      ok = ParseNumber(value, shards) && *shards >= 1 && *shards <= 50;
    } else if (name == "--noopIntervalSeconds") {
      ok = ParseNumber(value, noop_seconds) && *noop_seconds >= 0 && *noop_seconds <= 86400;
    } else if (name == "--loadBalanced") {
      ok = ParseBool(value, &c.load_balanced);
    } else if (name == "--oldServer") {
      ok = ParseBool(value, &o.old_server);
    } else if (name == "--unixSocket") {
      o.unix_socket = value;
    } else if (name == "--noTcp") {
      bool no_tcp = false;
      ok = ParseBool(value, &no_tcp);
      o.tcp = !no_tcp;
    } else if (name == "--maxConns") {
      ok = ParseNumber(value, &o.max_conns) && o.max_conns > 0;
    } else if (name == "--tlsCertificateKeyFile") {
      o.tls.certificate_key_file = value;
    } else if (name == "--tlsCAFile") {
      o.tls.ca_file = value;
    } else if (name == "--tlsAllowConnectionsWithoutCertificates") {
      ok = ParseBool(value, &o.tls.allow_connections_without_certificates);
    } else if (name == "--tlsOCSPResponseFile") {
      o.tls.ocsp_response_file = value;
    } else if (name == "--version") {
      o.version = value;
    } else if (name == "--minWireVersion") {
      ok = ParseNumber(value, &o.min_wire_version);
    } else if (name == "--maxWireVersion") {
      ok = ParseNumber(value, &o.max_wire_version);
      max_wire_given = true;
    } else if (name == "--maxBsonObjectSize") {
      ok = ParseNumber(value, &o.max_bson_object_size) && o.max_bson_object_size > 0;
    } else if (name == "--maxMessageSizeBytes") {
      ok = ParseNumber(value, &o.max_message_size_bytes) && o.max_message_size_bytes > 0;
    } else if (name == "--maxWriteBatchSize") {
      ok = ParseNumber(value, &o.max_write_batch_size) && o.max_write_batch_size > 0;
    } else if (name == "--logicalSessionTimeoutMinutes") {
      ok = ParseNumber(value, &o.logical_session_timeout_minutes);
    } else if (name == "--transactionLifetimeLimitSeconds") {
      ok = ParseNumber(value, &o.transaction_lifetime_limit_seconds);
    } else if (name == "--historyMaxChanges") {
      ok = ParseNumber(value, &o.history.max_changes) && o.history.max_changes > 0;
    } else if (name == "--historyMaxBytes") {
      ok = ParseNumber(value, &o.history.max_bytes) && o.history.max_bytes > 0;
    } else if (name == "--historyWindowSeconds") {
      ok = ParseNumber(value, &o.history.window_seconds) && o.history.window_seconds > 0;
    } else if (name == "--historyLostAsCapped") {
      ok = ParseBool(value, &o.history_lost_as_capped);
    } else if (name == "--splitEventBytes") {
      ok = ParseNumber(value, &o.split_event_bytes) && o.split_event_bytes > 0;
    } else if (name == "--refuseSplitStage") {
      ok = ParseBool(value, &o.refuse_split_stage);
    } else if (name == "--searchIndexStatus") {
      o.search_index_status = value;
      ok = !value.empty();
    } else if (name == "--hostInfo") {
      ok = ApplyHostInfo(value, o.host_info);
    } else if (name == "--fsUsedSize") {
      ok = ParseNumber(value, &o.reported_sizes.fs_used_size) && o.reported_sizes.fs_used_size > 0;
    } else if (name == "--fsTotalSize") {
      ok =
          ParseNumber(value, &o.reported_sizes.fs_total_size) && o.reported_sizes.fs_total_size > 0;
    } else if (name == "--collectionSize") {
      // The last '=' is used, so a collection name may hold one: "app.a=b=4096" sets 4096 for
      // "app.a=b". A size of 0 is allowed, and the entry is stored only when the whole value is
      // valid.
      size_t eq = value.rfind('=');
      int64_t size = 0;
      ok = eq != std::string_view::npos && eq > 0 && ParseNumber(value.substr(eq + 1), &size) &&
           size >= 0;
      if (ok) o.reported_sizes.collections[std::string(value.substr(0, eq))] = size;
    } else if (name == "--balancerTickMS") {
      ok = ParseNumber(value, &o.balancer_tick_ms) && o.balancer_tick_ms >= 0;
    } else if (name == "--auth") {
      ok = ParseBool(value, &o.auth);
    } else if (name == "--user") {
      // The entry is appended first and parsed in place. A failed parse leaves a partial user in
      // the list, which does no harm because the function then returns false and main exits.
      ok = ParseUser(value, &users.emplace_back());
    } else if (name == "--userRoles") {
      ok = ParseUserRoles(value, user_roles);
    } else if (name == "--authenticationMechanisms") {
      a.mechanisms = SplitList(value);
      ok = !a.mechanisms.empty();
    } else if (name == "--scramSha1Iterations") {
      ok = ParseNumber(value, &a.users.scram_sha1_iterations) && a.users.scram_sha1_iterations > 0;
    } else if (name == "--scramSha256Iterations") {
      ok = ParseNumber(value, &a.users.scram_sha256_iterations) &&
           a.users.scram_sha256_iterations > 0;
    } else if (name == "--awsStsHost") {
      aws().sts_host = value;
    } else if (name == "--awsRegion") {
      aws().region = value;
    } else if (name == "--awsKey") {
      ok = ParseAwsKey(value, &aws().keys.emplace_back());
    } else if (name == "--oidcIssuer") {
      oidc().issuer = value;
    } else if (name == "--oidcClientId") {
      oidc().client_id = value;
    } else if (name == "--oidcRequestScopes") {
      oidc().request_scopes = SplitList(value);
    } else if (name == "--oidcToken") {
      ok = ParseOidcToken(value, &oidc().tokens.emplace_back());
    } else if (name == "--gssapiKeytab") {
      a.gssapi = testcluster::auth::GssapiOptions{.keytab = value};
    } else {
      std::fprintf(stderr, "quarro-testd: unknown flag %.*s (see --help)\n",
                   static_cast<int>(name.size()), name.data());
      return false;
    }
    // For flags that IsSecret lists, the message names the flag and leaves the value out.
    if (!ok) {
      std::fprintf(stderr, "quarro-testd: invalid value for %.*s%s%s\n",
                   static_cast<int>(name.size()), name.data(), IsSecret(name) ? "" : ": ",
                   IsSecret(name) ? "" : value.c_str());
      return false;
    }
  }
  // Runs whether or not --version was given, since o.version also has a default. With "7.0.2" the
  // wire version becomes 21; a release not in the table gives 0, and the earlier value stands.
  if (!max_wire_given) {
    if (int32_t wire = WireVersionOfRelease(o.version)) o.max_wire_version = wire;
  }
  // Applied after the loop so that --userRoles may precede its --user. The list replaces the root
  // role set by ParseUser and does not add to it; if two flags name the same user, the later one
  // wins.
  for (auto& [who, roles] : user_roles) {
    bool found = false;
    for (testcluster::auth::UserSpec& u : users) {
      if (u.db + "." + u.name == who) {
        u.roles = roles;
        found = true;
      }
    }
    if (!found) {
      std::fprintf(stderr, "quarro-testd: --userRoles names %s, which no --user makes\n",
                   who.c_str());
      return false;
    }
  }
  if (*shards > 0) {
    if (!c.repl_set.empty() || !c.members.empty() || c.load_balanced) {
      std::fputs(
          "quarro-testd: --shards names its replica sets itself and takes no --replSet, "
          "--member or --loadBalanced\n",
          stderr);
      return false;
    }
    // Here the vector only carries the count: RunSharded reads its size, and its entries hold no
    // settings because --member was refused above.
    c.members.resize(static_cast<size_t>(member_count));
    // A sharded deployment is reached through its routers, and RunSharded reads the first router's
    // address, so there must be at least one.
    if (c.routers == 0) c.routers = 1;
    return true;
  }
  // A members vector longer than 1 means that some --member named an index above 0. Settings for
  // member 0 alone are fine on a standalone.
  if (c.repl_set.empty() && (member_count > 1 || c.members.size() > 1)) {
    std::fputs("quarro-testd: --members and --member above 0 need --replSet\n", stderr);
    return false;
  }
  // The vector's size is the highest index named plus one: "--member 3:hidden=true" makes it 4,
  // which is refused with --members 3. After this check the resize below can only add default
  // members, never drop configured ones.
  if (c.members.size() > static_cast<size_t>(member_count)) {
    std::fputs("quarro-testd: --member names a member beyond --members\n", stderr);
    return false;
  }
  c.members.resize(static_cast<size_t>(member_count));
  return true;
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += testcluster::JsonQuote(items[i]);
  }
  return out + "]";
}

// --shards: shards "shard0", ... of --members members each behind --routers routers. Prints
// the first router's address, "routers" and "shards" ({name, members}) once ready.
int RunSharded(const testcluster::ClusterOptions& options, int shards, int noop_seconds,
               std::vector<testcluster::auth::UserSpec>& users, sigset_t& stop_signals) {
  // Copies the server settings and the counts. The original options stay intact, and the ready
  // line below still reads the socket path from them.
  testcluster::ShardedClusterOptions o;
  o.server = options.server;
  o.shards = shards;
  o.members = static_cast<int>(options.members.size());
  o.routers = options.routers;
  o.noop_interval_seconds = static_cast<uint32_t>(noop_seconds);
  auto sharded = testcluster::ShardedCluster::Start(std::move(o));
  if (!sharded) {
    std::fprintf(stderr, "quarro-testd: %s\n", sharded.error().Message().c_str());
    return 1;
  }
  // The first star opens the successful result, the second the pointer inside it. The reference
  // depends on sharded, which lives until this function returns.
  testcluster::ShardedCluster& sc = **sharded;
  // The deployment's users are every shard's too, as an operator makes them there for the tools
  // that read a shard directly (a sync instance per shard follows its shard's own history).
  for (testcluster::auth::UserSpec& u : users) {
    // Built before the user is moved from below, so the error message can still name it.
    std::string who = u.name + "@" + u.db;
    base::Error err = nullptr;
    // The shards get copies and the config side takes the original by move, so that call has to
    // stay last. The loop ends at the first error, and the config step is then skipped.
    for (size_t i = 0; i < sc.shard_count() && !err; ++i) {
      err = sc.shard(i).data().auth->users().Create(u);
    }
    if (!err) err = sc.config().auth->users().Create(std::move(u));
    if (err) {
      std::fprintf(stderr, "quarro-testd: user %s: %s\n", who.c_str(), err.Message().c_str());
      return 1;
    }
  }
  std::vector<std::string> routers = sc.RouterAddresses();
  // Doubled braces are literal braces to fmt. The "shards" array is left open here, filled by the
  // loop and closed after it.
  std::string line =
      fmt::format("{{\"address\":{},\"port\":{},\"routers\":{},\"shards\":[",
                  testcluster::JsonQuote(routers[0]), sc.router_port(0), JsonList(routers));
  for (size_t i = 0; i < sc.shard_count(); ++i) {
    if (i > 0) line += ',';
    line += fmt::format("{{\"name\":{},\"members\":{}}}",
                        testcluster::JsonQuote(testcluster::ShardedCluster::ShardName(i)),
                        JsonList(sc.shard(i).MemberAddresses()));
  }
  line += "]";
  if (!options.server.unix_socket.empty()) {
    line += fmt::format(",\"unixSocket\":{}", testcluster::JsonQuote(options.server.unix_socket));
  }
  line += "}\n";
  std::fputs(line.c_str(), stdout);
  // Standard output is fully buffered when it is a pipe. Without the flush a parent waiting for
  // the ready line would wait on while this process sleeps in sigwait.
  std::fflush(stdout);
  int sig = 0;
  // sigwait returns nonzero on an error, not on a signal, so the loop just tries again. It relies
  // on main having blocked these signals; left unblocked, their default action would end the
  // process before Stop could run.
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  sc.Stop();
  return 0;
}

// The tool modes: `quarro-testd client ...` and `quarro-testd compare ...`.
int RunTool(int argc, char** argv) {
  // Skips the program name and the mode word. main calls this only with argc of at least 2, so the
  // range is valid and may be empty.
  std::vector<std::string> args(argv + 2, argv + argc);
  std::string mode = argv[1];
  std::string out, err;
  // A write to a connection the peer has closed then fails with an error the code can handle,
  // where the default action would kill the process.
  signal(SIGPIPE, SIG_IGN);
  int rc = mode == "client" ? testcluster::RunClientTool(args, out, err)
                            : testcluster::RunCompareTool(args, out, err);
  // Both texts are complete before anything is printed. Flushing the output first keeps it ahead
  // of the errors when both streams go to the same place.
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  std::fputs(err.c_str(), stderr);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // The tool word must be the first argument, and this test has to come before ParseFlags, which
  // would refuse it as an unknown flag.
  if (argc >= 2 &&
      (std::string_view(argv[1]) == "client" || std::string_view(argv[1]) == "compare")) {
    return RunTool(argc, argv);
  }
  testcluster::ClusterOptions options;
  std::vector<testcluster::auth::UserSpec> users;
  int shards = 0;
  int noop_seconds = 10;
  if (!ParseFlags(argc, argv, options, users, &shards, &noop_seconds)) return 2;

  // Block the stop signals in every thread (the server's threads inherit the mask) and take
  // them synchronously below, so no handler runs inside a connection thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Has to come before either Start call, because a thread gets its mask from its creator at
  // creation. A stop signal that arrives during startup stays pending and is taken by sigwait
  // after the ready line.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (shards > 0) return RunSharded(options, shards, noop_seconds, users, stop_signals);
  auto cluster = testcluster::Cluster::Start(options);
  if (!cluster) {
    std::fprintf(stderr, "quarro-testd: %s\n", cluster.error().Message().c_str());
    return 1;
  }
  testcluster::Cluster& c = **cluster;
  // The server is already running here, so a client that connects before the ready line may find
  // its user not yet created. The name is saved first because Create is handed the user by move.
  for (testcluster::auth::UserSpec& u : users) {
    std::string who = u.name + "@" + u.db;
    if (base::Error err = c.data().auth->users().Create(std::move(u))) {
      std::fprintf(stderr, "quarro-testd: user %s: %s\n", who.c_str(), err.Message().c_str());
      return 1;
    }
  }
  std::vector<std::string> members = c.MemberAddresses();
  std::vector<std::string> routers = c.RouterAddresses();
  bool have_members = !members.empty();
  // When the cluster lists no member addresses, the first router supplies "address" and "port",
  // and the "members" key is left out below. One of the two lists must therefore be non-empty.
  std::string first = have_members ? members[0] : routers[0];
  uint16_t port = have_members ? c.member_port(0) : c.router_port(0);
  std::string line =
      fmt::format("{{\"address\":{},\"port\":{}", testcluster::JsonQuote(first), port);
  // Keys that do not apply are omitted, not printed empty: a standalone without routers has no
  // "replSet" and no "routers". Readers should test for a key before using it.
  if (!options.repl_set.empty()) {
    line += fmt::format(",\"replSet\":{}", testcluster::JsonQuote(options.repl_set));
  }
  if (have_members) line += fmt::format(",\"members\":{}", JsonList(members));
  if (!routers.empty()) line += fmt::format(",\"routers\":{}", JsonList(routers));
  if (!options.server.unix_socket.empty()) {
    line += fmt::format(",\"unixSocket\":{}", testcluster::JsonQuote(options.server.unix_socket));
  }
  line += "}\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);

  int sig = 0;
  // Same wait as in RunSharded: only a stop signal ends it, and Stop then runs on the main thread,
  // outside any signal handler.
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  c.Stop();
  return 0;
}
