/*
 * Descends through a document along a path of keys and indexes, and turns failures into typed
 * errors. Walk does the descent for the DLookup template, CastError describes a value of the wrong
 * type, and DContains reads those error types back to answer yes or no. ValueTypeName and
 * ValueString supply the wording of the messages. Raw documents go through RawFind instead, which
 * returns the value undecoded.
 */
#include "quarro-go/bsonext/lookup.h"

#include "base/format.h"
#include "base/reflect/any.h"
#include "quarro-driver/bson/extjson.h"
#include "quarro-driver/bsoncore/errors.h"

namespace quarrogo::bsonext {
namespace bson = quarro::bson;

namespace {

// Keys are printed without quotes, so the key "0" and the index 0 look the same in a message.
std::string StepString(const PathStep& step) {
  if (const auto* key = std::get_if<std::string>(&step)) return *key;
  return std::to_string(std::get<int64_t>(step));
}

// n must not exceed path.size(). Walk passes i + 1, so the step that failed is the last one in the
// error's path.
Path Prefix(std::span<const PathStep> path, size_t n) {
  return Path(path.begin(), path.begin() + n);
}

}  // namespace

std::string PathString(std::span<const PathStep> path) {
  std::string out = "[";
  for (size_t i = 0; i < path.size(); ++i) {
    if (i != 0) out += ", ";
    out += StepString(path[i]);
  }
  out += ']';
  return out;
}

std::string KeyPathNotFoundError::Message() const {
  return "the requested key path does not exist in the given document - path = " +
         PathString(path_);
}

std::string CannotTypeCastError::Message() const {
  // Joined by single spaces, unlike PathString: the steps a and 0 give [a 0] here and [a, 0]
  // there.
  std::string path = "[";
  for (size_t i = 0; i < path_.size(); ++i) {
    if (i != 0) path += ' ';
    path += StepString(path_[i]);
  }
  path += ']';
  return base::Sprintf(
      "the value for the requested path cannot be cast from a %#q to %#q - path = %s, value = %s",
      actual_type_, wanted_type_, path, value_);
}

std::string ValueTypeName(const bson::Value& value) {
  using K = bson::Value::Kind;
  switch (value.kind()) {
    case K::kEmpty:
      return "<nil>";
    case K::kDouble:
      return "float64";
    case K::kString:
      return "string";
    case K::kD:
      return "bson.D";
    case K::kM:
      return "bson.M";
    case K::kA:
      return "bson.A";
    case K::kBinary:
      return "bson.Binary";
    case K::kUndefined:
      return "bson.Undefined";
    case K::kObjectID:
      return "bson.ObjectID";
    case K::kBoolean:
      return "bool";
    case K::kDateTime:
      return "bson.DateTime";
    case K::kNull:
      // DContains compares against this exact text to recognise a null, so the two must change
      // together.
      return "null";
    case K::kRegex:
      return "bson.Regex";
    case K::kDBPointer:
      return "bson.DBPointer";
    case K::kJavaScript:
      return "bson.JavaScript";
    case K::kSymbol:
      return "bson.Symbol";
    case K::kCodeWithScope:
      return "bson.CodeWithScope";
    case K::kInt32:
      return "int32";
    case K::kTimestamp:
      return "bson.Timestamp";
    case K::kInt64:
      return "int64";
    case K::kDecimal128:
      return "bson.Decimal128";
    case K::kMinKey:
      return "bson.MinKey";
    case K::kMaxKey:
      return "bson.MaxKey";
    case K::kAny: {
      const base::reflect::Any* any = value.As<base::reflect::Any>();
      // Both pointers are checked before the name is read through them.
      if (any == nullptr || any->type() == nullptr) return "<nil>";
      return any->type()->name;
    }
  }
  return "<unknown>";
}

std::string ValueString(const bson::Value& value) {
  if (value.IsEmpty()) return "<nil>";
  // The writer takes documents only: write {"v": value} and keep the value's part.
  auto text = bson::MarshalExtJSON(bson::D{{"v", value}}, false, false);
  // The wrapper takes six characters, five for {"v": and one for the closing brace. An int32 1
  // gives {"v":1}, seven characters, so substr(5, 1) keeps the 1. A value that cannot be written
  // shows its type name in angle brackets instead.
  if (!text || text->size() < 6) return "<" + ValueTypeName(value) + ">";
  return text->substr(5, text->size() - 6);
}

namespace internal_lookup {

base::Result<Found> Walk(const bson::D& doc, std::span<const PathStep> path) {
  // Exactly one of the two pointers is set: doc until the first step is taken, value from then on.
  // Both point into the caller's document, which must outlive the result and stay unchanged.
  Found at{&doc, nullptr};
  for (size_t i = 0; i < path.size(); ++i) {
    const PathStep& step = path[i];
    const bson::D* d = at.value == nullptr ? at.doc : at.value->As<bson::D>();
    if (d != nullptr) {
      const std::string* key = std::get_if<std::string>(&step);
      const bson::Value* next = nullptr;
      // An integer step into a document leaves next null, so it is reported as a path not found
      // rather than as a wrong step type.
      if (key != nullptr) {
        for (const bson::E& e : *d) {
          if (e.Key == *key) {
            next = &e.Value;
            break;
          }
        }
      }
      if (next == nullptr) {
        return base::Unexpected(base::MakeError<KeyPathNotFoundError>(Prefix(path, i + 1)));
      }
      at = Found{nullptr, next};
      continue;
    }
    // at.value is not null here, because without a value d is the root document and the branch
    // above has handled it.
    if (const bson::A* a = at.value->As<bson::A>()) {
      const int64_t* index = std::get_if<int64_t>(&step);
      if (index == nullptr) {
        return base::Unexpected(
            base::Errorf("Can't cast key (%q) to int", std::get<std::string>(step)));
      }
      // In an array of three, 0 to 2 pass, while 3 and -1 are both reported as not found.
      if (*index < 0 || static_cast<uint64_t>(*index) >= a->size()) {
        return base::Unexpected(base::MakeError<KeyPathNotFoundError>(Prefix(path, i + 1)));
      }
      at = Found{nullptr, &(*a)[static_cast<size_t>(*index)]};
      continue;
    }
    return base::Unexpected(base::Errorf("Can't look up in %s", ValueTypeName(*at.value)));
  }
  return at;
}

base::Error CastError(const Found& found, std::string wanted, std::span<const PathStep> path) {
  // An empty path ends at the document itself, which is no Value yet, so it is wrapped in a local
  // one that v can refer to until the error is built.
  const bson::Value doc_value = found.value == nullptr ? bson::Value(*found.doc) : bson::Value();
  const bson::Value& v = found.value == nullptr ? doc_value : *found.value;
  return base::MakeError<CannotTypeCastError>(ValueTypeName(v), std::move(wanted),
                                              Path(path.begin(), path.end()), ValueString(v));
}

// found must not be null, as it is written on every way out. A missing element is no error: it
// gives an empty RawValue with *found false, so check *found before using the value.
base::Result<bson::RawValue> RawFind(const bson::Raw& doc, std::span<const std::string_view> keys,
                                     bool* found) {
  auto value = doc.LookupErr(keys);
  if (value) {
    *found = true;
    return *std::move(value);
  }
  *found = false;
  if (base::Is(value.error(), quarro::bsoncore::ErrElementNotFound)) return bson::RawValue();
  std::vector<std::string> texts(keys.begin(), keys.end());
  return base::Unexpected(
      base::Errorf("failed to look up %v in BSON doc: %w", texts, value.error()));
}

}  // namespace internal_lookup

// Asks for a bson::Value, which accepts whatever is not null or empty, so a cast error here never
// means a mismatch between two ordinary types.
base::Result<bool> DContains(const bson::D& doc, std::span<const PathStep> path) {
  bson::Value ignored;
  base::Error err = DLookup(doc, &ignored, path);
  if (err.IsNil()) return true;
  if (base::As<KeyPathNotFoundError>(err) != nullptr) return false;
  // A path that ends at a null still finds an element: the key is there.
  if (const auto* cast = base::As<CannotTypeCastError>(err);
      cast && cast->actual_type() == "null") {
    return true;
  }
  // Reached, for example, by a text key into an array or a step into a number.
  return base::Unexpected(err);
}

// *doc is replaced even when no key matches, so pointers to its elements must not be kept across
// the call.
bool RemoveKeysFromD(const std::set<std::string, std::less<>>& keys, bson::D* doc) {
  if (doc == nullptr) return false;
  bson::D kept;
  kept.reserve(doc->size());
  for (bson::E& e : *doc) {
    if (!keys.contains(e.Key)) kept.push_back(std::move(e));
  }
  // Has to be computed before *doc is overwritten. Moving elements out does not change the size of
  // *doc, so a difference means that something was dropped.
  const bool removed = kept.size() != doc->size();
  *doc = std::move(kept);
  return removed;
}

}  // namespace quarrogo::bsonext
