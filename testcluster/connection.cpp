#include "testcluster/connection.h"

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "testcluster/auth/session.h"
#include "testcluster/core/buffer_pool.h"
#include "testcluster/core/errors.h"
#include "testcluster/core/parallel.h"
#include "testcluster/core/server_log.h"
#include "testcluster/wire/compression.h"
#include "testcluster/wire/message_reader.h"
#include "testcluster/wire/wire.h"

namespace testcluster {
namespace {

constexpr int32_t kInvalidBson = 22;
constexpr int32_t kMissingDb = 40571;
// Large inserts check their documents on several threads, this many documents each at least.
constexpr size_t kDocumentsPerThread = 4096;

// Commands whose replies are never compressed (they carry the handshake and credentials).
bool NeverCompressed(std::string_view name) {
  for (std::string_view n : {"hello", "isMaster", "ismaster", "saslStart", "saslContinue",
                             "getnonce", "authenticate", "createUser", "updateUser"}) {
    if (name == n) return true;
  }
  return false;
}

Document ErrorReply(ServerState& state, const base::Error& err, int32_t code) {
  Document r;
  r.Append("ok", Value::Double(0))
      .Append("errmsg", Value::String(err.Message()))
      .Append("code", Value::Int32(code))
      .Append("codeName", Value::String(CodeName(code)))
      .Append("$clusterTime", Value::Doc(ClusterClock::ClusterTimeDocument(state.clock.Now())))
      .Append("operationTime", state.clock.Now());
  return r;
}

// What the log says when a connection ends over bytes it cannot read on.
constexpr std::string_view kEndingConnection =
    "Error receiving request from client. Ending connection from remote";

class Session {
 public:
  Session(ServerState& state, Transport& transport, const ConnectionInfo& info,
          std::atomic<int32_t>& reply_ids)
      : state_(state),
        transport_(transport),
        remote_(info.remote),
        reply_ids_(reply_ids),
        reader_(transport, state.options.max_message_size_bytes, &state.incoming),
        inflated_(&state.incoming) {
    conn_.connection_id = state.next_connection_id.fetch_add(1);
    conn_.peer_certificate_subject = info.peer_certificate_subject;
    conn_.auth = std::make_shared<auth::AuthSession>(state.auth);
    if (!info.peer_certificate_subject.empty()) {
      conn_.auth->SetPeerSubject(info.peer_certificate_subject);
    }
  }

  ~Session() { state_.log->ConnectionEnded(conn_.connection_id); }

  void Run() {
    while (!state_.shutting_down()) {
      switch (reader_.Next()) {
        case ReadStatus::kMessage:
          break;
        case ReadStatus::kClosed:
          return;
        case ReadStatus::kBadLength:
          return ProtocolError(reader_.error());
      }
      if (!Handle(reader_.message())) return;
    }
  }

 private:
  void ProtocolError(std::string_view what) {
    state_.log->Warning(conn_.connection_id, remote_, kEndingConnection,
                        {{"error", fmt::format("ProtocolError: {}", what)}});
  }

  // Returns false when the connection must end.
  bool Handle(std::span<const uint8_t> message) {
    MessageHeader h = ReadHeader(message);
    std::optional<CompressorId> compressor;
    if (h.op_code == kOpCompressed) {
      CompressorId id = CompressorId::kNoop;
      if (base::Error err =
              DecompressMessage(message, state_.options.max_message_size_bytes, &id, inflated_)) {
        ProtocolError(err.Message());
        return false;
      }
      message = inflated_.bytes();
      h = ReadHeader(message);
      if (id != CompressorId::kNoop) compressor = id;
    }
    if (h.op_code == kOpMsg) return HandleMsg(message, h, compressor);
    if (h.op_code == kOpQuery) return HandleQuery(message, h, compressor);
    // Legacy CRUD opcodes and anything else are refused by dropping the link.
    state_.log->Warning(conn_.connection_id, remote_, "Operation isn't supported",
                        {{"opCode", int64_t{h.op_code}}});
    return false;
  }

