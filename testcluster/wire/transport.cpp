#include "testcluster/wire/transport.h"

#include <limits.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace testcluster {

size_t SocketTransport::Read(std::span<uint8_t> out) {
  while (true) {
    ssize_t r = recv(fd_, out.data(), out.size(), 0);
    if (r > 0) return static_cast<size_t>(r);
    if (r < 0 && errno == EINTR) continue;
    return 0;
  }
}

bool SocketTransport::WriteAll(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t w = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w > 0) {
      bytes = bytes.subspan(static_cast<size_t>(w));
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool Transport::WriteAllGathered(std::span<const std::span<const uint8_t>> pieces) {
  std::vector<uint8_t>& chunk = gather_chunk_;
  chunk.clear();
  chunk.reserve(kGatherChunkBytes);
  for (std::span<const uint8_t> p : pieces) {
    while (!p.empty()) {
      if (chunk.empty() && p.size() >= kGatherChunkBytes) {
        if (!WriteAll(p)) return false;  // large enough to go as it is
        break;
      }
      size_t n = std::min(p.size(), kGatherChunkBytes - chunk.size());
      chunk.insert(chunk.end(), p.begin(), p.begin() + static_cast<ptrdiff_t>(n));
      p = p.subspan(n);
      if (chunk.size() == kGatherChunkBytes) {
        if (!WriteAll(chunk)) return false;
        chunk.clear();
      }
    }
  }
  return chunk.empty() || WriteAll(chunk);
}

bool SocketTransport::WriteAllGathered(std::span<const std::span<const uint8_t>> pieces) {
  // A window of at most IOV_MAX pieces; after a short write, the first one starts where the
  // write stopped.
  iovec iov[IOV_MAX];
  size_t next = 0;   // the first piece not in the window
  size_t count = 0;  // pieces in the window
  size_t first = 0;  // the window's first piece in iov
  while (true) {
    while (next < pieces.size() && first + count < IOV_MAX) {
      if (!pieces[next].empty()) {
        iov[first + count] = {const_cast<uint8_t*>(pieces[next].data()), pieces[next].size()};
        ++count;
      }
      ++next;
    }
    if (count == 0) return true;
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = count;
    ssize_t w = sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    auto left = static_cast<size_t>(w);
    while (count > 0 && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
      --count;
    }
    if (count > 0) {
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
    if (count == 0 || first + count == IOV_MAX) {
      // Move what is left to the front so that the window can fill up again.
      std::copy(iov + first, iov + first + count, iov);
      first = 0;
    }
  }
}

bool ReadFull(Transport& t, std::span<uint8_t> out) {
  while (!out.empty()) {
    size_t n = t.Read(out);
    if (n == 0) return false;
    out = out.subspan(n);
  }
  return true;
}

}  // namespace testcluster
