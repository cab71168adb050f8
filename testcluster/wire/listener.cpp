/*
 * Opens listening sockets with close-on-exec descriptors and a backlog of 128, and turns system
 * failures into error values carrying the errno text. ListenTcp tries the resolved addresses in
 * turn and keeps the first that binds; its caller then owns the descriptor. The Unix side probes
 * whatever already sits at the path, binds under a temporary name and renames the result into
 * place. The device and inode recorded after that rename are what Close later compares before it
 * removes the file.
 */
#include "testcluster/wire/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace testcluster {
namespace {

// Reads errno, so call it before any cleanup such as close(), which may overwrite the value.
base::Error ErrnoError(std::string_view what) {
  return base::New(fmt::format("{}: {}", what, std::strerror(errno)));
}

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  // The terminating zero must fit as well: with Linux's 108-byte sun_path, 107 characters pass and
  // 108 are refused.
  if (path.size() >= sizeof(addr->sun_path)) return false;
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// True when a server accepts connections on the socket file at path.
bool Answers(const std::string& path) {
  sockaddr_un addr{};
  if (!FillAddress(path, &addr)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A socket file outlives its server, but connecting to it is then refused, which is how a stale
  // file is told apart.
  bool live = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return live;
}

}  // namespace

base::Result<TcpListener> ListenTcp(const std::string& bind_host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(bind_host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return base::Unexpected(
        base::New(fmt::format("resolving bind address {}: {}", bind_host, gai_strerror(rc))));
  }
  // Starts out set so that an empty address list is still an error. Each failed address overwrites
  // it, so the caller sees the last failure, and success clears it.
  base::Error err = base::New(fmt::format("no usable address for {}", bind_host));
  TcpListener out;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = ErrnoError("socket");
      continue;
    }
    int one = 1;
    // Lets a restarted server bind its port while connections of the previous one linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 128) != 0) {
      err = ErrnoError(fmt::format("listening on {}:{}", bind_host, port));
      close(fd);
      continue;
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    // With port 0 the kernel chooses at bind time, so the real port has to be read back from the
    // socket.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    out.port = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    out.fd = fd;
    err = nullptr;
    break;
  }
  freeaddrinfo(found);
  if (err) return base::Unexpected(err);
  return out;
}

base::Result<UnixListener> UnixListener::Listen(const std::string& path) {
  auto fail = [&](std::string_view why) {
    return base::Unexpected(base::New(fmt::format("unix socket {}: {}", path, why)));
  };
  sockaddr_un target{};
  if (path.empty() || !FillAddress(path, &target)) return fail("the path is empty or too long");
  struct stat st {};
  // lstat does not follow links, so a symlink at the path counts as a file in the way even if it
  // points to a socket.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail("a file that is not a socket is in the way");
    if (Answers(path)) return fail("another server is listening on it");
  } else if (errno != ENOENT) {
    return base::Unexpected(ErrnoError(fmt::format("unix socket {}", path)));
  }

  // The socket is bound in a private directory beside the target, made owner-only there, and
  // only then renamed to its name, so it is never reachable with wider permissions.
  std::filesystem::path target_path(path);
  // Staying in the target's own directory keeps the later rename within one filesystem. mkdtemp
  // fills in the X's in place.
  std::string dir =
      (target_path.parent_path().empty() ? std::filesystem::path(".") : target_path.parent_path()) /
      ".quarro-testd-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    return base::Unexpected(ErrnoError(fmt::format("unix socket {}: private directory", path)));
  }
  std::string temp = dir + "/s";
  UnixListener l;
  sockaddr_un addr{};
  base::Error err;
  int fd = -1;
  // The temporary path has its own length limit: it adds 23 characters to the parent directory, so
  // an 85-character parent gives 108 and fails however short the target's name is.
  if (!FillAddress(temp, &addr)) {
    err = base::New(fmt::format("unix socket {}: the path is too long", path));
  } else if ((fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) < 0) {
    err = ErrnoError("socket");
  } else if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
             chmod(temp.c_str(), 0700) != 0 || listen(fd, 128) != 0) {
    err = ErrnoError(fmt::format("listening on unix socket {}", path));
  } else {
    // Replaces only the stale socket seen above; a file that appeared since stays.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
      err = ErrnoError(fmt::format("unix socket {}", path));
    } else if (lstat(path.c_str(), &st) != 0) {
      err = ErrnoError(fmt::format("unix socket {}", path));
    }
  }
  // After a successful rename this finds nothing to remove; after a failure it clears the bound
  // file, without which rmdir would fail on a non-empty directory.
  unlink(temp.c_str());
  rmdir(dir.c_str());
  if (err) {
    if (fd >= 0) close(fd);
    return base::Unexpected(err);
  }
  l.fd_ = fd;
  l.path_ = path;
  l.dev_ = st.st_dev;
  l.ino_ = st.st_ino;
  return l;
}

// The old socket is closed first, and the source's descriptor becomes -1 so that its destructor
// neither closes the socket nor removes the file.
UnixListener& UnixListener::operator=(UnixListener&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    dev_ = other.dev_;
    ino_ = other.ino_;
    other.fd_ = -1;
    other.path_.clear();
  }
  return *this;
}

void UnixListener::Close() {
  if (fd_ < 0) return;
  struct stat st {};
  if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    unlink(path_.c_str());
  }
  close(fd_);
  fd_ = -1;
}

}  // namespace testcluster
