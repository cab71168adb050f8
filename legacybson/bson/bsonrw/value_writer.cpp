// Byte layouts (all numbers little-endian):
//   document/array   int32 total length (itself included), elements, 0x00
//   element          type code, key (array: the decimal index), 0x00, value
//   string/js/symbol int32 (text bytes + 1), text, 0x00
//   code with scope  int32 total, string, document
//   db pointer       string (the namespace), 12 identifier bytes
//   timestamp        uint32 increment, uint32 seconds
// Keys are checked for 0x00 when their value arrives, so the refusal leaves the element unwritten.

#include "legacybson/bson/bsonrw/value_writer.h"

#include <atomic>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "base/bytes.h"
#include "legacybson/bsoncore/append.h"
#include "legacybson/bsoncore/value.h"

namespace legacybson::bsonrw {

namespace {

// A writer whose buffer grew past this goes back to the pool without it, so that one huge
// document does not pin its memory for the life of the process.
constexpr size_t kMaxPooledBuffer = 16 * 1024 * 1024;

// One limit shared by all writers in the process. It stands alone and guards no other data, so
// writeLength reads it with relaxed ordering.
std::atomic<int64_t> max_size{kMaxSize};

// Asked about keys and regex parts, which BSON ends with 0x00 and gives no length: a zero inside
// would cut them short for a reader. Length-prefixed text is not checked.
bool HasZero(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Shifting the unsigned form makes the byte order independent of the host: 258 becomes 02 01 00
// 00, and -1 becomes FF FF FF FF.
void AppendI32(std::vector<uint8_t>& b, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  const uint8_t bytes[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8),
                            static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 24)};
  b.insert(b.end(), bytes, bytes + 4);
}

// The low half goes first, which keeps all eight bytes little-endian: 4294967296 becomes 00 00 00
// 00 01 00 00 00.
void AppendI64(std::vector<uint8_t>& b, int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  AppendI32(b, static_cast<int32_t>(static_cast<uint32_t>(u)));
  AppendI32(b, static_cast<int32_t>(static_cast<uint32_t>(u >> 32)));
}

void AppendText(std::vector<uint8_t>& b, std::string_view s) {
  b.insert(b.end(), reinterpret_cast<const uint8_t*>(s.data()),
           reinterpret_cast<const uint8_t*>(s.data()) + s.size());
}

}  // namespace

int64_t SetMaxSizeForTest(int64_t size) { return max_size.exchange(size); }

// The number is the size of the whole buffer when the length was due, and the wording stays the
// same under a lowered test limit.
std::string errMaxDocumentSizeExceeded::Message() const {
  return fmt::format("document size ({}) is larger than the max int32", size_);
}

// ---- frames ----

void valueWriter::reset(std::vector<uint8_t> buf) {
  // A new writer has no frames at all, so reset must run before any call that looks at the current
  // frame. Later resets find storage already there.
  if (stack_.empty()) stack_.reserve(kInitialFrames);
  stack_.resize(1);
  stack_[0] = vwState{mode::mTopLevel, {}, 0, 0};
  buf_ = std::move(buf);
  frame_ = 0;
  w_ = nullptr;
}

// Entries left above the current frame by earlier pops are reused, so their key strings keep their
// storage. In return push has to overwrite every field.
void valueWriter::advanceFrame() {
  ++frame_;
  if (Index(frame_) >= stack_.size()) stack_.emplace_back();
}

void valueWriter::push(mode m) {
  advanceFrame();
  // Taken only after advanceFrame, because growing the stack can move the frames and leave an
  // earlier reference dangling.
  vwState& f = Current();
  f.m = m;
  f.key.clear();
  f.arrkey = 0;
  f.start = 0;
  // Runs after the frame is current, since reserveLength stores the offset in that frame. The
  // top-level frame is not pushed, so WriteDocument reserves its length itself.
  if (m == mode::mDocument || m == mode::mArray || m == mode::mCodeWithScope) reserveLength();
}

// A scalar leaves only its element or value frame. A container leaves its own frame and the
// element or value frame that held it: with top level 0, element 1 and document 2, closing the
// document returns to 0. The top-level frame stays where it is.
void valueWriter::pop() {
  switch (Current().m) {
    case mode::mElement:
    case mode::mValue:
      frame_ -= 1;
      break;
    case mode::mDocument:
    case mode::mArray:
    case mode::mCodeWithScope:
      frame_ -= 2;
      break;
    default:
      break;
  }
}

