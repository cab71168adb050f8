#include "quarro-driver/driver/connstring/connstring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace quarro::connstring {
namespace connstring_test {

using namespace std::chrono_literals;

// Seed lists answered from a table: tests never query a name server.
dns::Resolver FakeResolver() {
  static const auto* srv = new std::map<std::string, std::vector<dns::SRV>>{
      {"_quarrodb._tcp.one.d.e", {{.Target = "a.d.e.", .Port = 27017}}},
      {"_quarrodb._tcp.two.d.e",
       {{.Target = "a.d.e.", .Port = 27017}, {.Target = "b.d.e.", .Port = 27018}}},
      {"_quarrodb._tcp.five.d.e",
       {{.Target = "h1.d.e.", .Port = 1},
        {.Target = "h2.d.e.", .Port = 2},
        {.Target = "h3.d.e.", .Port = 3},
        {.Target = "h4.d.e.", .Port = 4},
        {.Target = "h5.d.e.", .Port = 5}}},
      {"_svc._tcp.one.d.e", {{.Target = "s.d.e.", .Port = 1}}},
      {"_quarrodb._tcp.bad.d.e", {{.Target = "x.other.f.", .Port = 1}}},
      {"_quarrodb._tcp.zero.d.e", {{.Target = "z.d.e.", .Port = 0}}},
      {"_quarrodb._tcp.txt.d.e", {{.Target = "t.d.e.", .Port = 27017}}},
      {"_quarrodb._tcp.txtlb.d.e", {{.Target = "t.d.e.", .Port = 27017}}},
      {"_quarrodb._tcp.empty.d.e", {}},
  };
  static const auto* txt = new std::map<std::string, std::vector<std::string>>{
      {"txt.d.e", {"authSource=src&replicaSet=rs0"}},
      {"txtlb.d.e", {"loadBalanced=true"}},
      {"multi.d.e", {"authSource=a", "authSource=b"}},
      {"txtbad.d.e", {"ssl=true"}},
  };
  return dns::Resolver{
      .LookupSRV = [](std::string_view service, std::string_view proto,
                      std::string_view name) -> base::Result<dns::SRVLookup> {
        const std::string key =
            "_" + std::string(service) + "._" + std::string(proto) + "." + std::string(name);
        auto it = srv->find(key);
        if (it == srv->end())
          return base::Unexpected(base::New("lookup " + key + ": no such host"));
        return dns::SRVLookup{.CName = "", .Records = it->second};
      },
      .LookupTXT = [](std::string_view name) -> base::Result<std::vector<std::string>> {
        auto it = txt->find(std::string(name));
        if (it == txt->end()) return base::Unexpected(base::New("no such host"));
        return it->second;
      },
  };
}

using Check = std::function<void(const ConnString&)>;

struct Case {
  Case(std::string uri, std::string parse_error = "", std::string validate_error = "",
       Check check = nullptr, std::vector<std::string> secrets = {},
       base::Error validate_is = nullptr)
      : uri(std::move(uri)),
        parse_error(std::move(parse_error)),
        validate_error(std::move(validate_error)),
        check(std::move(check)),
        secrets(std::move(secrets)),
        validate_is(std::move(validate_is)) {}

