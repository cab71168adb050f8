/*
 * Checks Extended JSON one token at a time and turns it into keys, types and values on demand.
 * AdvanceState moves everything: it takes a token from js_, tests it against the state s_ and the
 * open containers in m_, and leaves a key in k_ or a scalar in v_. A caller steps to a key, peeks
 * at the type of its value, then reads the value with that type. Peeking may already consume the
 * scalar or a wrapper's first key, so this order must be kept. A failed step is stored in err_,
 * and AdvanceState then moves no further.
 */
#include "quarro-driver/bson/extjson_parser.h"

#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/format.h"
#include "base/strconv.h"
#include "quarro-driver/bson/element_internal.h"
#include "quarro-driver/bson/text_internal.h"
#include "quarro-driver/bson/value_reader.h"
#include "quarro-driver/bsoncore/type.h"

namespace quarro::bson {
namespace {

using State = JsonParseState;
using Tok = JsonTokenType;

// Gives each token kind its own bit in a 16-bit mask, so a state's allowed tokens fit in one table
// entry. The enum values must stay below 16, since the cast would drop a higher bit.
constexpr uint16_t Bit(Tok t) { return static_cast<uint16_t>(1u << static_cast<unsigned>(t)); }

// The tokens that can begin a value. Closing brackets are left out, which is how [1,] comes to be
// refused after its comma.
constexpr uint16_t kAnyValue = Bit(Tok::kBeginObject) | Bit(Tok::kBeginArray) | Bit(Tok::kInt32) |
                               Bit(Tok::kInt64) | Bit(Tok::kDouble) | Bit(Tok::kString) |
                               Bit(Tok::kBool) | Bit(Tok::kNull);
// What may follow a finished value, whatever container is open. The mask cannot tell ] from } by
// context; AdvanceState does that when it pops the container.
constexpr uint16_t kAfterValue =
    Bit(Tok::kEndObject) | Bit(Tok::kEndArray) | Bit(Tok::kComma) | Bit(Tok::kEOF);

// The tokens each state allows next, indexed by state. Fixed at compile time and only read, so
// every parser shares it without locking.
constexpr std::array<uint16_t, 11> kValidTransitionTokens = {
    kAnyValue | Bit(Tok::kEOF),                // kStartState
    Bit(Tok::kEndObject) | Bit(Tok::kString),  // kSawBeginObject
    kAfterValue,                               // kSawEndObject
    kAnyValue | Bit(Tok::kEndArray),           // kSawBeginArray
    kAfterValue,                               // kSawEndArray
    kAnyValue,                                 // kSawColon
    kAnyValue,                                 // kSawComma (narrowed by the open container)
    Bit(Tok::kColon),                          // kSawKey
    kAfterValue,                               // kSawValue
    0,                                         // kDoneState
    0,                                         // kInvalidState
};
// A state added before kInvalidState without a larger table stops the build here. The order of the
// rows is not checked, and each must stand at the index of its state.
static_assert(static_cast<size_t>(State::kInvalidState) + 1 == kValidTransitionTokens.size());

// Names the key even when the step failed on some other token. For {"a" 1} the stored error is
// about the unexpected number, but the caller is told that the colon after "a" is missing.
base::Error EnsureColon(State s, const std::string& key) {
  if (s == State::kSawColon) return nullptr;
  return base::New(fmt::format("invalid JSON input: missing colon after key \"{}\"", key));
}

// Used when the parser's state does not fit the kind of read asked for, while the next two helpers
// say what the text should have held.
base::Error InvalidRequestError(std::string_view what) {
  return base::New(fmt::format("invalid request to read {}", what));
}

base::Error InvalidJSONError(std::string_view expected) {
  return base::New(fmt::format("invalid JSON input; expected {}", expected));
}

base::Error InvalidJSONErrorForType(std::string_view expected, Type t) {
  return base::New(fmt::format("invalid JSON input; expected {} for {}", expected,
                               internal_element::TypeName(t)));
}

// The depth passed in is either the count of open objects or the count of all open containers,
// depending on which limit was passed.
base::Error NestingDepthError(int64_t position, int64_t depth) {
  return base::New(fmt::format("invalid JSON input; nesting too deep ({} levels) at position {}",
                               depth, position));
}

// Shows the token by the field that its kind fills. Brackets, colon and comma share the default
// branch, which prints the character itself.
base::Error UnexpectedTokenError(const JsonTokenView& tok) {
  std::string what;
  switch (tok.t) {
    case Tok::kInt32:
      what = fmt::format("number ({})", tok.i32);
      break;
    case Tok::kInt64:
      what = fmt::format("number ({})", tok.i64);
      break;
    case Tok::kDouble:
      what = fmt::format("number ({})", base::FormatFloat(tok.d, 'g', -1, 64));
      break;
    case Tok::kString:
      what = fmt::format("string (\"{}\")", tok.s);
      break;
    case Tok::kBool:
      what = fmt::format("boolean literal ({})", tok.b ? "true" : "false");
      break;
    case Tok::kNull:
      what = "null literal";
      break;
    case Tok::kEOF:
      what = "end of input";
      break;
    default:
      what = internal_text::CharText(tok.punct);
      break;
  }
  return base::New(fmt::format("invalid JSON input; unexpected {} at position {}", what, tok.p));
}

// Stores a scalar token in out, reusing the string out may already hold.
void SetValueFromToken(ExtJSONValue& out, const JsonTokenView& tok) {
  switch (tok.t) {
    case Tok::kInt32:
      out.t = TypeInt32;
      out.v = tok.i32;
      break;
    case Tok::kInt64:
      out.t = TypeInt64;
      out.v = tok.i64;
      break;
    case Tok::kDouble:
      out.t = TypeDouble;
      out.v = tok.d;
      break;
    case Tok::kString:
      out.t = TypeString;
      if (auto* s = std::get_if<std::string>(&out.v)) {
        s->assign(tok.s);
      } else {
        out.v.emplace<std::string>(tok.s);
      }
      break;
    case Tok::kBool:
      out.t = TypeBoolean;
      out.v = tok.b;
      break;
    // Only null reaches this branch, because AdvanceState calls this for scalar tokens alone.
    default:
      out.t = TypeNull;
      out.v = std::monostate{};
      break;
  }
}

ExtJSONValue StringValue(std::string s) {
  ExtJSONValue out;
  out.t = TypeString;
  out.v = std::move(s);
  return out;
}

// The object sits behind a shared pointer to const, so copying the value later copies the pointer
// and not the keys and values.
ExtJSONValue ObjectValue(ExtJSONObject obj) {
  ExtJSONValue out;
  out.t = TypeEmbeddedDocument;
  out.v = std::make_shared<const ExtJSONObject>(std::move(obj));
  return out;
}

// The BSON type a wrapper object announces with its first key; TypeEmbeddedDocument when the key
// is no wrapper key. "$code" and "$scope" are settled by the caller.
Type WrapperType(std::string_view key) {
  // By length, then by the whole key: one comparison for any key.
  auto is = [&](std::string_view name, Type t) { return key == name ? t : TypeEmbeddedDocument; };
  // The length test comes first, so key[0] and the later looks at key[1] and key[2] stay inside
  // the key, an empty key included.
  if (key.size() < 4 || key[0] != '$') return TypeEmbeddedDocument;
  // The length and at most two characters pick the one name worth comparing. "$minKey" has length
  // 7, with 'm' at 1 and 'i' at 2, and is compared with that name only. "$foo" has the length of
  // "$oid", fails the comparison and counts as a plain document's key.
  switch (key.size()) {
    case 4:
      return is("$oid", TypeObjectID);
    case 5:
      return key[1] == 'u' ? is("$uuid", TypeBinary) : is("$date", TypeDateTime);
    case 7:
      if (key[1] == 's') return is("$symbol", TypeSymbol);
      if (key[1] == 'b') return is("$binary", TypeBinary);
      if (key[2] == 'i') return is("$minKey", TypeMinKey);
      return is("$maxKey", TypeMaxKey);
    case 10:
      switch (key[1]) {
        case 'n':
          return is("$numberInt", TypeInt32);
        case 't':
          return is("$timestamp", TypeTimestamp);
        case 'd':
          return is("$dbPointer", TypeDBPointer);
        default:
          return is("$undefined", TypeUndefined);
      }
    case 11:
      return is("$numberLong", TypeInt64);
    case 13:
      return is("$numberDouble", TypeDouble);
    case 14:
      return is("$numberDecimal", TypeDecimal128);
    case 18:
      return is("$regularExpression", TypeRegex);
    default:
      return TypeEmbeddedDocument;
  }
}

}  // namespace

// Keeps the error and ends all further stepping. Since AdvanceState returns at once in
// kInvalidState, a later step cannot replace the first error.
void ExtJSONParser::Fail(base::Error err) {
  err_ = std::move(err);
  s_ = State::kInvalidState;
}

// Hands back the mode it removed, so the caller can check that the closing bracket fits. In [1}
// the } passes the table but pops kArrayMode, and the step fails. An empty stack is left as it is.
JsonParseMode ExtJSONParser::Pop() {
  const JsonParseMode top = Top();
  if (!m_.empty()) m_.pop_back();
  return top;
}

bool ExtJSONParser::ValidateToken(JsonTokenType t) const {
  // Top-level documents may follow one another with nothing but whitespace between them.
  if (s_ == State::kSawEndObject && t == Tok::kBeginObject && depth_ == 0 &&
      Top() != JsonParseMode::kArrayMode) {
    return true;
  }
  // The table row for a comma fits arrays only. In an object a comma must lead to a key, so
  // {"a":1,} fails at its }, and outside all containers nothing may follow a comma.
  if (s_ == State::kSawComma) {
    switch (Top()) {
      case JsonParseMode::kInvalidMode:
        return false;
      case JsonParseMode::kObjectMode:
        return t == Tok::kString;
      case JsonParseMode::kArrayMode:
        break;
    }
  }
  return (kValidTransitionTokens[static_cast<size_t>(s_)] & Bit(t)) != 0;
}

// Takes exactly one token: read it, check it against the state before it, then set the new state
// and its data. It returns nothing, so callers must look at s_ afterwards; a failure shows there
// as kInvalidState.
void ExtJSONParser::AdvanceState() {
  if (s_ == State::kDoneState || s_ == State::kInvalidState) return;
  JsonTokenView& tok = tok_;
  if (base::Error err = js_.Next(tok)) return Fail(std::move(err));
  if (!ValidateToken(tok.t)) return Fail(UnexpectedTokenError(tok));

  switch (tok.t) {
    case Tok::kBeginObject:
      s_ = State::kSawBeginObject;
      m_.push_back(JsonParseMode::kObjectMode);
      ++depth_;
      // Two limits apply to an object. depth_ counts open objects only, while m_ counts arrays as
      // well. The count is raised before the test, so with max_depth_ at 2 the third open { is the
      // one refused.
      if (depth_ > max_depth_) return Fail(NestingDepthError(tok.p, depth_));
      if (static_cast<int64_t>(m_.size()) > kMaxContainerNesting) {
        return Fail(NestingDepthError(tok.p, static_cast<int64_t>(m_.size())));
      }
      break;
    case Tok::kEndObject:
      s_ = State::kSawEndObject;
      if (Pop() != JsonParseMode::kObjectMode) return Fail(UnexpectedTokenError(tok));
      // Lowered only once the popped mode is known to be an object, which keeps depth_ equal to
      // the number of kObjectMode entries in m_.
      --depth_;
      break;
    case Tok::kBeginArray:
      s_ = State::kSawBeginArray;
      m_.push_back(JsonParseMode::kArrayMode);
      if (static_cast<int64_t>(m_.size()) > kMaxContainerNesting) {
        return Fail(NestingDepthError(tok.p, static_cast<int64_t>(m_.size())));
      }
      break;
    case Tok::kEndArray:
      s_ = State::kSawEndArray;
      if (Pop() != JsonParseMode::kArrayMode) return Fail(UnexpectedTokenError(tok));
      break;
    case Tok::kColon:
      s_ = State::kSawColon;
      break;
    case Tok::kComma:
      s_ = State::kSawComma;
      break;
    case Tok::kString:
      // s_ still holds the state before this token, and that tells a key from a value. After { or
      // after a comma outside an array the string is a key; after a colon or in an array it falls
      // through to the scalars.
      if (s_ == State::kSawBeginObject ||
          (s_ == State::kSawComma && Top() != JsonParseMode::kArrayMode)) {
        s_ = State::kSawKey;
        k_.assign(tok.s);
        break;
      }
      [[fallthrough]];
    case Tok::kInt32:
    case Tok::kInt64:
    case Tok::kDouble:
    case Tok::kBool:
    case Tok::kNull:
      s_ = State::kSawValue;
      // Each scalar overwrites v_, so a pointer to it handed out by ReadValueRef holds its value
      // only until the next scalar is read. Keys and punctuation leave it alone.
      SetValueFromToken(v_, tok);
      break;
    case Tok::kEOF:
      // The table lets the input end after any finished value, so {"a":1 gets this far, and the
      // object still in m_ turns it into an error.
      s_ = State::kDoneState;
      // A truncated input ends with containers open.
      if (!m_.empty()) return Fail(UnexpectedTokenError(tok));
      break;
  }
}

// Names the two places where the fused reading can take over: between top-level documents, or
// after the first key of one, with its colon unread. One open object and one open container
// together mean that the key belongs to the top-level document itself.
ExtJSONParser::FusedStart ExtJSONParser::FusedStartPoint() const {
  // After PeekType has met {}, the state looks like the gap between documents, but the caller has
  // yet to be told of that object's end. Starting here would skip the ErrEOD still owed.
  if (empty_object_) return FusedStart::kNone;
  if (s_ == State::kSawEndObject && depth_ == 0 && m_.empty()) return FusedStart::kBeforeDocument;
  if (s_ == State::kSawKey && depth_ == 1 && m_.size() == 1) return FusedStart::kAfterFirstKey;
  return FusedStart::kNone;
}

// Puts the parser where it would stand had it stepped through the document itself: past the
// closing }, with no container open. used counts from where js_ stands now, so after a first key
// it does not include the text up to that key.
void ExtJSONParser::EndFusedDocument(size_t used, bool nested_key) {
  js_.SkipInPlace(used);
  s_ = State::kSawEndObject;
  m_.clear();
  depth_ = 0;
  tok_ = JsonTokenView{};
  tok_.t = Tok::kEndObject;
  tok_.punct = '}';
  // Each nested object's first key was looked at for $uuid, and none of them was one.
  if (nested_key) relaxed_uuid_ = false;
}

// Steps to the next value and tells its type. A scalar is then complete in v_ with s_ at
// kSawValue, while a wrapper or a plain object stops at its first key with s_ at kSawKey. So 5 and
// {"$numberInt":"5"} both give TypeInt32, and ReadValueRef tells them apart by the state.
base::Result<Type> ExtJSONParser::PeekType() {
  for (;;) {
    // Remembered because the steps below change s_, and the top-level object can be recognised
    // only by the state it began from.
    const State before = s_;
    AdvanceState();
    switch (s_) {
      case State::kSawBeginArray:
        return TypeArray;
      case State::kSawEndArray:
        // Not a fault in the text: ErrEOA tells the caller that the array has no more elements.
        return base::Unexpected(ErrEOA);
      case State::kSawComma:
        if (Top() == JsonParseMode::kArrayMode) continue;  // on to the next element
        return Type{};
      case State::kSawValue:
        return v_.t;
      case State::kInvalidState:
        return base::Unexpected(err_);
      case State::kSawBeginObject:
        // The { alone does not settle the type, so the first key is read as well. Whoever handles
        // the object next must expect that key to be consumed.
        AdvanceState();
        if (s_ == State::kSawEndObject) {
          // The } is already consumed. The flag makes the next StepToKey report the end of this
          // object without taking another token.
          empty_object_ = true;
          return TypeEmbeddedDocument;
        }
        if (s_ == State::kInvalidState) return base::Unexpected(err_);
        if (s_ != State::kSawKey) return Type{};
        // The top-level value is always a plain document, whatever its first key.
        if (before == State::kStartState) return TypeEmbeddedDocument;
        // $uuid and $binary both give TypeBinary, so this flag carries the difference to
        // ReadBinary. It is set anew for each nested object with a key.
        relaxed_uuid_ = std::string_view(k_) == "$uuid";
        if (std::string_view(k_) == "$code") return PeekCode();
        if (std::string_view(k_) == "$scope") {
          return base::Unexpected(base::New(
              "invalid extended JSON: code with $scope must contain $code before $scope"));
        }
        return WrapperType(k_);
      default:
        return Type{};
    }
  }
}

// Reads the code at once: only what follows it tells plain JavaScript from code with scope. The
// code value stays in v_ for the ReadValue that follows.
base::Result<Type> ExtJSONParser::PeekCode() {
  // Reading the code also takes the token after it. For {"$code":"f"} that is the }, and the type
  // is TypeJavaScript. After a comma one more step must give $scope, and s_ stays at that key,
  // where ReadValueRef expects it for TypeCodeWithScope.
  if (auto code = ReadValue(TypeJavaScript); !code) return base::Unexpected(code.error());
  switch (s_) {
    case State::kSawEndObject:
      return TypeJavaScript;
    case State::kSawComma:
      AdvanceState();
      if (s_ == State::kSawKey && std::string_view(k_) == "$scope") return TypeCodeWithScope;
      // A broken token after the comma is reported as itself, not as a key that is not there.
      if (s_ == State::kInvalidState) return base::Unexpected(err_);
      return base::Unexpected(base::New(
          fmt::format("invalid extended JSON: unexpected key {} in CodeWithScope object", k_)));
    case State::kInvalidState:
      return base::Unexpected(err_);
    default:
      return base::Unexpected(ErrInvalidJSON);
  }
}

base::Result<ExtJSONParser::KeyAndType> ExtJSONParser::ReadKey() {
  // The error may also be ErrEOD or ErrEOF, which mark the end of the object or of the input.
  if (base::Error err = StepToKey()) return base::Unexpected(std::move(err));
  // The key is copied before PeekType runs, because a nested object puts its own first key in k_.
  // For {"a":{"$oid":"..."}} k_ changes from "a" to "$oid".
  KeyAndType out{k_, Type{}};
  auto t = PeekType();
  if (!t) return base::Unexpected(t.error());
  out.type = *t;
  return out;
}

// Moves from wherever the last read ended to just past the next key's colon. The first switch
// brings the parser to a key or to an end, and the second judges where it arrived.
base::Error ExtJSONParser::StepToKey() {
  if (empty_object_) {
    empty_object_ = false;
    return ErrEOD;
  }
  switch (s_) {
    case State::kStartState:
      AdvanceState();
      if (s_ == State::kSawBeginObject) AdvanceState();
      break;
    // Here the { is read but no key yet, as when ReadObject is called with started set or when the
    // scope of a code value begins.
    case State::kSawBeginObject:
      AdvanceState();
      break;
    case State::kSawEndObject:
    case State::kSawEndArray:
    case State::kSawValue:
      // One step shows what follows the finished value. A comma leads on to the next key, a }
      // closes the object around it, and a { can pass only between top-level documents.
      AdvanceState();
      switch (s_) {
        case State::kSawBeginObject:  // the next top-level document
        case State::kSawComma:
          AdvanceState();
          break;
        case State::kSawEndObject:
          return ErrEOD;
        case State::kDoneState:
          return ErrEOF;
        case State::kInvalidState:
          return err_;
        default:
          return ErrInvalidJSON;
      }
      break;
    case State::kSawKey:
      break;  // PeekType already read the key
    default:
      return InvalidRequestError("key");
  }

  switch (s_) {
    // Reached for an object with no pairs whose { was read in this call or just before it.
    case State::kSawEndObject:
      return ErrEOD;
    case State::kSawKey:
      // A colon step leaves k_ as it is: only a key token sets it, and none may follow a key.
      AdvanceState();
      return EnsureColon(s_, k_);
    case State::kInvalidState:
      return err_;
    default:
      return InvalidRequestError("key");
  }
}

// Reads exactly n pairs and the closing }, keeping keys[i] beside values[i]. The names of the keys
// are not checked. With n at 2, a single pair ends in the ErrEOD of ReadKey, and a third pair
// fails because a comma stands where } is expected.
base::Result<ExtJSONObject> ExtJSONParser::ReadObject(int n, bool started) {
  if (!started) {
    AdvanceState();
    if (s_ != State::kSawBeginObject) return base::Unexpected(InvalidJSONError("{"));
  }
  ExtJSONObject obj;
  for (int i = 0; i < n; ++i) {
    auto kt = ReadKey();
    if (!kt) return base::Unexpected(kt.error());
    // A plain nested object also stops at its key, but its type is TypeEmbeddedDocument, which
    // ReadValue refuses.
    if (s_ == State::kSawKey) {  // a nested wrapper
      auto v = ReadValue(kt->type);
      if (!v) return base::Unexpected(v.error());
      obj.values.push_back(std::move(*v));
    } else if (s_ == State::kSawValue) {
      // Copied, not moved or pointed to, since the scalar of the next pair overwrites v_.
      obj.values.push_back(v_);
    } else {
      return base::Unexpected(InvalidJSONError("value"));
    }
    obj.keys.push_back(std::move(kt->key));
  }
  AdvanceState();
  if (s_ != State::kSawEndObject) return base::Unexpected(InvalidJSONError("}"));
  return obj;
}

// Starts at a key and ends on the first token of its value. Only a missing colon is returned as an
// error. If the second step fails, the result is still null, so each caller must test s_ before it
// uses v_.
base::Error ExtJSONParser::ColonAndNext() {
  AdvanceState();
  if (base::Error err = EnsureColon(s_, k_)) return err;
  AdvanceState();
  return nullptr;
}

// Reads one value and the } after it; t serves only to word the errors, and want is the type the
// value must have. {"$oid":5} fails because a number is not a string, and a second pair fails at
// its comma. The text in the string is not examined here.
base::Result<const ExtJSONValue*> ExtJSONParser::ReadSingleValueWrapper(Type t, Type want) {
  if (s_ != State::kSawKey)
    return base::Unexpected(InvalidRequestError(internal_element::TypeName(t)));
  if (base::Error err = ColonAndNext()) return base::Unexpected(std::move(err));
  if (s_ != State::kSawValue || v_.t != want) {
    return base::Unexpected(InvalidJSONErrorForType("value", t));
  }
  // Only a value token replaces v_, and none may follow a value, so v_ outlasts the next step.
  AdvanceState();
  if (s_ != State::kSawEndObject) {
    return base::Unexpected(InvalidJSONErrorForType("} after value", t));
  }
  return &v_;
}

// {"$uuid": "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"}: 32 hex digits in RFC 4122 grouping.
base::Result<ExtJSONValue> ExtJSONParser::ReadUUID(Type t) {
  const std::string* text = v_.StringOrNull();
  if (text == nullptr) {
    return base::Unexpected(base::New(fmt::format("$uuid value should be string, but instead is {}",
                                                  internal_element::TypeName(v_.t))));
  }
  const base::Error bad_shape =
      base::New("$uuid value does not follow RFC 4122 format regarding length and hyphens");
  // The length is tested first, so the four index reads stay inside the text.
  if (text->size() != 36 || (*text)[8] != '-' || (*text)[13] != '-' || (*text)[18] != '-' ||
      (*text)[23] != '-') {
    return base::Unexpected(bad_shape);
  }
  std::string digits;
  for (char c : *text) {
    if (c != '-') digits.push_back(c);
  }
  // Taking out the four required hyphens leaves 32 characters. A further hyphen elsewhere, say at
  // index 0, passes the test above but leaves 31.
  if (digits.size() != 32) return base::Unexpected(bad_shape);
  auto bytes = base::HexDecode(digits);
  if (!bytes) {
    return base::Unexpected(base::Errorf(
        "$uuid value does not follow RFC 4122 format regarding hex bytes: %w", bytes.error()));
  }
  AdvanceState();
  if (s_ != State::kSawEndObject) {
    return base::Unexpected(InvalidJSONErrorForType("$uuid and value and then }", t));
  }
  // The result takes the shape that the $binary object form has, with 04, the BSON subtype for
  // UUIDs, so later code meets one shape for both spellings.
  ExtJSONObject obj;
  obj.keys = {"base64", "subType"};
  obj.values = {StringValue(base::Base64Encode(*bytes)), StringValue("04")};
  return ObjectValue(std::move(obj));
}

// Reads three spellings: $uuid with a string, $binary with a scalar followed by $type, and $binary
// with an inner object of two pairs. Each one comes back as an object of two keys and their
// values.
base::Result<ExtJSONValue> ExtJSONParser::ReadBinary(Type t) {
  if (s_ != State::kSawKey)
    return base::Unexpected(InvalidRequestError(internal_element::TypeName(t)));
  // The $uuid mark belongs to this one value, whichever form it turns out to have.
  const bool uuid = std::exchange(relaxed_uuid_, false);
  if (base::Error err = ColonAndNext()) return base::Unexpected(std::move(err));

  if (s_ == State::kSawValue && uuid) return ReadUUID(t);

  if (s_ == State::kSawValue) {
    // The legacy form {"$binary": "<base64>", "$type": "<hex subtype>"}.
    ExtJSONValue base64 = v_;
    AdvanceState();
    if (s_ != State::kSawComma) return base::Unexpected(InvalidJSONErrorForType(",", t));
    // This extra step puts the parser on the key, from where ReadKey takes the colon and peeks at
    // the value. ReadKey cannot start from a comma, and StepToKey would answer with a request
    // error.
    AdvanceState();
    auto kt = ReadKey();
    if (!kt) return base::Unexpected(kt.error());
    if (kt->key != "$type") return base::Unexpected(InvalidJSONErrorForType("$type", t));
    auto subtype = ReadValue(kt->type);
    if (!subtype) return base::Unexpected(subtype.error());
    AdvanceState();
    if (s_ != State::kSawEndObject) {
      return base::Unexpected(InvalidJSONErrorForType("2 key-value pairs and then }", t));
    }
    ExtJSONObject obj;
    obj.keys = {"base64", "subType"};
    obj.values = {std::move(base64), std::move(*subtype)};
    return ObjectValue(std::move(obj));
  }

  if (s_ != State::kSawBeginObject) return base::Unexpected(InvalidJSONErrorForType("{", t));
  auto obj = ReadObject(2, true);
  if (!obj) return base::Unexpected(obj.error());
  // ReadObject has taken the inner object's }, so this step must find the one that closes the
  // wrapper.
  AdvanceState();
  if (s_ != State::kSawEndObject) {
    return base::Unexpected(InvalidJSONErrorForType("2 key-value pairs and then }", t));
  }
  return ObjectValue(std::move(*obj));
}

base::Result<ExtJSONValue> ExtJSONParser::ReadDateTime(Type t) {
  if (s_ == State::kSawValue) return v_;
  if (s_ != State::kSawKey)
    return base::Unexpected(InvalidRequestError(internal_element::TypeName(t)));
  if (base::Error err = ColonAndNext()) return base::Unexpected(std::move(err));
  ExtJSONValue out;
  // The { is met by a plain step and not by PeekType, so $numberLong is read as an ordinary key.
  // {"$numberLong":"1"} becomes an object with that key and the string "1", and the key is not
  // checked here.
  if (s_ == State::kSawBeginObject) {
    auto obj = ReadObject(1, true);  // {"$numberLong": "..."}
    if (!obj) return base::Unexpected(obj.error());
    out = ObjectValue(std::move(*obj));
  } else if (s_ == State::kSawValue) {
    // A scalar in place of the inner object is the relaxed form, which canonical-only reading
    // refuses.
    if (canonical_only_) return base::Unexpected(InvalidJSONError("{"));
    out = v_;  // a date text or a plain number of milliseconds
  } else if (canonical_only_) {
    return base::Unexpected(InvalidJSONErrorForType("object", t));
  } else {
    return base::Unexpected(
        InvalidJSONErrorForType("ISO-8601 Internet Date/Time Format as described in RFC-3339", t));
  }
  AdvanceState();
  if (s_ != State::kSawEndObject) {
    return base::Unexpected(InvalidJSONErrorForType("value and then }", t));
  }
  return out;
}

// The steps of ReadValueRef(TypeDateTime), then ReadDateTime, with ReadObject(1, true) unrolled.
base::Error ExtJSONParser::ReadDateTimeParts(Type t, DateTimeParts& out) {
  // A stored token error must come before the state checks below, which would otherwise report it
  // as a wrong request.
  if (s_ == State::kInvalidState) return err_;
  // pair tells the caller whether an inner object was read. Only then is key written; for a plain
  // value it keeps whatever it held before.
  out.pair = false;
  if (s_ == State::kSawValue) {
    out.value = v_;
    return nullptr;
  }
  if (s_ != State::kSawKey) return InvalidRequestError(internal_element::TypeName(t));
  if (base::Error err = ColonAndNext()) return err;
  if (s_ == State::kSawBeginObject) {
    out.pair = true;
    if (base::Error err = StepToKey()) return err;
    // Taken before PeekType, which overwrites k_ when the value is itself an object.
    out.key.assign(k_);
    auto kt = PeekType();
    if (!kt) return kt.error();
    if (s_ == State::kSawKey) {  // a nested wrapper
      auto v = ReadValue(*kt);
      if (!v) return v.error();
      out.value = std::move(*v);
    } else if (s_ == State::kSawValue) {
      out.value = v_;
    } else {
      return InvalidJSONError("value");
    }
    // This step takes the inner }, and the one after the branches takes the wrapper's own.
    AdvanceState();
    if (s_ != State::kSawEndObject) return InvalidJSONError("}");
  } else if (s_ == State::kSawValue) {
    if (canonical_only_) return InvalidJSONError("{");
    out.value = v_;  // a date text or a plain number of milliseconds
  } else if (canonical_only_) {
    return InvalidJSONErrorForType("object", t);
  } else {
    return InvalidJSONErrorForType("ISO-8601 Internet Date/Time Format as described in RFC-3339",
                                   t);
  }
  AdvanceState();
  if (s_ != State::kSawEndObject) return InvalidJSONErrorForType("value and then }", t);
  return nullptr;
}

// Returns a copy, for callers that keep the value while the parser goes on and overwrites v_ or
// held_.
base::Result<ExtJSONValue> ExtJSONParser::ReadValue(Type t) {
  auto v = ReadValueRef(t);
  if (!v) return base::Unexpected(std::move(v.error()));
  return **v;
}

// Wrapper objects and values that a later step could replace are kept in held_.
base::Result<const ExtJSONValue*> ExtJSONParser::ReadValueRef(Type t) {
  if (s_ == State::kInvalidState) return base::Unexpected(err_);
  // The type must be the one PeekType gave, since the state it left decides what can still be
  // read. The pointer returned leads into the parser and must be used before the next read.
  switch (t) {
    case TypeString:
    case TypeBoolean:
    case TypeNull:
      if (s_ == State::kSawValue) return &v_;
      return base::Unexpected(InvalidRequestError(internal_element::TypeName(t)));
    case TypeDouble:
    case TypeInt32:
    case TypeInt64:
      // A plain number (or any plain scalar; the conversion checks its type), else a wrapper.
      if (s_ == State::kSawValue) return &v_;
      return ReadSingleValueWrapper(t, TypeString);
    case TypeDecimal128:
    case TypeObjectID:
    case TypeSymbol:
      return ReadSingleValueWrapper(t, TypeString);
    case TypeUndefined:
      return ReadSingleValueWrapper(t, TypeBoolean);
    case TypeMinKey:
    case TypeMaxKey:
      return ReadSingleValueWrapper(t, TypeInt32);
    case TypeJavaScript: {
      if (s_ == State::kSawEndObject) return &v_;  // PeekType read the code and the closing brace
      if (s_ != State::kSawKey)
        return base::Unexpected(InvalidRequestError(internal_element::TypeName(t)));
      if (base::Error err = ColonAndNext()) return base::Unexpected(std::move(err));
      if (s_ != State::kSawValue) return base::Unexpected(InvalidJSONErrorForType("value", t));
      held_ = v_;
      AdvanceState();  // the } of the wrapper, or the , before $scope
      return &held_;
    }
    case TypeCodeWithScope: {
      if (s_ != State::kSawKey || k_ != "$scope") {
        return base::Unexpected(InvalidRequestError(internal_element::TypeName(t)));
      }
      // The key $scope has not touched v_, which still holds the code. It is copied now because
      // scalars inside the scope will overwrite it: in {"$code":"f","$scope":{"x":1}} v_ goes from
      // "f" to 1.
      held_ = v_;  // read by PeekType
      if (base::Error err = ColonAndNext()) return base::Unexpected(std::move(err));
      if (s_ != State::kSawBeginObject) {
        return base::Unexpected(InvalidJSONError("$scope to be embedded document"));
      }
      // s_ stays at the opening {, from where StepToKey finds the scope's first key. The } of the
      // wrapper itself is still unread and comes after the scope's own.
      return &held_;  // the scope's pairs are read as a document from here
    }
    case TypeDateTime:
      if (s_ == State::kSawValue) return &v_;
      return Hold(ReadDateTime(t));
    case TypeBinary:
      return Hold(ReadBinary(t));
    case TypeRegex:
    case TypeDBPointer:
    case TypeTimestamp: {
      if (s_ != State::kSawKey)
        return base::Unexpected(InvalidRequestError(internal_element::TypeName(t)));
      if (base::Error err = ColonAndNext()) return base::Unexpected(std::move(err));
      if (s_ != State::kSawBeginObject) return base::Unexpected(InvalidJSONErrorForType("{", t));
      // Two pairs are required but their names are not checked at this point. The inner } is taken
      // here and the outer one by the step that follows.
      auto obj = ReadObject(2, true);
      if (!obj) return base::Unexpected(obj.error());
      AdvanceState();
      if (s_ != State::kSawEndObject) {
        return base::Unexpected(InvalidJSONErrorForType("2 key-value pairs and then }", t));
      }
      held_ = ObjectValue(std::move(*obj));
      return &held_;
    }
    // These have no single value to return; their contents are read key by key or element by
    // element.
    case TypeEmbeddedDocument:
    case TypeArray:
      return base::Unexpected(InvalidRequestError(internal_element::TypeName(t)));
    default:
      // Nothing is read for any other type: the caller gets an empty value and the state does not
      // change.
      held_ = ExtJSONValue{};
      return &held_;
  }
}

// Moves a value built in a local variable into held_, so the pointer stays good after the call. On
// an error held_ keeps its earlier value.
base::Result<const ExtJSONValue*> ExtJSONParser::Hold(base::Result<ExtJSONValue> v) {
  if (!v) return base::Unexpected(std::move(v.error()));
  held_ = std::move(*v);
  return &held_;
}

}  // namespace quarro::bson
