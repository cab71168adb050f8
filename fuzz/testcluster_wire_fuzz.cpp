// Feeds arbitrary bytes to the test server's readers the way a connection does: the bytes are one
// whole wire message, unwrapped when it is OP_COMPRESSED, then parsed as OP_MSG or OP_QUERY, and
// every document it carries is decoded. The same bytes are also decoded as a lone BSON document.
// Nothing may crash or trip the sanitizers. What parses must survive a rebuild: a decoded document
// re-encodes to bytes that decode and re-encode to themselves, a parsed OP_MSG rebuilt from its
// sections parses to the same sections, and an unwrapped message compresses and unwraps back to
// the same bytes. The quick document check agrees with the parser, and what a connection's
// checker finds while an OP_MSG arrives changes nothing of its parse: the documents it passed
// pass the parser's checks and carry the _id hash an insert computes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "testcluster/core/value.h"
#include "testcluster/storage/store.h"
#include "testcluster/wire/compression.h"
#include "testcluster/wire/sequence_checker.h"
#include "testcluster/wire/wire.h"

namespace {

using testcluster::CompressorId;
using testcluster::Document;
using testcluster::DocumentSequence;
using testcluster::OpMsg;
using testcluster::OpQuery;

// The server's own limit: a short input claiming a huge inflated size costs only what its data
// inflates to, so the fuzzer runs the server's real bounds.
constexpr int32_t kMaxMessageSize = 48000000;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool SameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Decodes a document; when it decodes, its encoding must be a fixed point of decode + encode.
void ExerciseDocument(std::span<const uint8_t> bytes) {
  base::Result<Document> doc = testcluster::ParseDocument(bytes);
  Check(!testcluster::ValidateDocument(bytes) == doc.has_value());
  if (!doc) return;
  (void)testcluster::ToDebugString(*doc);
  const std::vector<uint8_t> encoded = testcluster::EncodeDocument(*doc);
  base::Result<Document> again = testcluster::ParseDocument(encoded);
  Check(again.has_value());
  Check(testcluster::EncodeDocument(*again) == encoded);
}

bool SameSequences(const std::vector<DocumentSequence>& a, const std::vector<DocumentSequence>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].identifier != b[i].identifier || a[i].documents.size() != b[i].documents.size())
      return false;
    for (size_t j = 0; j < a[i].documents.size(); ++j) {
      if (a[i].documents[j].data() != b[i].documents[j].data() ||
          a[i].documents[j].size() != b[i].documents[j].size())
        return false;
    }
  }
  return true;
}

// The message as if it had arrived through a connection's checker, all of it at once.
void ExerciseArrivalCheck(std::span<const uint8_t> message, const base::Result<OpMsg>& plain) {
  static testcluster::SequenceChecker checker;
  checker.Start(message.data(), message.size(), message.size());
  std::vector<testcluster::KnownSequence>& known = checker.Finish(true);
  for (const testcluster::KnownSequence& k : known) {
    Check(k.checked <= k.documents.size() && k.id_hashes.size() == k.checked);
    for (size_t i = 0; i < k.checked; ++i) {
      Check(!testcluster::ValidateDocument(k.documents[i]));
      if (k.id_hashes[i] == 0) continue;
      std::optional<testcluster::TopLevelElement> id =
          testcluster::FindTopLevel(k.documents[i], "_id");
      Check(id && id->begin == 4 && testcluster::IdTable::Hash(id->value) == k.id_hashes[i]);
    }
  }
  base::Result<OpMsg> hinted = testcluster::ParseOpMsg(message, known);
  Check(hinted.has_value() == plain.has_value());
  if (!plain) {
    Check(hinted.error().Message() == plain.error().Message());
    return;
  }
  Check(hinted->flags == plain->flags && hinted->body.data() == plain->body.data());
  Check(SameSequences(hinted->sequences, plain->sequences));
}

void ExerciseOpMsg(std::span<const uint8_t> message) {
  base::Result<OpMsg> msg = testcluster::ParseOpMsg(message);
  ExerciseArrivalCheck(message, msg);
  if (!msg) return;
  ExerciseDocument(msg->body);
  for (const DocumentSequence& seq : msg->sequences) {
    for (std::span<const uint8_t> d : seq.documents) ExerciseDocument(d);
  }
  // Rebuilt without the checksum bit (the builder writes no checksum), the message must read back
  // as the same sections.
  const uint32_t flags = msg->flags & ~testcluster::kMsgChecksumPresent;
  const std::vector<uint8_t> rebuilt =
      testcluster::BuildOpMsg(1, 0, flags, msg->body, msg->sequences);
  base::Result<OpMsg> again = testcluster::ParseOpMsg(rebuilt);
  Check(again.has_value());
  Check(again->flags == flags);
  Check(SameBytes(again->body, msg->body));
  Check(again->sequences.size() == msg->sequences.size());
  for (size_t i = 0; i < msg->sequences.size(); ++i) {
    const DocumentSequence& a = msg->sequences[i];
    const DocumentSequence& b = again->sequences[i];
    Check(a.identifier == b.identifier);
    Check(a.documents.size() == b.documents.size());
    for (size_t j = 0; j < a.documents.size(); ++j)
      Check(SameBytes(a.documents[j], b.documents[j]));
  }
}

void ExerciseOpQuery(std::span<const uint8_t> message) {
  base::Result<OpQuery> q = testcluster::ParseOpQuery(message);
  if (!q) return;
  ExerciseDocument(q->query);
}

// Dispatches on the opcode as a connection does. `unwrapped` marks a message that came out of an
// OP_COMPRESSED; the unwrapper refuses to yield another OP_COMPRESSED, and this checks it.
void ExerciseMessage(std::span<const uint8_t> message, bool unwrapped) {
  if (message.size() < testcluster::kHeaderSize) return;
  const testcluster::MessageHeader h = testcluster::ReadHeader(message);
  switch (h.op_code) {
    case testcluster::kOpMsg:
      ExerciseOpMsg(message);
      break;
    case testcluster::kOpQuery:
      ExerciseOpQuery(message);
      break;
    case testcluster::kOpCompressed: {
      Check(!unwrapped);
      CompressorId id = CompressorId::kNoop;
      base::Result<std::vector<uint8_t>> inner =
          testcluster::DecompressMessage(message, kMaxMessageSize, &id);
      if (!inner) return;
      const testcluster::MessageHeader ih = testcluster::ReadHeader(*inner);
      Check(ih.length == static_cast<int32_t>(inner->size()));
      Check(ih.request_id == h.request_id && ih.response_to == h.response_to);
      // The same compressor must wrap and unwrap the message back to the same bytes.
      base::Result<std::vector<uint8_t>> packed = testcluster::CompressMessage(id, *inner);
      Check(packed.has_value());
      CompressorId id2 = CompressorId::kNoop;
      base::Result<std::vector<uint8_t>> back =
          testcluster::DecompressMessage(*packed, kMaxMessageSize, &id2);
      Check(back.has_value());
      Check(id2 == id);
      Check(*back == *inner);
      ExerciseMessage(*inner, true);
      break;
    }
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  ExerciseMessage(bytes, false);
  ExerciseDocument(bytes);
  return 0;
}
