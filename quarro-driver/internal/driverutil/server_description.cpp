/*
 * Parses a hello reply in two stages. NewServerDescription stamps the address and time, checks the
 * document's structure, then lets a HelloReader walk the elements in reply order, writing most
 * values straight into the Server and holding back the flags, the message and the wire versions.
 * If no fault stopped the walk, Finish derives the members, the kind and the wire version from
 * what was gathered; otherwise those three keep their defaults. Faults travel as a false return
 * with the error already stored in LastError. NewTopologyVersion uses the same structural check,
 * both for nested documents and for direct callers.
 */
#include "quarro-driver/internal/driverutil/server_description.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/element.h"
#include "quarro-driver/bsoncore/errors.h"
#include "quarro-driver/bsoncore/value.h"
#include "quarro-driver/internal/bsonutil/string_slice.h"

namespace quarro::driverutil {
namespace {

using description::Server;
using description::ServerKind;

// The article is part of `what`, as in "a string" or "an integer". The tests compare these
// messages word for word.
base::Error WrongType(std::string_view what, std::string_view key, const bsoncore::Value& v) {
  return base::New(fmt::format("expected '{}' to be {} but it's a BSON {}", key, what,
                               bsoncore::String(v.type)));
}

// A number: int32, int64, or a double truncated toward zero.
std::optional<int64_t> Number(const bsoncore::Value& v) { return v.AsInt64OK(); }

// The element's key, a view into the reply.
std::string_view KeyOf(const bsoncore::Element& e) {
  const std::span<const uint8_t> key = e.KeyBytes();
  return std::string_view(reinterpret_cast<const char*>(key.data()), key.size());
}

// The elements of a document, after the structural check (lengths, types, terminator).
base::Result<std::vector<bsoncore::Element>> ReadElements(std::span<const uint8_t> bytes) {
  const bsoncore::Document doc(bytes);
  // Must come before Elements(), so that the callers' loops meet just elements whose lengths and
  // types were checked.
  if (base::Error err = doc.Validate()) return base::Unexpected(std::move(err));
  return doc.Elements();
}

// The low 32 bits, as the reply's unsigned limits and the version bounds are stored.
uint32_t Low32(int64_t n) { return static_cast<uint32_t>(static_cast<uint64_t>(n)); }

// The reading of one reply. Each Read* step either fills its field and returns true, or records
// the fault in LastError and returns false to end the reading.
class HelloReader {
 public:
  explicit HelloReader(Server& desc) : desc_(desc) {}

  // Visits the reply's elements in order; false when a fault ended the reading.
  bool ReadAll(const std::vector<bsoncore::Element>& elements) {
    // A repeated key is read again and the later value replaces the earlier one.
    for (const bsoncore::Element& e : elements) {
      if (!Read(KeyOf(e), e.Value())) return false;
    }
    return true;
  }

  // Call only after ReadAll returned true. The kind depends on several keys that may arrive in any
  // order, so it cannot be decided sooner. LastError is not consulted, so a reply whose one fault
  // is its "serviceId" still gets a kind and members.
  void Finish() {
    std::vector<address::Address> members;
    members.reserve(desc_.Hosts.size() + desc_.Passives.size() + desc_.Arbiters.size());
    // This order is the order of Members; a host named in two lists appears twice.
    for (const description::StringList* list : {&desc_.Hosts, &desc_.Passives, &desc_.Arbiters}) {
      // String() gives the normalised form, so "beta" becomes "beta:27017", while the three source
      // lists keep the server's spelling.
      for (const std::string& h : **list) members.emplace_back(address::Address(h).String());
    }
    desc_.Members = std::move(members);
    desc_.Kind = DecideKind();
    // Set even when the reply named no versions, giving {0, 0}; an empty WireVersion therefore
    // means the reading did not complete.
    desc_.WireVersion = range_;
  }

 private:
  bool Fail(base::Error err) {
    desc_.LastError = std::move(err);
    return false;
  }

