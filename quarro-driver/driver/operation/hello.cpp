/*
 * Builds the hello command, runs it for monitoring, streaming and connection handshakes, and turns
 * the replies into descriptions. The setters only store options; command() writes the elements
 * common to the three uses, and handshakeCommand() adds authentication, compression and client
 * metadata. Each run sets up a local driver::Operation whose callbacks capture this, so the Hello
 * must stay alive until the run returns. The response callback copies the reply into res_,
 * replacing the previous one, and Result() and the handshake information are made from that copy.
 * The metadata is gathered from the process environment and shrunk in steps until it fits its
 * limit.
 */
#include "quarro-driver/driver/operation/hello.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/operation.h"
#include "quarro-driver/internal/bsonutil/string_slice.h"
#include "quarro-driver/internal/driverutil/faas.h"
#include "quarro-driver/internal/driverutil/server_description.h"

namespace quarro::operation {

namespace bc = quarro::bsoncore;

namespace {

// Unset and set-but-empty variables give the same empty view. The view points into the process
// environment, so it must be used or copied before that variable changes.
std::string_view Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view{} : std::string_view(v);
}

// The whole text has to be a number that fits: "128" gives 128, while "128MB" leaves ptr short of
// the end and "3000000000" overflows int32, so both give std::nullopt.
std::optional<int32_t> EnvInt32(const char* name) {
  const std::string_view v = Env(name);
  if (v.empty()) return std::nullopt;
  int32_t n = 0;
  const char* begin = v.data();
  // std::from_chars rejects a plus sign, so it is stepped over here; "+5" gives 5, and a lone "+"
  // leaves no digits and gives std::nullopt.
  if (*begin == '+') ++begin;  // a leading sign is part of a base-10 integer
  auto [ptr, ec] = std::from_chars(begin, v.data() + v.size(), n);
  if (ec != std::errc() || ptr != v.data() + v.size() || begin == v.data() + v.size()) {
    return std::nullopt;
  }
  return n;
}

void AppendEnvString(std::vector<uint8_t>& dst, std::string_view key, const char* var) {
  const std::string_view v = Env(var);
  if (!v.empty()) bc::AppendStringElement(dst, key, v);
}

// A value that does not parse is treated like an unset one: the key is left out and the handshake
// goes on.
void AppendEnvInt32(std::vector<uint8_t>& dst, std::string_view key, const char* var) {
  if (auto n = EnvInt32(var)) bc::AppendInt32Element(dst, key, *n);
}

// Which parts of the metadata to leave out. env_fields trims details inside "env", while env drops
// that subdocument whole, container included.
struct Omit {
  bool env_fields = false;
  bool architecture = false;
  bool env = false;
  bool platform = false;
};

void AppendClientEnv(std::vector<uint8_t>& dst, const std::string& name,
                     const ContainerInfo& container, bool omit_fields) {
  // Without this return a plain process would send an empty "env" document and spend metadata
  // bytes on it.
  if (name.empty() && container.empty()) return;
  const int32_t env = bc::AppendDocumentElementStart(dst, "env");
  if (!name.empty()) bc::AppendStringElement(dst, "name", name);
  // These details are given up first; the name and the container facts survive this step. A name
  // that matches no branch is sent without extra fields.
  if (!omit_fields) {
    if (name == "aws.lambda") {
      AppendEnvInt32(dst, "memory_mb", "AWS_LAMBDA_FUNCTION_MEMORY_SIZE");
      AppendEnvString(dst, "region", "AWS_REGION");
    } else if (name == "gcp.func") {
      AppendEnvInt32(dst, "memory_mb", "FUNCTION_MEMORY_MB");
      AppendEnvString(dst, "region", "FUNCTION_REGION");
      AppendEnvInt32(dst, "timeout_sec", "FUNCTION_TIMEOUT_SEC");
    } else if (name == "vercel") {
      AppendEnvString(dst, "region", "VERCEL_REGION");
    }
  }
  if (!container.empty()) {
    const int32_t c = bc::AppendDocumentElementStart(dst, "container");
    if (!container.runtime.empty()) bc::AppendStringElement(dst, "runtime", container.runtime);
    if (!container.orchestrator.empty()) {
      bc::AppendStringElement(dst, "orchestrator", container.orchestrator);
    }
    (void)bc::AppendDocumentEnd(dst, c);
  }
  (void)bc::AppendDocumentEnd(dst, env);
}

}  // namespace

std::string_view ClientOSType() { return "linux"; }

std::string_view ClientArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

// Clang is tested first because it defines __GNUC__ too and would otherwise be reported as gcc.
// The version macros are string literals, so they join the prefix at compile time and the returned
// view stays valid for the whole program.
std::string_view ClientPlatform() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "c++";
#endif
}

