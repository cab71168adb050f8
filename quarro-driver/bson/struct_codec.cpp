#include "quarro-driver/bson/struct_codec.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/reflect/describe.h"
#include "quarro-driver/bson/codec_support.h"
#include "quarro-driver/bson/decode_error.h"
#include "quarro-driver/bson/struct_tags.h"

namespace quarro::bson {
namespace {

using reflect::Kind;

// The positions that order a field among the others: its inline path, or its own position.
std::span<const int> Positions(const FieldDescription& f) {
  if (!f.inline_path.empty()) return f.inline_path;
  return std::span<const int>(&f.idx, 1);
}

// Declaration order, the fields of an inlined record standing in the place of the inlining field.
bool ByIndex(const FieldDescription& a, const FieldDescription& b) {
  std::span<const int> pa = Positions(a), pb = Positions(b);
  return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end());
}

size_t InlineDepth(const FieldDescription& f) { return f.inline_path.size(); }

}  // namespace

const FieldDescription* StructDescription::Find(const std::string& key) const {
  auto it = fm.find(key);
  return it == fm.end() ? nullptr : &fl[it->second];
}

StructCodec::StructCodec(std::shared_ptr<const MapElementsEncoder> inline_map_encoder,
                         StructCodecOptions options)
    : inline_map_encoder_(std::move(inline_map_encoder)), options_(options) {}

void StructCodec::ReleaseCaches() const {
  base::MutexLock lock(mu_);
  // Runs when no encode or decode can use the codec any more; the tables forget every type
  // first, then the descriptions (which hold the registry's codecs) are destroyed.
  for (TypeTable& table : described_) table.Clear();
  descriptions_.clear();
}

base::Result<const StructDescription*> StructCodec::DescribeStruct(const Registry* r,
                                                                   const reflect::Type* t,
                                                                   bool use_json_struct_tags,
                                                                   bool error_on_duplicates) const {
  std::vector<const reflect::Type*> in_progress;
  return Describe(r, t, use_json_struct_tags, error_on_duplicates, in_progress);
}

base::Result<const StructDescription*> StructCodec::Describe(
    const Registry* r, const reflect::Type* t, bool json, bool error_on_duplicates,
    std::vector<const reflect::Type*>& in_progress) const {
  TypeTable& table = described_[CacheIndex(json, error_on_duplicates)];
  if (const void* found = table.Find(t)) return static_cast<const StructDescription*>(found);
  // Built without the lock, since describing a record describes its inlined records through this
  // same cache. Failures are not cached.
  auto built = DescribeSlow(r, t, json, error_on_duplicates, in_progress);
  if (!built) return std::unexpected(built.error());
  base::MutexLock lock(mu_);
  if (const void* found = table.Find(t)) {
    return static_cast<const StructDescription*>(found);  // the first description stored wins
  }
  descriptions_.push_back(*std::move(built));
  const StructDescription* desc = descriptions_.back().get();
  table.Set(t, desc);
  return desc;
}

