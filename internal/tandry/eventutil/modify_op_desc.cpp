/*
 * Decodes the operation description of a modify event into a ModifyOpDesc and turns parts of it
 * back into ordered BSON command fields. GetModifyOpDesc comes first: it reports malformed
 * descriptions and unexpected keys as labeled errors. The accessors then copy the view fields or
 * the collection fields into a fresh ModifyOpDesc and marshal that copy through toCmdParts, so
 * fields outside the chosen group never reach the result. The conversion itself lives in CmdParts,
 * which serves both a variant that returns its error and one that panics.
 */
#include "internal/tandry/eventutil/modify_op_desc.h"

#include "base/format.h"
#include "base/panic.h"
#include "base/reflect/describe.h"
#include "internal/tandry/eventutil/ddl_op_desc.h"
#include "quarro-driver/bson/marshal.h"
#include "shared/labelederror/label.h"

namespace tandry::eventutil {

// The tags set the BSON keys for decoding and encoding alike. With omitempty an unset field leaves
// no key behind, and the inline Unknown gathers keys that no other field claims, which
// GetModifyOpDesc checks.
TANDRY_DEFINE_RECORD(IndexMod, "eventutil.IndexMod", TANDRY_FIELD(Name, "bson:\"name,omitempty\""),
                     TANDRY_FIELD(Key, "bson:\"key,omitempty\""),
                     TANDRY_FIELD(ExpireAfterSeconds, "bson:\"expireAfterSeconds,omitempty\""))
TANDRY_DEFINE_RECORD(ModifyOpDesc, "eventutil.ModifyOpDesc",
                     TANDRY_FIELD(CappedSize, "bson:\"cappedSize,omitempty\""),
                     TANDRY_FIELD(CappedMax, "bson:\"cappedMax,omitempty\""),
                     TANDRY_FIELD(Index, "bson:\"index,omitempty\""),
                     TANDRY_FIELD(Validator, "bson:\"validator,omitempty\""),
                     TANDRY_FIELD(ValidationLevel, "bson:\"validationLevel,omitempty\""),
                     TANDRY_FIELD(ValidationAction, "bson:\"validationAction,omitempty\""),
                     TANDRY_FIELD(PrepareConstraintValidationLevel,
                                  "bson:\"prepareConstraintValidationLevel,omitempty\""),
                     TANDRY_FIELD(ChangeStreamPreAndPostImages,
                                  "bson:\"changeStreamPreAndPostImages,omitempty\""),
                     TANDRY_FIELD(ViewOn, "bson:\"viewOn,omitempty\""),
                     TANDRY_FIELD(Pipeline, "bson:\"pipeline,omitempty\""),
                     TANDRY_FIELD(Unknown, "bson:\",inline\""))

namespace bson = quarro::bson;
namespace le = shared::labelederror;

namespace {

constexpr std::string_view kConstraintLevel = "constraint";

template <class T>
std::string OptText(const std::optional<T>& v) {
  if (!v) return "<nil>";
  if constexpr (std::is_same_v<T, bson::Raw>) {
    return v->String();
  } else if constexpr (std::is_same_v<T, std::vector<bson::Raw>>) {
    // Elements are separated by single spaces: two documents a and b give "[a b]", and an empty
    // vector gives "[]", distinct from the "<nil>" of an unset one.
    std::string out = "[";
    for (size_t i = 0; i < v->size(); ++i) out += (i > 0 ? " " : "") + (*v)[i].String();
    return out + "]";
  } else if constexpr (std::is_same_v<T, IndexMod>) {
    return v->String();
  } else {
    return base::Sprintf("%v", *v);
  }
}

// The description field by field, for the abort message of toCmdParts.
std::string toCmdPartsText(const ModifyOpDesc& d) {
  return base::Sprintf(
      "{CappedSize:%s CappedMax:%s Index:%s Validator:%s ValidationLevel:%s ValidationAction:%s "
      "PrepareConstraintValidationLevel:%s ChangeStreamPreAndPostImages:%s ViewOn:%s Pipeline:%s "
      "Unknown:%s}",
      OptText(d.CappedSize), OptText(d.CappedMax), OptText(d.Index), OptText(d.Validator),
      OptText(d.ValidationLevel), OptText(d.ValidationAction),
      OptText(d.PrepareConstraintValidationLevel), OptText(d.ChangeStreamPreAndPostImages),
      OptText(d.ViewOn), OptText(d.Pipeline), d.Unknown.String());
}

}  // namespace

std::string IndexMod::String() const {
  return base::Sprintf("{Name:%s Key:%s ExpireAfterSeconds:%s}", Name, DocText(Key),
                       ExpireAfterSeconds ? base::Sprintf("%v", *ExpireAfterSeconds) : "<nil>");
}

bson::D ModifyOpDesc::GetViewCollModParts() const {
  // A Pipeline without ViewOn yields an empty document too, since ViewOn alone decides.
  if (!ViewOn) return bson::D{};
  ModifyOpDesc view;
  view.ViewOn = ViewOn;
  view.Pipeline = Pipeline;
  return view.toCmdParts();
}

std::optional<std::string> ModifyOpDesc::validationLevelToReplicate() const {
  // The "constraint" level becomes an unset field, so it is left out of the command; other levels
  // pass unchanged.
  if (ValidationLevel && *ValidationLevel == kConstraintLevel) return std::nullopt;
  return ValidationLevel;
}

// An explicit list of what is carried over: Index, the capped sizes,
// PrepareConstraintValidationLevel, the view fields and Unknown stay unset. A field added here
// must also be tested in HasCollectionModification.
ModifyOpDesc ModifyOpDesc::cloneForCollectionCollMod() const {
  ModifyOpDesc out;
  out.Validator = Validator;
  out.ValidationLevel = validationLevelToReplicate();
  out.ValidationAction = ValidationAction;
  out.ChangeStreamPreAndPostImages = ChangeStreamPreAndPostImages;
  return out;
}

// Tests the filtered copy, not this object: a description holding only validationLevel
// "constraint", or only an index change, gives false.
bool ModifyOpDesc::HasCollectionModification() const {
  const ModifyOpDesc c = cloneForCollectionCollMod();
  return c.Validator || c.ValidationLevel || c.ValidationAction || c.ChangeStreamPreAndPostImages;
}

bson::D ModifyOpDesc::GetCollectionCollModParts() const {
  return cloneForCollectionCollMod().toCmdParts();
}

namespace {

// The two steps of toCmdParts; the message of the one that failed.
base::Result<bson::D> CmdParts(const ModifyOpDesc& desc, std::string* message) {
  // Going through bytes lets the record's tags choose the keys and drop unset fields, so no second
  // list of names is needed here.
  base::Result<std::vector<uint8_t>> bytes = bson::Marshal(desc);
  if (!bytes) {
    *message = base::Sprintf("failed to marshal %+v: %v", toCmdPartsText(desc), bytes.error());
    return base::Unexpected(bytes.error());
  }
  bson::D out;
  if (base::Error err = bson::Unmarshal(*bytes, out)) {
    *message = base::Sprintf("failed to marshal to %T: %v", "bson.D", err);
    return base::Unexpected(err);
  }
  return out;
}

}  // namespace

base::Result<bson::D> TryCmdParts(const ModifyOpDesc& desc) {
  std::string message;
  return CmdParts(desc, &message);
}

// Panics if the conversion fails. GetModifyOpDesc tries the same conversion on the whole
// description beforehand, so a bad event surfaces there as an error.
bson::D ModifyOpDesc::toCmdParts() const {
  std::string message;
  base::Result<bson::D> out = CmdParts(*this, &message);
  if (!out) base::Panic(message);
  return *std::move(out);
}

std::string UnknownModifyParamKeysError::Message() const {
  std::string keys;
  for (const std::string& k : Keys) {
    if (!keys.empty()) keys += ", ";
    keys += k;
  }
  return base::Sprintf("unexpected %s (%s) found in %#q event (%s)",
                       Keys.size() == 1 ? "field" : "fields", keys, Event.OpType,
                       EventRecordText(Event));
}

std::pair<ModifyOpDesc, le::LabeledError> GetModifyOpDesc(const cea::types::ParsedEvent& event) {
  ModifyOpDesc desc;
  base::Error err;
  // An empty description skips decoding and yields a default ModifyOpDesc without an error.
  if (!event.OpDesc.empty()) {
    err = event.OpDesc.Validate();
    if (!err) err = bson::Unmarshal(event.OpDesc.bytes(), desc);
    if (!err) {
      // Only the error matters here; the converted document is discarded.
      base::Result<bson::D> parts = TryCmdParts(desc);
      if (!parts) err = parts.error();
    }
  }
  if (err) {
    return {ModifyOpDesc{}, le::NewFromErrorWithMsgf(
                                err, "failed to unmarshal operation description for %#q event (%s)",
                                event.OpType, EventRecordText(event))};
  }
  // The set puts the keys in sorted order and merges repeats. Ignorable keys are skipped here but
  // remain in the returned description's Unknown.
  std::set<std::string> unknown;
  for (const auto& [key, value] : desc.Unknown) {
    if (!cea::types::fieldsToIgnore.contains(key)) unknown.insert(key);
  }
  if (unknown.empty()) return {std::move(desc), nullptr};
  return {ModifyOpDesc{},
          le::NewFromErrorWithLabels(
              base::MakeError<UnknownModifyParamKeysError>(std::move(unknown), event),
              {le::kNonTransientError, le::kUnsupportedOperationOnSourceError})};
}

}  // namespace tandry::eventutil
