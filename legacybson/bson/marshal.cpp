/*
 * Converts single values to and from BSON bytes, and to Extended JSON text, using pooled encoders,
 * decoders and writers. The marshal functions point a pooled writer at a local byte sink, lend it
 * to a pooled encoder for one Encode, give both back and return the sink's bytes. Unmarshalling
 * does the same with a reader over the input and a pooled decoder. Pooled encoders and decoders
 * hold raw pointers to the call's objects, so they are emptied before they go back.
 */
#include "legacybson/bson/marshal.h"

#include "base/pool.h"
#include "legacybson/bson/bsoncodec/default_decoders.h"
#include "legacybson/bson/bsoncodec/default_encoders.h"
#include "legacybson/bson/bsoncodec/registry.h"
#include "legacybson/bson/bsonrw/extjson_writer.h"
#include "legacybson/bson/bsonrw/value_reader.h"
#include "legacybson/bson/bsonrw/value_writer.h"
#include "legacybson/bson/encoder.h"
#include "legacybson/bson/primitive_codecs.h"

namespace legacybson::bson {
namespace {

// Starting capacity for Extended JSON text, in bytes; longer output just makes the vector grow.
constexpr size_t defaultDstCap = 256;

// Allocated once and never deleted, so calls made while static objects are being destroyed at exit
// still find a live pool. The other pools below are kept the same way.
base::Pool<Encoder>& encPool() {
  static auto* const p = new base::Pool<Encoder>(base::kPoolDefaultMaxIdle);
  return *p;
}
base::Pool<Decoder>& decPool() {
  static auto* const p = new base::Pool<Decoder>(base::kPoolDefaultMaxIdle);
  return *p;
}
bsonrw::BSONValueWriterPool& bvwPool() {
  static auto* const p = bsonrw::NewBSONValueWriterPool().release();
  return *p;
}
bsonrw::ExtJSONValueWriterPool& extjPool() {
  static auto* const p = bsonrw::NewExtJSONValueWriterPool().release();
  return *p;
}

// An encoder from the pool, set up for one call and given back, emptied, when the call ends.
class PooledEncoder {
 public:
  PooledEncoder(bsonrw::ValueWriter* vw, const bsoncodec::EncodeContext& ec) {
    enc_ = encPool().Get();
    // An empty result from the pool means there is none to reuse, so a new one is made; it joins
    // the pool when this object is destroyed.
    if (enc_ == nullptr) enc_ = std::make_unique<Encoder>();
    (void)enc_->Reset(vw);
    (void)enc_->SetContext(ec);
  }
  // Reset and SetContext do not clear the encoder's pending switches. Options for a call must
  // therefore travel in the context: a switch set through operator-> would carry over to the next
  // user.
  ~PooledEncoder() {
    (void)enc_->Reset(nullptr);
    (void)enc_->SetContext({});
    encPool().Put(std::move(enc_));
  }
  Encoder& operator*() { return *enc_; }
  Encoder* operator->() { return enc_.get(); }

