/*
 * Builds a log line as JSON text in a string and carries it to the writer. Field methods return at
 * once on an event that is not present, and otherwise append a key followed by its value. Msg,
 * MsgFunc and Send all lead to Finish, which runs the hooks, adds the message, writes the line and
 * then performs the done action. New sets present_, while moving from the event, closing it as a
 * sub-event or finishing it clears the flag. Formats and marshal functions are globals read at
 * each call, so changing one affects only fields added later.
 */
#include "eventlog/event.h"

#include <cstdio>

#include "base/bytes.h"
#include "base/panic.h"
#include "eventlog/array.h"
#include "eventlog/fields.h"
#include "eventlog/settings.h"

namespace eventlog {
namespace {

// Every line starts with room for 500 bytes. A finished line's buffer is kept for the next event of
// the same thread, so a steady stream of lines allocates nothing; oversized buffers are let go.
constexpr size_t kInitialBufferSize = 500;
constexpr size_t kMaxRecycledBufferSize = 64 * 1024;

// Holds at most one buffer per thread and needs no lock. A sub-event built while its parent is
// open finds the spare already taken and allocates its own.
thread_local std::string spare_buffer;

std::string AcquireBuffer() {
  std::string b = std::move(spare_buffer);
  // A moved-from string has an unspecified value, so the spare is set to empty explicitly.
  spare_buffer = std::string();
  b.clear();
  if (b.capacity() < kInitialBufferSize) b.reserve(kInitialBufferSize);
  return b;
}

}  // namespace

// Clearing present_ in the source makes later field and finishing calls on it do nothing, so the
// copied done action cannot run twice.
Event::Event(Event&& other) noexcept
    : buf_(std::move(other.buf_)),
      w_(std::move(other.w_)),
      hooks_(std::move(other.hooks_)),
      fatal_func_(std::move(other.fatal_func_)),
      finish_loc_(other.finish_loc_),
      ctx_(std::move(other.ctx_)),
      skip_frame_(other.skip_frame_),
      level_(other.level_),
      done_(other.done_),
      present_(other.present_),
      stack_(other.stack_) {
  other.present_ = false;
}

Event& Event::operator=(Event&& other) noexcept {
  if (this != &other) {
    // An unfinished line held by the target is dropped here without being written. On
    // self-assignment this would destroy the event's own line, hence the check above.
    ReleaseBuffer();
    buf_ = std::move(other.buf_);
    w_ = std::move(other.w_);
    hooks_ = std::move(other.hooks_);
    fatal_func_ = std::move(other.fatal_func_);
    finish_loc_ = other.finish_loc_;
    ctx_ = std::move(other.ctx_);
    skip_frame_ = other.skip_frame_;
    level_ = other.level_;
    done_ = other.done_;
    present_ = other.present_;
    stack_ = other.stack_;
    other.present_ = false;
  }
  return *this;
}

// An event that goes out of scope unfinished leaves no line: neither its hooks nor its done action
// run.
Event::~Event() {
  // Absent events never had a buffer; leaving them costs nothing beyond this check.
  if (buf_.capacity() >= kInitialBufferSize) ReleaseBuffer();
}

void Event::ReleaseBuffer() {
  // The larger buffer wins: with a spare of 500 bytes, one of 2000 replaces it, while a second one
  // of 500 is not kept. One above 65536 bytes is not kept either, so a single huge line does not
  // tie up memory on the thread.
  if (buf_.capacity() >= kInitialBufferSize && buf_.capacity() <= kMaxRecycledBufferSize &&
      spare_buffer.capacity() < buf_.capacity()) {
    spare_buffer = std::move(buf_);
  }
  buf_ = std::string();
}

// The level is stored but not written as a field here. The brace opened here is closed by
// WriteLine or, for a sub-event, by TakeClosedBuffer.
Event Event::New(std::shared_ptr<LevelWriter> w, eventlog::Level level) {
  Event e;
  e.present_ = true;
  e.buf_ = AcquireBuffer();
  e.buf_.push_back('{');
  e.w_ = std::move(w);
  e.level_ = level;
  return e;
}

Event& Event::Absent() {
  // The object is never deleted, so it can still be used while other statics are destroyed at
  // exit.
  static Event* const kAbsent = new Event();
  return *kAbsent;
}

Event Dict() { return Event::New(nullptr, DebugLevel); }

void Event::SetDone(Done done, std::function<void(std::string_view)> fatal_func) {
  done_ = done;
  fatal_func_ = std::move(fatal_func);
}

// Unlike WriteLine this adds no newline and runs no hooks. The buffer goes to the caller instead
// of the thread's spare, and the cleared flag makes the sub-event usable once.
std::string Event::TakeClosedBuffer() {
  buf_.push_back('}');
  std::string out = std::move(buf_);
  buf_ = std::string();
  present_ = false;
  return out;
}

// --- Finishing ---------------------------------------------------------------------------------

void Event::Msg(std::string_view message, std::source_location loc) {
  if (!present_) return;
  Finish(message, loc);
}

void Event::MsgFunc(const std::function<std::string()>& fn, std::source_location loc) {
  if (!present_) return;
  // A discarded event is still present, so fn is called for it even though no line is written.
  Finish(fn(), loc);
}

void Event::Send(std::source_location loc) {
  if (!present_) return;
  // An empty message makes Finish leave out the message field, so Send() and Msg("") give the same
  // line.
  Finish({}, loc);
}

void Event::Finish(std::string_view message, const std::source_location& loc) {
  // Must be stored before the hooks run, because a caller hook reads it through finish_location().
  finish_loc_ = loc;
  if (hooks_) {
    // Hooks run before the message is added, so their fields come ahead of it. If one of them
    // discards the event, the following hooks still run and receive Disabled as the level.
    for (const auto& h : *hooks_) h->Run(*this, level_, message);
  }
  if (!message.empty()) {
    json::AppendKey(buf_, MessageFieldName);
    json::AppendString(buf_, message);
  }
  // The done action runs after the write on every way out, also when a writer throws. It is not
  // run from a destructor: the fatal path it may take can be replaced by one that throws.
  try {
    WriteLine();
  } catch (...) {
    RunDone(message);
    throw;
  }
  RunDone(message);
}

void Event::WriteLine() {
  // Covers events discarded earlier in the chain as well as by a hook; Finish still goes on to
  // RunDone.
  if (level_ == Disabled) return;
  buf_.append("}\n");
  if (!w_) return;
  // The writer gets the complete line, newline included, in one call. Finishing methods return
  // nothing, so a failure is reported to ErrorHandler or, without one, to stderr.
  WriteResult r = w_->WriteLevel(level_, buf_);
  if (!r.err) return;
  if (ErrorHandler) {
    ErrorHandler(r.err);
  } else {
    std::fprintf(stderr, "jotwell: could not write event: %s\n", r.err.Message().c_str());
  }
}

// Everything still needed is moved into locals and the event is marked finished before the action
// starts, because the fatal function or the panic may throw or not return. The message view must
// stay valid until then; for MsgFunc, the temporary string lives until Finish returns.
void Event::RunDone(std::string_view message) {
  Done done = done_;
  done_ = Done::kNone;
  present_ = false;
  std::shared_ptr<LevelWriter> w = std::move(w_);
  auto fatal = std::move(fatal_func_);
  ReleaseBuffer();
  switch (done) {
    case Done::kNone:
      return;
    // The writer is closed first, since the fatal function may end the process. The result of
    // closing is ignored.
    case Done::kFatal:
      (void)CloseIfCloser(w.get());
      if (fatal) fatal(message);
      return;
    case Done::kPanic:
      base::Panic(std::string(message));
  }
}

// --- Switches ----------------------------------------------------------------------------------

Event& Event::Discard() {
  // Calls chained after this land on the shared absent event. A variable that still names this
  // event can be finished later, and its hooks and done action then run.
  if (present_) level_ = Disabled;
  return Absent();
}

Event& Event::Stack() {
  // Affects only fields added afterwards: Err and Fields read the flag at the moment they are
  // called.
  if (present_) stack_ = true;
  return *this;
}

Event& Event::CallerSkipFrame(int count) {
  // Counts add up over several calls, and a total skip other than zero makes WriteCaller leave the
  // field out.
  if (present_) skip_frame_ += count;
  return *this;
}

Event& Event::Ctx(const base::Context& ctx) {
  // The context is only kept for hooks to read; nothing from it is added to the line here.
  if (present_) ctx_ = ctx;
  return *this;
}

base::Context Event::GetCtx() const {
  if (!present_ || !ctx_) return base::Context::Background();
  return *ctx_;
}

Event& Event::Func(const std::function<void(Event&)>& fn) {
  // Stricter than the field methods, which still append to a discarded event: fn is skipped for
  // that one too.
  if (Enabled()) fn(*this);
  return *this;
}

// --- Typed fields ------------------------------------------------------------------------------

Event& Event::Str(std::string_view key, std::string_view val) {
  // The pattern of the field methods below: check, key, value. None of them adds a comma, which is
  // left to the key writer, and each key must be followed by exactly one value or the line stops
  // being valid JSON. A repeated key is written again.
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  json::AppendString(buf_, val);
  return *this;
}

Event& Event::Strs(std::string_view key, std::span<const std::string> vals) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  json::AppendStrings(buf_, vals);
  return *this;
}

