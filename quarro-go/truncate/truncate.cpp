#include "quarro-go/truncate/truncate.h"

#include <utility>

#include <fmt/format.h>

namespace quarrogo::truncate {

std::string TruncateText(std::string text) {
  if (text.size() <= TruncateThreshold) return text;
  text.resize(TruncateThreshold);
  text.append(kTruncatedMarker);
  return text;
}

std::string TruncateBSONRaw(quarro::bsoncore::Document doc) {
  // StringN stops early and never ends inside a character, so its text may be up to three bytes
  // shorter than the limit it was given. Asking for a few bytes more than the threshold keeps a
  // truncated rendering strictly longer than the threshold; its first TruncateThreshold bytes are
  // then those of the full text.
  constexpr int64_t kRenderLimit = static_cast<int64_t>(TruncateThreshold) + 8;
  quarro::bsoncore::TruncatedText rendered = doc.StringN(kRenderLimit);
  return TruncateText(std::move(rendered.text));
}

std::string TruncateBytes(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Once the text is past the threshold the rest cannot show; stop building it.
    if (out.size() > TruncateThreshold) break;
    if (i > 0) out.push_back(' ');
    fmt::format_to(std::back_inserter(out), "{}", bytes[i]);
  }
  if (out.size() <= TruncateThreshold) out.push_back(']');
  return TruncateText(std::move(out));
}

}  // namespace quarrogo::truncate
