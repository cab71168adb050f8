// Feeds arbitrary bytes, as the operation description of a DDL event, through the rename, indexes,
// shardCollection, modify and collation getters, and through the command elements of every modify
// description that decodes (also one decoded directly, with unknown keys kept). None may crash or
// read out of bounds; the command elements of a description GetModifyOpDesc accepted must come out,
// since their failure ends the process.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "internal/tandry/cea/types/parsed_event.h"
#include "internal/tandry/eventutil/collation_desc.h"
#include "internal/tandry/eventutil/ddl_op_desc.h"
#include "internal/tandry/eventutil/modify_op_desc.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bson/raw.h"

namespace {

namespace bson = quarro::bson;
namespace eu = tandry::eventutil;

void Parts(const eu::ModifyOpDesc& desc) {
  (void)desc.HasCapped();
  (void)desc.HasViewModification();
  (void)desc.HasCollectionModification();
  const bson::D view = desc.GetViewCollModParts();
  if (!desc.HasViewModification() && !view.empty()) std::abort();
  const bson::D coll = desc.GetCollectionCollModParts();
  if (desc.HasCollectionModification() == coll.empty()) std::abort();
  (void)desc.toCmdParts();
  if (desc.Index) (void)desc.Index->String();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto buffer = std::make_shared<const std::vector<uint8_t>>(data, data + size);
  const bson::Raw raw(buffer, std::span<const uint8_t>(*buffer));

  tandry::cea::types::ParsedEvent event;
  event.OpType = "modify";
  event.Ns = tandry::collmetadata::Namespace{
      .DB = "db", .Coll = "c", .SourceUUID = nullptr, .DestinationUUID = nullptr};
  event.OpDesc = raw;

  if (auto [rename, err] = eu::GetRenameOpDesc(event); !err) (void)rename.To.Coll;
  if (auto [indexes, err] = eu::GetIndexesOpDesc(event); !err) {
    (void)eu::IndexesText(indexes.Indexes);
  } else {
    (void)err.Message();
  }
  if (auto [shard, err] = eu::GetShardCollectionOpDesc(event); !err) {
    (void)eu::DocText(shard.ShardKey);
    (void)eu::DocText(shard.Collation);
  }
  (void)eu::GetCollationBsonFromOpDesc(event);

  auto [desc, err] = eu::GetModifyOpDesc(event);
  if (err) {
    (void)err.Message();
  } else {
    Parts(desc);
  }

  // Decoded directly, unknown keys stay in the description and travel with its elements.
  eu::ModifyOpDesc direct;
  if (!raw.Validate() && !bson::Unmarshal(raw.bytes(), direct) && eu::TryCmdParts(direct)) {
    Parts(direct);
  }
  return 0;
}
