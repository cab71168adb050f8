/*
 * Carries one source collection's indexes over to the destination during initialization. Run lists
 * the source indexes at the configured cluster time, refuses the collection if the list has
 * problems, and passes the remaining list to createDstIndexes. There handleIndex settles which
 * spec an index is built with and whether a correction entry is stored for it, and buildIndex then
 * issues the command. The buildIndexes option steers the conflict check, the entries and the
 * builds alike. Order matters: validation precedes destination work, the correction collection
 * precedes its entries, and an index's entry precedes its build.
 */
#include "internal/tandry/indexinitializer/initializer.h"

#include <map>
#include <set>

#include "base/format.h"
#include "internal/tandry/indexcatalog/index_checker_decision.h"
#include "internal/tandry/indexcatalog/value_text.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bson/extjson.h"
#include "quarro-driver/bsoncore/errors.h"
#include "quarro-go/clienttype/client_type.h"
#include "shared/labelederror/label.h"

namespace tandry::indexinitializer {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
namespace ic = indexcatalog;
using ic::IndexInfo;

// listSrcIndexes wraps this when it meets an index that is not ready while DDL events are not
// being applied. The non-transient label fits the message, which asks for a restart of the
// migration.
const LabeledError ErrIndexStillBeingBuilt =
    le::Newf(
        "an index is still being built on the source; please restart the migration after the "
        "index has been fully built")
        .WithLabels(le::kNonTransientError);

namespace {

constexpr std::string_view kIDIndexName = "_id_";
constexpr std::string_view kConflictMitigation =
    "Tandry does not support this. To mitigate, drop one of the indexes to ensure there's only "
    "one index per field(s) on the source cluster";
// buildIndex appends this to whatever error the build ends with, so it names a possible cause and
// not an established one.
constexpr std::string_view kCreateIndexesHint =
    "this could happen if there is a collection with both a unique and a non-unique index defined "
    "on the same field(s) which is not supported by tandry. To mitigate, drop one of the indexes "
    "to ensure there's only one index per field(s) on the source cluster";

// An unset mode answers false here and in the two helpers below. It therefore means that indexes
// are built during initialization, with no special treatment of hashed ones.
bool IsNever(const std::optional<std::string>& mode) { return mode && *mode == kNever; }
// kExcludeHashedAfterCopy satisfies both this test and IsExcludeHashed, so code that handles one
// property must still consider the other.
bool IsAfterCopy(const std::optional<std::string>& mode) {
  return mode && (*mode == kAfterDataCopy || *mode == kExcludeHashedAfterCopy);
}
bool IsExcludeHashed(const std::optional<std::string>& mode) {
  return mode && (*mode == kExcludeHashed || *mode == kExcludeHashedAfterCopy);
}

// Returns the first element with that key, or null if there is none. The pointer refers into doc,
// so it must not outlive the document or a change to its elements.
const bson::E* Field(const bson::D& doc, std::string_view key) {
  for (const bson::E& e : doc) {
    if (e.Key == key) return &e;
  }
  return nullptr;
}

// The spec's unique as a boolean; absent or of another type counts as false.
bool UniqueFlag(const IndexInfo& index) {
  const bson::E* e = Field(index.Spec, "unique");
  if (e == nullptr) return false;
  const bool* b = e->Value.As<bool>();
  return b != nullptr && *b;
}

// Elements are written in document order, so {a: 1, b: 1} and {b: 1, a: 1} give different text.
// For index keys that is needed, since field order makes them different indexes.
std::string CanonicalJSON(const bson::D& doc) {
  base::Result<std::string> text = bson::MarshalExtJSON(doc, true, false);
  return text ? *text : std::string();
}

// The key-and-collation signature that decides whether two indexes cover the same fields.
base::Result<std::string> getIndexKeyAndCollation(const IndexInfo& index) {
  base::Result<bson::D> key = index.Key();
  if (!key) {
    return base::Unexpected(base::New(
        base::Sprintf("Index (%v) has no key", ic::internal::DocText(index.Spec, false))));
  }
  base::Result<bson::D> collation = index.NormalizedCollation();
  if (!collation) {
    return base::Unexpected(base::New(base::Sprintf("Index (%v) has invalid collation",
                                                    ic::internal::DocText(index.Spec, false))));
  }
  // With the collation as part of the signature, two indexes on {a: 1} with different normalized
  // collations do not count as covering the same fields, and checkForIndexConflicts does not
  // compare them.
  return CanonicalJSON(*key) + CanonicalJSON(*collation);
}

// "[`a` `b`]".
std::string QuotedList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += " ";
    out += base::Sprintf("%#q", list[i]);
  }
  return out + "]";
}

