// Feeds arbitrary bytes to the binary value reader and the copier. Nothing may crash, read out of
// bounds, recurse without limit or trip the sanitizers. Beyond that:
// - the raw-bytes paths are exact: a document taken whole from the reader, or copied from bytes
//   into a binary writer, is the input's own bytes;
// - a document walked value by value into a binary writer is a fixed point: walking the result
//   again gives the same bytes;
// - a stream of documents read through the streaming source, cut into small reads, gives the same
//   documents as the input in memory, whether taken whole or walked value by value;
// - copied from bytes into the Extended JSON writer (which writes well-formed documents straight
//   from their bytes), canonical and relaxed, with and without HTML escapes: the same text and
//   the same error as the element-by-element copy into it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "quarro-driver/bson/copier.h"
#include "quarro-driver/bson/extjson_writer.h"
#include "quarro-driver/bson/value_reader.h"
#include "quarro-driver/bson/value_writer.h"

namespace {

using quarro::bson::BinaryValueWriter;
using quarro::bson::MemoryByteStream;

constexpr int kMaxDocuments = 16;

void Check(bool condition) {
  if (!condition) std::abort();
}

// The document walked value by value from a reader over b into a binary writer; nullopt when the
// reader or the copier refuses it.
std::optional<std::vector<uint8_t>> Walk(std::span<const uint8_t> b) {
  auto vr = quarro::bson::NewBufferedDocumentReader(b);
  BinaryValueWriter vw;
  if (quarro::bson::CopyDocument(vw, *vr)) return std::nullopt;
  return vw.TakeBytes();
}

void ExerciseBuffered(std::span<const uint8_t> data) {
  // Taken whole: the declared length's worth of the input.
  auto vr = quarro::bson::NewBufferedDocumentReader(data);
  auto whole = quarro::bson::CopyDocumentToBytes(*vr);
  if (whole) {
    Check(whole->size() <= data.size());
    Check(std::equal(whole->begin(), whole->end(), data.begin()));
  }

  // Copied from bytes into a binary writer: the same bytes.
  BinaryValueWriter vw;
  if (!quarro::bson::CopyDocumentFromBytes(vw, data)) {
    const std::span<const uint8_t> out = vw.Bytes();
    Check(out.size() <= data.size());
    Check(std::equal(out.begin(), out.end(), data.begin()));
  }

  // Into Extended JSON text: straight from the bytes where the writer takes them, else element by
  // element, against element by element always.
  for (int form = 0; form < 4; ++form) {
    const bool canonical = (form & 1) != 0;
    const bool html = (form & 2) != 0;
    quarro::bson::ExtJSONValueWriter direct(nullptr, canonical, html);
    quarro::bson::ExtJSONValueWriter walked(nullptr, canonical, html);
    const base::Error direct_err = quarro::bson::CopyDocumentFromBytes(direct, data);
    base::Error walked_err;
    auto dw = walked.WriteDocument();
    Check(dw.has_value());
    walked_err = quarro::bson::CopyBytesToDocumentWriter(**dw, data);
    if (!walked_err) walked_err = (*dw)->WriteDocumentEnd();
    Check((direct_err == nullptr) == (walked_err == nullptr));
    if (direct_err) Check(direct_err.Message() == walked_err.Message());
    Check(direct.Text() == walked.Text());
  }

  // Walked: a fixed point.
  if (auto walked = Walk(data)) {
    auto again = Walk(*walked);
    Check(again.has_value() && *again == *walked);
  }
}

void ExerciseStream(std::span<const uint8_t> data, size_t chunk) {
  std::vector<std::vector<uint8_t>> documents;
  {
    MemoryByteStream stream(data, chunk);
    auto vr = quarro::bson::NewDocumentReader(stream);
    size_t pos = 0;
    for (int i = 0; i < kMaxDocuments; ++i) {
      auto doc = quarro::bson::CopyDocumentToBytes(*vr);
      if (!doc) break;
      Check(doc->size() <= data.size() - pos);
      Check(std::equal(doc->begin(), doc->end(), data.begin() + static_cast<std::ptrdiff_t>(pos)));
      pos += doc->size();
      documents.push_back(std::move(*doc));
    }
  }
  MemoryByteStream stream(data, chunk);
  auto vr = quarro::bson::NewDocumentReader(stream);
  for (const std::vector<uint8_t>& doc : documents) {
    BinaryValueWriter vw;
    const bool streamed = !quarro::bson::CopyDocument(vw, *vr);
    const std::optional<std::vector<uint8_t>> buffered = Walk(doc);
    Check(streamed == buffered.has_value());
    if (!streamed) break;
    Check(std::equal(buffered->begin(), buffered->end(), vw.Bytes().begin(), vw.Bytes().end()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the stream's read size; the rest is the input.
  const size_t chunk = 1 + data[0] % 16;
  const std::span<const uint8_t> input(data + 1, size - 1);
  ExerciseBuffered(input);
  ExerciseStream(input, chunk);
  return 0;
}
