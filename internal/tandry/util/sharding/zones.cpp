/*
 * Builds the zone commands for the destination's admin database and runs each through the retry
 * engine, which repeats an attempt on transient errors only. Clearing a zone ties the pieces
 * together: its bindings are first read from config.tags and decoded, then each range is sent back
 * with an empty zone name, which releases it. Nothing is kept between calls; the commands are
 * built before the retry loop, so repeated attempts send the same document.
 */
#include "internal/tandry/util/sharding/zones.h"

#include "base/format.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/sharding/sharding.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-go/clienttype/client_type.h"
#include "shared/labelederror/builder.h"
#include "shared/logger/event.h"

namespace tandry::util::sharding {

namespace bson = quarro::bson;
namespace bc = quarro::bsoncore;
namespace le = shared::labelederror;
using bson::D;

namespace {

// A binding of config.tags; a missing or mistyped field fails.
base::Result<ChunkWithNamespace> DecodeBinding(std::span<const uint8_t> bytes) {
  const bc::Document doc(bytes);
  ChunkWithNamespace out;
  base::Result<bc::Value> ns = doc.LookupErr("ns");
  std::optional<std::string> ns_text;
  // ns_text stays empty both when the field is absent and when it is not a string, so the two
  // cases share one error.
  if (ns) ns_text = ns->StringValueOK();
  if (!ns_text) return base::Unexpected(base::Errorf("binding has no namespace"));
  out.Namespace = *ns_text;
  // Each key is paired with the field it fills, so min and max pass the same checks. A binding
  // {ns: "db.a", min: {a: 0}, max: {a: 10}} ends with Min {a: 0} and Max {a: 10}.
  for (auto [key, target] : {std::pair{"min", &out.Min}, std::pair{"max", &out.Max}}) {
    base::Result<bc::Value> v = doc.LookupErr(key);
    std::optional<bc::Document> d;
    if (v) d = v->DocumentOK();
    if (!d) return base::Unexpected(base::Errorf("binding has no %s document", key));
    if (base::Error err = bson::Unmarshal(d->bytes(), *target)) return base::Unexpected(err);
  }
  return out;
}

}  // namespace

std::string ChunkWithNamespace::String() const {
  // Min {a: 0} and Max {a: 5} on db.b give "{db.b [{a 0}] [{a 5}]}"; the square brackets come from
  // KeyPlainText.
  return "{" + Namespace + " " + KeyPlainText(Min) + " " + KeyPlainText(Max) + "}";
}

LabeledError UpdateZoneKeyRange(const tdcontext::C& ctx, const dbtypes::UnsafeDatabase& admin_db,
                                const retry::Settings& settings, const std::string& ns,
                                const std::string& zone_name, const D& range_min,
                                const D& range_max) {
  // This text is for the log and the operation's description only. The command itself carries a
  // real BSON null for an empty name, never the string "null".
  const std::string zone_text = zone_name.empty() ? "null" : zone_name;
  const D cmd{{"updateZoneKeyRange", ns},
              {"min", range_min},
              {"max", range_max},
              {"zone", zone_name.empty() ? bson::Value(bson::Null{}) : bson::Value(zone_name)}};
  return retry::New(settings)
      .WithClientTypeLogField(quarrogo::clienttype::Destination)
      .WithDatabaseLogField(admin_db.Name())
      .WithoutOperationLogging()
      .RunForTransientErrorsOnly(ctx,
                                 base::Sprintf("Updating zone key range for zone: %s.", zone_text),
                                 [&](const tdcontext::C& c, retry::State&) {
                                   // Logged inside the attempt, so a retried command leaves one
                                   // such line per try.
                                   c.GetLogger()
                                       .Trace()
                                       .Str("zoneName", zone_text)
                                       .Str("namespace", ns)
                                       .RawJSON("min", range_min.String())
                                       .RawJSON("max", range_max.String())
                                       .Msg("Updating zone key range for zone");
                                   return admin_db.RunCommandWithoutCollectionUUID(c, cmd).Err();
                                 });
}

std::pair<std::vector<ChunkWithNamespace>, LabeledError> FindRangeZoneAssociations(
    const tdcontext::C& ctx, const dbtypes::DestinationClient& dst, const retry::Settings& settings,
    const std::string& zone_name) {
  std::vector<ChunkWithNamespace> found;
  LabeledError err =
      retry::New(settings)
          .WithClientTypeLogField(quarrogo::clienttype::Destination)
          .WithDatabaseLogField("config")
          .WithCollectionLogField("tags")
          .RunForTransientErrorsOnly(
              ctx,
              base::Sprintf("Finding internal range/zone associations for zone %s.", zone_name),
              [&](const tdcontext::C& c, retry::State&) {
                // An attempt may fail after it has read some bindings, and the next one starts the
                // query afresh. Without the clear, a first try that read one of two bindings would
                // leave three in the list after the second.
                found.clear();
                const D filter{{"tag", zone_name}};
                auto [cursor, e] = dst.Database("config").Collection("tags").Find(
                    c, base::reflect::Value::OfConst(filter));
                if (e) return e;
                LabeledError failed;
                // The first binding that cannot be decoded ends the loop, and its error becomes
                // the result of the attempt.
                while (!failed && cursor->Next(c)) {
                  base::Result<ChunkWithNamespace> b = DecodeBinding(cursor->Current);
                  if (b) {
                    found.push_back(*std::move(b));
                  } else {
                    // The message includes the whole document, so the bad entry can be found in
                    // config.tags.
                    failed = le::NewFromErrorWithMsgf(
                        b.error(),
                        "failed to unmarshal %v when checking key range/zone associations",
                        bc::Document(cursor->Current).String());
                  }
                }
                // Next returns false at the end of the results and on a failure alike, and only
                // Err tells them apart. Without this check a list cut short would pass as
                // complete, and clearing the zone would leave ranges bound. A decoding error found
                // earlier is kept.
                if (!failed && cursor->Err()) failed = le::NewFromError(cursor->Err());
                (void)cursor->Close(c);
                return failed;
              });
  // Bindings gathered before the failure are dropped, so a caller never gets part of a list along
  // with an error.
  if (err) return {{}, err};
  return {std::move(found), nullptr};
}

LabeledError DeleteExistingTandryRangeZoneAssociations(const tdcontext::C& ctx,
                                                       const dbtypes::DestinationClient& dst,
                                                       const retry::Settings& settings,
                                                       const std::string& zone_name) {
  // The full list is read before anything is released, so the cursor is closed by the time the
  // updates start changing config.tags.
  auto [bindings, err] = FindRangeZoneAssociations(ctx, dst, settings, zone_name);
  if (err) return err;
  ctx.GetLogger()
      .Debug()
      .Str("zoneName", zone_name)
      .Msg("Deleting existing tandry range zone associations.");
  const dbtypes::DestinationDatabase admin = dst.Database("admin");
  // A zone without bindings skips the loop and succeeds. The first failure stops it: ranges
  // released before that stay released, and the rest stay bound until a later call finds them.
  for (const ChunkWithNamespace& b : bindings) {
    // The empty name is what releases the range. The namespace and both bounds go back exactly as
    // they were read, so the command names the stored range.
    if (LabeledError e = UpdateZoneKeyRange(ctx, admin, settings, b.Namespace, "", b.Min, b.Max)) {
      return le::Wrapf(e, "failed to reset the zone for %v", b.String());
    }
  }
  return nullptr;
}

LabeledError AddShardToZone(const tdcontext::C& ctx, const std::string& shard_name,
                            const std::string& zone_name, const dbtypes::UnsafeDatabase& admin_db,
                            const retry::Retryer<>& retryer) {
  const D cmd{{"addShardToZone", shard_name}, {"zone", zone_name}};
  // The caller's retryer is const, so the log fields go onto a derived one and do not show up in
  // its other operations. The error comes back without added text, unlike in RemoveShardFromZone.
  return retryer.WithClientTypeLogField(quarrogo::clienttype::Destination)
      .WithDatabaseLogField(admin_db.Name())
      .RunForTransientErrorsOnly(
          ctx, base::Sprintf("Adding shard %s to zone %s.", shard_name, zone_name),
          [&](const tdcontext::C& c, retry::State&) {
            return admin_db.RunCommandWithoutCollectionUUID(c, cmd).Err();
          });
}

LabeledError RemoveShardFromZone(const tdcontext::C& ctx, const std::string& shard_name,
                                 const std::string& zone_name,
                                 const dbtypes::DestinationClient& dst,
                                 const retry::Retryer<>& retryer) {
  const D cmd{{"removeShardFromZone", shard_name}, {"zone", zone_name}};
  LabeledError err =
      retryer.WithClientTypeLogField(quarrogo::clienttype::Destination)
          .WithDatabaseLogField("admin")
          .RunForTransientErrorsOnly(
              ctx, base::Sprintf("Removing shard %s from zone %s.", shard_name, zone_name),
              [&](const tdcontext::C& c, retry::State&) {
                // The admin database is looked up from the client here, where AddShardToZone is
                // handed one by its caller.
                return dst.Database("admin").RunCommandWithoutCollectionUUID(c, cmd).Err();
              });
  // The wrapping names the shard and the zone in front of the cause; zones_test.cpp compares this
  // text exactly, final period included.
  if (err) return le::Wrapf(err, "failed to remove shard %s from zone %s.", shard_name, zone_name);
  return nullptr;
}

}  // namespace tandry::util::sharding