// Keeps an offset rather than a pointer, because the buffer may reallocate before writeLength
// fills in the four placeholder bytes.
void valueWriter::reserveLength() {
  Current().start = static_cast<int64_t>(buf_.size());
  buf_.insert(buf_.end(), 4, uint8_t{0});
}

base::Error valueWriter::invalidTransitionError(mode destination, const char* name,
                                                std::vector<mode> modes) const {
  return NewTransitionError(name, ParentMode(), stack_[Index(frame_)].m, destination,
                            std::move(modes), "write");
}

// Writes the type code and key that precede each nested value. The current frame decides the key:
// an array's value frame gives its index, an element frame its stored name, and any other mode is
// refused with nothing appended. The extra modes only lengthen the list in the error; they do not
// make those modes acceptable here.
base::Error valueWriter::writeElementHeader(bsontype::Type t, mode destination, const char* name,
                                            std::vector<mode> extra_modes) {
  vwState& f = Current();
  switch (f.m) {
    case mode::mValue: {
      buf_.push_back(t.code);
      // An int64 needs at most 20 characters, sign included, so 24 suffice. Index 10 is written as
      // the two characters "10".
      char digits[24];
      const char* end = fmt::format_to(digits, "{}", f.arrkey);
      AppendText(buf_, std::string_view(digits, static_cast<size_t>(end - digits)));
      buf_.push_back(0x00);
      return nullptr;
    }
    case mode::mElement:
      if (HasZero(f.key)) return base::New("BSON element key cannot contain null bytes");
      buf_.push_back(t.code);
      AppendText(buf_, f.key);
      buf_.push_back(0x00);
      return nullptr;
    default: {
      std::vector<mode> modes = {mode::mElement, mode::mValue};
      modes.insert(modes.end(), extra_modes.begin(), extra_modes.end());
      return invalidTransitionError(destination, name, std::move(modes));
    }
  }
}

// The prefix counts the text and its terminator but not its own four bytes: "abc" gets 4, an empty
// string gets 1. Zeros inside the text are kept.
void valueWriter::appendString(std::string_view s) {
  AppendI32(buf_, static_cast<int32_t>(s.size() + 1));
  AppendText(buf_, s);
  buf_.push_back(0x00);
}

base::Error valueWriter::writeLength() {
  // The whole buffer counts, also the bytes before this container.
  const auto size = static_cast<int64_t>(buf_.size());
  // A buffer of exactly the limit still passes. Since start is not negative, the length below then
  // fits an int32 too.
  if (size > max_size.load(std::memory_order_relaxed)) {
    return base::MakeError<errMaxDocumentSizeExceeded>(size);
  }
  // For a document whose key "a" holds an empty document, the inner length sits at offset 7 and
  // the buffer ends at 12, giving 5. After the outer terminator the outer length is 13 - 0 = 13.
  const int64_t start = Current().start;
  const auto length = static_cast<uint32_t>(size - start);
  base::StoreLE32(buf_.data() + start, length);
  return nullptr;
}

// ---- containers ----

base::Result<DocumentWriter*> valueWriter::WriteDocument() {
  // A top-level document has no type code or key and gets no new frame: frame 0 itself acts as the
  // open document, which is why element and end calls accept mTopLevel.
  if (Current().m == mode::mTopLevel) {
    reserveLength();
    return this;
  }
  if (base::Error err = writeElementHeader(bsontype::EmbeddedDocument, mode::mDocument,
                                           "WriteDocument", {mode::mTopLevel})) {
    return base::Unexpected(err);
  }
  push(mode::mDocument);
  return this;
}

base::Result<ArrayWriter*> valueWriter::WriteArray() {
  if (base::Error err = writeElementHeader(bsontype::Array, mode::mArray, "WriteArray")) {
    return base::Unexpected(err);
  }
  // Pushed after the header so that the reserved length lies behind the type code and key.
  push(mode::mArray);
  return this;
}