namespace {

// Returned by reference so that the setter for tests and checkDockerenv() share one object. Access
// after its creation is not locked.
std::function<PathCheck()>& dockerenvCheck() {
  static std::function<PathCheck()> check;
  return check;
}

PathCheck checkDockerenv() {
  // An empty function converts to false, which is how a null replacement leads back to the real
  // stat call.
  if (const auto& check = dockerenvCheck()) return check();
  struct stat st {};
  if (::stat("/.dockerenv", &st) == 0) return PathCheck::Exists;
  // Only ENOENT proves that the file is absent. A failure such as EACCES gives Unknown, which
  // getContainerEnvInfo() reports as docker just like Exists.
  return errno == ENOENT ? PathCheck::Missing : PathCheck::Unknown;
}

}  // namespace

void SetDockerenvCheckForTest(std::function<PathCheck()> check) {
  dockerenvCheck() = std::move(check);
}

ContainerInfo getContainerEnvInfo() {
  ContainerInfo info;
  if (checkDockerenv() != PathCheck::Missing) info.runtime = "docker";
  if (!Env("KUBERNETES_SERVICE_HOST").empty()) info.orchestrator = "kubernetes";
  return info;
}

// The setters replace the stored value without checking it and return the same object for
// chaining. Options are read when a command is built or run, so a later change affects the next
// run.
Hello& Hello::AppName(std::string name) {
  appname_ = std::move(name);
  return *this;
}
Hello& Hello::Compressors(std::vector<std::string> names) {
  compressors_ = std::move(names);
  return *this;
}
// An empty string means that the handshake does not ask for mechanisms.
Hello& Hello::SASLSupportedMechs(std::string user) {
  sasl_supported_mechs_ = std::move(user);
  return *this;
}
Hello& Hello::Deployment(std::shared_ptr<driver::Deployment> d) {
  d_ = std::move(d);
  return *this;
}
Hello& Hello::SpeculativeAuthenticate(std::vector<uint8_t> doc) {
  speculative_auth_ = std::move(doc);
  return *this;
}
// std::nullopt clears the stored version, and command() then leaves the element out.
Hello& Hello::TopologyVersion(std::optional<description::TopologyVersion> tv) {
  topology_version_ = tv;
  return *this;
}
Hello& Hello::MaxAwaitTimeMS(std::optional<int64_t> ms) {
  max_await_time_ms_ = ms;
  return *this;
}
Hello& Hello::ServerAPI(std::shared_ptr<const driver::ServerAPIOptions> api) {
  server_api_ = std::move(api);
  return *this;
}
Hello& Hello::LoadBalanced(bool lb) {
  load_balanced_ = lb;
  return *this;
}
Hello& Hello::OuterLibraryName(std::string name) {
  outer_library_name_ = std::move(name);
  return *this;
}
Hello& Hello::OuterLibraryVersion(std::string version) {
  outer_library_version_ = std::move(version);
  return *this;
}
Hello& Hello::OuterLibraryPlatform(std::string platform) {
  outer_library_platform_ = std::move(platform);
  return *this;
}
Hello& Hello::ClusterClock(std::shared_ptr<session::ClusterClock> clock) {
  clock_ = std::move(clock);
  return *this;
}
Hello& Hello::OmitMaxTimeMS(bool omit) {
  omit_max_time_ms_ = omit;
  return *this;
}
Hello& Hello::Authenticator(std::shared_ptr<auth::Authenticator> a) {
  authenticator_ = std::move(a);
  return *this;
}

// The two settings that rule this out also force the name "hello" in command(). The server's
// HelloOK plays no part, so a run can use the name "hello" and still be marked as a legacy
// handshake.
bool Hello::legacyHandshake() const { return server_api_ == nullptr && !load_balanced_; }

