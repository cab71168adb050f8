// Building request messages: the OP_MSG request (flags, the kind-0 body, kind-1 document
// sequences), the legacy OP_QUERY handshake, the choices that decide their flags, the commands
// that are never compressed, the recording of document sequences for command monitoring, and the
// process-wide pool of message buffers. The engine composes these with the command assembly.
//
//   std::vector<uint8_t> msg = MessageBuffers().Get();
//   int32_t at = wiremessage::AppendHeaderStart(msg, id, 0, wiremessage::OpCode::OpMsg);
//   AppendMsgFlagsAndBody(msg, MsgRequestFlags(streaming, false, false), body);
//   AppendDocumentSequence(msg, "documents", docs);
//   wiremessage::PatchLength(msg, at);
//
// Thread-safety: stateless functions; the buffer pool is safe for concurrent use.

#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "quarro-driver/driver/description/kind.h"

namespace quarro::driver {

// OP_MSG flags of a request: ExhaustAllowed when the connection streams; MoreToCome when the
// write is unacknowledged and no batch documents remain after this message.
uint32_t MsgRequestFlags(bool supports_streaming, bool unacknowledged, bool batching);

// Appends the flag word, the kind byte 0 and the body document.
void AppendMsgFlagsAndBody(std::vector<uint8_t>& dst, uint32_t flags,
                           std::span<const uint8_t> body);

// Appends a kind-1 section: byte 1, int32 size (itself, the identifier with its NUL and the
// documents), the identifier, and `documents` (BSON documents back to back) as they are.
void AppendDocumentSequence(std::vector<uint8_t>& dst, std::string_view identifier,
                            std::span<const uint8_t> documents);

// Whether a handshake goes out as OP_QUERY: a legacy-handshake operation on a connection whose
// description has no wire version range yet (or a maximum of 0).
bool IsLegacyHandshake(bool legacy_handshake_operation, std::optional<int32_t> max_wire_version);

// The OP_QUERY flags of the legacy handshake: SecondaryOK in a direct connection to a server that
// is not a router, or for a read preference other than primary; otherwise 0.
int32_t LegacySecondaryOKFlags(description::TopologyKind topology, description::ServerKind server,
                               bool read_pref_non_primary);

// Appends the OP_QUERY fields after a header: flags, "<database>.$cmd", numberToSkip 0,
// numberToReturn -1, and the query document (the command, or its {$query, $readPreference}
// wrapper). No field selector follows.
void AppendLegacyQuery(std::vector<uint8_t>& dst, int32_t flags, std::string_view database,
                       std::span<const uint8_t> query);

// False for the handshake and authentication commands, which travel uncompressed.
bool CanCompress(std::string_view command_name);

struct CompressionOpts;

// Appends to dst the OP_COMPRESSED form of the whole message src: a header with src's requestID
// and responseTo and opcode 2012, src's opcode, the length of src's body, the compressor id, and
// the body compressed with opts. With CompressorNoOp src is appended unchanged. A src shorter
// than a header fails with "wiremessage is too short to compress, less than 16 bytes"; a
// compression error is returned unchanged. dst is unchanged on failure.
[[nodiscard]] base::Error AppendCompressedMessage(std::span<const uint8_t> src,
                                                  std::vector<uint8_t>& dst,
                                                  const CompressionOpts& opts);

// One document sequence of a request, as command monitoring reports it. `data` views the
// message it was read from.
struct DocumentSequence {
  std::string identifier;
  std::span<const uint8_t> data;
};

// The kind-1 sections found from `offset` of `message` on, while the next byte is 1 and the
// section reads; stops at the first byte that is not 1 or a section that cannot be read.
std::vector<DocumentSequence> RecordDocumentSequences(std::span<const uint8_t> message,
                                                      size_t offset);

// Appends an array element named `key` whose items ("0", "1", ...) are the documents found back
// to back in `data`; stops silently at the first bytes that are not a document.
[[nodiscard]] base::Error AppendDocumentArray(std::vector<uint8_t>& dst, std::string_view key,
                                              std::span<const uint8_t> data);

// The process-wide pool of message buffers. New buffers hold 1024 bytes. A buffer goes back for
// reuse only when its capacity is below kLargeBytes and more than half of it is in use, so a small
// message in a grown buffer does not pin it, and a batch near the maximum message size does not
// keep tens of megabytes for the process's life; every other buffer is dropped.
class MessageBufferPool {
 public:
  static constexpr size_t kLargeBytes = size_t{16} << 20;

  std::vector<uint8_t> Get() EXCLUDES(mu_);
  void Put(std::vector<uint8_t> buffer) EXCLUDES(mu_);
  // How many buffers wait for a Get.
  size_t Idle() const { return held_.load(); }

 private:
  static constexpr size_t kMaxIdle = 256;

  base::Mutex mu_;
  std::vector<std::vector<uint8_t>> idle_ GUARDED_BY(mu_);
  // idle_.size() as last stored (under mu_): a Get from an empty pool, the usual case of small
  // messages, allocates without taking the lock.
  std::atomic<size_t> held_{0};
};

MessageBufferPool& MessageBuffers();

// The process-wide pool of large reply buffers. A connection reads a reply of kMinBytes or more
// into one, and a cursor done with a batch it kept in one gives it back, so that the replies of a
// long scan reuse memory already mapped rather than each taking (and clearing) a fresh
// allocation. A new large buffer is given room up to the next multiple of kMinBytes, so that the
// next replies of a scan, each a few documents longer or shorter than the one before, still fit in
// it. The idle buffers hold their old bytes and at most kMaxIdleBytes of capacity between them:
// as much as two replies of the largest message a server sends, however many buffers that is, so
// the copiers that keep several batches in flight find their buffers again without the pool
// holding more than that for the process's life.
class ReplyBufferPool {
 public:
  static constexpr size_t kMinBytes = size_t{1} << 20;
  static constexpr size_t kMaxIdleBytes = size_t{96} << 20;
  static_assert(kMaxIdleBytes >= 2 * size_t{48'000'000});
  // A buffer of exactly n bytes; its contents are unspecified unless n < kMinBytes (zeros).
  std::vector<uint8_t> Get(size_t n) EXCLUDES(mu_);
  // Keeps buffer for a later Get when its capacity is kMinBytes or more and the idle buffers
  // have room for it, or make room by dropping idle buffers smaller than it (the smallest first);
  // otherwise drops it.
  void Put(std::vector<uint8_t> buffer) EXCLUDES(mu_);
  // The capacity of the buffers that wait for a Get.
  size_t IdleBytes() const EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::vector<std::vector<uint8_t>> idle_ GUARDED_BY(mu_);
  size_t idle_bytes_ GUARDED_BY(mu_) = 0;
};

ReplyBufferPool& ReplyBuffers();

}  // namespace quarro::driver