std::string Join(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += sep;
    out += list[i];
  }
  return out;
}

}  // namespace

// The collection UUID is a precondition: handleIndex and buildIndex later dereference it. The
// database handles may be null. Without a source database no reader is created, and listSrcIndexes
// then depends on its test hook; without a destination database the correction object gets a null
// client.
std::unique_ptr<Initializer> New(const tdcontext::C& ctx, Options opts) {
  invariant::Assert(&ctx, opts.CollSpec.UUIDOpt.has_value(), "spec for (%s.%s) should have UUID",
                    opts.CollSpec.DbName, opts.CollSpec.CollName);
  std::unique_ptr<Initializer> init(new Initializer());
  // The fields of opts are moved out from here on, so later lines read the values back from init
  // and not from opts.
  init->collSpec_ = std::move(opts.CollSpec);
  init->clusterTime_ = opts.ClusterTime;
  init->retrySettings_ = std::move(opts.RetrySettings);
  init->srcDB_ = std::move(opts.SrcDB);
  if (init->srcDB_ != nullptr && init->collSpec_.UUIDOpt) {
    init->indexReader_ =
        ic::NewIndexReader(init->srcDB_, init->collSpec_.CollName, quarrogo::clienttype::Source,
                           *init->collSpec_.UUIDOpt, init->retrySettings_);
  }
  init->dstDB_ = std::move(opts.DstDB);
  init->buildIndexesOpt_ = std::move(opts.BuildIndexesOpt);
  // This has to follow the assignments of dstDB_ and retrySettings_, because it takes the client
  // and the settings from them.
  init->indexCorrection_ =
      ic::IndexCorrection{.Client = init->dstDB_ != nullptr ? init->dstDB_->Client() : nullptr,
                          .RetrySettings = init->retrySettings_};
  return init;
}

std::string Initializer::ns() const { return collSpec_.DbName + "." + collSpec_.CollName; }

// On success the first list holds the source's own specs and the second the specs used for the
// destination, which can lack options that handleIndex moved into a correction entry. Both omit
// source indexes that were not ready. On failure both lists are empty and the error says why.
std::tuple<std::vector<IndexInfoPtr>, std::vector<IndexInfoPtr>, LabeledError> Initializer::Run(
    const tdcontext::C& ctx) {
  auto [indexes, err] = listSrcIndexes(ctx);
  if (err) return {{}, {}, err};

  auto [problems, check_err] = checkForUnsupportedIndexes(collSpec_, indexes);
  if (check_err) {
    return {{},
            {},
            le::Wrapf(check_err,
                      "failed to validate specification for namespace %#q against its "
                      "indexes",
                      ns())};
  }
  // Under the never mode no index is created on the destination, so conflicts between indexes do
  // not matter and the check is skipped; a hidden flag can switch it off too. Conflicts join the
  // problems already found, so a single refusal reports them together.
  if (!ctx.HiddenFlags()->DisableIndexConflictCheckAtInitialization && !IsNever(buildIndexesOpt_)) {
    for (std::string& p : checkForIndexConflicts(ctx, indexes)) problems.push_back(std::move(p));
  }
  if (!problems.empty()) {
    LabeledError refused = le::Newf("tandry cannot migrate %#q: %s", ns(), Join(problems, ", "));
    refused.WithDatabase(collSpec_.DbName).WithCollection(collSpec_.CollName);
    if (collSpec_.UUIDOpt) refused.WithCollectionUUID(*collSpec_.UUIDOpt);
    return {{}, {}, refused};
  }

  // The caller's first list stays as the source has it, whatever the destination work replaces.
  std::vector<IndexInfoPtr> source;
  source.reserve(indexes.size());
  for (const IndexInfoPtr& index : indexes) {
    source.push_back(std::make_shared<const IndexInfo>(*index));
  }
  if (LabeledError e = createDstIndexes(ctx, indexes)) return {{}, {}, e};
  return {std::move(source), std::move(indexes), nullptr};
}