base::Result<std::unique_ptr<StructDescription>> StructCodec::DescribeSlow(
    const Registry* r, const reflect::Type* t, bool json, bool error_on_duplicates,
    std::vector<const reflect::Type*>& in_progress) const {
  // A record that inlines itself, directly or through other records, would describe forever.
  if (std::find(in_progress.begin(), in_progress.end(), t) != in_progress.end()) {
    return base::Unexpected(base::Errorf("(struct %s) inlined records form a cycle", t->name));
  }
  in_progress.push_back(t);
  struct PopOnExit {
    std::vector<const reflect::Type*>& v;
    ~PopOnExit() { v.pop_back(); }
  } pop{in_progress};

  auto desc = std::make_unique<StructDescription>();
  std::vector<FieldDescription> fields;
  for (size_t i = 0; i < t->NumField(); ++i) {
    const reflect::Field& sf = t->FieldAt(i);
    if (!sf.exported && !(options_.allow_unexported_fields && sf.embedded)) continue;
    StructTags tags = json ? ParseJSONStructTags(sf) : ParseStructTags(sf);
    if (tags.Skip) continue;
    const reflect::Type* ft = sf.type();

    if (!tags.Inline) {
      FieldDescription f;
      f.name = std::move(tags.Name);
      f.field_name = sf.name;
      f.idx = static_cast<int>(i);
      f.omit_empty = tags.OmitEmpty;
      f.min_size = tags.MinSize;
      f.truncate = tags.Truncate;
      if (auto enc = r->LookupEncoder(ft)) f.encoder = *std::move(enc);
      if (auto dec = r->LookupDecoder(ft)) f.decoder = *std::move(dec);
      fields.push_back(std::move(f));
      continue;
    }

    if (ft->kind == Kind::kMap) {
      if (desc->inline_map >= 0) {
        return base::Unexpected(base::New("(struct " + t->name + ") multiple inline maps"));
      }
      if (ft->key() != reflect::TypeOf<std::string>()) {
        return base::Unexpected(
            base::New("(struct " + t->name + ") inline map must have a string keys"));
      }
      desc->inline_map = static_cast<int>(i);
      continue;
    }
    const reflect::Type* inner_type = ft;
    if (ft->kind == Kind::kPointer && ft->elem() != nullptr) inner_type = ft->elem();
    if (inner_type->kind != Kind::kStruct) {
      return base::Unexpected(base::Errorf(
          "(struct %s) inline fields must be a struct, a struct pointer, or a map", t->name));
    }
    auto inner = Describe(r, inner_type, json, error_on_duplicates, in_progress);
    if (!inner) return std::unexpected(inner.error());
    for (const FieldDescription& f : (*inner)->fl) {
      FieldDescription copy = f;
      std::vector<int> path{static_cast<int>(i)};
      if (f.inline_path.empty()) {
        path.push_back(f.idx);
      } else {
        path.insert(path.end(), f.inline_path.begin(), f.inline_path.end());
      }
      copy.inline_path = std::move(path);
      fields.push_back(std::move(copy));
    }
  }

  std::stable_sort(fields.begin(), fields.end(),
                   [](const FieldDescription& a, const FieldDescription& b) {
                     if (a.name != b.name) return a.name < b.name;
                     if (InlineDepth(a) != InlineDepth(b)) return InlineDepth(a) < InlineDepth(b);
                     return ByIndex(a, b);
                   });

  for (size_t start = 0; start < fields.size();) {
    size_t end = start + 1;
    while (end < fields.size() && fields[end].name == fields[start].name) ++end;
    if (end - start > 1) {
      bool dominant = InlineDepth(fields[start]) < InlineDepth(fields[start + 1]);
      if (!dominant || !options_.overwrite_duplicated_inlined_fields || error_on_duplicates) {
        return base::Unexpected(
            base::Errorf("struct %s has duplicated key %s", t->name, fields[start].name));
      }
    }
    desc->fl.push_back(std::move(fields[start]));
    start = end;
  }

  std::stable_sort(desc->fl.begin(), desc->fl.end(), ByIndex);
  for (size_t i = 0; i < desc->fl.size(); ++i) desc->fm.emplace(desc->fl[i].name, i);
  return desc;
}

base::Error StructCodec::EncodeValue(EncodeContext ec, ValueWriter& vw,
                                     const reflect::Value& v) const {
  if (!v.IsValid() || v.kind() != Kind::kStruct) {
    return codec_support::EncoderError("StructCodec.EncodeValue", {}, {Kind::kStruct}, v);
  }
  if (base::Error err = EnterNested(ec.depth)) return err;
  auto described =
      DescribeStruct(ec.registry, v.type(), ec.use_json_struct_tags, ec.error_on_inline_duplicates);
  if (!described) return described.error();
  const StructDescription& desc = **described;

  auto dw = vw.WriteDocument();
  if (!dw) return dw.error();
  const bool omit_zero_struct = options_.encode_omit_default_struct || ec.omit_zero_struct;
  // The fields' contexts, with and without minimum size, are set up once: a context written just
  // before it is copied into the call stalls the copy's wide loads on the narrow store.
  EncodeContext field_ec = ec;
  field_ec.omit_empty = false;  // applies to this record's fields, not to theirs
  EncodeContext min_size_ec = field_ec;
  min_size_ec.min_size = true;

  for (const FieldDescription& f : desc.fl) {
    std::optional<reflect::Value> reached;
    if (!f.inline_path.empty()) {
      reached = v.FieldByIndex(f.inline_path);
      if (!reached) continue;  // a null inlined record pointer: its fields are left out
    }
    reflect::Value fv =
        f.inline_path.empty() ? v.Field(static_cast<size_t>(f.idx)) : *std::move(reached);
    const bool omit = f.omit_empty || ec.omit_empty;

    const ValueEncoder* enc = f.encoder.get();
    if (enc == nullptr && fv.kind() == Kind::kInterface) {
      if (fv.IsNil()) {
        if (omit) continue;
        auto ew = (*dw)->WriteDocumentElement(f.name);
        if (!ew) return ew.error();
        if (base::Error err = (*ew)->WriteNull()) return err;
        continue;
      }
      fv = fv.Elem();
      auto found = ec.FindEncoder(fv.type());  // owned by the registry
      if (!found) return found.error();
      enc = *found;
    }
    if (enc == nullptr) return base::MakeError<ErrNoEncoder>(fv.type());

    if (omit && (fv.kind() == Kind::kInterface ? fv.IsNil() : IsEmpty(fv, omit_zero_struct))) {
      continue;
    }

    auto ew = (*dw)->WriteDocumentElement(f.name);
    if (!ew) return ew.error();
    if (base::Error err = enc->EncodeValue(f.min_size ? min_size_ec : field_ec, **ew, fv)) {
      return err;
    }
  }

  if (desc.inline_map >= 0) {
    reflect::Value m = v.Field(static_cast<size_t>(desc.inline_map));
    if (!m.IsNil()) {
      if (inline_map_encoder_ == nullptr) return base::MakeError<ErrNoEncoder>(m.type());
      auto collides = [&desc](std::string_view key) {
        return desc.fm.find(std::string(key)) != desc.fm.end();
      };
      if (base::Error err = inline_map_encoder_->EncodeMapElements(ec, **dw, m, collides)) {
        return err;
      }
    }
  }
  return (*dw)->WriteDocumentEnd();
}