base::Result<DocumentWriter*> valueWriter::WriteCodeWithScope(std::string_view code) {
  if (base::Error err =
          writeElementHeader(bsontype::CodeWithScope, mode::mCodeWithScope, "WriteCodeWithScope")) {
    return base::Unexpected(err);
  }
  // Reserves the total length, which covers the code string and the scope. For code "x" and an
  // empty scope it comes to 4 + 6 + 5 = 15.
  push(mode::mCodeWithScope);
  appendString(code);
  // The spacer makes the scope document's two-frame pop land on the code-with-scope frame.
  push(mode::mSpacer);
  // Reserves the scope's own length. With the element at frame 1 the scope is frame 4; its end
  // pops to 2, the code-with-scope frame, and the second pop there reaches 0.
  push(mode::mDocument);
  return this;
}

// Appends no bytes: the type code precedes the key in BSON and is known only when the value is
// written. Duplicate keys are not detected, and the returned pointer is this same writer.
base::Result<ValueWriter*> valueWriter::WriteDocumentElement(std::string_view key) {
  const mode m = Current().m;
  if (m != mode::mTopLevel && m != mode::mDocument) {
    return base::Unexpected(invalidTransitionError(mode::mElement, "WriteDocumentElement",
                                                   {mode::mTopLevel, mode::mDocument}));
  }
  push(mode::mElement);
  // Copied into the frame, so the caller's text need not outlive this call.
  Current().key.assign(key);
  return this;
}

base::Result<ValueWriter*> valueWriter::WriteArrayElement() {
  if (Current().m != mode::mArray) {
    return base::Unexpected(
        invalidTransitionError(mode::mValue, "WriteArrayElement", {mode::mArray}));
  }
  // Read and advanced while the array's frame is still current; push then zeroes the new frame's
  // arrkey, so the index is stored afterwards. The third element finds 2, leaves 3 and gets the
  // key "2".
  const int64_t index = Current().arrkey++;
  push(mode::mValue);
  Current().arrkey = index;
  return this;
}

base::Error valueWriter::WriteDocumentEnd() {
  const mode m = Current().m;
  if (m != mode::mTopLevel && m != mode::mDocument) {
    return base::New(fmt::format("incorrect mode to end document: {}", String(m)));
  }
  // The terminator goes in before the length is computed because the length includes it.
  buf_.push_back(0x00);
  if (base::Error err = writeLength()) return err;
  // Only a top-level end flushes. Enclosing containers still need their length bytes in the
  // buffer, so a nested end must leave it alone. A document begun through GetAtModeElement is
  // nested in this sense and waits for the caller's Flush.
  if (m == mode::mTopLevel) {
    if (base::Error err = Flush()) return err;
  }
  pop();
  if (Current().m == mode::mCodeWithScope) {
    // The scope closed: the code-with-scope value's total length is due too.
    if (base::Error err = writeLength()) return err;
    // Steps over the element or value frame too, back to the container that holds the
    // code-with-scope value.
    pop();
  }
  return nullptr;
}

base::Error valueWriter::WriteArrayEnd() {
  const mode m = Current().m;
  if (m != mode::mArray) {
    return base::New(fmt::format("incorrect mode to end array: {}", String(m)));
  }
  buf_.push_back(0x00);
  if (base::Error err = writeLength()) return err;
  pop();
  return nullptr;
}

// Call it with no container open: the start offsets count from the front of this buffer and would
// no longer match once it is emptied. The sink's byte count is ignored because Write takes
// everything or fails.
base::Error valueWriter::Flush() {
  if (w_ == nullptr) return nullptr;
  auto n = w_->Write(buf_);
  if (!n) return n.error();
  buf_.clear();
  return nullptr;
}

// ---- scalars ----

base::Error valueWriter::WriteBinary(std::span<const uint8_t> data) {
  return WriteBinaryWithSubtype(data, bsontype::BinaryGeneric);
}

// The scalar writers share this shape: header, payload, pop. They open no frame, so kUnknown
// serves as the destination, used only in the error. A failed header returns before the pop,
// leaving the frame unchanged.
base::Error valueWriter::WriteBinaryWithSubtype(std::span<const uint8_t> data, uint8_t subtype) {
  if (base::Error err =
          writeElementHeader(bsontype::Binary, mode::kUnknown, "WriteBinaryWithSubtype")) {
    return err;
  }
  bsoncore::AppendBinary(buf_, subtype, data);
  pop();
  return nullptr;
}

base::Error valueWriter::WriteBoolean(bool b) {
  if (base::Error err = writeElementHeader(bsontype::Boolean, mode::kUnknown, "WriteBoolean")) {
    return err;
  }
  buf_.push_back(b ? 0x01 : 0x00);
  pop();
  return nullptr;
}

