#include "quarro-driver/bson/marshal.h"

#include <cstring>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/pool.h"
#include "quarro-driver/bson/byte_source.h"
#include "quarro-driver/bson/codec_pools.h"
#include "quarro-driver/bson/record_plan.h"
#include "quarro-driver/bson/value_writer.h"

namespace quarro::bson {

namespace internal_pool {

base::Pool<Encoder>& EncoderPool() {
  static base::Pool<Encoder> pool(base::kPoolDefaultMaxIdle);
  return pool;
}

base::Pool<Decoder>& DecoderPool() {
  static base::Pool<Decoder> pool(base::kPoolDefaultMaxIdle);
  return pool;
}

}  // namespace internal_pool

namespace {

using base::Lease;
using base::Pool;
using internal_pool::DecoderPool;
using internal_pool::EncoderPool;

// A buffer goes back to its pool only below this capacity and when more than half used, so that
// one huge or mostly empty buffer is not kept for every later call.
constexpr size_t kMaxPooledBufferCapacity = 16 * 1024 * 1024;

Pool<SliceWriter>& BufPool() {
  static Pool<SliceWriter> pool(base::kPoolDefaultMaxIdle);
  return pool;
}

// A pooled byte buffer, emptied when taken; kept or dropped by the rule above when given back.
class BufferLease {
 public:
  BufferLease() : buf_(BufPool().Get()) {
    if (buf_ == nullptr) buf_ = std::make_unique<SliceWriter>();
    buf_->buf.clear();
  }
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
  ~BufferLease() {
    size_t cap = buf_->buf.capacity();
    if (cap < kMaxPooledBufferCapacity && buf_->buf.size() > cap / 2) {
      BufPool().Put(std::move(buf_));
    }
  }
  SliceWriter& operator*() const { return *buf_; }
  SliceWriter* operator->() const { return buf_.get(); }

 private:
  std::unique_ptr<SliceWriter> buf_;
};

DecodeContext DefaultContext() {
  DecodeContext dc;
  dc.registry = DefaultRegistry().get();
  return dc;
}

}  // namespace

base::Result<std::vector<uint8_t>> Marshal(const reflect::Value& val) {
  // A plain record is written straight from its plan (record_plan.h).
  if (val.kind() == reflect::Kind::kStruct) {
    if (const internal_plan::RecordPlan* plan = internal_plan::PlanFor(val.type())) {
      if (auto doc = internal_plan::EncodeRecord(*plan, val.ptr())) return *std::move(doc);
    }
  }
  // Declared so that they go back in this order: encoder, writer, buffer.
  BufferLease buf;
  PooledValueWriter vw = GetDocumentWriter(&*buf);
  Lease<Encoder> enc(EncoderPool());
  enc->Reset(vw.get());
  if (base::Error err = enc->Encode(val)) return base::Unexpected(err);
  // The writer handed the finished document to the buffer; the caller gets its own copy so the
  // buffer can serve the next call at once.
  return std::vector<uint8_t>(buf->buf.begin(), buf->buf.end());
}

base::Result<std::pair<Type, std::vector<uint8_t>>> MarshalValue(const reflect::Value& val) {
  // The value is written lone: no key and no document around it.
  BinaryValueWriter vw;
  base::Result<ValueWriter*> value = vw.WriteLoneValue();
  if (!value) return base::Unexpected(value.error());
  {
    Lease<Encoder> enc(EncoderPool());
    enc->Reset(*value);
    if (base::Error err = enc->Encode(val)) return base::Unexpected(err);
  }
  const auto lone = vw.LoneValue();
  if (!lone) return base::Unexpected(base::New("bson: the encoder wrote no value"));
  return std::pair<Type, std::vector<uint8_t>>(
      lone->first, std::vector<uint8_t>(lone->second.begin(), lone->second.end()));
}

base::Error Unmarshal(std::span<const uint8_t> data, const reflect::Value& val) {
  if (data.size() < 4) return ErrEOF;
  int32_t length = static_cast<int32_t>(base::LoadLE32(data.data()));
  if (length < 0 || static_cast<size_t>(length) != data.size()) {
    return base::New("invalid document length");
  }
  // A plain record is read straight from the bytes when they suit its plan (record_plan.h); the
  // general road reads them again otherwise, and decides.
  if (val.CanSet() && val.kind() == reflect::Kind::kStruct) {
    if (const internal_plan::RecordPlan* plan = internal_plan::PlanFor(val.type())) {
      if (internal_plan::DecodeRecord(*plan, data, val.ptr())) return nullptr;
    }
  }
  PooledValueReader vr = NewBufferedDocumentReader(data);
  return UnmarshalFromReader(*vr, val, DefaultContext());
}

base::Error UnmarshalValue(Type t, std::span<const uint8_t> data, const reflect::Value& val) {
  PooledValueReader vr = NewBufferedValueReader(t, data);
  return UnmarshalFromReader(*vr, val, DefaultContext());
}

base::Error UnmarshalFromReader(ValueReader& vr, const reflect::Value& val,
                                const DecodeContext& dc) {
  Lease<Decoder> dec(DecoderPool());
  dec->SetContext(dc, nullptr);
  dec->Reset(&vr);
  return dec->Decode(val);
}

namespace {

base::Error DecodeRawValue(const RawValue& rv, const DecodeContext& dc,
                           const reflect::Value& target) {
  PooledValueReader vr = NewBufferedValueReader(rv.Type(), rv.Value());
  if (!target.CanSet()) {
    return base::New("argument to Unmarshal* must be a pointer to a type, but got " +
                     (target.IsValid() ? target.type()->name : std::string("<nil>")));
  }
  base::Result<const ValueDecoder*> dec = dc.FindDecoder(target.type());
  if (!dec) return dec.error();
  return (*dec)->DecodeValue(dc, *vr, target);
}

}  // namespace

base::Error UnmarshalRawValue(const RawValue& rv, const reflect::Value& target) {
  return UnmarshalRawValueWithRegistry(rv, DefaultRegistry().get(), target);
}

base::Error UnmarshalRawValueWithRegistry(const RawValue& rv, const Registry* r,
                                          const reflect::Value& target) {
  if (r == nullptr) return ErrNilRegistry;
  DecodeContext dc;
  dc.registry = r;
  return DecodeRawValue(rv, dc, target);
}

base::Error UnmarshalRawValueWithContext(const RawValue& rv, const DecodeContext* dc,
                                         const reflect::Value& target) {
  if (dc == nullptr) return ErrNilContext;
  if (dc->registry == nullptr) return ErrNilRegistry;
  return DecodeRawValue(rv, *dc, target);
}

size_t IdleMarshalBuffersForTest() { return BufPool().IdleForTest(); }

}  // namespace quarro::bson
