// Mismatch: one difference the verifier found between the two clusters, as the verification
// result counts it (by MismatchType), the log writes it (MarshalEventObject) and an operator reads
// it (String). The metadata checker's records implement it; the result builder holds them.
// Implementations are immutable values; const calls may run on any thread.

#pragma once

#include <string>

#include "eventlog/marshaler.h"

namespace verifier::result {

// The kind of a mismatch as the result counts it; its text is its name.
class MismatchType {
 public:
  explicit MismatchType(std::string name) : name_(std::move(name)) {}
  const std::string& String() const { return name_; }
  friend bool operator==(const MismatchType&, const MismatchType&) = default;
  friend auto operator<=>(const MismatchType&, const MismatchType&) = default;

 private:
  std::string name_;
};

inline const MismatchType CollectionMismatch{"CollectionMismatch"};
inline const MismatchType IndexMismatch{"IndexMismatch"};
inline const MismatchType ShardingMismatch{"ShardingMismatch"};

class Mismatch : public eventlog::LogObjectMarshaler {
 public:
  ~Mismatch() override = default;

  virtual MismatchType GetMismatchType() const = 0;
  // Whether the mismatch is about documents (and so counts toward the document totals).
  virtual bool HasDocumentMismatches() const = 0;
  // The mismatch's fields, for a log line.
  void MarshalEventObject(eventlog::Event& e) const override = 0;
  // Marks the type as a mismatch; does nothing. (A member cannot share the class's name.)
  virtual void IsMismatch() const = 0;
  // What an operator reads.
  virtual std::string String() const = 0;
};

}  // namespace verifier::result
