/*
 * Builds a metrics pipeline on a given provider, then puts a once-per-process guard around it.
 * Setup runs from exporters to resource to periodic reader and ends with a closure that shuts down
 * what was started. One exporter failing is logged and tolerated; having neither is the error. The
 * guarded entry point keeps the first outcome and hands it to later callers.
 */
#include "internal/tandry/tdotel/sdk.h"

#include <cstdlib>
#include <mutex>

#include "base/thread_annotations.h"

namespace tandry::tdotel {
namespace {

// What the SDK reports without a caller to return it to (a malformed resource environment, a
// failed periodic export); the metrics go on either way.
void HandleOTelError(const shared::logger::Logger& logger, const base::Error& err) {
  logger.Warn().Err(err).Msg("The metrics SDK reported an error.");
}

}  // namespace

base::Result<OTelSDK> SetupOTelSDKForTest(const shared::logger::Logger& logger,
                                          const std::optional<std::string>& metrics_log_dir,
                                          bool disable_metrics_logging, const SDKTarget& target) {
  logger.Info().Msg("Setting OTel Prometheus exporter and custom File exporter.");
  OTelSDK sdk;

  // The conditional needs one type for both arms, hence the explicit Result around make_shared.
  base::Result<std::shared_ptr<ScrapeExporter>> scrape =
      target.new_scrape_exporter ? target.new_scrape_exporter(*target.provider, logger)
                                 : base::Result<std::shared_ptr<ScrapeExporter>>(
                                       std::make_shared<ScrapeExporter>(*target.provider, logger));
  if (scrape) {
    sdk.scrape = *std::move(scrape);
  } else {
    logger.Warn()
        .Err(scrape.error())
        .Msg(
            "failed to initialize Prometheus exporter; Tandry will still attempt to initialize the "
            "file exporter");
  }

  // When disabled, NewFileExporter is not called and file stays null, so a scrape failure as well
  // leads to the error below.
  if (disable_metrics_logging) {
    logger.Info().Msg(
        base::Sprintf("Skipping creating metrics file exporter because user started tandry with "
                      "disableMetricsLog: %t",
                      true));
  } else if (auto file = fileexporter::NewFileExporter(logger, metrics_log_dir); file) {
    sdk.file = *std::move(file);
  } else {
    logger.Warn()
        .Err(file.error())
        .Msg("Failed to initialize file exporter: tandry will not write metrics to log files.");
  }

  // Checked before the provider gets a resource and a reader starts, so this return has neither to
  // undo.
  if (!sdk.scrape && !sdk.file) {
    return base::Unexpected(
        base::New("failed to initialize both Prometheus and File metrics exporters"));
  }

  EnvironmentResource env = ResourceFromEnvironment(target.getenv);
  if (env.err) HandleOTelError(logger, env.err);  // the pairs that could be read are kept
  sdk.resource = BuildResource(env.attributes, target.hostname);
  target.provider->SetResource(sdk.resource.attributes);

  if (sdk.file) {
    sdk.periodic = std::make_shared<metricsdk::PeriodicReader>(
        *target.provider, sdk.file,
        metricsdk::PeriodicReaderOptions{
            .interval = kFileExportInterval,
            .clock = target.clock,
            .on_error = [logger](const base::Error& err) { HandleOTelError(logger, err); }});
    sdk.periodic->Start();
  }

  // The captured pointers keep the exporter and reader alive once the OTelSDK is gone, since
  // SetupOTelSDK keeps only this function.
  sdk.shutdown = [scrape = sdk.scrape, periodic = sdk.periodic](const base::Context& ctx) {
    if (scrape) scrape->Shutdown();
    return periodic ? periodic->Shutdown(ctx) : base::Error();
  };
  return sdk;
}

base::Result<ShutdownFunc> SetupOTelSDK(const shared::logger::Logger& logger,
                                        const std::optional<std::string>& metrics_log_dir,
                                        bool disable_metrics_logging) {
  // Never destroyed: a shutdown may still run while the process exits.
  static base::Mutex* const mu = new base::Mutex();
  // Empty until the first call finishes. An error is stored too, so a failed setup is not retried.
  static std::optional<base::Result<ShutdownFunc>>* const first =
      new std::optional<base::Result<ShutdownFunc>>();
  // Held through the whole setup, so a concurrent second caller waits for the finished outcome.
  base::MutexLock lock(*mu);
  if (first->has_value()) return **first;
  base::Result<OTelSDK> sdk =
      SetupOTelSDKForTest(logger, metrics_log_dir, disable_metrics_logging, SDKTarget{});
  if (!sdk) {
    *first = base::Unexpected(sdk.error());
  } else {
    // Null when only the file exporter could be made.
    SetProcessScrapeExporter(sdk->scrape);
    *first = sdk->shutdown;
  }
  return **first;
}

}  // namespace tandry::tdotel