  std::string uri;                   // "?..." stands for "quarrodb://localhost/db?..."
  std::string parse_error;           // the whole text of the parse failure; empty: parses
  std::string validate_error;        // the text Validate returns; empty: valid
  Check check;                       // field checks on a parsed record
  std::vector<std::string> secrets;  // texts that must never be printed
  base::Error validate_is;           // the exported error Validate must return by identity
};

std::string Expand(const std::string& uri) {
  return uri.starts_with("?") ? "quarrodb://localhost/db" + uri : uri;
}

const std::vector<Case>& Cases() {
  static const auto* cases = new std::vector<Case>{
      // Scheme, user information and hosts.
      {"quarrodb://localhost", "", "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.Scheme, "quarrodb");
         EXPECT_EQ(cs.Hosts, std::vector<std::string>{"localhost"});
         EXPECT_EQ(cs.RawHosts, std::vector<std::string>{"localhost"});
         EXPECT_EQ(cs.Database, "");
         EXPECT_TRUE(cs.Options.empty());
         EXPECT_TRUE(cs.UnknownOptions.empty());
         EXPECT_EQ(cs.AuthSource, "");
         EXPECT_FALSE(cs.UsernameSet);
         EXPECT_FALSE(cs.SSLSet);
         EXPECT_FALSE(cs.HasAuthParameters());
       }},
      {"QUARRODB://localhost", R"(error parsing uri: scheme must be "quarrodb" or "quarrodb+srv")"},
      {"quarrodb:/localhost", R"(error parsing uri: scheme must be "quarrodb" or "quarrodb+srv")"},
      {"", R"(error parsing uri: scheme must be "quarrodb" or "quarrodb+srv")"},
      {"quarrodb://user@host", "", "",
       [](const ConnString& cs) {
         EXPECT_TRUE(cs.UsernameSet);
         EXPECT_EQ(cs.Username, "user");
         EXPECT_FALSE(cs.PasswordSet);
         EXPECT_EQ(cs.AuthSource, "admin");
         EXPECT_FALSE(cs.AuthSourceSet);
         EXPECT_TRUE(cs.HasAuthParameters());
       }},
      {"quarrodb://user@host/shop", "", "",
       [](const ConnString& cs) { EXPECT_EQ(cs.AuthSource, "shop"); }},
      {"quarrodb://@host", "", "username required if URI contains user info",
       [](const ConnString& cs) {
         EXPECT_TRUE(cs.UsernameSet);
         EXPECT_EQ(cs.Username, "");
       }},
      {"quarrodb://u:@host", "", "",
       [](const ConnString& cs) {
         EXPECT_TRUE(cs.PasswordSet);
         EXPECT_EQ(cs.Password, "");
       }},
      {"quarrodb://u:Zq9:k7@host",
       "error parsing uri: unescaped colon in password",
       "",
       nullptr,
       {"Zq9:k7"}},
      {"quarrodb://u:Zq9%3Ak7@host",
       "",
       "",
       [](const ConnString& cs) {
         EXPECT_TRUE(cs.PasswordSet);
         EXPECT_EQ(cs.Password, "Zq9:k7");
       },
       {"Zq9%3Ak7", "Zq9:k7"}},
      {"quarrodb://u:Zq9/k7@host",
       "error parsing uri: unescaped slash in password",
       "",
       nullptr,
       {"Zq9/k7"}},
      {"quarrodb://u:Zq9%k7@host",
       "error parsing uri: invalid password: invalid URL escape",
       "",
       nullptr,
       {"Zq9%k7"}},
      {"quarrodb://u%zz@host", R"(error parsing uri: invalid username: invalid URL escape "%zz")"},
      {"quarrodb://u/x@host", "error parsing uri: unescaped slash in username"},
      {"quarrodb://u+1:p+w@host/db+1?appName=a+b",
       "",
       "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.Username, "u+1");
         EXPECT_EQ(cs.Password, "p+w");
         EXPECT_EQ(cs.Database, "db 1");
         EXPECT_EQ(cs.AppName, "a b");
       },
       {"p+w"}},
      {"quarrodb://host/?appName=a@b", "error parsing uri: unescaped slash in username"},
      {"quarrodb://a@b@host", "error parsing uri: unescaped @ sign in user info"},
      {"quarrodb://host?w=1", "error parsing uri: must have a / before the query ?"},
      {"quarrodb://host/?w=1", "", "",
       [](const ConnString& cs) {
         EXPECT_TRUE(cs.WNumberSet);
         EXPECT_EQ(cs.WNumber, 1);
       }},
      {"quarrodb://h1,,h2:27018/", "", "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.Hosts, (std::vector<std::string>{"h1", "h2:27018"}));
         EXPECT_EQ(cs.RawHosts, cs.Hosts);
       }},
      {"quarrodb://Host%2Dx:1", "", "",  // decoded, case kept, no default port added
       [](const ConnString& cs) { EXPECT_EQ(cs.Hosts, std::vector<std::string>{"Host-x:1"}); }},
      {"quarrodb://h:0",
       R"(error parsing uri: invalid host "h:0": port must be in the range [1, 65535])"},
      {"quarrodb://h:65536",
       R"(error parsing uri: invalid host "h:65536": port must be in the range [1, 65535])"},
      {"quarrodb://h:65535,h:", "", "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.Hosts, (std::vector<std::string>{"h:65535", "h:"}));
       }},
      {"quarrodb://h:x",
       R"(error parsing uri: invalid host "h:xxxxx": port must be an integer: invalid syntax)"},
      {"quarrodb://h:99999999999999999999",
       R"(error parsing uri: invalid host "h:99999999999999999999": port must be an integer: value out of range)"},
      {"quarrodb://::1",
       R"(error parsing uri: invalid host "::1": address ::1: too many colons in address)"},
      {"quarrodb://[::1],[::1]:27017", "", "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.Hosts, (std::vector<std::string>{"[::1]", "[::1]:27017"}));
       }},
      {"quarrodb://h%zz",
       R"(error parsing uri: invalid host "h%zz": invalid host "h%zz": invalid URL escape "%zz")"},
      {"quarrodb:///db", "error parsing uri: must have at least 1 host"},
      {"quarrodb://,/", "error parsing uri: must have at least 1 host"},
      {"quarrodb://h/d%zz",
       R"(error parsing uri: invalid database "d%zz": invalid URL escape "%zz")"},
      {"quarrodb://h/?", "", "", [](const ConnString& cs) { EXPECT_TRUE(cs.Options.empty()); }},

      // Option syntax and bookkeeping.
      {"?=1", "error parsing uri: invalid option"},
      {"?novalue", "error parsing uri: invalid option"},
      {"?a%zz=1", R"(error parsing uri: invalid option key "a%zz": invalid URL escape "%zz")"},
      {"?appName=%4", R"(error parsing uri: invalid option value "%4": invalid URL escape "%4")"},
      {"?fooBar=1", "", "",
       [](const ConnString& cs) {
         const OptionMap want{{"foobar", {"1"}}};
         EXPECT_EQ(cs.UnknownOptions, want);
         EXPECT_EQ(cs.Options, want);
       }},
      {"?appName=a;;APPNAME=b&", "", "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.AppName, "b");
         EXPECT_EQ(cs.Options, (OptionMap{{"appname", {"a", "b"}}}));
         EXPECT_TRUE(cs.UnknownOptions.empty());
       }},

      // Write concern.
      {"?w=majority", "", "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.WString, "majority");
         EXPECT_FALSE(cs.WNumberSet);
       }},
      {"?w=2&w=dcs", "", "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.WString, "dcs");
         EXPECT_FALSE(cs.WNumberSet);
         EXPECT_EQ(cs.WNumber, 2);
       }},
      {"?w=0&journal=true", "", "a write concern cannot have both w=0 and j=true"},
      {"?w=0&journal=false", "", "",
       [](const ConnString& cs) {
         EXPECT_TRUE(cs.JSet);
         EXPECT_FALSE(cs.J);
       }},
      {"?w=-1", R"(error parsing uri: invalid value for "w": "-1")"},
      {"?journal=yes", R"(error parsing uri: invalid value for "journal": "yes")"},

      // TLS.
      {"?tls=true&ssl=false",
       "error parsing uri: tls and ssl options, when both specified, must be equivalent"},
      {"?TLS=true&ssl=true", "", "",
       [](const ConnString& cs) {
         EXPECT_TRUE(cs.SSL);
         EXPECT_TRUE(cs.SSLSet);
       }},
      {"?tls=TRUE", R"(error parsing uri: invalid value for "tls": "TRUE")"},
      {"?tlsCAFile=ca.pem", "", "",
       [](const ConnString& cs) {
         EXPECT_TRUE(cs.SSL);
         EXPECT_TRUE(cs.SSLSet);
         EXPECT_EQ(cs.SSLCaFile, "ca.pem");
         EXPECT_TRUE(cs.SSLCaFileSet);
       }},
      {"?tlsInsecure=true", "", "",
       [](const ConnString& cs) {
         EXPECT_FALSE(cs.SSL);
         EXPECT_FALSE(cs.SSLSet);
         EXPECT_TRUE(cs.SSLInsecure);
         EXPECT_TRUE(cs.SSLInsecureSet);
       }},
      {"?tlsCertificateKeyFilePassword=Zq9k7",
       "",
       "",
       [](const ConnString& cs) {
         EXPECT_FALSE(cs.SSLSet);
         ASSERT_TRUE(cs.SSLClientCertificateKeyPasswordSet);
         EXPECT_EQ(cs.SSLClientCertificateKeyPassword(), "Zq9k7");
       },
       {"Zq9k7"}},
      {"?sslClientCertificateKeyPassword=Zq9%k7",
       R"(error parsing uri: invalid option value for "sslClientCertificateKeyPassword": invalid URL escape)",
       "",
       nullptr,
       {"Zq9%k7"}},
      {"?tlsCertificateKeyFile=a.pem&tlsCertificateFile=b.pem", "",
       "the sslClientCertificateKeyFile/tlsCertificateKeyFile URI option cannot be provided along "
       "with tlsCertificateFile or tlsPrivateKeyFile"},
      {"?tlsCertificateFile=b.pem", "",
       "the tlsPrivateKeyFile URI option must be provided if the tlsCertificateFile option is "
       "specified"},
      {"?tlsPrivateKeyFile=k.pem", "",
       "the tlsCertificateFile URI option must be provided if the tlsPrivateKeyFile option is "
       "specified"},
      {"?tlsCertificateFile=b.pem&tls=false", "", "",  // TLS off: its files are not checked
       [](const ConnString& cs) { EXPECT_FALSE(cs.SSL); }},
      {"?tlsInsecure=true&tlsDisableOCSPEndpointCheck=true", "",
       "the sslInsecure/tlsInsecure URI option cannot be provided along with "
       "tlsDisableOCSPEndpointCheck "},
      {"?tlsCertificateKeyFile=a.pem&tlsInsecure=true&tlsDisableOCSPEndpointCheck=false", "", "",
       [](const ConnString& cs) { EXPECT_TRUE(cs.SSLDisableOCSPEndpointCheckSet); }},

      // Direct connections and load balancing.
      {"?connect=direct&directConnection=false",
       R"(error parsing uri: options connect="direct" and directConnection="false" conflict)"},
      {"?directConnection=true&connect=automatic",
       R"(error parsing uri: options connect="automatic" and directConnection=true conflict)"},
      {"?connect=DIRECT&directConnection=TRUE", "", "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.Connect, SingleConnect);
         EXPECT_TRUE(cs.ConnectSet);
         EXPECT_TRUE(cs.DirectConnection);
         EXPECT_TRUE(cs.DirectConnectionSet);
       }},
      {"?connect=bogus", R"(error parsing uri: invalid 'connect' value: "bogus")"},
      {"?directConnection=1", R"(error parsing uri: invalid 'directConnection' value: "1")"},
      {"quarrodb://a,b/?directConnection=true", "",
       "a direct connection cannot be made if multiple hosts are specified"},
      {"?loadBalanced=true&replicaSet=rs0",
       "",
       "loadBalanced cannot be set to true if a replica set name is specified",
       nullptr,
       {},
       ErrLoadBalancedWithReplicaSet},
      {"quarrodb://a,b/?loadBalanced=true",
       "",
       "loadBalanced cannot be set to true if multiple hosts are specified",
       nullptr,
       {},
       ErrLoadBalancedWithMultipleHosts},
      {"?loadBalanced=true&directConnection=true",
       "",
       "loadBalanced cannot be set to true if the direct connection option is specified",
       nullptr,
       {},
       ErrLoadBalancedWithDirectConnection},

      // Numbers and durations.
      {"?connectTimeoutMS=1500&heartbeatFrequencyMS=2&localThresholdMS=3&maxIdleTimeMS=4"
       "&serverSelectionTimeoutMS=5&socketTimeoutMS=6&timeoutMS=0",
       "", "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.ConnectTimeout, 1500ms);
         EXPECT_EQ(cs.HeartbeatInterval, 2ms);
         EXPECT_EQ(cs.LocalThreshold, 3ms);
         EXPECT_EQ(cs.MaxConnIdleTime, 4ms);
         EXPECT_EQ(cs.ServerSelectionTimeout, 5ms);
         EXPECT_EQ(cs.SocketTimeout, 6ms);
         EXPECT_EQ(cs.Timeout, 0ms);
         EXPECT_TRUE(cs.ConnectTimeoutSet && cs.HeartbeatIntervalSet && cs.LocalThresholdSet &&
                     cs.MaxConnIdleTimeSet && cs.ServerSelectionTimeoutSet && cs.SocketTimeoutSet &&
                     cs.TimeoutSet);
       }},
      {"?heartbeatIntervalMS=%2B7", "", "",
       [](const ConnString& cs) { EXPECT_EQ(cs.HeartbeatInterval, 7ms); }},
      {"?connectTimeoutMS=-1", R"(error parsing uri: invalid value for "connectTimeoutMS": "-1")"},
      {"?socketTimeoutMS=1.5", R"(error parsing uri: invalid value for "socketTimeoutMS": "1.5")"},
      // More milliseconds than a duration holds is refused, not wrapped to a negative span.
      {"?connectTimeoutMS=9223372036855",
       R"(error parsing uri: invalid value for "connectTimeoutMS": "9223372036855")"},
      {"?maxStaleness=90", "", "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.MaxStaleness, 90s);
         EXPECT_TRUE(cs.MaxStalenessSet);
       }},
      {"?maxStalenessSeconds=90", "", "",
       [](const ConnString& cs) { EXPECT_EQ(cs.MaxStaleness, 90s); }},
      {"?maxPoolSize=10&minPoolSize=1&maxConnecting=3&maxAdaptiveRetries=4", "", "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.MaxPoolSize, 10u);
         EXPECT_EQ(cs.MinPoolSize, 1u);
         EXPECT_EQ(cs.MaxConnecting, 3u);
         EXPECT_EQ(cs.MaxAdaptiveRetries, 4u);
         EXPECT_TRUE(cs.MaxPoolSizeSet && cs.MinPoolSizeSet && cs.MaxConnectingSet &&
                     cs.MaxAdaptiveRetriesSet);
       }},
      {"?maxPoolSize=99999999999999999999",
       R"(error parsing uri: invalid value for "maxPoolSize": "99999999999999999999")"},
      {"?zlibCompressionLevel=-1&zstdCompressionLevel=22&compressors=zstd,zlib", "", "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.ZlibLevel, 6);
         EXPECT_TRUE(cs.ZlibLevelSet);
         EXPECT_EQ(cs.ZstdLevel, 22);
         EXPECT_EQ(cs.Compressors, (std::vector<std::string>{"zstd", "zlib"}));
       }},
      {"?zlibCompressionLevel=10",
       R"(error parsing uri: invalid value for "zlibCompressionLevel": "10")"},
      {"?zstdCompressionLevel=23",
       R"(error parsing uri: invalid value for "zstdCompressionLevel": "23")"},
      {"?zstdCompressionLevel=-2",
       R"(error parsing uri: invalid value for "zstdCompressionLevel": "-2")"},

      // Read preference and other texts.
      {"?readPreference=Nearest&readPreferenceTags=dc:ny,rack:1&readPreferenceTags=", "", "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.ReadPreference, "Nearest");
         EXPECT_EQ(cs.ReadPreferenceTagSets,
                   (std::vector<StringMap>{{{"dc", "ny"}, {"rack", "1"}}, {}}));
       }},
      {"?readPreferenceTags=dc",
       R"(error parsing uri: invalid value for "readPreferenceTags": "dc")"},
      {"?readPreferenceTags=dc:a:b",
       R"(error parsing uri: invalid value for "readPreferenceTags": "dc:a:b")"},
      {"?serverMonitoringMode=poll&readConcernLevel=majority&replicaSet=rs0", "", "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.ServerMonitoringMode, "poll");
         EXPECT_EQ(cs.ReadConcernLevel, "majority");
         EXPECT_EQ(cs.ReplicaSet, "rs0");
       }},
      {"?serverMonitoringMode=Poll",
       R"(error parsing uri: invalid value for "serverMonitoringMode": "Poll")"},
      {"?srvMaxHosts=2", "error parsing uri: cannot specify srvMaxHosts on non-SRV URI"},
      {"?srvServiceName=svc", "error parsing uri: cannot specify srvServiceName on non-SRV URI"},

      // Authentication defaults and checks.
      {"?authSource=", "error parsing uri: authSource must be non-empty when supplied in a URI"},
      {"?authSource=other", "", "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.AuthSource, "other");
         EXPECT_TRUE(cs.AuthSourceSet);
       }},
      {"?authMechanismProperties=A:b", "", "",
       [](const ConnString& cs) { EXPECT_EQ(cs.AuthSource, "db"); }},
      {"?authMechanism=GSSAPI&authSource=admin",
       "error parsing uri: auth source must be $external"},
      {"quarrodb://user@host/?authMechanism=GSSAPI", "", "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.AuthMechanismProperties, (StringMap{{"SERVICE_NAME", "quarrodb"}}));
         EXPECT_EQ(cs.AuthSource, "$external");
       }},
      {"quarrodb://user@host/?authMechanism=gssapi&authMechanismProperties=SERVICE_NAME:,"
       "CANONICALIZE_HOST_NAME:true",
       "", "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.AuthMechanismProperties,
                   (StringMap{{"CANONICALIZE_HOST_NAME", "true"}, {"SERVICE_NAME", "quarrodb"}}));
       }},
      {"quarrodb://user@host/?authMechanism=GSSAPI&authMechanismProperties=BAD:Zq9k7",
       "",
       "invalid auth property for GSSAPI",
       nullptr,
       {"Zq9k7"}},
      {"?authMechanism=GSSAPI", "", "username required for GSSAPI"},
      {"?authMechanismProperties=Zq9k7",
       "error parsing uri: invalid authMechanism property",
       "",
       nullptr,
       {"Zq9k7"}},
      {"?authMechanismProperties=:Zq9k7",
       "error parsing uri: invalid authMechanism property",
       "",
       nullptr,
       {"Zq9k7"}},
      {"?authMechanismProperties=A:Zq9%k7",
       R"(error parsing uri: invalid option value for "authMechanismProperties": invalid URL escape)",
       "",
       nullptr,
       {"Zq9%k7"}},
      {"?authMechanismProperties=A:x:y,B:z&authMechanismProperties=C:w", "", "",
       [](const ConnString& cs) {
         EXPECT_TRUE(cs.AuthMechanismPropertiesSet);
         EXPECT_EQ(cs.AuthMechanismProperties, (StringMap{{"C", "w"}}));
       }},
      {"quarrodb://u:Zq9k7@h/?authMechanism=PLAIN&authMechanismProperties=A:b",
       "",
       "PLAIN cannot have mechanism properties",
       [](const ConnString& cs) { EXPECT_EQ(cs.AuthSource, "$external"); },
       {"Zq9k7"}},
      {"quarrodb://u@h/shop?authMechanism=plain", "", "password required for PLAIN",
       [](const ConnString& cs) { EXPECT_EQ(cs.AuthSource, "shop"); }},
      {"quarrodb://u@h/?authMechanism=SCRAM-SHA-256", "", "password required for SCRAM-SHA-256",
       [](const ConnString& cs) { EXPECT_EQ(cs.AuthSource, "admin"); }},
      {"quarrodb://h/?authMechanism=scram-sha-1", "", "username required for SCRAM-SHA-1"},
      {"quarrodb://u:Zq9k7@h/?authMechanism=SCRAM-SHA-1", "", "", nullptr, {"Zq9k7"}},
      {"quarrodb://u:Zq9k7@h/?authMechanism=QUARRODB-X509",
       "",
       "password cannot be specified for QUARRO-X509",
       [](const ConnString& cs) { EXPECT_EQ(cs.AuthSource, "$external"); },
       {"Zq9k7"}},
      {"?authMechanism=QUARRODB-X509&authMechanismProperties=A:Zq9k7",
       "",
       "QUARRO-X509 cannot have mechanism properties",
       nullptr,
       {"Zq9k7"}},
      {"quarrodb://u@h/?authMechanism=QUARRODB-AWS", "",
       "username without password is invalid for QUARRODB-AWS"},
      {"quarrodb://:Zq9k7@h/?authMechanism=QUARRODB-AWS",
       "",
       "password without username is invalid for QUARRODB-AWS",
       nullptr,
       {"Zq9k7"}},
      {"quarrodb://u:Zq9k7@h/?authMechanism=QUARRODB-AWS&authMechanismProperties=X:Zq8k6",
       "",
       "invalid auth property for QUARRODB-AWS",
       nullptr,
       {"Zq9k7", "Zq8k6"}},
      {"?authMechanism=QUARRODB-AWS&authMechanismProperties=AWS_SESSION_TOKEN:Zq9k7",
       "",
       "token without username and password is invalid for QUARRODB-AWS",
       nullptr,
       {"Zq9k7"}},
      {"quarrodb://u:Zq9k7@h/?authMechanism=QUARRODB-OIDC",
       "",
       "password cannot be specified for QUARRODB-OIDC",
       nullptr,
       {"Zq9k7"}},
      {"?authMechanism=QUARRODB-OIDC&authMechanismProperties=ALLOWED_HOSTS:Zq9k7",
       "",
       R"(ALLOWED_HOSTS cannot be specified in the URI connection string for the "QUARRODB-OIDC" auth mechanism, it must be specified through the ClientOptions directly)",
       nullptr,
       {"Zq9k7"}},
      {"?authMechanism=quarrodb-oidc&authMechanismProperties=ALLOWED_HOSTS:x", "", "",
       [](const ConnString& cs) { EXPECT_EQ(cs.AuthSource, "$external"); }},
      {"quarrodb://u:Zq9k7@h/?authMechanism=bogus",
       "error parsing uri: invalid auth mechanism",
       "",
       nullptr,
       {"Zq9k7"}},

      // The seed-list form.
      {"quarrodb+srv://one.d.e/", "", "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.Scheme, "quarrodb+srv");
         EXPECT_EQ(cs.Hosts, std::vector<std::string>{"a.d.e:27017"});
         EXPECT_EQ(cs.RawHosts, std::vector<std::string>{"one.d.e"});
         EXPECT_TRUE(cs.SSL);
         EXPECT_TRUE(cs.SSLSet);
       }},
      {"quarrodb+srv://one.d.e/?tls=false", "", "",
       [](const ConnString& cs) { EXPECT_FALSE(cs.SSL); }},
      {"quarrodb+srv://txt.d.e/?replicaSet=override", "", "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.AuthSource, "src");
         EXPECT_TRUE(cs.AuthSourceSet);
         EXPECT_EQ(cs.ReplicaSet, "override");
         EXPECT_EQ(cs.Options.at("replicaset"), (std::vector<std::string>{"rs0", "override"}));
       }},
      {"quarrodb+srv://txtlb.d.e/?srvMaxHosts=1",
       "",
       "srvMaxHosts cannot be a positive value if loadBalanced is set to true",
       nullptr,
       {},
       ErrSRVMaxHostsWithLoadBalanced},
      {"quarrodb+srv://multi.d.e", "error parsing uri: multiple records from TXT not supported"},
      {"quarrodb+srv://txtbad.d.e", "error parsing uri: cannot specify option 'ssl' in TXT record"},
      {"quarrodb+srv://one.d.e:27017",
       "error parsing uri: URI with srv must not include a port number"},
      {"quarrodb+srv://a.d.e,b.d.e",
       "error parsing uri: URI with SRV must include one and only one hostname"},
      {"quarrodb+srv://one.d.e/?srvServiceName=svc", "", "",
       [](const ConnString& cs) { EXPECT_EQ(cs.Hosts, std::vector<std::string>{"s.d.e:1"}); }},
      {"quarrodb+srv://one.d.e/?srvServiceName=",
       "error parsing uri: srvServiceName value must be between 1 and 62 characters"},
      {"quarrodb+srv://one.d.e/?srvServiceName=" + std::string(63, 's'),
       "error parsing uri: srvServiceName value must be between 1 and 62 characters"},
      {"quarrodb+srv://bad.d.e",
       "error parsing uri: domain suffix from SRV record not matched input domain"},
      {"quarrodb+srv://zero.d.e",
       R"(error parsing uri: invalid host "z.d.e:0": port must be in the range [1, 65535])"},
      {"quarrodb+srv://nowhere.d.e",
       "error parsing uri: lookup _quarrodb._tcp.nowhere.d.e: no such host"},
      {"quarrodb+srv://empty.d.e", "error parsing uri: must have at least 1 host"},
      {"quarrodb+srv://one.d.e/?directConnection=true", "",
       "a direct connection cannot be made if an SRV URI is used"},
      {"quarrodb+srv://two.d.e/?directConnection=true", "",
       "a direct connection cannot be made if multiple hosts are specified"},
      {"quarrodb+srv://five.d.e/?srvMaxHosts=2", "", "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.SRVMaxHosts, 2);
         ASSERT_EQ(cs.Hosts.size(), 2u);
         const std::set<std::string> all = {"h1.d.e:1", "h2.d.e:2", "h3.d.e:3", "h4.d.e:4",
                                            "h5.d.e:5"};
         EXPECT_TRUE(all.contains(cs.Hosts[0]));
         EXPECT_TRUE(all.contains(cs.Hosts[1]));
         EXPECT_NE(cs.Hosts[0], cs.Hosts[1]);
       }},
      {"quarrodb+srv://two.d.e/?srvMaxHosts=2", "", "",  // no more hosts than the limit: kept
       [](const ConnString& cs) {
         EXPECT_EQ(cs.Hosts, (std::vector<std::string>{"a.d.e:27017", "b.d.e:27018"}));
       }},
      {"quarrodb+srv://five.d.e/?srvMaxHosts=2&replicaSet=rs0",
       "",
       "srvMaxHosts cannot be a positive value if a replica set name is specified",
       nullptr,
       {},
       ErrSRVMaxHostsWithReplicaSet},
      {"quarrodb+srv://five.d.e/?srvMaxHosts=-1",
       R"(error parsing uri: invalid value for "srvMaxHosts": "-1")"},
  };
  return *cases;
}

