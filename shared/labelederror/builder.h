// Builds a labeled error in one chained expression: a message, optionally an error to wrap and
// metadata, then at least one label, then Build. Build adds the classification of client-library
// failures and the labels already on the chain. A builder is a plain value for one thread.
//
//   LabeledError err = NewBuilder("no shards found on %s", host)
//                          .WithClientType(quarrogo::clienttype::Source)
//                          .WithLabels(kInvalidSourceMetadata)
//                          .Build();

#pragma once

#include <concepts>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "shared/labelederror/labeled_error.h"

namespace shared::labelederror {

class BuildableLabeledErrorBuilder;

class LabeledErrorBuilder {
 public:
  explicit LabeledErrorBuilder(std::string message) : msg_(std::move(message)) {}

  // A null err makes Build return no error, whatever else the builder holds.
  LabeledErrorBuilder& WithWrappedError(base::Error err);
  template <Printable T>
  LabeledErrorBuilder& WithClientType(const T& client_type) {
    metadata_.client_type = std::string(client_type.String());
    return *this;
  }
  template <Printable T>
  LabeledErrorBuilder& WithCollectionUUID(const T& uuid) {
    metadata_.collection_uuid = std::string(uuid.String());
    return *this;
  }
  LabeledErrorBuilder& WithDatabase(std::string database);
  LabeledErrorBuilder& WithCollection(std::string collection);
  // Sets the database and the collection.
  LabeledErrorBuilder& WithNamespace(std::string database, std::string collection);
  // Sets the database, the collection and the collection UUID.
  template <Printable T>
  LabeledErrorBuilder& WithUUIDNamespace(std::string database, std::string collection,
                                         const T& uuid) {
    WithNamespace(std::move(database), std::move(collection));
    return WithCollectionUUID(uuid);
  }
  LabeledErrorBuilder& WithPartition(std::shared_ptr<const eventlog::LogObjectMarshaler> p);
  LabeledErrorBuilder& WithFailedCommand(std::string name);
  LabeledErrorBuilder& WithFailedRunCommand(std::vector<uint8_t> command);

  // Only a builder with at least one label can build.
  template <std::same_as<Label>... L>
  BuildableLabeledErrorBuilder WithLabels(const Label& first, const L&... more) const;

 private:
  friend class BuildableLabeledErrorBuilder;

  std::string msg_;
  base::Error err_;
  bool from_nil_err_ = false;
  Metadata metadata_;
};

class BuildableLabeledErrorBuilder {
 public:
  BuildableLabeledErrorBuilder(LabeledErrorBuilder builder, LabelSet labels)
      : builder_(std::move(builder)), labels_(std::move(labels)) {}

  // The labeled error; null when the builder was given a null error to wrap. Building with
  // neither an error nor a message is a programming error and stops the process.
  LabeledError Build() const;

 private:
  LabeledErrorBuilder builder_;
  LabelSet labels_;
};

template <std::same_as<Label>... L>
BuildableLabeledErrorBuilder LabeledErrorBuilder::WithLabels(const Label& first,
                                                             const L&... more) const {
  return BuildableLabeledErrorBuilder(*this, LabelSet{first, more...});
}

// A builder with the message used unchanged.
inline LabeledErrorBuilder NewBuilder(std::string message) {
  return LabeledErrorBuilder(std::move(message));
}

// A builder with the message formatted by base::Sprintf ("%s", "%d", "%q", "%v").
template <class A, class... Args>
LabeledErrorBuilder NewBuilder(std::string_view format, const A& a, const Args&... args) {
  return LabeledErrorBuilder(base::Sprintf(format, a, args...));
}

}  // namespace shared::labelederror
