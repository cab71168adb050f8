// StructCodec: described records (TANDRY_RECORD) as BSON documents. Each record type is described
// once per codec from its members and their tags (struct_tags.h): which members take part, under
// which key, with which flags, in which order, with which encoder and decoder. Members of inline
// records appear at the level of the enclosing document (a key shared at different depths goes to
// the shallowest member), the entries of one inline text-keyed map come last; incoming keys match
// exactly, then in lower case; decode failures carry their key path (DecodeError).
//
// Thread safety: the switches are set by NewStructCodec and only read afterwards; the description
// cache is internally synchronised and read without a lock once a type is described. Any number
// of encodings and decodings may run at once. The cache is kept until the last registry holding
// the codec lets go of it (descriptions hold that registry's codecs, this one included).

#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/reflect/type_table.h"
#include "base/thread_annotations.h"
#include "legacybson/bson/bsoncodec/codec.h"
#include "legacybson/bson/bsoncodec/struct_tags.h"
#include "legacybson/bson/bsonoptions/options.h"

namespace legacybson::bsoncodec {

// An encoder that decides for itself whether a value it encodes is empty; asked before the
// generic emptiness test when a member is marked omitempty.
class CodecZeroer {
 public:
  virtual ~CodecZeroer() = default;
  virtual bool IsTypeZero(const reflect::Value& v) const = 0;
};

struct fieldDescription {
  std::string name;       // the BSON key
  std::string fieldName;  // the member's name
  int idx = 0;            // position in its own record
  bool omitEmpty = false;
  bool minSize = false;
  bool truncate = false;
  // Positions from the described record down to a member promoted from inline records (its own
  // idx last); empty for a direct member.
  std::vector<int> inline_;
  // The registry's codecs for the member's type when the description was made; null when that
  // lookup failed.
  EncoderPtr encoder;
  DecoderPtr decoder;
};

struct structDescription {
  std::unordered_map<std::string, size_t> fm;  // key -> position in fl
  std::vector<fieldDescription> fl;            // encoding order
  int inlineMap = -1;                          // the inline map member, or -1
  bool inline_ = false;                        // the record has an inline member

  const fieldDescription* find(const std::string& key) const;
};

class StructCodec final : public ValueEncoder, public ValueDecoder {
 public:
  // Use NewStructCodec. `parser` must outlive the codec.
  explicit StructCodec(const StructTagParser* parser) : parser_(parser) {}

  bool DecodeZeroStruct = false;         // reset the whole record before decoding
  bool DecodeDeepZeroInline = false;     // reset a record with inline members (deepZero)
  bool EncodeOmitDefaultStruct = false;  // record members empty when all their members are
  bool AllowUnexportedFields = false;    // also describe embedded members that are not exported
  bool OverwriteDuplicatedInlinedFields = true;  // a shared key goes to the shallowest member

  base::Error EncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                          const reflect::Value& val) const override;
  base::Error DecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                          const reflect::Value& val) const override;

  // The description of record type t, made on first use and kept: the flags of the first
  // successful call decide what every later call gets. Failures are not kept. The pointer lives
  // as long as the codec's cache.
  [[nodiscard]] base::Result<const structDescription*> describeStruct(const Registry* r,
                                                                      const reflect::Type* t,
                                                                      bool useJSONStructTags,
                                                                      bool errorOnDuplicates) const;

 private:
  void ReleaseCaches() const override EXCLUDES(mu_);
  [[nodiscard]] base::Result<const structDescription*> describe(
      const Registry* r, const reflect::Type* t, bool json, bool errorOnDuplicates,
      std::vector<const reflect::Type*>& in_progress) const EXCLUDES(mu_);
  [[nodiscard]] base::Result<std::unique_ptr<structDescription>> describeStructSlow(
      const Registry* r, const reflect::Type* t, bool json, bool errorOnDuplicates,
      std::vector<const reflect::Type*>& in_progress) const EXCLUDES(mu_);
  [[nodiscard]] base::Error decodeDocument(DecodeContext dc, bsonrw::ValueReader& vr,
                                           const reflect::Value& val) const;

  const StructTagParser* const parser_;
  // Readers find descriptions without a lock; writers, which store a new description unless one
  // is there already, hold mu_. Descriptions stay in descriptions_ until ReleaseCaches.
  mutable base::Mutex mu_;
  mutable reflect::TypeTable cache_;  // read lock-free, written under mu_
  mutable std::vector<std::unique_ptr<const structDescription>> descriptions_ GUARDED_BY(mu_);
};

// A codec with `parser` and the options merged in order (null records skipped, the last record
// setting a field deciding; OverwriteDuplicatedInlinedFields starts true). Fails with "a
// StructTagParser must be provided to NewStructCodec" without a parser.
[[nodiscard]] base::Result<std::shared_ptr<StructCodec>> NewStructCodec(
    const StructTagParser* parser,
    std::initializer_list<const bsonoptions::StructCodecOptions*> opts = {});

// NewStructCodec with DefaultStructTagParser and no options; a failure goes through the fatal
// path ("error creating default StructCodec: " and the cause).
std::shared_ptr<StructCodec> newDefaultStructCodec();
// The same with another parser, so the fatal path can be observed.
std::shared_ptr<StructCodec> newStructCodecOrFatalForTest(const StructTagParser* parser);

// The omitempty test: a type providing IsZero decides for itself (a non-null value); arrays,
// maps, lists and texts by length; a record only with omitZeroStruct, when every exported or
// embedded member is empty; anything else when it is invalid or its type's zero value.
bool isEmpty(const reflect::Value& v, bool omitZeroStruct);

// The member along `path`, following record pointers between steps; an error when a null
// pointer lies on the path.
[[nodiscard]] base::Result<reflect::Value> fieldByIndexErr(const reflect::Value& v,
                                                           const std::vector<int>& path);
// As fieldByIndexErr, first pointing null record pointers on the path at new zero records (from
// the top down). A pointer that cannot be set (reached through a hidden member) is an error.
[[nodiscard]] base::Result<reflect::Value> getInlineField(const reflect::Value& v,
                                                          const std::vector<int>& path);
// A new zero record of t whose exported record members are deep-zeroed too (which for value
// members is their zero value); the invalid handle for a type that is not a record.
reflect::Value deepZero(const reflect::Type* t);

}  // namespace legacybson::bsoncodec