Event& Event::Bytes(std::string_view key, std::span<const uint8_t> val) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  json::AppendBytes(buf_, val);
  return *this;
}

Event& Event::Hex(std::string_view key, std::span<const uint8_t> val) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  json::AppendHex(buf_, val);
  return *this;
}

Event& Event::RawJSON(std::string_view key, std::string_view raw) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  // Copied byte for byte with no quoting or check, so a malformed value spoils the whole line.
  buf_.append(raw);
  return *this;
}

Event& Event::RawCBOR(std::string_view key, std::span<const uint8_t> cbor) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  // Base64 text contains no quotes or backslashes, so it can go between the quotes without
  // escaping.
  buf_.append("\"data:application/cbor;base64,");
  buf_.append(base::Base64Encode(cbor));
  buf_.push_back('"');
  return *this;
}

Event& Event::Bool(std::string_view key, bool val) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  json::AppendBool(buf_, val);
  return *this;
}

// Takes the vector itself because std::vector<bool> may pack its elements as bits, which a span
// cannot view.
Event& Event::Bools(std::string_view key, const std::vector<bool>& vals) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  json::AppendBools(buf_, vals);
  return *this;
}

Event& Event::Int(std::string_view key, int64_t val) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  json::AppendInt(buf_, val);
  return *this;
}