  bool HandleMsg(std::span<const uint8_t> message, const MessageHeader& h,
                 std::optional<CompressorId> compressor) {
    // A message read into the reader's block comes with what was found while it arrived.
    bool from_reader = message.data() == reader_.message().data();
    base::Result<OpMsg> msg =
        ParseOpMsg(message, from_reader ? reader_.known_sequences() : std::span<KnownSequence>());
    if (!msg) {
      ProtocolError(msg.error().Message());
      return false;
    }
    bool more_to_come = (msg->flags & kMsgMoreToCome) != 0;
    Request req;
    req.exhaust_allowed = (msg->flags & kMsgExhaustAllowed) != 0;
    base::Error err = BuildRequest(*msg, from_reader ? message : std::span<const uint8_t>(), &req);
    if (err) {
      if (more_to_come) return true;
      const CommandError* ce = base::As<CommandError>(err);
      return SendMsg(h.request_id, 0, ErrorReply(state_, err, ce ? ce->code() : kInvalidBson),
                     std::nullopt);
    }
    std::optional<CompressorId> reply_compressor =
        NeverCompressed(CommandName(req.body)) ? std::nullopt : compressor;
    int32_t response_to = h.request_id;
    while (true) {
      Outcome out = RunCommand(state_, conn_, req);
      if (out.close_connection) return false;
      if (more_to_come) {
        if (out.after_reply) out.after_reply();
        return true;
      }
      bool stream = out.more_to_come && !state_.shutting_down();
      bool sent = SendMsg(response_to, stream ? kMsgMoreToCome : 0, out.reply, reply_compressor);
      if (out.after_reply) out.after_reply();
      if (!sent) return false;
      if (!stream) return true;
      // Each pushed reply answers the previous one, as a streaming client expects, and the next
      // one waits for a change from the version just sent.
      response_to = last_reply_id_;
      if (const Value* tv = out.reply.Get("topologyVersion")) req.body.Set("topologyVersion", *tv);
    }
  }

  // `in_reader` is the message when it lies in the reader's buffer or block (a slab may take
  // the block over).
  base::Error BuildRequest(OpMsg& msg, std::span<const uint8_t> in_reader, Request* req) {
    base::Result<Document> body = ParseDocument(msg.body);
    if (!body)
      return CmdError(kInvalidBson,
                      fmt::format("invalid BSON in OP_MSG body: {}", body.error().Message()));
    req->body = std::move(*body);
    const Value* db = req->body.Get("$db");
    if (db == nullptr || db->type != Type::kString) {
      return CmdError(kMissingDb, "OP_MSG requests require a $db argument");
    }
    req->db = db->str;
    // An insert keeps its documents as they came; it stores them as they are.
    bool insert = CommandName(req->body) == "insert";
    for (DocumentSequence& seq : msg.sequences) {
      bool kept = false;
      for (const DocumentSequence& r : req->raw_sequences)
        kept = kept || r.identifier == seq.identifier;
      if (kept || req->body.Get(seq.identifier) != nullptr) {
        return CmdError(kFailedToParse,
                        fmt::format("Duplicate field '{}' in OP_MSG document sequence and body",
                                    seq.identifier));
      }
      if (insert && seq.identifier == "documents") {
        // Taken from the parsed message, which ends with this request.
        DocumentSequence kept_seq{seq.identifier, std::move(seq.documents), seq.checked,
                                  std::move(seq.id_hashes)};
        std::span<std::span<const uint8_t>> docs = kept_seq.documents;
        // A large batch that lies in the reader's block keeps that block as its slab; another
        // is copied into a slab as it is checked, in one pass over the bytes.
        size_t doc_bytes = docs.empty()
                               ? 0
                               : static_cast<size_t>(docs.back().data() + docs.back().size() -
                                                     docs.front().data());
        bool keep_block =
            reader_.holds_block() && !in_reader.empty() && doc_bytes * 2 >= in_reader.size();
        std::shared_ptr<DocumentSlab> slab = keep_block ? nullptr : SlabFor(docs);
        const uint8_t* first = docs.empty() ? nullptr : docs.front().data();
        // The documents checked while the message arrived need no second look, unless a copy
        // must be made of them. The first failure in sequence order is the one reported.
        size_t known = slab ? 0 : std::min(seq.checked, docs.size());
        std::span<std::span<const uint8_t>> rest = docs.subspan(known);
        std::vector<base::Error> errors(rest.size());
        ForRanges(rest.size(), kDocumentsPerThread, [&](size_t begin, size_t end) {
          if (slab) CopyIntoSlab(*slab, docs, begin, end, first);
          for (size_t i = begin; i < end; ++i) {
            errors[i] = ValidateDocument(rest[i]);
            if (errors[i]) return;
          }
        });
        for (const base::Error& err : errors) {
          if (err) {
            return CmdError(kInvalidBson, fmt::format("invalid BSON in document sequence {}: {}",
                                                      seq.identifier, err.Message()));
          }
        }
        if (keep_block) {
          slab = SlabOver(reader_.TakeBlock(), in_reader.size(), docs.size());
        }
        req->raw_sequences.push_back(std::move(kept_seq));
        req->slab = std::move(slab);
        continue;
      }
      std::vector<Value> items;
      for (std::span<const uint8_t> d : seq.documents) {
        base::Result<Document> doc = ParseDocument(d);
        if (!doc) {
          return CmdError(kInvalidBson, fmt::format("invalid BSON in document sequence {}: {}",
                                                    seq.identifier, doc.error().Message()));
        }
        items.push_back(Value::Doc(std::move(*doc)));
      }
      req->body.Append(seq.identifier, Value::Array(std::move(items)));
    }
    return nullptr;
  }

