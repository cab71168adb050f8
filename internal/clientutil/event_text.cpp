/*
 * Turns driver monitoring events into one-line text of the form {Name:value Name:value}, with the
 * names and their order fixed by each function. Small helpers first turn lists, ids, flags, errors
 * and optional values into strings. Descriptions nest: a topology text contains server texts, and
 * a change event contains the descriptions before and after. Values are not escaped, so the text
 * suits reading rather than parsing back.
 */
#include "internal/clientutil/event_text.h"

#include <string_view>

#include "base/format.h"

namespace tandry::clientutil {

namespace {

// Builds "{Name:value Name:value}".
class Fields {
 public:
  // out_ starts as a lone brace, so a size above 1 means a field is already there and a space is
  // due: A with 1, then B with 2, ends as {A:1 B:2}. The value is copied at once, so callers may
  // pass temporary strings.
  Fields& Add(std::string_view name, std::string_view value) {
    if (out_.size() > 1) out_ += ' ';
    out_ += name;
    out_ += ':';
    out_ += value;
    return *this;
  }
  std::string Done() { return out_ + "}"; }

 private:
  std::string out_ = "{";
};

// The high four bits come first, so byte 0x4f prints as 4f and 0x0a keeps its leading zero. An id
// of zeros prints as zeros, not as <nil>.
std::string ObjectIDText(const quarro::event::ObjectID& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "ObjectID(\"";
  for (uint8_t b : id) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out + "\")";
}

// No elements give [], and a and b give [a b]. An element that itself contains a space cannot be
// told from two elements.
std::string List(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

std::string List(const std::vector<quarro::address::Address>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i].String();
  return out + "]";
}

std::string Bool(bool b) { return b ? "true" : "false"; }

std::string Err(const base::Error& e) { return e ? e.Message() : "<nil>"; }

// A missing value prints as <nil>, which keeps it apart from a present 0.
template <class T>
std::string Opt(const std::optional<T>& v) {
  if (!v.has_value()) return "<nil>";
  // The choice has to be made at compile time: std::to_string takes no ObjectID, so with a plain
  // if this template would not compile for that type.
  if constexpr (std::is_same_v<T, quarro::event::ObjectID>) {
    return ObjectIDText(*v);
  } else {
    return std::to_string(*v);
  }
}

}  // namespace

std::string EventText(const quarro::event::ServerDescription& e) {
  return Fields()
      .Add("Addr", e.Addr.String())
      .Add("Arbiters", List(e.Arbiters))
      .Add("Compression", List(e.Compression))
      .Add("CanonicalAddr", e.CanonicalAddr.String())
      .Add("ElectionID", ObjectIDText(e.ElectionID))
      .Add("IsCryptd", Bool(e.IsCryptd))
      .Add("HelloOK", Bool(e.HelloOK))
      .Add("Hosts", List(e.Hosts))
      .Add("Kind", e.Kind)
      .Add("LastWriteTime", e.LastWriteTime.String())
      .Add("MaxBatchCount", std::to_string(e.MaxBatchCount))
      .Add("MaxDocumentSize", std::to_string(e.MaxDocumentSize))
      .Add("MaxMessageSize", std::to_string(e.MaxMessageSize))
      .Add("MaxWireVersion", std::to_string(e.MaxWireVersion))
      .Add("MinWireVersion", std::to_string(e.MinWireVersion))
      .Add("Members", List(e.Members))
      .Add("Passives", List(e.Passives))
      .Add("Passive", Bool(e.Passive))
      .Add("Primary", e.Primary.String())
      .Add("ReadOnly", Bool(e.ReadOnly))
      .Add("ServiceID", Opt(e.ServiceID))
      .Add("SessionTimeoutMinutes", Opt(e.SessionTimeoutMinutes))
      .Add("SetName", e.SetName)
      .Add("SetVersion", std::to_string(e.SetVersion))
      .Add("Tags", e.Tags.String())
      .Add("TopologyVersionProcessID", ObjectIDText(e.TopologyVersionProcessID))
      .Add("TopologyVersionCounter", std::to_string(e.TopologyVersionCounter))
      .Done();
}

// List takes only strings and addresses, so the same bracketed, space-separated shape is built by
// hand: two servers give [{Addr:...} {Addr:...}].
std::string EventText(const quarro::event::TopologyDescription& e) {
  std::string servers = "[";
  for (size_t i = 0; i < e.Servers.size(); ++i) servers += (i ? " " : "") + EventText(e.Servers[i]);
  servers += "]";
  return Fields()
      .Add("Servers", servers)
      .Add("SetName", e.SetName)
      .Add("Kind", e.Kind)
      .Add("SessionTimeoutMinutes", Opt(e.SessionTimeoutMinutes))
      .Add("CompatibilityErr", Err(e.CompatibilityErr))
      .Done();
}

std::string EventText(const quarro::event::ServerDescriptionChangedEvent& e) {
  return Fields()
      .Add("Address", e.Address.String())
      .Add("TopologyID", ObjectIDText(e.TopologyID))
      .Add("PreviousDescription", EventText(e.PreviousDescription))
      .Add("NewDescription", EventText(e.NewDescription))
      .Done();
}

std::string EventText(const quarro::event::ServerOpeningEvent& e) {
  return Fields()
      .Add("Address", e.Address.String())
      .Add("TopologyID", ObjectIDText(e.TopologyID))
      .Done();
}

// The result does not name the event and has the same fields as the text of a ServerOpeningEvent,
// so a caller that must tell them apart has to add the kind itself.
std::string EventText(const quarro::event::ServerClosedEvent& e) {
  return Fields()
      .Add("Address", e.Address.String())
      .Add("TopologyID", ObjectIDText(e.TopologyID))
      .Done();
}

std::string EventText(const quarro::event::TopologyDescriptionChangedEvent& e) {
  return Fields()
      .Add("TopologyID", ObjectIDText(e.TopologyID))
      .Add("PreviousDescription", EventText(e.PreviousDescription))
      .Add("NewDescription", EventText(e.NewDescription))
      .Done();
}

std::string EventText(const quarro::event::TopologyOpeningEvent& e) {
  return Fields().Add("TopologyID", ObjectIDText(e.TopologyID)).Done();
}

// Reads the same as the opening event's text for the same topology.
std::string EventText(const quarro::event::TopologyClosedEvent& e) {
  return Fields().Add("TopologyID", ObjectIDText(e.TopologyID)).Done();
}

std::string EventText(const quarro::event::ServerHeartbeatStartedEvent& e) {
  return Fields().Add("ConnectionID", e.ConnectionID).Add("Awaited", Bool(e.Awaited)).Done();
}

std::string EventText(const quarro::event::ServerHeartbeatSucceededEvent& e) {
  return Fields()
      .Add("Duration", base::Sprintf("%v", e.Duration))
      .Add("Reply", EventText(e.Reply))
      .Add("ConnectionID", e.ConnectionID)
      .Add("Awaited", Bool(e.Awaited))
      .Done();
}

// Laid out like the succeeded event, with Failure in the place of Reply.
std::string EventText(const quarro::event::ServerHeartbeatFailedEvent& e) {
  return Fields()
      .Add("Duration", base::Sprintf("%v", e.Duration))
      .Add("Failure", Err(e.Failure))
      .Add("ConnectionID", e.ConnectionID)
      .Add("Awaited", Bool(e.Awaited))
      .Done();
}

}  // namespace tandry::clientutil
