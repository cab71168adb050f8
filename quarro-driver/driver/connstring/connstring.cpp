/*
 * Parses a connection string into a ConnString and fills in what its parts imply. ParseInner cuts
 * the text into scheme, user information, hosts, database and options, decoding each piece after
 * the cut so that escaped separators stay data. For the seed-list form it also asks the resolver
 * for TXT options and for the real hosts. AddOptions feeds the pairs to ApplyOption, and
 * SetDefaultAuthParams runs last because it needs the database and the final options. Error text
 * that might contain a password is masked or left out along the way.
 */
#include "quarro-driver/driver/connstring/connstring.h"

#include <fmt/format.h>

#include <cstring>

#include "base/strconv.h"
#include "quarro-driver/driver/connstring/apply_option.h"
#include "quarro-driver/driver/connstring/secrets.h"
#include "quarro-driver/driver/connstring/unescape.h"
#include "quarro-driver/internal/rand/rand.h"
#include "quarro-driver/internal/randutil/randutil.h"
#include "quarro-driver/quarro/address/hostport.h"

namespace quarro::connstring {
namespace {

using internal_connstring::HiddenPortStart;
using internal_connstring::OptionState;
using internal_connstring::QuoteHost;
using internal_connstring::ToLower;

// The plain prefix includes "://", so neither prefix begins with the other and the order of the
// two tests in ParseInner does not matter. The match is case-sensitive.
constexpr std::string_view kSRVPrefix = "quarrodb+srv://";
constexpr std::string_view kPlainPrefix = "quarrodb://";

// The generator that picks a subset of a long seed list; it locks itself, so parses on several
// threads may share it. Never destroyed: parses may run at exit.
rand::Rand& SeedListRand() {
  static rand::Rand* const seed_list_rand = randutil::NewLockedRand().release();
  return *seed_list_rand;
}

// Puts the context before the cause's text and keeps the cause as the wrapped error. Applied at
// several levels it builds a chain such as "error parsing uri: invalid host ...: port must be in
// the range [1, 65535]".
base::Error Errorf(std::string message, base::Error cause) {
  return base::NewWrapped(std::move(message) + ": " + cause.Message(), {cause});
}

// Checks one host entry: decodes it and, when it names a port, requires 1 to 65535. The decoded
// entry is returned as it is (no default port is added here). A port text that is not a number may
// be a password (a string without its "@"), so no message quotes it, decoded or not.
base::Result<std::string> SanitizeHost(std::string_view entry) {
  // An empty entry is not an error here; callers skip the empty string, which lets "a,,b" pass as
  // two hosts.
  if (entry.empty()) return std::string();
  // Decided on the raw entry, before decoding, because the decoder's own error may quote the text.
  const bool hide_port = HiddenPortStart(entry).has_value();
  auto decoded = QueryUnescape(entry, /*redact=*/hide_port);
  if (!decoded) {
    return base::Unexpected(Errorf("invalid host " + QuoteHost(entry), decoded.error()));
  }
  auto split = address::SplitHostPort(*decoded);
  if (!split) {
    // An entry without a port, such as "db1", fails the split with this error and is still valid.
    if (!address::IsMissingPort(split.error())) {
      // The split's error quotes the decoded text; a hidden port keeps only the reason.
      const auto* addr = base::As<address::AddrError>(split.error());
      if (hide_port && addr != nullptr) return base::Unexpected(base::New(addr->Reason()));
      return base::Unexpected(split.error());
    }
    return *decoded;
  }
  // An empty port skips the number checks, and the entry is returned with its colon.
  if (!split->port.empty()) {
    auto port = base::Atoi(split->port);
    if (!port) {
      // The reason alone ("invalid syntax", "value out of range"): the conversion's own message
      // quotes the text.
      const auto* num = base::As<base::NumError>(port.error());
      return base::Unexpected(Errorf("port must be an integer", num ? num->Err() : port.error()));
    }
    if (*port < 1 || *port > 65535) {
      return base::Unexpected(base::New("port must be in the range [1, 65535]"));
    }
  }
  return *decoded;
}

// Cuts an option list at every ";" and "&", dropping empty pieces.
std::vector<std::string> SplitPairs(std::string_view query) {
  std::vector<std::string> pairs;
  size_t start = 0;
  // The bound is inclusive, and after the last piece `start` becomes size + 1, which ends the
  // loop. "a=1&&b=2;" gives "a=1" and "b=2"; the empty pieces fail the test of end against start.
  while (start <= query.size()) {
    const size_t at = query.find_first_of(";&", start);
    const size_t end = at == std::string_view::npos ? query.size() : at;
    if (end > start) pairs.emplace_back(query.substr(start, end - start));
    start = end + 1;
  }
  return pairs;
}

// Applies pairs in order and stops at the first error. It is called once for the TXT pairs and
// once for those in the string, with the same state, so a tls and ssl mismatch between the two
// sources is found too.
base::Error AddOptions(ConnString& cs, OptionState& state, const std::vector<std::string>& pairs) {
  for (const std::string& pair : pairs) {
    // Cuts at the first "=", so a value may contain more of them. An empty value is allowed here,
    // an empty key is not.
    const size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) return base::New("invalid option");
    const std::string_view raw_key = std::string_view(pair).substr(0, eq);
    const std::string_view raw_value = std::string_view(pair).substr(eq + 1);
    auto key = QueryUnescape(raw_key);
    if (!key) {
      return Errorf(fmt::format("invalid option key {}", base::Quote(raw_key)), key.error());
    }
    const std::string lower_key = ToLower(*key);
    // Must be known before the value is decoded, since it decides whether the decoder's error and
    // the message below may quote the value.
    const bool secret = internal_connstring::IsSecretOption(lower_key);
    auto value = QueryUnescape(raw_value, /*redact=*/secret);
    if (!value) {
      // A secret value is never quoted; the key says which option is at fault.
      if (secret) {
        return Errorf(fmt::format("invalid option value for {}", base::Quote(*key)), value.error());
      }
      return Errorf(fmt::format("invalid option value {}", base::Quote(raw_value)), value.error());
    }
    bool known = true;
    if (base::Error err =
            internal_connstring::ApplyOption(cs, state, lower_key, *key, *value, &known)) {
      return err;
    }
    // Unknown options exist to be reported, so a secret one is kept masked there.
    if (!known)
      cs.UnknownOptions[lower_key].push_back(secret ? std::string(internal_connstring::kMask)
                                                    : *value);
    // Records known and unknown options alike, with repeats kept in order. Secret values are not
    // masked in this map, unlike in UnknownOptions, so it should not be printed as it is.
    cs.Options[lower_key].push_back(*value);
  }
  return nullptr;
}

// For mechanisms whose source has to be "$external": fills it in when empty and refuses other
// values.
base::Error ExternalSource(ConnString& cs) {
  if (cs.AuthSource.empty()) {
    cs.AuthSource = "$external";
  } else if (cs.AuthSource != "$external") {
    return base::New("auth source must be $external");
  }
  return nullptr;
}

// Fills in the authentication source (and GSSAPI's service name) that the mechanism implies.
base::Error SetDefaultAuthParams(ConnString& cs, const std::string& db) {
  // Tells "authSource=" written with no value from the option being absent. The branches below
  // treat an empty source as absent and would hide the difference.
  if (cs.AuthSourceSet && cs.AuthSource.empty()) {
    return base::New("authSource must be non-empty when supplied in a URI");
  }
  const std::string mechanism = ToLower(cs.AuthMechanism);
  // The database named in the string takes precedence over the fallback: credentials with "/app"
  // give the source "app", and without a database "admin".
  auto db_or = [&](const char* fallback) { return db.empty() ? std::string(fallback) : db; };
  if (mechanism.empty()) {
    // With no mechanism and no credentials the source stays empty, so a plain string does not
    // appear to ask for authentication.
    if (cs.AuthSource.empty() &&
        (cs.AuthMechanismProperties.has_value() || !cs.Username.empty() || cs.PasswordSet)) {
      cs.AuthSource = db_or("admin");
    }
  } else if (mechanism == "plain") {
    if (cs.AuthSource.empty()) cs.AuthSource = db_or("$external");
  } else if (mechanism == "scram-sha-1" || mechanism == "scram-sha-256") {
    if (cs.AuthSource.empty()) cs.AuthSource = db_or("admin");
  } else if (mechanism == "gssapi") {
    if (!cs.AuthMechanismProperties.has_value()) cs.AuthMechanismProperties.emplace();
    // The subscript inserts an empty entry when the name is missing, so an absent and an empty
    // service name both get the default.
    std::string& service = (*cs.AuthMechanismProperties)["SERVICE_NAME"];
    if (service.empty()) service = "quarrodb";
    return ExternalSource(cs);
  } else if (mechanism == "quarrodb-aws" || mechanism == "quarrodb-oidc" ||
             mechanism == "quarrodb-x509") {
    return ExternalSource(cs);
  } else {
    return base::New("invalid auth mechanism");
  }
  return nullptr;
}

// The order of the steps matters: hosts are cut out before the TXT lookup that uses them, and the
// options are applied before the host lookup that depends on two of them. On an error the
// half-built record is dropped.
base::Result<std::shared_ptr<ConnString>> ParseInner(std::string_view text,
                                                     const dns::Resolver& resolver) {
  auto cs = std::make_shared<ConnString>();
  cs->Original = std::string(text);

  std::string_view rest;
  if (text.starts_with(kSRVPrefix)) {
    cs->Scheme = "quarrodb+srv";
    rest = text.substr(kSRVPrefix.size());
  } else if (text.starts_with(kPlainPrefix)) {
    cs->Scheme = "quarrodb";
    rest = text.substr(kPlainPrefix.size());
  } else {
    return base::Unexpected(base::New(R"(scheme must be "quarrodb" or "quarrodb+srv")"));
  }
  OptionState state;
  state.srv = cs->Scheme == "quarrodb+srv";

  // User information runs to the first "@" anywhere in the rest.
  if (const size_t at = rest.find('@'); at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const size_t colon = userinfo.find(':');
    const std::string_view username = userinfo.substr(0, colon);
    if (username.find('/') != std::string_view::npos) {
      return base::Unexpected(base::New("unescaped slash in username"));
    }
    auto decoded_user = PathUnescape(username);
    if (!decoded_user) {
      return base::Unexpected(Errorf("invalid username", decoded_user.error()));
    }
    cs->Username = std::move(*decoded_user);
    cs->UsernameSet = true;
    // "u:@h" sets PasswordSet with an empty password, while "u@h" leaves it false.
    if (colon != std::string_view::npos) {
      const std::string_view password = userinfo.substr(colon + 1);
      if (password.find(':') != std::string_view::npos) {
        return base::Unexpected(base::New("unescaped colon in password"));
      }
      if (password.find('/') != std::string_view::npos) {
        return base::Unexpected(base::New("unescaped slash in password"));
      }
      auto decoded_password = PathUnescape(password, /*redact=*/true);
      if (!decoded_password) {
        return base::Unexpected(Errorf("invalid password", decoded_password.error()));
      }
      cs->Password = std::move(*decoded_password);
      cs->PasswordSet = true;
    }
  }

  std::string_view host_part = rest;
  // An "@" still present before the first "/" or "?" means the user information held one
  // unescaped: "u:p@ss@h" leaves "ss@h" here. The other two cases return, so after the cut `rest`
  // begins with "/".
  if (const size_t end = rest.find_first_of("/?@"); end != std::string_view::npos) {
    if (rest[end] == '@') return base::Unexpected(base::New("unescaped @ sign in user info"));
    if (rest[end] == '?') return base::Unexpected(base::New("must have a / before the query ?"));
    host_part = rest.substr(0, end);
    rest = rest.substr(end);
  } else {
    rest = {};
  }

  size_t start = 0;
  // The inclusive bound visits the empty entry after a trailing comma, or the single empty entry
  // of an empty host part; both are skipped below.
  while (start <= host_part.size()) {
    size_t comma = host_part.find(',', start);
    if (comma == std::string_view::npos) comma = host_part.size();
    const std::string_view entry = host_part.substr(start, comma - start);
    start = comma + 1;
    auto host = SanitizeHost(entry);
    if (!host) {
      return base::Unexpected(Errorf("invalid host " + QuoteHost(entry), host.error()));
    }
    if (host->empty()) continue;
    // RawHosts keeps the names as the string gives them. For the seed-list form Hosts is replaced
    // later by the lookup's result, and RawHosts is not.
    cs->RawHosts.push_back(*host);
    cs->Hosts.push_back(std::move(*host));
  }

  std::vector<std::string> query_pairs;
  if (!rest.empty()) {
    rest.remove_prefix(1);  // the "/" that ended the host part
    const size_t q = rest.find('?');
    // Without a "?" q is npos and the whole remainder is the database name, which may be empty.
    const std::string_view db = rest.substr(0, q);
    auto decoded_db = QueryUnescape(db);
    if (!decoded_db) {
      return base::Unexpected(
          Errorf(fmt::format("invalid database {}", base::Quote(db)), decoded_db.error()));
    }
    cs->Database = std::move(*decoded_db);
    if (q != std::string_view::npos) query_pairs = SplitPairs(rest.substr(q + 1));
  }

  std::vector<std::string> txt_pairs;
  if (state.srv) {
    auto txt = resolver.GetConnectionArgsFromTXT(host_part);
    if (!txt) return base::Unexpected(txt.error());
    txt_pairs = std::move(*txt);
    // The seed-list form turns TLS on unless an option turns it off.
    cs->SSL = true;
    cs->SSLSet = true;
  }
  // TXT options go first so that those written in the string can overwrite them: authSource=admin
  // from TXT and authSource=app in the string end as "app".
  if (base::Error err = AddOptions(*cs, state, txt_pairs)) return base::Unexpected(err);
  if (base::Error err = AddOptions(*cs, state, query_pairs)) return base::Unexpected(err);

  if (state.srv) {
    // Comes after the options because the service name, and the host limit used below, are set by
    // them.
    auto found = resolver.ParseHosts(host_part, cs->SRVServiceName, /*stop_on_error=*/true);
    if (!found) return base::Unexpected(found.error());
    std::vector<std::string> hosts = std::move(*found);
    // A limit of 0 means no limit, and one at or above the number found changes nothing. With five
    // hosts and a limit of 2, the list is shuffled and its first two are kept, so the choice is
    // random rather than the resolver's order.
    if (cs->SRVMaxHosts > 0 && static_cast<uint64_t>(cs->SRVMaxHosts) < hosts.size()) {
      SeedListRand().Shuffle(static_cast<int64_t>(hosts.size()),
                             [&](int64_t i, int64_t j) { std::swap(hosts[i], hosts[j]); });
      hosts.resize(static_cast<size_t>(cs->SRVMaxHosts));
    }
    // Drops the seed name stored by the earlier loop; it was looked up and is not itself a server
    // to connect to.
    cs->Hosts.clear();
    for (const std::string& entry : hosts) {
      // Looked-up hosts go through the same port checks as those written in the string.
      auto host = SanitizeHost(entry);
      if (!host) {
        return base::Unexpected(Errorf("invalid host " + QuoteHost(entry), host.error()));
      }
      if (!host->empty()) cs->Hosts.push_back(std::move(*host));
    }
  }

  // Checked after the lookup, so it covers a string of empty entries and a lookup that yields
  // nothing usable.
  if (cs->Hosts.empty()) return base::Unexpected(base::New("must have at least 1 host"));
  if (base::Error err = SetDefaultAuthParams(*cs, cs->Database)) return base::Unexpected(err);
  return cs;
}

}  // namespace

