// The fields the client adds to every command body, and the updates made from every reply.

#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/format.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/operation.h"
#include "quarro-driver/driver/rtt/rtt_monitor.h"
#include "quarro-driver/driver/session/cluster_clock.h"
#include "quarro-driver/driver/session/session.h"
#include "quarro-driver/internal/driverutil/compare.h"
#include "quarro-driver/internal/driverutil/max_time.h"

namespace quarro::driver {
namespace {

using description::ServerKind;
using description::TopologyKind;

// A minimum of 0 or less sets no requirement. With a real minimum, a server whose wire version is
// unknown is refused, so the callers leave their field out.
bool WireVersionAllows(const description::SelectedServer& desc, int32_t minimum) {
  if (minimum <= 0) return true;
  return desc.WireVersion && driverutil::VersionRangeIncludes(*desc.WireVersion, minimum);
}

// A cluster time as every reply and every stored one has it, {"$clusterTime": {...}, ...} with
// "$clusterTime" the first key: its element's bytes, when its document's length keeps it inside
// the outer document (before the terminator) and that inside the bytes. What the lookup of
// "$clusterTime" would find then, and what the element written from it would be.
std::optional<std::span<const uint8_t>> FirstClusterTimeElement(std::span<const uint8_t> ct) {
  // The length 14 is given because the literal contains a NUL: type byte 1, key 12, NUL 1. Type
  // 0x03 is an embedded document, so a value of another type does not match.
  constexpr std::string_view kHeader{"\x03$clusterTime\0", 14};
  // The value starts at 4 + 14 = 18, after the outer document's length.
  constexpr size_t kValueAt = 4 + kHeader.size();
  // The smallest match is 18 + 5 + 1 = 24 bytes: an empty inner document and the outer terminator.
  // This also keeps the length reads below inside the bytes.
  if (ct.size() < kValueAt + 5 + 1) return std::nullopt;
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(ct[at]) | static_cast<uint32_t>(ct[at + 1]) << 8 |
           static_cast<uint32_t>(ct[at + 2]) << 16 | static_cast<uint32_t>(ct[at + 3]) << 24;
  };
  const uint32_t outer = u32(0);
  if (outer < kValueAt + 5 + 1 || outer > ct.size()) return std::nullopt;
  if (std::memcmp(ct.data() + 4, kHeader.data(), kHeader.size()) != 0) return std::nullopt;
  const uint32_t inner = u32(kValueAt);
  // The inner document must end before the outer terminator. With outer 24 and inner 5, 18 + 5 =
  // 23 is just allowed; an inner length of 6 is not.
  if (inner < 5 || kValueAt + inner > outer - 1) return std::nullopt;
  return ct.subspan(4, kHeader.size() + inner);
}

// Takes the document by value, so callers move theirs in and get it back with its terminator and
// length written.
base::Result<std::vector<uint8_t>> Close(std::vector<uint8_t> doc, int32_t start) {
  if (base::Error err = bsoncore::AppendDocumentEnd(doc, start)) return base::Unexpected(err);
  return doc;
}

}  // namespace

// A null concern gives ErrEmptyReadConcern, while one with an empty level gives an empty document.
// addReadConcern relies on that difference: it can still add a cluster time to the empty document.
base::Result<std::pair<bsoncore::Type, std::vector<uint8_t>>> MarshalBSONReadConcern(
    const readconcern::ReadConcern* rc) {
  if (rc == nullptr) return base::Unexpected(ErrEmptyReadConcern);
  std::vector<uint8_t> doc;
  const int32_t start = bsoncore::AppendDocumentStart(doc);
  if (!rc->Level.empty()) bsoncore::AppendStringElement(doc, "level", rc->Level);
  auto closed = Close(std::move(doc), start);
  if (!closed) return base::Unexpected(closed.error());
  return std::pair{bsoncore::TypeEmbeddedDocument, std::move(*closed)};
}

