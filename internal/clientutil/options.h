// The client options of every client the sync opens to the source or the destination: the
// connection string's options with the sync's fixed write concern (majority with journal), read
// concern (majority on the source, linearizable on the destination), primary read preference,
// operation time-out, pool limits, application name and the three monitors (monitors.h). Pure
// apart from the monitors' shared counters; call from any thread.
//
//   auto [opts, err] = newClientOptions(ctx, uri, clienttype::Source, "coordinator", process_uuid);

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/duration.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/driver/connstring/connstring.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::clientutil {

using shared::labelederror::LabeledError;

inline constexpr base::Duration OperationTimeoutDuration = std::chrono::seconds(300);
inline constexpr int64_t LongOperationTimeoutDurationMultiplier = 50;
inline constexpr base::Duration defaultMaxConnIdleTime = std::chrono::seconds(10);
inline constexpr uint64_t kMaxPoolSize = 512;
inline constexpr size_t kAppNameLimit = 128;

// The options for one cluster side, or a LabeledError with the label
// "invalidConnectionStringError" (the connection string, socketTimeoutMS, the Azure variables or
// a concern the sync cannot run with).
[[nodiscard]] std::pair<std::shared_ptr<quarro::options::ClientOptions>, LabeledError>
newClientOptions(const tdcontext::C& ctx, std::string_view conn_string,
                 const quarrogo::clienttype::ClientType& side, std::string_view instance_id,
                 const quarrogo::uuid::UUID& process_uuid);

// The version-information text cut to at most 128 bytes, at a character boundary: a cut inside a
// UTF-8 sequence would send invalid UTF-8 in the handshake.
std::string makeTruncatedAppName(std::string_view instance_id,
                                 const quarrogo::clienttype::ClientType& side,
                                 const quarrogo::uuid::UUID& process_uuid);
// text cut as makeTruncatedAppName cuts it.
std::string truncateAtCharBoundary(std::string text, size_t limit);

[[nodiscard]] LabeledError setOrValidateWriteConcern(quarro::options::ClientOptions& opts,
                                                     const quarro::connstring::ConnString& cs,
                                                     const quarrogo::clienttype::ClientType& side);
[[nodiscard]] LabeledError setOrValidateReadConcern(quarro::options::ClientOptions& opts,
                                                    const quarrogo::clienttype::ClientType& side);
[[nodiscard]] LabeledError setOrValidateReadPreference(
    quarro::options::ClientOptions& opts, const quarrogo::clienttype::ClientType& side);

}  // namespace tandry::clientutil
