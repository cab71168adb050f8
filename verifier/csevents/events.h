// The verifier's change events after conversion: CRUDEvent (a hashed document insert or a delete,
// for the per-collection hashers), DDLEvent (a catalog change, for the auditor) and Bundle (the
// events of one read, with the resume token a restarted stream resumes from after them). Updates
// and replaces never reach the consumers: parsed_event.h turns them into a delete and an insert,
// the delete marked MayFollowKeyChange.
//
//   for (const auto& ev : bundle.Events) {
//     if (auto* crud = dynamic_cast<const CRUDEvent*>(ev.get())) hasher.Apply(*crud);
//   }
//
// Plain values: built by the reader, owned by the auditor once a bundle is handed over; const
// calls may run on any thread. Texts and log fields print document keys only where
// shared::logger::CanLogUserData() allows, "<redacted>" otherwise.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "eventlog/marshaler.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-go/resumetoken/resumetoken.h"
#include "quarro-go/shardkeys/pattern.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/namespace/namespace.h"
#include "verifier/hashcomp/key.h"
#include "verifier/hashcomp/sum.h"

namespace verifier::csevents {

// What the texts print instead of document contents while user data may not be logged.
inline constexpr std::string_view kRedacted = "<redacted>";

enum class CRUDType : int32_t { Insert = 0, Delete = 1 };

// "insert", "delete", or "CRUDType(<n>)" for any other value.
std::string String(CRUDType t);

enum class DDLType : int32_t {
  unknown = 0,
  CollectionCreated = 1,
  CollectionDropped = 2,
  CollectionModified = 3,
  CollectionRenamed = 4,
  DropDatabase = 5,
  DropIndexes = 6,
  IndexCreated = 7,
  RefineCollectionShardKey = 8,
  ReshardCollection = 9,
  ShardCollection = 10,
};

// The enumerator's name ("CollectionCreated"), or "DDLType(<n>)" for a value above 10 (or below 0).
std::string String(DDLType t);

// The DDL type of an operation type ("create" -> CollectionCreated); nullopt for one the table
// does not hold (CRUD types included). The table is built once and only read afterwards.
std::optional<DDLType> DDLTypeForOpType(std::string_view op_type);

// "{T I}": a cluster time as the verifier's log fields and CRUD/DDL texts print it. The labelled
// form "{T:1 I:2}" is quarrogo::resumetoken::TimestampText.
std::string TimestampValueText(quarro::bson::Timestamp ts);

// One index named by a DDL event: {name, expireAfterSeconds}.
struct IndexOp final : public eventlog::LogObjectMarshaler {
  std::string Name;
  std::optional<int32_t> ExpireAfterSeconds;

  IndexOp() = default;
  IndexOp(std::string name, std::optional<int32_t> expire)
      : Name(std::move(name)), ExpireAfterSeconds(expire) {}
  IndexOp(const IndexOp&) = default;
  IndexOp& operator=(const IndexOp&) = default;

  // indexName, then expireAfterSeconds (int32) when set.
  void MarshalEventObject(eventlog::Event& e) const override;
  friend bool operator==(const IndexOp& a, const IndexOp& b) {
    return a.Name == b.Name && a.ExpireAfterSeconds == b.ExpireAfterSeconds;
  }
};

using IndexOps = std::vector<IndexOp>;

// The log array of an index list: one IndexOp object each. Views ops, which must outlive it.
class IndexOpsLogArray final : public eventlog::LogArrayMarshaler {
 public:
  explicit IndexOpsLogArray(std::span<const IndexOp> ops) : ops_(ops) {}
  void MarshalEventArray(eventlog::Array& a) const override;

