#include "quarro-driver/driver/wire_request.h"

#include <array>
#include <string>

#include "base/huge_pages.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/driver/compression.h"
#include "quarro-driver/driver/wiremessage/wiremessage.h"
#include "quarro-driver/internal/binaryutil/binaryutil.h"

namespace quarro::driver {

namespace wm = wiremessage;

uint32_t MsgRequestFlags(bool supports_streaming, bool unacknowledged, bool batching) {
  uint32_t flags = supports_streaming ? uint32_t{wm::ExhaustAllowed} : uint32_t{0};
  // Only the last message of an unacknowledged write goes unanswered; earlier batches are
  // acknowledged round trips.
  if (unacknowledged && !batching) flags |= wm::MoreToCome;
  return flags;
}

void AppendMsgFlagsAndBody(std::vector<uint8_t>& dst, uint32_t flags,
                           std::span<const uint8_t> body) {
  wm::AppendMsgFlags(dst, flags);
  wm::AppendMsgSectionType(dst, wm::SectionType::SingleDocument);
  dst.insert(dst.end(), body.begin(), body.end());
}

void AppendDocumentSequence(std::vector<uint8_t>& dst, std::string_view identifier,
                            std::span<const uint8_t> documents) {
  wm::AppendMsgSectionType(dst, wm::SectionType::DocumentSequence);
  const size_t size_at = dst.size();
  binaryutil::Append32(dst, int32_t{0});
  dst.insert(dst.end(), identifier.begin(), identifier.end());
  dst.push_back(0);
  dst.insert(dst.end(), documents.begin(), documents.end());
  bsoncore::UpdateLength(dst, static_cast<int32_t>(size_at),
                         static_cast<int32_t>(dst.size() - size_at));
}

bool IsLegacyHandshake(bool legacy_handshake_operation, std::optional<int32_t> max_wire_version) {
  return legacy_handshake_operation && (!max_wire_version || *max_wire_version == 0);
}

int32_t LegacySecondaryOKFlags(description::TopologyKind topology, description::ServerKind server,
                               bool read_pref_non_primary) {
  if (topology == description::TopologyKind::Single && server != description::ServerKind::Quarros) {
    return wm::SecondaryOK;
  }
  return read_pref_non_primary ? wm::SecondaryOK : 0;
}

void AppendLegacyQuery(std::vector<uint8_t>& dst, int32_t flags, std::string_view database,
                       std::span<const uint8_t> query) {
  wm::AppendQueryFlags(dst, flags);
  std::string name(database);
  name += ".$cmd";
  wm::AppendQueryFullCollectionName(dst, name);
  wm::AppendQueryNumberToSkip(dst, 0);
  wm::AppendQueryNumberToReturn(dst, -1);
  dst.insert(dst.end(), query.begin(), query.end());
}

bool CanCompress(std::string_view command_name) {
  static constexpr std::array<std::string_view, 11> kNever = {
      "isMaster",   "hello",      "saslStart",       "saslContinue",   "getnonce", "authenticate",
      "createUser", "updateUser", "copydbSaslStart", "copydbgetnonce", "copydb"};
  for (std::string_view name : kNever) {
    if (name == command_name) return false;
  }
  return true;
}

base::Error AppendCompressedMessage(std::span<const uint8_t> src, std::vector<uint8_t>& dst,
                                    const CompressionOpts& opts) {
  if (opts.Compressor == wm::CompressorID::CompressorNoOp) {
    dst.insert(dst.end(), src.begin(), src.end());
    return nullptr;
  }
  auto header = wm::ReadHeader(src);
  if (!header.ok) {
    return base::New("wiremessage is too short to compress, less than 16 bytes");
  }
  auto compressed = CompressPayload(header.rest, opts);
  if (!compressed) return compressed.error();
  const int32_t at = wm::AppendHeaderStart(dst, header.value.request_id, header.value.response_to,
                                           wm::OpCode::OpCompressed);
  wm::AppendCompressedOriginalOpCode(dst, header.value.opcode);
  wm::AppendCompressedUncompressedSize(dst, static_cast<int32_t>(header.rest.size()));
  wm::AppendCompressedCompressorID(dst, opts.Compressor);
  dst.insert(dst.end(), compressed->begin(), compressed->end());
  wm::PatchLength(dst, at);
  return nullptr;
}

std::vector<DocumentSequence> RecordDocumentSequences(std::span<const uint8_t> message,
                                                      size_t offset) {
  std::vector<DocumentSequence> out;
  if (offset > message.size()) return out;
  std::span<const uint8_t> rest = message.subspan(offset);
  while (!rest.empty() && rest[0] == static_cast<uint8_t>(wm::SectionType::DocumentSequence)) {
    auto seq = wm::ReadMsgSectionRawDocumentSequence(rest.subspan(1));
    if (!seq.ok) break;
    out.push_back({std::move(seq.value.identifier), seq.value.data});
    rest = seq.rest;
  }
  return out;
}

base::Error AppendDocumentArray(std::vector<uint8_t>& dst, std::string_view key,
                                std::span<const uint8_t> data) {
  const int32_t at = bsoncore::AppendArrayElementStart(dst, key);
  for (size_t i = 0;; ++i) {
    auto doc = wm::ReadMsgSectionSingleDocument(data);
    if (!doc.ok) break;
    bsoncore::AppendDocumentElement(dst, std::to_string(i), doc.value);
    data = doc.rest;
  }
  return bsoncore::AppendArrayEnd(dst, at);
}

std::vector<uint8_t> MessageBufferPool::Get() {
  if (held_.load() != 0) {
    base::MutexLock lock(mu_);
    if (!idle_.empty()) {
      std::vector<uint8_t> b = std::move(idle_.back());
      idle_.pop_back();
      held_.store(idle_.size());
      return b;
    }
  }
  std::vector<uint8_t> b;
  b.reserve(1024);
  return b;
}

void MessageBufferPool::Put(std::vector<uint8_t> buffer) {
  const size_t cap = buffer.capacity();
  if (cap >= kLargeBytes || buffer.size() * 2 <= cap) return;
  buffer.clear();
  base::MutexLock lock(mu_);
  if (idle_.size() < kMaxIdle) {
    idle_.push_back(std::move(buffer));
    held_.store(idle_.size());
  }
}

MessageBufferPool& MessageBuffers() {
  // Never destroyed: a library thread (a monitor, a pool) may use it while the process exits.
  static MessageBufferPool& pool = *new MessageBufferPool();
  return pool;
}

std::vector<uint8_t> ReplyBufferPool::Get(size_t n) {
  std::vector<uint8_t> buffer;
  if (n >= kMinBytes) {
    {
      base::MutexLock lock(mu_);
      // The smallest idle buffer with room enough.
      auto best = idle_.end();
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (it->capacity() >= n && (best == idle_.end() || it->capacity() < best->capacity())) {
          best = it;
        }
      }
      if (best != idle_.end()) {
        idle_bytes_ -= best->capacity();
        buffer = std::move(*best);
        idle_.erase(best);
      }
    }
    if (buffer.capacity() < n) {
      buffer.reserve((n + kMinBytes - 1) / kMinBytes * kMinBytes);
      // Fresh room of megabytes: on huge pages its first writes (the clearing below, then the
      // reply) fault once per 2 MiB instead of once per 4 KiB page.
      base::AdviseHugePages(buffer.data(), buffer.capacity());
    }
  }
  // A shrink leaves the old bytes; only bytes past the buffer's last size are cleared, which for a
  // reused buffer is at most the few documents its last reply was shorter by.
  buffer.resize(n);
  return buffer;
}