// Writes only the fields that are set, and returns ErrEmptyWriteConcern when none is.
// addWriteConcern takes that error to mean "leave the field out" and passes the others on.
base::Result<std::pair<bsoncore::Type, std::vector<uint8_t>>> MarshalBSONWriteConcern(
    const writeconcern::WriteConcern* wc, base::Duration wtimeout) {
  if (wc == nullptr) return base::Unexpected(ErrEmptyWriteConcern);
  std::vector<uint8_t> doc;
  const int32_t start = bsoncore::AppendDocumentStart(doc);
  bool any = false;
  if (const auto* w = std::get_if<int64_t>(&wc->W)) {
    if (*w < 0) return base::Unexpected(ErrNegativeW);
    // Asking for no acknowledgement and for a journaled one contradict each other. An absent
    // Journal or an explicit false passes.
    if (*w == 0 && wc->Journal == true) return base::Unexpected(ErrInconsistent);
    // "w" is written as an int32, so a larger value is refused rather than cut by the cast.
    if (*w > 2147483647)
      return base::Unexpected(base::Errorf("WriteConcern.W overflows int32: %v", *w));
    bsoncore::AppendInt32Element(doc, "w", static_cast<int32_t>(*w));
    any = true;
  } else if (const auto* s = std::get_if<std::string>(&wc->W)) {
    bsoncore::AppendStringElement(doc, "w", *s);
    any = true;
  } else if (std::holds_alternative<writeconcern::Invalid>(wc->W)) {
    return base::Unexpected(base::New("WriteConcern.W must be a string or int, but is a " +
                                      base::TypeNameOf<writeconcern::Invalid>::Name()));
  }
  if (wc->Journal) {
    bsoncore::AppendBooleanElement(doc, "j", *wc->Journal);
    any = true;
  }
  // A timeout alone is enough to make the document non-empty, even with no w or j.
  if (wtimeout != base::Duration(0)) {
    bsoncore::AppendInt64Element(
        doc, "wtimeout", std::chrono::duration_cast<std::chrono::milliseconds>(wtimeout).count());
    any = true;
  }
  if (!any) return base::Unexpected(ErrEmptyWriteConcern);
  auto closed = Close(std::move(doc), start);
  if (!closed) return base::Unexpected(closed.error());
  return std::pair{bsoncore::TypeEmbeddedDocument, std::move(*closed)};
}

// Picks the read concern in steps, later ones overriding earlier: the operation's own, the one of
// a starting transaction, an empty one made to carry a cluster time, then snapshot. The session's
// times are added to the marshalled document, and a document still empty after that is not sent.
base::Error Operation::addReadConcern(std::vector<uint8_t>& dst,
                                      const description::SelectedServer& desc) const {
  if (MinimumReadConcernWireVersion > 0 &&
      !WireVersionAllows(desc, MinimumReadConcernWireVersion)) {
    return nullptr;
  }
  const session::Client* s = Client.get();
  std::shared_ptr<const readconcern::ReadConcern> rc = ReadConcern;
  // Never destroyed: a library thread (a monitor, a pool) may use it while the process exits.
  static const auto& kEmpty = *new auto(std::make_shared<const readconcern::ReadConcern>());
  if (s != nullptr && s->TransactionStarting() && s->CurrentRc) rc = s->CurrentRc;
  const bool causal_time = s != nullptr && s->Consistent && s->OperationTime.has_value();
  // Without a read concern the marshalling below would report it empty and return, losing
  // afterClusterTime. The empty one gives that time a document to go into.
  if (!rc && s != nullptr && s->TransactionStarting() && causal_time) rc = kEmpty;
  // Outside a transaction the time is added to an absent read concern only if the operation asks
  // for it; a read concern already present does not depend on this flag.
  if (!rc && SendAfterClusterTime && causal_time && !s->TransactionRunning()) rc = kEmpty;
  if (s != nullptr && s->Snapshot) {
    if (!desc.WireVersion || desc.WireVersion->Max < kReadSnapshotMinWireVersion) {
      return base::New("snapshot reads require QuarroDB 5.0 or later");
    }
    // Never destroyed: a library thread (a monitor, a pool) may use it while the process exits.
    static const auto& kSnapshot = *new auto(
        std::make_shared<const readconcern::ReadConcern>(readconcern::ReadConcern{"snapshot"}));
    // Replaces whatever was chosen above, including a transaction's read concern.
    rc = kSnapshot;
  }
  auto marshalled = MarshalBSONReadConcern(rc.get());
  if (!marshalled) {
    if (base::Is(marshalled.error(), ErrEmptyReadConcern)) return nullptr;
    return marshalled.error();
  }
  std::vector<uint8_t> doc = std::move(marshalled->second);
  if (desc.WireVersion && s != nullptr) {
    // Drops the terminator so that more elements can follow; the zero pushed below puts it back.
    // The length is then rewritten: an empty document of 5 bytes gaining afterClusterTime grows by
    // 1 + 17 + 8 to 31.
    doc.pop_back();  // reopen the document
    const bool after = s->Consistent && s->OperationTime.has_value();
    if (after) {
      bsoncore::AppendTimestampElement(doc, "afterClusterTime", s->OperationTime->T,
                                       s->OperationTime->I);
    }
    if (s->Snapshot && s->SnapshotTimeSet) {
      bsoncore::AppendTimestampElement(doc, "atClusterTime", s->SnapshotTime.T, s->SnapshotTime.I);
    }
    doc.push_back(0);
    bsoncore::UpdateLength(doc, 0, static_cast<int32_t>(doc.size()));
  }
  // An empty BSON document is 5 bytes, a 4-byte length and the terminator, so there is nothing to
  // send.
  if (doc.size() <= 5) return nullptr;
  bsoncore::AppendDocumentElement(dst, "readConcern", doc);
  return nullptr;
}

