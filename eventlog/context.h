// Context builds a derived logger: fields added here are encoded once, now, and copied into every
// event of the resulting logger right after the level. It also installs the timestamp (as a
// prehook or an ordinary hook), the caller hook, the stack flag and the operation context.
//
//   eventlog::Logger child = parent.With().Str("component", "verifier").Pretimestamp().Logger();
//
// A Context is used along one chain of calls ending in Logger(), by one thread; the parent logger
// is never changed. Deriving again starts with With() of a logger, which copies the fields.

#pragma once

#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "eventlog/event.h"
#include "eventlog/logger.h"
#include "eventlog/marshaler.h"
#include "eventlog/value.h"

namespace eventlog {

class Context {
 public:
  // The logger with everything added so far. The Context is spent afterwards.
  eventlog::Logger Logger();

  // --- Fields (the same encodings as the event operations of the same names) -----------------
  Context& Str(std::string_view key, std::string_view val) {
    return Apply([&](Event& e) { e.Str(key, val); });
  }
  Context& Strs(std::string_view key, std::span<const std::string> vals) {
    return Apply([&](Event& e) { e.Strs(key, vals); });
  }
  template <json::HasString T>
  Context& Stringer(std::string_view key, const T* val) {
    return Apply([&](Event& e) { e.Stringer(key, val); });
  }
  template <json::HasString T>
  Context& Stringer(std::string_view key, const T& val) {
    return Stringer(key, &val);
  }
  Context& Bytes(std::string_view key, std::span<const uint8_t> val) {
    return Apply([&](Event& e) { e.Bytes(key, val); });
  }
  Context& Hex(std::string_view key, std::span<const uint8_t> val) {
    return Apply([&](Event& e) { e.Hex(key, val); });
  }
  Context& RawJSON(std::string_view key, std::string_view raw) {
    return Apply([&](Event& e) { e.RawJSON(key, raw); });
  }
  Context& Bool(std::string_view key, bool val) {
    return Apply([&](Event& e) { e.Bool(key, val); });
  }
  Context& Bools(std::string_view key, const std::vector<bool>& vals) {
    return Apply([&](Event& e) { e.Bools(key, vals); });
  }
  Context& Int(std::string_view key, int64_t val) {
    return Apply([&](Event& e) { e.Int(key, val); });
  }
  Context& Int8(std::string_view key, int8_t val) { return Int(key, val); }
  Context& Int16(std::string_view key, int16_t val) { return Int(key, val); }
  Context& Int32(std::string_view key, int32_t val) { return Int(key, val); }
  Context& Int64(std::string_view key, int64_t val) { return Int(key, val); }
  Context& Ints(std::string_view key, std::span<const int64_t> vals) {
    return Apply([&](Event& e) { e.Ints(key, vals); });
  }
  Context& Ints8(std::string_view key, std::span<const int8_t> vals) {
    return Apply([&](Event& e) { e.Ints8(key, vals); });
  }
  Context& Ints16(std::string_view key, std::span<const int16_t> vals) {
    return Apply([&](Event& e) { e.Ints16(key, vals); });
  }
  Context& Ints32(std::string_view key, std::span<const int32_t> vals) {
    return Apply([&](Event& e) { e.Ints32(key, vals); });
  }
  Context& Ints64(std::string_view key, std::span<const int64_t> vals) { return Ints(key, vals); }
  Context& Uint(std::string_view key, uint64_t val) {
    return Apply([&](Event& e) { e.Uint(key, val); });
  }
  Context& Uint8(std::string_view key, uint8_t val) { return Uint(key, val); }
  Context& Uint16(std::string_view key, uint16_t val) { return Uint(key, val); }
  Context& Uint32(std::string_view key, uint32_t val) { return Uint(key, val); }
  Context& Uint64(std::string_view key, uint64_t val) { return Uint(key, val); }
  Context& Uints(std::string_view key, std::span<const uint64_t> vals) {
    return Apply([&](Event& e) { e.Uints(key, vals); });
  }
  Context& Uints8(std::string_view key, std::span<const uint8_t> vals) {
    return Apply([&](Event& e) { e.Uints8(key, vals); });
  }
  Context& Uints16(std::string_view key, std::span<const uint16_t> vals) {
    return Apply([&](Event& e) { e.Uints16(key, vals); });
  }
  Context& Uints32(std::string_view key, std::span<const uint32_t> vals) {
    return Apply([&](Event& e) { e.Uints32(key, vals); });
  }
  Context& Uints64(std::string_view key, std::span<const uint64_t> vals) {
    return Uints(key, vals);
  }
  Context& Float32(std::string_view key, float val) {
    return Apply([&](Event& e) { e.Float32(key, val); });
  }
  Context& Float64(std::string_view key, double val) {
    return Apply([&](Event& e) { e.Float64(key, val); });
  }
  Context& Floats32(std::string_view key, std::span<const float> vals) {
    return Apply([&](Event& e) { e.Floats32(key, vals); });
  }
  Context& Floats64(std::string_view key, std::span<const double> vals) {
    return Apply([&](Event& e) { e.Floats64(key, vals); });
  }
  Context& Time(std::string_view key, base::Time t) {
    return Apply([&](Event& e) { e.Time(key, t); });
  }
  Context& Times(std::string_view key, std::span<const base::Time> ts) {
    return Apply([&](Event& e) { e.Times(key, ts); });
  }
  Context& Dur(std::string_view key, base::Duration d) {
    return Apply([&](Event& e) { e.Dur(key, d); });
  }
  Context& Durs(std::string_view key, std::span<const base::Duration> ds) {
    return Apply([&](Event& e) { e.Durs(key, ds); });
  }
  Context& Type(std::string_view key, const Value& val) {
    return Apply([&](Event& e) { e.Type(key, val); });
  }
  Context& IPAddr(std::string_view key, std::span<const uint8_t> ip) {
    return Apply([&](Event& e) { e.IPAddr(key, ip); });
  }
  Context& IPPrefix(std::string_view key, std::span<const uint8_t> ip,
                    std::span<const uint8_t> mask) {
    return Apply([&](Event& e) { e.IPPrefix(key, ip, mask); });
  }
  Context& MACAddr(std::string_view key, std::span<const uint8_t> mac) {
    return Apply([&](Event& e) { e.MACAddr(key, mac); });
  }
  // An object marshaler as by Object; anything else by the general encoding.
  Context& Interface(std::string_view key, const Value& val) {
    return Apply([&](Event& e) { e.Interface(key, val); });
  }
  Context& Any(std::string_view key, const Value& val) { return Interface(key, val); }

