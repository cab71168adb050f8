// Operation: one server command and everything needed to run it, filled by the command builders,
// and the parts of running it that surround the command's own elements: the fields the client
// adds to every command body (read and write concerns, session fields, cluster time, server API,
// time limit, database, read preference), the updates made from every reply, and the command
// monitoring events and log lines.
//
// Thread-safety: an Operation is a value used by one task; the session it names is used by one task
// at a time, and the cluster clock is internally locked.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "quarro-driver/bsoncore/type.h"
#include "quarro-driver/driver/batches.h"
#include "quarro-driver/driver/description/server.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/wire_reply.h"
#include "quarro-driver/quarro/readconcern/readconcern.h"
#include "quarro-driver/quarro/readpref/readpref.h"
#include "quarro-driver/quarro/writeconcern/writeconcern.h"

namespace quarro::auth {
class Authenticator;
}
namespace quarro::description {
class ServerSelector;
}
namespace quarro::event {
class CommandMonitor;
}
namespace quarro::logger {
class Logger;
}
namespace quarro::qnet {
class Connection;
}
namespace quarro::session {
class Client;
class ClusterClock;
}  // namespace quarro::session

namespace quarro::driver {

class Deployment;     // where servers come from (the topology, a fixed server or connection)
class Crypt;          // the client-side encryption hook; nothing in this system sets one
class RTTMonitor;     // a server's round-trip statistics
struct ResponseInfo;  // what a reply function receives

// The keys under which the engine hands server selection the operation's name and id, for the
// selection's log lines.
inline const base::ContextKey<std::string> kOperationLogKey{"operation"};
inline const base::ContextKey<int32_t> kOperationIDLogKey{"operationID"};

// The first wire version that accepts snapshot reads.
inline constexpr int32_t kReadSnapshotMinWireVersion = 13;

// The declared server API, sent with every command.
struct ServerAPIOptions {
  std::string ServerAPIVersion{};
  std::optional<bool> Strict{};
  std::optional<bool> DeprecationErrors{};

  ServerAPIOptions& SetStrict(bool strict) {
    Strict = strict;
    return *this;
  }
  ServerAPIOptions& SetDeprecationErrors(bool errors) {
    DeprecationErrors = errors;
    return *this;
  }
};

enum class Type : uint8_t { None = 0, Write = 1, Read = 2 };

enum class LegacyOperationKind : uint8_t {
  LegacyNone = 0,
  LegacyFind = 1,
  LegacyGetMore = 2,
  LegacyKillCursors = 3,
  LegacyListCollections = 4,
  LegacyListIndexes = 5,
  LegacyHandshake = 6,
};

// Appends the command's own elements, the command name first, to an open document.
using CommandFunc =
    std::function<base::Error(std::vector<uint8_t>& dst, const description::SelectedServer& desc)>;
// Receives every reply, successful or not.
using ProcessResponseFunc = std::function<base::Error(
    const base::Context& ctx, std::span<const uint8_t> reply, const ResponseInfo& info)>;

// What the engine records before sending a command, for its started event and log line.
struct StartedInformation {
  std::span<const uint8_t> cmd{};  // the command body
  int32_t requestID = 0;
  std::string cmdName{};
  // The kind-1 sections of the message: identifier and the concatenated documents.
  std::vector<std::pair<std::string, std::span<const uint8_t>>> documentSequences{};
  int64_t processedBatches = 0;
  std::string connID{};
  int64_t driverConnectionID = 0;
  std::optional<int64_t> serverConnID{};
  bool redacted = false;
  std::optional<description::ObjectID> serviceID{};
  address::Address serverAddress{};
};

// What the engine records once the reply is handled or the command failed.
struct FinishedInformation {
  std::string cmdName{};
  int32_t requestID = 0;
  std::span<const uint8_t> response{};
  base::Error cmdErr{};
  std::string connID{};
  int64_t driverConnectionID = 0;
  std::optional<int64_t> serverConnID{};
  bool redacted = false;
  std::optional<description::ObjectID> serviceID{};
  address::Address serverAddress{};
  base::Duration duration{0};
};

struct Operation {
  CommandFunc CommandFn;
  std::string Database;
  std::shared_ptr<driver::Deployment> Deployment;
  ProcessResponseFunc ProcessResponseFn;
  std::shared_ptr<const description::ServerSelector> Selector;
  std::shared_ptr<const readpref::ReadPref> ReadPreference;
  std::shared_ptr<const readconcern::ReadConcern> ReadConcern;
  int32_t MinimumReadConcernWireVersion = 0;
  std::shared_ptr<const writeconcern::WriteConcern> WriteConcern;
  int32_t MinimumWriteConcernWireVersion = 0;
  std::shared_ptr<session::Client> Client;
  std::shared_ptr<session::ClusterClock> Clock;
  std::optional<driver::RetryMode> RetryMode;
  // When set, read in place of RetryMode each time the batches have been built, so that a batch
  // holder decides per batch whether it may be retried; the holder owns it and outlives Execute.
  const driver::RetryMode* RetryModeRef = nullptr;
  uint32_t MaxAdaptiveRetries = 0;
  bool EnableOverloadRetargeting = false;
  driver::Type Type = driver::Type::None;
  std::shared_ptr<OperationBatches> Batches;
  LegacyOperationKind Legacy = LegacyOperationKind::LegacyNone;
  std::shared_ptr<const event::CommandMonitor> CommandMonitor;
  std::shared_ptr<driver::Crypt> Crypt;
  std::shared_ptr<const driver::ServerAPIOptions> ServerAPI;
  bool IsOutputAggregate = false;
  std::optional<base::Duration> Timeout;
  std::shared_ptr<const logger::Logger> Logger;
  std::string Name;
  bool OmitMaxTimeMS = false;
  std::shared_ptr<auth::Authenticator> Authenticator;
  bool SendAfterClusterTime = false;
  bool omitReadPreference = false;