std::pair<std::vector<IndexInfoPtr>, LabeledError> Initializer::listSrcIndexes(
    const tdcontext::C& ctx) {
  // The test hook, when set, takes the place of the reader, which may then be null.
  auto [listed, err] = listIndexesForTest_ ? listIndexesForTest_(ctx, clusterTime_)
                                           : indexReader_->ListIndexes(ctx, clusterTime_);
  if (err) {
    return {{},
            le::Wrapf(err, "failed to list indexes for source collection %s.%s", collSpec_.DbName,
                      collSpec_.CollName)};
  }
  // Each refusal names where it happened.
  auto augmentIndexErr = [&](LabeledError e, const IndexInfo& index) {
    e.WithDatabase(collSpec_.DbName).WithCollection(collSpec_.CollName).WithIndexName(index.Name);
    if (collSpec_.UUIDOpt) e.WithCollectionUUID(*collSpec_.UUIDOpt);
    return e;
  };
  const bool no_ddl_applier =
      ctx.VersionFlags().IsEnabled(tdcontext::GlobalVersionFlag::DoNotRunDDLEventApplier);

  std::vector<IndexInfoPtr> out;
  for (const IndexInfoPtr& index : listed) {
    // This check and the next come before the readiness test, so an index that is still being
    // built is also refused if it is missing from some shards or its specs differ between them.
    if (index->PartiallyExists()) {
      return {{},
              augmentIndexErr(
                  le::Wrapf(ic::ErrPartialIndexes, "index %#q (%v) is missing from shards: %v",
                            index->Name, ic::internal::DocText(index->Spec, false),
                            ic::internal::StringsText(index->MissingFromShards)),
                  *index)};
    }
    if (index->HasInconsistentSpecs()) {
      return {{},
              augmentIndexErr(
                  le::Wrapf(ic::ErrInconsistentIndexes,
                            "some specs for index %#q are inconsistent across shards on the "
                            "source (specs: %v)",
                            index->Name, ic::internal::DocsText(index->InconsistentOptions, false)),
                  *index)};
    }
    if (index->Ready) {
      ctx.GetLogger().Debug().Msg(
          base::Sprintf("Appending index %s to filtered source indexes for collection %s",
                        index->Name, collSpec_.CollName));
      out.push_back(index);
      continue;
    }
    // Leaving out an unfinished index relies on a later DDL event to bring it to the destination.
    // With the applier turned off no such event would be applied and the index would be lost
    // without notice, so the migration stops instead.
    if (no_ddl_applier) {
      return {{},
              augmentIndexErr(le::Wrapf(ErrIndexStillBeingBuilt,
                                        "index %#q is not ready on the source", index->Name),
                              *index)};
    }
    ctx.GetLogger().Debug().Msg(base::Sprintf(
        "Index %s is not ready on the source. Tandry will skip creating this index on the "
        "destination during initialization. If the index build succeeds on the source, Tandry "
        "will get the corresponding DDL event for it and add it to index correction.",
        index->Name));
  }
  return {std::move(out), nullptr};
}

