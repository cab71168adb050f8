/*
 * Builds BSON documents in a growing byte buffer, while a stack of frames records which container,
 * element or value is open. Opening a container pushes a frame, except at the top level, and
 * reserves four length bytes; ending it appends the terminator, fills in the length and pops. A
 * value method writes the header for the pending key or array index, then the payload, and pops.
 * So WriteDocumentElement or WriteArrayElement must be followed by one value before the next call.
 * A finished top-level document goes to the sink if there is one, and writers can be recycled
 * through two pools.
 */
#include "quarro-driver/bson/value_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include "base/bytes.h"
#include "base/pool.h"
#include "quarro-driver/bson/element_internal.h"
#include "quarro-driver/bsoncore/append.h"

namespace quarro::bson {
namespace {

// A writer whose buffer grew past this is not kept idle: one huge document should not pin its
// memory in the pool for the life of the process.
constexpr size_t kMaxPooledBuffer = 16 * 1024 * 1024;

// Shared by the writers of the whole process, and atomic so that a change can meet writers at work
// on other threads.
std::atomic<int64_t> max_size{kMaxDocumentSize};

base::Pool<BinaryValueWriter>& DocumentWriterPool() {
  // Created on first use and never deleted, so a writer given back while static objects are being
  // destroyed still finds the pool.
  static auto* pool = new base::Pool<BinaryValueWriter>(64);
  return *pool;
}

// Holds the same type as the other pool; the flag in ReturnToPool decides which of the two a
// writer goes back to.
base::Pool<BinaryValueWriter>& ValueWriterPool() {
  static auto* pool = new base::Pool<BinaryValueWriter>(64);
  return *pool;
}

// Type byte, name, 0x00 in one growth of the buffer.
void AppendElementHeader(std::vector<uint8_t>& buf, bsoncore::Type t, std::string_view name) {
  const size_t at = buf.size();
  buf.resize(at + name.size() + 2);
  // Taken after the resize, which may move the buffer.
  uint8_t* p = buf.data() + at;
  p[0] = bsoncore::Byte(t);
  // An empty view may hold a null pointer, which memcpy does not accept even for a length of 0.
  if (!name.empty()) std::memcpy(p + 1, name.data(), name.size());
  p[name.size() + 1] = 0;
}

}  // namespace

std::string MaxDocumentSizeExceededError::Message() const {
  return fmt::format("document size ({}) is larger than the max int32", size_);
}

// Returns the limit that was in force, so the caller can put it back.
int64_t SetMaxDocumentSizeForTest(int64_t size) { return max_size.exchange(size); }

int64_t MaxDocumentSize() { return max_size.load(); }

BinaryValueWriter::BinaryValueWriter() {
  stack_.reserve(kInitialFrames);
  // Frame 0 is the top level. It is there from the start and is never removed, so there is always
  // a current frame.
  stack_.push_back(Frame{Mode::kTopLevel, {}, 0, 0});
}

// Clearing keeps the buffer's capacity, so a reused writer need not allocate it again. The
// lone-value fields have to go too, or CheckNoLoneValue would refuse the next document.
void BinaryValueWriter::Reset(ByteSink* w) {
  w_ = w;
  buf_.clear();
  frame_ = 0;
  stack_.resize(1);
  stack_[0] = Frame{Mode::kTopLevel, {}, 0, 0};
  lone_ = false;
  lone_type_.reset();
  lone_start_ = 0;
}

void BinaryValueWriter::ResetToAppend(std::vector<uint8_t> dst) {
  Reset(nullptr);
  // Moved in after Reset, which empties buf_. New output then follows the bytes already in dst.
  buf_ = std::move(dst);
  // No document is open yet: a stray WriteDocumentEnd must find no placeholder in dst's bytes.
  stack_[0].start = static_cast<int64_t>(buf_.size());
}

namespace internal_value_writer {
void ReturnToPool::operator()(BinaryValueWriter* vw) const {
  if (vw == nullptr) return;
  // Owned from here on, so the early return for a large buffer deletes the writer.
  std::unique_ptr<BinaryValueWriter> owned(vw);
  if (owned->Bytes().size() > kMaxPooledBuffer) return;
  // An idle writer keeps neither old output nor the sink pointer, whose target may be gone by the
  // time of reuse.
  owned->Reset(nullptr);
  (document_pool ? DocumentWriterPool() : ValueWriterPool()).Put(std::move(owned));
}
}  // namespace internal_value_writer

std::unique_ptr<BinaryValueWriter> NewDocumentWriter(ByteSink& w) {
  auto vw = std::make_unique<BinaryValueWriter>();
  // Only the pointer is kept, so w has to live as long as the writer may flush to it.
  vw->Reset(&w);
  return vw;
}

// With a null w nothing is flushed and the finished bytes stay in the buffer. The returned handle
// owns the writer, and its deleter gives it back to the document pool.
PooledValueWriter GetDocumentWriter(ByteSink* w) {
  std::unique_ptr<BinaryValueWriter> vw = DocumentWriterPool().Get();
  if (vw == nullptr) vw = std::make_unique<BinaryValueWriter>();
  vw->Reset(w);
  return PooledValueWriter(vw.release(), internal_value_writer::ReturnToPool{true});
}

PooledValueWriter GetValueWriter() {
  std::unique_ptr<BinaryValueWriter> vw = ValueWriterPool().Get();
  // No Reset is needed here: a pooled writer was reset before it was put back, and a new one
  // starts at the top level.
  if (vw == nullptr) vw = std::make_unique<BinaryValueWriter>();
  return PooledValueWriter(vw.release(), internal_value_writer::ReturnToPool{false});
}

// ---- Frames -------------------------------------------------------------------------------------

Mode BinaryValueWriter::ParentMode() const {
  // Frame 0 has no parent, which is reported as the value-initialized Mode.
  return frame_ > 0 ? stack_[static_cast<size_t>(frame_ - 1)].mode : Mode{};
}

base::Error BinaryValueWriter::Transition(const char* name, Mode destination,
                                          std::vector<Mode> modes) const {
  return base::MakeError<TransitionError>(name, ParentMode(),
                                          stack_[static_cast<size_t>(frame_)].mode, destination,
                                          std::move(modes), "write");
}

BinaryValueWriter::Frame& BinaryValueWriter::Push(Mode m) {
  ++frame_;
  // Frames above the current one stay in the stack after a Pop and are reused, which is why the
  // fields are set again below. Growing the stack can move it, so a Frame reference taken before a
  // Push must not be used after it.
  if (static_cast<size_t>(frame_) >= stack_.size()) stack_.emplace_back();
  Frame& f = Current();
  f.mode = m;
  f.key.clear();
  f.arrkey = 0;
  f.start = 0;
  return f;
}

void BinaryValueWriter::Pop() {
  // A container ends together with the element or value frame that holds it: with top level 0,
  // element 1 and document 2, ending the document goes straight back to 0. The clamp keeps the
  // index from going below the top level.
  frame_ -= FramesEndedBy(Current().mode);
  if (frame_ < 0) frame_ = 0;
}

// Element header: type byte, then the key as a C string ("Element" frame) or the array index in
// decimal without padding ("Value" frame), then 0x00.
base::Error BinaryValueWriter::WriteElementHeader(bsoncore::Type t, Mode destination,
                                                  const char* name, std::vector<Mode> extra_modes) {
  // Appends only after its checks have passed, so a refused call leaves buffer and frames
  // untouched, and the caller must return before writing a payload.
  Frame& f = Current();
  switch (f.mode) {
    case Mode::kValue:
      // Only frame 1 is the lone value itself. If it is an array, its elements sit on higher
      // frames and get ordinary headers.
      if (lone_ && frame_ == 1) {  // a lone value has no header, only its type
        lone_type_ = t;
        return nullptr;
      }
      {
        // Large enough for an int64 in decimal, which takes at most 20 characters.
        char digits[24];
        const char* end = std::to_chars(digits, digits + sizeof digits, f.arrkey).ptr;
        AppendElementHeader(buf_, t, std::string_view(digits, static_cast<size_t>(end - digits)));
        return nullptr;
      }
    case Mode::kElement:
      // On the wire the key ends at its first zero byte; a zero inside would make a reader take
      // the rest of the key for the value.
      if (internal_element::HasZero(f.key))
        return base::New("BSON element key cannot contain null bytes");
      AppendElementHeader(buf_, t, f.key);
      return nullptr;
    default: {
      // The current frame takes no value, so the error lists the frames that would, plus those the
      // caller handles itself, such as the top level for WriteDocument.
      std::vector<Mode> modes{Mode::kElement, Mode::kValue};
      modes.insert(modes.end(), extra_modes.begin(), extra_modes.end());
      return Transition(name, destination, std::move(modes));
    }
  }
}

void BinaryValueWriter::ReserveLength() {
  // A nested container's frame must be pushed before this, since the position is stored in the
  // current frame. It is an offset because the buffer moves as it grows.
  Current().start = static_cast<int64_t>(buf_.size());
  buf_.insert(buf_.end(), 4, 0);
}

// The length of the container that starts at the current frame's placeholder, counting the
// placeholder and the terminator just appended, as int32 little-endian over the placeholder. The
// limit is on the whole buffer (everything not yet flushed).
base::Error BinaryValueWriter::WriteLength() {
  const auto size = static_cast<int64_t>(buf_.size());
  if (size > max_size.load()) return base::MakeError<MaxDocumentSizeExceededError>(size);
  const int64_t start = Current().start;
  // An empty document that starts at offset 10 leaves the buffer at size 15, and its length is 15
  // - 10 = 5.
  const auto length = static_cast<int32_t>(size - start);
  std::memcpy(buf_.data() + start, &length, 4);
  return nullptr;
}

// Called before the header is written, so an oversized payload leaves no half-written element. The
// 9 is 4 + 1 + 4, taken off the limit instead of added to n so that no sum can overflow.
base::Error BinaryValueWriter::CheckPayload(size_t n) const {
  // n plus its int32 field, a terminator or subtype, and the old binary form's inner length.
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max()) - 9) {
    return base::MakeError<MaxDocumentSizeExceededError>(static_cast<int64_t>(buf_.size() + n));
  }
  return nullptr;
}

