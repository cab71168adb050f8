/*
 * Copies an index specification with its keys intact and its sensitive values masked, and can hand
 * the copy on as a map. RedactIndexSpec and RedactValue call each other once per level of nested
 * documents, and redact_all travels down that recursion: once set, it stays set for everything
 * below. PlainText supplies the text to mask for values that are neither strings nor documents.
 * RedactIndexSpecOption redacts first, so the BSON round trip after it works on the masked copy.
 */
#include "verifier/telemetry/redact_index_spec.h"

#include <string>

#include "base/format.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bson/value.h"
#include "quarro-go/strings/redact.h"

namespace verifier::telemetry {
namespace bson = quarro::bson;

namespace {

std::string PlainText(const bson::Value& v);

// The plain text of a list: its elements' plain texts between brackets, separated by blanks.
template <class List, class Fn>
std::string Bracketed(const List& list, Fn each) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : list) {
    if (!first) out += ' ';
    first = false;
    out += each(item);
  }
  return out + "]";
}

// A value's natural text: numbers in decimal, booleans as true or false, texts as they are,
// arrays and documents element by element.
std::string PlainText(const bson::Value& v) {
  using K = bson::Value::Kind;
  switch (v.kind()) {
    case K::kString:
      return *v.As<std::string>();
    case K::kDouble:
      return base::Sprintf("%v", *v.As<double>());
    case K::kInt32:
      return std::to_string(*v.As<int32_t>());
    case K::kInt64:
      return std::to_string(*v.As<int64_t>());
    case K::kBoolean:
      return *v.As<bool>() ? "true" : "false";
    case K::kA:
      // The lambda recurses into each element: an array of 1 and 2 becomes "[1 2]", which
      // redaction then turns into "[***]".
      return Bracketed(*v.As<bson::A>(), [](const bson::Value& e) { return PlainText(e); });
    case K::kD:
      return Bracketed(*v.As<bson::D>(), [](const bson::E& e) {
        return "{" + e.Key + " " + PlainText(e.Value) + "}";
      });
    case K::kM:
      return "map" + Bracketed(*v.As<bson::M>(),
                               [](const auto& e) { return e.first + ":" + PlainText(e.second); });
    case K::kObjectID:
      return v.As<bson::ObjectID>()->String();
    case K::kDecimal128:
      return v.As<bson::Decimal128>()->String();
    case K::kDateTime:
      return std::to_string(v.As<bson::DateTime>()->Time().UnixMilli());
    case K::kEmpty:
      return "<nil>";
    default:
      // Kinds an index specification does not hold: nothing of them is shown.
      return "";
  }
}

// The order of the tests matters. A document is caught before the redact_all fallback, so it stays
// a document with readable keys; an array under redact_all reaches the fallback and becomes one
// masked text.
bson::Value RedactValue(const std::string& key, const bson::Value& v, bool redact_all) {
  if (const auto* s = v.As<std::string>()) {
    if (redact_all || key == "name") return quarrogo::qstrings::Redact(*s);
    return v;
  }
  if (const auto* d = v.As<bson::D>()) {
    // The flag is or-ed, so a nested key can switch redaction on but never off again.
    return RedactIndexSpec(*d, redact_all || key == "partialFilterExpression");
  }
  if (redact_all) return quarrogo::qstrings::Redact(PlainText(v));
  return v;
}

// Nested documents as maps, in arrays too, as a decoding into maps all the way down gives them.
bson::Value NestedAsMaps(const bson::Value& v) {
  if (const auto* d = v.As<bson::D>()) {
    bson::M m;
    // A document may repeat a key, a map cannot: the last value wins.
    for (const bson::E& e : *d) m.insert_or_assign(e.Key, NestedAsMaps(e.Value));
    return m;
  }
  if (const auto* m = v.As<bson::M>()) {
    bson::M out;
    for (const auto& [k, val] : *m) out.emplace(k, NestedAsMaps(val));
    return out;
  }
  if (const auto* a = v.As<bson::A>()) {
    bson::A out;
    for (const bson::Value& e : *a) out.push_back(NestedAsMaps(e));
    return out;
  }
  return v;
}

}  // namespace

bson::D RedactIndexSpec(const bson::D& spec, bool redact_all) {
  bson::D out;
  out.reserve(spec.size());
  for (const bson::E& e : spec) out.push_back({e.Key, RedactValue(e.Key, e.Value, redact_all)});
  return out;
}

base::Result<std::optional<bson::M>> RedactIndexSpecOption(
    const quarrogo::option::Option<bson::D>& spec) {
  if (spec.IsNone()) return std::optional<bson::M>();
  const bson::D redacted = RedactIndexSpec(spec.MustGet(), false);
  base::Result<std::vector<uint8_t>> bytes = bson::Marshal(redacted);
  bson::M out;
  // Either step may fail; taking both errors through one variable gives them the same message
  // prefix.
  base::Error err = bytes ? bson::Unmarshal(*bytes, out) : bytes.error();
  if (err) {
    return base::Unexpected(base::Errorf("failed to marshal bson into a map[string]any: %w", err));
  }
  // The decoding target is a map at the top level, so the documents below it are converted here,
  // in place.
  for (auto& [k, val] : out) val = NestedAsMaps(val);
  return std::optional<bson::M>(std::move(out));
}

}  // namespace verifier::telemetry
