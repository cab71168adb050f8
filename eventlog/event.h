// An Event is one log line being built: a buffer holding "{" and the fields in the order they were
// added. Field operations append JSON text at once (nothing is parsed, sorted or de-duplicated);
// Msg, Msgf, MsgFunc or Send runs the logger's hooks, adds the message, closes the object and hands
// the whole line to the logger's writer in one call.
//
//   logger.Info().Str("database", "db1").Int("count", 3).Err(err).Msg("Copied documents.");
//
// A logger that refuses a level returns the absent event: every operation on it does nothing and
// costs a branch (no allocation, no formatting), so a whole chain on a disabled level is free.
// An event belongs to the thread that started it; it takes no locks. Field operations return the
// event itself (or the shared absent event after Discard), so chains end within one statement or
// keep the Event in a local variable.

#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "eventlog/hook.h"
#include "eventlog/json/encoder.h"
#include "eventlog/level.h"
#include "eventlog/marshaler.h"
#include "eventlog/value.h"
#include "eventlog/writer.h"

namespace eventlog {

class Array;

class Event {
 public:
  // The absent event. User-provided so that `Event()` sets only the members, without zeroing the
  // whole object first: the refused-level path returns one of these.
  Event() noexcept {}  // NOLINT(modernize-use-equals-default)
  Event(Event&& other) noexcept;
  Event& operator=(Event&& other) noexcept;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  // What runs after the line is written: nothing, the fatal action (close the writer, call the
  // fatal function) or the panic action.
  enum class Done : uint8_t { kNone, kFatal, kPanic };

  // A present event with the given writer (null for sub-events) and level; the buffer holds "{".
  static Event New(std::shared_ptr<LevelWriter> w, eventlog::Level level);

  // The shared absent event; operations on it change nothing, so all threads may use it.
  static Event& Absent();

  bool IsAbsent() const { return !present_; }
  // Present and not discarded.
  bool Enabled() const { return present_ && level_ != Disabled; }
  // REQUIRES: present. True when nothing but "{" was written.
  bool IsEmpty() const { return buf_.size() <= 1; }

  // The line so far ("{" and the fields, no closing brace). Valid until the next operation.
  std::string_view buffer() const { return buf_; }
  eventlog::Level level() const { return level_; }

  // --- Finishing (no-ops on the absent event) -----------------------------------------------
  void Msg(std::string_view message, std::source_location loc = std::source_location::current());
  // The message formatted with {fmt}; the values are not formatted on an absent event. A caller
  // hook finds no source location for these lines (the format arguments leave no room for one).
  template <class... Args>
  void Msgf(fmt::format_string<Args...> format, Args&&... args) {
    if (!present_) return;
    Finish(fmt::format(format, std::forward<Args>(args)...), std::source_location());
  }
  void MsgFunc(const std::function<std::string()>& fn,
               std::source_location loc = std::source_location::current());
  void Send(std::source_location loc = std::source_location::current());

  // --- Switches ----------------------------------------------------------------------------
  // Marks a present event discarded (its hooks and done action still run, nothing is written)
  // and returns the absent event so that the rest of a chain is skipped.
  Event& Discard();
  Event& Stack();
  Event& CallerSkipFrame(int count);
  // Stores the operation context, where hooks can read it.
  Event& Ctx(const base::Context& ctx);
  // The stored context; the background context when there is none or the event is absent.
  base::Context GetCtx() const;
  // Calls fn with the event when it is enabled.
  Event& Func(const std::function<void(Event&)>& fn);