Event& Event::Ints(std::string_view key, std::span<const int64_t> vals) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  json::AppendInts(buf_, vals);
  return *this;
}

// Each width needs its own list method: a single int8_t widens to int64_t, but a span of int8_t
// does not convert to a span of int64_t.
Event& Event::Ints8(std::string_view key, std::span<const int8_t> vals) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  json::AppendInts8(buf_, vals);
  return *this;
}

Event& Event::Ints16(std::string_view key, std::span<const int16_t> vals) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  json::AppendInts16(buf_, vals);
  return *this;
}

Event& Event::Ints32(std::string_view key, std::span<const int32_t> vals) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  json::AppendInts32(buf_, vals);
  return *this;
}

Event& Event::Uint(std::string_view key, uint64_t val) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  json::AppendUint(buf_, val);
  return *this;
}

Event& Event::Uints(std::string_view key, std::span<const uint64_t> vals) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  json::AppendUints(buf_, vals);
  return *this;
}

Event& Event::Uints8(std::string_view key, std::span<const uint8_t> vals) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  json::AppendUints8(buf_, vals);
  return *this;
}

Event& Event::Uints16(std::string_view key, std::span<const uint16_t> vals) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  json::AppendUints16(buf_, vals);
  return *this;
}

Event& Event::Uints32(std::string_view key, std::span<const uint32_t> vals) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  json::AppendUints32(buf_, vals);
  return *this;
}

// Not forwarded to Float64, since a float widened to double carries extra digits: 0.1f becomes
// 0.10000000149011612.
Event& Event::Float32(std::string_view key, float val) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  json::AppendFloat32(buf_, val, FloatingPointPrecision);
  return *this;
}

Event& Event::Float64(std::string_view key, double val) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  json::AppendFloat64(buf_, val, FloatingPointPrecision);
  return *this;
}

Event& Event::Floats32(std::string_view key, std::span<const float> vals) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  json::AppendFloats32(buf_, vals, FloatingPointPrecision);
  return *this;
}

Event& Event::Floats64(std::string_view key, std::span<const double> vals) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  json::AppendFloats64(buf_, vals, FloatingPointPrecision);
  return *this;
}

