#include "quarro-driver/bson/extjson.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/pool.h"
#include "quarro-driver/bson/byte_source.h"
#include "quarro-driver/bson/codec_pools.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/encoder.h"
#include "quarro-driver/bson/extjson_reader.h"
#include "quarro-driver/bson/extjson_writer.h"
#include "quarro-driver/bson/marshal.h"

namespace quarro::bson {
namespace {

using base::Lease;
using base::Pool;

// The room a new text starts with; most log documents fit.
constexpr size_t kDefaultDstCap = 256;

Pool<ExtJSONValueWriter>& ExtJPool() {
  static Pool<ExtJSONValueWriter> pool(base::kPoolDefaultMaxIdle);
  return pool;
}

// A pooled Extended JSON writer, reset to the top level over a fresh buffer of kDefaultDstCap
// bytes with no sink, so the finished text stays in the writer's buffer. It goes back without
// its buffer, so a huge text is never kept for later calls.
class WriterLease {
 public:
  WriterLease(bool canonical, bool escape_html) : vw_(ExtJPool().Get()) {
    if (vw_ == nullptr) vw_ = std::make_unique<ExtJSONValueWriter>();
    std::vector<uint8_t> buf;
    buf.reserve(kDefaultDstCap);
    vw_->Reset(std::move(buf), nullptr, canonical, escape_html);
  }
  WriterLease(const WriterLease&) = delete;
  WriterLease& operator=(const WriterLease&) = delete;
  ~WriterLease() {
    vw_->Reset(std::vector<uint8_t>(), nullptr, /*canonical=*/true, /*escape_html=*/false);
    ExtJPool().Put(std::move(vw_));
  }
  ExtJSONValueWriter& operator*() const { return *vw_; }
  ExtJSONValueWriter* operator->() const { return vw_.get(); }

 private:
  std::unique_ptr<ExtJSONValueWriter> vw_;
};

}  // namespace

base::Result<std::string> MarshalExtJSON(const reflect::Value& val, bool canonical,
                                         bool escape_html) {
  // Declared so that they go back in this order: encoder, then writer.
  WriterLease vw(canonical, escape_html);
  Lease<Encoder> enc(internal_pool::EncoderPool());
  enc->Reset(&*vw);
  if (base::Error err = enc->Encode(val)) return base::Unexpected(err);
  const std::string_view text = vw->Text();
  return std::string(text);
}

base::Error UnmarshalExtJSON(std::string_view data, bool canonical_only,
                             const reflect::Value& val) {
  MemoryByteStream in(data);
  base::Result<std::unique_ptr<ExtJSONValueReader>> vr = NewExtJSONValueReader(in, canonical_only);
  if (!vr) return vr.error();
  DecodeContext dc;
  dc.registry = DefaultRegistry().get();
  return UnmarshalFromReader(**vr, val, dc);
}

// ---- Text forms ----

std::string D::String() const {
  return MarshalExtJSON(*this, /*canonical=*/true, /*escape_html=*/false).value_or(std::string());
}

std::string M::String() const {
  return MarshalExtJSON(*this, /*canonical=*/true, /*escape_html=*/false).value_or(std::string());
}

namespace {

// The default text of a dynamic value, as a general value formatter prints it: documents as their
// Extended JSON, texts as they are, numbers in decimal, lists in brackets.
std::string DefaultText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kEmpty:
      return "<nil>";
    case Value::Kind::kD:
      return v.As<D>()->String();
    case Value::Kind::kM:
      return v.As<M>()->String();
    case Value::Kind::kString:
      return *v.As<std::string>();
    case Value::Kind::kBoolean:
      return *v.As<bool>() ? "true" : "false";
    case Value::Kind::kInt32:
      return std::to_string(*v.As<int32_t>());
    case Value::Kind::kInt64:
      return std::to_string(*v.As<int64_t>());
    case Value::Kind::kDouble:
      return base::Sprintf("%v", *v.As<double>());
    case Value::Kind::kObjectID:
      return v.As<ObjectID>()->String();
    case Value::Kind::kDecimal128:
      return v.As<Decimal128>()->String();
    case Value::Kind::kRegex:
      return v.As<Regex>()->String();
    case Value::Kind::kDBPointer:
      return v.As<DBPointer>()->String();
    case Value::Kind::kJavaScript:
      return v.As<JavaScript>()->code;
    case Value::Kind::kSymbol:
      return v.As<Symbol>()->symbol;
    case Value::Kind::kCodeWithScope:
      return v.As<CodeWithScope>()->String();
    case Value::Kind::kA: {
      std::string out = "[";
      for (const Value& e : *v.As<A>()) {
        if (out.size() > 1) out.push_back(' ');
        out += DefaultText(e);
      }
      out.push_back(']');
      return out;
    }
    case Value::Kind::kDateTime:
      return std::to_string(v.As<DateTime>()->Millis());
    case Value::Kind::kTimestamp:
      return "{" + std::to_string(v.As<Timestamp>()->T) + " " +
             std::to_string(v.As<Timestamp>()->I) + "}";
    case Value::Kind::kBinary: {
      const Binary& b = *v.As<Binary>();
      return base::Sprintf("{%v %v}", b.Subtype, b.Data);
    }
    case Value::Kind::kUndefined:
    case Value::Kind::kNull:
    case Value::Kind::kMinKey:
    case Value::Kind::kMaxKey:
      return "{}";
    case Value::Kind::kAny: {
      // A program value has no general text here: its canonical Extended JSON value instead.
      const std::string text = D{{"v", v}}.String();
      constexpr size_t kKey = 5;  // {"v":
      return text.size() > kKey + 1 ? text.substr(kKey, text.size() - kKey - 1) : "";
    }
  }
  return std::string();  // every kind is handled above
}

}  // namespace

std::string CodeWithScope::String() const {
  return "{\"code\": \"" + Code.code + "\", \"scope\": " + DefaultText(Scope) + "}";
}

size_t IdleExtJSONWritersForTest() { return ExtJPool().IdleForTest(); }

}  // namespace quarro::bson
