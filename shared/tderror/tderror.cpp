/*
 * Sorts driver and server errors into the classes that callers act on, and extracts details from
 * two of them: the actual collection name of a UUID mismatch and the loggable texts of duplicate
 * key errors. A mismatch lookup reads write exceptions entry by entry and hands other errors to
 * ReadMismatch; both ways end in ReadActualCollection, which parses the raw reply. The remaining
 * predicates stand alone and look for error codes or types.
 */
#include "shared/tderror/tderror.h"

#include <algorithm>
#include <span>

#include "base/format.h"
#include "base/panic.h"
#include "eventlog/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/topology/errors.h"
#include "quarro-driver/driver/topology/net.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-go/quarroext/transient.h"
#include "quarro-go/sharederrors/message_error.h"
#include "shared/labelederror/builder.h"
#include "shared/logger/user_data.h"

namespace shared::tderror {
namespace {

namespace driver = quarro::driver;
namespace qe = quarrogo::quarroext;
using labelederror::LabeledError;

// Ends with a space, so erasing it leaves a text that starts at the next word: "E11000 duplicate
// key error collection: a.b" becomes "collection: a.b".
constexpr std::string_view kDuplicateKeyPrefix = "E11000 duplicate key error ";

using NameResult = std::tuple<std::string, bool, LabeledError>;

// "actualCollection" of a mismatch's raw reply (the top level of a command reply, or one write
// error entry).
NameResult ReadActualCollection(std::span<const uint8_t> raw) {
  // The result is name, mismatch flag and error. The flag is true on each path, since callers come
  // here only after finding the mismatch code; a name that cannot be read does not change what the
  // error is.
  quarro::bsoncore::Document reply(raw);
  base::Result<quarro::bsoncore::Value> actual = reply.LookupErr("actualCollection");
  if (!actual) return {"", true, labelederror::NewFromError(actual.error())};
  // A null is a valid answer: an empty name without an error. Callers tell it from a failed read
  // by the third value.
  if (actual->type == quarro::bsoncore::TypeNull) return {"", true, nullptr};
  if (std::optional<std::string> name = actual->StringValueOK()) return {*name, true, nullptr};
  return {"", true,
          labelederror::NewBuilder("actualCollection must be a string, received %s",
                                   std::string(quarro::bsoncore::String(actual->type)))
              .WithLabels(labelederror::kFailedBSONOperationError)
              .Build()};
}

// The raw reply of one error that reported code 361; empty for a kind without one.
std::span<const uint8_t> RawOf(const base::ErrorImpl* e) {
  // The returned span refers to bytes held by the error, so the error must outlive its use.
  if (const auto* bwe = dynamic_cast<const quarro::BulkWriteError*>(e)) return bwe->write_error.raw;
  if (const auto* wce = dynamic_cast<const quarro::WriteConcernError*>(e)) return wce->raw;
  if (const auto* wce = dynamic_cast<const driver::WriteConcernError*>(e)) return wce->raw;
  if (const auto* cmd = dynamic_cast<const driver::Error*>(e)) return cmd->raw;
  if (const auto* cmd = dynamic_cast<const quarro::CommandError*>(e)) return cmd->raw;
  if (const auto* we = dynamic_cast<const quarro::WriteError*>(e)) return we->raw;
  if (const auto* we = dynamic_cast<const driver::WriteError*>(e)) return we->raw;
  return {};
}

// Reads a mismatch from an error that stands for a single failure. The three container kinds
// panic, because each entry in them has its own reply and there is no single one to read.
// GetActualCollectionNameAndIsCollectionUUIDMismatchError handles those kinds itself, so the
// panics concern a new caller that passes one on.
NameResult ReadMismatch(const base::Error& err) {
  const base::Error root = base::RootCause(err);
  const base::ErrorImpl* e = root.get();
  constexpr std::string_view kOnIndividual =
      "Call getErrorRawForCollectionUUIDMismatchError on individual WriteErrors, not on ";
  if (dynamic_cast<const driver::WriteCommandError*>(e) != nullptr) {
    base::Panic(std::string(kOnIndividual) + "WriteCommandError");
  }
  if (dynamic_cast<const quarro::BulkWriteException*>(e) != nullptr) {
    base::Panic(std::string(kOnIndividual) + "BulkWriteException");
  }
  if (dynamic_cast<const quarro::WriteException*>(e) != nullptr) {
    base::Panic(std::string(kOnIndividual) + "WriteException");
  }
  if (!qe::ErrorHasCode(root, qe::CollectionUUIDMismatch)) {
    base::Panic(
        base::Sprintf("GetActualCollectionFromCollectionUUIDMismatchError must be called "
                      "with a CollectionUUIDMismatchError, received %s",
                      root.Message()));
  }
  // e points into root, which stays alive until the name has been copied into the result.
  return ReadActualCollection(RawOf(e));
}

bool HasMismatchCode(int64_t code) { return code == qe::CollectionUUIDMismatch.Int64(); }

// The write exceptions are read entry by entry: the first write error with code 361, else their
// write concern error when it has that code (a reply can carry the code there too, and the
// exception itself has no reply of its own to read).
int64_t CodeOf(const quarro::WriteError& we) { return we.code; }
int64_t CodeOf(const driver::WriteError& we) { return we.code; }
// The overloads let ReadFromWriteErrors treat the three entry types alike; a bulk entry keeps its
// code one level down.
int64_t CodeOf(const quarro::BulkWriteError& we) { return we.write_error.code; }

// The first match ends the search, even if its name cannot be read: with codes 11000, 361, 361 the
// second entry is used. raw_of_entry is passed in because the entry types keep their reply in
// different places. Returns nullopt when neither an entry nor the write concern error has the
// code.
template <class WriteErrorList>
std::optional<NameResult> ReadFromWriteErrors(const WriteErrorList& errors,
                                              const auto& write_concern_error, auto raw_of_entry) {
  for (const auto& we : errors) {
    if (HasMismatchCode(CodeOf(we))) return ReadActualCollection(raw_of_entry(we));
  }
  if (write_concern_error && HasMismatchCode(write_concern_error->code)) {
    return ReadActualCollection(write_concern_error->raw);
  }
  return std::nullopt;
}

// The first three codes are enough by themselves. Code 16460 counts only when the message also has
// E11000 with a space on both sides.
bool IsDuplicateKeyWriteError(const quarro::WriteError& we) {
  return we.HasErrorCode(11000) || we.HasErrorCode(11001) || we.HasErrorCode(12582) ||
         we.HasErrorCodeWithMessage(16460, " E11000 ");
}

}  // namespace

std::tuple<std::string, bool, LabeledError> GetActualCollectionNameAndIsCollectionUUIDMismatchError(
    const base::Error& err) {
  if (!err) return {"", false, nullptr};
  // The casts below test the concrete type, which a wrapped error would hide, so they need the
  // root cause.
  const base::Error root = base::RootCause(err);
  const base::ErrorImpl* e = root.get();
  std::optional<NameResult> found;
  // Stays true for the three container kinds, also when no matching entry was found in them.
  bool write_exception = true;
  if (const auto* we = dynamic_cast<const quarro::WriteException*>(e)) {
    found = ReadFromWriteErrors(we->write_errors.errors, we->write_concern_error,
                                [](const quarro::WriteError& w) { return std::span(w.raw); });
  } else if (const auto* wce = dynamic_cast<const driver::WriteCommandError*>(e)) {
    found = ReadFromWriteErrors(wce->write_errors.errors, wce->write_concern_error,
                                [](const driver::WriteError& w) { return std::span(w.raw); });
  } else if (const auto* bwe = dynamic_cast<const quarro::BulkWriteException*>(e)) {
    found = ReadFromWriteErrors(
        bwe->write_errors, bwe->write_concern_error,
        [](const quarro::BulkWriteError& w) { return std::span(w.write_error.raw); });
  } else {
    write_exception = false;
  }
  if (found) return *found;
  // A container without a matching entry must stop here, whatever ErrorHasCode says of it, because
  // ReadMismatch panics on containers.
  if (write_exception || !qe::ErrorHasCode(err, qe::CollectionUUIDMismatch)) {
    return {"", false, nullptr};
  }
  return ReadMismatch(err);
}

// Stricter than a plain duplicate key test: each write error must be a duplicate key and there
// must be no write concern error. Two entries with code 11000 pass; one with 11000 and one with
// 121 do not.
bool IsSimpleDuplicateKeyError(const base::Error& err) {
  if (!err || !quarro::IsDuplicateKeyError(err)) return false;
  if (const auto* we = base::As<quarro::WriteException>(err)) {
    return !we->write_concern_error &&
           std::all_of(we->write_errors.errors.begin(), we->write_errors.errors.end(),
                       IsDuplicateKeyWriteError);
  }
  if (const auto* bwe = base::As<quarro::BulkWriteException>(err)) {
    return !bwe->write_concern_error &&
           std::all_of(bwe->write_errors.begin(), bwe->write_errors.end(),
                       [](const quarro::BulkWriteError& b) {
                         return IsDuplicateKeyWriteError(b.write_error);
                       });
  }
  // A duplicate key error of another type, such as a command error, does not count as simple.
  return false;
}

void SanitizedDuplicateKeyErrorStrings::MarshalEventArray(eventlog::Array& a) const {
  const bool with_keys = logger::CanLogUserData();
  for (const std::string& text : texts_) {
    // With permission the search is skipped and npos selects the whole text. Without it the text
    // ends before the key values: "index: x_1 dup key: { x: 1 }" is logged as "index: x_1 ".
    size_t keys = with_keys ? std::string::npos : text.find("dup key:");
    a.Str(keys == std::string::npos ? std::string_view(text)
                                    : std::string_view(text).substr(0, keys));
  }
}

quarrogo::option::Option<SanitizedDuplicateKeyErrorStrings> NewSanitizedDuplicateKeyErrorStrings(
    const base::Error& err) {
  if (!err || !quarro::IsDuplicateKeyError(err)) return {};
  const auto* we = base::As<quarro::WriteException>(err);
  // Bulk write exceptions give no texts; only a WriteException is read.
  if (we == nullptr) return {};
  std::vector<std::string> texts;
  size_t left_out = 0;
  for (const quarro::WriteError& w : we->write_errors.errors) {
    std::string text = w.Message();
    // Entries skipped here are not counted in left_out, so the closing "more" line speaks of
    // duplicate key errors only.
    if (!IsDuplicateKeyWriteError(w) || text.find(kDuplicateKeyPrefix) == std::string::npos) {
      continue;
    }
    if (texts.size() == maxNumDuplicateKeyErrorStrings) {
      ++left_out;
      continue;
    }
    // Removes each occurrence, not just the first. The loop ends because every pass shortens the
    // text.
    for (size_t at; (at = text.find(kDuplicateKeyPrefix)) != std::string::npos;) {
      text.erase(at, kDuplicateKeyPrefix.size());
    }
    texts.push_back(std::move(text));
  }
  // The summary comes on top of the limit: with three errors too many, the list holds the maximum
  // number of texts and then "...and 3 more".
  if (left_out > 0) texts.push_back(base::Sprintf("...and %d more", left_out));
  if (texts.empty()) return {};
  return quarrogo::option::Some(SanitizedDuplicateKeyErrorStrings(std::move(texts)));
}

bool IsServerAvailabilityError(const base::Error& err) {
  if (!err) return false;
  // A server selection error is decided by the topology alone: it counts when a replica set has no
  // primary, and the network test below is not reached.
  if (const auto* sse = base::As<quarro::topology::ServerSelectionError>(err)) {
    return sse->Desc.Kind == quarro::description::TopologyKind::ReplicaSetNoPrimary;
  }
  // Of the network errors only timeouts count.
  return qe::FindNetworkErrorKind(err).timeout;
}

bool IsPossiblyRelatedToBSONSizeLimit(const base::Error& err) {
  if (!err) return false;
  // Some of these codes, such as UnknownError, also have causes other than size, so a true result
  // is a hint and not proof.
  if (qe::ErrorHasAnyCode(err, {qe::BSONObjectTooLarge, qe::UnknownError, qe::InvalidBSON,
                                qe::SplitLargeEventFragmentTooLarge, qe::StringTooLong})) {
    return true;
  }
  if (base::As<quarro::MarshalError>(err) != nullptr) return true;
  // Both conditions are needed: a connection error with another cause does not count, nor does an
  // EOF outside a connection error.
  return base::As<quarro::topology::ConnectionError>(err) != nullptr &&
         base::Is(err, quarro::topology::ErrEOF);
}

// IsDocumentConstraintError builds its set from this list, so a code added here changes that
// predicate too. Each call returns a new vector that the caller may modify.
std::vector<qe::ErrorCode> DocumentConstraintErrorCodes() {
  return {qe::AmbiguousFieldNameFoundInArray,
          qe::LocationObjectExpected,
          qe::HashIndexesDoNotCurrentSupportArrayValues,
          qe::GeoKeyExtractionFailed,
          qe::CantExtractGeoKeys,
          qe::ShardKeyNotFound};
}

bool IsDocumentConstraintError(const base::Error& err) {
  std::vector<qe::ErrorCode> codes = DocumentConstraintErrorCodes();
  return qe::ErrorHasAnyCode(err, qe::ErrorCodeSet(codes.begin(), codes.end()));
}

bool IsIndexConflictError(const base::Error& err) {
  return qe::ErrorHasAnyCode(err, {qe::IndexOptionsConflict, qe::IndexKeySpecsConflict});
}

bool IsServerError(const base::Error& err) {
  return err && base::As<quarro::ServerError>(err) != nullptr;
}

const base::Error& ErrTestExited() {
  // Created once, on the first call, and never freed, so the reference stays valid even while
  // other statics are destroyed at exit. All callers get the same error object to return and
  // compare with.
  static const auto* err =
      new base::Error(quarrogo::sharederrors::NewMessageError("stopping tandry in test"));
  return *err;
}

bool IsTestExitedError(const base::Error& err) { return err && base::Is(err, ErrTestExited()); }

}  // namespace shared::tderror