Event& Event::Time(std::string_view key, base::Time t) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  json::AppendTime(buf_, t, TimeFieldFormat);
  return *this;
}

Event& Event::Times(std::string_view key, std::span<const base::Time> ts) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  json::AppendTimes(buf_, ts, TimeFieldFormat);
  return *this;
}

Event& Event::Dur(std::string_view key, base::Duration d) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  json::AppendDuration(buf_, d, DurationFieldUnit, DurationFieldInteger, FloatingPointPrecision);
  return *this;
}

Event& Event::Durs(std::string_view key, std::span<const base::Duration> ds) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  json::AppendDurations(buf_, ds, DurationFieldUnit, DurationFieldInteger, FloatingPointPrecision);
  return *this;
}

Event& Event::TimeDiff(std::string_view key, base::Time t, base::Time start) {
  if (!present_) return *this;
  // With start at 3s, a t of 5s gives 2s, while a t of 3s or 1s gives zero, so the field is not
  // negative.
  return Dur(key, t.After(start) ? t.Sub(start) : base::Duration::zero());
}

Event& Event::Interface(std::string_view key, const Value& val) {
  if (!present_) return *this;
  // This must come before the key is appended, because Object writes the key itself and it would
  // otherwise appear twice.
  if (const LogObjectMarshaler* obj = val.AsObjectMarshaler()) return Object(key, obj);
  json::AppendKey(buf_, key);
  AppendInterface(buf_, val);
  return *this;
}

Event& Event::Type(std::string_view key, const Value& val) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  json::AppendString(buf_, val.TypeName());
  return *this;
}

Event& Event::IPAddr(std::string_view key, std::span<const uint8_t> ip) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  json::AppendIPAddr(buf_, ip);
  return *this;
}

Event& Event::IPPrefix(std::string_view key, std::span<const uint8_t> ip,
                       std::span<const uint8_t> mask) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  json::AppendIPPrefix(buf_, ip, mask);
  return *this;
}

Event& Event::MACAddr(std::string_view key, std::span<const uint8_t> mac) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  json::AppendMACAddr(buf_, mac);
  return *this;
}

// --- Structured fields -------------------------------------------------------------------------

Event& Event::Dict(std::string_view key, Event& dict) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  if (dict.IsAbsent()) {
    // Only a moved-from or finished sub-event is absent; null keeps the line valid JSON.
    json::AppendNil(buf_);
  } else {
    // The sub-event's text already begins with "{", so a field "a" of 1 under key "k" becomes
    // "k":{"a":1} and an empty sub-event becomes {}. Passing the same sub-event again takes the
    // null branch above.
    buf_.append(dict.TakeClosedBuffer());
  }
  return *this;
}

Event& Event::Array(std::string_view key, const LogArrayMarshaler& arr) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  // An Array already holds its elements in its own buffer, while another marshaler must first fill
  // a temporary one. The class name is qualified because inside Event the plain name Array means
  // this method.
  if (const auto* a = dynamic_cast<const eventlog::Array*>(&arr)) {
    a->Write(buf_);
  } else {
    eventlog::Array filled = Arr();
    arr.MarshalEventArray(filled);
    filled.Write(buf_);
  }
  return *this;
}

Event& Event::Object(std::string_view key, const LogObjectMarshaler* obj) {
  if (!present_) return *this;
  json::AppendKey(buf_, key);
  if (obj == nullptr) {
    json::AppendNil(buf_);
    return *this;
  }
  json::AppendBeginMarker(buf_);
  // The marshaler gets this very event, so its fields land between the two markers without a
  // second buffer. A switch it sets, such as Stack, stays set for the outer event afterwards.
  obj->MarshalEventObject(*this);
  json::AppendEndMarker(buf_);
  return *this;
}

Event& Event::EmbedObject(const LogObjectMarshaler* obj) {
  if (!present_ || obj == nullptr) return *this;
  // With no key and no markers around the call, a marshaler that adds nothing leaves the line as
  // it was.
  obj->MarshalEventObject(*this);
  return *this;
}

Event& Event::Fields(std::span<const Value> list) {
  if (!present_) return *this;
  // The helper sees only the buffer, so the stack flag has to be passed along with it.
  AppendFieldList(buf_, list, stack_);
  return *this;
}