  // --- Structured fields -------------------------------------------------------------------
  Context& Dict(std::string_view key, Event& dict) {
    return Apply([&](Event& e) { e.Dict(key, dict); });
  }
  Context& Dict(std::string_view key, Event&& dict) { return Dict(key, dict); }
  Context& Array(std::string_view key, const LogArrayMarshaler& arr) {
    return Apply([&](Event& e) { e.Array(key, arr); });
  }
  // The object the marshaler writes, or null when obj is null.
  Context& Object(std::string_view key, const LogObjectMarshaler* obj) {
    return Apply([&](Event& e) { e.Object(key, obj); });
  }
  Context& Object(std::string_view key, const LogObjectMarshaler& obj) { return Object(key, &obj); }
  // The marshaler's fields at the top level of the context; null adds nothing.
  Context& EmbedObject(const LogObjectMarshaler* obj) {
    return Apply([&](Event& e) { e.EmbedObject(obj); });
  }
  Context& EmbedObject(const LogObjectMarshaler& obj) { return EmbedObject(&obj); }
  Context& Fields(std::span<const Value> list) {
    return Apply([&](Event& e) { e.Fields(list); });
  }
  Context& Fields(std::initializer_list<Value> list) {
    return Fields(std::span<const Value>(list.begin(), list.size()));
  }
  Context& Fields(const std::map<std::string, Value>& fields) {
    return Apply([&](Event& e) { e.Fields(fields); });
  }

  // --- Errors ------------------------------------------------------------------------------
  Context& AnErr(std::string_view key, const base::Error& err) {
    return Apply([&](Event& e) { e.AnErr(key, err); });
  }
  // "stack" (with the logger's stack flag and an ErrorStackMarshaler) and then "error".
  Context& Err(const base::Error& err) {
    return Apply([&](Event& e) { e.Err(err); });
  }
  Context& Errs(std::string_view key, std::span<const base::Error> errs);

  // --- Logger settings ---------------------------------------------------------------------
  // "time" after the event's fields, taken when the message is written.
  Context& Timestamp();
  // "time" as the first key, taken when the event is started.
  Context& Pretimestamp();
  Context& Caller();
  Context& CallerWithSkipFrameCount(int count);
  Context& Stack();
  Context& Ctx(const base::Context& ctx);
  // Drops every context field added so far; hooks, level and other settings stay.
  Context& Reset();

 private:
  friend class eventlog::Logger;

  Context(eventlog::Logger l, std::string buf) : l_(std::move(l)), buf_(std::move(buf)) {}

  // Runs an event operation on a scratch event that holds the context bytes and the logger's
  // stack flag, so fields are encoded exactly as in events.
  template <class Fn>
  Context& Apply(Fn fn) {
    Event e = Event::New(nullptr, DebugLevel);
    e.mutable_buffer().swap(buf_);
    e.SetStack(l_.stack_);
    fn(e);
    buf_.swap(e.mutable_buffer());
    return *this;
  }

  std::string TakeBuffer() { return std::move(buf_); }

  eventlog::Logger l_;
  std::string buf_;  // "{" and the fields added so far, never closed
};

}  // namespace eventlog
