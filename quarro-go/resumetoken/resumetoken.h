// ResumeToken: a change-stream position exactly as the source server returned it (an event's
// `_id`, or a batch's post-batch resume token), kept byte for byte so it can be handed back to
// reopen a stream, persisted and compared. The one thing read out of it is the cluster time that
// opens its `_data` string. A value type over a shared immutable buffer: copies share the bytes,
// and any number of threads may read one token at once.
//
//   resumetoken::ResumeToken token(stream->ResumeToken());
//   auto [ts, err] = token.Timestamp();   // {T I} from _data, or the zero timestamp and err
//
// `_data` holds hexadecimal digits (either case) of: a type byte (130 for a position that begins
// with a timestamp), the timestamp's seconds (4 bytes, big-endian), its increment (4 bytes,
// big-endian), then bytes this program does not read.

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "eventlog/marshaler.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/raw.h"

namespace quarrogo::resumetoken {

// The type byte of a position that begins with a timestamp.
inline constexpr uint8_t rtTimeStampType = 130;

// What every failed decode returns beside its error.
inline constexpr quarro::bson::Timestamp zeroTs{};

// The end of the decoded `_data` bytes came before what had to be read.
inline const base::Error ErrEOF = base::NewSentinel("EOF");

class ResumeToken final : public eventlog::LogObjectMarshaler {
 public:
  // No token.
  ResumeToken() = default;
  // The document's bytes, shared, not copied.
  explicit ResumeToken(quarro::bson::Raw raw) : raw_(std::move(raw)) {}

  // Zero bytes: no token.
  bool IsEmpty() const { return raw_.empty(); }
  // The same bytes as a raw document.
  const quarro::bson::Raw& Raw() const { return raw_; }
  std::span<const uint8_t> bytes() const { return raw_.bytes(); }

  // The same length and the same bytes; field order and fields other than `_data` count.
  bool Equals(const ResumeToken& other) const;

  // The cluster time at the start of `_data`. On failure the zero timestamp and one of (in the
  // order they are checked): "resume token is nil"; "no _data element found in resume token
  // (<token>): <lookup error>"; "failed to decode resume token _data (<value>) to string"; "failed
  // to decode to hex dataString: <string>: <hex error>"; "failed to read type byte: EOF"; "failed
  // to decode dataString: <string>, typeIdent is <byte> (expected 130)"; "failed to read timestamp
  // data: EOF". Fewer than eight bytes after the type byte are padded with zeros. The errors carry
  // no labels.
  [[nodiscard]] std::pair<quarro::bson::Timestamp, base::Error> Timestamp() const;

  // "`<_data>` (timestamp = {T:1 I:2})" (the `_data` text between back quotes when it can be, cut
  // at 1024 bytes), "(resume token is nil or empty)" for no token, or the token's Extended JSON
  // and the timestamp's failure when `_data` cannot be found.
  std::string String() const;

  // tokenData (or tokenDataError), then timestamp (or timestampError).
  void MarshalEventObject(eventlog::Event& e) const override;

 private:
  quarro::bson::Raw raw_;
};

// "{T:<seconds> I:<increment>}", the text every log line and message prints a cluster time as.
std::string TimestampText(const quarro::bson::Timestamp& ts);

}  // namespace quarrogo::resumetoken
