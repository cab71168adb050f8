// Fuzzes the reading of server replies: any bytes through DecodeReply (header check, inflating,
// OP_MSG and OP_REPLY decoding) must give a document that validates or an error, never a fault;
// and the same bytes read as a codec id, a stated size and a payload must inflate to exactly the
// stated size or fail, and what inflates must compress and inflate back to itself.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/compression.h"
#include "quarro-driver/driver/wire_reply.h"
#include "quarro-driver/driver/wire_request.h"
#include "quarro-driver/driver/wiremessage/wiremessage.h"

namespace {

namespace driver = quarro::driver;
namespace wm = quarro::driver::wiremessage;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);

  driver::DecodedReply reply =
      driver::DecodeReply(std::vector<uint8_t>(in.begin(), in.end()), nullptr);
  if (!reply.error) Check(!quarro::bsoncore::Document(reply.document()).Validate());
  (void)driver::RecordDocumentSequences(in, 20);

  if (size >= 5) {
    driver::CompressionOpts opts;
    opts.Compressor = static_cast<wm::CompressorID>(data[0] % 5);
    // Sizes up to 1 MiB keep runs quick; the limit check itself is a unit test.
    uint32_t stated = uint32_t{data[1]} | uint32_t{data[2]} << 8 | uint32_t{data[3] & 0x0fu} << 16;
    if (data[4] == 0xff) stated = ~stated;  // negative sizes now and then
    opts.UncompressedSize = static_cast<int32_t>(stated);
    auto inflated = driver::DecompressPayload(in.subspan(5), opts);
    if (inflated && opts.Compressor != wm::CompressorID::CompressorNoOp) {
      Check(inflated->size() == static_cast<size_t>(opts.UncompressedSize));
      auto again = driver::CompressPayload(*inflated, opts);
      Check(again.has_value());
      auto back = driver::DecompressPayload(*again, opts);
      Check(back && *back == *inflated);
    }
  }
  return 0;
}
