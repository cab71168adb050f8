// SingleResultWithLabeledError: the reply of a one-document call (FindOne, the FindOneAnd...
// operations, the command calls) that labels its failure when it is read, with the side, the
// database, the collection when there is one, the failed operation and, for commands, the command
// as the caller gave it. It belongs to the thread that made the call: Err stores into the library
// result.
//
//   SingleResultWithLabeledError res = coll->FindOne(ctx, filter);
//   if (LabeledError err = res.Err()) ...   // "FindOne", database and collection set

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/reflect/value.h"
#include "quarro-driver/quarro/cursor.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::dbtypes {

class UnsafeDatabase;
class UnsafeCollection;

// The caller's command inside the bytes sent: the sent document holds it as a prefix, so it is
// cut out only when a failure needs it. Empty for collection results.
struct CallerCommand {
  std::shared_ptr<const std::vector<uint8_t>> sent;  // the whole document sent; may be null
  size_t caller_length = 0;  // the caller's bytes: the header and elements, without the terminator

  // The caller's document alone (empty when there is none).
  std::vector<uint8_t> Document() const;
};

class SingleResultWithLabeledError {
 public:
  SingleResultWithLabeledError(std::shared_ptr<const UnsafeDatabase> database,
                               std::shared_ptr<const UnsafeCollection> collection,
                               std::string failed_command, quarro::SingleResult result,
                               CallerCommand command)
      : database_(std::move(database)),
        collection_(std::move(collection)),
        failedCommand_(std::move(failed_command)),
        singleResult_(std::move(result)),
        failedRunCommand_(std::move(command)) {}

  // The library result's error, labelled; null on success. No document: the library's
  // no-documents error, labelled the same way.
  shared::labelederror::LabeledError Err();
  // Decodes the reply into target; a failure, the stored one included, labelled.
  shared::labelederror::LabeledError Decode(const base::reflect::Value& target);
  // The reply's bytes and the labelled failure.
  std::pair<std::vector<uint8_t>, shared::labelederror::LabeledError> Raw();

  const std::shared_ptr<const UnsafeDatabase>& database() const { return database_; }
  // Null for command results.
  const std::shared_ptr<const UnsafeCollection>& collection() const { return collection_; }
  const std::string& failedCommand() const { return failedCommand_; }
  std::vector<uint8_t> failedRunCommand() const { return failedRunCommand_.Document(); }

 private:
  std::shared_ptr<const UnsafeDatabase> database_;
  std::shared_ptr<const UnsafeCollection> collection_;
  std::string failedCommand_;
  quarro::SingleResult singleResult_;
  CallerCommand failedRunCommand_;
};

// The record of a collection operation: the collection's database handle, the collection, the
// label, the result and no command.
SingleResultWithLabeledError newSingleResultForCollection(
    quarro::SingleResult result, std::shared_ptr<const UnsafeCollection> collection,
    std::string failed_command);

}  // namespace tandry::util::dbtypes