// Tries up to five forms, from full to smallest, and returns the first that fits. Application
// name, driver and OS type are in each form, so a very long application name can make them all too
// big.
std::vector<uint8_t> Hello::encodeClientMetadata(size_t max_len) const {
  // The function service name and the container facts are looked up once, so the attempts differ
  // only in what they omit.
  const std::string faas = driverutil::GetFaasEnvName();
  const ContainerInfo container = getContainerEnvInfo();
  std::string driver_name(kDriverName);
  std::string driver_version(kDriverVersion);
  // Outer library texts are joined with a bar, each independently of the others: an outer version
  // "1.0" turns the version into "2.8.2|1.0" even when no outer name is set.
  if (!outer_library_name_.empty()) driver_name += "|" + outer_library_name_;
  if (!outer_library_version_.empty()) driver_version += "|" + outer_library_version_;
  std::string platform(ClientPlatform());
  if (!outer_library_platform_.empty()) platform += "|" + outer_library_platform_;

  // Declared outside the loop so that omissions add up: attempt 2 lacks both the env details and
  // the architecture, and attempt 4 lacks the whole env and the platform as well.
  Omit omit;
  for (int attempt = 0; attempt < 5; ++attempt) {
    switch (attempt) {
      case 1:
        omit.env_fields = true;
        break;
      case 2:
        omit.architecture = true;
        break;
      case 3:
        omit.env = true;
        break;
      case 4:
        omit.platform = true;
        break;
      default:
        break;
    }
    // Each attempt starts again from an empty buffer, because cutting an element out of a finished
    // document would leave its length prefixes wrong.
    std::vector<uint8_t> doc;
    const int32_t at = bc::AppendDocumentStart(doc);
    if (!appname_.empty()) {
      const int32_t app = bc::AppendDocumentElementStart(doc, "application");
      bc::AppendStringElement(doc, "name", appname_);
      (void)bc::AppendDocumentEnd(doc, app);
    }
    const int32_t drv = bc::AppendDocumentElementStart(doc, "driver");
    bc::AppendStringElement(doc, "name", driver_name);
    bc::AppendStringElement(doc, "version", driver_version);
    (void)bc::AppendDocumentEnd(doc, drv);
    const int32_t os = bc::AppendDocumentElementStart(doc, "os");
    bc::AppendStringElement(doc, "type", ClientOSType());
    if (!omit.architecture) bc::AppendStringElement(doc, "architecture", ClientArchitecture());
    (void)bc::AppendDocumentEnd(doc, os);
    if (!omit.platform) bc::AppendStringElement(doc, "platform", platform);
    if (!omit.env) AppendClientEnv(doc, faas, container, omit.env_fields);
    (void)bc::AppendDocumentEnd(doc, at);
    // The limit is inclusive: with 512, a document of 512 bytes is returned and one of 513 moves
    // on to the next attempt.
    if (doc.size() <= max_len) return doc;
  }
  return {};
}

// Appends to a document that the caller has opened and will close. On an error dst may already
// hold some of the elements, so it should not be sent.
base::Error Hello::command(std::vector<uint8_t>& dst,
                           const description::SelectedServer& desc) const {
  // Load balancing or a server API forces the modern name whatever the server said. Otherwise the
  // description decides: without HelloOK the command is "isMaster", and the helloOk element below
  // is sent in both cases.
  const bool hello = load_balanced_ || server_api_ != nullptr || desc.HelloOK;
  bc::AppendInt32Element(dst, hello ? "hello" : "isMaster", 1);
  bc::AppendBooleanElement(dst, "helloOk", true);
  if (topology_version_) {
    const int32_t tv = bc::AppendDocumentElementStart(dst, "topologyVersion");
    bc::AppendObjectIDElement(dst, "processId", topology_version_->ProcessID);
    bc::AppendInt64Element(dst, "counter", topology_version_->Counter);
    if (base::Error err = bc::AppendDocumentEnd(dst, tv)) return err;
  }
  // Written whenever it is set, even as 0. loadBalanced differs: false is expressed by leaving the
  // element out.
  if (max_await_time_ms_) bc::AppendInt64Element(dst, "maxAwaitTimeMS", *max_await_time_ms_);
  if (load_balanced_) bc::AppendBooleanElement(dst, "loadBalanced", true);
  bc::AppendBooleanElement(dst, "backpressure", true);
  return nullptr;
}

// The shared elements come first, so the command name stays the first key; the handshake extras
// follow it.
base::Error Hello::handshakeCommand(std::vector<uint8_t>& dst,
                                    const description::SelectedServer& desc) const {
  if (base::Error err = command(dst, desc)) return err;
  if (!sasl_supported_mechs_.empty()) {
    bc::AppendStringElement(dst, "saslSupportedMechs", sasl_supported_mechs_);
  }
  if (!speculative_auth_.empty()) {
    bc::AppendDocumentElement(dst, "speculativeAuthenticate", speculative_auth_);
  }
  // The array is written even without compressors, then as an empty one. BSON arrays use decimal
  // indexes as keys, so two names are stored under "0" and "1" in the order they were given.
  const int32_t arr = bc::AppendArrayElementStart(dst, "compression");
  for (size_t i = 0; i < compressors_.size(); ++i) {
    bc::AppendStringElement(dst, std::to_string(i), compressors_[i]);
  }
  if (base::Error err = bc::AppendArrayEnd(dst, arr)) return err;
  const std::vector<uint8_t> client = encodeClientMetadata();
  // Empty means that no form fitted the limit; the handshake then goes ahead without "client"
  // instead of failing.
  if (!client.empty()) bc::AppendDocumentElement(dst, "client", client);
  return nullptr;
}