TEST(ConnString, ParseAndValidateTable) {
  const dns::Resolver resolver = FakeResolver();
  for (const Case& c : Cases()) {
    const std::string uri = Expand(c.uri);
    SCOPED_TRACE(uri);
    auto parsed = ParseWithResolver(uri, resolver);
    if (!c.parse_error.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().Message(), c.parse_error);
      // The cause stays reachable below the prefix.
      ASSERT_EQ(parsed.error().Unwrap().size(), 1u);
      EXPECT_EQ("error parsing uri: " + parsed.error().Unwrap()[0].Message(), c.parse_error);
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    const ConnString& cs = **parsed;
    EXPECT_EQ(cs.Original, uri);
    if (c.check) c.check(cs);
    base::Error err = cs.Validate();
    if (c.validate_error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.validate_error);
      if (c.validate_is) {
        EXPECT_EQ(err, c.validate_is);
      }
    }
  }
}

// No secret of any case reaches a printed text: neither a parse or validation error nor the
// record's text form shows any three consecutive characters of it.
TEST(ConnString, SecretsNeverAppearInTexts) {
  const dns::Resolver resolver = FakeResolver();
  auto expect_hidden = [](const std::string& text, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
      for (size_t i = 0; i + 3 <= secret.size(); ++i) {
        EXPECT_EQ(text.find(secret.substr(i, 3)), std::string::npos)
            << "\"" << text << "\" shows part of a secret";
      }
    }
  };
  int checked = 0;
  for (const Case& c : Cases()) {
    if (c.secrets.empty()) continue;
    const std::string uri = Expand(c.uri);
    SCOPED_TRACE(uri);
    auto parsed = ParseWithResolver(uri, resolver);
    if (!parsed) {
      expect_hidden(parsed.error().Message(), c.secrets);
    } else {
      expect_hidden((*parsed)->String(), c.secrets);
      if (base::Error err = (*parsed)->Validate()) expect_hidden(err.Message(), c.secrets);
    }
    ++checked;
  }
  EXPECT_GT(checked, 10);  // the table does exercise secrets
}

