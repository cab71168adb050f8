#include "tandry-cmd/app.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <thread>

#include "base/format.h"
#include "internal/tandry/tdoptions/tdoptions.h"
#include "internal/tandry/tdotel/sdk.h"
#include "internal/webserver/pprof_server.h"
#include "internal/webserver/webserver.h"
#include "quarro-go/qbuild/qbuild.h"
#include "shared/build/build.h"
#include "shared/labelederror/builder.h"
#include "shared/logger/logger.h"
#include "tandry-cmd/open_file_limit.h"
#include "tandry-cmd/signals.h"

namespace tandry::cmd {

using shared::labelederror::LabeledError;

namespace {

constexpr std::string_view kDescription =
    "Tandry keeps a destination cluster in step with a source cluster. Documentation: "
    "https://www.quarrodb.com/docs/tandry/";

shared::logger::Logger stderrLogger() {
  return shared::logger::NewLogger(shared::logger::DefaultLogWriter(),
                                   shared::logger::DefaultLogLevel);
}

// Sets the metrics up and returns the exit's shutdown step. A failure on either side is logged
// and the run goes on without metrics; when set-up failed there is nothing to shut down.
std::function<void()> setupOtel(const tdcontext::C& configured, Tandry& td) {
  shared::logger::Logger logger = configured.GetLogger();
  base::Result<tdotel::ShutdownFunc> shutdown =
      tdotel::SetupOTelSDK(logger, td.Options.MetricsLogPath, td.Options.DisableMetricsLogging);
  if (!shutdown) {
    logger.Warn()
        .Err(shutdown.error())
        .Msg("Failed to set up OTel. Continuing migration without OTel metrics.");
    return [] {};
  }
  return [logger, fn = std::move(*shutdown)] {
    if (base::Error err = fn(base::Context::Background())) {
      logger.Warn().Err(err).Msg("Failed to shut down OTel SDK");
    }
  };
}

// The open-file limit at start, and the share of it the REST server may hold (its connection cap);
// the rest is the sync's.
void logOpenFileLimit(const shared::logger::Logger& logger, const OpenFileLimit& limit) {
  if (limit.err) {
    logger.Warn()
        .Err(limit.err)
        .Uint64("openFileLimit", limit.soft)
        .Uint64("hardOpenFileLimit", limit.hard)
        .Msg("Could not raise the open file limit.");
  }
  auto line = logger.Info();
  line.Uint64("openFileLimit", limit.soft).Uint64("hardOpenFileLimit", limit.hard);
  if (limit.raised_from != 0) line.Uint64("raisedFrom", limit.raised_from);
  line.Uint64("restConnections", webserver::DefaultMaxConnections(limit.soft))
      .Msg("Open file limit.");
}

[[noreturn]] void handleEarlyError(const base::Error& err, const quarrogo::cliapp::App& app) {
  if (::isatty(STDOUT_FILENO) == 1) {
    std::cout << base::Sprintf("%s\n\n", err.Message()) << app.HelpText();
    std::cout.flush();
  }
  LabeledError wrapped = shared::labelederror::NewFromErrorWithMsg(
      err, "tandry exited during initialization",
      {shared::labelederror::kNonTransientError, shared::labelederror::kInvalidUserInputError});
  stderrLogger().Fatal().Stack().Err(wrapped).Msg("Tandry exited with an error.");
  std::abort();  // not reached: the fatal line ends the process
}

base::Error runTandry(const quarrogo::cliapp::Context& parsed, const quarrogo::cliapp::App& app) {
  // 1. Logger set-up; 2. the root context; 3. the signal task.
  shared::logger::SetupEventLogger();
  base::CancelableContext root = base::WithCancelCause(base::Context::Background());
  SignalTask signals(root.cancel);
  // Before any client or listener exists: the REST server's cap is derived from the new limit.
  const OpenFileLimit open_files = RaiseOpenFileLimit();

  // 4. Options, hidden flags and the coordinator object.
  shared::logger::Logger bootstrap =
      shared::logger::NewLogger(shared::logger::DefaultLogWriter(), eventlog::DebugLevel);
  base::Result<tdoptions::ParsedOptions> options = tdoptions::NewFromCLIContext(parsed);
  if (!options) handleEarlyError(options.error(), app);
  auto hidden = std::make_shared<const hiddenflags::HiddenFlagValues>(std::move(options->hidden));
  tdcontext::C bootstrap_ctx = tdcontext::New(root.ctx, {}, bootstrap, hidden);
  auto [td, configured, err] = NewTandry(bootstrap_ctx, std::move(options->options));
  if (err) {
    signals.Stop();
    return err;
  }
  logOpenFileLimit(configured.GetLogger(), open_files);
  // The configuration file's keys that name no flag were on standard error as the file was read;
  // the log (perhaps a file of its own) gets them now that it exists.
  for (const quarrogo::cliapp::UnknownKey& key : parsed.UnknownConfigKeys()) {
    configured.GetLogger()
        .Warn()
        .Str("key", key.key)
        .Str("nearestFlag", key.nearest)
        .Msg(key.Warning());
  }

  // 5. Metrics; 6. the web context.
  std::function<void()> shutdown_metrics = setupOtel(configured, *td);
  tdcontext::C web = tdcontext::New(root.ctx, configured.VersionFlags(), configured.GetLogger(),
                                    configured.HiddenFlags());

  // 7., 8.
  LabeledError run_err = runTandryWithCtx(configured, web, *td);
  if (run_err) {
    configured.GetLogger().Fatal().Stack().Err(run_err).Msg("Tandry exited with an error.");
  }
  // The replication generation ends before the coordinator object does: its routines use it.
  td->CancelAllRoutines(configured, errExitingReplicationNormally());
  WaitForTasks();
  if (run_err) return run_err;  // reached only when a test took over the fatal path

  // 9.
  shutdown_metrics();
  signals.Stop();
  return nullptr;
}

// Stops the REST server and waits for it on every way out of runTandryWithCtx, panics included.
class exitStep {
 public:
  exitStep(base::CancelFunc cancel, std::thread& server)
      : cancel_(std::move(cancel)), server_(server) {}
  ~exitStep() {
    cancel_(base::New("tandry exiting"));
    if (server_.joinable()) server_.join();
  }
  exitStep(const exitStep&) = delete;
  exitStep& operator=(const exitStep&) = delete;