void ReplyBufferPool::Put(std::vector<uint8_t> buffer) {
  const size_t cap = buffer.capacity();
  if (cap < kMinBytes || cap > kMaxIdleBytes) return;
  // Freed once the lock is let go, as is a buffer that is not kept.
  std::vector<std::vector<uint8_t>> evicted;
  base::MutexLock lock(mu_);
  // Over the bound, the smallest idle buffers that are smaller than this one make room for it.
  // Buffers of short replies (the last batch of each of many small scans) would otherwise fill the
  // pool for good: none of them fits a full batch, so every reply of a long scan after them would
  // take a fresh buffer, and its own buffer would be refused when it comes back.
  while (idle_bytes_ + cap > kMaxIdleBytes) {
    auto smallest = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->capacity() < cap &&
          (smallest == idle_.end() || it->capacity() < smallest->capacity())) {
        smallest = it;
      }
    }
    if (smallest == idle_.end()) return;
    idle_bytes_ -= smallest->capacity();
    evicted.push_back(std::move(*smallest));
    idle_.erase(smallest);
  }
  idle_bytes_ += cap;
  idle_.push_back(std::move(buffer));
}

size_t ReplyBufferPool::IdleBytes() const {
  base::MutexLock lock(mu_);
  return idle_bytes_;
}

ReplyBufferPool& ReplyBuffers() {
  // Never destroyed: a library thread (a monitor, a pool) may use it while the process exits.
  static ReplyBufferPool& pool = *new ReplyBufferPool();
  return pool;
}

}  // namespace quarro::driver