  // Keys match by exact, case-sensitive text. A false result means that LastError is set and that
  // no further element may be read.
  bool Read(std::string_view key, const bsoncore::Value& v) {
    if (key == "hosts") return ReadStrings(key, v, desc_.Hosts);
    if (key == "passives") return ReadStrings(key, v, desc_.Passives);
    if (key == "arbiters") return ReadStrings(key, v, desc_.Arbiters);
    if (key == "compression") return ReadStrings(key, v, desc_.Compression);
    if (key == "hidden") return ReadBool(key, v, hidden_);
    if (key == "helloOk") return ReadBool(key, v, desc_.HelloOK);
    if (key == "iscryptd") return ReadBool(key, v, desc_.IsCryptd);
    if (key == "arbiterOnly") return ReadBool(key, v, arbiter_only_);
    if (key == "isWritablePrimary") return ReadBool(key, v, writable_primary_);
    if (key == "ismaster") {
      std::optional<bool> b = v.BooleanOK();
      if (!b) {
        return Fail(base::New(fmt::format(
            "expected legacy hello to be a boolean but it's a BSON {}", bsoncore::String(v.type))));
      }
      // Shares its flag with "isWritablePrimary", so if a reply carries both, the later one
      // decides.
      writable_primary_ = *b;
      return true;
    }
    if (key == "secondary") return ReadBool(key, v, secondary_);
    if (key == "isreplicaset") return ReadBool(key, v, is_replica_set_);
    if (key == "passive") return ReadBool(key, v, desc_.Passive);
    if (key == "readOnly") return ReadBool(key, v, desc_.ReadOnly);
    if (key == "electionId") {
      std::optional<bsoncore::ObjectIDBytes> id = v.ObjectIDOK();
      if (!id) return Fail(WrongType("a objectID", key, v));
      desc_.ElectionID = *id;
      return true;
    }
    if (key == "serviceId") {
      // The one key whose fault does not end the reading.
      std::optional<bsoncore::ObjectIDBytes> id = v.ObjectIDOK();
      if (!id) desc_.LastError = WrongType("an ObjectId", key, v);
      // On a fault the field still holds a value, the zero identifier, so has_value() tells that
      // the key was present and not that it was valid.
      desc_.ServiceID = id.value_or(description::ObjectID{});
      return true;
    }
    if (key == "me") {
      std::optional<std::string> s = v.StringValueOK();
      if (!s) return Fail(WrongType("a string", key, v));
      // The round trip through String() normalises the text, "Gamma" to "gamma:27017", and
      // replaces the address the caller passed in. "primary" below is kept as written.
      desc_.CanonicalAddr = address::Address(address::Address(std::move(*s)).String());
      return true;
    }
    if (key == "primary") {
      std::optional<std::string> s = v.StringValueOK();
      if (!s) return Fail(WrongType("a string", key, v));
      desc_.Primary = address::Address(std::move(*s));
      return true;
    }
    if (key == "setName") {
      std::optional<std::string> s = v.StringValueOK();
      if (!s) return Fail(WrongType("a string", key, v));
      desc_.SetName = std::move(*s);
      return true;
    }
    if (key == "msg") {
      std::optional<std::string> s = v.StringValueOK();
      if (!s) return Fail(WrongType("a string", key, v));
      msg_ = std::move(*s);
      return true;
    }
    if (key == "ok") {
      std::optional<int64_t> n = Number(v);
      if (!n) return Fail(WrongType("a boolean", key, v));
      // Number has already dropped any fraction, so 0.5 arrives as 0 and is refused. Fields read
      // before this key stay filled.
      if (*n != 1) return Fail(base::New("not ok"));
      return true;
    }
    if (key == "setVersion") return ReadUint32(key, v, desc_.SetVersion);
    // The bounds go to range_ and not to the description, so a later fault leaves WireVersion
    // empty.
    if (key == "maxWireVersion") return ReadInt32(key, v, range_.Max);
    if (key == "minWireVersion") return ReadInt32(key, v, range_.Min);
    if (key == "maxBsonObjectSize") return ReadUint32(key, v, desc_.MaxDocumentSize);
    if (key == "maxWriteBatchSize") return ReadUint32(key, v, desc_.MaxBatchCount);
    if (key == "maxMessageSizeBytes") return ReadUint32(key, v, desc_.MaxMessageSize);
    if (key == "logicalSessionTimeoutMinutes") {
      std::optional<int64_t> n = Number(v);
      if (!n) return Fail(WrongType("an integer", key, v));
      // Kept at 64 bits, unlike the limits above: 1 << 40 is stored whole.
      desc_.SessionTimeoutMinutes = *n;
      return true;
    }
    if (key == "lastWrite") return ReadLastWrite(key, v);
    if (key == "tags") return ReadTags(key, v);
    if (key == "topologyVersion") {
      std::optional<bsoncore::Document> doc = v.DocumentOK();
      if (!doc) return Fail(WrongType("a document", key, v));
      base::Result<description::TopologyVersion> tv = NewTopologyVersion(doc->bytes());
      if (!tv) return Fail(tv.error());
      desc_.TopologyVersion = *tv;
      return true;
    }
    return true;  // keys this parser does not read
  }