Event& Event::Fields(const std::map<std::string, Value>& fields) {
  if (!present_) return *this;
  AppendFieldMap(buf_, fields, stack_);
  return *this;
}

// --- Errors ------------------------------------------------------------------------------------

namespace {

// Writes a marshal function's result under key by its kind: absent writes nothing, a text a
// string, an object marshaler its object, an error its message (nothing for a null error),
// anything else the general encoding.
void WriteMarshaledUnderKey(Event& e, std::string_view key, const Value& r) {
  // The key has not been written yet, so returning here leaves out the whole field and not just
  // its value.
  if (r.IsNull()) return;
  if (r.kind() == Value::Kind::kString) {
    e.Str(key, r.text());
  } else if (const LogObjectMarshaler* obj = r.AsObjectMarshaler()) {
    e.Object(key, obj);
  } else if (r.kind() == Value::Kind::kError) {
    if (r.error()) e.Str(key, r.error().Message());
  } else {
    e.Interface(key, r);
  }
}

}  // namespace

Event& Event::AnErr(std::string_view key, const base::Error& err) {
  if (!present_) return *this;
  // A null error is passed to ErrorMarshalFunc as well; its result decides whether a field
  // appears.
  WriteMarshaledUnderKey(*this, key, ErrorMarshalFunc(err));
  return *this;
}

Event& Event::Err(const base::Error& err) {
  if (!present_) return *this;
  // The stack goes first, so an error "boom" with the stack text "frames" gives
  // "stack":"frames","error":"boom". A marshaler returning null leaves out just the stack field.
  if (stack_ && ErrorStackMarshaler) {
    WriteMarshaledUnderKey(*this, ErrorStackFieldName, ErrorStackMarshaler(err));
  }
  return AnErr(ErrorFieldName, err);
}

Event& Event::Errs(std::string_view key, std::span<const base::Error> errs) {
  if (!present_) return *this;
  eventlog::Array arr = Arr();
  // Each error adds an entry, even a null one, so positions in the output match the input: "a"
  // followed by a null error gives ["a",null]. AnErr would write nothing for the second.
  for (const base::Error& err : errs) {
    Value r = ErrorMarshalFunc(err);
    if (r.kind() == Value::Kind::kString) {
      arr.Str(r.text());
    } else if (const LogObjectMarshaler* obj = r.AsObjectMarshaler()) {
      arr.Object(*obj);
    } else if (r.kind() == Value::Kind::kError) {
      arr.Err(r.error());
    } else {
      arr.Interface(r);
    }
  }
  return Array(key, arr);
}

Event& Event::Timestamp() {
  if (!present_) return *this;
  json::AppendKey(buf_, TimestampFieldName);
  json::AppendTime(buf_, TimestampFunc(), TimeFieldFormat);
  return *this;
}

Event& Event::Caller(std::source_location loc) {
  if (!present_) return *this;
  // A CallerSkipFrameCount of 2 stands for the direct caller and gives an extra skip of 0; a count
  // of 3 gives 1, for which no location is known. The location is a default argument, so it is
  // taken where Caller is called.
  WriteCaller(CallerSkipFrameCount - 2, loc);
  return *this;
}

Event& Event::Caller(int skip, std::source_location loc) {
  if (!present_) return *this;
  WriteCaller(CallerSkipFrameCount - 2 + skip, loc);
  return *this;
}

void Event::WriteCaller(int extra_skip, const std::source_location& loc) {
  // Only the location handed in is known; a lookup further up the stack finds nothing.
  if (extra_skip + skip_frame_ != 0 || loc.line() == 0) return;
  json::AppendKey(buf_, CallerFieldName);
  json::AppendString(buf_, CallerMarshalFunc(loc.file_name(), static_cast<int>(loc.line())));
}

void AppendInterface(std::string& dst, const Value& v) {
  base::Result<std::string> encoded = InterfaceMarshalFunc(v);
  if (!encoded) {
    // The key is usually in the buffer already, so a failure must still yield a value; the error
    // text is written as a JSON string to keep the line valid.
    json::AppendString(dst, "marshaling error: " + encoded.error().Message());
    return;
  }
  // A successful result is appended without quotes, because it is already encoded.
  dst.append(*encoded);
}

}  // namespace eventlog
