/*
 * Turns a Namespace into its two text forms, and compares and hashes it. The helpers look through
 * the UUID references at the value behind them, with null as a case of its own. Equality and hash
 * have to follow the same fields: if the hash took in something that equality ignores, equal keys
 * could not be found again in a hash table.
 */
#include "internal/tandry/collmetadata/namespace.h"

#include <functional>
#include <string_view>

namespace tandry::collmetadata {
namespace {

// The default printed form of a reference to a binary value: "&{4 [1 2 3]}", or "<nil>".
std::string BinaryText(const std::shared_ptr<const quarro::bson::Binary>& b) {
  if (b == nullptr) return "<nil>";
  std::string out = "&{" + std::to_string(b->Subtype) + " [";
  for (size_t i = 0; i < b->Data.size(); ++i) {
    // Bytes 1 and 2 become "[1 2]", and an empty value becomes "[]".
    if (i > 0) out += ' ';
    out += std::to_string(b->Data[i]);
  }
  return out + "]}";
}

bool SameBinary(const std::shared_ptr<const quarro::bson::Binary>& a,
                const std::shared_ptr<const quarro::bson::Binary>& b) {
  // With at least one side null, the pointers are equal only if both are null, and nothing is
  // dereferenced.
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

size_t HashBinary(const std::shared_ptr<const quarro::bson::Binary>& b) {
  if (b == nullptr) return 0x9e3779b97f4a7c15u;
  std::string_view bytes(reinterpret_cast<const char*>(b->Data.data()), b->Data.size());
  return std::hash<std::string_view>()(bytes) ^ b->Subtype;
}

}  // namespace

std::string Namespace::String() const {
  return "{ db: " + DB + ", coll: " + Coll + ", sourceUUID: " + BinaryText(SourceUUID) +
         ", destUUID: " + BinaryText(DestinationUUID) + " }";
}

std::string Namespace::PlainString() const {
  return "{" + DB + " " + Coll + " " + BinaryText(SourceUUID) + " " + BinaryText(DestinationUUID) +
         "}";
}

bool operator==(const Namespace& a, const Namespace& b) {
  return a.DB == b.DB && a.Coll == b.Coll && SameBinary(a.SourceUUID, b.SourceUUID) &&
         SameBinary(a.DestinationUUID, b.DestinationUUID);
}

size_t HashNamespace(const Namespace& ns) {
  size_t h = std::hash<std::string>()(ns.DB);
  // Mixed so that ("ab", "c") and ("a", "bc") land apart.
  h = h * 0x100000001b3u ^ std::hash<std::string>()(ns.Coll);
  // The multiplication keeps the sides apart: with a bare xor, a UUID on the source side alone and
  // the same one on the destination side alone would hash alike.
  h = h * 0x100000001b3u ^ HashBinary(ns.SourceUUID);
  return h * 0x100000001b3u ^ HashBinary(ns.DestinationUUID);
}

}  // namespace tandry::collmetadata
