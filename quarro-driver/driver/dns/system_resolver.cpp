/*
 * Sends SRV and TXT queries through glibc's resolver and decodes the answers. Each lookup runs in
 * two steps: Query returns the raw message or a DNSError, then a Parse function hands WalkAnswers
 * a visitor that picks out the records it wants. The decoders take plain bytes and touch no shared
 * state, so hand-made messages work as well as received ones. Whatever cannot be decoded ends in
 * one error text, and no partial result is returned.
 */
#include "quarro-driver/driver/dns/system_resolver.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace quarro::dns {
namespace {

constexpr std::string_view kCannotUnmarshal = "cannot unmarshal DNS message";

base::Error LookupError(std::string_view name, std::string_view reason, bool not_found = false,
                        bool temporary = false) {
  return base::MakeError<DNSError>(std::string(name), std::string(reason), not_found, temporary);
}

// Sends one query with a resolver state of our own (res_nquery does not apply the search list, so
// the name is taken as absolute) and returns the raw answer.
base::Result<std::vector<uint8_t>> Query(std::string_view name, int type) {
  auto state = std::make_unique<struct __res_state>();
  std::memset(state.get(), 0, sizeof(struct __res_state));
  if (res_ninit(state.get()) != 0) {
    return base::Unexpected(LookupError(name, "cannot initialise the system resolver"));
  }
  std::vector<uint8_t> answer(65535);
  // res_nquery needs a NUL-terminated name, which a string_view does not promise.
  const std::string query(name);
  const int n = res_nquery(state.get(), query.c_str(), ns_c_in, type, answer.data(),
                           static_cast<int>(answer.size()));
  // Taken before the state is closed; it tells below why n is negative.
  const int h_err = state->res_h_errno;
  res_nclose(state.get());
  if (n < 0) {
    // An unknown name and a name without records of this type are both reported as not found; only
    // TRY_AGAIN is marked temporary.
    switch (h_err) {
      case HOST_NOT_FOUND:
      case NO_DATA:
        return base::Unexpected(LookupError(name, "no such host", /*not_found=*/true));
      case TRY_AGAIN:
        return base::Unexpected(
            LookupError(name, "temporary failure in name resolution", false, true));
      default:
        return base::Unexpected(LookupError(name, "server misbehaving"));
    }
  }
  // n is the length of the answer, which can exceed the buffer, so it is capped at the 65535 bytes
  // there are.
  answer.resize(std::min<size_t>(static_cast<size_t>(n), answer.size()));
  return answer;
}

// Walks the answer records of `message`, calling visit(rr, handle) for each; false from visit or a
// decoding fault stops the walk with the "cannot unmarshal" error.
template <class Visit>
base::Error WalkAnswers(std::string_view name, std::span<const uint8_t> message, Visit visit) {
  ns_msg handle;
  // The size check comes first so that the cast to int cannot change the value.
  if (message.size() > 65535 ||
      ns_initparse(message.data(), static_cast<int>(message.size()), &handle) < 0) {
    return LookupError(name, kCannotUnmarshal);
  }
  const int count = ns_msg_count(handle, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&handle, ns_s_an, i, &rr) < 0) return LookupError(name, kCannotUnmarshal);
    // Records of another class are passed over before visit sees them, so they cause no error.
    if (ns_rr_class(rr) != ns_c_in) continue;
    if (!visit(rr, handle)) return LookupError(name, kCannotUnmarshal);
  }
  return nullptr;
}

}  // namespace

base::Result<SRVLookup> ParseSRVResponse(std::string_view name, std::span<const uint8_t> message) {
  SRVLookup result;
  auto visit = [&](const ns_rr& rr, const ns_msg& handle) {
    const uint8_t* rdata = ns_rr_rdata(rr);
    const size_t rdlen = ns_rr_rdlen(rr);
    char expanded[NS_MAXDNAME];
    if (ns_rr_type(rr) == ns_t_cname) {
      if (dn_expand(ns_msg_base(handle), ns_msg_end(handle), rdata, expanded, sizeof expanded) <
          0) {
        return false;
      }
      result.CName = std::string(expanded) + ".";
      return true;
    }
    if (ns_rr_type(rr) != ns_t_srv) return true;
    // priority (2), weight (2), port (2), then the target name, possibly compressed.
    if (rdlen < 7) return false;
    SRV srv;
    srv.Priority = static_cast<uint16_t>(ns_get16(rdata));
    srv.Weight = static_cast<uint16_t>(ns_get16(rdata + 2));
    srv.Port = static_cast<uint16_t>(ns_get16(rdata + 4));
    // dn_expand returns the bytes the name takes here, not its expanded length: 2 for a bare
    // pointer. It is bounded by the end of the message only, hence the check against the record:
    // an uncompressed a.d.e uses 7, and data of 13 bytes leaves 13 - 6 = 7.
    const int used =
        dn_expand(ns_msg_base(handle), ns_msg_end(handle), rdata + 6, expanded, sizeof expanded);
    if (used < 0 || static_cast<size_t>(used) > rdlen - 6) return false;
    srv.Target = expanded;
    // The root name can expand to an empty text, which becomes a single dot.
    if (srv.Target.empty() || srv.Target.back() != '.') srv.Target += '.';
    result.Records.push_back(std::move(srv));
    return true;
  };
  if (base::Error err = WalkAnswers(name, message, visit)) return base::Unexpected(err);
  // Stable, so records of equal priority stay in message order; weight plays no part.
  std::stable_sort(result.Records.begin(), result.Records.end(),
                   [](const SRV& a, const SRV& b) { return a.Priority < b.Priority; });
  return result;
}

base::Result<std::vector<std::string>> ParseTXTResponse(std::string_view name,
                                                        std::span<const uint8_t> message) {
  std::vector<std::string> records;
  auto visit = [&](const ns_rr& rr, const ns_msg&) {
    if (ns_rr_type(rr) != ns_t_txt) return true;
    // A sequence of character strings, each a length byte and that many bytes.
    const uint8_t* p = ns_rr_rdata(rr);
    const uint8_t* end = p + ns_rr_rdlen(rr);
    std::string text;
    while (p < end) {
      const size_t len = *p++;
      // Compared with what is left after the length byte: {5, 'a', 'b'} asks for 5 of 2 bytes and
      // fails. A length of 0 adds nothing.
      if (len > static_cast<size_t>(end - p)) return false;
      text.append(reinterpret_cast<const char*>(p), len);
      p += len;
    }
    records.push_back(std::move(text));
    return true;
  };
  if (base::Error err = WalkAnswers(name, message, visit)) return base::Unexpected(err);
  return records;
}

base::Result<SRVLookup> SystemLookupSRV(std::string_view service, std::string_view proto,
                                        std::string_view name) {
  const std::string target =
      "_" + std::string(service) + "._" + std::string(proto) + "." + std::string(name);
  auto answer = Query(target, ns_t_srv);
  if (!answer) return base::Unexpected(answer.error());
  return ParseSRVResponse(target, *answer);
}

base::Result<std::vector<std::string>> SystemLookupTXT(std::string_view name) {
  auto answer = Query(name, ns_t_txt);
  if (!answer) return base::Unexpected(answer.error());
  return ParseTXTResponse(name, *answer);
}

}  // namespace quarro::dns
