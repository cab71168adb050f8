// Feeds arbitrary bytes to the metadata checker's records: the input is a 16-bit little-endian
// length n, n bytes of a source options document and the rest as a destination options document.
// Both go through collectionInfo and compareCollSpecs, every mismatch made (and an index and a
// sharding mismatch of every kind over the two documents decoded) through its text and log forms
// for a 5.0 and a 7.0 source, and the first part also as a listing entry through every accessor.
// Nothing may crash, read out of bounds or end the process.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "eventlog/event.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/quarro/database.h"
#include "shared/logger/logger.h"
#include "verifier/metadatachecks/checker.h"

namespace {

namespace bson = quarro::bson;
namespace mc = verifier::metadatachecks;
using quarrogo::versions::ServerVersion;

const shared::ns::Namespace kNs{"db", "c"};

void Render(const verifier::result::Mismatch& m) {
  (void)m.String();
  eventlog::Event e = eventlog::Dict();
  m.MarshalEventObject(e);
  (void)e.TakeClosedBuffer();
}

std::optional<mc::collectionInfo> Info(std::string_view side, std::span<const uint8_t> options) {
  quarro::CollectionSpecification spec;
  spec.Name = kNs.Coll;
  spec.Type = "collection";
  spec.Options.assign(options.begin(), options.end());
  auto info = mc::collectionInfo::New(side, kNs, std::move(spec));
  if (!info) {
    (void)info.error().Message();
    return std::nullopt;
  }
  return *std::move(info);
}

std::optional<bson::D> Decode(std::span<const uint8_t> bytes) {
  bson::D d;
  if (bson::Unmarshal(bytes, d)) return std::nullopt;
  return d;
}

void Accessors(const mc::collectionInfo& info) {
  (void)info.IsView();
  (void)info.Namespace();
  (void)info.CollectionUUID();
  (void)info.CollectionType();
  (void)info.IsCapped();
  (void)info.ExpireAfterSeconds();
  (void)info.CollationLocale();
  (void)info.TTLIndex();
  (void)info.IsIgnored(verifier::vsettings::Default());
}

void Listing(std::span<const uint8_t> entry) {
  if (bson::Raw(bson::SharedBytes(std::vector<uint8_t>(entry.begin(), entry.end()))).Validate()) {
    return;
  }
  quarro::CollectionSpecification spec = quarro::collectionSpecificationFromEntry(entry, "db");
  auto info = mc::collectionInfo::New("source", {"db", spec.Name}, std::move(spec));
  if (!info) {
    (void)info.error().Message();
    return;
  }
  Accessors(*info);
  info->indexes.emplace();
  if (auto d = Decode(entry)) (*info->indexes)["x"].Spec = *d;
  Accessors(*info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t n = std::min<size_t>(data[0] | (size_t{data[1]} << 8), size - 2);
  const std::span<const uint8_t> src(data + 2, n);
  const std::span<const uint8_t> dst(data + 2 + n, size - 2 - n);

  static const auto* checker = new mc::Checker(
      verifier::vsettings::Default(), shared::logger::Logger(), verifier::watcher::Client(),
      verifier::watcher::Client(), verifier::namespacefilter::Filter());
  Listing(src);
  auto src_info = Info("source", src);
  auto dst_info = Info("destination", dst);
  std::vector<mc::collMismatch> found;
  if (src_info && dst_info) {
    auto got = checker->compareCollSpecs(kNs, *src_info, *dst_info);
    if (got) {
      found = *std::move(got);
    } else {
      (void)got.error().Message();
    }
  }
  const std::optional<bson::D> src_doc = Decode(src);
  const std::optional<bson::D> dst_doc = Decode(dst);
  for (const ServerVersion& v : {ServerVersion(5, 0), ServerVersion(7, 0)}) {
    mc::sharedFields f;
    f.srcVersion = v;
    f.ns = kNs;
    for (mc::collMismatch m : found) {
      m.shared.srcVersion = v;
      Render(m);
    }
    Render(mc::collMismatch(f, mc::missingNsOnDst));
    Render(mc::collMismatch(f, mc::extraNsOnDst));
    Render(mc::indexMismatch(f, mc::missingIndexOnDst, "i"));
    Render(mc::indexMismatch(f, mc::extraIndexOnDst, "i"));
    if (src_doc && dst_doc) {
      Render(mc::indexMismatch(f, mc::differentIndexSpecOnDst, "i", src_doc, dst_doc));
      Render(mc::shardingMismatch(f, mc::onlySourceSharded, std::nullopt, src_doc, std::nullopt));
      Render(
          mc::shardingMismatch(f, mc::onlyDestinationSharded, std::nullopt, std::nullopt, dst_doc));
      Render(
          mc::shardingMismatch(f, mc::destinationNotSharded, src_doc, std::nullopt, std::nullopt));
      Render(mc::shardingMismatch(f, mc::missingShardingEntrySpecOnDst, std::nullopt, std::nullopt,
                                  dst_doc));
      Render(mc::shardingMismatch(f, mc::shardKeysMismatch, src_doc, std::nullopt, dst_doc));
      Render(mc::shardingMismatch(f, mc::shardKeysMismatch, std::nullopt, src_doc, dst_doc));
    }
  }
  return 0;
}
