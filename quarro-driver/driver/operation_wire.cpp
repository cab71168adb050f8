// The engine's request builders and reply reader: the OP_MSG request with its body written
// straight into the message buffer, the legacy OP_QUERY handshake, and the reading of one reply
// with what it tells the session and the clock.

#include <string_view>

#include "base/bytes.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/operation.h"
#include "quarro-driver/driver/qnet/connection.h"
#include "quarro-driver/driver/session/session.h"
#include "quarro-driver/driver/wire_request.h"
#include "quarro-driver/driver/wiremessage/wiremessage.h"

namespace quarro::driver {

namespace wm = wiremessage;

namespace {

// Widens an unsigned server limit to the signed type the batch appenders take; a value above the
// int32 range stays positive.
int64_t Limit(uint32_t v) { return static_cast<int64_t>(v); }

// Gives no value for a server whose wire version is not known, leaving IsLegacyHandshake to tell
// that case from a known version.
std::optional<int32_t> MaxWire(const description::Server& desc) {
  if (!desc.WireVersion) return std::nullopt;
  return desc.WireVersion->Max;
}

}  // namespace

// Picks the message format. The result says whether the request was marked as expecting no reply,
// which the legacy handshake never is. Clearing parts first matters to the caller: if the list is
// still empty afterwards, dst holds the whole message.
base::Result<bool> Operation::createWireMessage(
    const base::Context& ctx, int64_t max_time_ms, std::vector<uint8_t>& dst,
    const description::SelectedServer& desc, qnet::Connection& conn, int32_t request_id,
    bool retryable_write, StartedInformation& info,
    std::vector<std::span<const uint8_t>>* parts) const {
  if (parts != nullptr) parts->clear();
  if (IsLegacyHandshake(Legacy == LegacyOperationKind::LegacyHandshake, MaxWire(desc))) {
    info.requestID = request_id;
    if (base::Error err = createLegacyHandshakeWireMessage(ctx, max_time_ms, dst, desc, info)) {
      return base::Unexpected(err);
    }
    return false;
  }
  return createMsgWireMessage(ctx, max_time_ms, dst, desc, conn, request_id, retryable_write, info,
                              parts);
}

// Lays out the header, flags, body document and then any document sequence. Positions in dst are
// kept as offsets because the vector may reallocate while it grows. When parts is given and the
// batches are the library's own, the documents stay out of dst and are listed in parts, to be
// written straight after it. On an error dst is left holding an unfinished message.
base::Result<bool> Operation::createMsgWireMessage(
    const base::Context& ctx, int64_t max_time_ms, std::vector<uint8_t>& dst,
    const description::SelectedServer& desc, qnet::Connection& conn, int32_t request_id,
    bool retryable_write, StartedInformation& info,
    std::vector<std::span<const uint8_t>>* parts) const {
  const int32_t header = wm::AppendHeaderStart(dst, request_id, 0, wm::OpCode::OpMsg);
  // The flags are rewritten further down, once it is known whether batches remain.
  const size_t flags_at = dst.size();
  uint32_t flags = 0;
  if (conn.streamer() != nullptr && conn.streamer()->SupportsStreaming()) {
    flags = wm::ExhaustAllowed;
  }
  wm::AppendMsgFlags(dst, flags);
  wm::AppendMsgSectionType(dst, wm::SectionType::SingleDocument);

  // A holder other than the library's own chooses its documents before the body is written.
  const bool own_batches = dynamic_cast<driver::Batches*>(Batches.get()) != nullptr;
  // Holds the section aside, because it has to be built before the body but follows it on the
  // wire.
  std::vector<uint8_t> foreign_section;
  int64_t processed = 0;
  if (Batches && !own_batches) {
    auto n = Batches->AppendBatchSequence(foreign_section, Limit(desc.MaxBatchCount),
                                          Limit(desc.MaxMessageSize));
    if (!n) return base::Unexpected(n.error());
    // A count of zero means that not even the first document fits the server's limits, so the
    // request could make no progress.
    if (*n == 0) return base::Unexpected(ErrDocumentTooLarge);
    processed = *n;
    // The batch just built may have ruled its own retry out: it then carries no txnNumber.
    if (RetryModeRef != nullptr) retryable_write = retryable_write && Enabled(*RetryModeRef);
  }

  const size_t body_at = dst.size();
  const int32_t body = bsoncore::AppendDocumentStart(dst);
  // Has to come first: the server takes the first key of the body as the command name.
  if (base::Error err = CommandFn(dst, desc)) return base::Unexpected(err);
  if (base::Error err = addReadConcern(dst, desc)) return base::Unexpected(err);
  if (base::Error err = addWriteConcern(ctx, dst, desc)) return base::Unexpected(err);
  if (base::Error err = addSession(dst, desc, retryable_write)) return base::Unexpected(err);
  if (base::Error err = addClusterTime(dst, desc)) return base::Unexpected(err);
  addServerAPI(dst);
  // Zero or a negative value means no limit, and the element is left out.
  if (max_time_ms > 0) bsoncore::AppendInt64Element(dst, "maxTimeMS", max_time_ms);
  bsoncore::AppendStringElement(dst, "$db", Database);
  auto rp = createReadPref(desc, false);
  if (!rp) return base::Unexpected(rp.error());
  if (*rp) bsoncore::AppendDocumentElement(dst, "$readPreference", **rp);
  if (base::Error err = bsoncore::AppendDocumentEnd(dst, body)) return base::Unexpected(err);
  const size_t body_len = dst.size() - body_at;

  const size_t sequences_at = dst.size();
  bool in_parts = false;
  if (Batches) {
    if (own_batches) {
      // The dynamic_cast above already established the type, so the static_cast is sound.
      auto* own = static_cast<driver::Batches*>(Batches.get());
      in_parts = parts != nullptr;
      if (in_parts) parts->emplace_back();  // dst's place, filled in once dst stops growing
      // The parts form writes only the section's header into dst and lists the documents in parts.
      // Nothing may be appended to dst after it, since the documents must follow that header
      // directly.
      base::Result<int64_t> n =
          in_parts ? own->AppendBatchSequenceHeader(dst, *parts, Limit(desc.MaxBatchCount),
                                                    Limit(desc.MaxMessageSize))
                   : own->AppendBatchSequence(dst, Limit(desc.MaxBatchCount),
                                              Limit(desc.MaxMessageSize));
      if (!n) return base::Unexpected(n.error());
      if (*n == 0) return base::Unexpected(ErrDocumentTooLarge);
      processed = *n;
    } else {
      dst.insert(dst.end(), foreign_section.begin(), foreign_section.end());
    }
  }

  const bool unacknowledged = WriteConcern && !writeconcern::Acknowledged(WriteConcern);
  const bool batching = Batches && processed < Batches->Size();
  // Only the last message of an unacknowledged write goes without a reply. With 1000 documents
  // processed against a Size() of 2500 the flag stays off; with 500 against 500 it is set.
  const bool more_to_come = unacknowledged && !batching;
  if (more_to_come) {
    flags |= wm::MoreToCome;
    // Overwrites the four flag bytes in place, lowest byte first as the wire format wants. The
    // full value is written, so ExhaustAllowed survives if it was set.
    for (int i = 0; i < 4; ++i) dst[flags_at + i] = static_cast<uint8_t>(flags >> (8 * i));
  }
  wm::PatchLength(dst, header);
  if (in_parts) {
    // The documents follow dst on the wire: the length counts them too.
    size_t document_bytes = 0;
    // The first entry is still empty at this point, so the sum covers the documents alone. With
    // 200 bytes in dst and documents of 1000 and 500 bytes, the stored length goes from 200 to
    // 1700.
    for (std::span<const uint8_t> p : *parts) document_bytes += p.size();
    base::StoreLE32(dst.data() + header,
                    base::LoadLE32(dst.data() + header) + static_cast<uint32_t>(document_bytes));
  }

  // Views into dst only now that it no longer grows.
  info.requestID = request_id;
  info.processedBatches = processed;
  // Covers the body document only, and is valid as long as dst is neither changed nor freed.
  info.cmd = std::span<const uint8_t>(dst.data() + body_at, body_len);
  info.documentSequences.clear();
  if (in_parts) {
    (*parts)[0] = std::span<const uint8_t>(dst);
  } else if (Batches) {
    // Reads the sequences back from the finished message. In the parts form they are not in dst,
    // and documentSequences stays empty.
    for (DocumentSequence& seq : RecordDocumentSequences(dst, sequences_at)) {
      info.documentSequences.emplace_back(std::move(seq.identifier), seq.data);
    }
  }
  return more_to_come;
}

// Writes the command as an OP_QUERY. This format has no sections, so batches go inside the command
// as an array, and the read preference is carried by a wrapper around the command instead of an
// element within it.
base::Error Operation::createLegacyHandshakeWireMessage(const base::Context& ctx,
                                                        int64_t max_time_ms,
                                                        std::vector<uint8_t>& dst,
                                                        const description::SelectedServer& desc,
                                                        StartedInformation& info) const {
  const int32_t header = wm::AppendHeaderStart(dst, wm::NextRequestID(), 0, wm::OpCode::OpQuery);
  const bool non_primary = ReadPreference && ReadPreference->Mode() != readpref::Mode::PrimaryMode;
  // The qualified name reaches the server's own kind, which the topology's Kind in SelectedServer
  // hides.
  wm::AppendQueryFlags(
      dst, LegacySecondaryOKFlags(desc.Kind, desc.description::Server::Kind, non_primary));
  std::string collection = Database;
  collection += ".$cmd";
  wm::AppendQueryFullCollectionName(dst, collection);
  wm::AppendQueryNumberToSkip(dst, 0);
  // In OP_QUERY, -1 asks for a single document and leaves no cursor open.
  wm::AppendQueryNumberToReturn(dst, -1);

  auto rp = createReadPref(desc, true);
  if (!rp) return rp.error();
  const size_t query_at = dst.size();
  int32_t wrapper = -1;
  int32_t cmd;
  // With a read preference the result is {"$query": {command}, "$readPreference": {...}}; without
  // one it is the bare command. The inner document therefore has to be closed before the wrapper's
  // second element is added.
  if (*rp) {
    wrapper = bsoncore::AppendDocumentStart(dst);
    cmd = bsoncore::AppendDocumentElementStart(dst, "$query");
  } else {
    cmd = bsoncore::AppendDocumentStart(dst);
  }
  if (base::Error err = CommandFn(dst, desc)) return err;
  int64_t processed = 0;
  if (Batches) {
    auto n = Batches->AppendBatchArray(dst, Limit(desc.MaxBatchCount), Limit(desc.MaxMessageSize));
    if (!n) return n.error();
    if (*n == 0) return ErrDocumentTooLarge;
    processed = *n;
  }
  if (base::Error err = addReadConcern(dst, desc)) return err;
  if (base::Error err = addWriteConcern(ctx, dst, desc)) return err;
  // False because a handshake is never sent as a retryable write.
  if (base::Error err = addSession(dst, desc, false)) return err;
  if (base::Error err = addClusterTime(dst, desc)) return err;
  addServerAPI(dst);
  if (max_time_ms > 0) bsoncore::AppendInt64Element(dst, "maxTimeMS", max_time_ms);
  if (base::Error err = bsoncore::AppendDocumentEnd(dst, cmd)) return err;
  if (*rp) {
    bsoncore::AppendDocumentElement(dst, "$readPreference", **rp);
    if (base::Error err = bsoncore::AppendDocumentEnd(dst, wrapper)) return err;
  }
  wm::PatchLength(dst, header);
  info.processedBatches = processed;
  info.cmd = std::span<const uint8_t>(dst.data() + query_at, dst.size() - query_at);
  info.documentSequences.clear();
  return nullptr;
}

// Reads one reply and returns any failure inside it: a failed read becomes a network error, and a
// server error is stored next to the decoded document.
DecodedReply Operation::readWireMessage(const base::Context& ctx, qnet::Connection& conn) const {
  auto message = conn.Read(ctx);
  if (!message) {
    DecodedReply failed;
    failed.error = networkError(message.error());
    return failed;
  }
  // A reply flagged as more to come will be followed by another without a new request, so the
  // connection's streaming state is set from every message read, before decoding can fail.
  if (conn.streamer() != nullptr) conn.streamer()->SetStreaming(wm::IsMsgMoreToCome(*message));
  // The reply is validated once and walked once: its server error and the session's times come
  // from the same list of elements.
  DecodedReply reply = DecodeReply(std::move(*message), nullptr);
  if (reply.length > 0) {
    const std::span<const uint8_t> doc = reply.document();
    // Kept per thread so that its storage is reused from one reply to the next.
    thread_local std::vector<bsoncore::Element> elements;
    if (base::Error unlisted = bsoncore::Document(doc).Elements(elements)) {
      // What the error extraction reports for a reply it cannot walk; the times are looked up.
      reply.error = std::move(unlisted);
      updateFromReply(doc);
    } else {
      // The session's times are updated even when the reply carries a server error.
      reply.error = ExtractErrorFromElements(doc, elements);
      updateFromElements(elements);
    }
    if (Client) {
      // Only these three reads pass their reply on for a snapshot time.
      if (Name == "find" || Name == "aggregate" || Name == "distinct") {
        Client->UpdateSnapshotTime(doc);
      }
    }
  }
  return reply;
}

}  // namespace quarro::driver