base::Error valueWriter::WriteDBPointer(std::string_view ns, const primitive::ObjectID& oid) {
  if (base::Error err = writeElementHeader(bsontype::DBPointer, mode::kUnknown, "WriteDBPointer")) {
    return err;
  }
  appendString(ns);
  buf_.insert(buf_.end(), oid.begin(), oid.end());
  pop();
  return nullptr;
}

base::Error valueWriter::WriteDateTime(int64_t ms) {
  if (base::Error err = writeElementHeader(bsontype::DateTime, mode::kUnknown, "WriteDateTime")) {
    return err;
  }
  AppendI64(buf_, ms);
  pop();
  return nullptr;
}

base::Error valueWriter::WriteDecimal128(primitive::Decimal128 d) {
  if (base::Error err =
          writeElementHeader(bsontype::Decimal128, mode::kUnknown, "WriteDecimal128")) {
    return err;
  }
  const auto [h, l] = d.GetBytes();
  // The low 64 bits come first so that the 16 bytes form one little-endian number.
  AppendI64(buf_, static_cast<int64_t>(l));
  AppendI64(buf_, static_cast<int64_t>(h));
  pop();
  return nullptr;
}

base::Error valueWriter::WriteDouble(double f) {
  if (base::Error err = writeElementHeader(bsontype::Double, mode::kUnknown, "WriteDouble")) {
    return err;
  }
  // Copies the bit pattern without conversion, so negative zero and NaN bits survive. 1.0 becomes
  // 00 00 00 00 00 00 F0 3F.
  AppendI64(buf_, std::bit_cast<int64_t>(f));
  pop();
  return nullptr;
}

base::Error valueWriter::WriteInt32(int32_t i) {
  if (base::Error err = writeElementHeader(bsontype::Int32, mode::kUnknown, "WriteInt32")) {
    return err;
  }
  AppendI32(buf_, i);
  pop();
  return nullptr;
}

base::Error valueWriter::WriteInt64(int64_t i) {
  if (base::Error err = writeElementHeader(bsontype::Int64, mode::kUnknown, "WriteInt64")) {
    return err;
  }
  AppendI64(buf_, i);
  pop();
  return nullptr;
}

base::Error valueWriter::WriteJavascript(std::string_view code) {
  if (base::Error err =
          writeElementHeader(bsontype::JavaScript, mode::kUnknown, "WriteJavascript")) {
    return err;
  }
  appendString(code);
  pop();
  return nullptr;
}

base::Error valueWriter::WriteMaxKey() {
  if (base::Error err = writeElementHeader(bsontype::MaxKey, mode::kUnknown, "WriteMaxKey")) {
    return err;
  }
  // The type code and key are the entire element; there is no payload, as with the min key, null
  // and undefined.
  pop();
  return nullptr;
}

base::Error valueWriter::WriteMinKey() {
  if (base::Error err = writeElementHeader(bsontype::MinKey, mode::kUnknown, "WriteMinKey")) {
    return err;
  }
  pop();
  return nullptr;
}

base::Error valueWriter::WriteNull() {
  if (base::Error err = writeElementHeader(bsontype::Null, mode::kUnknown, "WriteNull")) {
    return err;
  }
  pop();
  return nullptr;
}

base::Error valueWriter::WriteObjectID(const primitive::ObjectID& oid) {
  if (base::Error err = writeElementHeader(bsontype::ObjectID, mode::kUnknown, "WriteObjectID")) {
    return err;
  }
  buf_.insert(buf_.end(), oid.begin(), oid.end());
  pop();
  return nullptr;
}

base::Error valueWriter::WriteRegex(std::string_view pattern, std::string_view options) {
  // Checked before the header so that a refusal leaves no half-written element behind.
  if (HasZero(pattern) || HasZero(options)) {
    return base::New("BSON regex values cannot contain null bytes");
  }
  if (base::Error err = writeElementHeader(bsontype::Regex, mode::kUnknown, "WriteRegex")) {
    return err;
  }
  // BSON stores regex options in alphabetical order, whatever order the caller used.
  bsoncore::AppendRegex(buf_, pattern, bsoncore::internal::SortedCodePoints(options));
  pop();
  return nullptr;
}