base::Error Operation::addWriteConcern(const base::Context& ctx, std::vector<uint8_t>& dst,
                                       const description::SelectedServer& desc) const {
  if (MinimumWriteConcernWireVersion > 0 &&
      !WireVersionAllows(desc, MinimumWriteConcernWireVersion)) {
    return nullptr;
  }
  if (!WriteConcern) return nullptr;
  base::Duration wtimeout{0};
  // The session's wtimeout applies only when neither the operation's Timeout nor a context
  // deadline is set.
  if (Client && !Timeout && !ctx.Deadline()) wtimeout = Client->CurrentWTimeout;
  auto marshalled = MarshalBSONWriteConcern(WriteConcern.get(), wtimeout);
  if (!marshalled) {
    if (base::Is(marshalled.error(), ErrEmptyWriteConcern)) return nullptr;
    return marshalled.error();
  }
  bsoncore::AppendDocumentElement(dst, "writeConcern", marshalled->second);
  return nullptr;
}

// Writes the session id and, where needed, the transaction fields. If the server reports no
// session support, an explicit session is an error, while an implicit one is silently left out.
base::Error Operation::addSession(std::vector<uint8_t>& dst,
                                  const description::SelectedServer& desc,
                                  bool retryable_write) const {
  session::Client* s = Client.get();
  if (s == nullptr) return nullptr;
  if (!s->IsImplicit && !desc.SessionTimeoutMinutes) {
    return base::New("current topology does not support sessions");
  }
  if (!desc.WireVersion || !desc.SessionTimeoutMinutes) return nullptr;
  if (s->Terminated) return session::ErrSessionEnded;
  if (base::Error err = s->UpdateUseTime()) return err;
  if (!s->Server) return session::ErrSessionEnded;
  bsoncore::AppendDocumentElement(dst, "lsid", s->Server->SessionID);

  // Remembers that txnNumber is written, so a retryable write inside the transaction branch below
  // does not get the key twice.
  bool txn_number = false;
  if (Type == driver::Type::Write && retryable_write) {
    bsoncore::AppendInt64Element(dst, "txnNumber", s->Server->TxnNumber);
    txn_number = true;
  }
  // A commit being retried carries the transaction fields too, even if the transaction no longer
  // counts as running.
  if (s->TransactionRunning() || s->RetryingCommit) {
    if (!txn_number) bsoncore::AppendInt64Element(dst, "txnNumber", s->Server->TxnNumber);
    if (s->TransactionStarting()) bsoncore::AppendBooleanElement(dst, "startTransaction", true);
    bsoncore::AppendBooleanElement(dst, "autocommit", false);
  }
  // Comes after the fields are written, and in buildCommandBody after addReadConcern, so both have
  // read the transaction state before this call.
  return s->ApplyCommand(desc);
}

