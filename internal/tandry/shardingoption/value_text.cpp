/*
 * Renders dynamic values, key lists, entries and the whole option as text for the sharding
 * messages. ValueText and MapText call each other to follow nested values; KeyListText, EntryText
 * and RequestRefPlusText each wrap the form before it, so a change to a value's text shows in all
 * of them. TypeText stands apart and gives only the name of a value's type. Nothing is quoted or
 * escaped, so the text is for reading and cannot be parsed back.
 */
#include "internal/tandry/shardingoption/value_text.h"

#include "base/format.h"
#include "base/reflect/describe.h"
#include "quarro-driver/bson/primitive.h"

namespace tandry::shardingoption::internal {
namespace {

namespace bson = quarro::bson;
namespace reflect = base::reflect;
using Kind = bson::Value::Kind;

// Takes the name from the type's description, so a double is reported as "float64" and not by its
// C++ name.
template <class T>
std::string NameOf() {
  return reflect::TypeOf<T>()->name;
}

// A value with no text form of its own here: its canonical Extended JSON, as a document's text
// shows it.
std::string ExtJSONText(const bson::Value& v) {
  // The value is wrapped in a one-field document to get its text, then the wrapper is cut off:
  // {"v": is 5 characters and the closing brace 1. For {"v":{"$minKey":1}}, 19 characters long,
  // substr(5, 13) leaves {"$minKey":1}.
  std::string doc = bson::M{{"v", v}}.String();
  // {"v":<value>}
  if (doc.size() >= 6) return doc.substr(5, doc.size() - 6);
  return doc;
}

}  // namespace

// Recurses into documents, maps and arrays, so its depth follows the nesting of the value. A
// string is printed bare, which makes the text "1" and the number 1 look the same.
std::string ValueText(const bson::Value& v) {
  switch (v.kind()) {
    case Kind::kEmpty:
    case Kind::kNull:
      return "<nil>";
    case Kind::kDouble:
      return base::Sprintf("%v", *v.As<double>());
    case Kind::kString:
      return *v.As<std::string>();
    case Kind::kBoolean:
      return *v.As<bool>() ? "true" : "false";
    case Kind::kInt32:
      return base::Sprintf("%d", *v.As<int32_t>());
    case Kind::kInt64:
      return base::Sprintf("%d", *v.As<int64_t>());
    case Kind::kM:
      return MapText(*v.As<bson::M>());
    // Fields keep their document order, each as a pair in braces: {"x":1,"y":2} becomes [{x 1} {y
    // 2}].
    case Kind::kD: {
      std::string out = "[";
      bool first = true;
      for (const bson::E& e : *v.As<bson::D>()) {
        if (!first) out += ' ';
        first = false;
        out += "{" + e.Key + " " + ValueText(e.Value) + "}";
      }
      return out + "]";
    }
    case Kind::kA: {
      std::string out = "[";
      bool first = true;
      for (const bson::Value& e : *v.As<bson::A>()) {
        if (!first) out += ' ';
        first = false;
        out += ValueText(e);
      }
      return out + "]";
    }
    default:
      return ExtJSONText(v);
  }
}

// An empty map gives "map[]"; {"b":1,"a":1} gives "map[a:1 b:1]", whatever order the fields were
// typed in.
std::string MapText(const bson::M& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {  // std::map: ascending key order
    if (!first) out += ' ';
    first = false;
    out += k + ":" + ValueText(v);
  }
  return out + "]";
}

std::string KeyListText(const std::vector<bson::M>& key) {
  std::string out = "[";
  for (size_t i = 0; i < key.size(); ++i) {
    if (i > 0) out += ' ';
    out += MapText(key[i]);
  }
  return out + "]";
}

std::string EntryText(const webserver::api::ShardingEntry& e, bool plus) {
  if (!plus) {
    return "{" + e.Database + " " + e.Collection + " {" + KeyListText(e.ShardCollection.Key) + "}}";
  }
  return "{Database:" + e.Database + " Collection:" + e.Collection +
         " ShardCollection:{Key:" + KeyListText(e.ShardCollection.Key) + "}}";
}

// An absent entry list prints as [], the same as an empty one.
std::string RequestRefPlusText(const webserver::api::ShardingRequest& r) {
  std::string entries = "[";
  if (r.ShardingEntries) {
    for (size_t i = 0; i < r.ShardingEntries->size(); ++i) {
      if (i > 0) entries += ' ';
      entries += EntryText((*r.ShardingEntries)[i], /*plus=*/true);
    }
  }
  entries += "]";
  return base::Sprintf(
      "&{ShardingEntries:%s IgnoreUnusedShardingEntries:%t CreateSupportingIndexes:%t}", entries,
      r.IgnoreUnusedShardingEntries, r.CreateSupportingIndexes);
}

// The switch has no default and names the kinds one by one; a kind it does not name would fall
// through to "<nil>" at the end.
std::string TypeText(const bson::Value& v) {
  switch (v.kind()) {
    case Kind::kEmpty:
    case Kind::kNull:
      return "<nil>";  // a null decodes to no value at all
    case Kind::kDouble:
      return NameOf<double>();
    case Kind::kString:
      return NameOf<std::string>();
    case Kind::kD:
      return NameOf<bson::D>();
    case Kind::kM:
      return NameOf<bson::M>();
    case Kind::kA:
      return NameOf<bson::A>();
    case Kind::kBinary:
      return NameOf<bson::Binary>();
    case Kind::kUndefined:
      return NameOf<bson::Undefined>();
    case Kind::kObjectID:
      return NameOf<bson::ObjectID>();
    case Kind::kBoolean:
      return NameOf<bool>();
    case Kind::kDateTime:
      return NameOf<bson::DateTime>();
    case Kind::kRegex:
      return NameOf<bson::Regex>();
    case Kind::kDBPointer:
      return NameOf<bson::DBPointer>();
    case Kind::kJavaScript:
      return NameOf<bson::JavaScript>();
    case Kind::kSymbol:
      return NameOf<bson::Symbol>();
    case Kind::kCodeWithScope:
      return NameOf<bson::CodeWithScope>();
    case Kind::kInt32:
      return NameOf<int32_t>();
    case Kind::kTimestamp:
      return NameOf<bson::Timestamp>();
    case Kind::kInt64:
      return NameOf<int64_t>();
    case Kind::kDecimal128:
      return NameOf<bson::Decimal128>();
    case Kind::kMinKey:
      return NameOf<bson::MinKey>();
    case Kind::kMaxKey:
      return NameOf<bson::MaxKey>();
    case Kind::kAny: {
      // A kAny value reports the type it holds; with no holder or no type in it, it counts as
      // nothing.
      const reflect::Any* any = v.As<reflect::Any>();
      return any != nullptr && any->type() != nullptr ? any->type()->name : "<nil>";
    }
  }
  return "<nil>";
}

}  // namespace tandry::shardingoption::internal