std::string String(ConnectMode mode) {
  switch (mode) {
    case ConnectMode::AutoConnect:
      return "automatic";
    case ConnectMode::SingleConnect:
      return "direct";
  }
  // Reached when the value is none of the enumerators, as a cast integer could be.
  return "unknown";
}

// Does not look at AuthSource: a source alone, without a mechanism, properties or credentials,
// does not count as asking for authentication.
bool ConnString::HasAuthParameters() const {
  return !AuthMechanism.empty() || AuthMechanismProperties.has_value() || UsernameSet ||
         PasswordSet;
}

// Original holds the password as it was written, so text for logs and messages should come from
// here.
std::string ConnString::String() const { return Redact(Original); }

base::Result<std::shared_ptr<const ConnString>> ParseWithResolver(std::string_view text,
                                                                  const dns::Resolver& resolver) {
  auto cs = ParseInner(text, resolver);
  if (!cs) return base::Unexpected(Errorf("error parsing uri", cs.error()));
  // Converts to a pointer to const, so callers can share the record but not change it through that
  // pointer.
  return std::shared_ptr<const ConnString>(std::move(*cs));
}

base::Result<std::shared_ptr<const ConnString>> Parse(std::string_view text) {
  return ParseWithResolver(text, dns::DefaultResolver());
}

base::Result<std::shared_ptr<const ConnString>> ParseAndValidate(std::string_view text) {
  auto cs = Parse(text);
  // A parse failure already carries its "error parsing uri" prefix and is passed on as it is;
  // failures of Validate get a different prefix, which tells the two stages apart.
  if (!cs) return cs;
  if (base::Error err = (*cs)->Validate()) {
    return base::Unexpected(Errorf("error validating uri", err));
  }
  return cs;
}

}  // namespace quarro::connstring