TEST(ConnString, StringRedactsSecrets) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"quarrodb://u:pw@h/db?appName=x", "quarrodb://u:xxxxx@h/db?appName=x"},
      {"quarrodb://u:@h", "quarrodb://u:xxxxx@h"},
      {"quarrodb://u@h", "quarrodb://u@h"},
      {"quarrodb://h/?tlsCertificateKeyFilePassword=pw&w=1;authMechanismProperties=A:b&x",
       "quarrodb://h/?tlsCertificateKeyFilePassword=xxxxx&w=1;authMechanismProperties=xxxxx&x"},
      {"quarrodb://h/?SSLCLIENTCERTIFICATEKEYPASSWORD=pw",
       "quarrodb://h/?SSLCLIENTCERTIFICATEKEYPASSWORD=xxxxx"},
      {"quarrodb://h/?tlsCertificateKeyFile%50assword=pw",
       "quarrodb://h/?tlsCertificateKeyFile%50assword=xxxxx"},
      {"quarrodb+srv://u:p%zz@h", "quarrodb+srv://u:xxxxx@h"},
      {"no scheme u:pw@h", "no scheme u:xxxxx@h"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Redact(c.in), c.want);
  }
  auto cs = ParseWithResolver("quarrodb://u:pw@h/?authMechanismProperties=A:b", FakeResolver());
  ASSERT_TRUE(cs.has_value());
  EXPECT_EQ((*cs)->String(), "quarrodb://u:xxxxx@h/?authMechanismProperties=xxxxx");
}

