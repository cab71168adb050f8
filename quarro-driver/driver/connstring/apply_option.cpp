/*
 * Turns one decoded key and value of a connection string into fields of the ConnString being
 * built. ApplyOption is a single chain of comparisons on the lower-cased key; the small parsers
 * above it check a value and write it through a pointer, and the branch then sets the matching
 * "Set" field. OptionState carries what one option must know about the form of the string or about
 * earlier options. Most scalar options simply overwrite, so for them a later occurrence wins,
 * while some pairs are checked for conflicts.
 */
#include "quarro-driver/driver/connstring/apply_option.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "base/strconv.h"

namespace quarro::connstring::internal_connstring {
namespace {

// Keeps empty pieces: "a,,b" gives "a", "" and "b", a trailing separator adds a last "", and an
// empty input gives one empty string. The result therefore has at least one element, and callers
// must deal with empty pieces themselves.
std::vector<std::string> SplitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// The message quotes the value in full, so options that may hold credentials must not report
// errors through it.
base::Error InvalidValue(std::string_view key, std::string_view value) {
  return base::New(fmt::format("invalid value for {}: {}", base::Quote(key), base::Quote(value)));
}

// Flags are exactly "true" or "false".
base::Error ParseFlag(std::string_view key, std::string_view value, bool* out) {
  // The match is case-sensitive, so "True" is refused. On a refusal `*out` keeps its earlier
  // value.
  if (value == "true") {
    *out = true;
  } else if (value == "false") {
    *out = false;
  } else {
    return InvalidValue(key, value);
  }
  return nullptr;
}

// A non-negative decimal integer that fits in 64 bits.
base::Error ParseNonNegative(std::string_view key, std::string_view value, int64_t* out) {
  auto n = base::Atoi(value);
  if (!n || *n < 0) return InvalidValue(key, value);
  *out = *n;
  return nullptr;
}

// A non-negative count of `unit`s. Counts whose span would not fit in a duration are refused
// rather than wrapped to a negative span.
base::Error ParseSpan(std::string_view key, std::string_view value, int64_t unit_ns,
                      base::Duration* out) {
  int64_t n = 0;
  if (base::Error err = ParseNonNegative(key, value, &n)) return err;
  // Dividing the limit avoids overflowing in the test itself. In milliseconds the largest count
  // accepted is 9223372036854; one more is refused.
  if (n > std::numeric_limits<int64_t>::max() / unit_ns) return InvalidValue(key, value);
  *out = base::Duration(n * unit_ns);
  return nullptr;
}

// A compression level from -1 to `max`; -1 asks for the default level 6.
base::Error ParseLevel(std::string_view key, std::string_view value, int64_t max, int64_t* out) {
  auto n = base::Atoi(value);
  // A value of -1 is stored as 6, so -1 itself never reaches the stored level, while 0 is kept as
  // it is.
  if (!n || *n < -1 || *n > max) return InvalidValue(key, value);
  *out = *n == -1 ? 6 : *n;
  return nullptr;
}

// Used by options that make sense only with TLS. It leaves OptionState alone, so it does not count
// as a tls or ssl option, and order matters: "tls=false" followed by a CA file ends with TLS on,
// the reverse with TLS off.
void TurnOnTLS(ConnString& cs) {
  cs.SSL = true;
  cs.SSLSet = true;
}

// Nanoseconds in one unit, as ParseSpan expects.
constexpr int64_t kMillisecond = 1'000'000;
constexpr int64_t kSecond = 1'000'000'000;

}  // namespace

// Folds ASCII letters only and does not depend on the locale; other bytes, such as those of UTF-8
// text, pass unchanged.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// `*known` is set to true first, and the final branch alone clears it, so a new option needs just
// its own branch. After an error the record may be partly changed: a flag can be stored before a
// conflict is found. The caller must then drop the record, as ParseInner does.
base::Error ApplyOption(ConnString& cs, OptionState& state, std::string_view lk,
                        std::string_view key, const std::string& value, bool* known) {
  *known = true;
  if (lk == "appname") {
    cs.AppName = value;
  } else if (lk == "authmechanism") {
    cs.AuthMechanism = value;
  } else if (lk == "authmechanismproperties") {
    // The properties are gathered in a local map and replace earlier ones as a whole, so a bad
    // piece leaves the record's map untouched. An empty value is an error, because it splits into
    // one piece without a colon.
    StringMap props;
    for (const std::string& piece : SplitAll(value, ',')) {
      const size_t colon = piece.find(':');
      // The message names no part of the value: properties may hold credentials.
      if (colon == std::string::npos || colon == 0) {
        return base::New("invalid authMechanism property");
      }
      // The cut is at the first colon, so "A:b:c" sets A to "b:c".
      props[piece.substr(0, colon)] = piece.substr(colon + 1);
    }
    cs.AuthMechanismProperties = std::move(props);
    cs.AuthMechanismPropertiesSet = true;
  } else if (lk == "authsource") {
    cs.AuthSource = value;
    cs.AuthSourceSet = true;
  } else if (lk == "compressors") {
    // The names are stored in the order written and are not checked here.
    cs.Compressors = SplitAll(value, ',');
  } else if (lk == "connect") {
    const std::string mode = ToLower(value);
    if (mode == "direct") {
      cs.Connect = SingleConnect;
    } else if (mode != "automatic") {
      return base::New(fmt::format("invalid 'connect' value: {}", base::Quote(value)));
    }
    // Both this branch and the one for directConnection compare with the other option if it came
    // earlier, so a conflict is found in either order. With directConnection=true already applied,
    // connect=automatic is refused here.
    if (cs.DirectConnectionSet && cs.DirectConnection != (cs.Connect == SingleConnect)) {
      return base::New(fmt::format("options connect={} and directConnection={} conflict",
                                   base::Quote(value), cs.DirectConnection ? "true" : "false"));
    }
    cs.ConnectSet = true;
  } else if (lk == "directconnection") {
    const std::string flag = ToLower(value);
    if (flag == "true") {
      cs.DirectConnection = true;
    } else if (flag != "false") {
      return base::New(fmt::format("invalid 'directConnection' value: {}", base::Quote(value)));
    }
    // The mode this flag calls for: direct for true, automatic for false. An earlier connect
    // option must agree with it.
    const ConnectMode implied = cs.DirectConnection ? SingleConnect : AutoConnect;
    if (cs.ConnectSet && cs.Connect != implied) {
      return base::New(fmt::format("options connect={} and directConnection={} conflict",
                                   base::Quote(String(cs.Connect)), base::Quote(value)));
    }
    cs.DirectConnectionSet = true;
  } else if (lk == "journal") {
    if (base::Error err = ParseFlag(key, value, &cs.J)) return err;
    cs.JSet = true;
  } else if (lk == "loadbalanced") {
    if (base::Error err = ParseFlag(key, value, &cs.LoadBalanced)) return err;
    cs.LoadBalancedSet = true;
  } else if (lk == "retryreads") {
    if (base::Error err = ParseFlag(key, value, &cs.RetryReads)) return err;
    cs.RetryReadsSet = true;
  } else if (lk == "retrywrites") {
    if (base::Error err = ParseFlag(key, value, &cs.RetryWrites)) return err;
    cs.RetryWritesSet = true;
  } else if (lk == "enableoverloadretargeting") {
    if (base::Error err = ParseFlag(key, value, &cs.EnableOverloadRetargeting)) return err;
    cs.EnableOverloadRetargetingSet = true;
  } else if (lk == "tls" || lk == "ssl") {
    if (base::Error err = ParseFlag(key, value, &cs.SSL)) return err;
    cs.SSLSet = true;
    // Compares with the first tls or ssl option instead of looking at SSLSet, because the
    // seed-list form and the certificate options also set that field. So "tls=false" is accepted
    // on a seed-list string, but "tls=true&ssl=false" is refused.
    if (state.tls_first.has_value() && *state.tls_first != cs.SSL) {
      return base::New("tls and ssl options, when both specified, must be equivalent");
    }
    state.tls_first = cs.SSL;
  } else if (lk == "tlsinsecure" || lk == "sslinsecure") {
    if (base::Error err = ParseFlag(key, value, &cs.SSLInsecure)) return err;
    cs.SSLInsecureSet = true;
  } else if (lk == "tlsdisableocspendpointcheck") {
    // TLS is turned on by the option's presence, whatever its value, even "false".
    TurnOnTLS(cs);
    if (base::Error err = ParseFlag(key, value, &cs.SSLDisableOCSPEndpointCheck)) return err;
    cs.SSLDisableOCSPEndpointCheckSet = true;
  } else if (lk == "tlscafile" || lk == "sslcertificateauthorityfile") {
    TurnOnTLS(cs);
    cs.SSLCaFile = value;
    cs.SSLCaFileSet = true;
  } else if (lk == "tlscertificatekeyfile" || lk == "sslclientcertificatekeyfile") {
    TurnOnTLS(cs);
    cs.SSLClientCertificateKeyFile = value;
    cs.SSLClientCertificateKeyFileSet = true;
  } else if (lk == "tlscertificatefile") {
    TurnOnTLS(cs);
    cs.SSLCertificateFile = value;
    cs.SSLCertificateFileSet = true;
  } else if (lk == "tlsprivatekeyfile") {
    TurnOnTLS(cs);
    cs.SSLPrivateKeyFile = value;
    cs.SSLPrivateKeyFileSet = true;
  } else if (lk == "tlscertificatekeyfilepassword" || lk == "sslclientcertificatekeypassword") {
    // The lambda captures a copy, since `value` is a reference to the caller's string and the
    // function outlives this call.
    cs.SSLClientCertificateKeyPassword = [value] { return value; };
    cs.SSLClientCertificateKeyPasswordSet = true;
  } else if (lk == "connecttimeoutms") {
    if (base::Error err = ParseSpan(key, value, kMillisecond, &cs.ConnectTimeout)) return err;
    cs.ConnectTimeoutSet = true;
  } else if (lk == "heartbeatfrequencyms" || lk == "heartbeatintervalms") {
    if (base::Error err = ParseSpan(key, value, kMillisecond, &cs.HeartbeatInterval)) return err;
    cs.HeartbeatIntervalSet = true;
  } else if (lk == "localthresholdms") {
    if (base::Error err = ParseSpan(key, value, kMillisecond, &cs.LocalThreshold)) return err;
    cs.LocalThresholdSet = true;
  } else if (lk == "maxidletimems") {
    if (base::Error err = ParseSpan(key, value, kMillisecond, &cs.MaxConnIdleTime)) return err;
    cs.MaxConnIdleTimeSet = true;
  } else if (lk == "serverselectiontimeoutms") {
    if (base::Error err = ParseSpan(key, value, kMillisecond, &cs.ServerSelectionTimeout)) {
      return err;
    }
    cs.ServerSelectionTimeoutSet = true;
  } else if (lk == "sockettimeoutms") {
    if (base::Error err = ParseSpan(key, value, kMillisecond, &cs.SocketTimeout)) return err;
    cs.SocketTimeoutSet = true;
  } else if (lk == "timeoutms") {
    if (base::Error err = ParseSpan(key, value, kMillisecond, &cs.Timeout)) return err;
    cs.TimeoutSet = true;
  } else if (lk == "maxstalenessseconds" || lk == "maxstaleness") {
    if (base::Error err = ParseSpan(key, value, kSecond, &cs.MaxStaleness)) return err;
    cs.MaxStalenessSet = true;
  } else if (lk == "maxpoolsize" || lk == "minpoolsize" || lk == "maxconnecting" ||
             lk == "maxadaptiveretries") {
    int64_t n = 0;
    if (base::Error err = ParseNonNegative(key, value, &n)) return err;
    // The cast cannot change the number, because ParseNonNegative has refused negative ones.
    const auto count = static_cast<uint64_t>(n);
    if (lk == "maxpoolsize") {
      cs.MaxPoolSize = count;
      cs.MaxPoolSizeSet = true;
    } else if (lk == "minpoolsize") {
      cs.MinPoolSize = count;
      cs.MinPoolSizeSet = true;
    } else if (lk == "maxconnecting") {
      cs.MaxConnecting = count;
      cs.MaxConnectingSet = true;
    } else {
      cs.MaxAdaptiveRetries = count;
      cs.MaxAdaptiveRetriesSet = true;
    }
  } else if (lk == "srvmaxhosts") {
    // The parser must set state.srv before it applies options, or this and the next option would
    // be refused on seed-list strings too.
    if (!state.srv) return base::New("cannot specify srvMaxHosts on non-SRV URI");
    if (base::Error err = ParseNonNegative(key, value, &cs.SRVMaxHosts)) return err;
  } else if (lk == "srvservicename") {
    if (!state.srv) return base::New("cannot specify srvServiceName on non-SRV URI");
    // The length is counted in bytes of the decoded value.
    if (value.empty() || value.size() > 62) {
      return base::New("srvServiceName value must be between 1 and 62 characters");
    }
    cs.SRVServiceName = value;
  } else if (lk == "readconcernlevel") {
    cs.ReadConcernLevel = value;
  } else if (lk == "readpreference") {
    cs.ReadPreference = value;
  } else if (lk == "readpreferencetags") {
    StringMap tags;
    // An empty value adds an empty tag set rather than nothing. Each occurrence of the option
    // appends one set, so their order in the string is kept.
    if (!value.empty()) {
      for (const std::string& piece : SplitAll(value, ',')) {
        const std::vector<std::string> kv = SplitAll(piece, ':');
        // Exactly one colon is required: "a:b:c" splits into three and is refused, unlike an
        // authentication property.
        if (kv.size() != 2) return InvalidValue(key, value);
        tags[kv[0]] = kv[1];
      }
    }
    cs.ReadPreferenceTagSets.push_back(std::move(tags));
  } else if (lk == "replicaset") {
    cs.ReplicaSet = value;
  } else if (lk == "servermonitoringmode") {
    if (value != "auto" && value != "stream" && value != "poll") return InvalidValue(key, value);
    cs.ServerMonitoringMode = value;
  } else if (lk == "w") {
    // A value that parses as an integer is stored as a number, anything else as a string. Each
    // form cancels the other, so "w=majority" followed by "w=2" leaves WNumber 2 and an empty
    // WString.
    if (auto n = base::Atoi(value)) {
      if (*n < 0) return InvalidValue(key, value);
      cs.WNumber = *n;
      cs.WNumberSet = true;
      cs.WString.clear();
    } else {
      cs.WString = value;
      cs.WNumberSet = false;
    }
  } else if (lk == "zlibcompressionlevel") {
    if (base::Error err = ParseLevel(key, value, 9, &cs.ZlibLevel)) return err;
    cs.ZlibLevelSet = true;
  } else if (lk == "zstdcompressionlevel") {
    if (base::Error err = ParseLevel(key, value, 22, &cs.ZstdLevel)) return err;
    cs.ZstdLevelSet = true;
  } else {
    *known = false;
  }
  return nullptr;
}

}  // namespace quarro::connstring::internal_connstring