base::Error Operation::addClusterTime(std::vector<uint8_t>& dst,
                                      const description::SelectedServer& desc) const {
  if ((!Clock && !Client) || !desc.WireVersion) return nullptr;
  // The later of the clock's and the session's (the clock's on a tie), as MaxClusterTime picks.
  thread_local std::vector<uint8_t> clock_ct;
  // The buffer is reused by later operations on this thread. Without the clear, an operation with
  // no Clock could send a time left by an earlier one.
  clock_ct.clear();
  if (Clock) Clock->GetClusterTime(clock_ct);
  // Taken after the clock has filled the buffer, since growth would leave an earlier view
  // dangling.
  std::span<const uint8_t> ct = clock_ct;
  if (Client && session::ClusterTimestamp(Client->ClusterTime) > session::ClusterTimestamp(ct)) {
    ct = Client->ClusterTime;
  }
  if (ct.empty()) return nullptr;
  // In the usual layout the element's bytes are copied as they are, sparing a lookup and a rebuilt
  // header.
  if (auto element = FirstClusterTimeElement(ct)) {
    dst.insert(dst.end(), element->begin(), element->end());
    return nullptr;
  }
  // Other layouts, such as "$clusterTime" behind another key, take the general lookup. If it
  // fails, the command goes out without a cluster time and no error is raised.
  auto v = bsoncore::Document(ct).LookupErr("$clusterTime");
  if (!v) return nullptr;
  bsoncore::AppendHeader(dst, v->type, "$clusterTime");
  dst.insert(dst.end(), v->data.begin(), v->data.end());
  return nullptr;
}

void Operation::addServerAPI(std::vector<uint8_t>& dst) const {
  if (!ServerAPI) return;
  bsoncore::AppendStringElement(dst, "apiVersion", ServerAPI->ServerAPIVersion);
  // Strict and DeprecationErrors are optionals: an explicit false is written, an absent value is
  // not.
  if (ServerAPI->Strict) bsoncore::AppendBooleanElement(dst, "apiStrict", *ServerAPI->Strict);
  if (ServerAPI->DeprecationErrors) {
    bsoncore::AppendBooleanElement(dst, "apiDeprecationErrors", *ServerAPI->DeprecationErrors);
  }
}

