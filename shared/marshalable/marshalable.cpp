/*
 * Writes change stream options, collations, pipelines and resume tokens as structured log fields.
 * FromOptions and FromCollation copy the client library's options into loggable types, whose
 * Marshal methods later add the fields to an event. Documents pass through DocumentJSON, which
 * yields compact Extended JSON or an error, and a failed conversion is logged in place of the
 * value. Resume tokens are first reduced to raw bytes by ExtractBSONRaw and then decoded by
 * ResumeTokenObject.
 */
#include "shared/marshalable/marshalable.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "base/duration.h"
#include "quarro-driver/bson/extjson.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-go/truncate/truncate.h"
#include "shared/logger/error_render.h"
#include "shared/logger/user_data.h"

namespace shared::marshalable {
namespace {

namespace bson = quarro::bson;
using quarro::options::AnyValue;
using shared::logger::MarshalableError;

// The compact Extended JSON of a document, without HTML escaping (log lines are not HTML).
template <class Doc>
base::Result<std::string> DocumentJSON(const Doc& doc, bool canonical) {
  return bson::MarshalExtJSON(doc, canonical, /*escape_html=*/false);
}

// The detailed text form of a dynamic value, for explanations: texts as themselves, numbers in
// decimal, documents as their canonical Extended JSON, anything else by its type.
std::string DetailText(const AnyValue& v) {
  // The empty value is dealt with first, and the last line catches any type not listed, so there
  // is text for every input.
  if (v.IsEmpty()) return "<nil>";
  if (const auto* s = v.As<std::string>()) return *s;
  if (const auto* b = v.As<bool>()) return *b ? "true" : "false";
  if (const auto* i = v.As<int32_t>()) return std::to_string(*i);
  if (const auto* i = v.As<int64_t>()) return std::to_string(*i);
  if (const auto* i = v.As<int>()) return std::to_string(*i);
  if (const auto* f = v.As<double>()) return fmt::format("{}", *f);
  if (const auto* d = v.As<bson::D>()) return d->String();
  if (const auto* m = v.As<bson::M>()) return m->String();
  return "<" + v.TypeName() + ">";
}

// A document as compact JSON (its relaxed Extended JSON) for the general encoding: the
// documents' own JSON form puts line breaks between keys and values, which would split the line.
eventlog::Value DocumentValue(const base::Result<std::string>& json) {
  // RawMessage puts the JSON into the line as it stands; a plain string would be quoted and
  // escaped.
  if (json) return eventlog::Value(eventlog::RawMessage{*json});
  return eventlog::Value("<document cannot be converted: " + json.error().Message() + ">");
}

// The comment as the general JSON encoding writes it; documents compact.
eventlog::Value CommentValue(const AnyValue& v) {
  if (const auto* s = v.As<std::string>()) return eventlog::Value(*s);
  if (const auto* b = v.As<bool>()) return eventlog::Value(*b);
  if (const auto* i = v.As<int32_t>()) return eventlog::Value(*i);
  if (const auto* i = v.As<int64_t>()) return eventlog::Value(*i);
  if (const auto* i = v.As<int>()) return eventlog::Value(*i);
  if (const auto* f = v.As<double>()) return eventlog::Value(*f);
  if (const auto* d = v.As<bson::D>()) {
    // A nil document is written as null, which keeps it apart from a document that is present but
    // empty.
    if (d->IsNil()) return eventlog::Value(nullptr);
    return DocumentValue(DocumentJSON(*d, /*canonical=*/false));
  }
  if (const auto* m = v.As<bson::M>()) return DocumentValue(DocumentJSON(*m, false));
  return eventlog::Value(DetailText(v));
}

// The token appears under the same key either way: as an object when it holds bytes, or as the
// explanatory text when its type is wrong. The variant has just these two alternatives, so the
// std::get below cannot fail.
void WriteResumeToken(eventlog::Event& e, std::string_view key, const AnyValue& token) {
  auto raw = ExtractBSONRaw(token);
  if (auto* bytes = std::get_if<std::vector<uint8_t>>(&raw)) {
    e.Object(key, ResumeTokenObject(*bytes));
  } else {
    e.Str(key, std::get<std::string>(raw));
  }
}

// Writes one of the two keys, so a reader can tell from the key alone whether the map could be
// converted.
void WriteMap(eventlog::Event& e, std::string_view key, std::string_view error_key,
              const bson::M& m) {
  base::Result<std::string> json = DocumentJSON(m, /*canonical=*/false);
  if (json) {
    e.RawJSON(key, *json);
  } else {
    e.Object(error_key, MarshalableError(json.error()));
  }
}

}  // namespace

void Pipeline::MarshalEventArray(eventlog::Array& a) const {
  // The switch is read once, so all stages of one array follow the same rule.
  const bool user_data = shared::logger::CanLogUserData();
  for (const bson::D& stage : Stages) {
    if (!user_data) {
      // Without permission only the stage's operator name is shown: a stage {"$match": {"a": 1}}
      // gives "$match". An empty stage gives "", because front() must not be called on it.
      a.Str(stage.empty() ? std::string_view() : std::string_view(stage.front().Key));
      continue;
    }
    base::Result<std::string> json = DocumentJSON(stage, /*canonical=*/false);
    if (json) {
      a.RawJSON(*json);
      continue;
    }
    // A stage that cannot be converted becomes an object with its text and the error, so the array
    // still has one element per stage and positions match the pipeline.
    eventlog::Event sub = eventlog::Dict();
    sub.Str("pipelineElement", stage.String());
    sub.Object("errorMarshalingPipelineElementToExtJSON", MarshalableError(json.error()));
    a.Dict(sub);
  }
}

void Collation::MarshalEventObject(eventlog::Event& e) const {
  // The locale is written even when empty. The other settings appear only when they differ from
  // false, zero or the empty string, which keeps the line short.
  e.Str("locale", Locale);
  if (CaseLevel) e.Bool("caseLevel", true);
  if (!CaseFirst.empty()) e.Str("caseFirst", CaseFirst);
  if (Strength != 0) e.Int64("strength", Strength);
  if (NumericOrdering) e.Bool("numericOrdering", true);
  if (!Alternate.empty()) e.Str("alternate", Alternate);
  if (!MaxVariable.empty()) e.Str("maxVariable", MaxVariable);
  if (Normalization) e.Bool("normalization", true);
  if (Backwards) e.Bool("backwards", true);
}

Collation FromCollation(const quarro::options::Collation& c) {
  Collation out;
  out.Locale = c.Locale;
  out.CaseLevel = c.CaseLevel;
  out.CaseFirst = c.CaseFirst;
  out.Strength = c.Strength;
  out.NumericOrdering = c.NumericOrdering;
  out.Alternate = c.Alternate;
  out.MaxVariable = c.MaxVariable;
  out.Normalization = c.Normalization;
  out.Backwards = c.Backwards;
  return out;
}

void ChangeStreamOptions::MarshalEventObject(eventlog::Event& e) const {
  // For the options that are dereferenced here the test is whether a value is set, not what it is:
  // a ShowExpandedEvents set to false is still written as false, and a batch size of 0 as 0.
  if (BatchSize) e.Int32("batchSize", *BatchSize);
  if (Collation) e.Object("collation", *Collation);
  if (!Comment.IsEmpty()) e.Interface("comment", CommentValue(Comment));
  if (FullDocument) e.Str("fullDocument", *FullDocument);
  if (FullDocumentBeforeChange) e.Str("fullDocumentBeforeChange", *FullDocumentBeforeChange);
  if (MaxAwaitTime) e.Str("maxAwaitTime", base::FormatDuration(*MaxAwaitTime));
  if (ShowExpandedEvents) e.Bool("showExpandedEvents", *ShowExpandedEvents);
  if (StartAtOperationTime) {
    // Doubled braces stand for literal ones in the format, so T = 5 and I = 2 give "&{T:5 I:2}".
    e.Str("startAtOperationTime",
          fmt::format("&{{T:{} I:{}}}", StartAtOperationTime->T, StartAtOperationTime->I));
  }
  if (!ResumeAfter.IsEmpty()) WriteResumeToken(e, "resumeAfter", ResumeAfter);
  if (!StartAfter.IsEmpty()) WriteResumeToken(e, "startAfter", StartAfter);
  if (Custom) WriteMap(e, "custom", "errorMarshalingCustomFieldToExtJSON", *Custom);
  if (CustomPipeline) {
    WriteMap(e, kCustomPipelineKey, "errorMarshalingCustomPipelineFieldToExtJSON", *CustomPipeline);
  }
}

ChangeStreamOptions FromOptions(const quarro::options::ChangeStreamOptions& opts) {
  ChangeStreamOptions out;
  out.BatchSize = opts.BatchSize;
  if (opts.Collation) {
    // The collation is copied into an object of its own, so later changes to the caller's options
    // do not reach the logged ones.
    out.Collation = std::make_shared<const Collation>(FromCollation(*opts.Collation));
  }
  out.Comment = opts.Comment;
  out.FullDocument = opts.FullDocument;
  out.FullDocumentBeforeChange = opts.FullDocumentBeforeChange;
  out.MaxAwaitTime = opts.MaxAwaitTime;
  out.ResumeAfter = opts.ResumeAfter;
  out.ShowExpandedEvents = opts.ShowExpandedEvents;
  out.StartAtOperationTime = opts.StartAtOperationTime;
  out.StartAfter = opts.StartAfter;
  out.Custom = opts.Custom;
  out.CustomPipeline = opts.CustomPipeline;
  return out;
}

std::variant<std::vector<uint8_t>, std::string> ExtractBSONRaw(const AnyValue& value) {
  if (const auto* raw = value.As<bson::Raw>()) {
    // The bytes are copied, so the result stays valid after the value is gone.
    return std::vector<uint8_t>(raw->bytes().begin(), raw->bytes().end());
  }
  if (const auto* bytes = value.As<std::vector<uint8_t>>()) return *bytes;
  return fmt::format("wrong type ({}); expected bson.Raw or compatible ({})", value.TypeName(),
                     DetailText(value));
}

void ResumeTokenObject::MarshalEventObject(eventlog::Event& e) const {
  // The document is checked before any lookup, because the bytes come from a value of arbitrary
  // content. Malformed bytes or a missing "_data" element write "tokenDataError" and end the
  // method, so it never appears together with "tokenData".
  const quarro::bsoncore::Document doc(bytes_);
  if (base::Error err = doc.Validate()) {
    e.Object("tokenDataError", MarshalableError(err));
    return;
  }
  base::Result<quarro::bsoncore::Value> data = doc.LookupErr("_data");
  if (!data) {
    e.Object("tokenDataError", MarshalableError(data.error()));
    return;
  }
  // A string is logged as its bare text; a value of another type falls back to its rendered form.
  // Both are truncated to bound the length of the line.
  if (std::optional<std::string> text = data->StringValueOK()) {
    e.Str("tokenData", quarrogo::truncate::TruncateText(std::move(*text)));
  } else {
    e.Str("tokenData", quarrogo::truncate::TruncateText(data->String()));
  }
}

}  // namespace shared::marshalable
