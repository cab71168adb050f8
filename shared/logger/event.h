// Event is one line of the application logger being built: a thin wrapper over an event of the
// JSON event logger that adds typed operations for the fields the program logs everywhere (cluster
// side, namespace, collection UUID, indexes, partition, handled errors, database timestamps,
// optional values, truncated commands). Everything else passes straight to the core event.
//
//   logger.Info().Database("db1").Collection("c").Uint32Opt("batch", n).Msg("Copied.");
//
// An event whose level was filtered out holds no core event; every operation on it does nothing.
// An Event belongs to the thread that started it and is finished (Msg, Msgf, Send) once; field
// operations return the event itself, so a chain ends within one statement or keeps the Event in
// a local variable.

#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/time.h"
#include "eventlog/event.h"
#include "eventlog/marshaler.h"
#include "eventlog/value.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-go/option/option.h"
#include "shared/labelederror/labeled_error.h"

namespace shared::logger {

// The text written for an absent optional value.
inline constexpr std::string_view kNoneText = "<None>";

class Event {
 public:
  // An event with no core event: every operation does nothing.
  Event() = default;
  explicit Event(eventlog::Event core) : core_(std::move(core)) {}
  Event(Event&&) noexcept = default;
  Event& operator=(Event&&) noexcept = default;

  // False when the level was filtered out (or the event was finished).
  bool Enabled() const { return core_.Enabled(); }
  // The core event; operations on it go into the same line. Valid as long as this Event.
  eventlog::Event& CoreEvent() { return core_; }

  // --- Fields of the program's vocabulary ------------------------------------------------------
  // "clientType": the side's text ("source" or "destination").
  template <eventlog::json::HasString T>
  Event& ClientType(const T& client_type) {
    core_.Stringer("clientType", client_type);
    return *this;
  }
  Event& Database(std::string_view name);
  Event& Collection(std::string_view name);
  // "collectionUUID": the UUID's canonical text.
  template <eventlog::json::HasString T>
  Event& CollectionUUID(const T& uuid) {
    core_.Stringer("collectionUUID", uuid);
    return *this;
  }
  Event& IndexName(std::string_view name);
  Event& IndexNames(std::span<const std::string> names);
  // "partition": the object the partition writes; null when partition is null.
  Event& Partition(const eventlog::LogObjectMarshaler* partition);
  Event& Partition(const eventlog::LogObjectMarshaler& partition) { return Partition(&partition); }
  // The entry's own fields at the top level of the line; nothing when entry is null.
  Event& UUIDEntry(const eventlog::LogObjectMarshaler* entry);
  Event& UUIDEntry(const eventlog::LogObjectMarshaler& entry) { return UUIDEntry(&entry); }
  // "handledError": an error that was dealt with and did not end the operation, as an object.
  Event& HandledError(const labelederror::LabeledError& err);
  // "stack" (after Stack(), when the chain recorded one) and "error", as an object.
  Event& Err(const base::Error& err);
  Event& AnErr(std::string_view key, const base::Error& err);
  Event& IgnoredDuplicateKeys(const eventlog::LogArrayMarshaler& keys);
  // "truncatedCommand": the command's canonical Extended JSON text, cut to its first 1024 bytes
  // followed by "..." when longer. Commands carry documents, so the field is written only when
  // CanLogUserData() allows document contents in log lines.
  Event& TruncatedCommand(const quarro::bson::D& command);
  Event& TruncatedCommand(quarro::bsoncore::Document command);
  // "isDriverLog": true, on the lines the client library's monitors write.
  Event& IsDriverLog();
  // key: {"T": seconds, "I": increment}.
  Event& Timestamp(std::string_view key, quarro::bson::Timestamp ts);
  // The object above, or "<None>" when absent.
  Event& TimestampOpt(std::string_view key,
                      const quarrogo::option::Option<quarro::bson::Timestamp>& ts);
  // The number, or "<None>" when absent.
  Event& Uint32Opt(std::string_view key, const quarrogo::option::Option<uint32_t>& n);
  // Sets the stack flag, so that a later Err also writes "stack".
  Event& Stack();
  // The object's fields at the top level of the line; nothing when obj is null.
  Event& EmbedObject(const eventlog::LogObjectMarshaler* obj);
  Event& EmbedObject(const eventlog::LogObjectMarshaler& obj) { return EmbedObject(&obj); }

  // --- The core event's operations, unchanged ------------------------------------------------
  Event& Any(std::string_view key, const eventlog::Value& val);
  Event& Interface(std::string_view key, const eventlog::Value& val) { return Any(key, val); }
  Event& Str(std::string_view key, std::string_view val);
  Event& Strs(std::string_view key, std::span<const std::string> vals);
  template <eventlog::json::HasString T>
  Event& Stringer(std::string_view key, const T& val) {
    core_.Stringer(key, val);
    return *this;
  }
  template <eventlog::json::HasString T>
  Event& Stringers(std::string_view key, std::span<const T* const> vals) {
    core_.Stringers(key, vals);
    return *this;
  }
  Event& Bool(std::string_view key, bool val);
  Event& Int(std::string_view key, int64_t val);
  Event& Int32(std::string_view key, int32_t val);
  Event& Int64(std::string_view key, int64_t val);
  Event& Ints(std::string_view key, std::span<const int64_t> vals);
  Event& Uint(std::string_view key, uint64_t val);
  Event& Uint32(std::string_view key, uint32_t val);
  Event& Uint64(std::string_view key, uint64_t val);
  Event& Float64(std::string_view key, double val);
  Event& Floats64(std::string_view key, std::span<const double> vals);
  Event& Bytes(std::string_view key, std::span<const uint8_t> val);
  // REQUIRES: raw holds exactly one JSON value.
  Event& RawJSON(std::string_view key, std::string_view raw);
  Event& Time(std::string_view key, base::Time t);
  Event& Array(std::string_view key, const eventlog::LogArrayMarshaler& arr);
  Event& Object(std::string_view key, const eventlog::LogObjectMarshaler* obj);
  Event& Object(std::string_view key, const eventlog::LogObjectMarshaler& obj) {
    return Object(key, &obj);
  }
  // The sub-event's object (made by eventlog::Dict()); the sub-event is spent afterwards.
  Event& Dict(std::string_view key, eventlog::Event& dict);
  Event& Dict(std::string_view key, eventlog::Event&& dict) { return Dict(key, dict); }

  // --- Finishing (no-ops without a core event) -----------------------------------------------
  void Msg(std::string_view message, std::source_location loc = std::source_location::current()) {
    core_.Msg(message, loc);
  }
  // The message formatted with {fmt} first; nothing is formatted without a core event.
  template <class... Args>
  void Msgf(fmt::format_string<Args...> format, Args&&... args) {
    core_.Msgf(format, std::forward<Args>(args)...);
  }
  void Send(std::source_location loc = std::source_location::current()) { core_.Send(loc); }

 private:
  eventlog::Event core_;
};

// The same fields for code that holds a core event directly (MarshalEventObject
// implementations). Each returns e.
eventlog::Event& ApplyTimestampToEvent(eventlog::Event& e, std::string_view key,
                                       quarro::bson::Timestamp ts);
eventlog::Event& ApplyTimestampOptToEvent(
    eventlog::Event& e, std::string_view key,
    const quarrogo::option::Option<quarro::bson::Timestamp>& ts);
eventlog::Event& ApplyUint32OptToEvent(eventlog::Event& e, std::string_view key,
                                       const quarrogo::option::Option<uint32_t>& n);

}  // namespace shared::logger
