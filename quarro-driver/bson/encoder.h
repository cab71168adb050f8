// Encoder: turns one program value into BSON through a ValueWriter and the codecs of a registry,
// with the encoding options of one EncodeContext. DefaultRegistry() is the registry every
// operation uses when it is given none.
//
// An Encoder serves one caller at a time. DefaultRegistry() may be called from any thread.
//
//   bson::SliceWriter sink;
//   auto vw = bson::NewDocumentWriter(sink);
//   bson::Encoder enc(vw.get());
//   enc.OmitEmpty();
//   base::Error err = enc.Encode(progress);   // sink.buf holds the document

#pragma once

#include <memory>
#include <type_traits>

#include "base/error.h"
#include "base/reflect/value.h"
#include "quarro-driver/bson/registry.h"
#include "quarro-driver/bson/value_writer.h"

namespace quarro::bson {

// The registry built by NewRegistry on first use and kept, unchanged, for the process.
const std::shared_ptr<const Registry>& DefaultRegistry();

class Encoder {
 public:
  // The default registry, every option off, and the writer `vw` (not owned; it must outlive its
  // use here; null until Reset gives one).
  explicit Encoder(ValueWriter* vw = nullptr);
  // The same, owning the writer.
  explicit Encoder(std::unique_ptr<ValueWriter> vw);
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Writes val: through its own MarshalBSON hook when its type has one (as a document, the
  // registry not asked), else through the registry's encoder for its type. An addressable handle
  // also reaches hooks declared non-const.
  [[nodiscard]] base::Error Encode(const reflect::Value& val);
  // A program value, as a read-only value.
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, reflect::Value>) [[nodiscard]] base::Error
      Encode(const T& val) {
    return Encode(reflect::Value::OfConst(val));
  }

  // Replaces the writer (not owned); the context stays.
  void Reset(ValueWriter* vw);
  // Replaces the registry. REQUIRES: r is not null.
  void SetRegistry(std::shared_ptr<const Registry> r);

  // Each turns one encoding option on for every later Encode; none can be turned off.
  void ErrorOnInlineDuplicates() { ec_.error_on_inline_duplicates = true; }
  void IntMinSize() { ec_.min_size = true; }
  void StringifyMapKeysWithFmt() { ec_.stringify_map_keys_with_fmt = true; }
  void NilMapAsEmpty() { ec_.nil_map_as_empty = true; }
  void NilSliceAsEmpty() { ec_.nil_slice_as_empty = true; }
  void NilByteSliceAsEmpty() { ec_.nil_byte_slice_as_empty = true; }
  void OmitZeroStruct() { ec_.omit_zero_struct = true; }
  void OmitEmpty() { ec_.omit_empty = true; }
  void UseJSONStructTags() { ec_.use_json_struct_tags = true; }

  const EncodeContext& context() const { return ec_; }

 private:
  std::shared_ptr<const Registry> registry_;  // keeps ec_.registry alive
  EncodeContext ec_;
  ValueWriter* vw_ = nullptr;
  std::unique_ptr<ValueWriter> owned_vw_;  // set when the encoder owns vw_
};

// A new encoder over vw (not owned) with the default registry and every option off.
std::unique_ptr<Encoder> NewEncoder(ValueWriter& vw);

}  // namespace quarro::bson
