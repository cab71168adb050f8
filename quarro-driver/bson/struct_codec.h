// The record codec: writes a described record (TANDRY_RECORD) as a BSON document with one element
// per visible field, and reads a document back field by field. Keys and per-field options come
// from the field tags (struct_tags.h) and are worked out once per record type into a cached
// description; fields of inlined records and the entries of one inlined text-keyed map appear
// directly in the record's document.
//
// Thread safety: a codec is immutable after construction apart from its description cache, which
// is internally synchronised and read without a lock once a type is described; any number of
// encodings and decodings may run at once. A codec
// instance belongs to one registry: that registry empties the cache when it is destroyed
// (ReleaseCaches), since descriptions hold the registry's codecs, this one included.

#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/reflect/type.h"
#include "base/reflect/value.h"
#include "base/thread_annotations.h"
#include "quarro-driver/bson/default_registry.h"
#include "quarro-driver/bson/registry.h"
#include "quarro-driver/bson/type_table.h"

namespace quarro::bson {

// One field of a described record.
struct FieldDescription {
  std::string name;        // the key in the document
  std::string field_name;  // the member's name
  int idx = 0;             // position in its own record type
  bool omit_empty = false;
  bool min_size = false;
  bool truncate = false;
  // For a field reached through inlined records: the positions from the outer record down to the
  // field (its own idx last). Empty for a field of the record itself.
  std::vector<int> inline_path;
  // The registry's codecs for the field's declared type when the description was built; null
  // when that lookup failed.
  EncoderPtr encoder;
  DecoderPtr decoder;
};

struct StructDescription {
  std::unordered_map<std::string, size_t> fm;  // key -> position in fl
  std::vector<FieldDescription> fl;            // in field order, inlined fields in place
  int inline_map = -1;                         // the record's own inline map field, or -1

  // The field for `key`, or null.
  const FieldDescription* Find(const std::string& key) const;
};

// The codec's settings; the registries the library builds use the defaults.
struct StructCodecOptions {
  bool decode_zero_struct = false;          // reset the target before decoding, as zero_structs
  bool encode_omit_default_struct = false;  // as the encode context's omit_zero_struct
  bool allow_unexported_fields = false;     // describe hidden embedded fields like visible ones
  // A key shared at different inline depths goes to the shallowest field; off: any shared key
  // is an error.
  bool overwrite_duplicated_inlined_fields = true;
};

class StructCodec final : public ValueEncoder, public ValueDecoder {
 public:
  // `inline_map_encoder` writes inline maps; null on a decoding instance, where encoding a record
  // with an inline map then fails.
  explicit StructCodec(std::shared_ptr<const MapElementsEncoder> inline_map_encoder,
                       StructCodecOptions options = {});

  [[nodiscard]] base::Error EncodeValue(EncodeContext ec, ValueWriter& vw,
                                        const reflect::Value& v) const override;
  [[nodiscard]] base::Error DecodeValue(DecodeContext dc, ValueReader& vr,
                                        const reflect::Value& v) const override;
  void ReleaseCaches() const override EXCLUDES(mu_);

  // The description of record type t, built on first use for this combination of flags (the
  // flags change the description, so each combination has its own cache entry). The pointer
  // lives as long as the codec.
  [[nodiscard]] base::Result<const StructDescription*> DescribeStruct(
      const Registry* r, const reflect::Type* t, bool use_json_struct_tags,
      bool error_on_duplicates) const;

 private:
  [[nodiscard]] base::Result<const StructDescription*> Describe(
      const Registry* r, const reflect::Type* t, bool json, bool error_on_duplicates,
      std::vector<const reflect::Type*>& in_progress) const EXCLUDES(mu_);
  [[nodiscard]] base::Result<std::unique_ptr<StructDescription>> DescribeSlow(
      const Registry* r, const reflect::Type* t, bool json, bool error_on_duplicates,
      std::vector<const reflect::Type*>& in_progress) const EXCLUDES(mu_);
  [[nodiscard]] base::Error DecodeDocument(DecodeContext dc, ValueReader& vr,
                                           const reflect::Value& v) const;

  const std::shared_ptr<const MapElementsEncoder> inline_map_encoder_;
  const StructCodecOptions options_;

  // The description cache: one table per combination of the two flags (CacheIndex), mapping a
  // record type to its description. Readers take no lock (see TypeTable); writers, which store
  // a freshly built description unless one is there already, hold mu_. Descriptions are kept in
  // `descriptions_` until ReleaseCaches (only when the registry holding the codec goes away), so
  // handed-out pointers stay valid while the codec is in use.
  static size_t CacheIndex(bool json, bool error_on_duplicates) {
    return (json ? 2 : 0) + (error_on_duplicates ? 1 : 0);
  }
  mutable base::Mutex mu_;
  mutable std::array<TypeTable, 4> described_;  // read lock-free, written under mu_
  mutable std::vector<std::unique_ptr<const StructDescription>> descriptions_ GUARDED_BY(mu_);
};

// The omit-empty test: null pointers, empty dynamic values and the invalid handle are empty; a
// type implementing IsZero decides for itself; arrays, maps, texts and lists by length; records
// only with `omit_zero_struct`, when every visible or embedded field is empty; anything else when
// it equals its zero value.
bool IsEmpty(const reflect::Value& v, bool omit_zero_struct);

// The field along `path`, first pointing null record pointers on the path at new zero records.
// REQUIRES: v is settable.
[[nodiscard]] base::Result<reflect::Value> GetInlineField(const reflect::Value& v,
                                                          const std::vector<int>& path);

}  // namespace quarro::bson
