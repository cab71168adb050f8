/*
 * Reads BSON from memory or a stream, one typed value at a time, and checks each call against the
 * reader's current position. A stack of frames holds that position: an element, an array value or
 * a nested container gets a frame, and a container's frame records the position just past its last
 * byte. Callers alternate between ReadElement or ReadValue, which take the type byte and key, and
 * a typed read, Skip or ReadValueBytes, which takes the value. Scalar reads check the type, take
 * their bytes from src_ and then call Pop. Readers over memory are pooled and must be detached
 * before reuse.
 */
#include "quarro-driver/bson/value_reader.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "base/pool.h"
#include "quarro-driver/bsoncore/errors.h"

namespace quarro::bson {
namespace {

base::Pool<BinaryValueReader>& ReaderPool() {
  // Never deleted, so a reader released while the program shuts down still finds its pool.
  static auto* pool = new base::Pool<BinaryValueReader>(64);
  return *pool;
}

base::Error InvalidLength(int64_t n) { return base::New(fmt::format("invalid length: {}", n)); }

base::Error InvalidStringLength(int64_t n) {
  return base::New(fmt::format("invalid string length: {}", n));
}

}  // namespace

BinaryValueReader::BinaryValueReader() {
  stack_.reserve(kInitialFrames);
  // The bottom frame always exists: the Reset methods write stack_[0] directly, and Pop never goes
  // below it.
  stack_.push_back(Frame{});
}

// ---- Set-up -------------------------------------------------------------------------------------

void BinaryValueReader::ResetToDocument(std::span<const uint8_t> b) {
  buffered_ = BufferedByteSrc(b);
  // Points into this object, so the reader must stay where it is while in use.
  src_ = &buffered_;
  frame_ = 0;
  stack_.resize(1);
  // The end is the buffer's size only until ReadDocument replaces it with the length the document
  // declares.
  stack_[0] = Frame{Mode::kTopLevel, bsoncore::Type{}, static_cast<int64_t>(b.size())};
}

void BinaryValueReader::ResetToValue(bsoncore::Type t, std::span<const uint8_t> b) {
  ResetToDocument(b);
  // The type comes from the caller because a bare value has no type byte or key in front of it.
  // The end of 0 gives Pop nothing to skip in this frame.
  stack_[0] = Frame{Mode::kValue, t, 0};
}

void BinaryValueReader::ResetToStream(ByteStream& stream) {
  streaming_ = std::make_unique<StreamingByteSrc>(stream);
  src_ = streaming_.get();
  frame_ = 0;
  stack_.resize(1);
  // The end stays 0 until ReadDocument has read the length, since a stream's size is not known
  // beforehand.
  stack_[0] = Frame{Mode::kTopLevel, bsoncore::Type{}, 0};
}

// Puts the reader on a value whose type byte and key have already been consumed elsewhere. The
// source must stand at the value's first byte.
void BinaryValueReader::PushElementForValue(bsoncore::Type t) {
  AdvanceFrame();
  Current().mode = Mode::kElement;
  Current().v_type = t;
}

// Lets go of the source and of the caller's bytes while keeping the capacity of stack_ and
// scratch_ for the next user. src_ is null afterwards, so one of the Reset methods must run before
// any read.
void BinaryValueReader::Detach() {
  buffered_.Reset();
  streaming_.reset();
  src_ = nullptr;
  frame_ = 0;
  stack_.resize(1);
  stack_[0] = Frame{};
  scratch_.clear();
}

namespace internal_value_reader {
void ReturnToPool::operator()(BinaryValueReader* vr) const {
  if (vr == nullptr) return;
  // Must come before Put, since from then on another caller may take the reader.
  vr->Detach();
  ReaderPool().Put(std::unique_ptr<BinaryValueReader>(vr));
}
}  // namespace internal_value_reader

PooledValueReader NewBufferedDocumentReader(std::span<const uint8_t> b) {
  std::unique_ptr<BinaryValueReader> vr = ReaderPool().Get();
  // The pool can come back empty-handed; a reader made here joins it later through the deleter.
  if (vr == nullptr) vr = std::make_unique<BinaryValueReader>();
  vr->ResetToDocument(b);
  return PooledValueReader(vr.release());
}

PooledValueReader NewBufferedValueReader(bsoncore::Type t, std::span<const uint8_t> b) {
  PooledValueReader vr = NewBufferedDocumentReader(b);
  vr->ResetToValue(t, b);
  return vr;
}

std::unique_ptr<BinaryValueReader> NewDocumentReader(ByteStream& stream) {
  // Owned by a plain unique_ptr, so a stream reader is destroyed after use and does not enter the
  // pool.
  auto vr = std::make_unique<BinaryValueReader>();
  vr->ResetToStream(stream);
  return vr;
}

// ---- Frames -------------------------------------------------------------------------------------

Mode BinaryValueReader::ParentMode() const {
  // The bottom frame has no parent and reports the default mode.
  return frame_ > 0 ? stack_[static_cast<size_t>(frame_ - 1)].mode : Mode{};
}

void BinaryValueReader::AdvanceFrame() {
  // stack_ keeps the frames that Pop has left, and frame_ marks the live top. A push may move the
  // storage, so a reference from Current() must not be kept across this call.
  if (static_cast<size_t>(frame_ + 1) >= stack_.size()) stack_.push_back(Frame{});
  ++frame_;
  // A reused slot still holds its old contents; a stale end would make Pop discard bytes of the
  // next value.
  Current() = Frame{};
}

// Leaves the current value, and for some modes the frames beneath it as well, as FramesEndedBy
// decides. Inside a container that ends at 50, a position of 42 means 8 bytes are skipped first. A
// scalar's frame has end 0, so nothing is skipped for it. If skipping fails, the frame stays
// current.
base::Error BinaryValueReader::Pop() {
  const int leave = FramesEndedBy(Current().mode);
  for (int i = 0; i < leave && frame_ > 0; ++i) {
    // Skip whatever the caller left unread inside the frame.
    const int64_t end = Current().end;
    const int64_t pos = src_->Pos();
    if (pos < end) {
      if (base::Error err = src_->Discard(end - pos).err) return err;
    }
    --frame_;
  }
  if (src_->Streamable() && frame_ == 0) {
    // Rebase: positions on a stream restart at 0 after every completed top-level value, so a
    // stream of any length never overflows them.
    const int64_t pos = src_->Pos();
    // Finishing a field directly under the top level comes here too, so the document's end has to
    // shrink with the position. With the end at 100 and 30 bytes consumed, the end becomes 70 and
    // counting restarts at 0.
    stack_[0].end = stack_[0].end > pos ? stack_[0].end - pos : 0;
    src_->Reset();
  }
  return nullptr;
}

base::Error BinaryValueReader::Transition(const char* name, Mode destination,
                                          std::vector<Mode> modes) const {
  // Only builds the error; the reader's mode and position stay as they are.
  return base::MakeError<TransitionError>(name, ParentMode(), Current().mode, destination,
                                          std::move(modes), "read");
}

base::Error BinaryValueReader::EnsureElementValue(bsoncore::Type t, Mode destination,
                                                  const char* name) const {
  // Runs before any byte of the value is consumed. After a type mismatch the reader is still on
  // the same value, and the caller can read it with the matching method or skip it.
  const Frame& f = Current();
  if (f.mode == Mode::kElement || f.mode == Mode::kValue) {
    if (f.v_type != t) {
      return base::New(fmt::format("positioned on {}, but attempted to read {}",
                                   bsoncore::String(f.v_type), bsoncore::String(t)));
    }
    return nullptr;
  }
  return Transition(name, destination, {Mode::kElement, Mode::kValue});
}

// ---- Primitives ---------------------------------------------------------------------------------

base::Result<std::span<const uint8_t>> BinaryValueReader::ReadBytes(int64_t n) {
  // The returned view is short-lived: on a stream it points into scratch_, which the next call
  // overwrites. Callers copy what they keep before reading on.
  if (n < 0) return base::Unexpected(InvalidLength(n));
  if (src_->Streamable()) {
    // The length comes from the input: never allocate more than a server could have sent.
    if (n > kMaxStreamValueLength) {
      return base::Unexpected(
          base::New(fmt::format("length {} exceeds the maximum of {} bytes for a streamed value", n,
                                kMaxStreamValueLength)));
    }
    // The bytes may never come: the buffer grows as they arrive, not to the declared length.
    scratch_.clear();
    if (n == 0) return std::span<const uint8_t>();
    if (base::Error err = streaming_->ReadAppend(scratch_, n).err) return base::Unexpected(err);
    return std::span<const uint8_t>(scratch_);
  }
  // Peeking first shows that all n bytes are present, so the discard that follows has them to
  // take, and input that is too short leaves the position alone.
  ViewResult peek = src_->Peek(n);
  if (peek.err) return base::Unexpected(peek.err);
  (void)src_->Discard(n);
  return peek.bytes;
}

base::Result<int32_t> BinaryValueReader::ReadI32() {
  auto b = ReadBytes(4);
  if (!b) return base::Unexpected(b.error());
  int32_t v;
  // The bytes may lie at any alignment, so they are copied and not read through a cast pointer.
  // They are taken in stored order, which for BSON's little-endian integers requires a
  // little-endian host.
  std::memcpy(&v, b->data(), 4);
  return v;
}

base::Result<uint32_t> BinaryValueReader::ReadU32() {
  auto v = ReadI32();
  if (!v) return base::Unexpected(v.error());
  // Keeps the bits: -1 becomes 4294967295.
  return static_cast<uint32_t>(*v);
}

base::Result<int64_t> BinaryValueReader::ReadI64() {
  auto b = ReadBytes(8);
  if (!b) return base::Unexpected(b.error());
  int64_t v;
  std::memcpy(&v, b->data(), 8);
  return v;
}

base::Result<uint64_t> BinaryValueReader::ReadU64() {
  auto v = ReadI64();
  if (!v) return base::Unexpected(v.error());
  return static_cast<uint64_t>(*v);
}

// Leaves the position on the length field, so a caller that then takes the whole value gets the
// field along with it.
base::Result<int32_t> BinaryValueReader::PeekLength() {
  ViewResult peek = src_->Peek(4);
  if (peek.err) return base::Unexpected(peek.err);
  int32_t v;
  std::memcpy(&v, peek.bytes.data(), 4);
  return v;
}

base::Result<std::string> BinaryValueReader::ReadCString() {
  auto b = src_->ReadSlice(0);
  if (!b) return base::Unexpected(b.error());
  // The slice includes the 0x00 it stopped at: for "ab" it has 3 bytes, of which 2 are text.
  return std::string(reinterpret_cast<const char*>(b->data()), b->size() - 1);
}

// A counted string: int32 n (at least 1), n - 1 text bytes, 0x00.
base::Result<std::string> BinaryValueReader::ReadStringBytes() {
  auto length = ReadI32();
  if (!length) return base::Unexpected(length.error());
  // The length counts the terminator, so 0 cannot be valid. Letting it through would call back()
  // on an empty span and make size() - 1 wrap.
  if (*length <= 0) return base::Unexpected(InvalidStringLength(*length));
  auto b = ReadBytes(*length);
  if (!b) return base::Unexpected(b.error());
  if (b->back() != 0) {
    return base::Unexpected(
        base::New(fmt::format("string does not end with null byte, but with {}", b->back())));
  }
  // Built from the counted size, so 0x00 bytes within the text are kept. For "hi" the length is 3
  // and the result has 2 characters.
  return std::string(reinterpret_cast<const char*>(b->data()), b->size() - 1);
}

// Measures the value at the current position, its own length field included, without consuming it.
// Fixed-size types return at once; the others set extra, the bytes that their length field does
// not count.
base::Result<int32_t> BinaryValueReader::PeekNextValueSize() {
  const bsoncore::Type t = Current().v_type;
  int64_t extra = 0;
  switch (t) {
    case bsoncore::TypeDouble:
    case bsoncore::TypeDateTime:
    case bsoncore::TypeTimestamp:
    case bsoncore::TypeInt64:
      return 8;
    case bsoncore::TypeUndefined:
    case bsoncore::TypeNull:
    case bsoncore::TypeMaxKey:
    case bsoncore::TypeMinKey:
      return 0;
    case bsoncore::TypeObjectID:
      return 12;
    case bsoncore::TypeBoolean:
      return 1;
    case bsoncore::TypeInt32:
      return 4;
    case bsoncore::TypeDecimal128:
      return 16;
    case bsoncore::TypeRegex: {
      // A regex has no length field, so the source has to search for its two terminators.
      auto n = src_->RegexLength();
      if (!n) return base::Unexpected(n.error());
      if (*n > std::numeric_limits<int32_t>::max()) return base::Unexpected(InvalidLength(*n));
      return static_cast<int32_t>(*n);
    }
    case bsoncore::TypeString:
    case bsoncore::TypeJavaScript:
    case bsoncore::TypeSymbol:
      // The length leaves out its own 4 bytes: "hi" declares 3 and occupies 7.
      extra = 4;
      break;
    case bsoncore::TypeEmbeddedDocument:
    case bsoncore::TypeArray:
    case bsoncore::TypeCodeWithScope:
      // These lengths already count themselves and everything inside, so nothing is added. Only
      // these types reach the check below with 0.
      extra = 0;
      break;
    case bsoncore::TypeBinary:
      // The length covers the data alone, leaving out its own 4 bytes and the subtype byte: 10
      // data bytes occupy 15.
      extra = 5;
      break;
    case bsoncore::TypeDBPointer:
      // Adds the string's 4-byte length field and the 12-byte object id: a namespace of "a.b"
      // declares 4 and the value occupies 20.
      extra = 16;
      break;
    default:
      return base::Unexpected(base::New(
          fmt::format("attempted to read bytes of unknown BSON type {}", bsoncore::String(t))));
  }
  auto length = PeekLength();
  if (!length) return base::Unexpected(length.error());
  // A container shorter than the empty document cannot be measured by its length: taking or
  // skipping that many bytes would stop inside the value.
  if (extra == 0 && *length < bsoncore::EmptyDocumentLength) {
    return base::Unexpected(InvalidLength(*length));
  }
  // A sum past the int32 range wraps negative and is then refused by the caller as an invalid
  // length, so the position never moves backwards.
  return static_cast<int32_t>(static_cast<uint32_t>(*length) + static_cast<uint32_t>(extra));
}

// Overwrites the current frame, so a nested container must have called AdvanceFrame first.
base::Error BinaryValueReader::ReadContainerLength(Mode mode) {
  auto length = ReadI32();
  if (!length) return length.error();
  Current().mode = mode;
  // The declared length includes the 4 bytes just read. A container that starts at 10 with length
  // 20 leaves the position at 14 and gets the end 14 + 20 - 4 = 30. Starting from the 64-bit
  // position keeps the sum out of int32 range trouble.
  Current().end = src_->Pos() + *length - 4;
  return nullptr;
}

// ---- Containers ---------------------------------------------------------------------------------

base::Result<DocumentReader*> BinaryValueReader::ReadDocument() {
  switch (Current().mode) {
    // The top-level document uses the bottom frame itself, so no frame is pushed and only its end
    // changes.
    case Mode::kTopLevel: {
      auto length = ReadI32();
      if (!length) return base::Unexpected(length.error());
      if (*length <= 4) return base::Unexpected(InvalidStringLength(*length));
      stack_[0].end = src_->Pos() + *length - 4;
      return this;
    }
    case Mode::kElement:
    case Mode::kValue:
      // With the mode already known to fit and the type known to differ, the call below can only
      // return the mismatch error.
      if (Current().v_type != bsoncore::TypeEmbeddedDocument) {
        return base::Unexpected(
            EnsureElementValue(bsoncore::TypeEmbeddedDocument, Mode::kDocument, "ReadDocument"));
      }
      AdvanceFrame();
      if (base::Error err = ReadContainerLength(Mode::kDocument)) return base::Unexpected(err);
      // The same object serves as the nested reader. A nested document must therefore be finished
      // before the outer one is read further.
      return this;
    default:
      return base::Unexpected(Transition("ReadDocument", Mode::kDocument,
                                         {Mode::kTopLevel, Mode::kElement, Mode::kValue}));
  }
}

base::Result<ArrayReader*> BinaryValueReader::ReadArray() {
  // There is no top-level case: an array standing alone is read after ResetToValue has set its
  // type.
  if (base::Error err = EnsureElementValue(bsoncore::TypeArray, Mode::kArray, "ReadArray")) {
    return base::Unexpected(err);
  }
  AdvanceFrame();
  if (base::Error err = ReadContainerLength(Mode::kArray)) return base::Unexpected(err);
  return this;
}

base::Result<ReadCodeWithScopeResult> BinaryValueReader::ReadCodeWithScope() {
  if (base::Error err =
          EnsureElementValue(bsoncore::TypeCodeWithScope, Mode{}, "ReadCodeWithScope")) {
    return base::Unexpected(err);
  }
  auto total = ReadI32();
  if (!total) return base::Unexpected(total.error());
  auto str_length = ReadI32();
  if (!str_length) return base::Unexpected(str_length.error());
  // The code's length counts its terminator; a 0 here would make the size() - 1 below wrap.
  if (*str_length <= 0) return base::Unexpected(InvalidStringLength(*str_length));
  auto code_bytes = ReadBytes(*str_length);
  if (!code_bytes) return base::Unexpected(code_bytes.error());
  // The code's terminator is dropped unchecked, as the scope's length check catches a bad layout.
  std::string code(reinterpret_cast<const char*>(code_bytes->data()), code_bytes->size() - 1);
  AdvanceFrame();
  // On a stream this read overwrites the buffer that code_bytes views, which is why the code was
  // copied first.
  auto scope_length = ReadI32();
  if (!scope_length) return base::Unexpected(scope_length.error());
  Current().mode = Mode::kCodeWithScope;
  Current().end = src_->Pos() + *scope_length - 4;
  // The 8 stands for the total's own field and the code's length field; the scope's length already
  // counts itself. Code "x" with an empty scope gives 2 + 8 + 5 = 15. The sum is 64-bit so that
  // large lengths cannot overflow it.
  const int64_t components = int64_t{*str_length} + 8 + int64_t{*scope_length};
  if (components != *total) {
    return base::Unexpected(base::New(
        fmt::format("length of CodeWithScope does not match lengths of components; total: {}; "
                    "components: {}",
                    *total, components)));
  }
  return ReadCodeWithScopeResult{std::move(code), this};
}

base::Result<ReadElementViewResult> DocumentReader::ReadElementView(std::string& scratch) {
  auto elem = ReadElement();
  if (!elem) return base::Unexpected(elem.error());
  // The key moves into the caller's string so that the returned view has an owner. The view holds
  // until scratch is next changed.
  scratch = std::move(elem->key);
  return ReadElementViewResult{scratch, elem->value};
}

// Takes the type byte and key of the next element and pushes its frame. The key is returned with
// its 0x00, so even an empty key has size 1, and an empty span can only mean the end of the
// document.
base::Result<std::span<const uint8_t>> BinaryValueReader::ReadElementKey() {
  const Mode mode = Current().mode;
  if (mode != Mode::kTopLevel && mode != Mode::kDocument && mode != Mode::kCodeWithScope) {
    return base::Unexpected(Transition("ReadElement", Mode::kElement,
                                       {Mode::kTopLevel, Mode::kDocument, Mode::kCodeWithScope}));
  }
  auto t = src_->ReadByte();
  if (!t) return base::Unexpected(t.error());
  if (*t == 0) {
    const int64_t pos = src_->Pos();
    // The position is already past the null byte. In an empty document of 5 bytes the end is 5,
    // and reading the terminator moves the position from 4 to 5.
    if (pos != Current().end) {
      return base::Unexpected(
          base::New(fmt::format("document is invalid, end byte is at {}, but null byte found at {}",
                                Current().end, pos)));
    }
    (void)Pop();
    // The result of Pop can be ignored: the position equals the frame's end, so there was nothing
    // to skip.
    return std::span<const uint8_t>();
  }
  auto key = src_->ReadSlice(0);
  if (!key) return base::Unexpected(key.error());
  AdvanceFrame();
  Current().mode = Mode::kElement;
  Current().v_type = bsoncore::Type{*t};
  return *key;
}

base::Result<ReadElementResult> BinaryValueReader::ReadElement() {
  auto key = ReadElementKey();
  if (!key) return base::Unexpected(key.error());
  // ErrEOD marks the normal end of a document; callers loop until they see it.
  if (key->empty()) return base::Unexpected(ErrEOD);
  return ReadElementResult{std::string(reinterpret_cast<const char*>(key->data()), key->size() - 1),
                           this};
}

base::Result<ReadElementViewResult> BinaryValueReader::ReadElementView(std::string& scratch) {
  auto key = ReadElementKey();
  if (!key) return base::Unexpected(key.error());
  if (key->empty()) return base::Unexpected(ErrEOD);
  // Over memory the view points straight at the input, so no string is built and scratch is not
  // touched.
  std::string_view k(reinterpret_cast<const char*>(key->data()), key->size() - 1);
  if (src_->Streamable()) {  // the view would not outlive the source's next refill
    scratch.assign(k);
    k = scratch;
  }
  return ReadElementViewResult{k, this};
}

base::Result<ValueReader*> BinaryValueReader::ReadValue() {
  // Array values are accepted only directly inside an array. Once a value's frame is pushed, it
  // has to be read or skipped before the next call.
  if (Current().mode != Mode::kArray) {
    return base::Unexpected(Transition("ReadValue", Mode::kValue, {Mode::kArray}));
  }
  auto t = src_->ReadByte();
  if (!t) return base::Unexpected(t.error());
  if (*t == 0) {
    const int64_t pos = src_->Pos();
    if (pos != Current().end) {
      return base::Unexpected(
          base::New(fmt::format("document is invalid, end byte is at {}, but null byte found at {}",
                                Current().end, pos)));
    }
    (void)Pop();
    // The array's counterpart of ErrEOD: its frame is already popped, and the reader is back in
    // the enclosing container.
    return base::Unexpected(ErrEOA);
  }
  // Array keys are not checked against the element's index.
  auto key = src_->ReadSlice(0);
  if (!key) return base::Unexpected(key.error());
  AdvanceFrame();
  Current().mode = Mode::kValue;
  Current().v_type = bsoncore::Type{*t};
  return this;
}

// ---- Scalars ------------------------------------------------------------------------------------

base::Result<Binary> BinaryValueReader::ReadBinary() {
  if (base::Error err = EnsureElementValue(bsoncore::TypeBinary, Mode{}, "ReadBinary")) {
    return base::Unexpected(err);
  }
  auto length = ReadI32();
  if (!length) return base::Unexpected(length.error());
  auto subtype = src_->ReadByte();
  if (!subtype) return base::Unexpected(subtype.error());
  int32_t n = *length;
  // A negative length passes by this branch and is refused in ReadBytes. With an outer length of
  // 10, the inner one must be 6, and 6 data bytes follow.
  if (*subtype == bsoncore::kBinarySubtypeBinaryOld && n >= 0) {
    // The old form repeats its data length inside. Any other inner length than the outer one less
    // 4 would leave the reader out of step with the value's end: the value is corrupt.
    if (n < 4) return base::Unexpected(bsoncore::NewOldBinaryLengthError(n, 0));
    auto inner = ReadI32();
    if (!inner) return base::Unexpected(inner.error());
    if (*inner != n - 4) return base::Unexpected(bsoncore::NewOldBinaryLengthError(n, *inner));
    n = *inner;
  }
  auto data = ReadBytes(n);
  if (!data) return base::Unexpected(data.error());
  // Copies the data while the view still holds, before Pop can move the source.
  Binary b{*subtype, std::vector<uint8_t>(data->begin(), data->end())};
  if (base::Error err = Pop()) return base::Unexpected(err);
  return b;
}

base::Result<bool> BinaryValueReader::ReadBoolean() {
  if (base::Error err = EnsureElementValue(bsoncore::TypeBoolean, Mode{}, "ReadBoolean")) {
    return base::Unexpected(err);
  }
  auto b = src_->ReadByte();
  if (!b) return base::Unexpected(b.error());
  // Only 0 and 1 are accepted. The message shows the byte in base 2, so a 2 appears as "10".
  if (*b > 1) {
    return base::Unexpected(base::New(fmt::format("invalid byte for boolean, {:b}", *b)));
  }
  if (base::Error err = Pop()) return base::Unexpected(err);
  return *b == 1;
}

base::Result<DBPointer> BinaryValueReader::ReadDBPointer() {
  if (base::Error err = EnsureElementValue(bsoncore::TypeDBPointer, Mode{}, "ReadDBPointer")) {
    return base::Unexpected(err);
  }
  auto ns = ReadStringBytes();
  if (!ns) return base::Unexpected(ns.error());
  auto oid = ReadBytes(12);
  if (!oid) return base::Unexpected(oid.error());
  DBPointer p{std::move(*ns), ObjectID{}};
  std::memcpy(p.Pointer.data(), oid->data(), 12);
  if (base::Error err = Pop()) return base::Unexpected(err);
  return p;
}

// The shared path for values of fixed size: check the type, run read, then leave the frame. Pop
// runs only after read succeeds, so a failed read leaves the value's frame in place.
template <class T, class Read>
base::Result<T> BinaryValueReader::ReadFixedValue(bsoncore::Type t, const char* name, Read read) {
  if (base::Error err = EnsureElementValue(t, Mode{}, name)) return base::Unexpected(err);
  base::Result<T> v = read();
  if (!v) return v;
  if (base::Error err = Pop()) return base::Unexpected(err);
  return v;
}

base::Result<int64_t> BinaryValueReader::ReadDateTime() {
  return ReadFixedValue<int64_t>(bsoncore::TypeDateTime, "ReadDateTime", [&] { return ReadI64(); });
}

base::Result<Decimal128> BinaryValueReader::ReadDecimal128() {
  return ReadFixedValue<Decimal128>(bsoncore::TypeDecimal128, "ReadDecimal128",
                                    [&]() -> base::Result<Decimal128> {
                                      // The low half is stored first, while the constructor takes
                                      // the high half first.
                                      auto low = ReadU64();
                                      if (!low) return base::Unexpected(low.error());
                                      auto high = ReadU64();
                                      if (!high) return base::Unexpected(high.error());
                                      return Decimal128(*high, *low);
                                    });
}

base::Result<double> BinaryValueReader::ReadDouble() {
  return ReadFixedValue<double>(bsoncore::TypeDouble, "ReadDouble", [&]() -> base::Result<double> {
    auto bits = ReadU64();
    if (!bits) return base::Unexpected(bits.error());
    return std::bit_cast<double>(*bits);
  });
}

base::Result<int32_t> BinaryValueReader::ReadInt32() {
  return ReadFixedValue<int32_t>(bsoncore::TypeInt32, "ReadInt32", [&] { return ReadI32(); });
}

base::Result<int64_t> BinaryValueReader::ReadInt64() {
  return ReadFixedValue<int64_t>(bsoncore::TypeInt64, "ReadInt64", [&] { return ReadI64(); });
}

// Strings, JavaScript code and symbols share one layout and differ only in the type required and
// the method named in errors.
base::Result<std::string> BinaryValueReader::ReadStringValue(bsoncore::Type t, const char* name) {
  if (base::Error err = EnsureElementValue(t, Mode{}, name)) return base::Unexpected(err);
  auto s = ReadStringBytes();
  if (!s) return base::Unexpected(s.error());
  if (base::Error err = Pop()) return base::Unexpected(err);
  return s;
}

base::Result<std::string> BinaryValueReader::ReadJavascript() {
  return ReadStringValue(bsoncore::TypeJavaScript, "ReadJavascript");
}

base::Result<std::string> BinaryValueReader::ReadString() {
  return ReadStringValue(bsoncore::TypeString, "ReadString");
}

base::Result<std::string> BinaryValueReader::ReadSymbol() {
  return ReadStringValue(bsoncore::TypeSymbol, "ReadSymbol");
}

base::Error BinaryValueReader::ReadEmpty(bsoncore::Type t, const char* name) {
  if (base::Error err = EnsureElementValue(t, Mode{}, name)) return err;
  // These types have no bytes after the key, so leaving the frame is the whole read.
  return Pop();
}

base::Error BinaryValueReader::ReadMaxKey() {
  return ReadEmpty(bsoncore::TypeMaxKey, "ReadMaxKey");
}
base::Error BinaryValueReader::ReadMinKey() {
  return ReadEmpty(bsoncore::TypeMinKey, "ReadMinKey");
}
base::Error BinaryValueReader::ReadNull() { return ReadEmpty(bsoncore::TypeNull, "ReadNull"); }
base::Error BinaryValueReader::ReadUndefined() {
  return ReadEmpty(bsoncore::TypeUndefined, "ReadUndefined");
}

base::Result<ObjectID> BinaryValueReader::ReadObjectID() {
  if (base::Error err = EnsureElementValue(bsoncore::TypeObjectID, Mode{}, "ReadObjectID")) {
    return base::Unexpected(err);
  }
  auto b = ReadBytes(12);
  if (!b) return base::Unexpected(b.error());
  ObjectID oid;
  std::memcpy(oid.data(), b->data(), 12);
  if (base::Error err = Pop()) return base::Unexpected(err);
  return oid;
}

base::Result<Regex> BinaryValueReader::ReadRegex() {
  if (base::Error err = EnsureElementValue(bsoncore::TypeRegex, Mode{}, "ReadRegex")) {
    return base::Unexpected(err);
  }
  // Pattern and options are two null-terminated strings in a row, without a length in front, so
  // neither can contain 0x00.
  auto pattern = ReadCString();
  if (!pattern) return base::Unexpected(pattern.error());
  auto options = ReadCString();
  if (!options) return base::Unexpected(options.error());
  if (base::Error err = Pop()) return base::Unexpected(err);
  return Regex{std::move(*pattern), std::move(*options)};
}

base::Result<Timestamp> BinaryValueReader::ReadTimestamp() {
  if (base::Error err = EnsureElementValue(bsoncore::TypeTimestamp, Mode{}, "ReadTimestamp")) {
    return base::Unexpected(err);
  }
  // The two halves are stored in the opposite order to the one in which Timestamp takes them, so
  // the reads must not be swapped.
  auto i = ReadU32();
  if (!i) return base::Unexpected(i.error());
  auto t = ReadU32();
  if (!t) return base::Unexpected(t.error());
  if (base::Error err = Pop()) return base::Unexpected(err);
  return Timestamp{*t, *i};
}

// Meaningful only on an element or array value; elsewhere it is the frame's default type.
bsoncore::Type BinaryValueReader::Type() const { return Current().v_type; }

// ---- Skipping and raw bytes ---------------------------------------------------------------------

base::Error BinaryValueReader::Skip() {
  const Mode mode = Current().mode;
  if (mode != Mode::kElement && mode != Mode::kValue) {
    return Transition("Skip", Mode{}, {Mode::kElement, Mode::kValue});
  }
  // Passes over the value by its size alone: a nested document goes in one step and its contents
  // are not checked.
  auto size = PeekNextValueSize();
  if (!size) return size.error();
  // A size sum that wrapped arrives here as a negative number: a string length of 2147483647 plus
  // 4 becomes -2147483645.
  if (*size < 0) return InvalidLength(*size);
  if (base::Error err = src_->Discard(*size).err) return err;
  return Pop();
}

base::Result<bsoncore::Type> BinaryValueReader::ReadValueBytes(std::vector<uint8_t>& dst) {
  switch (Current().mode) {
    case Mode::kTopLevel: {
      // Peeked, not read, so the length field is part of the bytes handed out. They are appended
      // to dst, which keeps what it already held, and the type returned is the default one.
      auto length = PeekLength();
      if (!length) return base::Unexpected(length.error());
      // Shorter than the empty document would hand out a fragment and leave the reader inside
      // the length field.
      if (*length < bsoncore::EmptyDocumentLength) return base::Unexpected(InvalidLength(*length));
      auto b = ReadBytes(*length);
      if (!b) return base::Unexpected(b.error());
      dst.insert(dst.end(), b->begin(), b->end());
      return bsoncore::Type{};
    }
    case Mode::kElement:
    case Mode::kValue: {
      const bsoncore::Type t = Current().v_type;
      auto size = PeekNextValueSize();
      if (!size) return base::Unexpected(size.error());
      // Also turns down a negative size, so no separate check is needed here as there is in Skip.
      auto b = ReadBytes(*size);
      if (!b) return base::Unexpected(b.error());
      // Copy before popping: on a stream the pop may not move bytes, but the view is ours only
      // until the next read.
      dst.insert(dst.end(), b->begin(), b->end());
      if (base::Error err = Pop()) return base::Unexpected(err);
      return t;
    }
    default:
      return base::Unexpected(Transition("readValueBytes", Mode{}, {Mode::kElement, Mode::kValue}));
  }
}

}  // namespace quarro::bson
