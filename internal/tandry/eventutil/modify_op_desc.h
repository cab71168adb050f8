// The operation description of a modify event (a collMod on the source), decoded with every key
// it does not know kept aside, and the pieces of destination collMod commands made from it. A
// description holds values only; call from any thread.
//
//   auto [desc, err] = GetModifyOpDesc(event);   // unknown keys fail, "collation" is ignored
//   if (desc.HasCollectionModification()) run(desc.GetCollectionCollModParts());

#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/reflect/type.h"
#include "internal/tandry/cea/types/parsed_event.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/raw.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::eventutil {

// The `index` part of a modify event. Its other keys (hidden, unique, prepareUnique) are not
// decoded: what changed is read later from the source index itself.
struct IndexMod {
  std::string Name;                          // "name"
  quarro::bson::D Key;                       // "key"
  std::optional<double> ExpireAfterSeconds;  // "expireAfterSeconds"

  // "{Name:a_1 Key:[{a 1}] ExpireAfterSeconds:3600}" (<nil> when absent).
  std::string String() const;
};
TANDRY_DESCRIBED(IndexMod);

// Every field is optional and left out of encodings when absent; encodings follow this order,
// then the entries of Unknown.
struct ModifyOpDesc {
  std::optional<int64_t> CappedSize;                     // "cappedSize"
  std::optional<int64_t> CappedMax;                      // "cappedMax"
  std::optional<IndexMod> Index;                         // "index"
  std::optional<quarro::bson::Raw> Validator;            // "validator"
  std::optional<std::string> ValidationLevel;            // "validationLevel"
  std::optional<std::string> ValidationAction;           // "validationAction"
  std::optional<bool> PrepareConstraintValidationLevel;  // "prepareConstraintValidationLevel"
  std::optional<quarro::bson::Raw> ChangeStreamPreAndPostImages;  // "changeStreamPreAndPostImages"
  std::optional<std::string> ViewOn;                              // "viewOn"
  std::optional<std::vector<quarro::bson::Raw>> Pipeline;         // "pipeline"
  quarro::bson::M Unknown;                                        // every other key (inline)

  // cappedSize or cappedMax present.
  bool HasCapped() const { return CappedSize.has_value() || CappedMax.has_value(); }
  bool HasViewModification() const { return ViewOn.has_value(); }
  // {viewOn, pipeline} (pipeline only when present); nothing without viewOn.
  quarro::bson::D GetViewCollModParts() const;
  // The collection copy below holds at least one field.
  bool HasCollectionModification() const;
  // The command elements of the collection copy.
  quarro::bson::D GetCollectionCollModParts() const;
  // A copy holding only validator, validationLevelToReplicate, validationAction and
  // changeStreamPreAndPostImages.
  ModifyOpDesc cloneForCollectionCollMod() const;
  // The validation level, absent when it is "constraint" (which is only enforced at commit).
  std::optional<std::string> validationLevelToReplicate() const;
  // The present fields as command elements, in the order above. The description is encoded and
  // read back; a failure is a programming error and ends the process.
  quarro::bson::D toCmdParts() const;
};

// toCmdParts with the failure returned instead: the raw parts (validator, pipeline, pre- and
// post-image settings) are kept as their bytes, unchecked below their top level, so a description
// decoded from malformed nested bytes cannot be encoded. GetModifyOpDesc refuses such a
// description; call this before toCmdParts on one decoded another way.
[[nodiscard]] base::Result<quarro::bson::D> TryCmdParts(const ModifyOpDesc& desc);
TANDRY_DESCRIBED(ModifyOpDesc);

// A modify event with description keys the sync does not know: "unexpected field (foo) found in
// `modify` event (<event record>)", "fields" and the keys joined by ", " for more than one.
class UnknownModifyParamKeysError final : public base::ErrorImpl {
 public:
  UnknownModifyParamKeysError(std::set<std::string> keys, cea::types::ParsedEvent event)
      : Keys(std::move(keys)), Event(std::move(event)) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "eventutil.UnknownModifyParamKeysError"; }

  std::set<std::string> Keys;
  cea::types::ParsedEvent Event;
};

// The event's description. A decoding failure gives "failed to unmarshal operation description
// for `modify` event (<event record>)" around it; keys outside the table and
// cea::types::fieldsToIgnore give an UnknownModifyParamKeysError labelled nonTransientError and
// unsupportedOperationOnSourceError. The description is empty on error.
[[nodiscard]] std::pair<ModifyOpDesc, shared::labelederror::LabeledError> GetModifyOpDesc(
    const cea::types::ParsedEvent& event);

}  // namespace tandry::eventutil