 private:
  std::span<const IndexOp> ops_;
};

// {indexes: [IndexOp...]}: a createIndexes description, and the index list of a DDL event.
struct Indexes {
  IndexOps Ops;
  friend bool operator==(const Indexes&, const Indexes&) = default;
};

// What the reader hands on: a CRUDEvent or a DDLEvent.
class Event : public eventlog::LogObjectMarshaler {
 public:
  ~Event() override = default;
  virtual quarrogo::uuid::UUID CollectionUUID() const = 0;
  void MarshalEventObject(eventlog::Event& e) const override = 0;
  virtual std::string String() const = 0;
};

// One hashed document operation. Hash is 0 for a delete.
class CRUDEvent final : public Event {
 public:
  hashcomp::Key Key;
  quarrogo::uuid::UUID CollUUID;
  shared::ns::Namespace Ns;
  CRUDType Type = CRUDType::Insert;
  hashcomp::Sum Hash;
  quarro::bson::Timestamp OpTime;
  // The delete of an update or a replace: Key is the document's key after the change, and a
  // change of its shard key within one shard gives no event under the key it had. Where Key is
  // not held, the entry held under another key for the same _id is the document's (see
  // hashcomp::Payload::MayFollowKeyChange). Not part of the texts or log fields.
  bool MayFollowKeyChange = false;

  quarrogo::uuid::UUID CollectionUUID() const override { return CollUUID; }
  // type, ns, uuid (texts), key (hexadecimal cut at 1024 characters, or "<redacted>"), hash,
  // opTime ("{T I}").
  void MarshalEventObject(eventlog::Event& e) const override;
  // "type: insert, ns: db.c, uuid: <uuid>, key: <hex>, hash: 0x1f, optime: {5 1}".
  std::string String() const override;
};

// One catalog change.
class DDLEvent final : public Event {
 public:
  DDLType Type = DDLType::unknown;
  // The all-zero UUID when the event carried none (see IsNonstandardCollection).
  quarrogo::uuid::UUID CollUUID;
  shared::ns::Namespace Ns;
  // Renames only.
  std::optional<shared::ns::Namespace> ToNs;
  quarro::bson::Timestamp OpTime;
  // The event's operationDescription; empty for synthetic drops. Shares the event's buffer.
  quarro::bson::Raw OpDesc;
  // Index creations, and modifications that name indexes.
  std::optional<csevents::Indexes> Indexes;
  // Shard-collection events only.
  std::optional<quarrogo::shardkeys::Pattern> ShardKey;

  // No collection UUID: an event about a view or another collection without one.
  bool IsNonstandardCollection() const { return CollUUID.IsEmpty(); }

  quarrogo::uuid::UUID CollectionUUID() const override { return CollUUID; }
  // type, ns, uuid, opTime ("{T I}"), then toNs, indexOps (array) and shardKey (raw JSON) when set.
  void MarshalEventObject(eventlog::Event& e) const override;
  // "type: CollectionRenamed, ns: db.a, to: db.b, uuid: <uuid>, optime: {5 1}" (no "to: " part
  // without ToNs).
  std::string String() const override;
};

using EventList = std::vector<std::shared_ptr<const Event>>;

// The log array of an event list: each event's object. Views events, which must outlive it.
class EventsLogArray final : public eventlog::LogArrayMarshaler {
 public:
  explicit EventsLogArray(std::span<const std::shared_ptr<const Event>> events) : events_(events) {}
  void MarshalEventArray(eventlog::Array& a) const override;

 private:
  std::span<const std::shared_ptr<const Event>> events_;
};

// The events of one read and the token to resume after them; no events: a no-op bundle that only
// moves the resume token on.
struct Bundle final : public eventlog::LogObjectMarshaler {
  EventList Events;
  quarrogo::resumetoken::ResumeToken ResumeToken;

  Bundle() = default;
  Bundle(EventList events, quarrogo::resumetoken::ResumeToken token)
      : Events(std::move(events)), ResumeToken(std::move(token)) {}
  Bundle(const Bundle&) = default;
  Bundle(Bundle&&) = default;
  Bundle& operator=(const Bundle&) = default;
  Bundle& operator=(Bundle&&) = default;

  // events (array), resumeToken (the token's object).
  void MarshalEventObject(eventlog::Event& e) const override;
};

}  // namespace verifier::csevents