  // --- Typed fields ------------------------------------------------------------------------
  Event& Str(std::string_view key, std::string_view val);
  Event& Strs(std::string_view key, std::span<const std::string> vals);
  template <json::HasString T>
  Event& Stringer(std::string_view key, const T* val) {
    if (!present_) return *this;
    json::AppendKey(buf_, key);
    json::AppendStringer(buf_, val);
    return *this;
  }
  template <json::HasString T>
  Event& Stringer(std::string_view key, const T& val) {
    return Stringer(key, &val);
  }
  template <json::HasString T>
  Event& Stringers(std::string_view key, std::span<const T* const> vals) {
    if (!present_) return *this;
    json::AppendKey(buf_, key);
    json::AppendStringers(buf_, vals);
    return *this;
  }
  Event& Bytes(std::string_view key, std::span<const uint8_t> val);
  Event& Hex(std::string_view key, std::span<const uint8_t> val);
  // REQUIRES: raw holds exactly one JSON value.
  Event& RawJSON(std::string_view key, std::string_view raw);
  // "data:application/cbor;base64," and the standard base64 of the bytes, as a string.
  Event& RawCBOR(std::string_view key, std::span<const uint8_t> cbor);
  Event& Bool(std::string_view key, bool val);
  Event& Bools(std::string_view key, const std::vector<bool>& vals);
  Event& Int(std::string_view key, int64_t val);
  Event& Int8(std::string_view key, int8_t val) { return Int(key, val); }
  Event& Int16(std::string_view key, int16_t val) { return Int(key, val); }
  Event& Int32(std::string_view key, int32_t val) { return Int(key, val); }
  Event& Int64(std::string_view key, int64_t val) { return Int(key, val); }
  Event& Ints(std::string_view key, std::span<const int64_t> vals);
  Event& Ints8(std::string_view key, std::span<const int8_t> vals);
  Event& Ints16(std::string_view key, std::span<const int16_t> vals);
  Event& Ints32(std::string_view key, std::span<const int32_t> vals);
  Event& Ints64(std::string_view key, std::span<const int64_t> vals) { return Ints(key, vals); }
  Event& Uint(std::string_view key, uint64_t val);
  Event& Uint8(std::string_view key, uint8_t val) { return Uint(key, val); }
  Event& Uint16(std::string_view key, uint16_t val) { return Uint(key, val); }
  Event& Uint32(std::string_view key, uint32_t val) { return Uint(key, val); }
  Event& Uint64(std::string_view key, uint64_t val) { return Uint(key, val); }
  Event& Uints(std::string_view key, std::span<const uint64_t> vals);
  Event& Uints8(std::string_view key, std::span<const uint8_t> vals);
  Event& Uints16(std::string_view key, std::span<const uint16_t> vals);
  Event& Uints32(std::string_view key, std::span<const uint32_t> vals);
  Event& Uints64(std::string_view key, std::span<const uint64_t> vals) { return Uints(key, vals); }
  Event& Float32(std::string_view key, float val);
  Event& Float64(std::string_view key, double val);
  Event& Floats32(std::string_view key, std::span<const float> vals);
  Event& Floats64(std::string_view key, std::span<const double> vals);
  Event& Time(std::string_view key, base::Time t);
  Event& Times(std::string_view key, std::span<const base::Time> ts);
  Event& Dur(std::string_view key, base::Duration d);
  Event& Durs(std::string_view key, std::span<const base::Duration> ds);
  // t - start when t is after start, else zero; written like Dur.
  Event& TimeDiff(std::string_view key, base::Time t, base::Time start);
  // An object marshaler is written as by Object; anything else by the general encoding.
  Event& Interface(std::string_view key, const Value& val);
  Event& Any(std::string_view key, const Value& val) { return Interface(key, val); }
  // The name of the value's type as a string.
  Event& Type(std::string_view key, const Value& val);
  Event& IPAddr(std::string_view key, std::span<const uint8_t> ip);
  Event& IPPrefix(std::string_view key, std::span<const uint8_t> ip, std::span<const uint8_t> mask);
  Event& MACAddr(std::string_view key, std::span<const uint8_t> mac);

