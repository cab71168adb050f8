#include "internal/erroranalysis/icmp_pinger.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

namespace erroranalysis {
namespace {

constexpr uint8_t kEchoRequestV4 = 8;
constexpr uint8_t kEchoReplyV4 = 0;
constexpr uint8_t kEchoRequestV6 = 128;
constexpr uint8_t kEchoReplyV6 = 129;
// Header (8 bytes) and payload (token, 8 bytes).
constexpr size_t kHeaderSize = 8;
constexpr size_t kPacketSize = kHeaderSize + 8;
// Longest wait between two looks at the context.
constexpr auto kPollSlice = std::chrono::milliseconds(50);

// Closes the socket when the run ends, whichever way.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The internet checksum (RFC 1071) over data.
uint16_t Checksum(const uint8_t* data, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (n % 2 == 1) sum += static_cast<uint32_t>(data[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Process-wide counter so that pingers made at once get different identifiers.
uint16_t NextIdentifier() {
  static std::atomic<uint16_t> next{static_cast<uint16_t>(::getpid())};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

base::Result<std::unique_ptr<IcmpPinger>> IcmpPinger::Make(const std::string& address,
                                                           const EchoSettings& settings) {
  in_addr v4{};
  in6_addr v6{};
  sockaddr_storage target{};
  socklen_t target_len;
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&target);
    sa->sin_family = AF_INET;
    sa->sin_addr = v4;
    target_len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&target);
    sa->sin6_family = AF_INET6;
    sa->sin6_addr = v6;
    target_len = sizeof(sockaddr_in6);
  } else {
    return base::Unexpected(base::New("not an IP address: " + address));
  }
  return std::unique_ptr<IcmpPinger>(new IcmpPinger(address, target, target_len, settings));
}

IcmpPinger::IcmpPinger(std::string address, const sockaddr_storage& target, socklen_t target_len,
                       const EchoSettings& settings)
    : address_(std::move(address)),
      target_(target),
      target_len_(target_len),
      v6_(target.ss_family == AF_INET6),
      settings_(settings),
      id_(NextIdentifier()) {
  // A token that cannot be read leaves zeros: the identifier and sequence still match replies.
  if (::getrandom(token_.data(), token_.size(), 0) != static_cast<ssize_t>(token_.size())) {
    token_.fill(0);
  }
}

// Packet layout (both families): type (1 byte), code 0 (1), checksum (2, big-endian; the kernel
// fills it for ICMPv6), identifier (2, big-endian; the kernel replaces it on datagram sockets),
// sequence number (2, big-endian), then the 8-byte token.
bool IcmpPinger::Run(const base::Context& ctx) {
  const int family = v6_ ? AF_INET6 : AF_INET;
  const int protocol = v6_ ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
  bool raw = false;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
    raw = true;
  }
  if (fd < 0) return false;
  Fd socket(fd);

  const int count = std::max(settings_.count, 1);
  auto send_one = [&](uint16_t seq) {
    std::array<uint8_t, kPacketSize> packet{};
    packet[0] = v6_ ? kEchoRequestV6 : kEchoRequestV4;
    packet[4] = static_cast<uint8_t>(id_ >> 8);
    packet[5] = static_cast<uint8_t>(id_);
    packet[6] = static_cast<uint8_t>(seq >> 8);
    packet[7] = static_cast<uint8_t>(seq);
    std::memcpy(packet.data() + kHeaderSize, token_.data(), token_.size());
    if (!v6_) {
      uint16_t sum = Checksum(packet.data(), packet.size());
      packet[2] = static_cast<uint8_t>(sum >> 8);
      packet[3] = static_cast<uint8_t>(sum);
    }
    ssize_t n = ::sendto(socket.get(), packet.data(), packet.size(), 0,
                         reinterpret_cast<const sockaddr*>(&target_), target_len_);
    return n == static_cast<ssize_t>(packet.size());
  };

  // A reply of this pinger: an echo reply whose sequence is one that was sent and whose payload
  // holds the token; on raw sockets the identifier must match as well (datagram sockets only see
  // replies to their own identifier, which the kernel chose).
  auto is_our_reply = [&](const uint8_t* msg, size_t n, int attempts) {
    if (n < kPacketSize) return false;
    if (msg[0] != (v6_ ? kEchoReplyV6 : kEchoReplyV4) || msg[1] != 0) return false;
    if (raw && (static_cast<uint16_t>(msg[4] << 8 | msg[5]) != id_)) return false;
    int seq = msg[6] << 8 | msg[7];
    if (seq >= attempts) return false;
    return std::memcmp(msg + kHeaderSize, token_.data(), token_.size()) == 0;
  };

  int attempts = 0;
  int sent = 0;
  auto next_send = std::chrono::steady_clock::now();
  std::vector<uint8_t> buf(1500);
  while (!ctx.Done()) {
    auto now = std::chrono::steady_clock::now();
    if (attempts < count && now >= next_send) {
      if (send_one(static_cast<uint16_t>(attempts))) ++sent;
      ++attempts;
      next_send = now + settings_.interval;
      // With nothing sent and nothing left to send, no reply can come.
      if (sent == 0 && attempts >= count) return false;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kPollSlice);
    if (attempts < count) {
      auto until_send = std::chrono::duration_cast<std::chrono::milliseconds>(next_send - now);
      wait = std::clamp(until_send, std::chrono::milliseconds(0), wait);
    }
    pollfd pfd{socket.get(), POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(wait.count()));
    if (ready <= 0) continue;
    for (;;) {
      ssize_t n = ::recv(socket.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      const uint8_t* msg = buf.data();
      size_t len = static_cast<size_t>(n);
      // An IPv4 raw socket hands over the IP header too; its length is in the first byte.
      if (raw && !v6_) {
        size_t ihl = static_cast<size_t>(msg[0] & 0x0f) * 4;
        if (ihl < 20 || ihl > len) continue;
        msg += ihl;
        len -= ihl;
      }
      if (is_our_reply(msg, len, attempts)) return true;
    }
  }
  return false;
}

}  // namespace erroranalysis