  // Runs the command: selection, checkout, the round trip, the reply function and the retries,
  // on a copy of this record. Null on success; ErrUnacknowledgedWrite after an unacknowledged
  // write was sent; otherwise the error of the attempt that was not retried.
  [[nodiscard]] base::Error Execute(const base::Context& ctx) const;
  // Execute on this record itself instead of a copy, for a record made for this one call: the
  // run leaves its state in it (the retry mode read, the command name, the write concern).
  [[nodiscard]] base::Error ExecuteInPlace(const base::Context& ctx) { return execute(ctx); }
  // Reads one more streamed reply from a connection that is streaming and hands it to
  // ProcessResponseFn. No selection, events, error processing or retries.
  [[nodiscard]] base::Error ExecuteExhaust(const base::Context& ctx, qnet::Connection& conn) const;
  // CommandFn, then Deployment, then Database, then a session with an unacknowledged write.
  [[nodiscard]] base::Error Validate() const;

  // Appends the request to dst: the legacy OP_QUERY handshake when this is a handshake and the
  // server's wire versions are not known yet, otherwise an OP_MSG. Fills `info` (its views point
  // into dst) and reports whether the message is sent without a reply (moreToCome).
  // retryable_write: the command goes out as a retryable write (it carries txnNumber).
  // parts, when not null, asks for the message in parts if it has a document sequence of this
  // library's batches: dst then holds everything before the documents and `parts` receives the
  // whole message (dst first, then views of the documents), the document sequences are left out
  // of `info`, and the message length in dst counts the documents. Otherwise parts is left empty.
  [[nodiscard]] base::Result<bool> createWireMessage(
      const base::Context& ctx, int64_t max_time_ms, std::vector<uint8_t>& dst,
      const description::SelectedServer& desc, qnet::Connection& conn, int32_t request_id,
      bool retryable_write, StartedInformation& info,
      std::vector<std::span<const uint8_t>>* parts = nullptr) const;
  [[nodiscard]] base::Result<bool> createMsgWireMessage(
      const base::Context& ctx, int64_t max_time_ms, std::vector<uint8_t>& dst,
      const description::SelectedServer& desc, qnet::Connection& conn, int32_t request_id,
      bool retryable_write, StartedInformation& info,
      std::vector<std::span<const uint8_t>>* parts) const;
  [[nodiscard]] base::Error createLegacyHandshakeWireMessage(
      const base::Context& ctx, int64_t max_time_ms, std::vector<uint8_t>& dst,
      const description::SelectedServer& desc, StartedInformation& info) const;
  // Reads and decodes one reply, recording what it tells the session and the clock even when it
  // reports a failure. A read failure comes back as a network error. The document is kept with
  // the error.
  [[nodiscard]] DecodedReply readWireMessage(const base::Context& ctx,
                                             qnet::Connection& conn) const;
  // The error of a failed read or write, labelled NetworkError (and by the transaction state).
  [[nodiscard]] base::Error networkError(const base::Error& err) const;
  // Whether a retry is supported on the server `desc` describes, for this operation.
  bool retryable(const description::Server& desc) const;