 private:
  base::CancelFunc cancel_;
  std::thread& server_;
};

LabeledError runWithServer(const tdcontext::C& configured, const tdcontext::C& web, Tandry& td,
                           std::thread& server_thread, std::thread& pprof_thread) {
  tdcontext::CancelableC server_ctx = web.WithCancel();
  webserver::WebServerOptions server_options;
  server_options.port = td.Options.Port;
  server_options.accept_remote_api_request = configured.HiddenFlags()->AcceptRemoteAPIRequest;
  webserver::WebServer server(server_options, td);
  LabeledError server_err;
  server_thread = std::thread([&] { server_err = server.Run(server_ctx.ctx); });
  exitStep exit_step(server_ctx.cancel, server_thread);

  if (base::Error err = server.WaitForReady(web)) {
    return shared::labelederror::NewFromErrorWithMsg(err, "Web server failed to start");
  }

  if (LabeledError err = td.InitializeAndRun(configured)) {
    if (td.isFatalCtxCancellation(configured, err,
                                  "Tandry is exiting normally during initialization.")) {
      std::fprintf(stderr, "%s\n", base::RootCause(err).Message().c_str());
      return shared::labelederror::Wrap(err, "failed to initialize and run tandry");
    }
    return nullptr;
  }

  if (configured.HiddenFlags()->DropMetadataInternalUseOnly) {
    configured.GetLogger().Info().Msg(
        "Destination metadata database is dropped. Tandry is exiting");
    return nullptr;
  }

  std::shared_ptr<webserver::PprofServer> pprof;
  if (td.Options.PprofPort != 0) {
    pprof = std::make_shared<webserver::PprofServer>(td.Options.PprofPort);
    pprof_thread = std::thread([pprof, configured] { pprof->RunPprofServer(configured); });
  }

  server_thread.join();
  if (server_err) {
    return shared::labelederror::NewFromErrorWithMsg(server_err, "Web server exited with an error");
  }
  return nullptr;
}

}  // namespace

void PrintVersion(std::ostream& out) {
  out << base::Sprintf("version: %v\n", shared::build::VersionStr);
  out << base::Sprintf("git version: %v\n", shared::build::GitCommit());
  std::vector<std::string> tags = quarrogo::qbuild::GetBuildTags();
  if (!tags.empty()) {
    std::string joined;
    for (const std::string& t : tags) joined += (joined.empty() ? "" : ", ") + t;
    out << base::Sprintf("build tags: %v\n", joined);
  }
  out << base::Sprintf("   toolchain: %v\n", shared::build::ToolchainVersion());
  out << base::Sprintf("   os: %v\n", shared::build::OS);
  out << base::Sprintf("   arch: %v\n", shared::build::Arch);
  out << base::Sprintf("   compiler: %v\n", shared::build::CompilerName());
}

LabeledError runTandryWithCtx(const tdcontext::C& configured, const tdcontext::C& web, Tandry& td) {
  std::thread server_thread;
  std::thread pprof_thread;
  LabeledError result;
  try {
    result = runWithServer(configured, web, td, server_thread, pprof_thread);
  } catch (const std::exception& e) {
    // The exit step ran while the exception left runWithServer.
    result = shared::labelederror::NewFromErrorWithMsg(base::New(e.what()),
                                                       "tandry panicked unexpectedly");
  } catch (...) {
    result = shared::labelederror::NewFromErrorWithMsg(base::New("\"unknown exception\""),
                                                       "tandry panicked unexpectedly");
  }
  // The profiling server derives from the configured context, which ends with the root.
  if (pprof_thread.joinable()) pprof_thread.detach();
  return result;
}

quarrogo::cliapp::App NewApp() {
  quarrogo::cliapp::App app;
  app.Name = "tandry";
  app.Usage = "enables QuarroDB Tandry";
  app.UsageText = "tandry [global options]";
  app.Description = std::string(kDescription);
  app.Version = std::string(shared::build::VersionStr);
  app.Flags = tdoptions::GetFlags();
  app.ConfigFlagName = "config";
  app.VersionPrinter = PrintVersion;
  // The action reads the application itself for the help text of early errors; App is copied
  // into the caller, so the action keeps a copy of its own without the action.
  quarrogo::cliapp::App help_source = app;
  app.Action = [help_source](const quarrogo::cliapp::Context& parsed) {
    return runTandry(parsed, help_source);
  };
  return app;
}

}  // namespace tandry::cmd