  // --- Structured fields -------------------------------------------------------------------
  // The sub-event's object (made by eventlog::Dict()) under key.
  // The sub-event is spent afterwards.
  Event& Dict(std::string_view key, Event& dict);
  Event& Dict(std::string_view key, Event&& dict) { return Dict(key, dict); }
  // The array's elements between brackets; an Array's buffer is used directly.
  Event& Array(std::string_view key, const LogArrayMarshaler& arr);
  // The object the marshaler writes (into this same buffer), or null when obj is null.
  Event& Object(std::string_view key, const LogObjectMarshaler* obj);
  Event& Object(std::string_view key, const LogObjectMarshaler& obj) { return Object(key, &obj); }
  // The marshaler's fields at this event's own level; nothing when obj is null.
  Event& EmbedObject(const LogObjectMarshaler* obj);
  Event& EmbedObject(const LogObjectMarshaler& obj) { return EmbedObject(&obj); }
  // A flat list read as key, value, key, value...: an odd last element is dropped and pairs whose
  // key is not a text are skipped. A map's fields come out sorted by key.
  Event& Fields(std::span<const Value> list);
  Event& Fields(std::initializer_list<Value> list) {
    return Fields(std::span<const Value>(list.begin(), list.size()));
  }
  Event& Fields(const std::map<std::string, Value>& fields);
  template <internal_value::MapLike M>
  requires(!std::same_as<M, std::map<std::string, Value>>) Event& Fields(const M& fields) {
    if (!present_) return *this;
    return Fields(std::map<std::string, Value>(fields.begin(), fields.end()));
  }

  // --- Errors ------------------------------------------------------------------------------
  // ErrorMarshalFunc's result for err under key, written by its kind (see event.cpp).
  Event& AnErr(std::string_view key, const base::Error& err);
  // With the stack flag and an ErrorStackMarshaler: "stack" first; then AnErr under "error".
  Event& Err(const base::Error& err);
  Event& Errs(std::string_view key, std::span<const base::Error> errs);

  // TimestampFieldName with TimestampFunc() in TimeFieldFormat.
  Event& Timestamp();
  // CallerFieldName with the location of the code that called Caller. Only that location is
  // known: with a skip count that reaches further up (or CallerSkipFrame), nothing is written.
  Event& Caller(std::source_location loc = std::source_location::current());
  Event& Caller(int skip, std::source_location loc = std::source_location::current());

  // --- Used by the logger ------------------------------------------------------------------
  void SetDone(Done done, std::function<void(std::string_view)> fatal_func);
  void SetHooks(std::shared_ptr<const HookList> hooks) { hooks_ = std::move(hooks); }
  void SetStack(bool stack) { stack_ = stack; }
  bool stack() const { return stack_; }
  // The buffer, for the logger's prehook, level and context writes and for nested objects.
  std::string& mutable_buffer() { return buf_; }
  // Closes a sub-event: appends "}" and returns the bytes. The event is left empty.
  std::string TakeClosedBuffer();
  // Writes the caller field for a location skip levels away (the hooks' lookup).
  void WriteCaller(int extra_skip, const std::source_location& loc);
  const std::source_location& finish_location() const { return finish_loc_; }

 private:
  void Finish(std::string_view message, const std::source_location& loc);
  void WriteLine();
  void RunDone(std::string_view message);
  void ReleaseBuffer();

  std::string buf_;
  std::shared_ptr<LevelWriter> w_;
  std::shared_ptr<const HookList> hooks_;  // null when the logger has none
  std::function<void(std::string_view)> fatal_func_;
  std::source_location finish_loc_;
  std::optional<base::Context> ctx_;
  int skip_frame_ = 0;
  eventlog::Level level_ = DebugLevel;
  Done done_ = Done::kNone;
  bool present_ = false;
  bool stack_ = false;
};

// A sub-event for nesting: no writer, level 0. Fill it and pass it to Dict of an event or array.
Event Dict();

// The general encoding of v (InterfaceMarshalFunc) appended to dst; a failure is written as the
// string "marshaling error: <reason>".
void AppendInterface(std::string& dst, const Value& v);

}  // namespace eventlog
