// Frames: a top-level frame serves as the document frame of the whole input; every value stands
// in an element or value frame, and a container read pushes its container frame above that one.
// Leaving a container drops both. Positions and ends are 64-bit, and every length taken from the
// input is checked against the bytes left before anything moves or is allocated, so hostile
// prefixes can neither move the position backwards nor make the reader allocate.

#include "legacybson/bson/bsonrw/value_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/strconv.h"
#include "legacybson/bsoncore/errors.h"

namespace legacybson::bsonrw {

namespace {

// Held in 64 bits because it is compared with prefixes that already have a type's fixed extra
// bytes added: the largest prefix plus 16 is 2147483663, which no int32 could hold.
constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();

// Takes 64 bits so that a sum past the int32 range is reported with its real value.
base::Error InvalidLength(int64_t n) { return base::New(fmt::format("invalid length: {}", n)); }

// Copies by pointer and size, so a zero byte inside the span stays in the text instead of ending
// it.
std::string Text(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

std::unique_ptr<valueReader> NewBSONValueReader(bsontype::Type t, std::span<const uint8_t> val) {
  auto vr = std::make_unique<valueReader>();
  vr->resetToValue(t, val);
  return vr;
}

// The lone value frame sits at index 0, so popping it takes frame_ to -1 and leaves no current
// frame. The position starts on the value's own bytes, with no type byte or key before them.
void valueReader::resetToValue(bsontype::Type t, std::span<const uint8_t> val) {
  stack_.clear();
  stack_.reserve(kInitialFrames);
  stack_.push_back({mode::mValue, t, 0});
  d_ = val;
  offset_ = 0;
  frame_ = 0;
}

// Shrinking the stack to one entry keeps its capacity, so a reused reader does not allocate it
// again. That entry is then overwritten, since it may still hold a value frame or an old end.
void valueReader::reset(std::span<const uint8_t> b) {
  if (stack_.empty()) stack_.reserve(kInitialFrames);
  stack_.resize(1);
  stack_[0] = {mode::mTopLevel, bsontype::Type{}, 0};
  d_ = b;
  offset_ = 0;
  frame_ = 0;
}

// ---- frames ----

void valueReader::advanceFrame() {
  // A slot is added only when no popped one is left at this depth. After a single-value reader is
  // spent, frame_ goes from -1 back to 0.
  ++frame_;
  if (Index(frame_) >= stack_.size()) stack_.emplace_back();
  // A reused slot still holds the mode, type and end of the frame popped from it, so it is cleared
  // before the caller fills it in.
  Current() = vrState{};
}

// On a freshly reset reader this lands at index 1 above the top-level frame, so reading the value
// returns to index 0 rather than to -1.
void valueReader::pushElement(bsontype::Type t) {
  advanceFrame();
  Current().m = mode::mElement;
  Current().vType = t;
}

// Used for array values, whose keys are dropped. It differs from pushElement in the mode alone,
// and pop leaves both by one frame.
void valueReader::pushValue(bsontype::Type t) {
  advanceFrame();
  Current().m = mode::mValue;
  Current().vType = t;
}

// Leaves the position on the first element or on the terminator. The declared end is stored here
// and compared when nextElement meets the terminator. The length goes out through the pointer
// because ReadCodeWithScope needs it for its sum.
base::Error valueReader::pushContainer(mode m, int32_t* length) {
  advanceFrame();
  Current().m = m;
  auto n = readLength();
  if (!n) return n.error();
  // The prefix counts its own four bytes, which are already read. A 12-byte document starting at 7
  // has offset_ at 11 here, and 11 + 12 - 4 gives 19, just past its terminator.
  Current().end = offset_ + *n - 4;
  if (length != nullptr) *length = *n;
  return nullptr;
}

// A container frame stands on the value frame that introduced it, so leaving it drops two. A
// single document value uses frames 0 and 1 and ends at -1.
void valueReader::pop() {
  switch (CurrentMode()) {
    case mode::mElement:
    case mode::mValue:
      frame_ -= 1;
      break;
    case mode::mDocument:
    case mode::mArray:
    case mode::mCodeWithScope:
      frame_ -= 2;
      break;
    // The top-level frame stays where it is, so it is still the current frame after its document
    // has ended. With no frame at all, nothing moves either.
    default:
      break;
  }
}

// ---- errors ----

base::Error valueReader::invalidTransitionErr(mode destination, const char* name,
                                              std::vector<mode> modes) const {
  return NewTransitionError(name, ParentMode(), CurrentMode(), destination, std::move(modes),
                            "read");
}

base::Error valueReader::typeError(bsontype::Type t) const {
  // With no current frame there is no slot to index, so the zero type is reported.
  const bsontype::Type have = HasFrame() ? stack_[Index(frame_)].vType : bsontype::Type{};
  return base::New(
      fmt::format("positioned on {}, but attempted to read {}", have.String(), t.String()));
}

// Must be called before pop, because it reads the end of the current frame. The null byte has been
// consumed by then, so one at index 8 is reported as found at 9.
base::Error valueReader::invalidDocumentLengthError() const {
  return base::New(fmt::format("document is invalid, end byte is at {}, but null byte found at {}",
                               stack_[Index(frame_)].end, offset_));
}

// The gate in front of the typed reads. It moves neither the position nor the frame, so after a
// wrong type the caller can still read the value with the matching method. A wrong mode gives a
// transition error, a wrong type gives typeError.
base::Error valueReader::ensureElementValue(bsontype::Type t, mode destination,
                                            const char* name) const {
  const mode m = CurrentMode();
  if (m == mode::mElement || m == mode::mValue) {
    return stack_[Index(frame_)].vType == t ? nullptr : typeError(t);
  }
  return invalidTransitionErr(destination, name, {mode::mElement, mode::mValue});
}

// ---- byte readers ----

base::Result<uint8_t> valueReader::readByte() {
  if (offset_ + 1 > Size()) return base::Unexpected(ErrEOF);
  return d_[Index(offset_++)];
}

// Returns a view into the input, not a copy, so callers copy before handing data out. The sum is
// 64-bit because offset_ is, so a length near the int32 limit cannot wrap past the size check.
base::Result<std::span<const uint8_t>> valueReader::readBytes(int32_t length) {
  if (length < 0) return base::Unexpected(InvalidLength(length));
  if (offset_ + length > Size()) return base::Unexpected(ErrEOF);
  auto out = d_.subspan(Index(offset_), static_cast<size_t>(length));
  offset_ += length;
  return out;
}

// Adds to the end of dst and keeps what is there. Both checks come before the insert, so a failure
// leaves dst and the position as they were. ReadValueBytes relies on the two errors being
// different.
base::Error valueReader::appendBytes(std::vector<uint8_t>& dst, int64_t length) {
  if (length < 0 || length > kMaxInt32) return InvalidLength(length);
  if (offset_ + length > Size()) return ErrEOF;
  const auto from = d_.subspan(Index(offset_), static_cast<size_t>(length));
  dst.insert(dst.end(), from.begin(), from.end());
  offset_ += length;
  return nullptr;
}

base::Result<std::string> valueReader::readCString() {
  const auto rest = d_.subspan(Index(offset_));
  const auto zero = std::find(rest.begin(), rest.end(), uint8_t{0});
  if (zero == rest.end()) return base::Unexpected(ErrEOF);
  const auto n = static_cast<size_t>(zero - rest.begin());
  std::string out = Text(rest.first(n));
  // Steps over the zero byte too, though it is not part of the text: for the bytes 61 00 the text
  // is one character and the position moves by 2.
  offset_ += static_cast<int64_t>(n) + 1;
  return out;
}

base::Error valueReader::skipCString() {
  const auto rest = d_.subspan(Index(offset_));
  // An empty span may carry a null data pointer, which must not be passed to memchr, so it is
  // treated as having no terminator.
  const void* zero = rest.empty() ? nullptr : std::memchr(rest.data(), 0, rest.size());
  if (zero == nullptr) return ErrEOF;
  offset_ += static_cast<const uint8_t*>(zero) - rest.data() + 1;
  return nullptr;
}

// The prefix is signed and returned as it stands, so it can be negative; range checks are left to
// the callers.
base::Result<int32_t> valueReader::peekLength() const {
  if (offset_ + 4 > Size()) return base::Unexpected(ErrEOF);
  return static_cast<int32_t>(base::LoadLE32(d_.data() + offset_));
}

base::Result<int32_t> valueReader::readLength() {
  auto n = peekLength();
  // A prefix cut short by the end of the input leaves the position where it was.
  if (n) offset_ += 4;
  return n;
}

base::Result<uint32_t> valueReader::readu32() {
  if (offset_ + 4 > Size()) return base::Unexpected(ErrEOF);
  const uint32_t v = base::LoadLE32(d_.data() + offset_);
  offset_ += 4;
  return v;
}

base::Result<uint64_t> valueReader::readu64() {
  if (offset_ + 8 > Size()) return base::Unexpected(ErrEOF);
  const uint64_t v = base::LoadLE64(d_.data() + offset_);
  offset_ += 8;
  return v;
}

// int32 L (the text's bytes and its 0x00), the text, 0x00.
base::Result<std::string> valueReader::readString() {
  auto length = readLength();
  if (!length) return base::Unexpected(length.error());
  // A negative length passes this test, since the sum gets smaller, and is caught by the next one.
  // When a length is too long, EOF is the error given.
  if (offset_ + *length > Size()) return base::Unexpected(ErrEOF);
  if (*length <= 0) {
    return base::Unexpected(base::New(fmt::format("invalid string length: {}", *length)));
  }
  // The length is at least 1 and inside the input by now, so this index is valid. For length 2 and
  // bytes 6E 00, it looks at the 00.
  const uint8_t last = d_[Index(offset_ + *length - 1)];
  if (last != 0x00) {
    return base::Unexpected(
        base::New(fmt::format("string does not end with null byte, but with {}", last)));
  }
  // Leaves out the final zero byte, while the position below moves over it.
  std::string out = Text(d_.subspan(Index(offset_), static_cast<size_t>(*length - 1)));
  offset_ += *length;
  return out;
}

// ---- lengths of whole values ----

base::Result<int64_t> valueReader::nextElementLength() const {
  // Needs a current frame; Skip and ReadValueBytes check the mode before they call. Nothing is
  // consumed, so the result counts from the value's first byte, prefix included.
  const bsontype::Type t = stack_[Index(frame_)].vType;
  // Adds in 64 bits whatever the prefix does not count. The result may be negative or above the
  // int32 range, and callers refuse such values.
  auto prefixed = [&](int64_t extra) -> base::Result<int64_t> {
    auto n = peekLength();
    if (!n) return base::Unexpected(n.error());
    return int64_t{*n} + extra;
  };
  switch (t.code) {
    case 0x01:
    case 0x09:
    case 0x11:
    case 0x12:
      return 8;
    case 0x02:
    case 0x0D:
    case 0x0E:
      // The prefix counts the text and its zero byte but not itself: a prefix of 3 means a value
      // of 7 bytes.
      return prefixed(4);
    case 0x03:
    case 0x04:
    case 0x0F:
      // Documents, arrays and code with scope have a total length that already includes the
      // prefix.
      return prefixed(0);
    case 0x05:
      // Four bytes of prefix and one of subtype come on top of the data.
      return prefixed(5);
    case 0x06:
    case 0x0A:
    case 0x7F:
    case 0xFF:
      return 0;
    case 0x07:
      return 12;
    case 0x08:
      return 1;
    // A regex has no prefix, so its length is found by looking for the zero bytes that end the
    // pattern and the options. The scan stops with EOF if either is missing.
    case 0x0B: {
      const auto rest = d_.subspan(Index(offset_));
      const auto first = std::find(rest.begin(), rest.end(), uint8_t{0});
      if (first == rest.end()) return base::Unexpected(ErrEOF);
      const auto second = std::find(first + 1, rest.end(), uint8_t{0});
      if (second == rest.end()) return base::Unexpected(ErrEOF);
      return static_cast<int64_t>(second - rest.begin()) + 1;
    }
    case 0x0C:
      // Four bytes of prefix and the 12-byte object id follow the same rule: a prefix of 2 means
      // 18 bytes.
      return prefixed(16);
    case 0x10:
      return 4;
    case 0x13:
      return 16;
    default:
      return base::Unexpected(
          base::New(fmt::format("attempted to read bytes of unknown BSON type {}", t.String())));
  }
}

base::Error valueReader::Skip() {
  const mode m = CurrentMode();
  if (m != mode::mElement && m != mode::mValue) {
    return invalidTransitionErr(mode::kUnknown, "Skip", {mode::mElement, mode::mValue});
  }
  auto length = nextElementLength();
  // An unknown type or an unreadable length returns here with the frame still in place, so the
  // reader stays on the value.
  if (!length) return length.error();
  // A negative or oversized declared length is refused before anything moves.
  if (*length < 0 || *length > kMaxInt32) return InvalidLength(*length);
  base::Error err;
  // When the length is valid but runs past the input, the position stays and the frame is still
  // popped below. After EOF the caller may therefore stand on the parent or on no frame.
  if (offset_ + *length > Size()) {
    err = ErrEOF;
  } else {
    offset_ += *length;
  }
  pop();
  return err;
}

base::Result<bsontype::Type> valueReader::ReadValueBytes(std::vector<uint8_t>& dst) {
  const mode m = CurrentMode();
  // At the top level the whole document is copied, prefix included, and the frame stays. The
  // length is not required to equal the input size, so bytes after the document are left unread.
  // The zero type is returned because no element type applies.
  if (m == mode::mTopLevel) {
    auto length = peekLength();
    if (!length) return base::Unexpected(length.error());
    if (base::Error err = appendBytes(dst, *length)) return base::Unexpected(err);
    return bsontype::Type{};
  }
  if (m != mode::mElement && m != mode::mValue) {
    return base::Unexpected(
        invalidTransitionErr(mode::kUnknown, "ReadValueBytes", {mode::mElement, mode::mValue}));
  }
  auto length = nextElementLength();
  if (!length) return base::Unexpected(length.error());
  // Taken before pop, after which the current frame is the parent or missing.
  const bsontype::Type t = Current().vType;
  if (base::Error err = appendBytes(dst, *length)) {
    if (err != ErrEOF) return base::Unexpected(err);  // a refused length moves nothing
    pop();
    return base::Unexpected(err);
  }
  pop();
  return t;
}

bsontype::Type valueReader::Type() const {
  return HasFrame() ? stack_[Index(frame_)].vType : bsontype::Type{};
}

// ---- containers ----

base::Result<DocumentReader*> valueReader::ReadDocument() {
  switch (CurrentMode()) {
    case mode::mTopLevel: {
      auto length = readLength();
      if (!length) return base::Unexpected(length.error());
      // The top-level document must fill the input exactly, so a prefix of 5 over 6 bytes is
      // refused just as 10 over 5 bytes is.
      if (*length != Size()) return base::Unexpected(base::New("invalid document length"));
      // No new frame is pushed here; the top-level frame itself gets the end. ReadElement compares
      // its terminator with this value, so ReadDocument has to come first.
      Current().end = offset_ + *length - 4;
      return this;
    }
    case mode::mElement:
    case mode::mValue:
      if (Current().vType != bsontype::EmbeddedDocument) {
        return base::Unexpected(typeError(bsontype::EmbeddedDocument));
      }
      // The value frame stays below the new one, which is why pop later removes two.
      if (base::Error err = pushContainer(mode::mDocument)) return base::Unexpected(err);
      return this;
    default:
      return base::Unexpected(invalidTransitionErr(
          mode::mDocument, "ReadDocument", {mode::mTopLevel, mode::mElement, mode::mValue}));
  }
}

base::Result<ArrayReader*> valueReader::ReadArray() {
  if (base::Error err = ensureElementValue(bsontype::Array, mode::mArray, "ReadArray")) {
    return base::Unexpected(err);
  }
  // ReadArray hands out the same object under another interface; the mArray mode is what makes
  // ReadValue acceptable and ReadElement not.
  if (base::Error err = pushContainer(mode::mArray)) return base::Unexpected(err);
  return this;
}

// int32 total, int32 L, the code's L bytes (its 0x00 last), the scope document.
base::Result<CodeWithScopeRead> valueReader::ReadCodeWithScope() {
  if (base::Error err =
          ensureElementValue(bsontype::CodeWithScope, mode::kUnknown, "ReadCodeWithScope")) {
    return base::Unexpected(err);
  }
  auto total = readLength();
  if (!total) return base::Unexpected(total.error());
  auto str_length = readLength();
  if (!str_length) return base::Unexpected(str_length.error());
  // Rules out zero as well as negative lengths, so taking one byte off the code's size further
  // down cannot wrap around.
  if (*str_length <= 0) {
    return base::Unexpected(base::New(fmt::format("invalid string length: {}", *str_length)));
  }
  auto code = readBytes(*str_length);
  if (!code) return base::Unexpected(code.error());
  int32_t scope_length = 0;
  // Reads the scope document's own prefix, so the returned reader starts on the scope's first
  // element.
  if (base::Error err = pushContainer(mode::mCodeWithScope, &scope_length)) {
    return base::Unexpected(err);
  }
  // The 8 is the total's four bytes and the code length's four. A scope of 12 and code of 2 need a
  // total of 22. Adding in 64 bits keeps two large lengths from overflowing.
  const int64_t components = int64_t{scope_length} + *str_length + 8;
  if (components != *total) {
    return base::Unexpected(base::New(fmt::format(
        "length of CodeWithScope does not match lengths of components; total: {}; components: {}",
        *total, components)));
  }
  return CodeWithScopeRead{Text(code->first(code->size() - 1)), this};
}

// Shared step of ReadElement and ReadValue: one type byte, then the key. A zero type byte ends the
// container and is reported through the error passed in as end. For arrays the returned key is
// empty.
base::Result<std::string> valueReader::nextElement(bool keep_key, const base::Error& end) {
  auto t = readByte();
  if (!t) return base::Unexpected(t.error());
  if (*t == 0x00) {
    // The zero byte has been read, so offset_ must now equal the stored end exactly. On a mismatch
    // the container frame is kept.
    if (offset_ != Current().end) return base::Unexpected(invalidDocumentLengthError());
    pop();
    return base::Unexpected(end);
  }
  std::string key;
  if (keep_key) {
    auto k = readCString();
    if (!k) return base::Unexpected(k.error());
    key = std::move(*k);
    // The frame goes up only once the key is complete, so a key cut short leaves the container as
    // the current frame.
    pushElement(bsontype::Type{*t});
  } else {
    if (base::Error err = skipCString()) return base::Unexpected(err);
    pushValue(bsontype::Type{*t});
  }
  return key;
}

base::Result<std::pair<std::string, ValueReader*>> valueReader::ReadElement() {
  const mode m = CurrentMode();
  if (m != mode::mTopLevel && m != mode::mDocument && m != mode::mCodeWithScope) {
    return base::Unexpected(invalidTransitionErr(
        mode::mElement, "ReadElement", {mode::mTopLevel, mode::mDocument, mode::mCodeWithScope}));
  }
  // The returned pointer is this same reader, now standing on the element. Its value must be read
  // or skipped before the next ReadElement, since an element frame is not an accepted mode.
  auto key = nextElement(true, ErrEOD);
  if (!key) return base::Unexpected(key.error());
  return std::pair<std::string, ValueReader*>{std::move(*key), this};
}

base::Result<ValueReader*> valueReader::ReadValue() {
  if (CurrentMode() != mode::mArray) {
    return base::Unexpected(invalidTransitionErr(mode::mValue, "ReadValue", {mode::mArray}));
  }
  // Array keys are skipped without being compared with the index, so values come in stored order
  // whatever the keys say.
  auto key = nextElement(false, ErrEOA);
  if (!key) return base::Unexpected(key.error());
  return this;
}

// ---- typed reads ----

base::Result<BinaryRead> valueReader::ReadBinary() {
  if (base::Error err = ensureElementValue(bsontype::Binary, mode::kUnknown, "ReadBinary")) {
    return base::Unexpected(err);
  }
  auto length = readLength();
  if (!length) return base::Unexpected(length.error());
  auto subtype = readByte();
  if (!subtype) return base::Unexpected(subtype.error());
  // A negative length does not enter this branch and is refused by readBytes below, so it gives
  // the same error as for other subtypes.
  if (*subtype == bsontype::BinaryBinaryOld && *length >= 0) {
    // The old form repeats its data length inside; any other inner length than the outer one
    // less 4 would read the value out of step with its end: the value is corrupt.
    if (*length < 4) return base::Unexpected(bsoncore::NewOldBinaryLengthError(*length, 0));
    auto inner = readLength();
    if (!inner) return base::Unexpected(inner.error());
    if (*inner != *length - 4) {
      return base::Unexpected(bsoncore::NewOldBinaryLengthError(*length, *inner));
    }
    // From here on the inner length counts: an outer 7 with an inner 3 leaves 3 bytes of data.
    length = inner;
  }
  auto data = readBytes(*length);
  if (!data) return base::Unexpected(data.error());
  pop();
  return BinaryRead{std::vector<uint8_t>(data->begin(), data->end()), *subtype};
}

base::Result<bool> valueReader::ReadBoolean() {
  if (base::Error err = ensureElementValue(bsontype::Boolean, mode::kUnknown, "ReadBoolean")) {
    return base::Unexpected(err);
  }
  auto b = readByte();
  if (!b) return base::Unexpected(b.error());
  // Only 0 and 1 are accepted. The byte is printed in binary, so 2 appears as 10 in the message.
  if (*b > 1) {
    return base::Unexpected(base::New(fmt::format("invalid byte for boolean, {:b}", *b)));
  }
  pop();
  return *b == 1;
}

base::Result<DBPointerRead> valueReader::ReadDBPointer() {
  if (base::Error err = ensureElementValue(bsontype::DBPointer, mode::kUnknown, "ReadDBPointer")) {
    return base::Unexpected(err);
  }
  auto ns = readString();
  if (!ns) return base::Unexpected(ns.error());
  auto oid = readBytes(12);
  if (!oid) return base::Unexpected(oid.error());
  DBPointerRead out{std::move(*ns), {}};
  // readBytes returned exactly 12 bytes, and they are copied in input order because an object id
  // has no byte order to convert.
  std::copy(oid->begin(), oid->end(), out.oid.begin());
  pop();
  return out;
}

base::Result<int64_t> valueReader::ReadDateTime() {
  if (base::Error err = ensureElementValue(bsontype::DateTime, mode::kUnknown, "ReadDateTime")) {
    return base::Unexpected(err);
  }
  auto v = readu64();
  if (!v) return base::Unexpected(v.error());
  pop();
  // Keeps the bit pattern, so eight FF bytes become -1.
  return static_cast<int64_t>(*v);
}

base::Result<primitive::Decimal128> valueReader::ReadDecimal128() {
  if (base::Error err =
          ensureElementValue(bsontype::Decimal128, mode::kUnknown, "ReadDecimal128")) {
    return base::Unexpected(err);
  }
  auto b = readBytes(16);
  if (!b) return base::Unexpected(b.error());
  // The low half comes first in the input, while the constructor takes the high half first.
  const uint64_t l = base::LoadLE64(b->data());
  const uint64_t h = base::LoadLE64(b->data() + 8);
  pop();
  return primitive::Decimal128(h, l);
}

base::Result<double> valueReader::ReadDouble() {
  if (base::Error err = ensureElementValue(bsontype::Double, mode::kUnknown, "ReadDouble")) {
    return base::Unexpected(err);
  }
  auto v = readu64();
  if (!v) return base::Unexpected(v.error());
  pop();
  // The eight bytes are the IEEE 754 pattern itself, so the bits are reinterpreted, not converted
  // as a number.
  return std::bit_cast<double>(*v);
}

base::Result<int32_t> valueReader::ReadInt32() {
  if (base::Error err = ensureElementValue(bsontype::Int32, mode::kUnknown, "ReadInt32")) {
    return base::Unexpected(err);
  }
  // Popping first means the value is left even when too few bytes remain, unlike ReadDouble, which
  // keeps its frame on EOF. The read itself depends on the position alone.
  pop();
  auto v = readu32();
  if (!v) return base::Unexpected(v.error());
  return static_cast<int32_t>(*v);
}

base::Result<int64_t> valueReader::ReadInt64() {
  if (base::Error err = ensureElementValue(bsontype::Int64, mode::kUnknown, "ReadInt64")) {
    return base::Unexpected(err);
  }
  pop();
  auto v = readu64();
  if (!v) return base::Unexpected(v.error());
  return static_cast<int64_t>(*v);
}

base::Result<std::string> valueReader::readPoppedString(bsontype::Type t, const char* name) {
  if (base::Error err = ensureElementValue(t, mode::kUnknown, name)) return base::Unexpected(err);
  // By this point type and mode are accepted; a bad string after this leaves the frame popped.
  pop();
  return readString();
}

base::Result<std::string> valueReader::ReadJavascript() {
  return readPoppedString(bsontype::JavaScript, "ReadJavascript");
}

base::Result<std::string> valueReader::ReadString() {
  return readPoppedString(bsontype::String, "ReadString");
}

base::Result<std::string> valueReader::ReadSymbol() {
  return readPoppedString(bsontype::Symbol, "ReadSymbol");
}

base::Error valueReader::ReadMaxKey() {
  if (base::Error err = ensureElementValue(bsontype::MaxKey, mode::kUnknown, "ReadMaxKey")) {
    return err;
  }
  // Key, null and undefined values have no bytes, so leaving the frame is the whole read and the
  // position stays.
  pop();
  return nullptr;
}

base::Error valueReader::ReadMinKey() {
  if (base::Error err = ensureElementValue(bsontype::MinKey, mode::kUnknown, "ReadMinKey")) {
    return err;
  }
  pop();
  return nullptr;
}

base::Error valueReader::ReadNull() {
  if (base::Error err = ensureElementValue(bsontype::Null, mode::kUnknown, "ReadNull")) {
    return err;
  }
  pop();
  return nullptr;
}

base::Error valueReader::ReadUndefined() {
  if (base::Error err = ensureElementValue(bsontype::Undefined, mode::kUnknown, "ReadUndefined")) {
    return err;
  }
  pop();
  return nullptr;
}

base::Result<primitive::ObjectID> valueReader::ReadObjectID() {
  if (base::Error err = ensureElementValue(bsontype::ObjectID, mode::kUnknown, "ReadObjectID")) {
    return base::Unexpected(err);
  }
  // As in the other reads that pop last, EOF keeps the frame, so the reader still stands on this
  // value.
  auto b = readBytes(12);
  if (!b) return base::Unexpected(b.error());
  primitive::ObjectID oid;
  std::copy(b->begin(), b->end(), oid.begin());
  pop();
  return oid;
}

base::Result<RegexRead> valueReader::ReadRegex() {
  if (base::Error err = ensureElementValue(bsontype::Regex, mode::kUnknown, "ReadRegex")) {
    return base::Unexpected(err);
  }
  auto pattern = readCString();
  if (!pattern) return base::Unexpected(pattern.error());
  // If the options are cut short, the position is already past the pattern while the frame stays
  // on the regex.
  auto options = readCString();
  if (!options) return base::Unexpected(options.error());
  pop();
  return RegexRead{std::move(*pattern), std::move(*options)};
}

// Increment first, then seconds.
base::Result<TimestampRead> valueReader::ReadTimestamp() {
  if (base::Error err = ensureElementValue(bsontype::Timestamp, mode::kUnknown, "ReadTimestamp")) {
    return base::Unexpected(err);
  }
  // For 01000000 02000000 the increment is 1 and the seconds are 2; the result lists them the
  // other way round.
  auto i = readu32();
  if (!i) return base::Unexpected(i.error());
  auto t = readu32();
  if (!t) return base::Unexpected(t.error());
  pop();
  return TimestampRead{*t, *i};
}

}  // namespace legacybson::bsonrw