// Asked only at the top level. While a lone array or document is being filled lone_ is set as
// well, but those calls run on inner frames and do not come here.
base::Error BinaryValueWriter::CheckNoLoneValue(const char* name) const {
  if (!lone_) return nullptr;
  return base::New(
      fmt::format("{}: a lone value was written; the writer takes nothing after it", name));
}

base::Error BinaryValueWriter::Flush() {
  // Without a sink the output stays in the buffer. With one, the buffer is emptied only after a
  // successful write.
  if (w_ == nullptr) return nullptr;
  if (base::Error err = w_->Write(buf_)) return err;
  buf_.clear();
  return nullptr;
}

// ---- Containers ---------------------------------------------------------------------------------

base::Result<DocumentWriter*> BinaryValueWriter::WriteDocument() {
  // The outermost document has no type byte, key or frame of its own: frame 0 holds its start.
  if (Current().mode == Mode::kTopLevel) {
    if (base::Error err = CheckNoLoneValue("WriteDocument")) return base::Unexpected(err);
    ReserveLength();
    return this;
  }
  if (base::Error err = WriteElementHeader(bsoncore::TypeEmbeddedDocument, Mode::kDocument,
                                           "WriteDocument", {Mode::kTopLevel})) {
    return base::Unexpected(err);
  }
  // The header came first, while the element was still the current frame. The placeholder comes
  // after the push, since its position belongs to the new frame.
  Push(Mode::kDocument);
  ReserveLength();
  return this;
}