// Two kinds of outcome are kept apart. Unsupported features become strings in the list, and the
// scan goes on so that the user sees them together. An error means that the options or a key could
// not be read, and it ends the scan at once, dropping the problems found so far.
std::pair<std::vector<std::string>, LabeledError> checkForUnsupportedIndexes(
    const listcatalogspec::Spec& coll_spec, const std::vector<IndexInfoPtr>& indexes) {
  bool clustered = false;
  if (!coll_spec.Options.empty()) {
    base::Result<bson::RawValue> v = coll_spec.Options.LookupErr("clusteredIndex");
    // A missing element is the normal case of a collection that is not clustered. Another lookup
    // error means the options could not be examined, so it is returned and not taken for "not
    // clustered".
    if (v) {
      clustered = true;
    } else if (!base::Is(v.error(), quarro::bsoncore::ErrElementNotFound)) {
      return {{}, le::NewFromError(v.error())};
    }
  }

  std::vector<std::string> problems;
  for (const IndexInfoPtr& index : indexes) {
    if (clustered && Field(index->Spec, "expireAfterSeconds") != nullptr) {
      problems.push_back(
          base::Sprintf("collection is clustered but also contains a TTL index (%s)", index->Name));
    }
    base::Result<bson::D> key = index->Key();
    if (!key) {
      LabeledError e =
          le::NewFromErrorWithMsgf(key.error(), "index %#q has no usable key", index->Name);
      e.WithIndexName(index->Name);
      return {{}, e};
    }
    // A key of {loc: "2dsphere"} needs a field named "2dsphereIndexVersion" in the spec, and {t:
    // "text"} needs "textIndexVersion". Directions such as 1 or -1 are not strings and are passed
    // over.
    for (const bson::E& field : *key) {
      const std::string* kind = field.Value.As<std::string>();
      if (kind == nullptr || (*kind != "2dsphere" && *kind != "text")) continue;
      const std::string version_field = *kind + "IndexVersion";
      if (Field(index->Spec, version_field) == nullptr) {
        problems.push_back(
            base::Sprintf("%s index lacks %#q field (%s)", *kind, version_field, index->Name));
      }
    }
  }
  return {std::move(problems), nullptr};
}

// Makes two passes, first for repeated names and then for indexes on the same fields with
// differing attributes. The result is a list of messages, empty when there is no conflict; Run
// turns a non-empty list into a refusal.
std::vector<std::string> checkForIndexConflicts(const tdcontext::C& ctx,
                                                const std::vector<IndexInfoPtr>& indexes) {
  std::vector<std::string> problems;
  std::set<std::string, std::less<>> names;
  for (const IndexInfoPtr& index : indexes) {
    // The first holder of a name is accepted and each repeat is reported, so a name that occurs
    // three times gives two messages.
    if (!names.insert(index->Name).second) {
      problems.push_back(base::Sprintf(
          "Found multiple indexes with same name (%v). Tandry does not support this. To "
          "mitigate, rename the indexes on the source cluster to unique names",
          index->Name));
    }
  }

  // Each later index of a signature is compared with the first one only.
  std::map<std::string, IndexInfoPtr, std::less<>> first_of_signature;
  for (const IndexInfoPtr& index : indexes) {
    // An index with a partial filter takes no part in the comparison. It neither conflicts with an
    // earlier index nor becomes the first of its signature, so a plain index on the same key can
    // stand beside it.
    if (index->HasPartialFilterExpression()) continue;
    base::Result<std::string> signature = getIndexKeyAndCollation(*index);
    if (!signature) {
      ctx.GetLogger()
          .Warn()
          .IndexName(index->Name)
          .Err(signature.error())
          .Msg("failed to extract index key/collation to check index conflicts");
      // An index without a usable signature cannot be compared, so the failure itself counts as a
      // problem and leads to a refusal, not just to a log line.
      problems.push_back(signature.error().Message());
      continue;
    }
    auto [it, inserted] = first_of_signature.emplace(*signature, index);
    if (inserted) continue;
    const IndexInfo& first = *it->second;
    // Take a plain index on {a: 1} followed by a unique TTL index on {a: 1} with the same
    // collation. The signatures match, so this test and the TTL test below each add a message. Two
    // indexes that agree on both attributes add none, even though they share a signature.
    if (UniqueFlag(*index) != UniqueFlag(first)) {
      problems.push_back(
          base::Sprintf("Indexes `%v` and `%v` have same key fields but different `unique` "
                        "attributes. %s",
                        index->Name, first.Name, kConflictMitigation));
    }
    if (index->IsTTL() != first.IsTTL()) {
      problems.push_back(
          base::Sprintf("Indexes `%v` and `%v` have same key fields but different `TTL` "
                        "attributes. %s",
                        index->Name, first.Name, kConflictMitigation));
    }
  }
  ctx.GetLogger().Info().Msg(base::Sprintf("Index conflict problems: %s", QuotedList(problems)));
  return problems;
}