  bool HandleQuery(std::span<const uint8_t> message, const MessageHeader& h,
                   std::optional<CompressorId> compressor) {
    base::Result<OpQuery> q = ParseOpQuery(message);
    if (!q) {
      ProtocolError(q.error().Message());
      return false;
    }
    Request req;
    req.legacy = true;
    base::Result<Document> query = ParseDocument(q->query);
    Document reply;
    std::string_view ns = q->full_collection_name;
    if (!query) {
      reply = ErrorReply(state_, query.error(), kInvalidBson);
    } else if (!ns.ends_with(".$cmd")) {
      reply = ErrorReply(state_, base::New("OP_QUERY is only supported for commands on $cmd"), 352);
    } else {
      req.db = std::string(ns.substr(0, ns.size() - 5));
      // A command may come wrapped as { $query: command, $readPreference: ... }.
      if (const Value* inner = query->Get("$query");
          inner != nullptr && inner->type == Type::kDocument) {
        req.body = inner->doc;
      } else {
        req.body = std::move(*query);
      }
      Outcome out = RunCommand(state_, conn_, req);
      if (out.close_connection) return false;
      reply = std::move(out.reply);
    }
    std::vector<uint8_t> bytes =
        BuildOpReply(reply_ids_.fetch_add(1), h.request_id, EncodeDocument(reply));
    return Send(bytes, NeverCompressed(CommandName(req.body)) ? std::nullopt : compressor);
  }

  // Uncompressed, the reply's own bytes are encoded into the connection's send buffer and its
  // larger stored documents (a batch's) stay where they are: the message leaves gathered from
  // both, its documents copied only by the kernel. A compressed reply is encoded whole first.
  bool SendMsg(int32_t response_to, uint32_t flags, const Document& reply,
               std::optional<CompressorId> compressor) {
    last_reply_id_ = reply_ids_.fetch_add(1);
    out_.clear();
    borrowed_.clear();
    AppendHeader(out_, MessageHeader{0, last_reply_id_, response_to, kOpMsg});
    uint8_t f[4];
    std::memcpy(f, &flags, 4);
    out_.insert(out_.end(), f, f + 4);
    out_.push_back(0);  // the body section
    bool sent = false;
    if (compressor) {
      AppendDocument(out_, reply);
      PatchLength(out_, 0);
      sent = Send(out_, compressor);
    } else {
      size_t borrowed = AppendDocumentBorrowing(out_, reply, borrowed_);
      auto length = static_cast<int32_t>(out_.size() + borrowed);
      std::memcpy(out_.data(), &length, 4);
      sent = borrowed_.empty() ? transport_.WriteAll(out_) : SendGathered();
    }
    if (out_.capacity() > kKeptSendBuffer) std::vector<uint8_t>().swap(out_);
    if (borrowed_.capacity() > kKeptPieces) std::vector<BorrowedBytes>().swap(borrowed_);
    if (pieces_.capacity() > 2 * kKeptPieces) std::vector<std::span<const uint8_t>>().swap(pieces_);
    return sent;
  }

  // out_ with borrowed_ put back in place, as one write.
  bool SendGathered() {
    pieces_.clear();
    size_t from = 0;
    for (const BorrowedBytes& b : borrowed_) {
      if (b.at > from) pieces_.emplace_back(out_.data() + from, b.at - from);
      pieces_.push_back(b.bytes);
      from = b.at;
    }
    if (from < out_.size()) pieces_.emplace_back(out_.data() + from, out_.size() - from);
    return transport_.WriteAllGathered(pieces_);
  }

  bool Send(std::span<const uint8_t> bytes, std::optional<CompressorId> compressor) {
    if (compressor) {
      base::Result<std::vector<uint8_t>> packed = CompressMessage(*compressor, bytes);
      if (!packed) return false;
      return transport_.WriteAll(*packed);
    }
    return transport_.WriteAll(bytes);
  }

  ServerState& state_;
  Transport& transport_;
  std::string_view remote_;
  std::atomic<int32_t>& reply_ids_;
  MessageReader reader_;
  GrowingBuffer inflated_;  // the last OP_COMPRESSED message, unwrapped
  ConnState conn_;
  int32_t last_reply_id_ = 0;
  // Kept between replies up to a full batch and its headroom; larger ones are let go.
  static constexpr size_t kKeptSendBuffer = 32 * 1024 * 1024;
  std::vector<uint8_t> out_;
  // A reply's borrowed documents and the pieces it is written from, kept up to a full batch of
  // 1 KiB documents.
  static constexpr size_t kKeptPieces = 16 * 1024;
  std::vector<BorrowedBytes> borrowed_;
  std::vector<std::span<const uint8_t>> pieces_;
};

}  // namespace

void ServeConnection(ServerState& state, Transport& transport, const ConnectionInfo& info,
                     std::atomic<int32_t>& reply_ids) {
  Session(state, transport, info, reply_ids).Run();
}

}  // namespace testcluster