base::Result<ArrayWriter*> BinaryValueWriter::WriteArray() {
  // The header is accepted only on an element or value frame, so an array cannot be opened
  // directly at the top level.
  if (base::Error err = WriteElementHeader(bsoncore::TypeArray, Mode::kArray, "WriteArray")) {
    return base::Unexpected(err);
  }
  Push(Mode::kArray);
  ReserveLength();
  return this;
}

// Code with scope: int32 total length (itself included), the code as a counted string, the scope
// document.
base::Result<DocumentWriter*> BinaryValueWriter::WriteCodeWithScope(std::string_view code) {
  // The caller fills the scope through the returned writer and ends it with one WriteDocumentEnd,
  // which closes both lengths. For code x and scope {a: 1} the total is 4 + 6 + 12 = 22: the
  // length itself, the counted string and the scope.
  if (base::Error err = CheckPayload(code.size())) return base::Unexpected(err);
  if (base::Error err = WriteElementHeader(bsoncore::TypeCodeWithScope, Mode::kCodeWithScope,
                                           "WriteCodeWithScope")) {
    return base::Unexpected(err);
  }
  Push(Mode::kCodeWithScope);
  ReserveLength();
  bsoncore::AppendString(buf_, code);
  // The spacer stands below the scope where an element frame stands below any other document, so
  // that ending the scope pops back onto the code-with-scope frame.
  Push(Mode::kCodeWithScopeSpacer);
  Push(Mode::kDocument);
  ReserveLength();
  return this;
}

