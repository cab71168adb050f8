/*
 * Turns a connection string into the client options for one side of a sync, or into a labeled
 * error. newClientOptions parses the string, has the options created from it, attaches the
 * monitors, and then passes them through the three setOrValidate steps, which refuse conflicting
 * settings and fill in the required ones. Defaults for time-outs and pool size come last. A null
 * error means success, and on failure the options pointer is null.
 */
#include "internal/clientutil/options.h"

#include <variant>

#include "internal/clientutil/monitors.h"
#include "quarro-driver/quarro/readconcern/readconcern.h"
#include "quarro-driver/quarro/readpref/readpref.h"
#include "quarro-driver/quarro/writeconcern/writeconcern.h"
#include "quarro-go/clientoptions/client_options.h"
#include "shared/build/build.h"
#include "shared/labelederror/builder.h"

namespace tandry::clientutil {
namespace {

namespace labelederror = shared::labelederror;

LabeledError Invalid(std::string message) {
  return labelederror::NewBuilder(std::move(message))
      .WithLabels(labelederror::kInvalidConnectionStringError)
      .Build();
}

// Keeps the cause inside the new error, under the same label as Invalid.
LabeledError InvalidWrapping(const base::Error& cause, std::string message) {
  return labelederror::NewBuilder(std::move(message))
      .WithWrappedError(cause)
      .WithLabels(labelederror::kInvalidConnectionStringError)
      .Build();
}

}  // namespace

// The limit counts bytes, not characters. Cutting "aé" (3 bytes) at 2 would split the second
// character, so the cut moves back to 1 and "a" remains.
std::string truncateAtCharBoundary(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  // Back off continuation bytes (10xxxxxx) so the cut lands before a character's first byte.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

std::string makeTruncatedAppName(std::string_view instance_id,
                                 const quarrogo::clienttype::ClientType& side,
                                 const quarrogo::uuid::UUID& process_uuid) {
  return truncateAtCharBoundary(
      shared::build::VersionInfo(instance_id, side.String(), process_uuid.String()), kAppNameLimit);
}

LabeledError setOrValidateWriteConcern(quarro::options::ClientOptions& opts,
                                       const quarro::connstring::ConnString& cs,
                                       const quarrogo::clienttype::ClientType& side) {
  // Any numeric w is refused, whatever its value, as is any name other than "majority". Leaving w
  // out is accepted.
  if (cs.WNumberSet || (!cs.WString.empty() && cs.WString != "majority")) {
    return Invalid(base::Sprintf(
        "invalid connection string for the %s cluster; write concern must be set to 'majority'",
        side));
  }
  // Only an explicit false is refused; an unset journal option passes and is set to true below.
  if (cs.JSet && !cs.J) {
    return Invalid(base::Sprintf(
        "invalid connection string for the %s cluster; journal must be set to 'true'", side));
  }
  opts.WriteConcern = std::make_shared<const quarro::writeconcern::WriteConcern>(
      quarro::writeconcern::WriteConcern{.W = std::string("majority"), .Journal = true});
  return nullptr;
}

// Judges the level already held by the options. "majority" or none is accepted for both sides, yet
// the destination then gets "linearizable"; naming that level in the string is refused.
LabeledError setOrValidateReadConcern(quarro::options::ClientOptions& opts,
                                      const quarrogo::clienttype::ClientType& side) {
  const std::string level = opts.ReadConcern == nullptr ? "" : opts.ReadConcern->Level;
  if (!level.empty() && level != "majority") {
    return Invalid(base::Sprintf(
        "invalid connection string for the %s cluster; read concern must be set to 'majority'",
        side));
  }
  opts.ReadConcern =
      std::make_shared<const quarro::readconcern::ReadConcern>(quarro::readconcern::ReadConcern{
          .Level = side.IsDestination() ? "linearizable" : "majority"});
  return nullptr;
}

// Unlike the two concerns, an accepted read preference is left as given, so other settings in it
// survive; only a missing one is filled in.
LabeledError setOrValidateReadPreference(quarro::options::ClientOptions& opts,
                                         const quarrogo::clienttype::ClientType& side) {
  if (opts.ReadPreference == nullptr) {
    opts.ReadPreference = quarro::readpref::Primary();
    return nullptr;
  }
  if (opts.ReadPreference->Mode() != quarro::readpref::PrimaryMode) {
    return Invalid(base::Sprintf(
        "invalid connection string for the %s cluster; read preference must be set to '%s'", side,
        "primary"));
  }
  return nullptr;
}

std::pair<std::shared_ptr<quarro::options::ClientOptions>, LabeledError> newClientOptions(
    const tdcontext::C& ctx, std::string_view conn_string,
    const quarrogo::clienttype::ClientType& side, std::string_view instance_id,
    const quarrogo::uuid::UUID& process_uuid) {
  // The parsed form is kept because the write concern check needs to know which options were set
  // explicitly.
  auto cs = quarro::connstring::ParseAndValidate(conn_string);
  if (!cs) {
    return {nullptr,
            InvalidWrapping(cs.error(),
                            base::Sprintf("failed to parse and validate connection string for the "
                                          "%s cluster",
                                          side))};
  }
  // Checked before any options are created, since being set at all is the error, whatever the
  // value.
  if ((*cs)->SocketTimeoutSet) {
    return {nullptr,
            Invalid("setting socketTimeoutMS is not allowed; please use timeoutMS instead")};
  }
  auto created = quarrogo::clientoptions::CreateNewClientOptions(
      conn_string, makeTruncatedAppName(instance_id, side, process_uuid));
  if (!created) {
    return {nullptr,
            InvalidWrapping(created.error(), base::Sprintf("failed to create client options for "
                                                           "the %s cluster",
                                                           side))};
  }
  std::shared_ptr<quarro::options::ClientOptions> opts = std::move(*created);
  opts->Monitor = createCommandMonitor(ctx, side);
  opts->ServerMonitor = createServerMonitor(ctx, side);
  opts->PoolMonitor = createPoolMonitor(ctx);

  // Each step changes the options in place, but the first error returns a null pointer, so
  // half-adjusted options never reach the caller.
  if (LabeledError err = setOrValidateWriteConcern(*opts, **cs, side)) return {nullptr, err};
  if (LabeledError err = setOrValidateReadConcern(*opts, side)) return {nullptr, err};
  if (LabeledError err = setOrValidateReadPreference(*opts, side)) return {nullptr, err};

  if (!opts->Timeout.has_value()) opts->Timeout = OperationTimeoutDuration;
  // A missing size and one above the limit both become kMaxPoolSize; a smaller one from the
  // connection string stays.
  if (!opts->MaxPoolSize.has_value() || *opts->MaxPoolSize > kMaxPoolSize) {
    opts->MaxPoolSize = kMaxPoolSize;
  }
  if (!opts->MaxConnIdleTime.has_value()) opts->MaxConnIdleTime = defaultMaxConnIdleTime;
  return {opts, nullptr};
}

}  // namespace tandry::clientutil
