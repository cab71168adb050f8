// Hello: the "hello" command (or its legacy name "isMaster") with which every connection is
// opened and every server monitor checks its server, and the client metadata document the
// handshake carries. As a Handshaker it runs the handshake on a new connection.
//
//   auto hello = std::make_shared<operation::Hello>();
//   hello->AppName("sync").Compressors({"zstd"}).ClusterClock(clock);
//   auto info = hello->GetHandshakeInformation(ctx, addr, conn);   // the handshake
//   hello->Deployment(d); err = hello->Execute(ctx);                // a heartbeat
//
// Thread-safety: one caller uses a Hello at a time. The metadata is computed at every handshake
// from the process environment, which is only read.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quarro-driver/driver/description/server.h"
#include "quarro-driver/driver/description/version.h"
#include "quarro-driver/driver/handshake/handshake.h"
#include "quarro-driver/quarro/address/address.h"

namespace quarro::auth {
class Authenticator;
}
namespace quarro::driver {
class Deployment;
struct ServerAPIOptions;
}  // namespace quarro::driver
namespace quarro::session {
class ClusterClock;
}

namespace quarro::operation {

// The driver texts of the metadata.
inline constexpr std::string_view kDriverName = "quarro-go-driver";
inline constexpr std::string_view kDriverVersion = "2.8.2";
// The metadata's size limit, length prefix and terminator included.
inline constexpr size_t kMaxClientMetadataSize = 512;

class Hello final : public driver::Handshaker {
 public:
  Hello& AppName(std::string name);
  Hello& Compressors(std::vector<std::string> names);
  // The authentication source, a dot and the user name.
  Hello& SASLSupportedMechs(std::string user);
  Hello& Deployment(std::shared_ptr<driver::Deployment> d);
  Hello& SpeculativeAuthenticate(std::vector<uint8_t> doc);
  Hello& TopologyVersion(std::optional<description::TopologyVersion> tv);
  Hello& MaxAwaitTimeMS(std::optional<int64_t> ms);
  Hello& ServerAPI(std::shared_ptr<const driver::ServerAPIOptions> api);
  Hello& LoadBalanced(bool lb);
  Hello& OuterLibraryName(std::string name);
  Hello& OuterLibraryVersion(std::string version);
  Hello& OuterLibraryPlatform(std::string platform);
  Hello& ClusterClock(std::shared_ptr<session::ClusterClock> clock);
  Hello& OmitMaxTimeMS(bool omit);
  Hello& Authenticator(std::shared_ptr<auth::Authenticator> a);

  // The monitoring command on the deployment. Fails with "a Hello must have a Deployment set
  // before Execute can be called" without one.
  [[nodiscard]] base::Error Execute(const base::Context& ctx);
  // The next reply the server pushes on a streaming connection.
  [[nodiscard]] base::Error StreamResponse(const base::Context& ctx, qnet::Connection& conn);
  // The handshake command on conn; the description is made for conn's own address (`addr` is
  // not used).
  [[nodiscard]] base::Result<driver::HandshakeInformation> GetHandshakeInformation(
      const base::Context& ctx, const address::Address& addr, qnet::Connection& conn) override;
  // Nothing to do: a Hello alone authenticates nothing.
  [[nodiscard]] base::Error FinishHandshake(const base::Context& ctx,
                                            qnet::Connection& conn) override;

  // The description made from the last reply.
  description::Server Result(const address::Address& addr) const;
  const std::vector<uint8_t>& Reply() const { return res_; }

  // The command elements (appended to an open document), for the monitor and the handshake.
  [[nodiscard]] base::Error command(std::vector<uint8_t>& dst,
                                    const description::SelectedServer& desc) const;
  [[nodiscard]] base::Error handshakeCommand(std::vector<uint8_t>& dst,
                                             const description::SelectedServer& desc) const;
  // The metadata document, or empty when even the smallest form passes the limit.
  std::vector<uint8_t> encodeClientMetadata(size_t max_len = kMaxClientMetadataSize) const;

 private:
  bool legacyHandshake() const;

  std::shared_ptr<auth::Authenticator> authenticator_;
  std::string appname_;
  std::vector<std::string> compressors_;
  std::string sasl_supported_mechs_;
  std::shared_ptr<driver::Deployment> d_;
  std::shared_ptr<session::ClusterClock> clock_;
  std::vector<uint8_t> speculative_auth_;
  std::optional<description::TopologyVersion> topology_version_;
  std::optional<int64_t> max_await_time_ms_;
  std::shared_ptr<const driver::ServerAPIOptions> server_api_;
  bool load_balanced_ = false;
  bool omit_max_time_ms_ = false;
  std::string outer_library_name_;
  std::string outer_library_version_;
  std::string outer_library_platform_;
  std::vector<uint8_t> res_;
};

// The handshake information of a hello reply: the description for addr, the speculative
// authentication reply, the server's connection id and the SASL mechanisms (a mistyped list fails).
[[nodiscard]] base::Result<driver::HandshakeInformation> NewHandshakeInformation(
    const address::Address& addr, std::span<const uint8_t> reply);

inline std::shared_ptr<Hello> NewHello() { return std::make_shared<Hello>(); }

// The container facts of the process: runtime "docker" unless "/.dockerenv" is known not to
// exist; orchestrator "kubernetes" when KUBERNETES_SERVICE_HOST is set and not empty.
struct ContainerInfo {
  std::string runtime;
  std::string orchestrator;
  bool empty() const { return runtime.empty() && orchestrator.empty(); }
};
ContainerInfo getContainerEnvInfo();

// What the check of "/.dockerenv" found; only Missing means no docker runtime.
enum class PathCheck { Exists, Missing, Unknown };
// Replaces the check for tests (null restores the real one). Not for use while handshakes run.
void SetDockerenvCheckForTest(std::function<PathCheck()> check);

// The fixed build facts the metadata reports.
std::string_view ClientOSType();        // "linux"
std::string_view ClientArchitecture();  // "amd64" on x86-64, "arm64" on AArch64
std::string_view ClientPlatform();      // the compiler that built the library, e.g. "gcc 12.2.0"

}  // namespace quarro::operation