base::Result<ValueWriter*> BinaryValueWriter::WriteDocumentElement(std::string_view key) {
  // The key is only remembered here. On the wire the type byte precedes it, and the type is known
  // only when the value is written, so a key with a zero byte is refused there, not here.
  const Mode mode = Current().mode;
  if (mode != Mode::kTopLevel && mode != Mode::kDocument) {
    return base::Unexpected(
        Transition("WriteDocumentElement", Mode::kElement, {Mode::kTopLevel, Mode::kDocument}));
  }
  if (mode == Mode::kTopLevel) {
    if (base::Error err = CheckNoLoneValue("WriteDocumentElement")) return base::Unexpected(err);
  }
  Push(Mode::kElement).key.assign(key);
  return this;
}

base::Result<ValueWriter*> BinaryValueWriter::WriteLoneValue() {
  if (frame_ != 0 || Current().mode != Mode::kTopLevel) {
    return base::Unexpected(Transition("WriteLoneValue", Mode::kValue, {Mode::kTopLevel}));
  }
  if (base::Error err = CheckNoLoneValue("WriteLoneValue")) return base::Unexpected(err);
  // Frame 0's start is 0 after Reset and the size of dst after ResetToAppend, and WriteDocument
  // moves it to the beginning of its document. A size other than start therefore means the buffer
  // holds output written since.
  if (static_cast<int64_t>(buf_.size()) != Current().start) {
    return base::Unexpected(
        base::New("WriteLoneValue: a lone value must be the first thing the writer writes"));
  }
  // Stays set until the next Reset and so closes the top level to further output.
  lone_ = true;
  lone_type_.reset();
  lone_start_ = static_cast<int64_t>(buf_.size());
  Push(Mode::kValue);
  return this;
}

std::optional<std::pair<bsoncore::Type, std::span<const uint8_t>>> BinaryValueWriter::LoneValue()
    const {
  // Nothing is returned until the value is complete, with its type recorded and the frames back at
  // the top level. The span points into the writer's buffer, so it is valid only until the writer
  // is reset or destroyed.
  if (!lone_ || frame_ != 0 || !lone_type_) return std::nullopt;
  return std::pair{*lone_type_,
                   std::span<const uint8_t>(buf_).subspan(static_cast<size_t>(lone_start_))};
}

base::Result<ValueWriter*> BinaryValueWriter::WriteArrayElement() {
  if (Current().mode != Mode::kArray) {
    return base::Unexpected(Transition("WriteArrayElement", Mode::kValue, {Mode::kArray}));
  }
  // The counter lives in the array's frame and is read before the Push, which may move the stack.
  // The value frame gets its own copy: 0 for the first element, 1 for the second.
  const int64_t index = Current().arrkey++;
  Push(Mode::kValue).arrkey = index;
  return this;
}

base::Error BinaryValueWriter::WriteDocumentEnd() {
  const Mode mode = Current().mode;
  if (mode != Mode::kTopLevel && mode != Mode::kDocument) {
    return base::New(fmt::format("incorrect mode to end document: {}", String(mode)));
  }
  if (mode == Mode::kTopLevel) {
    // After a lone value, frame 0's start is that value's first byte, so going on would write a
    // length over its data.
    if (base::Error err = CheckNoLoneValue("WriteDocumentEnd")) return err;
  }
  // Without an open document there is no placeholder to fill (an empty buffer, or one just
  // flushed): refuse rather than write past the buffer.
  if (Current().start + 4 > static_cast<int64_t>(buf_.size())) {
    return base::New("no document to end: WriteDocument was not called");
  }
  // The terminator goes in first because the length counts it.
  buf_.push_back(0);
  if (base::Error err = WriteLength()) return err;
  // Only the top-level end flushes: until then the enclosing lengths are still placeholders in the
  // buffer.
  if (mode == Mode::kTopLevel) {
    if (base::Error err = Flush()) return err;
  }
  // Not before WriteLength, which finds the placeholder through the current frame.
  Pop();
  if (Current().mode == Mode::kCodeWithScope) {
    // The scope has ended; close the code-with-scope around it. Cannot fail: the buffer is the
    // one that just passed the size check.
    if (base::Error err = WriteLength()) return err;
    Pop();
  }
  return nullptr;
}

