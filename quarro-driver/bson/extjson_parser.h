// ExtJSONParser runs the state machine of Extended JSON reading over the tokens of a JsonScanner:
// it checks which token may come where, keeps the stack of open objects and arrays (bounded, so
// hostile input cannot nest without limit), and recognises wrapper objects ({"$oid": ...},
// {"$numberLong": ...}, ...) so that the Extended JSON value reader can report each value's BSON
// type before reading it. It builds no BSON: it hands out keys, type codes and ExtJSONValue items
// (plain JSON scalars, or the small objects gathered from a wrapper) for the wrapper conversions
// to turn into BSON values. A parser belongs to one reader and serves one thread at a time.
//
//   ExtJSONParser p(stream, /*canonical_only=*/false);
//   auto key = p.ReadKey();              // {"a", TypeInt64} for {"a": {"$numberLong": "5"}}
//   auto v = p.ReadValue(key->type);     // ExtJSONValue{TypeString, "5"}

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "quarro-driver/bson/byte_source.h"
#include "quarro-driver/bson/extjson_scanner.h"
#include "quarro-driver/bson/primitive.h"

namespace quarro::bson {

// The input is not JSON of a shape that can be read here (the reader's catch-all).
inline const base::Error& ErrInvalidJSON = base::Sentinel(base::New("invalid JSON input"));

enum class JsonParseState : uint8_t {
  kStartState = 0,      // nothing read yet
  kSawBeginObject = 1,  // last token {
  kSawEndObject = 2,    // last token }
  kSawBeginArray = 3,   // last token [
  kSawEndArray = 4,     // last token ]
  kSawColon = 5,        // last token :
  kSawComma = 6,        // last token ,
  kSawKey = 7,          // last token a string used as a key (in key())
  kSawValue = 8,        // last token a scalar value (in value())
  kDoneState = 9,       // end of input with nothing open
  kInvalidState = 10,   // an error occurred (in err()); final
};

// What an open container is; kInvalidMode is also the top of an empty stack.
enum class JsonParseMode : uint8_t { kInvalidMode = 0, kObjectMode = 1, kArrayMode = 2 };

struct ExtJSONObject;

// One parsed value: t is its BSON type code and v holds a string (TypeString), int32_t
// (TypeInt32), int64_t (TypeInt64), double (TypeDouble), bool (TypeBoolean), nothing (TypeNull,
// or a value never read), or the pairs of a wrapper object (TypeEmbeddedDocument). Plain value;
// the object is immutable once made and shared between copies.
struct ExtJSONValue {
  Type t{};
  std::variant<std::monostate, std::string, int32_t, int64_t, double, bool,
               std::shared_ptr<const ExtJSONObject>>
      v;

  // The held alternative, or null when v holds another one. The pointer lives as long as v.
  const std::string* StringOrNull() const { return std::get_if<std::string>(&v); }
  const ExtJSONObject* ObjectOrNull() const;
};

// The pairs of a wrapper object in input order, duplicates kept; keys and values have equal length.
struct ExtJSONObject {
  std::vector<std::string> keys;
  std::vector<ExtJSONValue> values;
};

inline const ExtJSONObject* ExtJSONValue::ObjectOrNull() const {
  const auto* p = std::get_if<std::shared_ptr<const ExtJSONObject>>(&v);
  return p ? p->get() : nullptr;
}

// Token-level failures (scanner errors, misplaced tokens, unbalanced brackets, truncated input,
// nesting past the limits) turn the parser invalid for good: the failing call and every later one
// report the stored error. Wrapper-shape failures are returned by the call that finds them, and
// the caller stops reading.
class ExtJSONParser {
 public:
  // The object nesting limit: 200 open objects are accepted, the 201st fails.
  static constexpr int64_t kMaxNestingDepth = 200;
  // The limit on open objects and arrays together, so arrays cannot nest without bound either.
  static constexpr int64_t kMaxContainerNesting = 1500;

  // The stream is not owned and must outlive the parser. With canonical_only the relaxed forms
  // of $date (a date text or a plain number) are refused.
  ExtJSONParser(ByteStream& r, bool canonical_only) : js_(r), canonical_only_(canonical_only) {}
  ExtJSONParser(const ExtJSONParser&) = delete;
  ExtJSONParser& operator=(const ExtJSONParser&) = delete;

  // Looks ahead to the next value and reports its BSON type: a wrapper object's type by its first
  // key (only for values below the top level), TypeEmbeddedDocument for other objects, TypeArray,
  // or the scalar's type; Type{} (0) at the end of input or where no value can stand. The end of
  // an array gives ErrEOA. After {} the next ReadKey reports ErrEOD without reading.
  [[nodiscard]] base::Result<Type> PeekType();