  bool ReadStrings(std::string_view key, const bsoncore::Value& v, description::StringList& out) {
    base::Result<std::vector<std::string>> list = bsonutil::StringSliceFromValue(key, v);
    if (!list) return Fail(list.error());
    // Assigned after the whole list was converted, so a bad element leaves the field as it was.
    out = std::move(*list);
    return true;
  }

  bool ReadBool(std::string_view key, const bsoncore::Value& v, bool& out) {
    std::optional<bool> b = v.BooleanOK();
    if (!b) return Fail(WrongType("a boolean", key, v));
    out = *b;
    return true;
  }

  bool ReadUint32(std::string_view key, const bsoncore::Value& v, uint32_t& out) {
    std::optional<int64_t> n = Number(v);
    if (!n) return Fail(WrongType("an integer", key, v));
    // Out-of-range numbers wrap and are not refused: 0x100000010 is stored as 0x10 and -1 as
    // 0xFFFFFFFF.
    out = Low32(*n);
    return true;
  }

  bool ReadInt32(std::string_view key, const bsoncore::Value& v, int32_t& out) {
    std::optional<int64_t> n = Number(v);
    if (!n) return Fail(WrongType("an integer", key, v));
    // The second cast brings the sign back: -1 becomes 0xFFFFFFFF and then -1 again.
    out = static_cast<int32_t>(Low32(*n));
    return true;
  }

  bool ReadLastWrite(std::string_view key, const bsoncore::Value& v) {
    std::optional<bsoncore::Document> doc = v.DocumentOK();
    if (!doc) return Fail(WrongType("a document", key, v));
    base::Result<bsoncore::Value> date = doc->LookupErr("lastWriteDate");
    if (!date) {
      // An absent date is no fault and leaves LastWriteTime zero; other lookup errors end the
      // reading.
      if (base::Is(date.error(), bsoncore::ErrElementNotFound)) return true;
      return Fail(date.error());  // the document cannot be read
    }
    std::optional<base::Time> t = date->TimeOK();
    if (!t) return Fail(WrongType("a datetime", "lastWriteDate", *date));
    desc_.LastWriteTime = *t;
    return true;
  }