 private:
  std::unique_ptr<Encoder> enc_;
};

}  // namespace

std::unique_ptr<bsoncodec::RegistryBuilder> NewRegistryBuilder() {
  auto rb = std::make_unique<bsoncodec::RegistryBuilder>();
  bsoncodec::DefaultValueEncoders::RegisterDefaultEncoders(rb.get());
  bsoncodec::DefaultValueDecoders::RegisterDefaultDecoders(rb.get());
  PrimitiveCodecs::RegisterPrimitiveCodecs(rb.get());
  return rb;
}

// Builds a new registry at each call; DefaultRegistry is the shared one.
std::shared_ptr<bsoncodec::Registry> NewRegistry() { return NewRegistryBuilder()->Build(); }

const std::shared_ptr<bsoncodec::Registry>& DefaultRegistry() {
  // The shared_ptr itself is on the heap and never freed, so the returned reference stays valid
  // and the registry is not released at exit.
  static const auto* const r = new std::shared_ptr<bsoncodec::Registry>(NewRegistry());
  return *r;
}

base::Result<std::pair<bsontype::Type, std::vector<uint8_t>>> MarshalValueWithRegistry(
    const bsoncodec::Registry* r, const base::reflect::Value& val) {
  if (r == nullptr) return base::Unexpected(ErrNilRegistry);
  bsoncodec::EncodeContext ec;
  ec.Registry = r;
  return MarshalValueAppendWithContext(&ec, {}, val);
}

base::Result<std::pair<bsontype::Type, std::vector<uint8_t>>> MarshalValueAppendWithContext(
    const bsoncodec::EncodeContext* ec, std::vector<uint8_t> dst, const base::reflect::Value& val) {
  if (ec == nullptr || ec->Registry == nullptr) return base::Unexpected(ErrNilRegistry);
  bsonrw::SliceWriter sw;
  sw.buf = std::move(dst);
  sw.buf.clear();  // the value's bytes alone: a destination is only ever given empty
  auto vw = bvwPool().GetAtModeElement(&sw);
  base::Error err;
  {
    // The inner block ends the encoder's use before the writer goes back to its pool; otherwise
    // the encoder would still point at a writer that another thread could take.
    PooledEncoder enc(vw.get(), *ec);
    err = enc->Encode(val);
  }
  // A writer holding a lone element does not flush by itself, so without this call the sink would
  // stay empty. After a failed Encode it is skipped and the error is kept.
  if (err == nullptr) err = vw->Flush();
  // Given back before the error is looked at, so success and failure both return the writer.
  bvwPool().Put(vw);
  if (err) return base::Unexpected(err);
  // One element with the empty key: the type byte, the key's terminator, the value.
  if (sw.buf.size() < 2) return base::Unexpected(base::New("bson: the encoder wrote no value"));
  // For example, an int32 of 1 arrives as 10 00 01 00 00 00: the type is 0x10 and, with two bytes
  // removed, the value is 01 00 00 00.
  const bsontype::Type t{sw.buf[0]};
  sw.buf.erase(sw.buf.begin(), sw.buf.begin() + 2);
  return std::pair<bsontype::Type, std::vector<uint8_t>>{t, std::move(sw.buf)};
}

base::Result<std::vector<uint8_t>> MarshalExtJSONWithRegistry(const bsoncodec::Registry* r,
                                                              const base::reflect::Value& val,
                                                              bool canonical, bool escapeHTML) {
  if (r == nullptr) return base::Unexpected(ErrNilRegistry);
  bsoncodec::EncodeContext ec;
  ec.Registry = r;
  std::vector<uint8_t> dst;
  dst.reserve(defaultDstCap);
  return MarshalExtJSONAppendWithContext(&ec, std::move(dst), val, canonical, escapeHTML);
}

base::Result<std::vector<uint8_t>> MarshalExtJSONAppendWithContext(
    const bsoncodec::EncodeContext* ec, std::vector<uint8_t> dst, const base::reflect::Value& val,
    bool canonical, bool escapeHTML) {
  if (ec == nullptr || ec->Registry == nullptr) return base::Unexpected(ErrNilRegistry);
  bsonrw::SliceWriter sw;
  sw.buf = std::move(dst);
  // Text already in dst is dropped but its capacity is kept, which is what the reserve in
  // MarshalExtJSONWithRegistry relies on.
  sw.buf.clear();
  auto vw = extjPool().Get(&sw, canonical, escapeHTML);
  base::Error err;
  {
    PooledEncoder enc(vw.get(), *ec);
    err = enc->Encode(val);
  }
  // No Flush here, unlike the BSON path: the code counts on the text having reached the sink by
  // the time Encode returns.
  extjPool().Put(vw);
  if (err) return base::Unexpected(err);
  return std::move(sw.buf);
}

base::Error UnmarshalValueWithRegistry(const bsoncodec::Registry* r, bsontype::Type t,
                                       std::span<const uint8_t> bytes,
                                       const base::reflect::Value& target) {
  if (r == nullptr) return ErrNilRegistry;
  auto vr = bsonrw::NewBSONValueReader(t, bytes);
  // No guard object is used for the decoder, so a return added before the Put below would destroy
  // it instead of pooling it.
  std::unique_ptr<Decoder> dec = decPool().Get();
  if (dec == nullptr) dec = std::make_unique<Decoder>();
  (void)dec->Reset(vr.get());
  bsoncodec::DecodeContext dc;
  dc.Registry = r;
  (void)dec->SetContext(dc);
  // The error is held, not returned at once, because the decoder must first let go of the reader,
  // which is destroyed when this function ends.
  base::Error err = dec->Decode(target);
  (void)dec->Reset(nullptr);
  (void)dec->SetContext({});
  decPool().Put(std::move(dec));
  return err;
}

}  // namespace legacybson::bson