// Gives the read preference document to send, or an empty optional when the command should carry
// none. The error result is kept for a transaction with a forbidden mode and for documents that
// cannot be closed.
base::Result<std::optional<std::vector<uint8_t>>> Operation::createReadPref(
    const description::SelectedServer& desc, bool is_op_query) const {
  // The qualified name picks the server's kind; plain desc.Kind below is the topology's.
  const ServerKind server_kind = desc.description::Server::Kind;
  const TopologyKind topology_kind = desc.Kind;
  const bool router = server_kind == ServerKind::Quarros;
  // Nothing is sent to a standalone, with a write, or in the legacy query form to anything but a
  // router. An aggregate that writes output also goes without one if the server's wire version is
  // unknown or too low.
  if (omitReadPreference || server_kind == ServerKind::Standalone || (is_op_query && !router) ||
      Type == driver::Type::Write ||
      (IsOutputAggregate &&
       (!desc.WireVersion || desc.WireVersion->Max < kReadSnapshotMinWireVersion))) {
    return std::optional<std::vector<uint8_t>>();
  }
  std::shared_ptr<const readpref::ReadPref> rp = ReadPreference;
  if (Client && Client->TransactionRunning()) {
    // The transaction's preference replaces the operation's even when it is null. Past its start,
    // a transaction accepts primary mode only.
    rp = Client->CurrentRp;
    if (rp && Client->TransactionInProgress() && rp->Mode() != readpref::PrimaryMode) {
      return base::Unexpected(ErrNonPrimaryReadPref);
    }
  }

  std::vector<uint8_t> doc;
  const int32_t start = bsoncore::AppendDocumentStart(doc);
  // Moves doc out, so each path calls this once, as its last step.
  auto finish = [&]() -> base::Result<std::optional<std::vector<uint8_t>>> {
    if (base::Error err = bsoncore::AppendDocumentEnd(doc, start)) return base::Unexpected(err);
    return std::optional<std::vector<uint8_t>>(std::move(doc));
  };
  const bool single = topology_kind == TopologyKind::Single;
  if (!rp) {
    // On a direct connection to a server that is not a router, primaryPreferred lets a secondary
    // answer too. Elsewhere, no preference means nothing is sent.
    if (single && !router) {
      bsoncore::AppendStringElement(doc, "mode", "primaryPreferred");
      return finish();
    }
    return std::optional<std::vector<uint8_t>>();
  }
  const auto [staleness, staleness_set] = rp->MaxStaleness();
  switch (rp->Mode()) {
    case readpref::PrimaryMode:
      // Primary is what a server assumes without the field, so it is left out except on a direct
      // connection to a non-router, as in the case without a preference.
      if (router || !single) return std::optional<std::vector<uint8_t>>();
      bsoncore::AppendStringElement(doc, "mode", "primaryPreferred");
      return finish();
    case readpref::PrimaryPreferredMode:
      bsoncore::AppendStringElement(doc, "mode", "primaryPreferred");
      break;
    case readpref::SecondaryMode:
      bsoncore::AppendStringElement(doc, "mode", "secondary");
      break;
    case readpref::NearestMode:
      bsoncore::AppendStringElement(doc, "mode", "nearest");
      break;
    case readpref::SecondaryPreferredMode:
      // In the legacy query form a router gets a plain secondaryPreferred without this document;
      // tags, a staleness limit or a hedge setting make it necessary.
      if (router && is_op_query && !staleness_set && rp->TagSets().empty() &&
          !rp->HedgeEnabled().has_value()) {
        return std::optional<std::vector<uint8_t>>();
      }
      bsoncore::AppendStringElement(doc, "mode", "secondaryPreferred");
      break;
    default:
      break;
  }
  if (!rp->TagSets().empty()) {
    const int32_t arr = bsoncore::AppendArrayElementStart(doc, "tags");
    std::size_t i = 0;
    for (const tag::Set& set : rp->TagSets()) {
      // BSON arrays are documents keyed "0", "1" and so on. An empty tag set still gets its own
      // empty entry, and the order of the sets is kept.
      const int32_t entry = bsoncore::AppendDocumentElementStart(doc, std::to_string(i++));
      for (const tag::Tag& t : set) bsoncore::AppendStringElement(doc, t.Name, t.Value);
      if (base::Error err = bsoncore::AppendDocumentEnd(doc, entry)) return base::Unexpected(err);
    }
    if (base::Error err = bsoncore::AppendArrayEnd(doc, arr)) return base::Unexpected(err);
  }
  if (staleness_set) {
    // The cast cuts fractions: 90.5 seconds is sent as 90.
    bsoncore::AppendInt32Element(
        doc, "maxStalenessSeconds",
        static_cast<int32_t>(std::chrono::duration_cast<std::chrono::seconds>(staleness).count()));
  }
  // Tests whether the setting is present, not its value, so a hedge turned off is sent as enabled
  // false.
  if (auto hedge = rp->HedgeEnabled()) {
    const int32_t h = bsoncore::AppendDocumentElementStart(doc, "hedge");
    bsoncore::AppendBooleanElement(doc, "enabled", *hedge);
    if (base::Error err = bsoncore::AppendDocumentEnd(doc, h)) {
      return base::Unexpected(base::Errorf("error creating hedge document: %w", err));
    }
  }
  return finish();
}

