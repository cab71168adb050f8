/*
 * Implements the chainable field operations of one log line. The operations with a fixed key
 * mostly delegate to a general one such as Str or Object, which writes into core_ and returns
 * *this so that the chain can go on. TruncatedCommand first checks whether the line is live and
 * may carry document contents. Timestamps and optional values go through the free functions at the
 * end, which work on a core event directly, so that code without this wrapper writes the same
 * fields.
 */
#include "shared/logger/event.h"

#include "quarro-go/truncate/truncate.h"
#include "shared/logger/user_data.h"

namespace shared::logger {

Event& Event::Database(std::string_view name) { return Str("database", name); }
Event& Event::Collection(std::string_view name) { return Str("collection", name); }
Event& Event::IndexName(std::string_view name) { return Str("indexName", name); }
Event& Event::IndexNames(std::span<const std::string> names) { return Strs("indexNames", names); }

Event& Event::Partition(const eventlog::LogObjectMarshaler* partition) {
  return Object("partition", partition);
}

// There is no key here: the entry's fields sit beside those of the other operations, so its names
// should not clash with theirs.
Event& Event::UUIDEntry(const eventlog::LogObjectMarshaler* entry) { return EmbedObject(entry); }

// Uses a key of its own through AnErr, so one line can carry a handled error as well as the
// "error" field that Err writes.
Event& Event::HandledError(const labelederror::LabeledError& err) {
  return AnErr("handledError", err.ToError());
}

Event& Event::Err(const base::Error& err) {
  core_.Err(err);
  return *this;
}

Event& Event::AnErr(std::string_view key, const base::Error& err) {
  core_.AnErr(key, err);
  return *this;
}

Event& Event::IgnoredDuplicateKeys(const eventlog::LogArrayMarshaler& keys) {
  return Array("ignoredDuplicateKeys", keys);
}

// The checks come before the rendering, so that a filtered line or one that may not carry
// documents costs no Extended JSON work.
Event& Event::TruncatedCommand(const quarro::bson::D& command) {
  // Both conditions must hold. Otherwise the line simply lacks the key, with nothing to mark the
  // omission.
  if (!core_.Enabled() || !CanLogUserData()) return *this;
  // A document that cannot be encoded has the empty text.
  return Str("truncatedCommand", quarrogo::truncate::TruncateText(command.String()));
}

// For commands already in BSON form: the bytes go to TruncateBSONRaw, whereas the overload above
// renders the whole document as text and then cuts it. Guard and key are the same.
Event& Event::TruncatedCommand(quarro::bsoncore::Document command) {
  if (!core_.Enabled() || !CanLogUserData()) return *this;
  return Str("truncatedCommand", quarrogo::truncate::TruncateBSONRaw(command));
}

Event& Event::IsDriverLog() { return Bool("isDriverLog", true); }

Event& Event::Timestamp(std::string_view key, quarro::bson::Timestamp ts) {
  // The helper returns the core event; that result is dropped because the chain must continue on
  // this wrapper.
  ApplyTimestampToEvent(core_, key, ts);
  return *this;
}

Event& Event::TimestampOpt(std::string_view key,
                           const quarrogo::option::Option<quarro::bson::Timestamp>& ts) {
  ApplyTimestampOptToEvent(core_, key, ts);
  return *this;
}

Event& Event::Uint32Opt(std::string_view key, const quarrogo::option::Option<uint32_t>& n) {
  ApplyUint32OptToEvent(core_, key, n);
  return *this;
}

Event& Event::Stack() {
  core_.Stack();
  return *this;
}

Event& Event::EmbedObject(const eventlog::LogObjectMarshaler* obj) {
  core_.EmbedObject(obj);
  return *this;
}

Event& Event::Any(std::string_view key, const eventlog::Value& val) {
  // Interface in the header forwards to Any, so both names end in this one core operation.
  core_.Interface(key, val);
  return *this;
}

Event& Event::Str(std::string_view key, std::string_view val) {
  core_.Str(key, val);
  return *this;
}

Event& Event::Strs(std::string_view key, std::span<const std::string> vals) {
  core_.Strs(key, vals);
  return *this;
}

Event& Event::Bool(std::string_view key, bool val) {
  core_.Bool(key, val);
  return *this;
}

Event& Event::Int(std::string_view key, int64_t val) {
  core_.Int(key, val);
  return *this;
}

Event& Event::Int32(std::string_view key, int32_t val) {
  core_.Int32(key, val);
  return *this;
}

Event& Event::Int64(std::string_view key, int64_t val) {
  core_.Int64(key, val);
  return *this;
}

Event& Event::Ints(std::string_view key, std::span<const int64_t> vals) {
  core_.Ints(key, vals);
  return *this;
}

Event& Event::Uint(std::string_view key, uint64_t val) {
  core_.Uint(key, val);
  return *this;
}

Event& Event::Uint32(std::string_view key, uint32_t val) {
  core_.Uint32(key, val);
  return *this;
}

Event& Event::Uint64(std::string_view key, uint64_t val) {
  core_.Uint64(key, val);
  return *this;
}

Event& Event::Float64(std::string_view key, double val) {
  core_.Float64(key, val);
  return *this;
}

Event& Event::Floats64(std::string_view key, std::span<const double> vals) {
  core_.Floats64(key, vals);
  return *this;
}

Event& Event::Bytes(std::string_view key, std::span<const uint8_t> val) {
  core_.Bytes(key, val);
  return *this;
}

Event& Event::RawJSON(std::string_view key, std::string_view raw) {
  core_.RawJSON(key, raw);
  return *this;
}

Event& Event::Time(std::string_view key, base::Time t) {
  core_.Time(key, t);
  return *this;
}

Event& Event::Array(std::string_view key, const eventlog::LogArrayMarshaler& arr) {
  core_.Array(key, arr);
  return *this;
}

Event& Event::Object(std::string_view key, const eventlog::LogObjectMarshaler* obj) {
  core_.Object(key, obj);
  return *this;
}

// The rvalue overload in the header ends here too: its named parameter is an lvalue, so the call
// picks this overload and does not recurse.
Event& Event::Dict(std::string_view key, eventlog::Event& dict) {
  core_.Dict(key, dict);
  return *this;
}

// {"T":<seconds>,"I":<increment>}, built in a sub-event of its own and copied into e.
eventlog::Event& ApplyTimestampToEvent(eventlog::Event& e, std::string_view key,
                                       quarro::bson::Timestamp ts) {
  // Saves building the sub-event for a filtered line. With key "ts", T = 5 and I = 2, a live line
  // gets "ts":{"T":5,"I":2}.
  if (!e.Enabled()) return e;
  // The sub-event is a temporary that lives until the end of this full expression, long enough for
  // Dict to read it.
  return e.Dict(key, eventlog::Dict().Uint32("T", ts.T).Uint32("I", ts.I));
}

eventlog::Event& ApplyTimestampOptToEvent(
    eventlog::Event& e, std::string_view key,
    const quarrogo::option::Option<quarro::bson::Timestamp>& ts) {
  // The absent case has to leave before MustGet. The field is then a string instead of an object,
  // so readers of the log must accept both.
  if (ts.IsNone()) return e.Str(key, kNoneText);
  return ApplyTimestampToEvent(e, key, ts.MustGet());
}

eventlog::Event& ApplyUint32OptToEvent(eventlog::Event& e, std::string_view key,
                                       const quarrogo::option::Option<uint32_t>& n) {
  // A present 0 is written as the number 0 and an absent value as "<None>", so the two stay
  // distinguishable.
  if (n.IsNone()) return e.Str(key, kNoneText);
  return e.Uint32(key, n.MustGet());
}

}  // namespace shared::logger