 private:
  base::Error execute(const base::Context& ctx);

 public:
  // The fields added to a command body, each appended to the open document dst.
  [[nodiscard]] base::Error addReadConcern(std::vector<uint8_t>& dst,
                                           const description::SelectedServer& desc) const;
  [[nodiscard]] base::Error addWriteConcern(const base::Context& ctx, std::vector<uint8_t>& dst,
                                            const description::SelectedServer& desc) const;
  // Also moves the session's transaction on (ApplyCommand); its error comes back after the
  // fields were appended.
  [[nodiscard]] base::Error addSession(std::vector<uint8_t>& dst,
                                       const description::SelectedServer& desc,
                                       bool retryable_write) const;
  [[nodiscard]] base::Error addClusterTime(std::vector<uint8_t>& dst,
                                           const description::SelectedServer& desc) const;
  void addServerAPI(std::vector<uint8_t>& dst) const;
  // The "$readPreference" document, or none.
  [[nodiscard]] base::Result<std::optional<std::vector<uint8_t>>> createReadPref(
      const description::SelectedServer& desc, bool is_op_query) const;

  // The OP_MSG command body in its fixed order: the command's elements, readConcern,
  // writeConcern, the session fields, $clusterTime, the server API, maxTimeMS (when above 0),
  // $db and $readPreference.
  [[nodiscard]] base::Result<std::vector<uint8_t>> buildCommandBody(
      const base::Context& ctx, const description::SelectedServer& desc, int64_t max_time_ms,
      bool retryable_write) const;

  // From every reply: the session's and the clock's cluster time, the session's operation time.
  void updateClusterTimes(std::span<const uint8_t> reply) const;
  void updateOperationTime(std::span<const uint8_t> reply) const;
  // Both, and the session's recovery token, from one walk over the reply's elements (each key's
  // first element, as a lookup finds it); a reply whose elements cannot all be read goes through
  // the lookups above instead.
  void updateFromReply(std::span<const uint8_t> reply) const;
  // The same from the reply's elements, as Elements lists them.
  void updateFromElements(const std::vector<bsoncore::Element>& elements) const;

  // maxTimeMS from the context's deadline less rtt_min; 0 when none is to be sent. Fails with
  // "calculated server-side timeout (%v ms) is less than or equal to 0 (%v): %w" wrapping
  // ErrDeadlineWouldBeExceeded when the deadline is too near.
  [[nodiscard]] base::Result<int64_t> calculateMaxTimeMS(const base::Context& ctx,
                                                         base::Duration rtt_min,
                                                         const std::string& rtt_stats) const;
  // The same over rtt's minimum; its statistics text is made only for the error.
  [[nodiscard]] base::Result<int64_t> calculateMaxTimeMS(const base::Context& ctx,
                                                         const RTTMonitor& rtt) const;

  // Command monitoring. With no monitor and no logger each is one branch.
  void publishStartedEvent(const base::Context& ctx, const StartedInformation& info) const;
  void publishFinishedEvent(const base::Context& ctx, const FinishedInformation& info) const;
};

// A read concern as a document: ErrEmptyReadConcern when there is none (nothing is added).
[[nodiscard]] base::Result<std::pair<bsoncore::Type, std::vector<uint8_t>>> MarshalBSONReadConcern(
    const readconcern::ReadConcern* rc);
// A write concern as a document with "w", "j" and "wtimeout" (whole milliseconds) when set;
// ErrEmptyWriteConcern when nothing would be written.
[[nodiscard]] base::Result<std::pair<bsoncore::Type, std::vector<uint8_t>>> MarshalBSONWriteConcern(
    const writeconcern::WriteConcern* wc, base::Duration wtimeout);

// True when the command and its reply must stay out of events and logs: the authentication and
// user-management commands (compared without regard to case), and a hello or isMaster that
// carries speculativeAuthenticate.
bool redactCommand(std::string_view name, std::span<const uint8_t> command);

}  // namespace quarro::driver