// Builds the whole command in one document that stays open until Close. The helpers append their
// elements straight to body, so none may write the terminator, and the first error drops the
// partial body.
base::Result<std::vector<uint8_t>> Operation::buildCommandBody(
    const base::Context& ctx, const description::SelectedServer& desc, int64_t max_time_ms,
    bool retryable_write) const {
  std::vector<uint8_t> body;
  const int32_t start = bsoncore::AppendDocumentStart(body);
  if (!CommandFn)
    return base::Unexpected(base::MakeError<InvalidOperationError>([] {
      InvalidOperationError e;
      e.missing_field = "CommandFn";
      return e;
    }()));
  // Runs first because the server takes the command's name from the first key of the body.
  if (base::Error err = CommandFn(body, desc)) return base::Unexpected(err);
  if (base::Error err = addReadConcern(body, desc)) return base::Unexpected(err);
  if (base::Error err = addWriteConcern(ctx, body, desc)) return base::Unexpected(err);
  if (base::Error err = addSession(body, desc, retryable_write)) return base::Unexpected(err);
  if (base::Error err = addClusterTime(body, desc)) return base::Unexpected(err);
  addServerAPI(body);
  // A value of 0, which calculateMaxTimeMS returns for an omitted limit, adds no field.
  if (max_time_ms > 0) bsoncore::AppendInt64Element(body, "maxTimeMS", max_time_ms);
  bsoncore::AppendStringElement(body, "$db", Database);
  auto rp = createReadPref(desc, false);
  if (!rp) return base::Unexpected(rp.error());
  // The outer star asks whether there is a preference to send; the failure case has returned
  // above.
  if (*rp) bsoncore::AppendDocumentElement(body, "$readPreference", **rp);
  return Close(std::move(body), start);
}

namespace {

// What updateClusterTimes does with the reply's "$clusterTime" value.
void AdvanceClusterTimes(const bsoncore::Value& v, session::Client* client,
                         session::ClusterClock& clock) {
  // Both clocks copy what they keep, so one buffer per thread carries the document to them.
  thread_local std::vector<uint8_t> doc;
  // Empties the buffer but keeps its capacity, so later replies on this thread seldom need to
  // allocate.
  doc.clear();
  const int32_t start = bsoncore::AppendDocumentStart(doc);
  bsoncore::AppendHeader(doc, v.type, "$clusterTime");
  doc.insert(doc.end(), v.data.begin(), v.data.end());
  // If the document cannot be closed, neither clock is changed.
  if (bsoncore::AppendDocumentEnd(doc, start)) return;
  // A terminated session is skipped and a failure to advance it is ignored; the shared clock below
  // is advanced either way.
  if (client != nullptr && !client->Terminated) (void)client->AdvanceClusterTime(doc);
  clock.AdvanceClusterTime(doc);
}

// What updateOperationTime does with the reply's "operationTime" value.
void AdvanceOperationTime(const bsoncore::Value& v, session::Client& client) {
  // A value that is not a timestamp leaves the stored one as it is.
  auto ts = v.TimestampOK();
  if (!ts) return;
  (void)client.AdvanceOperationTime(session::Timestamp{ts->t, ts->i});
}

// Compares lengths first, so a key that merely begins with the wanted name does not match and
// memcmp stays within both.
bool KeyIs(const bsoncore::Element& e, std::string_view key) {
  const std::span<const uint8_t> k = e.KeyBytes();
  return k.size() == key.size() && std::memcmp(k.data(), key.data(), k.size()) == 0;
}

}  // namespace

// Without a Clock the session's cluster time is not advanced either; updateFromElements follows
// the same rule.
void Operation::updateClusterTimes(std::span<const uint8_t> reply) const {
  if (!Clock) return;
  auto v = bsoncore::Document(reply).LookupErr("$clusterTime");
  if (!v) return;
  AdvanceClusterTimes(*v, Client.get(), *Clock);
}

