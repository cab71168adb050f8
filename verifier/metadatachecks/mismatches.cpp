/*
 * Turns mismatch records into log fields and into the sentence an operator reads. Each record's
 * MarshalEventObject writes its kind, the shared fields and whatever optional values are set, then
 * calls String for the details. String picks the sentence by kind, fetches the values it needs
 * through Need, and passes the result through WithSuffixes, which extends it for an old source. An
 * absent value that the sentence needs ends the process, while a value that cannot be rendered as
 * a log field becomes an error field next to the others.
 */
#include "verifier/metadatachecks/mismatches.h"

#include "base/format.h"
#include "base/panic.h"
#include "eventlog/event.h"
#include "quarro-driver/bson/extjson.h"
#include "quarro-go/bsonext/render.h"

namespace verifier::metadatachecks {
namespace {

namespace bson = quarro::bson;

// Has no leading separator; WithSuffixes puts "; " before it.
constexpr std::string_view kPre60Suffix = "DDL events are not allowed during pre-6.0 migrations";
constexpr std::string_view kCollModSuffix =
    "this indicates that a collMod potentially occurred on a pre-6.0 source";
// Starts with its own "; " because it is passed to WithSuffixes as it stands, while kCollModSuffix
// gets its separator in collMismatch::String.
constexpr std::string_view kReshardSuffix =
    "; this indicates that a reshardCollection or a refineCollectionShardKey event potentially "
    "occurred on a pre-6.0 source";

// The value's short raw JSON for a log field. The BSON layer renders an unreadable value (short
// bytes, a byte that names no type) as the empty text, which is no JSON at all; that is an error
// here, so the log line stays valid.
base::Result<std::string> ShortRawJSON(const bson::RawValue& value) {
  base::Result<std::string> json = quarrogo::bsonext::BSONToShortRawJSON(value.Core());
  // The success test comes first, so an error from the renderer skips this branch and is returned
  // unchanged.
  if (json && json->empty()) {
    return base::Unexpected(base::New(base::Sprintf(
        "cannot render a BSON %s value of %d bytes as Extended JSON",
        std::string(quarro::bsoncore::String(value.Type())), static_cast<int64_t>(value.size()))));
  }
  return json;
}

void AppendRawValue(eventlog::Event& e, std::string_view key,
                    const std::optional<bson::RawValue>& value) {
  // An absent value writes no field at all, which keeps it distinct from a value that is present
  // but fails to render.
  if (!value) return;
  base::Result<std::string> json = ShortRawJSON(*value);
  if (json) {
    e.RawJSON(key, *json);
  } else {
    // The error takes a key of its own, so a reader of "srcSpecVal" finds JSON or nothing; the
    // failure is under "srcSpecValMarshalErr".
    e.AnErr(std::string(key) + "MarshalErr", json.error());
  }
}

// An ordered document as its canonical Extended JSON, without HTML escaping.
void maybeAppendBsonD(eventlog::Event& e, std::string_view key, const std::optional<bson::D>& doc) {
  if (!doc) return;
  // The first flag asks for canonical form, which keeps the number type: an int32 1 becomes
  // {"$numberInt":"1"}. The second turns HTML escaping off.
  base::Result<std::string> json = bson::MarshalExtJSON(*doc, true, false);
  if (json) {
    e.RawJSON(key, *json);
  } else {
    e.AnErr(std::string(key) + "MarshalErr", json.error());
  }
}

// Called right after the kind is written, so the three record types share one field order. A UUID
// that is not set leaves its key out.
void AppendSharedFields(eventlog::Event& e, const sharedFields& f) {
  e.Str("namespace", f.ns.String());
  e.Str("srcVersion", f.srcVersion.String());
  if (f.srcUUID) e.Str("srcUUID", f.srcUUID->String());
  if (f.dstUUID) e.Str("dstUUID", f.dstUUID->String());
}

// Being [[noreturn]], it lets both Need overloads dereference the optional right after their
// check. The message reads like "collMismatch of type missingSpecOnDst for namespace `db.c` has no
// srcSpecVal".
[[noreturn]] void MissingValue(std::string_view record, const std::string& kind,
                               const shared::ns::Namespace& ns, std::string_view field) {
  base::Panic(
      base::Sprintf("%s of type %s for namespace %#q has no %s", record, kind, ns.String(), field));
}

// The result refers into the record, so it is valid as long as the record lives and the optional
// is not reset.
const bson::RawValue& Need(const std::optional<bson::RawValue>& v, const collMismatch& m,
                           std::string_view field) {
  if (!v) MissingValue("collMismatch", m.mismatchType, m.shared.ns, field);
  return *v;
}

// Index and sharding records share this overload, so the record's name and kind come in as
// arguments for the panic text.
const bson::D& Need(const std::optional<bson::D>& d, std::string_view record,
                    const std::string& kind, const sharedFields& f, std::string_view field) {
  if (!d) MissingValue(record, kind, f.ns, field);
  return *d;
}

// text with the kind's suffix and the general one for an old source.
std::string WithSuffixes(std::string text, const quarrogo::versions::ServerVersion& version,
                         std::string_view kind_suffix) {
  // From 6.0 on the text is returned as it came, without either suffix.
  if (!isPre60Source(version)) return text;
  // kind_suffix must bring its own "; ". An empty one adds nothing, so the text is followed
  // directly by "; " and the general sentence.
  text += kind_suffix;
  text += base::Sprintf("; %s", kPre60Suffix);
  return text;
}

}  // namespace

// The bound is exclusive: 5.0 and 4.9 are old sources, 6.0 is not.
bool isPre60Source(const quarrogo::versions::ServerVersion& version) {
  return version.LessThan(quarrogo::versions::ServerVersion(6, 0));
}

void collMismatch::MarshalEventObject(eventlog::Event& e) const {
  e.Str("mismatchType", mismatchType);
  AppendSharedFields(e, shared);
  // The two namespace kinds carry no option name, so an empty one is left out rather than logged
  // as "".
  if (!mismatchedSpecKey.empty()) e.Str("key", mismatchedSpecKey);
  AppendRawValue(e, "srcSpecVal", srcSpecVal);
  AppendRawValue(e, "dstSpecVal", dstSpecVal);
  // String runs even though the fields above already hold the values, so logging an incomplete
  // record ends the process just as calling String does.
  e.Str("mismatchDetails", String());
}

// The kind is a plain string, so the compiler cannot check that the chain is complete. A new kind
// needs a branch here, or it reaches the panic at the end.
std::string collMismatch::String() const {
  const std::string ns = shared.ns.String();
  // The three option kinds share this suffix; the separator is added here because the constant has
  // none.
  const std::string collmod = base::Sprintf("; %s", kCollModSuffix);
  if (mismatchType == extraNsOnDst) {
    return WithSuffixes(
        base::Sprintf("destination has an extra namespace %#q", ns), shared.srcVersion,
        "; this indicates that a drop event potentially occurred on a pre-6.0 source");
  }
  if (mismatchType == missingNsOnDst) {
    return WithSuffixes(
        base::Sprintf("namespace %#q does not exist on the destination", ns), shared.srcVersion,
        "; this indicates that a create event potentially occurred on a pre-6.0 source");
  }
  // Need is evaluated while the arguments are built, before WithSuffixes looks at the version, so
  // an absent value panics for new and old sources alike.
  if (mismatchType == extraSpecOnDst) {
    return WithSuffixes(
        base::Sprintf("destination collection %#q has an extra spec key: %#q - destination spec "
                      "val: %#q",
                      ns, mismatchedSpecKey, Need(dstSpecVal, *this, "dstSpecVal").String()),
        shared.srcVersion, collmod);
  }
  if (mismatchType == missingSpecOnDst) {
    return WithSuffixes(
        base::Sprintf(
            "destination collection %#q is missing a spec key: %#q - source spec val: %#q", ns,
            mismatchedSpecKey, Need(srcSpecVal, *this, "srcSpecVal").String()),
        shared.srcVersion, collmod);
  }
  // Both values are required. C++ does not fix the order in which these arguments are evaluated,
  // so if both are absent, either may be the one named in the panic.
  if (mismatchType == differentSpecOnDst) {
    return WithSuffixes(
        base::Sprintf("source and destination collection %#q have different collection specs "
                      "for the %#q key - source val: %#q, destination val: %#q",
                      ns, mismatchedSpecKey, Need(srcSpecVal, *this, "srcSpecVal").String(),
                      Need(dstSpecVal, *this, "dstSpecVal").String()),
        shared.srcVersion, collmod);
  }
  // A default-constructed record ends here too, since its kind is empty.
  base::Panic("invalid collMismatch type: " + mismatchType);
}

void indexMismatch::MarshalEventObject(eventlog::Event& e) const {
  e.Str("mismatchType", mismatchType);
  AppendSharedFields(e, shared);
  e.Str("indexName", indexName);
  // Each spec is written when present, whatever the kind; it is String that insists on both for
  // differentIndexSpecOnDst.
  maybeAppendBsonD(e, "srcIndexSpec", srcIndexSpec);
  maybeAppendBsonD(e, "dstIndexSpec", dstIndexSpec);
  e.Str("mismatchDetails", String());
}

std::string indexMismatch::String() const {
  const std::string ns = shared.ns.String();
  if (mismatchType == extraIndexOnDst) {
    return WithSuffixes(
        base::Sprintf("destination has extra index %#q (namespace %#q)", indexName, ns),
        shared.srcVersion,
        "; this indicates that a dropIndexes event potentially occurred on a pre-6.0 source");
  }
  if (mismatchType == missingIndexOnDst) {
    return WithSuffixes(
        base::Sprintf("index %#q (namespace %#q) does not exist on the destination", indexName, ns),
        shared.srcVersion,
        "; this indicates that a createIndexes event potentially occurred on a pre-6.0 source");
  }
  if (mismatchType == differentIndexSpecOnDst) {
    // Fetched in separate statements, so the source spec is the one reported when both are absent.
    const bson::D& src = Need(srcIndexSpec, "indexMismatch", mismatchType, shared, "srcIndexSpec");
    const bson::D& dst = Need(dstIndexSpec, "indexMismatch", mismatchType, shared, "dstIndexSpec");
    return WithSuffixes(
        base::Sprintf("source and destination index %#q (namespace %#q) have different specs - "
                      "source val: %#q, destination val: %#q",
                      indexName, ns, src.String(), dst.String()),
        shared.srcVersion,
        "; this indicates that an index DDL event potentially occurred on a pre-6.0 source");
  }
  base::Panic("invalid indexMismatch type: " + mismatchType);
}

void shardingMismatch::MarshalEventObject(eventlog::Event& e) const {
  e.Str("mismatchType", mismatchType);
  AppendSharedFields(e, shared);
  maybeAppendBsonD(e, "shardingEntrySpec", shardingEntrySpec);
  maybeAppendBsonD(e, "srcShardKey", srcShardKey);
  maybeAppendBsonD(e, "dstShardKey", dstShardKey);
  e.Str("mismatchDetails", String());
}

std::string shardingMismatch::String() const {
  const std::string ns = shared.ns.String();
  // The explicit return type matters: with a deduced one the lambda would return a copy of the
  // document instead of a reference into the record.
  auto need = [&](const std::optional<bson::D>& d, std::string_view field) -> const bson::D& {
    return Need(d, "shardingMismatch", mismatchType, shared, field);
  };
  if (mismatchType == onlySourceSharded) {
    return WithSuffixes(
        base::Sprintf("%#q is sharded on the source (shard key: %v) but not on the destination", ns,
                      need(srcShardKey, "srcShardKey").String()),
        shared.srcVersion,
        "; this indicates that a shardCollection event potentially occurred on a pre-6.0 source");
  }
  if (mismatchType == onlyDestinationSharded) {
    return WithSuffixes(
        base::Sprintf("%#q is sharded on the destination (shard key: %v) but not on the source", ns,
                      need(dstShardKey, "dstShardKey").String()),
        shared.srcVersion,
        "; this indicates that a sharding DDL event potentially occurred on a pre-6.0 source");
  }
  // The empty kind suffix means an old source adds just the general sentence, as no particular DDL
  // event is suggested for this kind.
  if (mismatchType == destinationNotSharded) {
    return WithSuffixes(
        base::Sprintf("%#q is not sharded on the destination but has a /start request sharding "
                      "entry (shard key: %v)",
                      ns, need(shardingEntrySpec, "shardingEntrySpec").String()),
        shared.srcVersion, "");
  }
  if (mismatchType == missingShardingEntrySpecOnDst) {
    return WithSuffixes(
        base::Sprintf("%#q is sharded on the destination (shard key: %v) but does not have a "
                      "/start request sharding entry",
                      ns, need(dstShardKey, "dstShardKey").String()),
        shared.srcVersion, "");
  }
  if (mismatchType == shardKeysMismatch) {
    // The expected key comes either from the sharding entry or from the source. With both set, the
    // text could not say which one the destination was compared with, so this is treated as a
    // broken record.
    if (shardingEntrySpec && srcShardKey) {
      base::Panic(base::Sprintf("shardingEntrySpec (%v) and srcShardKey (%v) cannot both exist",
                                shardingEntrySpec->String(), srcShardKey->String()));
    }
    // Both sentences below need the destination key, so its absence is caught before the choice
    // between them.
    const bson::D& dst = need(dstShardKey, "dstShardKey");
    if (shardingEntrySpec) {
      return WithSuffixes(
          base::Sprintf("%#q's shard key does not match between the /start request sharding "
                        "entry (%v) and destination (shard key: %v)",
                        ns, shardingEntrySpec->String(), dst.String()),
          shared.srcVersion, kReshardSuffix);
    }
    // Reached without a sharding entry, so the source key is required; a record with neither
    // panics here naming srcShardKey.
    return WithSuffixes(
        base::Sprintf("%#q's shard key does not match between the source (shard key: %v) and "
                      "destination (shard key: %v)",
                      ns, need(srcShardKey, "srcShardKey").String(), dst.String()),
        shared.srcVersion, kReshardSuffix);
  }
  base::Panic("invalid shardingMismatch type: " + mismatchType);
}

}  // namespace verifier::metadatachecks