// Works through the list in order and stops at the first error; indexes handled before it keep
// their entries and builds. Slots of the list are replaced with the version handleIndex returns,
// which is how Run learns the specs actually used.
LabeledError Initializer::createDstIndexes(const tdcontext::C& ctx,
                                           std::vector<IndexInfoPtr>& indexes) {
  const bool never = IsNever(buildIndexesOpt_);
  const bool after_copy = IsAfterCopy(buildIndexesOpt_);
  if (!never) {
    // Created before the loop because handleIndex stores its entries there. The never mode returns
    // no entries to store, so it does without the collection.
    if (LabeledError err =
            indexCorrection_.CreateIndexCorrectionCollection(ctx, *dstDB_->Client())) {
      return le::Wrap(err, "failed to create index correction collection on destination");
    }
    ctx.GetLogger().Info().Msg(
        after_copy ? "User has selected one of the 'after copy' buildIndexes options; indexes "
                     "will be created during CEA."
                   : "User has not chosen one of the 'after copy' buildIndexes options; indexes "
                     "will be created during initialization, which may slow down the migration "
                     "process.");
  }

  for (IndexInfoPtr& index : indexes) {
    // Tested before each index, so a cancelled run does not start on another one.
    if (base::Error cancelled = ctx.Err()) return le::NewFromError(cancelled);
    // The _id_ index gets no build, no correction entry and no log line here, but it stays in the
    // list that Run returns.
    if (index->Name == kIDIndexName) continue;
    if (never) {
      ctx.GetLogger().Info().Msg(base::Sprintf(
          "During Initialization: Skipping creating index [%s] with spec [%+v] on collection "
          "(srcName: %s, srcUUID: %s), because buildIndexes: never was set when /start was "
          "called.",
          index->Name, ic::internal::DocText(index->Spec, true), ns(),
          collSpec_.UUIDOpt ? collSpec_.UUIDOpt->String() : std::string()));
      continue;
    }
    auto [used, err] = handleIndex(ctx, index);
    if (err) return err;
    index = std::move(used);
    // The after-copy modes put off the build of indexes that are not hashed; their correction
    // entry has already been stored by handleIndex. Hashed indexes are built now in these modes
    // too.
    if (after_copy && !index->IsHashed()) continue;
    if (LabeledError e = buildIndex(ctx, *index)) return e;
  }
  return nullptr;
}

