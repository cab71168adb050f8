// The pieces of the collection option comparison (Checker::compareCollSpecs): the options map of
// one side and the normalisation of the validation settings that the sync leaves on the
// destination before commit. Not part of this package's interface; pure functions over the
// caller's maps.

#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quarro-driver/bson/raw.h"
#include "shared/namespace/namespace.h"

namespace verifier::metadatachecks {

// Option name to value, decoded from a collection's options document.
using optionsMap = std::map<std::string, quarro::bson::RawValue>;

// The elements of the options document (no bytes: no options); a later duplicate replaces an
// earlier one. Fails on a document whose lengths do not hold.
[[nodiscard]] base::Result<optionsMap> decodeOptions(const quarro::bson::SharedBytes& options);

// maybeSetDefaultValidationAction on the source, then alignConstraintValidationLevel.
[[nodiscard]] base::Error normalizeValidationOptions(const shared::ns::Namespace& ns,
                                                     optionsMap& src, optionsMap& dst);

// "validationLevel" the text "constraint" without a "validationAction": the action becomes the
// text "error".
void maybeSetDefaultValidationAction(optionsMap& opts);

// With the source at level "constraint": a destination at "constraint" too is
// errDstHasConstraintValidationLevel; a destination at another level than "strict" is left alone;
// otherwise a destination whose "prepareConstraintValidationLevel" is true gets level
// "constraint", and loses the flag when the source has none.
[[nodiscard]] base::Error alignConstraintValidationLevel(const shared::ns::Namespace& ns,
                                                         const optionsMap& src, optionsMap& dst);

// A BSON boolean whose byte is 1.
bool isTrue(const quarro::bson::RawValue& value);

// For "size" and "max": a 32-bit integer as a 64-bit one, a 64-bit one unchanged, any other type
// an error. Any other option's value unchanged.
[[nodiscard]] base::Result<quarro::bson::RawValue> convertCappedSpecToInt64(
    std::string_view name, const quarro::bson::RawValue& value);

}  // namespace verifier::metadatachecks
