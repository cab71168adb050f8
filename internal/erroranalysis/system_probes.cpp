// The platform's side of the network probes: getaddrinfo for DNS and the ICMP pinger.

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "base/thread_annotations.h"
#include "internal/erroranalysis/icmp_pinger.h"
#include "internal/erroranalysis/probes.h"
#include "quarro-go/ctxutil/ctxutil.h"

namespace erroranalysis {
namespace {

base::Result<std::vector<std::string>> GetAddrInfo(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return base::Unexpected(base::New("lookup " + host + ": " + reason));
  }
  std::vector<std::string> addrs;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    if (ai->ai_family == AF_INET) {
      src = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      src = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    }
    if (src == nullptr || ::inet_ntop(ai->ai_family, src, text, sizeof(text)) == nullptr) continue;
    if (std::find(addrs.begin(), addrs.end(), text) == addrs.end()) addrs.emplace_back(text);
  }
  ::freeaddrinfo(res);
  if (addrs.empty()) return base::Unexpected(base::New("lookup " + host + ": no such host"));
  return addrs;
}

// getaddrinfo cannot be interrupted, so it runs on a thread of its own and the caller waits for
// it or for the context, whichever comes first. A lookup the caller gave up on finishes in the
// background and frees its state itself (the thread holds the last reference). This runs only on
// the path that ends the program, so such a straggler costs nothing lasting.
base::Result<std::vector<std::string>> LookupWithContext(const base::Context& ctx,
                                                         const std::string& host) {
  struct Pending {
    base::Mutex mu;
    std::condition_variable_any cv;
    bool done GUARDED_BY(mu) = false;
    base::Result<std::vector<std::string>> result GUARDED_BY(mu) = std::vector<std::string>{};
  };
  auto pending = std::make_shared<Pending>();
  std::thread([pending, host] {
    auto result = GetAddrInfo(host);
    base::MutexLock lock(pending->mu);
    pending->result = std::move(result);
    pending->done = true;
    pending->cv.notify_all();
  }).detach();
  base::MutexLock lock(pending->mu);
  pending->cv.wait(lock, ctx.StopToken(), [&]() REQUIRES(pending->mu) { return pending->done; });
  if (!pending->done) {
    return base::Unexpected(base::Wrap(quarrogo::ctxutil::Err(ctx), "lookup " + host));
  }
  return pending->result;
}

class SystemProbes final : public NetworkProbes {
 public:
  base::Result<std::vector<std::string>> LookupIPAddr(const base::Context& ctx,
                                                      const std::string& host) override {
    return LookupWithContext(ctx, host);
  }

  base::Result<std::unique_ptr<EchoPinger>> NewPinger(const base::Context& ctx,
                                                      const std::string& host,
                                                      const EchoSettings& settings) override {
    std::string address = host;
    if (!IsIPAddress(host)) {
      auto addrs = LookupWithContext(ctx, host);
      if (!addrs) return base::Unexpected(addrs.error());
      // IPv4 first, as the platform's "ip" resolution prefers it.
      auto v4 = std::find_if(addrs->begin(), addrs->end(),
                             [](const std::string& a) { return a.find(':') == std::string::npos; });
      address = v4 != addrs->end() ? *v4 : addrs->front();
    }
    auto pinger = IcmpPinger::Make(address, settings);
    if (!pinger) return base::Unexpected(pinger.error());
    return std::unique_ptr<EchoPinger>(std::move(*pinger));
  }
};

}  // namespace

std::shared_ptr<NetworkProbes> SystemNetworkProbes() {
  static const auto* probes = new std::shared_ptr<NetworkProbes>(std::make_shared<SystemProbes>());
  return *probes;
}

bool IsIPAddress(const std::string& text) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

}  // namespace erroranalysis
