// The write statements the insert, update, delete, findAndModify and bulkWrite commands share
// (not part of the library's interface). Each works on the collection it is handed, so a
// command may write to several namespaces. REQUIRES for all: the store's mu is held.

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testcluster/commands/command_env.h"
#include "testcluster/query/update.h"
#include "testcluster/storage/store.h"

namespace testcluster {

struct UpdateStatement {
  Document q;
  Document u;
  std::optional<Value> pipeline;  // an update given as a pipeline of $set/$unset stages
  Document sort;                  // which document a single update takes
  std::optional<Value> hint;
  ArrayFilters array_filters;  // what the $[<id>] parts of u's paths select
  bool upsert = false;
  bool multi = false;
};

// A writeErrors entry: {index, code, ...the error's extra fields, errmsg}.
Document WriteErrorEntry(size_t index, const base::Error& err);

// The collection db.coll of env's store, for writing: a view fails 166; a missing collection
// is created when `create` is set and comes back null otherwise.
[[nodiscard]] base::Result<Collection*> WriteTarget(CommandEnv& env, std::string_view db,
                                                    std::string_view coll, bool create)
    REQUIRES(env.store().mu);

// Stored documents obey the maxBsonObjectSize the handshake announced (10334 for an insert,
// 17419 for an update's result).
[[nodiscard]] base::Error CheckSize(const CommandEnv& env, const Document& doc, bool updated);
[[nodiscard]] base::Error CheckSize(const CommandEnv& env, size_t size, bool updated);

// A collection's validator as a write command checks it: the options' validator, validationLevel
// ("strict" by default, "constraint" as strict, "moderate", "off") and validationAction ("error"
// by default, or "warn": the write goes on, and the server's log says it would have failed).
class Validator {
 public:
  // The validator the command's writes to c must pass, or nullopt when none applies (c has none,
  // its level is off, or the command has bypassDocumentValidation).
  static std::optional<Validator> For(const CommandEnv& env, const Collection& c);

  // The new version `after` of a document (`before` is the old version of an update, null for an
  // insert) checked: 121 DocumentValidationFailure with errInfo {failingDocumentId, details} when
  // it fails. Under the moderate level an update of a document that already failed passes.
  // Under the warn action a failure is logged and the write passes.
  [[nodiscard]] base::Error Check(const Document* before, const Document& after) const;

 private:
  Document filter_;
  bool moderate_ = false;
  // The warn action's: where the failure is logged, for which connection and namespace. The log
  // is the server's, which outlives every command.
  ServerLog* warn_log_ = nullptr;
  int64_t connection_id_ = 0;
  std::string ns_;
};

// Top-level fields holding the empty timestamp, Timestamp(0, 0), set to `time` (what an insert
// or a replacement does unless the command has bypassEmptyTsReplacement).
Document WithEmptyTimestampsSet(Document doc, const Value& time);

// The same for a document an insert or replacement stores, with the write's time (ticked then),
// unless env.body has bypassEmptyTsReplacement.
void SetEmptyTimestamps(CommandEnv& env, Document& doc);

// Parses one update statement ({q, u, upsert, multi, sort, hint, arrayFilters, collation}).
// `context` names the statement array in unknown-field errors ("update.updates").
[[nodiscard]] base::Result<UpdateStatement> ParseUpdateStatement(
    const Document& s, std::string_view context = "update.updates");

// The statement's update applied to doc as an update writes it: operators, a replacement (keeping
// the _id) or a pipeline; the _id may not change (66). *written (when given) becomes the paths an
// operator update wrote, and null for the others. Touches no store, so needs no lock.
[[nodiscard]] base::Result<Document> ApplyStatement(
    const Document& doc, const UpdateStatement& st, bool inserting,
    std::shared_ptr<const std::vector<std::string>>* written = nullptr);

// Runs one update statement on c (made by WriteTarget with create set for an upsert, so never
// null); adds to the counters and returns the upserted _id, if any. The collection's validator
// checks the new versions, and a replacement's empty timestamps take the write's time (see
// bypassDocumentValidation and bypassEmptyTsReplacement in env.body).
[[nodiscard]] base::Result<std::optional<Value>> RunUpdate(CommandEnv& env, Collection* c,
                                                           const UpdateStatement& st, int32_t* n,
                                                           int32_t* modified);

// Removes the first (or, with multi, every) document of c matching filter; c may be null.
// An unknown hint fails 2 BadValue.
[[nodiscard]] base::Error RunDelete(Collection* c, const Document& filter, bool multi,
                                    const Value* hint, int32_t* n);

}  // namespace testcluster
