/*
 * Turns Extended JSON text into BSON values on demand, driving a parser and a stack of frames side
 * by side. A call first checks the current frame's mode and type, then asks the parser for the
 * next key, type or value, and last pushes or pops frames to match. ReadElement and ReadValue push
 * a frame for one value; a scalar read or Skip pops it, while ReadDocument, ReadArray and
 * ReadCodeWithScope push a container frame on top of it. That container is read until its end
 * error, at which point its frames are popped. Frames and parser must move in step, so the order
 * of these steps matters.
 */
#include "quarro-driver/bson/extjson_reader.h"

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "quarro-driver/bson/extjson_wrappers.h"
#include "quarro-driver/bsoncore/type.h"

namespace quarro::bson {

ExtJSONValueReader::ExtJSONValueReader(ByteStream& r, std::unique_ptr<ByteStream> owned,
                                       bool canonical_only)
    : owned_(std::move(owned)), p_(r, canonical_only) {
  // Entry 0 must exist before Reset runs, because Reset writes the first value's mode and type
  // straight into it.
  stack_.reserve(5);
  stack_.emplace_back();
}

base::Result<std::unique_ptr<ExtJSONValueReader>> NewExtJSONValueReader(ByteStream& r,
                                                                        bool canonical_only) {
  // The constructor is private and only this function is a friend, so std::make_unique could not
  // call it.
  std::unique_ptr<ExtJSONValueReader> vr(new ExtJSONValueReader(r, nullptr, canonical_only));
  if (base::Error err = vr->Reset()) return base::Unexpected(std::move(err));
  return vr;
}

base::Result<std::unique_ptr<ExtJSONValueReader>> NewExtJSONValueReader(std::string_view text,
                                                                        bool canonical_only) {
  std::unique_ptr<ByteStream> owned = MemoryByteStream::Copy(text);
  // The reference is taken before owned is moved from. Moving the unique_ptr hands over the
  // pointer and leaves the stream at its address, so r stays valid inside the reader.
  ByteStream& r = *owned;
  std::unique_ptr<ExtJSONValueReader> vr(
      new ExtJSONValueReader(r, std::move(owned), canonical_only));
  if (base::Error err = vr->Reset()) return base::Unexpected(std::move(err));
  return vr;
}

base::Error ExtJSONValueReader::Reset() {
  // The parser's detailed message is dropped on purpose: the caller only learns that the input
  // is not Extended JSON at all.
  auto t = p_.PeekType();
  if (!t) return ErrInvalidJSON;
  Frame& f = stack_[0];
  f.v_type = *t;
  f.depth = 0;
  // The first value gets its container mode right here, in frame 0. ReadDocument and ReadArray
  // therefore return the reader for it without pushing a frame, unlike for nested containers.
  if (*t == TypeEmbeddedDocument) {
    f.mode = Mode::kTopLevel;
  } else if (*t == TypeArray) {
    f.mode = Mode::kArray;
  } else {
    f.mode = Mode::kValue;  // a top-level scalar, or Type{0} for empty input
  }
  frame_ = 0;
  return nullptr;
}

// ---- Frames -------------------------------------------------------------------------------------

const ExtJSONValueReader::Frame& ExtJSONValueReader::Current() const {
  // MutableCurrent has no such guard and would index with -1, so callers check the mode through
  // Current first; the consumed frame's Mode{} fails those checks.
  if (frame_ < 0) {
    // Where the reader stands once the top-level value is used up: nothing is allowed there.
    static const Frame consumed{};
    return consumed;
  }
  return stack_[static_cast<size_t>(frame_)];
}

Mode ExtJSONValueReader::ParentMode() const {
  // Frame 0 and the used-up state have no parent, so transition errors raised there report Mode{}
  // for it.
  if (frame_ <= 0) return Mode{};
  return stack_[static_cast<size_t>(frame_ - 1)].mode;
}

// Entries above frame_ are left in place by Pop and reused here, so the vector grows only when
// nesting goes deeper than before. Growth may move the entries: a Frame reference taken before
// this call must not be used after it.
void ExtJSONValueReader::AdvanceFrame() {
  const size_t next = static_cast<size_t>(frame_ + 1);
  if (next >= stack_.size()) {
    // The + 1 makes the request grow even from capacity 0; from a capacity of 5 it asks for 11.
    if (stack_.size() == stack_.capacity()) stack_.reserve(stack_.capacity() * 2 + 1);
    stack_.emplace_back();
  }
  ++frame_;
  // Wipes what an earlier value left in the reused entry, so a mode, type or depth the caller does
  // not set reads as zero.
  stack_[next] = Frame{};
}

// How far to go back depends on the mode being left. In {"a": {"b": 1}} the top level is frame 0,
// the element a is frame 1 and its document is frame 2, so ending a container involves more than
// its own frame.
void ExtJSONValueReader::Pop() {
  // The top-level document frame ends nothing: it stays for the next document.
  frame_ -= FramesEndedBy(Current().mode);
  // A top-level array's frame is entry 0, so its end goes below the stack: the value is used up.
  if (frame_ < 0) frame_ = -1;
}

base::Error ExtJSONValueReader::TypeError(bsoncore::Type t) const {
  return base::New(fmt::format("positioned on {}, but attempted to read {}",
                               bsoncore::String(Current().v_type), bsoncore::String(t)));
}

base::Error ExtJSONValueReader::Transition(const char* name, Mode destination,
                                           std::vector<Mode> modes) const {
  return base::MakeError<TransitionError>(name, ParentMode(), Current().mode, destination,
                                          std::move(modes), "read");
}

// Separates two failures: the right place with the wrong type gives TypeError, the wrong place
// gives a TransitionError. extra_modes only lengthens the list of modes named in that error; it
// does not make them acceptable, so ReadArray on a top-level document is still refused.
base::Error ExtJSONValueReader::EnsureElementValue(bsoncore::Type t, Mode destination,
                                                   const char* name,
                                                   std::vector<Mode> extra_modes) const {
  const Frame& f = Current();
  if (f.mode == Mode::kElement || f.mode == Mode::kValue) {
    if (f.v_type != t) return TypeError(t);
    return nullptr;
  }
  std::vector<Mode> modes{Mode::kElement, Mode::kValue};
  modes.insert(modes.end(), extra_modes.begin(), extra_modes.end());
  return Transition(name, destination, std::move(modes));
}

bsoncore::Type ExtJSONValueReader::Type() const { return Current().v_type; }

// ---- Containers ---------------------------------------------------------------------------------

base::Result<DocumentReader*> ExtJSONValueReader::ReadDocument() {
  switch (Current().mode) {
    case Mode::kTopLevel:
      return this;  // the parser already stands inside the top-level object
    case Mode::kElement:
    case Mode::kValue:
      if (Current().v_type != TypeEmbeddedDocument) {
        return base::Unexpected(TypeError(TypeEmbeddedDocument));
      }
      // The element or value frame stays below the new one, which holds the document's own mode.
      // MutableCurrent is called again for each write because the push may have moved the stack.
      AdvanceFrame();
      MutableCurrent().mode = Mode::kDocument;
      MutableCurrent().depth = p_.depth();
      return this;
    default:
      return base::Unexpected(Transition("ReadDocument", Mode::kDocument,
                                         {Mode::kTopLevel, Mode::kElement, Mode::kValue}));
  }
}

base::Result<ArrayReader*> ExtJSONValueReader::ReadArray() {
  // On an array frame (the top-level array's among them) the reader already is that array. A
  // top-level document is not an array: reading it as one would hand its keys out as values, so
  // it is refused like any misplaced call.
  if (Current().mode == Mode::kArray) return this;
  if (base::Error err = EnsureElementValue(TypeArray, Mode::kArray, "ReadArray",
                                           {Mode::kTopLevel, Mode::kArray})) {
    return base::Unexpected(std::move(err));
  }
  AdvanceFrame();
  MutableCurrent().mode = Mode::kArray;
  return this;
}

base::Result<ReadCodeWithScopeResult> ExtJSONValueReader::ReadCodeWithScope() {
  auto v = ReadScalar(TypeCodeWithScope, "ReadCodeWithScope");
  if (!v) return base::Unexpected(v.error());
  // The value lives in the parser only until its next call, so the code is converted before
  // anything else touches the parser.
  auto code = ParseJavascript(**v);
  // The parser stands inside the scope now, whatever the code conversion said.
  AdvanceFrame();
  MutableCurrent().mode = Mode::kCodeWithScope;
  MutableCurrent().depth = p_.depth();
  if (!code) return base::Unexpected(code.error());
  return ReadCodeWithScopeResult{std::move(*code), this};
}

base::Result<ReadElementResult> ExtJSONValueReader::ReadElement() {
  const Mode mode = Current().mode;
  if (mode != Mode::kTopLevel && mode != Mode::kDocument && mode != Mode::kCodeWithScope) {
    return base::Unexpected(Transition("ReadElement", Mode::kElement,
                                       {Mode::kTopLevel, Mode::kDocument, Mode::kCodeWithScope}));
  }
  auto kt = p_.ReadKey();
  if (!kt) {
    // Only the end of the document pops. Other errors, such as ErrEOF after the last top-level
    // document, leave the frame as it is.
    if (!base::Is(kt.error(), ErrEOD)) return base::Unexpected(kt.error());
    if (mode == Mode::kCodeWithScope) {
      // The scope's } is read; this takes the } of the wrapper around $code and $scope.
      if (auto t = p_.PeekType(); !t) return base::Unexpected(t.error());
    }
    // Popping before ErrEOD is returned means the caller, on seeing it, can go straight on with
    // the enclosing container.
    Pop();
    return base::Unexpected(kt.error());
  }
  AdvanceFrame();
  MutableCurrent().mode = Mode::kElement;
  // ReadKey has already typed the value, which lets Type answer and lets a wrong read be refused
  // before the parser moves.
  MutableCurrent().v_type = kt->type;
  return ReadElementResult{std::move(kt->key), this};
}

base::Result<ValueReader*> ExtJSONValueReader::ReadValue() {
  if (Current().mode != Mode::kArray) {
    return base::Unexpected(Transition("ReadValue", Mode::kValue, {Mode::kArray}));
  }
  auto t = p_.PeekType();
  if (!t) {
    // For the top-level array [1], ReadValue pushes frame 1, ReadInt32 pops back to 0, and the
    // next ReadValue meets ErrEOA here and leaves frame_ at -1.
    if (base::Is(t.error(), ErrEOA)) Pop();
    return base::Unexpected(t.error());
  }
  AdvanceFrame();
  MutableCurrent().mode = Mode::kValue;
  MutableCurrent().v_type = *t;
  return this;
}

base::Error ExtJSONValueReader::Skip() {
  const Frame& f = Current();
  if (f.mode != Mode::kElement && f.mode != Mode::kValue) {
    return Transition("Skip", Mode{}, {Mode::kElement, Mode::kValue});
  }
  base::Error err;
  const bsoncore::Type t = f.v_type;
  // Containers are stepped over token by token. Other values are read by the parser but not put
  // through a wrapper conversion, so a conversion error is not reported for a skipped value.
  if (t == TypeEmbeddedDocument || t == TypeArray || t == TypeCodeWithScope) {
    err = SkipObject();
  } else if (auto v = p_.ReadValueRef(t); !v) {
    err = v.error();
  }
  Pop();
  return err;
}

// The container's { or [ was read by PeekType; steps the parser until it is closed.
base::Error ExtJSONValueReader::SkipObject() {
  if (p_.empty_object()) {
    // PeekType read both braces of {}: nothing of it is left, and the parser stands just past it,
    // where the enclosing document or array goes on as after any other value.
    p_.set_empty_object(false);
    return nullptr;
  }
  // Starts at 1 for the opening already read. For {"a": [1], "b": 2} the count goes to 2 at [,
  // back to 1 at ] and to 0 at the closing }; keys and scalars leave it alone.
  int64_t count = 1;
  while (count > 0) {
    p_.AdvanceState();
    switch (p_.state()) {
      case JsonParseState::kSawBeginObject:
      case JsonParseState::kSawBeginArray:
        ++count;
        break;
      case JsonParseState::kSawEndObject:
      case JsonParseState::kSawEndArray:
        --count;
        break;
      case JsonParseState::kInvalidState:
        // The parser's own error is preferred; ErrInvalidJSON stands in when it recorded none, so
        // an invalid state is never returned as success.
        return p_.err() ? p_.err() : ErrInvalidJSON;
      case JsonParseState::kDoneState:
        return ErrInvalidJSON;  // the input ended inside the container
      default:
        break;
    }
  }
  return nullptr;
}

// ---- Scalars ------------------------------------------------------------------------------------

base::Result<const ExtJSONValue*> ExtJSONValueReader::ReadScalar(bsoncore::Type t,
                                                                 const char* name) {
  // The check touches only frames, so a misplaced or mistyped call consumes nothing and the caller
  // may retry with the right method. Mode{} is the destination because a scalar opens no frame.
  if (base::Error err = EnsureElementValue(t, Mode{}, name)) return base::Unexpected(err);
  return p_.ReadValueRef(t);
}

// A conversion error comes after the Pop: the value counts as consumed either way.
#define TANDRY_EXTJSON_SCALAR(Method, T, type, Conversion) \
  base::Result<T> ExtJSONValueReader::Method() {           \
    auto v = ReadScalar(type, #Method);                    \
    if (!v) return base::Unexpected(v.error());            \
    base::Result<T> out = Conversion(**v);                 \
    Pop();                                                 \
    return out;                                            \
  }

// When ReadScalar fails these reads return before the Pop, so the frame stays; once a value has
// been read, the frame goes whether or not it converts.
TANDRY_EXTJSON_SCALAR(ReadBinary, Binary, TypeBinary, ParseBinary)
TANDRY_EXTJSON_SCALAR(ReadDBPointer, DBPointer, TypeDBPointer, ParseDBPointer)
TANDRY_EXTJSON_SCALAR(ReadDateTime, int64_t, TypeDateTime, ParseDateTime)
TANDRY_EXTJSON_SCALAR(ReadDecimal128, Decimal128, TypeDecimal128, ParseDecimal128)
TANDRY_EXTJSON_SCALAR(ReadDouble, double, TypeDouble, ParseDouble)
TANDRY_EXTJSON_SCALAR(ReadInt32, int32_t, TypeInt32, ParseInt32)
TANDRY_EXTJSON_SCALAR(ReadInt64, int64_t, TypeInt64, ParseInt64)
TANDRY_EXTJSON_SCALAR(ReadJavascript, std::string, TypeJavaScript, ParseJavascript)
TANDRY_EXTJSON_SCALAR(ReadObjectID, ObjectID, TypeObjectID, ParseObjectID)
TANDRY_EXTJSON_SCALAR(ReadRegex, Regex, TypeRegex, ParseRegex)
TANDRY_EXTJSON_SCALAR(ReadSymbol, std::string, TypeSymbol, ParseSymbol)
TANDRY_EXTJSON_SCALAR(ReadTimestamp, Timestamp, TypeTimestamp, ParseTimestamp)

#undef TANDRY_EXTJSON_SCALAR

base::Error ExtJSONValueReader::ReadMaxKey() {
  auto v = ReadScalar(bsoncore::TypeMaxKey, "ReadMaxKey");
  if (!v) return v.error();
  // There is no value to hand back, only whether the wrapper's content is acceptable for this key.
  base::Error err = ParseMinMaxKey(**v, "max");
  Pop();
  return err;
}

base::Error ExtJSONValueReader::ReadMinKey() {
  auto v = ReadScalar(bsoncore::TypeMinKey, "ReadMinKey");
  if (!v) return v.error();
  base::Error err = ParseMinMaxKey(**v, "min");
  Pop();
  return err;
}

base::Error ExtJSONValueReader::ReadUndefined() {
  auto v = ReadScalar(TypeUndefined, "ReadUndefined");
  if (!v) return v.error();
  base::Error err = ParseUndefined(**v);
  Pop();
  return err;
}

base::Result<bool> ExtJSONValueReader::ReadBoolean() {
  auto v = ReadScalar(TypeBoolean, "ReadBoolean");
  if (!v) return base::Unexpected(v.error());
  const bool* b = std::get_if<bool>(&(*v)->v);
  // The frame's type was checked by ReadScalar; this checks the value actually read. A mismatch
  // returns before the Pop, so the reader stays on this frame, unlike after a failed conversion in
  // the macro-made reads.
  if ((*v)->t != TypeBoolean || b == nullptr) {
    return base::Unexpected(
        base::New(fmt::format("expected type bool, but got type {}", bsoncore::String((*v)->t))));
  }
  Pop();
  // b points into the parser's value. Pop changes only frame_, so the pointer is still good here.
  return *b;
}

base::Error ExtJSONValueReader::ReadNull() {
  auto v = ReadScalar(TypeNull, "ReadNull");
  if (!v) return v.error();
  if ((*v)->t != TypeNull) {
    return base::New(fmt::format("expected type null but got type {}", bsoncore::String((*v)->t)));
  }
  Pop();
  return nullptr;
}

base::Result<std::string> ExtJSONValueReader::ReadString() {
  auto v = ReadScalar(TypeString, "ReadString");
  if (!v) return base::Unexpected(v.error());
  const std::string* s = (*v)->StringOrNull();
  if ((*v)->t != TypeString || s == nullptr) {
    return base::Unexpected(
        base::New(fmt::format("expected type string but got type {}", bsoncore::String((*v)->t))));
  }
  Pop();
  // Copies the string out, since the parser's value does not outlast its next call.
  return *s;
}

}  // namespace quarro::bson