base::Error StructCodec::DecodeValue(DecodeContext dc, ValueReader& vr,
                                     const reflect::Value& v) const {
  if (!v.CanSet() || v.kind() != Kind::kStruct) {
    return codec_support::DecoderError("StructCodec.DecodeValue", {}, {Kind::kStruct}, v);
  }
  if (base::Error err = EnterNested(dc.depth)) return err;
  Type t = vr.Type();
  if (t == Type{0} || t == TypeEmbeddedDocument) return DecodeDocument(dc, vr, v);
  if (t == TypeNull || t == TypeUndefined) {
    base::Error err = t == TypeNull ? vr.ReadNull() : vr.ReadUndefined();
    if (err) return err;
    v.SetZero();
    return nullptr;
  }
  return base::Errorf("cannot decode %s into a %s", bsoncore::String(t), v.type()->name);
}

base::Error StructCodec::DecodeDocument(DecodeContext dc, ValueReader& vr,
                                        const reflect::Value& v) const {
  auto described = DescribeStruct(dc.registry, v.type(), dc.use_json_struct_tags, false);
  if (!described) return described.error();
  const StructDescription& desc = **described;

  if (dc.zero_structs || options_.decode_zero_struct) v.SetZero();

  const ValueDecoder* map_decoder = nullptr;  // owned by the registry
  const reflect::Type* map_elem = nullptr;
  if (desc.inline_map >= 0) {
    map_elem = v.type()->FieldAt(static_cast<size_t>(desc.inline_map)).type()->elem();
    auto found = dc.FindDecoder(map_elem);
    if (!found) return found.error();
    map_decoder = *found;
  }

  auto dr = vr.ReadDocument();
  if (!dr) return dr.error();
  // Documents written from records list the fields in description order, so the field after the
  // last one matched is tried before the key is hashed. Keys are unique in the description, so
  // an equal name is the field Find would give.
  // Set up once, as for encoding: a context written just before the call stalls its copy.
  DecodeContext truncate_dc = dc;
  truncate_dc.truncate = true;
  size_t expected = 0;
  std::string scratch;  // the key, when the reader cannot lend it
  while (true) {
    auto elem = (*dr)->ReadElementView(scratch);
    if (!elem) {
      if (base::Is(elem.error(), ErrEOD)) return nullptr;
      return elem.error();
    }
    const std::string_view key = elem->key;
    ValueReader& evr = *elem->value;

    const FieldDescription* f = nullptr;
    if (expected < desc.fl.size() && std::string_view(desc.fl[expected].name) == key) {
      f = &desc.fl[expected];
    } else {
      f = desc.Find(std::string(key));
    }
    if (f == nullptr) {
      std::string lower = LowerASCII(key);
      if (lower != key) f = desc.Find(lower);
    }
    if (f != nullptr) expected = static_cast<size_t>(f - desc.fl.data()) + 1;

    if (f == nullptr) {
      if (desc.inline_map < 0) {
        if (base::Error err = evr.Skip()) return err;
        continue;
      }
      reflect::Value m = v.Field(static_cast<size_t>(desc.inline_map));
      if (m.IsNil()) m.SetZero();
      auto val = DecodeTypeOrValueWithInfo(*map_decoder, dc, evr, map_elem);
      if (!val) return val.error();
      std::string k(key);
      m.SetMapIndex(reflect::Value::Of(k), *val);
      continue;
    }

    // Built in place: a handle copied right after the call that wrote it stalls on the stores.
    base::Result<reflect::Value> reached;
    if (!f->inline_path.empty()) {
      reached = GetInlineField(v, f->inline_path);
      if (!reached) return reached.error();
    }
    reflect::Value fv =
        f->inline_path.empty() ? v.Field(static_cast<size_t>(f->idx)) : *std::move(reached);

    // A dynamic value that holds a pointer is filled in place, keeping its dynamic type.
    if (fv.kind() == Kind::kInterface && !fv.IsNil()) {
      reflect::Value held = fv.Elem();
      if (held.kind() == Kind::kPointer && !held.IsNil()) {
        reflect::Value pointee = held.Elem();
        auto dec = dc.FindDecoder(pointee.type());
        if (!dec) return dec.error();
        if (base::Error err = (*dec)->DecodeValue(dc, evr, pointee)) {
          return NewDecodeError(key, err);
        }
        continue;
      }
    }

    if (!fv.CanSet()) {
      return NewDecodeError(key, base::Errorf("field %s is not settable", f->field_name));
    }
    if (fv.kind() == Kind::kPointer && fv.IsNil()) fv.SetNew();
    if (f->decoder == nullptr) {
      return NewDecodeError(key, base::MakeError<ErrNoDecoder>(fv.type()));
    }
    if (base::Error err = f->decoder->DecodeValue(f->truncate ? truncate_dc : dc, evr, fv)) {
      return NewDecodeError(key, err);
    }
  }
}