base::Error BinaryValueWriter::WriteArrayEnd() {
  // An array is the value of an element, of another array or of a lone value, never a top-level
  // document, so its end flushes nothing.
  const Mode mode = Current().mode;
  if (mode != Mode::kArray) {
    return base::New(fmt::format("incorrect mode to end array: {}", String(mode)));
  }
  buf_.push_back(0);
  if (base::Error err = WriteLength()) return err;
  Pop();
  return nullptr;
}

// ---- Values -------------------------------------------------------------------------------------

base::Error BinaryValueWriter::WriteBinary(std::span<const uint8_t> data) {
  return WriteBinaryWithSubtype(data, TypeBinaryGeneric);
}

base::Error BinaryValueWriter::WriteBinaryWithSubtype(std::span<const uint8_t> data,
                                                      uint8_t subtype) {
  // The order for values of variable size: check the size, write the header, append the payload,
  // pop the element. Mode{} as the destination stands for no container being opened.
  if (base::Error err = CheckPayload(data.size())) return err;
  if (base::Error err =
          WriteElementHeader(bsoncore::TypeBinary, Mode{}, "WriteBinaryWithSubtype")) {
    return err;
  }
  bsoncore::AppendBinary(buf_, subtype, data);
  Pop();
  return nullptr;
}

base::Error BinaryValueWriter::WriteBoolean(bool b) {
  if (base::Error err = WriteElementHeader(bsoncore::TypeBoolean, Mode{}, "WriteBoolean")) {
    return err;
  }
  bsoncore::AppendBoolean(buf_, b);
  Pop();
  return nullptr;
}

base::Error BinaryValueWriter::WriteDBPointer(std::string_view ns, const ObjectID& oid) {
  if (base::Error err = CheckPayload(ns.size())) return err;
  if (base::Error err = WriteElementHeader(bsoncore::TypeDBPointer, Mode{}, "WriteDBPointer")) {
    return err;
  }
  bsoncore::AppendDBPointer(buf_, ns, oid);
  Pop();
  return nullptr;
}

base::Error BinaryValueWriter::WriteDateTime(int64_t millis) {
  if (base::Error err = WriteElementHeader(bsoncore::TypeDateTime, Mode{}, "WriteDateTime")) {
    return err;
  }
  bsoncore::AppendDateTime(buf_, millis);
  Pop();
  return nullptr;
}

base::Error BinaryValueWriter::WriteDecimal128(const Decimal128& d) {
  if (base::Error err = WriteElementHeader(bsoncore::TypeDecimal128, Mode{}, "WriteDecimal128")) {
    return err;
  }
  const auto [high, low] = d.GetBytes();
  bsoncore::AppendDecimal128(buf_, high, low);
  Pop();
  return nullptr;
}

base::Error BinaryValueWriter::WriteDouble(double f) {
  if (base::Error err = WriteElementHeader(bsoncore::TypeDouble, Mode{}, "WriteDouble")) {
    return err;
  }
  bsoncore::AppendDouble(buf_, f);
  Pop();
  return nullptr;
}

base::Error BinaryValueWriter::WriteInt32(int32_t i) {
  if (base::Error err = WriteElementHeader(bsoncore::TypeInt32, Mode{}, "WriteInt32")) return err;
  bsoncore::AppendInt32(buf_, i);
  Pop();
  return nullptr;
}

base::Error BinaryValueWriter::WriteInt64(int64_t i) {
  if (base::Error err = WriteElementHeader(bsoncore::TypeInt64, Mode{}, "WriteInt64")) return err;
  bsoncore::AppendInt64(buf_, i);
  Pop();
  return nullptr;
}

base::Error BinaryValueWriter::WriteJavascript(std::string_view code) {
  if (base::Error err = CheckPayload(code.size())) return err;
  if (base::Error err = WriteElementHeader(bsoncore::TypeJavaScript, Mode{}, "WriteJavascript")) {
    return err;
  }
  bsoncore::AppendJavaScript(buf_, code);
  Pop();
  return nullptr;
}

base::Error BinaryValueWriter::WriteMaxKey() {
  // The type byte is the whole value, so no payload follows the header; the min key, null and
  // undefined work the same way.
  if (base::Error err = WriteElementHeader(bsoncore::TypeMaxKey, Mode{}, "WriteMaxKey")) return err;
  Pop();
  return nullptr;
}

