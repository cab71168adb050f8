// The Unix socket listener: a round trip beside or instead of TCP, an owner-only socket file
// that goes away with the server, and no file taken over that is not a stale socket.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace testcluster {
namespace unix_socket_test {

class UnixSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tandry_unix_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  base::Result<std::unique_ptr<Server>> Start(const std::string& path, bool tcp) {
    ServerOptions o;
    o.repl_set = "rs0";
    o.unix_socket = path;
    o.tcp = tcp;
    o.log = log_.log();
    return Server::Start(o);
  }

  CapturedLog log_;
  std::filesystem::path dir_;
};

TEST_F(UnixSocketTest, ServesBesideOrInsteadOfTcp) {
  for (bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "beside TCP" : "instead of TCP");
    std::string path = Path("quarro-testd.sock");
    auto server = Start(path, tcp);
    ASSERT_TRUE(server) << server.error().Message();
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto c = RawClient::ConnectUnix(path);
    ASSERT_TRUE(c) << c.error().Message();
    base::Result<Document> hello = c->Command("admin", D({{"hello", I(1)}}));
    ASSERT_TRUE(hello) << hello.error().Message();
    // Without TCP the socket path is the member's name.
    EXPECT_EQ(hello->Get("me")->str, tcp ? (*server)->address() : path);
    EXPECT_EQ((*server)->port() != 0, tcp);

    (*server)->Stop();
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST_F(UnixSocketTest, TakesOverOnlyAStaleSocket) {
  // A regular file in the way stays, and the server does not start.
  std::string file = Path("file.sock");
  std::ofstream(file) << "keep me";
  auto blocked = Start(file, false);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(),
            "unix socket " + file + ": a file that is not a socket is in the way");
  std::ifstream in(file);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "keep me");

  // A socket another server still answers on stays too.
  std::string live = Path("live.sock");
  auto first = Start(live, false);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = Start(live, false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "unix socket " + live + ": another server is listening on it");

  // A socket nobody listens on any more is replaced.
  std::string stale = Path("stale.sock");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, stale.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  close(fd);
  auto replaced = Start(stale, false);
  ASSERT_TRUE(replaced) << replaced.error().Message();
  auto c = RawClient::ConnectUnix(stale);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Command("admin", D({{"ping", I(1)}})));
}

}  // namespace unix_socket_test
}  // namespace testcluster