  bool ReadTags(std::string_view key, const bsoncore::Value& v) {
    std::optional<bsoncore::Document> doc = v.DocumentOK();
    if (!doc) return Fail(WrongType("a document", key, v));
    // The check of the outer reply does not reach inside nested documents, so this one needs its
    // own.
    base::Result<std::vector<bsoncore::Element>> elements = ReadElements(doc->bytes());
    if (!elements) return Fail(elements.error());
    std::vector<tag::Tag> tags;
    tags.reserve(elements->size());
    // One tag per name: a repeated name keeps its first place and takes the later value. The
    // index's keys are views into the reply.
    std::unordered_map<std::string_view, size_t> index;
    for (const bsoncore::Element& e : *elements) {
      const bsoncore::Value value = e.Value();
      std::optional<std::string> text = value.StringValueOK();
      if (!text) {
        return Fail(
            base::New(fmt::format("expected '{}' to be a document of strings, but found a "
                                  "BSON {}",
                                  key, bsoncore::String(value.type))));
      }
      const std::string_view name = KeyOf(e);
      // tags.size() is the place a new tag is about to take, so the push must follow at once. For
      // dc=east, rack=1, dc=west the index holds dc at 0 and rack at 1, the third element finds 0,
      // and the result is dc=west, rack=1.
      auto [it, added] = index.try_emplace(name, tags.size());
      if (added) {
        tags.push_back(tag::Tag{std::string(name), std::move(*text)});
      } else {
        tags[it->second].Value = std::move(*text);
      }
    }
    desc_.Tags = tag::Set(std::move(tags));
    return true;
  }

  // The order of the tests matters. The ghost flag wins even without a set name, and hidden
  // precedes secondary because a hidden member may report both. Without a set name the primary
  // flag has no effect, and the message alone separates a router from a standalone.
  ServerKind DecideKind() const {
    if (is_replica_set_) return ServerKind::RSGhost;
    if (!desc_.SetName.empty()) {
      if (writable_primary_) return ServerKind::RSPrimary;
      if (hidden_) return ServerKind::RSMember;
      if (secondary_) return ServerKind::RSSecondary;
      if (arbiter_only_) return ServerKind::RSArbiter;
      return ServerKind::RSMember;
    }
    if (msg_ == "isdbgrid") return ServerKind::Quarros;
    return ServerKind::Standalone;
  }

  Server& desc_;
  description::VersionRange range_;
  bool writable_primary_ = false;
  bool hidden_ = false;
  bool secondary_ = false;
  bool arbiter_only_ = false;
  bool is_replica_set_ = false;
  std::string msg_;
};

}  // namespace

Server NewServerDescription(address::Address addr, std::span<const uint8_t> reply,
                            const base::Clock& clock) {
  Server desc;
  // Copied before addr is moved from on the next line; it stays as given unless the reply has a
  // "me".
  desc.CanonicalAddr = addr;
  desc.Addr = std::move(addr);
  desc.LastUpdateTime = clock.Now();

  base::Result<std::vector<bsoncore::Element>> elements = ReadElements(reply);
  if (!elements) {
    desc.LastError = elements.error();
    return desc;
  }
  HelloReader reader(desc);
  if (reader.ReadAll(*elements)) reader.Finish();
  return desc;
}

Server NewServerDescription(address::Address addr, std::span<const uint8_t> reply) {
  return NewServerDescription(std::move(addr), reply, base::RealClock());
}

// The first fault discards what was read, so the caller gets a complete version or an error.
base::Result<description::TopologyVersion> NewTopologyVersion(std::span<const uint8_t> document) {
  base::Result<std::vector<bsoncore::Element>> elements = ReadElements(document);
  if (!elements) return base::Unexpected(elements.error());
  description::TopologyVersion tv;
  for (const bsoncore::Element& e : *elements) {
    const bsoncore::Value v = e.Value();
    if (e.CompareKey(std::string_view("processId"))) {
      std::optional<bsoncore::ObjectIDBytes> id = v.ObjectIDOK();
      if (!id) return base::Unexpected(WrongType("a objectID", "processId", v));
      tv.ProcessID = *id;
    } else if (e.CompareKey(std::string_view("counter"))) {
      // Stricter than Number: an int32 or a double is refused even when its value would fit.
      std::optional<int64_t> n = v.Int64OK();
      if (!n) return base::Unexpected(WrongType("an int64", "counter", v));
      tv.Counter = *n;
    }
  }
  return tv;
}

}  // namespace quarro::driverutil
