// Log forms of the client library's aggregation pipelines, change stream options and collations,
// which have none of their own. Each twin type has the fields of the client value (FromOptions and
// FromCollation copy them across) and writes itself into a log event: a Pipeline as an array, a
// ChangeStreamOptions and a Collation as objects. Nothing here fails: a value that cannot be
// turned into Extended JSON is logged with an explanation in its place.
//
//   logger.Debug()
//       .Array("pipeline", marshalable::Pipeline{stages})
//       .Object("changeStreamOptions", marshalable::FromOptions(opts))
//       .Msg("Watching change stream.");
//
// Pipeline stages are document contents: they are written only when
// shared::logger::CanLogUserData() allows it; otherwise each stage is written as the text of its
// stage operator ("$match"), so the shape of the pipeline stays visible.
//
// The twins are plain values: concurrent reads (and so concurrent logging) are safe.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "eventlog/array.h"
#include "eventlog/event.h"
#include "eventlog/marshaler.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/quarro/options/any_value.h"
#include "quarro-driver/quarro/options/collation.h"
#include "quarro-driver/quarro/options/read_options.h"

namespace shared::marshalable {

// The key under which ChangeStreamOptions writes CustomPipeline.
inline constexpr std::string_view kCustomPipelineKey = "customPipeline";

// One ordered document per aggregation stage.
class Pipeline final : public eventlog::LogArrayMarshaler {
 public:
  Pipeline() = default;
  explicit Pipeline(std::vector<quarro::bson::D> stages) : Stages(std::move(stages)) {}

  // Each stage's relaxed Extended JSON as an element; a stage that cannot be converted becomes
  // {"pipelineElement": <its canonical text, or "">, "errorMarshalingPipelineElementToExtJSON":
  // <error object>}.
  void MarshalEventArray(eventlog::Array& a) const override;

  std::vector<quarro::bson::D> Stages;
};

// The collation of a command, as an object.
struct Collation final : public eventlog::LogObjectMarshaler {
  // "locale" always; every other field only when set (true, not empty, not zero).
  void MarshalEventObject(eventlog::Event& e) const override;

  std::string Locale{};
  bool CaseLevel = false;
  std::string CaseFirst{};
  int64_t Strength = 0;
  bool NumericOrdering = false;
  std::string Alternate{};
  std::string MaxVariable{};
  bool Normalization = false;
  bool Backwards = false;
};

Collation FromCollation(const quarro::options::Collation& c);

// The options a change stream was opened with, as an object of the fields that are set.
struct ChangeStreamOptions final : public eventlog::LogObjectMarshaler {
  // In this order: batchSize, collation, comment, fullDocument, fullDocumentBeforeChange,
  // maxAwaitTime (duration text, "1m30s"), showExpandedEvents, startAtOperationTime
  // ("&{T:5 I:1}"), resumeAfter, startAfter (resume token objects, or an explanation text when
  // the token is not raw document bytes), custom and kCustomPipelineKey (relaxed Extended JSON,
  // or "errorMarshalingCustomFieldToExtJSON" / "errorMarshalingCustomPipelineFieldToExtJSON" with
  // the error object when the conversion fails).
  void MarshalEventObject(eventlog::Event& e) const override;

  std::optional<int32_t> BatchSize;
  std::shared_ptr<const marshalable::Collation> Collation;
  quarro::options::AnyValue Comment;
  std::optional<std::string> FullDocument;
  std::optional<std::string> FullDocumentBeforeChange;
  std::optional<base::Duration> MaxAwaitTime;
  quarro::options::AnyValue ResumeAfter;
  std::optional<bool> ShowExpandedEvents;
  std::shared_ptr<const quarro::bson::Timestamp> StartAtOperationTime;
  quarro::options::AnyValue StartAfter;
  std::shared_ptr<const quarro::bson::M> Custom;
  std::shared_ptr<const quarro::bson::M> CustomPipeline;
};

// The twin of a merged options record, field for field. References (the operation time, the
// custom maps, referenced resume tokens) are shared, not copied.
ChangeStreamOptions FromOptions(const quarro::options::ChangeStreamOptions& opts);

// The raw document bytes of a resume token or other document-valued option: the bytes when the
// value is a bson::Raw or a plain byte list, otherwise the explanation
// "wrong type (<type>); expected bson.Raw or compatible (<value's text>)".
std::variant<std::vector<uint8_t>, std::string> ExtractBSONRaw(
    const quarro::options::AnyValue& value);

// Writes a resume token held as raw document bytes: "tokenData" with the token's "_data" text cut
// after 1024 bytes ("..." appended), or the cut text form of "_data" when it is not a text;
// "tokenDataError" (an error object) when "_data" is missing or the bytes are not a document.
class ResumeTokenObject final : public eventlog::LogObjectMarshaler {
 public:
  explicit ResumeTokenObject(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  void MarshalEventObject(eventlog::Event& e) const override;

 private:
  std::span<const uint8_t> bytes_;  // the caller's; lives as long as this object
};

}  // namespace shared::marshalable
