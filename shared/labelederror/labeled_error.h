// `LabeledError` is the error every operation of the sync returns: an error chain, a set of labels
// that classify the failure (gathered from every labeled error further down the chain, so a
// classification made deep in the stack survives any wrapping) and metadata on where it happened.
//
// A LabeledError is a handle to one shared object: every copy refers to the same error, and a
// setter called through one copy is seen by all. The label set and the metadata are each behind a
// lock, so reading and setting from several threads is safe; the usual pattern is still that the
// task that makes the error fills it and others only read it.
//
//   LabeledError err = NewBuilder("listing collections of %s", db)
//                          .WithWrappedError(cause)
//                          .WithDatabase(db)
//                          .WithLabels(kFailedDBOperationError)
//                          .Build();
//   LabeledError outer = Wrap(err, "starting the sync");  // "starting the sync: listing ..."

#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "eventlog/marshaler.h"
#include "shared/labelederror/label.h"

namespace shared::labelederror {

// Anything with a text form; client types and UUIDs are stored as their text.
template <class T>
concept Printable = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

// Where a failure happened. Every field may be empty.
struct Metadata {
  std::string client_type;  // "source" or "destination"
  std::string database;
  std::string collection;
  std::optional<std::string> collection_uuid;  // the UUID's canonical text
  std::string index_name;
  // The partition being copied; it writes its own fields into a log line.
  std::shared_ptr<const eventlog::LogObjectMarshaler> partition;
  std::string operation_description;
  std::string failed_command;
  std::vector<uint8_t> failed_run_command;  // the failed command document's bytes
  std::string transaction_identifier;
};

class LabeledErrorImpl;

class [[nodiscard]] LabeledError {
 public:
  LabeledError() = default;
  LabeledError(std::nullptr_t) {}  // NOLINT: `return nullptr;` reads as "no error".

  explicit operator bool() const { return impl_ != nullptr; }
  bool IsNil() const { return impl_ == nullptr; }

  // The same object as a plain error, for chains and base::Is / base::As. Null stays null.
  base::Error ToError() const;
  operator base::Error() const { return ToError(); }  // NOLINT: a labeled error is an error.

  // The first labeled error of err's chain (sharing its object), or null.
  static LabeledError FirstInChain(const base::Error& err);

  // Accessors and setters REQUIRE a non-null error.
  // The root cause of the wrapped chain.
  base::Error Cause() const;
  // The text of the wrapped chain.
  std::string Message() const;
  // The wrapped error; the chain continues through a labeled error.
  base::Error Unwrap() const;
  // A copy: changing it does not change the error.
  LabelSet Labels() const;
  Metadata GetMetadata() const;

  std::string ClientType() const;
  std::string Database() const;
  std::string Collection() const;
  std::optional<std::string> CollectionUUID() const;
  std::string IndexName() const;
  std::shared_ptr<const eventlog::LogObjectMarshaler> Partition() const;
  std::string OperationDescription() const;
  std::string FailedCommand() const;
  std::vector<uint8_t> FailedRunCommand() const;
  std::string TransactionIdentifier() const;

  // Setters change the shared object and return this handle, so calls chain.
  template <Printable T>
  const LabeledError& WithClientType(const T& client_type) const {
    return SetClientType(std::string(client_type.String()));
  }
  template <Printable T>
  const LabeledError& WithCollectionUUID(const T& uuid) const {
    return SetCollectionUUID(std::string(uuid.String()));
  }
  const LabeledError& WithDatabase(std::string database) const;
  const LabeledError& WithCollection(std::string collection) const;
  // REQUIRES: err is non-null. Replaces the wrapped error; the labels stay.
  const LabeledError& WithError(base::Error err) const;
  const LabeledError& WithFailedCommand(std::string name) const;
  const LabeledError& WithFailedRunCommand(std::vector<uint8_t> command) const;
  const LabeledError& WithIndexName(std::string name) const;
  const LabeledError& WithOperationDescription(std::string description) const;
  const LabeledError& WithPartition(std::shared_ptr<const eventlog::LogObjectMarshaler> p) const;
  const LabeledError& WithTransactionIdentifier(std::string id) const;
  template <std::same_as<Label>... L>
  const LabeledError& WithLabels(const L&... labels) const {
    return AddLabels(std::vector<Label>{labels...});
  }

  // Identity: two handles are equal when they share one object.
  friend bool operator==(const LabeledError& a, const LabeledError& b) {
    return a.impl_ == b.impl_;
  }

 private:
  friend class LabeledErrorImpl;
  friend LabeledError MakeLabeledError(base::Error err, LabelSet labels, Metadata metadata);

  explicit LabeledError(std::shared_ptr<LabeledErrorImpl> impl) : impl_(std::move(impl)) {}

  const LabeledError& SetClientType(std::string text) const;
  const LabeledError& SetCollectionUUID(std::string text) const;
  const LabeledError& AddLabels(const std::vector<Label>& labels) const;
  LabeledErrorImpl& Get() const;

  std::shared_ptr<LabeledErrorImpl> impl_;
};

// REQUIRES: err is non-null. The one way labeled errors are made; the constructors below use it.
LabeledError MakeLabeledError(base::Error err, LabelSet labels, Metadata metadata);

// The union of the labels of every labeled error in err's chain.
LabelSet LabelsInChain(const base::Error& err);

// A message error with the formatted text; no labels, no metadata.
// Formats take the program's printf-style verbs (base::Sprintf): "%s", "%d", "%q", "%v".
template <class... Args>
LabeledError Newf(std::string_view format, const Args&... args);

// err itself with the labels of its chain. Null when err is null (also for the ones below).
LabeledError NewFromError(const base::Error& err);

// "message: err" with the labels of err's chain plus the given ones.
LabeledError NewFromErrorWithMsg(const base::Error& err, std::string message,
                                 const std::vector<Label>& labels = {});

// "formatted message: err" with the labels of err's chain.
template <class... Args>
LabeledError NewFromErrorWithMsgf(const base::Error& err, std::string_view format,
                                  const Args&... args) {
  return NewFromErrorWithMsg(err, base::Sprintf(format, args...));
}

// err itself with the labels of its chain plus the given ones.
LabeledError NewFromErrorWithLabels(const base::Error& err, const std::vector<Label>& labels);

// A client-library failure: "failed to execute a command on the QuarroDB server: err" with
// "serverError" or "driverError", or the timeout explanation with "serverTimeoutError" or
// "driverTimeoutError".
LabeledError NewFromDriverCommandError(const base::Error& err);

// "message: <err's text>" with a copy of err's labels and metadata; the two errors are independent
// afterwards. Null when err is null.
LabeledError Wrap(const LabeledError& err, std::string message);

template <class... Args>
LabeledError Wrapf(const LabeledError& err, std::string_view format, const Args&... args) {
  return Wrap(err, base::Sprintf(format, args...));
}

// The explanation put in front of a client-library timeout.
inline constexpr std::string_view kTimeoutExplanation =
    "timed out after attempting to execute a command on the QuarroDB server; this may be due to "
    "server resource contention or because tandry lost connection to the server";

namespace internal_labelederror {
LabeledError NewfText(std::string text);
}  // namespace internal_labelederror

template <class... Args>
LabeledError Newf(std::string_view format, const Args&... args) {
  return internal_labelederror::NewfText(base::Sprintf(format, args...));
}

}  // namespace shared::labelederror