base::Error BinaryValueWriter::WriteMinKey() {
  if (base::Error err = WriteElementHeader(bsoncore::TypeMinKey, Mode{}, "WriteMinKey")) return err;
  Pop();
  return nullptr;
}

base::Error BinaryValueWriter::WriteNull() {
  if (base::Error err = WriteElementHeader(bsoncore::TypeNull, Mode{}, "WriteNull")) return err;
  Pop();
  return nullptr;
}

base::Error BinaryValueWriter::WriteObjectID(const ObjectID& oid) {
  if (base::Error err = WriteElementHeader(bsoncore::TypeObjectID, Mode{}, "WriteObjectID")) {
    return err;
  }
  bsoncore::AppendObjectID(buf_, oid);
  Pop();
  return nullptr;
}

// Regex: pattern, 0x00, options sorted ascending by code point, 0x00.
base::Error BinaryValueWriter::WriteRegex(std::string_view pattern, std::string_view options) {
  // Both parts are stored as zero-terminated strings without a length, so a zero inside would cut
  // them short. Checked before the header so that a refusal leaves nothing in the buffer.
  if (internal_element::HasZero(pattern) || internal_element::HasZero(options)) {
    return base::New("BSON regex values cannot contain null bytes");
  }
  if (base::Error err = WriteElementHeader(bsoncore::TypeRegex, Mode{}, "WriteRegex")) return err;
  // Sorted by code point, character by character (a byte that is not UTF-8 reads as U+FFFD).
  std::u32string runes;
  // Decoded into characters first, since sorting bytes would tear multi-byte characters apart.
  // Options mi come out as im, and a repeated letter is kept.
  for (size_t i = 0; i < options.size();) {
    base::RuneResult r = base::DecodeRune(options.substr(i));
    runes.push_back(r.rune);
    i += static_cast<size_t>(r.size);
  }
  std::sort(runes.begin(), runes.end());
  std::string sorted;
  for (char32_t r : runes) base::AppendRune(sorted, r);
  bsoncore::AppendRegex(buf_, pattern, sorted);
  Pop();
  return nullptr;
}

base::Error BinaryValueWriter::WriteString(std::string_view s) {
  // Unlike keys and regex parts, s may contain zero bytes, because a string carries its length: x
  // is stored as 02000000 78 00.
  if (base::Error err = CheckPayload(s.size())) return err;
  if (base::Error err = WriteElementHeader(bsoncore::TypeString, Mode{}, "WriteString")) return err;
  bsoncore::AppendString(buf_, s);
  Pop();
  return nullptr;
}

base::Error BinaryValueWriter::WriteSymbol(std::string_view symbol) {
  if (base::Error err = CheckPayload(symbol.size())) return err;
  if (base::Error err = WriteElementHeader(bsoncore::TypeSymbol, Mode{}, "WriteSymbol")) return err;
  bsoncore::AppendSymbol(buf_, symbol);
  Pop();
  return nullptr;
}

base::Error BinaryValueWriter::WriteTimestamp(uint32_t t, uint32_t i) {
  if (base::Error err = WriteElementHeader(bsoncore::TypeTimestamp, Mode{}, "WriteTimestamp")) {
    return err;
  }
  // BSON keeps i in the low four bytes, so t = 2 and i = 1 are stored as 01000000 02000000.
  bsoncore::AppendTimestamp(buf_, t, i);
  Pop();
  return nullptr;
}

base::Error BinaryValueWriter::WriteUndefined() {
  if (base::Error err = WriteElementHeader(bsoncore::TypeUndefined, Mode{}, "WriteUndefined")) {
    return err;
  }
  Pop();
  return nullptr;
}

base::Error BinaryValueWriter::WriteValueBytes(bsoncore::Type t, std::span<const uint8_t> b) {
  // b is copied as it stands, so it has to be a complete encoding of type t, with its own length
  // field and terminator where the type has them. It must not point into this writer's buffer,
  // which the insert may move.
  if (base::Error err = WriteElementHeader(t, Mode{}, "WriteValueBytes")) return err;
  buf_.insert(buf_.end(), b.begin(), b.end());
  // Drops the element frame alone: even when t is a document or an array, no container frame was
  // pushed.
  Pop();
  return nullptr;
}

}  // namespace quarro::bson
