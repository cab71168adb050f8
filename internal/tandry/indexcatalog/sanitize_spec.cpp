// SanitizeSpec: the destination server is the authority on how it stores an index (the defaults
// it fills in, the forms it normalises options to), so rather than guess, the source spec is
// built once in a scratch collection and read back through the ordinary listing.

#include "base/format.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/indexcatalog/index_reader.h"
#include "internal/tandry/indexcatalog/value_text.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"

namespace tandry::indexcatalog {

namespace {

namespace bson = quarro::bson;
namespace le = shared::labelederror;

constexpr std::string_view kCollation = "collation";
constexpr std::string_view kDropFailedMessage =
    "Failed to drop the temporary metadata collection. This collection will get cleaned up along "
    "with the other metadata collections if /commit is called.";

}  // namespace

std::pair<bson::D, LabeledError> SanitizeSpec(const tdcontext::C& ctx,
                                              const retry::Settings& settings,
                                              const util::dbtypes::DestinationClient& destination,
                                              IndexInfo source) {
  // The collation goes back exactly as the source stated it, so it is kept out of the build.
  bson::D spec;
  std::optional<bson::E> collation;
  for (const bson::E& e : source.Spec) {
    if (e.Key == kCollation) {
      collation = e;
    } else {
      spec.push_back(e);
    }
  }

  const std::string db_name(constants::kMetadataDBName);
  const std::string scratch =
      std::string(kSanitizationCollectionPrefix) + quarrogo::uuid::UUID::New().String();
  util::dbtypes::UnsafeDatabasePtr db = destination.UnsafeDatabase(db_name);

  const bson::D create{{"createIndexes", scratch},
                       {"indexes", bson::A{std::move(spec)}},
                       {"ignoreUnknownIndexOptions", true}};
  if (LabeledError err = db->RunCommandWithoutCollectionUUID(ctx, create).Err()) {
    LabeledError wrapped =
        le::Wrapf(err, "failed to create index on the destination for sanitization (%s)",
                  internal::IndexInfoPlusText(source));
    wrapped.WithCollection(scratch).WithIndexName(source.Name);
    return {{}, wrapped};
  }

  // From here the scratch collection exists; it goes on every way out.
  struct DropScratch {
    const tdcontext::C& ctx;
    const util::dbtypes::DestinationClient& destination;
    const std::string& db_name;
    const std::string& scratch;
    ~DropScratch() {
      LabeledError err = destination.Database(db_name).Collection(scratch).Drop(ctx);
      if (!err) return;
      ctx.GetLogger()
          .Debug()
          .ClientType(quarrogo::clienttype::Destination)
          .Database(db_name)
          .Collection(scratch)
          .HandledError(err)
          .Msg(kDropFailedMessage);
    }
  } drop_scratch{ctx, destination, db_name, scratch};

  IndexReader reader(db, scratch, std::nullopt, quarrogo::clienttype::Destination, settings);
  auto [read_back, err] = reader.ListIndex(ctx, bson::Timestamp{1, 1}, source.Name);
  if (err) {
    LabeledError wrapped = le::Wrap(err, "failed to read the sanitized index from the destination");
    wrapped.WithDatabase(db_name).WithCollection(scratch).WithIndexName(source.Name);
    return {{}, wrapped};
  }
  if (!read_back) {
    // The server took the createIndexes but lists no index of that name: nothing to compare.
    return {{},
            le::NewBuilder("the index %q created for sanitization is not listed in %s.%s",
                           source.Name, db_name, scratch)
                .WithNamespace(db_name, scratch)
                .WithLabels(le::kNonTransientError)
                .Build()
                .WithIndexName(source.Name)};
  }

  bson::D sanitized = read_back->Spec;
  if (collation) {
    bool replaced = false;
    for (bson::E& e : sanitized) {
      if (e.Key == kCollation) {
        e.Value = collation->Value;
        replaced = true;
        break;
      }
    }
    if (!replaced) sanitized.push_back(*collation);
  }
  return {std::move(sanitized), nullptr};
}

}  // namespace tandry::indexcatalog
