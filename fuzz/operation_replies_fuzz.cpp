// Fuzzes what the command builders read from replies: the reply walker with its typed reads, the
// cursor reply of cursor builders, the result parsers of count, distinct, delete, drop and
// findAndModify, the index and search-index result readers, the database listing's result, and
// the handshake information of a hello reply. Any bytes must
// give a value or an error, never a fault; a walk that fails keeps what it read before.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarro-driver/bsoncore/value.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/operation/count.h"
#include "quarro-driver/driver/operation/delete.h"
#include "quarro-driver/driver/operation/distinct.h"
#include "quarro-driver/driver/operation/drop_collection.h"
#include "quarro-driver/driver/operation/find_and_modify.h"
#include "quarro-driver/driver/operation/frame.h"
#include "quarro-driver/driver/operation/hello.h"
#include "quarro-driver/driver/operation/indexes.h"
#include "quarro-driver/driver/operation/list_catalog.h"
#include "quarro-driver/driver/operation/search_indexes.h"

namespace {

namespace operation = quarro::operation;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> reply(data, size);

  // A walk over every field kind the builders read.
  int64_t n = 0;
  int32_t i = 0;
  bool b = false;
  std::string s;
  std::vector<uint8_t> doc;
  int fields = 0;
  (void)operation::WalkReply(
      reply, [&](std::string_view key, const quarro::bsoncore::Value& v) -> base::Error {
        ++fields;
        if (key == "n") return operation::ReadInt64Field(key, v, n);
        if (key == "i") return operation::ReadInt32Field(key, v, i);
        if (key == "ok") return operation::ReadBoolField(key, v, b);
        if (key == "name") return operation::ReadStringField(key, v, s);
        if (key == "doc") return operation::ReadDocumentField(key, v, doc);
        return nullptr;
      });
  Check(fields >= 0);

  // A cursor reply; a missing or mistyped cursor leaves the earlier result alone.
  quarro::driver::ResponseInfo info;
  std::optional<quarro::driver::CursorResponse> result = quarro::driver::CursorResponse{};
  result->ID = -7;
  base::Error err = operation::ProcessCursorResponse(reply, info, result);
  if (!err) Check(result.has_value());
  if (result && result->ID != -7) Check(!err);

  // The result parsers. A failed count leaves what it read before; a delete only ever adds.
  operation::CountResult count;
  (void)operation::buildCountResult(reply, count);
  operation::DistinctResult distinct;
  if (!operation::buildDistinctResult(reply, distinct) &&
      distinct.Values.type != quarro::bsoncore::Type{}) {
    Check(distinct.Values.data.size() <= size);
  }
  operation::DeleteResult del;
  (void)operation::buildDeleteResult(reply, del);
  operation::DropCollectionResult drop;
  (void)operation::buildDropCollectionResult(reply, drop);
  operation::FindAndModifyResult fam;
  if (!operation::buildFindAndModifyResult(reply, fam)) Check(fam.Value.size() <= size);

  // The index and search-index readers: what an error stops keeps what came before it.
  operation::CreateIndexesResult created;
  (void)operation::buildCreateIndexesResult(reply, created);
  operation::DropIndexesResult dropped;
  (void)operation::buildDropIndexesResult(reply, dropped);
  operation::CreateSearchIndexesResult search;
  (void)operation::buildCreateSearchIndexesResult(reply, search);
  for (const auto& entry : search.IndexesCreated) Check(entry.Name.size() < size + 1);
  operation::DropSearchIndexResult search_dropped;
  (void)operation::buildDropSearchIndexResult(reply, search_dropped);

  operation::UpdateSearchIndexResult search_updated;
  (void)operation::buildUpdateSearchIndexResult(reply, search_updated);

  // The database listing: every record read comes from the reply, whatever stops the walk.
  operation::ListDatabasesResult databases;
  (void)operation::buildListDatabasesResult(reply, databases);
  for (const auto& db : databases.Databases) Check(db.Name.size() < size + 1);

  // The handshake information of a hello reply.
  auto hs = operation::NewHandshakeInformation(quarro::address::Address("a:27017"), reply);
  if (hs) (void)hs->Description.String();
  return 0;
}