  struct KeyAndType {
    std::string key;
    Type type{};
  };
  // The next key of the current object and the type of its value (as PeekType). ErrEOD at the
  // end of the object; ErrEOF once the input ends after the last top-level value.
  [[nodiscard]] base::Result<KeyAndType> ReadKey();
  // The first half of ReadKey: steps onto the next key and past its colon, leaving the key in
  // key() (until the next step) and the value untyped; the same errors as ReadKey before typing.
  // PeekType then types the value, as ReadKey would.
  [[nodiscard]] base::Error StepToKey();

  // Consumes the value whose type PeekType or ReadKey reported. Wrappers give the string, number
  // or boolean inside them, or an ExtJSONValue object of their pairs ($binary, $date with an
  // object, $regularExpression, $dbPointer, $timestamp; $uuid as the equivalent $binary pairs).
  // Documents and arrays are not values here: they are read key by key.
  [[nodiscard]] base::Result<ExtJSONValue> ReadValue(Type t);
  // The same without a copy: the value lives in the parser until its next call.
  [[nodiscard]] base::Result<const ExtJSONValue*> ReadValueRef(Type t);

  // The parts of the $date value whose type PeekType or ReadKey reported, as
  // ReadValue(TypeDateTime) reads it, with the same tokens consumed and the same errors, but
  // without building the object of the {"$numberLong": "<ms>"} form: pair is set for that form,
  // with its one key and value; otherwise value is the date text or plain number. out is reused, so
  // a caller that reads many dates keeps its storage.
  struct DateTimeParts {
    bool pair = false;
    std::string key;
    ExtJSONValue value;
  };
  [[nodiscard]] base::Error ReadDateTimeParts(Type t, DateTimeParts& out);

  // One state step (reads one token). Errors turn the parser invalid and are kept in err().
  void AdvanceState();

  // For the value reader, which walks containers itself (skipping, code-with-scope ends).
  JsonParseState state() const { return s_; }
  int64_t depth() const { return depth_; }
  const base::Error& err() const { return err_; }
  const std::string& key() const { return k_; }
  const ExtJSONValue& value() const { return v_; }
  // Set when PeekType consumed both braces of {}; ReadKey clears it.
  bool empty_object() const { return empty_object_; }
  void set_empty_object(bool b) { empty_object_ = b; }

  // For the fused reading of a whole top-level document (extjson_fused.h), which reads the text
  // itself and then hands the parser the state its own steps would have left. kBeforeDocument:
  // the last top-level document is closed and the next token is the next one's {. kAfterFirstKey:
  // the first top-level document's { and first key are read (key() holds it), its colon is next.
  enum class FusedStart : uint8_t { kNone, kBeforeDocument, kAfterFirstKey };
  FusedStart FusedStartPoint() const;
  bool canonical_only() const { return canonical_only_; }
  std::optional<std::string_view> InPlaceRest() const { return js_.InPlaceRest(); }
  // The fused reading took `used` bytes of InPlaceRest up to the document's closing }: the parser
  // now stands after that }, as after its own steps; nested_key as FusedOutcome's.
  void EndFusedDocument(size_t used, bool nested_key);

 private:
  // Reads n pairs of an object and its closing brace; started means its { is already consumed.
  [[nodiscard]] base::Result<ExtJSONObject> ReadObject(int n, bool started);

  bool ValidateToken(JsonTokenType t) const;
  JsonParseMode Top() const { return m_.empty() ? JsonParseMode::kInvalidMode : m_.back(); }
  JsonParseMode Pop();
  void Fail(base::Error err);
  // The `{"$code": ...}` wrapper once its key is read: JavaScript or code with scope.
  [[nodiscard]] base::Result<Type> PeekCode();
  // The $uuid text under a binary wrapper, as the pairs a $binary wrapper would give.
  [[nodiscard]] base::Result<ExtJSONValue> ReadUUID(Type t);
  [[nodiscard]] base::Result<ExtJSONValue> ReadBinary(Type t);
  [[nodiscard]] base::Result<ExtJSONValue> ReadDateTime(Type t);
  // The one-scalar wrappers ($numberInt, $oid, $undefined, ...): the scalar must be of type want.
  [[nodiscard]] base::Result<const ExtJSONValue*> ReadSingleValueWrapper(Type t, Type want);
  // Keeps a successful v in held_.
  [[nodiscard]] base::Result<const ExtJSONValue*> Hold(base::Result<ExtJSONValue> v);
  // Colon after the key, then one more step.
  base::Error ColonAndNext();

  JsonScanner js_;
  JsonTokenView tok_;  // the token AdvanceState read last
  JsonParseState s_ = JsonParseState::kStartState;
  std::vector<JsonParseMode> m_;
  std::string k_;
  ExtJSONValue v_;
  ExtJSONValue held_;  // what ReadValueRef handed out when it is not v_
  base::Error err_;
  bool canonical_only_ = false;
  int64_t depth_ = 0;
  int64_t max_depth_ = kMaxNestingDepth;
  bool empty_object_ = false;
  bool relaxed_uuid_ = false;
};

}  // namespace quarro::bson