base::Error Hello::Execute(const base::Context& ctx) {
  if (!d_) return base::New("a Hello must have a Deployment set before Execute can be called");
  driver::Operation op;
  op.CommandFn = [this](std::vector<uint8_t>& dst, const description::SelectedServer& desc) {
    return command(dst, desc);
  };
  op.Database = "admin";
  op.Deployment = d_;
  // The span does not own the reply, so the bytes are copied. If a run fails before this callback,
  // res_ keeps the earlier reply and Result() still describes that one.
  op.ProcessResponseFn = [this](const base::Context&, std::span<const uint8_t> reply,
                                const driver::ResponseInfo&) {
    res_.assign(reply.begin(), reply.end());
    return base::Error(nullptr);
  };
  op.Clock = clock_;
  op.ServerAPI = server_api_;
  op.OmitMaxTimeMS = omit_max_time_ms_;
  if (legacyHandshake()) op.Legacy = driver::LegacyOperationKind::LegacyHandshake;
  return op.Execute(ctx);
}

// Needs no Deployment, since the connection is handed directly to ExecuteExhaust(); that is why d_
// is neither checked nor set here.
base::Error Hello::StreamResponse(const base::Context& ctx, qnet::Connection& conn) {
  driver::Operation op;
  op.CommandFn = [this](std::vector<uint8_t>& dst, const description::SelectedServer& desc) {
    return command(dst, desc);
  };
  op.Database = "admin";
  op.ProcessResponseFn = [this](const base::Context&, std::span<const uint8_t> reply,
                                const driver::ResponseInfo&) {
    res_.assign(reply.begin(), reply.end());
    return base::Error(nullptr);
  };
  op.Clock = clock_;
  op.ServerAPI = server_api_;
  op.OmitMaxTimeMS = omit_max_time_ms_;
  if (legacyHandshake()) op.Legacy = driver::LegacyOperationKind::LegacyHandshake;
  return op.ExecuteExhaust(ctx, conn);
}

// Runs on conn alone and ignores d_. The shared_ptr made below has a pointer but no owner, so
// releasing it does not destroy conn, and conn must outlive this call.
base::Result<driver::HandshakeInformation> Hello::GetHandshakeInformation(const base::Context& ctx,
                                                                          const address::Address&,
                                                                          qnet::Connection& conn) {
  driver::Operation op;
  op.CommandFn = [this](std::vector<uint8_t>& dst, const description::SelectedServer& desc) {
    return handshakeCommand(dst, desc);
  };
  op.Database = "admin";
  // The caller owns the handle; the deployment only borrows it for this command.
  op.Deployment = std::make_shared<driver::SingleConnectionDeployment>(
      std::shared_ptr<qnet::Connection>(std::shared_ptr<void>(), &conn));
  op.ProcessResponseFn = [this](const base::Context&, std::span<const uint8_t> reply,
                                const driver::ResponseInfo&) {
    res_.assign(reply.begin(), reply.end());
    return base::Error(nullptr);
  };
  op.Clock = clock_;
  op.ServerAPI = server_api_;
  if (legacyHandshake()) op.Legacy = driver::LegacyOperationKind::LegacyHandshake;
  // Returning here keeps a reply left in res_ by an earlier run from being read as the result of
  // this handshake.
  if (base::Error err = op.Execute(ctx)) return base::Unexpected(err);

  // A connection without a describer gets an empty address rather than a null dereference.
  const address::Address own(conn.describer() != nullptr ? conn.describer()->Address() : "");
  return NewHandshakeInformation(own, res_);
}

// The extra fields are optional: a missing one leaves its default. A speculativeAuthenticate that
// is not a document is passed over in the same way, whereas a bad mechanism list fails the whole
// call.
base::Result<driver::HandshakeInformation> NewHandshakeInformation(
    const address::Address& addr, std::span<const uint8_t> reply_bytes) {
  driver::HandshakeInformation info;
  info.Description = driverutil::NewServerDescription(addr, reply_bytes);
  const bc::Document reply(reply_bytes);
  if (auto spec = reply.LookupErr("speculativeAuthenticate")) {
    if (auto doc = spec->DocumentOK()) {
      // Copied out of the reply, so this field stays valid after the reply buffer is reused for
      // the next run.
      info.SpeculativeAuthenticate.assign(doc->bytes().begin(), doc->bytes().end());
    }
  }
  if (auto id = reply.LookupErr("connectionId")) info.ServerConnectionID = id->AsInt64OK();
  if (auto mechs = reply.LookupErr("saslSupportedMechs")) {
    auto list = bsonutil::StringSliceFromValue("saslSupportedMechs", *mechs);
    if (!list) return base::Unexpected(list.error());
    info.SaslSupportedMechs = std::move(*list);
  }
  return info;
}

base::Error Hello::FinishHandshake(const base::Context&, qnet::Connection&) { return nullptr; }

// Parses the stored reply anew at each call. Before the first reply res_ is empty, so the
// description is then made from zero bytes.
description::Server Hello::Result(const address::Address& addr) const {
  return driverutil::NewServerDescription(addr, res_);
}

}  // namespace quarro::operation