bool IsEmpty(const reflect::Value& v, bool omit_zero_struct) {
  if (!v.IsValid()) return true;
  const Kind k = v.kind();
  if ((k == Kind::kPointer || k == Kind::kInterface) && v.IsNil()) return true;

  // Only the value's own methods count: a hook that needs an addressable value is not asked.
  if (v.type()->Implements(ZeroerType())) {
    if (auto bound = v.MethodOf(reflect::Method::kIsZero, false)) {
      return reinterpret_cast<reflect::IsZeroFn>(bound->fn)(bound->self);
    }
  }

  const reflect::TypeOps& ops = v.type()->ops;
  switch (k) {
    case Kind::kArray:
    case Kind::kSlice:
    case Kind::kString:
      if (ops.len == nullptr) break;
      return v.Len() == 0;
    case Kind::kMap:
      if (ops.map_len == nullptr) break;
      return v.Len() == 0;
    case Kind::kStruct: {
      if (!omit_zero_struct) return false;
      if (v.type() == reflect::TypeOf<base::Time>()) return v.As<base::Time>()->IsZero();
      const reflect::Type* t = v.type();
      if (t->NumField() == 0) {
        // A record whose storage the codecs do not see into: its own zero test decides.
        return ops.is_zero_value != nullptr && ops.is_zero_value(v.ptr());
      }
      for (size_t i = 0; i < t->NumField(); ++i) {
        const reflect::Field& f = t->FieldAt(i);
        if (!f.exported && !f.embedded) continue;
        if (!IsEmpty(v.Field(i), true)) return false;
      }
      return true;
    }
    case Kind::kPointer:
    case Kind::kInterface:
      return false;  // non-null pointers without IsZero, and dynamic values holding something
    default:
      break;
  }
  std::optional<bool> zero = v.IsZeroValue();
  return zero.value_or(false);
}

base::Result<reflect::Value> GetInlineField(const reflect::Value& v, const std::vector<int>& path) {
  reflect::Value cur = v;
  for (size_t n = 0; n < path.size(); ++n) {
    if (n > 0 && cur.kind() == Kind::kPointer) {
      if (cur.IsNil()) {
        if (!cur.CanSet()) {
          return base::Unexpected(
              base::Errorf("cannot set the embedded pointer %s", cur.type()->name));
        }
        cur.SetNew();
      }
      cur = cur.Elem();
    }
    cur = cur.Field(static_cast<size_t>(path[n]));
  }
  return cur;
}

}  // namespace quarro::bson