// Strings that once let a secret through: a password-like option the table does not know, a
// password whose "@" is missing (read as a port), and a password holding an unescaped "@". Each
// gives its redacted form and, when it does not parse, an error that quotes no part of the secret.
TEST(ConnString, SecretsInMalformedPlacesStayHidden) {
  struct Case {
    const char* uri;
    const char* redacted;
    const char* parse_error;  // empty: parses
    Check check = nullptr;
  };
  const Case cases[] = {
      // Any key holding "password", in any case, known or not.
      {"quarrodb://h/?appName=a&ProxyPassWord=pxSecret&w=1",
       "quarrodb://h/?appName=a&ProxyPassWord=xxxxx&w=1", "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.UnknownOptions, (OptionMap{{"proxypassword", {"xxxxx"}}}));
         EXPECT_EQ(cs.Options.at("proxypassword"), std::vector<std::string>{"pxSecret"});
       }},
      {"quarrodb://h/?proxyPassword=px%zzSecret", "quarrodb://h/?proxyPassword=xxxxx",
       R"(error parsing uri: invalid option value for "proxyPassword": invalid URL escape)"},
      // No "@": the password reads as a port that is not a number.
      {"quarrodb://user:s3cretPW", "quarrodb://user:xxxxx",
       R"(error parsing uri: invalid host "user:xxxxx": port must be an integer: invalid syntax)"},
      {"quarrodb://user:s3cretPW,h2/db", "quarrodb://user:xxxxx,h2/db",
       R"(error parsing uri: invalid host "user:xxxxx": port must be an integer: invalid syntax)"},
      {"quarrodb://user:s3cr%zzetPW", "quarrodb://user:xxxxx",
       R"(error parsing uri: invalid host "user:xxxxx": invalid host "user:xxxxx": invalid URL escape)"},
      {"quarrodb://user:s3cr%3AetPW/", "quarrodb://user:xxxxx/",
       R"(error parsing uri: invalid host "user:xxxxx": too many colons in address)"},
      // An unescaped "@" in the password: the user information runs to the last one.
      {"quarrodb://user:s3c@retPW@host/", "quarrodb://user:xxxxx@host/",
       "error parsing uri: unescaped @ sign in user info"},
      {"quarrodb://user:s3c@re@tPW@host/?w=1", "quarrodb://user:xxxxx@host/?w=1",
       "error parsing uri: unescaped @ sign in user info"},
      // ... and in an option's value, where the parser takes the hosts and options for user
      // information: all the options are hidden, as either reading may hold a secret.
      {"quarrodb://host/?tlsCertificateKeyFilePassword=s3c@retPW&w=1", "quarrodb://host/?xxxxx",
       "error parsing uri: unescaped slash in username"},
      {"quarrodb://h/?k:x=1@hpassword=s3cretPW", "quarrodb://h/?xxxxx",
       "error parsing uri: unescaped slash in username"},
      // What is no secret stays as it was.
      {"quarrodb://u:pw@h1:27017,[::1]:27018,h3:/?appName=a@b",
       "quarrodb://u:xxxxx@h1:27017,[::1]:27018,h3:/?appName=a@b", ""},
  };
  const dns::Resolver resolver = FakeResolver();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(Redact(c.uri), c.redacted);
    EXPECT_EQ(Redact(c.redacted), c.redacted);
    auto parsed = ParseWithResolver(c.uri, resolver);
    if (*c.parse_error != '\0') {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().Message(), c.parse_error);
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    EXPECT_EQ((*parsed)->String(), c.redacted);
    if (c.check) c.check(**parsed);
  }
}

TEST(ParseAndValidate, PrefixesValidationFailuresAndKeepsTheExportedErrors) {
  auto got = ParseAndValidate("quarrodb://h/?loadBalanced=true&replicaSet=rs0");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "error validating uri: loadBalanced cannot be set to true if a replica set name is "
            "specified");
  EXPECT_TRUE(base::Is(got.error(), ErrLoadBalancedWithReplicaSet));

  got = ParseAndValidate("quarrodb://h?w=1");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "error parsing uri: must have a / before the query ?");

  got = ParseAndValidate("quarrodb://db1:27017,db2/shop?replicaSet=rs0");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->Hosts, (std::vector<std::string>{"db1:27017", "db2"}));
  EXPECT_EQ((*got)->Database, "shop");
}

TEST(ConnectMode, String) {
  EXPECT_EQ(String(AutoConnect), "automatic");
  EXPECT_EQ(String(SingleConnect), "direct");
  EXPECT_EQ(String(ConnectMode{7}), "unknown");
}

}  // namespace connstring_test
}  // namespace quarro::connstring