// Returns either the same index, with no entry stored, or a copy without its collMod options, with
// an entry stored. The first happens for a hashed index under an exclude-hashed mode, and for an
// index without collMod options when builds are not deferred. On error the pointer is null and
// must not be used.
std::pair<IndexInfoPtr, LabeledError> Initializer::handleIndex(const tdcontext::C& ctx,
                                                               IndexInfoPtr index) {
  invariant::Assert(&ctx, collSpec_.UUIDOpt.has_value(),
                    "cannot handle index: coll spec should have uuid");
  const ic::IndexCorrectionKey key{
      .SrcDBName = collSpec_.DbName, .CollUUID = *collSpec_.UUIDOpt, .IndexName = index->Name};
  if (IsExcludeHashed(buildIndexesOpt_) && index->IsHashed()) return {std::move(index), nullptr};

  auto [options, err] = index->GetCollModSpec(ctx);
  if (err) {
    // An expiry the destination cannot take fails this collection, naming it and the index.
    LabeledError wrapped =
        le::Wrapf(err, "cannot migrate index %#q of collection %s", index->Name, ns());
    wrapped.WithDatabase(collSpec_.DbName)
        .WithCollection(collSpec_.CollName)
        .WithIndexName(index->Name);
    wrapped.WithCollectionUUID(*collSpec_.UUIDOpt);
    return {nullptr, wrapped};
  }
  const bool after_copy = IsAfterCopy(buildIndexesOpt_);
  if (options == nullptr && !after_copy) return {std::move(index), nullptr};

  // The listed object is left as it was and the options are removed from a copy. They are kept in
  // the entry below, so that leaving them out of the build does not lose them.
  auto used = std::make_shared<IndexInfo>(*index);
  used->Spec = index->SpecsWithoutCollModOptions();
  // The counters start at 1 and 0 in an after-copy mode and at 0 and 0 otherwise. In the second
  // case options cannot be null, because of the return above, so the entry is there to hold
  // CollModOptions.
  ic::IndexCorrectionEntry entry{.ID = key,
                                 .LastEventClusterTime = clusterTime_,
                                 .ShouldCorrectCounter = after_copy ? 1 : 0,
                                 .LastCorrectedCounter = 0,
                                 .CollModOptions = std::nullopt};
  if (options != nullptr) entry.CollModOptions = *options;
  if (LabeledError e = indexCorrection_.SetIndexCorrectionEntry(ctx, entry)) {
    return {nullptr, le::Wrapf(e, "failed to set index correction entry for index %+v",
                               ic::internal::IndexInfoPlusText(*used))};
  }
  return {std::move(used), nullptr};
}

// Runs createIndexes for one index, repeating it on transient errors. A repeat after a lost reply
// does no damage, since the command also succeeds when the identical index already exists.
LabeledError Initializer::buildIndex(const tdcontext::C& ctx, const IndexInfo& index) {
  const std::string& coll = collSpec_.CollName;
  const bson::D cmd{{"createIndexes", coll},
                    {"indexes", bson::A{index.Spec}},
                    {"commitQuorum", "majority"},
                    {"ignoreUnknownIndexOptions", true}};
  // The retries run under a child context with its own long deadline, since a build can take far
  // longer than an ordinary command. It is cancelled before the result is examined, so the success
  // and failure paths both release it.
  tdcontext::CancelableC child = ctx.CreateChildContextWithYearlongDeadline();
  LabeledError err =
      retry::New(retrySettings_)
          .WithClientTypeLogField(quarrogo::clienttype::Destination)
          .WithDatabaseLogField(dstDB_->Name())
          .WithCollectionLogField(coll)
          .WithCollectionUUIDLogField(*collSpec_.UUIDOpt)
          .WithIndexNameLogField(index.Name)
          .RunForTransientErrorsOnly(
              child.ctx,
              base::Sprintf("Creating index %#q on empty collection on destination: %v", index.Name,
                            ic::internal::DocText(index.Spec, false)),
              [&](const tdcontext::C& c, retry::State&) {
                return dstDB_->RunCommandWithoutCollectionUUID(c, cmd).Err();
              });
  child.cancel();
  if (err) {
    return le::Wrapf(err, "failed to create indexes on destination collection %s.%s. %s",
                     dstDB_->Name(), coll, kCreateIndexesHint);
  }
  ctx.GetLogger()
      .Debug()
      .IndexName(index.Name)
      .Msg("Finished building index on a majority of data bearing members.");
  return nullptr;
}

}  // namespace tandry::indexinitializer
