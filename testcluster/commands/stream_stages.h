// A change stream's stages, prepared once when the stream opens: each $match stage's filter is
// compiled into a tree with its field paths split and its operators resolved, which the stream's
// every event then goes through instead of a fresh reading of the filter. The compiled tree covers
// the clauses streams filter events with (equality, $ne, $in, $nin and $exists on a path,
// $and/$or/$nor, and in $expr the paths, constants, $and, $or, $not and the comparisons); every
// other clause or subexpression, and any path that meets an array, is left to the interpreter
// (matcher.h, expression.h), so the outcome, and the error, are always the interpreter's.
//
// Thread-safety: immutable once built; Run and Matches are safe from any thread.

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "testcluster/core/value.h"

namespace testcluster {

// A query filter compiled for repeated matching.
class CompiledFilter {
 public:
  // Null when the filter is not well formed (ValidateFilter's error is then the interpreter's to
  // report). The filter must outlive the result: constants are read from it in place.
  static std::unique_ptr<CompiledFilter> Compile(const Document& filter);
  ~CompiledFilter();

  // MatchesOrError(filter, doc).
  [[nodiscard]] base::Result<bool> Matches(const Document& doc) const;
  // Adds the names of the top-level fields the filter reads to *fields (possibly more than
  // once): a document with only those fields, as another holds them, matches as that one does.
  // False when that is not known (a clause or subexpression the interpreter takes).
  bool FieldsRead(std::vector<std::string>* fields) const;

  struct Expr;
  struct Node;

 private:
  CompiledFilter() = default;
  std::unique_ptr<Node> root_;
};

class StreamStages {
 public:
  // The stages must outlive this (and stay unchanged).
  explicit StreamStages(const std::vector<Value>& stages);
  ~StreamStages();
  StreamStages(StreamStages&&) noexcept;

  bool empty() const { return segments_.empty(); }
  // How many $match stages run compiled.
  size_t compiled() const;

  // RunStages(docs, stages): the same documents and errors. `probed`: every document passed
  // ProbePasses (with the ProbeFields it has), so the opening $match is not run again.
  [[nodiscard]] base::Result<std::vector<Document>> Run(std::vector<Document> docs,
                                                        bool probed = false) const;

  // When the stages open with a $match compiled whole, after nothing but $projects that leave
  // top-level fields out (which cannot fail), whether a document comes out of them at all
  // depends only on a few of its top-level fields: their names, sorted (those the match reads
  // and the projects keep). Null otherwise.
  const std::vector<std::string>* ProbeFields() const;
  // Whether a document passes that opening $match, judged from `probe`, which holds the
  // document's ProbeFields (those it has) and nothing else. When false, Run gives nothing for
  // the document; an error is the match's over the whole document too. REQUIRES: ProbeFields()
  // is not null.
  [[nodiscard]] base::Result<bool> ProbePasses(const Document& probe) const;

 private:
  // A run of stages for the interpreter, or one compiled $match.
  struct Segment {
    std::vector<const Value*> stages;
    std::unique_ptr<CompiledFilter> match;
  };
  void FindProbe(const std::vector<Value>& stages);

  std::vector<Segment> segments_;
  std::optional<size_t> probe_segment_;  // the opening $match's segment, when ProbeFields
  std::optional<std::vector<std::string>> probe_fields_;
};

}  // namespace testcluster
