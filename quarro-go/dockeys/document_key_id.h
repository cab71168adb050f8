// DocumentKeyID: a document's _id value, by which the verifier identifies documents in its hashing
// and mismatch reports, with its log form. A plain value over shared bytes; copies may be read
// from any thread.

#pragma once

#include <utility>

#include "eventlog/marshaler.h"
#include "quarro-driver/bson/raw.h"

namespace quarrogo::dockeys {

class DocumentKeyID final : public eventlog::LogObjectMarshaler {
 public:
  DocumentKeyID() = default;
  explicit DocumentKeyID(quarro::bson::RawValue id) : id_(std::move(id)) {}

  // The wrapped value (every reading operation of a raw value).
  const quarro::bson::RawValue& Raw() const { return id_; }

  // Adds "_id" holding the value's short JSON text (a "truncated" object past 1024 bytes); when
  // that cannot be rendered, "bsonMarshalingError" with the error instead.
  void MarshalEventObject(eventlog::Event& e) const override;

 private:
  quarro::bson::RawValue id_;
};

}  // namespace quarrogo::dockeys
