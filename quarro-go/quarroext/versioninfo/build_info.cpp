/*
 * Reads a server's version in two steps: GetFromClient runs buildInfo and passes the raw reply to
 * DecodeBuildInfo, then makes a separate request for the storage kind and adds it to the result.
 * Decoding alone leaves the storage kind at its default.
 */
#include "quarro-go/quarroext/versioninfo/build_info.h"

#include "base/format.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-go/quarroext/reply_fields.h"
#include "quarro-go/quarroext/serverstorage/cluster_storage_type.h"

namespace quarrogo::quarroext::versioninfo {

namespace bc = quarro::bsoncore;
namespace rf = replyfields;

base::Result<VersionInfo> DecodeBuildInfo(std::span<const uint8_t> reply) {
  bc::Document doc(reply);
  // Checked before the field readers walk the raw bytes.
  if (base::Error err = doc.Validate()) return base::Unexpected(err);
  VersionInfo info;
  if (base::Error err = rf::String(doc, "version", "version", &info.Version)) {
    return base::Unexpected(err);
  }
  std::vector<bc::Value> values;
  if (base::Error err = rf::Values(doc, "versionArray", "versionArray", &values)) {
    return base::Unexpected(err);
  }
  for (size_t i = 0; i < values.size(); ++i) {
    int64_t n = 0;
    // One unreadable entry fails the whole reply, under a name such as "versionArray.1"; skipping
    // it would shift the later numbers left.
    if (base::Error err = rf::ToInt64(values[i], base::Sprintf("versionArray.%d", i), &n)) {
      return base::Unexpected(err);
    }
    info.VersionArray.push_back(n);
  }
  // The text yields four or more entries, so the padding below matters only for a short array from
  // the server: 9, 1 becomes 9, 1, 0, 0.
  if (info.VersionArray.empty()) {
    info.VersionArray = VersionArrayFromText(info.Version);
  }
  while (info.VersionArray.size() < 4) info.VersionArray.push_back(0);
  return info;
}

std::pair<VersionInfo, base::Error> GetFromClient(const base::Context& ctx,
                                                  quarro::Client& client) {
  quarro::bson::D cmd{{"buildInfo", int32_t{1}}};
  auto [raw, err] =
      client.Database("admin").RunCommand(ctx, base::reflect::Value::OfConst(cmd)).Raw();
  if (err) return {{}, base::Wrap(err, "run buildInfo command")};
  base::Result<VersionInfo> info = DecodeBuildInfo(raw);
  if (!info) return {{}, base::Wrap(info.error(), "decode buildInfo result")};
  base::Result<serverstorage::StorageType> storage = serverstorage::ClusterStorageType(ctx, client);
  // The decoded version is returned beside the error, so a filled result does not mean success.
  if (!storage) return {std::move(*info), base::Wrap(storage.error(), "read storage engine type")};
  info->StorageType = *storage;
  return {std::move(*info), nullptr};
}

}  // namespace quarrogo::quarroext::versioninfo