void Operation::updateOperationTime(std::span<const uint8_t> reply) const {
  if (!Client || Client->Terminated) return;
  auto v = bsoncore::Document(reply).LookupErr("operationTime");
  if (!v) return;
  AdvanceOperationTime(*v, *Client);
}

// Walks the reply once to gather its elements instead of searching it separately for each field.
void Operation::updateFromReply(std::span<const uint8_t> reply) const {
  thread_local std::vector<bsoncore::Element> elements;
  // A true result is an error. The separate lookups then run, so a field that can still be found
  // in a reply that fails the full walk is used.
  if (bsoncore::Document(reply).Elements(elements)) {
    updateClusterTimes(reply);
    updateOperationTime(reply);
    if (Client) Client->UpdateRecoveryToken(reply);
    return;
  }
  updateFromElements(elements);
}

// Applies the fields in a fixed order, whatever their order in the reply: cluster time, operation
// time, recovery token. The pointers refer into elements, which must not change meanwhile.
void Operation::updateFromElements(const std::vector<bsoncore::Element>& elements) const {
  const bsoncore::Element* cluster_time = nullptr;
  const bsoncore::Element* operation_time = nullptr;
  const bsoncore::Element* recovery_token = nullptr;
  for (const bsoncore::Element& e : elements) {
    // The null check keeps the first of duplicate keys; a later one matches no branch and is
    // ignored.
    if (cluster_time == nullptr && KeyIs(e, "$clusterTime")) {
      cluster_time = &e;
    } else if (operation_time == nullptr && KeyIs(e, "operationTime")) {
      operation_time = &e;
    } else if (recovery_token == nullptr && KeyIs(e, "recoveryToken")) {
      recovery_token = &e;
    }
  }
  // A walk has measured each element's value: reading it again could not fail.
  if (Clock && cluster_time != nullptr) {
    AdvanceClusterTimes(cluster_time->Value(), Client.get(), *Clock);
  }
  // The operation time is not applied to a terminated session; the recovery token below has no
  // such check here.
  if (Client && !Client->Terminated && operation_time != nullptr) {
    AdvanceOperationTime(operation_time->Value(), *Client);
  }
  if (Client && recovery_token != nullptr) {
    // A token that is not a document is ignored, leaving the session's token alone.
    if (auto token = recovery_token->Value().DocumentOK()) {
      Client->UpdateRecoveryTokenValue(token->bytes());
    }
  }
}

namespace {

// Wraps ErrDeadlineWouldBeExceeded with %w, so callers can still test for it behind the text with
// the computed time and round-trip figures.
base::Error tooShortForMaxTime(int64_t ms, const std::string& rtt_stats) {
  return base::Errorf("calculated server-side timeout (%v ms) is less than or equal to 0 (%v): %w",
                      ms, rtt_stats, ErrDeadlineWouldBeExceeded);
}

}  // namespace

// Takes the round-trip minimum and statistics text as values the caller already has. When the
// deadline leaves too little time it fails here, before a command is built with that limit.
base::Result<int64_t> Operation::calculateMaxTimeMS(const base::Context& ctx,
                                                    base::Duration rtt_min,
                                                    const std::string& rtt_stats) const {
  if (OmitMaxTimeMS) return 0;
  const auto [ms, ok] = driverutil::CalculateMaxTimeMS(ctx, rtt_min);
  if (!ok) return base::Unexpected(tooShortForMaxTime(ms, rtt_stats));
  return ms;
}

// Reads the minimum from the monitor itself, and asks for the statistics text only on failure, so
// the normal path does not build it.
base::Result<int64_t> Operation::calculateMaxTimeMS(const base::Context& ctx,
                                                    const RTTMonitor& rtt) const {
  if (OmitMaxTimeMS) return 0;
  const auto [ms, ok] = driverutil::CalculateMaxTimeMS(ctx, rtt.Min());
  if (!ok) return base::Unexpected(tooShortForMaxTime(ms, rtt.Stats()));
  return ms;
}

}  // namespace quarro::driver