base::Error valueWriter::WriteString(std::string_view s) {
  if (base::Error err = writeElementHeader(bsontype::String, mode::kUnknown, "WriteString")) {
    return err;
  }
  appendString(s);
  pop();
  return nullptr;
}

base::Error valueWriter::WriteSymbol(std::string_view symbol) {
  if (base::Error err = writeElementHeader(bsontype::Symbol, mode::kUnknown, "WriteSymbol")) {
    return err;
  }
  appendString(symbol);
  pop();
  return nullptr;
}

base::Error valueWriter::WriteTimestamp(uint32_t t, uint32_t i) {
  if (base::Error err = writeElementHeader(bsontype::Timestamp, mode::kUnknown, "WriteTimestamp")) {
    return err;
  }
  // The reverse of the parameter order. Read as one little-endian 64-bit number, the seconds are
  // the high half: t = 1, i = 2 gives 02 00 00 00 01 00 00 00.
  AppendI32(buf_, static_cast<int32_t>(i));
  AppendI32(buf_, static_cast<int32_t>(t));
  pop();
  return nullptr;
}

base::Error valueWriter::WriteUndefined() {
  if (base::Error err = writeElementHeader(bsontype::Undefined, mode::kUnknown, "WriteUndefined")) {
    return err;
  }
  pop();
  return nullptr;
}

// Copies an already encoded value as it is, without checking it against t. The caller supplies the
// complete payload, including any length prefix and terminator the type requires.
base::Error valueWriter::WriteValueBytes(bsontype::Type t, std::span<const uint8_t> bytes) {
  if (base::Error err = writeElementHeader(t, mode::kUnknown, "WriteValueBytes")) return err;
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  pop();
  return nullptr;
}

// ---- pool ----

std::unique_ptr<BSONValueWriterPool> NewBSONValueWriterPool() {
  return std::make_unique<BSONValueWriterPool>();
}

std::unique_ptr<valueWriter> BSONValueWriterPool::Take(ByteSink* w) {
  std::unique_ptr<valueWriter> vw = pool_.Get();
  if (vw == nullptr) vw = std::make_unique<valueWriter>();
  // The buffer goes out, is cleared and comes back through reset, so a recycled writer keeps its
  // capacity but none of its old bytes.
  std::vector<uint8_t> buf = vw->TakeBytes();
  buf.clear();
  vw->reset(std::move(buf));
  // Must follow reset, which sets the destination to null.
  vw->setDestination(w);
  return vw;
}

std::unique_ptr<ValueWriter> BSONValueWriterPool::Get(ByteSink* w) { return Take(w); }

std::unique_ptr<ValueWriterFlusher> BSONValueWriterPool::GetAtModeElement(ByteSink* w) {
  std::unique_ptr<valueWriter> vw = Take(w);
  // The empty key leaves just its terminator, so the value starts at offset 2: the int32 7 gives
  // 10 00 07 00 00 00.
  vw->push(mode::mElement);
  return vw;
}

// Takes ownership only when it answers true. A null pointer fails the cast as well and gives
// false.
bool BSONValueWriterPool::PutWriter(ValueWriter* vw) {
  auto* bvw = dynamic_cast<valueWriter*>(vw);
  if (bvw == nullptr) return false;
  std::unique_ptr<valueWriter> owned(bvw);
  // An idle writer must not keep pointing at a sink that its last user may destroy.
  owned->setDestination(nullptr);
  // Strictly above the cap: a capacity of exactly 16 MiB is kept. The moved-out buffer is a
  // discarded temporary, freed at once.
  if (owned->BufferCapacity() > kMaxPooledBuffer) (void)owned->TakeBytes();
  pool_.Put(std::move(owned));
  return true;
}

bool BSONValueWriterPool::Put(std::unique_ptr<ValueWriter>& vw) {
  // On success the pool side already owns the object, so vw must let go of it without deleting. On
  // false vw keeps its writer.
  if (!PutWriter(vw.get())) return false;
  (void)vw.release();
  return true;
}

bool BSONValueWriterPool::Put(std::unique_ptr<ValueWriterFlusher>& vw) {
  if (!PutWriter(vw.get())) return false;
  (void)vw.release();
  return true;
}

size_t BSONValueWriterPool::IdleForTest() { return pool_.IdleForTest(); }

}  // namespace legacybson::bsonrw
