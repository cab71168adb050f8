/*
 * Builds a driver client in stages: options are parsed and validated, fixed concerns and the
 * command monitor are written over them, the client is created, and a ping then proves that the
 * deployment answers. Only the ping runs in the retry loop, so a failure in an earlier stage
 * returns at once. The version query works on a client that is already connected and builds a
 * second retryer from the settings it is given. The two functions share no state beyond what the
 * caller passes in.
 */
#include "verifier/clientutil/connect.h"

#include <string>
#include <utility>

#include "base/format.h"
#include "quarro-driver/quarro/readconcern/readconcern.h"
#include "quarro-driver/quarro/readpref/readpref.h"
#include "quarro-driver/quarro/writeconcern/writeconcern.h"
#include "quarro-go/clientoptions/client_options.h"
#include "quarro-go/quarroext/redact.h"
#include "quarro-go/quarroext/transient.h"
#include "quarro-go/quarroext/versioninfo/build_info.h"
#include "verifier/clientutil/monitor.h"
#include "verifier/retryer/retryer.h"

namespace verifier::clientutil {

namespace quarroext = quarrogo::quarroext;

base::Result<Connected> Connect(const vcontext::Context& ctx, std::string_view conn_string,
                                shared::logger::Logger logger) {
  auto created =
      quarrogo::clientoptions::CreateNewClientOptions(conn_string, std::string(kAppName));
  if (!created) {
    return base::Unexpected(base::Wrap(created.error(), "failed to create new client options"));
  }
  std::shared_ptr<quarro::options::ClientOptions> opts = std::move(*created);
  // A connection string that does not parse is kept inside the options; it is no reason to retry.
  if (base::Error err = opts->Validate()) {
    return base::Unexpected(base::Wrap(err, "failed to create new client options"));
  }
  // These assignments replace whatever the options held, so a w=1 in the connection string still
  // ends as "majority". They must come before Client::Connect, which receives opts.
  opts->WriteConcern = std::make_shared<const quarro::writeconcern::WriteConcern>(
      quarro::writeconcern::WriteConcern{.W = std::string("majority"), .Journal = std::nullopt});
  opts->ReadConcern = std::make_shared<const quarro::readconcern::ReadConcern>(
      quarro::readconcern::ReadConcern{.Level = "majority"});
  opts->ReadPreference = quarro::readpref::Primary();
  // The logger is copied here, because the retryer below needs it as well.
  opts->Monitor = NewCommandMonitor(logger);

  auto client = quarro::Client::Connect({opts});
  if (!client) return base::Unexpected(base::Wrap(client.error(), "error connecting to cluster"));
  std::shared_ptr<quarro::Client> c = std::move(*client);

  // A wrong password or a missing user does not get better by waiting.
  const retryer::Retryer r =
      retryer::New(logger, ctx.Settings()).WithoutErrorCodes(quarroext::HandshakeAuthErrCodes());
  // The description ends up in the retry loop's log lines, so the connection string has to pass
  // through the redaction first.
  const std::string description =
      base::Sprintf("Pinging deployment at %s to establish initial connection.",
                    quarroext::RedactPasswordsInURI(conn_string));
  // The ping uses actx, the context the loop hands to this attempt, and not the outer ctx.
  base::Error err = r.Run(ctx, description, [&](const vcontext::Context& actx, retryer::State&) {
    return c->Ping(actx, c->readPreference());
  });
  if (err) {
    // Ends the client's monitors, pools and their threads: a verifier that cannot start leaves
    // nothing running behind it.
    (void)c->Disconnect(ctx);
    return base::Unexpected(base::Wrap(err, "error pinging cluster after initial connection"));
  }
  return Connected{.client = std::move(c), .options = std::move(opts)};
}

base::Result<quarrogo::versions::ServerVersion> Version(const vcontext::Context& ctx,
                                                        shared::logger::Logger logger,
                                                        quarro::Client& client,
                                                        const vsettings::Settings& settings) {
  // Unlike the ping's retryer, this one has no error codes taken out, and it follows the settings
  // argument, not those of ctx.
  auto info = retryer::New(std::move(logger), settings)
                  .RunWithValue<quarroext::versioninfo::VersionInfo>(
                      ctx, "getting build info",
                      [&](const vcontext::Context& actx,
                          retryer::State&) -> base::Result<quarroext::versioninfo::VersionInfo> {
                        // The call returns a value and an error side by side; they are turned into
                        // one Result so that the loop can see the failure. The move is explicit
                        // because a return statement does not move a structured binding by itself.
                        auto [got, err] = quarroext::versioninfo::GetFromClient(actx, client);
                        if (err) return base::Unexpected(err);
                        return std::move(got);
                      });
  if (!info) return base::Unexpected(base::Wrap(info.error(), "error getting cluster version"));
  // The build information always has at least four numbers: the text's when the reply had none.
  return info->ServerVersion();
}

}  // namespace verifier::clientutil
