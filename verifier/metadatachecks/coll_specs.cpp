/*
 * Compares the options documents of one namespace on both sides. compareCollSpecs decodes each
 * document into its own sorted map, normalises the validation settings in those maps, then walks
 * the source map for missing and differing options and the destination map for extras. The
 * normalisation has to run before the walks because it adds, changes and removes entries. A
 * decoding, alignment or conversion error ends the comparison without returning the records found
 * so far.
 */
#include "verifier/metadatachecks/coll_specs.h"

#include <cstring>
#include <vector>

#include "base/format.h"
#include "verifier/metadatachecks/checker.h"

namespace verifier::metadatachecks {
namespace {

namespace bson = quarro::bson;
namespace bsoncore = quarro::bsoncore;

constexpr std::string_view kValidationLevel = "validationLevel";
constexpr std::string_view kValidationAction = "validationAction";
constexpr std::string_view kPrepareConstraint = "prepareConstraintValidationLevel";

// A BSON string is a 32-bit length that counts the closing zero byte, the text, then that zero,
// which the zero-filled vector already holds. "error" takes 10 bytes: the length 6, five letters
// and the zero.
bson::RawValue StringValue(std::string_view text) {
  std::vector<uint8_t> bytes(4 + text.size() + 1);
  const int32_t n = static_cast<int32_t>(text.size() + 1);
  std::memcpy(bytes.data(), &n, 4);  // little-endian hosts only, as the BSON layer
  std::memcpy(bytes.data() + 4, text.data(), text.size());
  return bson::RawValue(bsoncore::TypeString, bson::SharedBytes(std::move(bytes)));
}

bson::RawValue Int64Value(int64_t i) {
  std::vector<uint8_t> bytes(8);
  std::memcpy(bytes.data(), &i, 8);
  return bson::RawValue(bsoncore::TypeInt64, bson::SharedBytes(std::move(bytes)));
}

// The option's value when it is a text equal to want.
bool HasText(const optionsMap& opts, std::string_view key, std::string_view want) {
  auto it = opts.find(std::string(key));
  if (it == opts.end() || it->second.Type() != bsoncore::TypeString) return false;
  std::optional<std::string> text = it->second.StringValueOK();
  return text && *text == want;
}

}  // namespace

// alignConstraintValidationLevel wraps this with %w, so callers can still find it with base::Is
// behind the collection's name.
const base::Error errDstHasConstraintValidationLevel = base::NewSentinel(
    "destination collections should not have the `constraint` validationLevel yet, they should "
    "have `prepareConstraintValidationLevel: true`; this may indicate that the destination "
    "cluster received writes during the migration, which are unsupported");

base::Result<optionsMap> decodeOptions(const bson::SharedBytes& options) {
  optionsMap out;
  // An empty buffer is not a valid BSON document, so it has to be taken as "no options" before
  // Validate sees it.
  if (options.empty()) return out;
  bson::Raw doc(options);
  if (base::Error err = doc.Validate()) return base::Unexpected(err);
  auto elements = doc.Elements();
  if (!elements) return base::Unexpected(elements.error());
  for (const bson::RawElement& el : *elements) {
    auto key = el.KeyErr();
    if (!key) return base::Unexpected(key.error());
    auto value = el.ValueErr();
    if (!value) return base::Unexpected(value.error());
    out.insert_or_assign(std::move(*key), std::move(*value));
  }
  return out;
}

// The size test comes before the byte is read, so a boolean without a value byte gives false
// instead of a read past the end.
bool isTrue(const bson::RawValue& value) {
  return value.Type() == bsoncore::TypeBoolean && value.size() == 1 && value.Value()[0] == 1;
}

// Makes the implied action explicit, so that a destination holding "error" is not reported as
// having an extra option. The reverse also follows: a destination without an action is then
// reported as missing it.
void maybeSetDefaultValidationAction(optionsMap& opts) {
  if (HasText(opts, kValidationLevel, "constraint") &&
      !opts.contains(std::string(kValidationAction))) {
    opts.emplace(std::string(kValidationAction), StringValue("error"));
  }
}

base::Error alignConstraintValidationLevel(const shared::ns::Namespace& ns, const optionsMap& src,
                                           optionsMap& dst) {
  if (!HasText(src, kValidationLevel, "constraint")) return nullptr;
  if (HasText(dst, kValidationLevel, "constraint")) {
    return base::Errorf("collection %#q: %w", ns.String(), errDstHasConstraintValidationLevel);
  }
  // A missing level counts like "strict" here. Another level, such as "moderate", stays as it is
  // and shows up later as a difference.
  if (dst.contains(std::string(kValidationLevel)) && !HasText(dst, kValidationLevel, "strict")) {
    return nullptr;
  }
  auto prepare = dst.find(std::string(kPrepareConstraint));
  if (prepare == dst.end() || !isTrue(prepare->second)) return nullptr;
  dst.insert_or_assign(std::string(kValidationLevel), StringValue("constraint"));
  // insert_or_assign on a std::map leaves iterators valid, so `prepare` can still be erased. When
  // the source has the flag too, it stays and the two values are compared.
  if (!src.contains(std::string(kPrepareConstraint))) dst.erase(prepare);
  return nullptr;
}

base::Error normalizeValidationOptions(const shared::ns::Namespace& ns, optionsMap& src,
                                       optionsMap& dst) {
  maybeSetDefaultValidationAction(src);
  return alignConstraintValidationLevel(ns, src, dst);
}

base::Result<bson::RawValue> convertCappedSpecToInt64(std::string_view name,
                                                      const bson::RawValue& value) {
  if (name != "size" && name != "max") return value;
  // Widening lets a 32-bit 1024 equal a 64-bit 1024, which would otherwise differ in type.
  if (value.Type() == bsoncore::TypeInt32) {
    if (auto i = value.Int32OK()) return Int64Value(*i);
  } else if (value.Type() == bsoncore::TypeInt64) {
    if (value.Int64OK()) return value;
  }
  return base::Unexpected(base::New(base::Sprintf("got an unexpected %s type; value is a %s", name,
                                                  std::string(bsoncore::String(value.Type())))));
}

sharedFields Checker::newSharedFields(const shared::ns::Namespace& ns, const collectionInfo* src,
                                      const collectionInfo* dst) const {
  sharedFields f;
  f.srcVersion = srcWatcher_.Version();
  f.ns = ns;
  if (src) f.srcUUID = src->uuid();
  if (dst) f.dstUUID = dst->uuid();
  return f;
}

base::Result<std::vector<collMismatch>> Checker::compareCollSpecs(const shared::ns::Namespace& ns,
                                                                  const collectionInfo& src,
                                                                  const collectionInfo& dst) const {
  // Private maps: the normalisation below changes them, never the catalog entries.
  auto src_opts = decodeOptions(bson::SharedBytes(src.spec().Options));
  if (!src_opts) {
    return base::Unexpected(base::Wrap(
        src_opts.error(),
        base::Sprintf("failed to decode collection specification for source collection: %#q",
                      ns.String())));
  }
  auto dst_opts = decodeOptions(bson::SharedBytes(dst.spec().Options));
  if (!dst_opts) {
    return base::Unexpected(base::Wrap(
        dst_opts.error(),
        base::Sprintf("failed to decode collection specification for destination collection: %#q",
                      ns.String())));
  }
  if (base::Error err = normalizeValidationOptions(ns, *src_opts, *dst_opts)) {
    return base::Unexpected(err);
  }

  const sharedFields fields = newSharedFields(ns, &src, &dst);
  std::vector<collMismatch> out;
  for (const auto& [name, src_val] : *src_opts) {
    // Skipped on the source only; a destination "autoIndexId" that the source lacks is still
    // reported as an extra by the second loop.
    if (name == "autoIndexId") continue;
    auto it = dst_opts->find(name);
    // Tested before the conversion, so a source "size" of 1.5 with no counterpart becomes a
    // record, not a type error.
    if (it == dst_opts->end()) {
      out.emplace_back(fields, missingSpecOnDst, name, src_val);
      continue;
    }
    auto src_conv = convertCappedSpecToInt64(name, src_val);
    if (!src_conv) return base::Unexpected(src_conv.error());
    auto dst_conv = convertCappedSpecToInt64(name, it->second);
    if (!dst_conv) return base::Unexpected(dst_conv.error());
    // The record carries the converted values: a 32-bit "max" of 5 against a 64-bit 6 is reported
    // as two 64-bit numbers.
    if (!src_conv->Equal(*dst_conv)) {
      out.emplace_back(fields, differentSpecOnDst, name, *src_conv, *dst_conv);
    }
  }
  // Extras are recorded with their raw value, so an extra "size" of a type that is not an integer
  // does not fail the comparison.
  for (const auto& [name, dst_val] : *dst_opts) {
    if (!src_opts->contains(name))
      out.emplace_back(fields, extraSpecOnDst, name, std::nullopt, dst_val);
  }
  return out;
}

}  // namespace verifier::metadatachecks
