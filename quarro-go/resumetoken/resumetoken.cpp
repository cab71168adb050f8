/*
 * Reads the cluster time out of a resume token and renders the token for messages and logs.
 * Timestamp() goes from the document to the `_data` string, its decoded bytes, the type byte and
 * two 32-bit numbers, and stops at the first step that fails. String() and MarshalEventObject()
 * call it but also look `_data` up themselves, so a token whose time cannot be read still shows
 * its data.
 */
#include "quarro-go/resumetoken/resumetoken.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "base/format.h"
#include "eventlog/event.h"
#include "quarro-go/truncate/truncate.h"

namespace quarrogo::resumetoken {

namespace {

using quarro::bson::Timestamp;
namespace tr = quarrogo::truncate;

// Each byte is widened before its shift, because a plain uint8_t promotes to signed int, where
// 0x82 << 24 does not fit. The bytes 65 53 A1 B2 give 0x6553A1B2, which is 1699979698.
uint32_t LoadBigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

std::pair<Timestamp, base::Error> Fail(base::Error err) { return {zeroTs, std::move(err)}; }

}  // namespace

std::string TimestampText(const Timestamp& ts) { return base::Sprintf("{T:%d I:%d}", ts.T, ts.I); }

bool ResumeToken::Equals(const ResumeToken& other) const {
  const auto a = bytes();
  const auto b = other.bytes();
  // The sizes must be compared first, since this form of std::equal reads as many bytes from b as
  // a holds.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

std::pair<Timestamp, base::Error> ResumeToken::Timestamp() const {
  if (IsEmpty()) return Fail(base::New("resume token is nil"));
  auto data = raw_.LookupErr("_data");
  if (!data) {
    return Fail(base::Errorf("no _data element found in resume token (%v): %w", raw_.String(),
                             data.error()));
  }
  auto text = data->StringValueOK();
  if (!text) {
    return Fail(base::Errorf("failed to decode resume token _data (%v) to string", data->String()));
  }
  // The whole string is decoded before a byte is examined, so a bad digit far behind the timestamp
  // still fails the call.
  auto decoded = base::HexDecode(*text);
  if (!decoded) {
    return Fail(base::Errorf("failed to decode to hex dataString: %s: %w", tr::TruncateText(*text),
                             decoded.error()));
  }
  const std::vector<uint8_t>& b = *decoded;
  if (b.empty()) return Fail(base::Errorf("failed to read type byte: %w", ErrEOF));
  if (b[0] != rtTimeStampType) {
    return Fail(base::Errorf("failed to decode dataString: %s, typeIdent is %v (expected %v)",
                             tr::TruncateText(*text), int{b[0]}, int{rtTimeStampType}));
  }
  if (b.size() == 1) return Fail(base::Errorf("failed to read timestamp data: %w", ErrEOF));
  // A short read fills the buffer from its start; the bytes that did not come stay zero.
  std::array<uint8_t, 8> ts{};
  // The empty and one-byte cases have returned by now, so at least one byte is copied. For "8201"
  // the buffer becomes 01 followed by seven zeros, which reads as {T:16777216 I:0}.
  std::memcpy(ts.data(), b.data() + 1, std::min<size_t>(ts.size(), b.size() - 1));
  return {quarro::bson::Timestamp{LoadBigEndian32(ts.data()), LoadBigEndian32(ts.data() + 4)},
          nullptr};
}

std::string ResumeToken::String() const {
  const auto [ts, ts_err] = Timestamp();
  const std::string ts_text =
      ts_err ? base::Sprintf("<error getting timestamp from resume token: %s>", ts_err.Message())
             : TimestampText(ts);
  auto data = raw_.LookupErr("_data");
  if (!data) {
    // An empty token fails the lookup too, so it has to be told apart here from a document that
    // lacks the field.
    if (IsEmpty()) return "(resume token is nil or empty)";
    return base::Sprintf("%s (timestamp = %s)", tr::TruncateBSONRaw(raw_.Core()), ts_text);
  }
  // The server always writes a string; anything else is shown as its bytes, as the log form does.
  auto text = data->StringValueOK();
  const std::string shown =
      text ? tr::TruncateText(*std::move(text)) : tr::TruncateBytes(data->Value());
  return base::Sprintf("%#q (timestamp = %s)", shown, ts_text);
}

void ResumeToken::MarshalEventObject(eventlog::Event& e) const {
  auto data = raw_.LookupErr("_data");
  if (!data) {
    e.Str("tokenDataError", data.error().Message());
    // Timestamp() could not succeed without `_data` either, so the event gets this one error and
    // no timestampError.
    return;
  }
  if (auto text = data->StringValueOK()) {
    e.Str("tokenData", tr::TruncateText(*std::move(text)));
  } else {
    e.Str("tokenData", tr::TruncateBytes(data->Value()));
  }
  const auto [ts, err] = Timestamp();
  if (err) {
    e.Str("timestampError", err.Message());
  } else {
    e.Str("timestamp", TimestampText(ts));
  }
}

}  // namespace quarrogo::resumetoken
