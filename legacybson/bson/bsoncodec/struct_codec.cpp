/*
 * Turns records into BSON documents and back, guided by a description of the record type that is
 * built from its tags and then cached. The description holds the members in declaration order with
 * their codecs, a name index, and the position of an inline map if there is one; members of
 * inlined records are lifted into the same list with a path that leads to them. Encoding walks
 * that list, while decoding walks the document and looks up its keys, sending unknown ones to the
 * inline map or skipping them. isEmpty and the path helpers at the end serve these two walks.
 */
#include "legacybson/bson/bsoncodec/struct_codec.h"

#include <algorithm>
#include <span>
#include <utility>

#include "base/format.h"
#include "base/panic.h"
#include "base/reflect/any.h"
#include "legacybson/bson/bsoncodec/decode_error.h"
#include "legacybson/bson/bsoncodec/map_codec.h"
#include "legacybson/bson/bsoncodec/registry.h"
#include "legacybson/bson/bsonrw/mode.h"
#include "legacybson/bson/primitive/primitive.h"

namespace legacybson::bsoncodec {
namespace {

using reflect::Kind;

// The positions that order a member among the others: its inline path, or its own position.
std::span<const int> Positions(const fieldDescription& f) {
  // The span points into f itself, so it is good only while f stays alive and in place.
  if (!f.inline_.empty()) return f.inline_;
  return std::span<const int>(&f.idx, 1);
}

// Declaration order, the members of an inline record standing in the place of the inline member.
bool byIndex(const fieldDescription& a, const fieldDescription& b) {
  std::span<const int> pa = Positions(a), pb = Positions(b);
  // With an inline record at position 1, the paths sort as {0}, {1,0}, {1,1}, {2}.
  return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end());
}

// A direct member has depth 0. An inlined one has at least 2, since its path holds the inline
// member's position and the one inside it.
size_t Depth(const fieldDescription& f) { return f.inline_.size(); }

}  // namespace

const fieldDescription* structDescription::find(const std::string& key) const {
  auto it = fm.find(key);
  return it == fm.end() ? nullptr : &fl[it->second];
}

base::Result<std::shared_ptr<StructCodec>> NewStructCodec(
    const StructTagParser* parser,
    std::initializer_list<const bsonoptions::StructCodecOptions*> opts) {
  if (parser == nullptr) {
    return base::Unexpected(base::New("a StructTagParser must be provided to NewStructCodec"));
  }
  // Options are merged one setting at a time: a later set value replaces an earlier one, and a
  // setting left unset changes nothing.
  bsonoptions::StructCodecOptions merged;
  merged.OverwriteDuplicatedInlinedFields = bsonoptions::kDefaultOverwriteDuplicatedInlinedFields;
  for (const bsonoptions::StructCodecOptions* o : opts) {
    if (o == nullptr) continue;
    // The test asks whether the option is set, not whether it is true, so an explicit false
    // overrides an earlier true.
    if (o->DecodeZeroStruct) merged.DecodeZeroStruct = o->DecodeZeroStruct;
    if (o->DecodeDeepZeroInline) merged.DecodeDeepZeroInline = o->DecodeDeepZeroInline;
    if (o->EncodeOmitDefaultStruct) merged.EncodeOmitDefaultStruct = o->EncodeOmitDefaultStruct;
    if (o->AllowUnexportedFields) merged.AllowUnexportedFields = o->AllowUnexportedFields;
    if (o->OverwriteDuplicatedInlinedFields) {
      merged.OverwriteDuplicatedInlinedFields = o->OverwriteDuplicatedInlinedFields;
    }
  }
  auto c = std::make_shared<StructCodec>(parser);
  c->DecodeZeroStruct = merged.DecodeZeroStruct.value_or(false);
  c->DecodeDeepZeroInline = merged.DecodeDeepZeroInline.value_or(false);
  c->EncodeOmitDefaultStruct = merged.EncodeOmitDefaultStruct.value_or(false);
  c->AllowUnexportedFields = merged.AllowUnexportedFields.value_or(false);
  c->OverwriteDuplicatedInlinedFields = merged.OverwriteDuplicatedInlinedFields.value_or(false);
  return c;
}

std::shared_ptr<StructCodec> newStructCodecOrFatalForTest(const StructTagParser* parser) {
  auto c = NewStructCodec(parser);
  // A null parser is the one error NewStructCodec returns, so nothing else can lead to this panic.
  if (!c) base::Panic("error creating default StructCodec: " + c.error().Message());
  return *std::move(c);
}

std::shared_ptr<StructCodec> newDefaultStructCodec() {
  return newStructCodecOrFatalForTest(&DefaultStructTagParser);
}

void StructCodec::ReleaseCaches() const {
  std::vector<std::unique_ptr<const structDescription>> dropped;
  {
    // The descriptions freed here are the ones describeStruct hands out as raw pointers, so no
    // encode or decode may be using this codec meanwhile.
    base::MutexLock lock(mu_);
    cache_.Clear();
    dropped.swap(descriptions_);
  }
  // Destroyed outside the lock: the codecs they hold may release caches of their own.
}

base::Result<const structDescription*> StructCodec::describeStruct(const Registry* r,
                                                                   const reflect::Type* t,
                                                                   bool useJSONStructTags,
                                                                   bool errorOnDuplicates) const {
  // The list of types being described belongs to one outer call, so threads describing the same
  // type at once do not take each other for a cycle.
  std::vector<const reflect::Type*> in_progress;
  return describe(r, t, useJSONStructTags, errorOnDuplicates, in_progress);
}

base::Result<const structDescription*> StructCodec::describe(
    const Registry* r, const reflect::Type* t, bool json, bool errorOnDuplicates,
    std::vector<const reflect::Type*>& in_progress) const {
  if (const void* found = cache_.Find(t)) return static_cast<const structDescription*>(found);
  // Built without the lock: describing a record describes its inline records through this cache.
  auto built = describeStructSlow(r, t, json, errorOnDuplicates, in_progress);
  if (!built) return std::unexpected(built.error());
  base::MutexLock lock(mu_);
  // Another thread may have stored its description while this one was being built. Keeping that
  // one leaves pointers already handed out valid, and the new one is dropped.
  if (const void* found = cache_.Find(t)) {
    return static_cast<const structDescription*>(found);  // the first one stored wins
  }
  // The description sits behind a unique_ptr, so growth of the vector does not move it and the raw
  // pointer in the cache stays good.
  descriptions_.push_back(*std::move(built));
  const structDescription* desc = descriptions_.back().get();
  cache_.Set(t, desc);
  return desc;
}

base::Result<std::unique_ptr<structDescription>> StructCodec::describeStructSlow(
    const Registry* r, const reflect::Type* t, bool json, bool errorOnDuplicates,
    std::vector<const reflect::Type*>& in_progress) const {
  // A record that inlines itself, directly or through other records, would describe forever.
  if (std::find(in_progress.begin(), in_progress.end(), t) != in_progress.end()) {
    return base::Unexpected(base::Errorf("(struct %s) inlined records form a cycle", t->name));
  }
  in_progress.push_back(t);
  // Popping on the way out, errors included, leaves just the chain of enclosing records in the
  // list. A record type inlined twice side by side is therefore no cycle.
  struct PopOnExit {
    std::vector<const reflect::Type*>& v;
    ~PopOnExit() { v.pop_back(); }
  } pop{in_progress};

  auto desc = std::make_unique<structDescription>();
  desc->fl.reserve(t->NumField());
  std::vector<fieldDescription> fields;
  for (size_t i = 0; i < t->NumField(); ++i) {
    const reflect::Field& sf = t->FieldAt(i);
    // A member that is not exported gets in only when it is embedded and the option allows it.
    if (!sf.exported && !(AllowUnexportedFields && sf.embedded)) continue;
    const reflect::Type* ft = sf.type();
    fieldDescription f;
    // A failed lookup is no error yet: the codec stays null, and the failure is reported when a
    // member is really encoded or decoded.
    if (auto enc = r->LookupEncoder(ft)) f.encoder = *std::move(enc);
    if (auto dec = r->LookupDecoder(ft)) f.decoder = *std::move(dec);
    auto tags =
        json ? JSONFallbackStructTagParser.ParseStructTags(sf) : parser_->ParseStructTags(sf);
    if (!tags) return std::unexpected(tags.error());
    if (tags->Skip) continue;
    f.name = tags->Name;
    f.fieldName = sf.name;
    f.idx = static_cast<int>(i);
    f.omitEmpty = tags->OmitEmpty;
    f.minSize = tags->MinSize;
    f.truncate = tags->Truncate;
    if (!tags->Inline) {
      fields.push_back(std::move(f));
      continue;
    }

    desc->inline_ = true;
    const reflect::Type* inner_type = ft;
    switch (ft->kind) {
      case Kind::kMap:
        // The map takes the keys no member claims, so there can be just one. Its position is noted
        // and it never joins the member list.
        if (desc->inlineMap >= 0) {
          return base::Unexpected(base::New("(struct " + t->name + ") multiple inline maps"));
        }
        if (ft->key() != reflect::TypeOf<std::string>()) {
          return base::Unexpected(
              base::New("(struct " + t->name + ") inline map must have a string keys"));
        }
        desc->inlineMap = static_cast<int>(i);
        continue;
      case Kind::kPointer:
        // One pointer level is followed, and it must lead to a record; a pointer to a map is
        // refused.
        inner_type = ft->elem();
        if (inner_type == nullptr || inner_type->kind != Kind::kStruct) {
          return base::Unexpected(base::Errorf(
              "(struct %s) inline fields must be a struct, a struct pointer, or a map", t->name));
        }
        break;
      case Kind::kStruct:
        break;
      default:
        return base::Unexpected(base::Errorf(
            "(struct %s) inline fields must be a struct, a struct pointer, or a map", t->name));
    }
    auto inner = describe(r, inner_type, json, errorOnDuplicates, in_progress);
    if (!inner) return std::unexpected(inner.error());
    for (const fieldDescription& g : (*inner)->fl) {
      // The inner description is cached and shared, so its members are copied before their paths
      // change. The copied idx still counts within the innermost record, which is why readers look
      // at inline_ first.
      fieldDescription copy = g;
      // With the inline member at 2, an inner member at 1 gets {2,1}, and one with the path {0,3}
      // gets {2,0,3}.
      std::vector<int> path{static_cast<int>(i)};
      if (g.inline_.empty()) {
        path.push_back(g.idx);
      } else {
        path.insert(path.end(), g.inline_.begin(), g.inline_.end());
      }
      copy.inline_ = std::move(path);
      fields.push_back(std::move(copy));
    }
  }

  // Members of one name end up side by side, the shallowest first, which is what the duplicate
  // check below relies on.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const fieldDescription& a, const fieldDescription& b) {
                     if (a.name != b.name) return a.name < b.name;
                     if (Depth(a) != Depth(b)) return Depth(a) < Depth(b);
                     return byIndex(a, b);
                   });
  for (size_t start = 0; start < fields.size();) {
    size_t end = start + 1;
    while (end < fields.size() && fields[end].name == fields[start].name) ++end;
    if (end - start > 1) {
      // After the sort, comparing the first two is enough. A direct x (depth 0) beats an inlined x
      // (depth 2), but two inlined at depth 2 tie and are an error.
      const bool dominant = Depth(fields[start]) < Depth(fields[start + 1]);
      if (!dominant || !OverwriteDuplicatedInlinedFields || errorOnDuplicates) {
        return base::Unexpected(
            base::Errorf("struct %s has duplicated key %s", t->name, fields[start].name));
      }
    }
    desc->fl.push_back(std::move(fields[start]));
    start = end;
  }
  // Sorting by name was for the duplicate check alone; this restores declaration order, the order
  // of writing. The index is filled afterwards because it stores positions in fl.
  std::stable_sort(desc->fl.begin(), desc->fl.end(), byIndex);
  for (size_t i = 0; i < desc->fl.size(); ++i) desc->fm.emplace(desc->fl[i].name, i);
  return desc;
}

base::Error StructCodec::EncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                                     const reflect::Value& val) const {
  if (!val.IsValid() || val.kind() != Kind::kStruct) {
    return MakeArgError<ValueEncoderError>("StructCodec.EncodeValue", {}, {Kind::kStruct}, val);
  }
  if (base::Error err = EnterNested(ec.depth)) return err;
  auto described =
      describeStruct(ec.Registry, val.type(), ec.useJSONStructTags, ec.errorOnInlineDuplicates);
  if (!described) return described.error();
  const structDescription& desc = **described;

  auto dw = vw.WriteDocument();
  if (!dw) return dw.error();
  const bool omit_zero_struct = EncodeOmitDefaultStruct || ec.omitZeroStruct;
  EncodeContext member_ec = ec;
  for (const fieldDescription& f : desc.fl) {
    reflect::Value rv;
    if (f.inline_.empty()) {
      rv = val.Field(static_cast<size_t>(f.idx));
    } else {
      auto reached = fieldByIndexErr(val, f.inline_);
      if (!reached) continue;  // a null inline record pointer: its members are left out
      rv = *std::move(reached);
    }

    ElementEncoder e = lookupElementEncoder(ec, f.encoder, rv);
    if (e.err != nullptr && !base::Is(e.err, errInvalidValue)) return e.err;
    // The member holds nothing, so it is left out under omitEmpty and written as null otherwise.
    if (e.err != nullptr) {
      if (f.omitEmpty) continue;
      auto ew = (*dw)->WriteDocumentElement(f.name);
      if (!ew) return ew.error();
      if (base::Error err = (*ew)->WriteNull()) return err;
      continue;
    }
    if (e.enc == nullptr) return base::MakeError<ErrNoEncoder>(e.val.type());

    // Emptiness is settled before the key is written. The codec's own zero test comes first, then
    // the null test for interfaces, then the general rules of isEmpty.
    if (f.omitEmpty) {
      bool empty;
      if (const auto* cz = dynamic_cast<const CodecZeroer*>(e.enc.get())) {
        empty = cz->IsTypeZero(e.val);
      } else if (e.val.kind() == Kind::kInterface) {
        empty = e.val.IsNil();
      } else {
        empty = isEmpty(e.val, omit_zero_struct);
      }
      if (empty) continue;
    }

    auto ew = (*dw)->WriteDocumentElement(f.name);
    if (!ew) return ew.error();
    // Worked out afresh from ec for each member, so the tag of one member does not carry over to
    // the next.
    member_ec.MinSize = f.minSize || ec.MinSize;
    if (base::Error err = e.enc->EncodeValue(member_ec, **ew, e.val)) return err;
  }

  if (desc.inlineMap < 0) return (*dw)->WriteDocumentEnd();
  // The package's own map codec writes the inline map, not the registry's map encoder.
  auto collides = [&desc](std::string_view key) {
    // The index covers members left out as empty too, so a map key equal to such a name still
    // counts as a collision.
    return desc.fm.find(std::string(key)) != desc.fm.end();
  };
  // No WriteDocumentEnd follows on this path, so ending the document is left to mapEncodeValue.
  return defaultMapCodec()->mapEncodeValue(ec, **dw, val.Field(static_cast<size_t>(desc.inlineMap)),
                                           collides);
}

base::Error StructCodec::DecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                                     const reflect::Value& val) const {
  if (!val.CanSet() || val.kind() != Kind::kStruct) {
    return MakeArgError<ValueDecoderError>("StructCodec.DecodeValue", {}, {Kind::kStruct}, val);
  }
  const bsontype::Type t = vr.Type();
  if (t.code == 0 || t == bsontype::EmbeddedDocument) {
    if (base::Error err = EnterNested(dc.depth)) return err;
    return decodeDocument(dc, vr, val);
  }
  if (t == bsontype::Null || t == bsontype::Undefined) {
    // The null is consumed first; if that fails, the record keeps its old contents.
    base::Error err = t == bsontype::Null ? vr.ReadNull() : vr.ReadUndefined();
    if (err) return err;
    val.SetZero();
    return nullptr;
  }
  return base::Errorf("cannot decode %v into a %s", std::string(t.String()), val.type()->name);
}

base::Error StructCodec::decodeDocument(DecodeContext dc, bsonrw::ValueReader& vr,
                                        const reflect::Value& val) const {
  // Decoding passes false for errorOnDuplicates, so a shallower member may hide a deeper one of
  // the same name if the codec's option allows it.
  auto described = describeStruct(dc.Registry, val.type(), dc.useJSONStructTags, false);
  if (!described) return described.error();
  const structDescription& desc = **described;

  // Without these resets the document is merged into the record: members whose keys do not occur
  // keep their old values.
  if (DecodeZeroStruct || dc.zeroStructs) val.SetZero();
  if (DecodeDeepZeroInline && desc.inline_) val.Set(deepZero(val.type()));

  DecoderPtr map_dec;
  const reflect::Type* map_type = nullptr;
  if (desc.inlineMap >= 0) {
    map_type = val.type()->FieldAt(static_cast<size_t>(desc.inlineMap)).type();
    // The map's element decoder is looked up before reading starts, so a missing one fails even
    // when the document has no extra keys.
    auto found = dc.LookupDecoder(map_type->elem());
    if (!found) return found.error();
    map_dec = *std::move(found);
  }

  auto dr = vr.ReadDocument();
  if (!dr) return dr.error();
  for (;;) {
    auto elem = (*dr)->ReadElement();
    // ErrEOD is the normal end of the document and becomes success.
    if (!elem) return base::Is(elem.error(), bsonrw::ErrEOD) ? nullptr : elem.error();
    const std::string& key = elem->first;
    bsonrw::ValueReader& evr = *elem->second;

    const fieldDescription* f = desc.find(key);
    // The exact key is tried first, then its lower-case form: Name in the document can reach a
    // member called name, but not the other way round.
    if (f == nullptr) f = desc.find(LowerKey(key));

    if (f == nullptr) {
      if (desc.inlineMap < 0) {
        if (base::Error err = evr.Skip()) return err;
        continue;
      }
      reflect::Value m = val.Field(static_cast<size_t>(desc.inlineMap));
      // A null map has to be given a value before a member can be stored in it.
      if (m.IsNil()) m.SetZero();
      reflect::Value member = reflect::Value::New(map_type->elem());
      DecodeContext map_dc = dc;
      map_dc.Ancestor = map_type;
      // Errors from map members go back as they are, whereas those of described members are
      // wrapped with the member's name.
      if (base::Error err = map_dec->DecodeValue(map_dc, evr, member)) return err;
      m.SetMapIndex(reflect::Value::OfConst(key), member);
      continue;
    }

    reflect::Value fv;
    if (f->inline_.empty()) {
      fv = val.Field(static_cast<size_t>(f->idx));
    } else {
      // Null record pointers on the path are filled in here, so an inlined record is created only
      // once a key for it turns up.
      auto reached = getInlineField(val, f->inline_);
      if (!reached) return reached.error();
      fv = *std::move(reached);
    }
    if (!fv.CanSet()) {
      return newDecodeError(f->name, base::Errorf("field %v is not settable",
                                                  primitive::ScopeText(reflect::Any(fv))));
    }
    // This happens before the decoder runs and whatever the incoming type is, even null.
    if (fv.kind() == Kind::kPointer && fv.IsNil()) fv.SetNew();
    DecodeContext member_dc = dc;
    member_dc.Truncate = f->truncate || dc.Truncate;
    // The container type passed down from outside is cleared, so it does not reach into the
    // member's own value.
    member_dc.Ancestor = nullptr;
    if (f->decoder == nullptr) {
      return newDecodeError(f->name, base::MakeError<ErrNoDecoder>(fv.type()));
    }
    // Decoding stops at the first failing member; those already decoded keep their new values.
    if (base::Error err = f->decoder->DecodeValue(member_dc, evr, fv)) {
      return newDecodeError(f->name, err);
    }
  }
}

bool isEmpty(const reflect::Value& v, bool omitZeroStruct) {
  if (!v.IsValid()) return true;
  const Kind k = v.kind();
  const bool null_pointer = (k == Kind::kPointer || k == Kind::kInterface) && v.IsNil();
  // A type's own IsZero overrides the rules by kind below. Null pointers and null interfaces are
  // kept away from it, as there is no object to call it on.
  if (!null_pointer && v.type()->Implements(tZeroer())) {
    if (auto bound = v.MethodOf(reflect::Method::kIsZero, k == Kind::kPointer)) {
      return reinterpret_cast<reflect::IsZeroFn>(bound->fn)(bound->self);
    }
  }
  if (null_pointer) return true;

  const reflect::TypeOps& ops = v.type()->ops;
  switch (k) {
    case Kind::kArray:
    case Kind::kSlice:
    case Kind::kString:
      // A type that cannot tell its length falls through to the general zero test at the end.
      if (ops.len == nullptr) break;
      return v.Len() == 0;
    case Kind::kMap:
      return v.Len() == 0;
    case Kind::kStruct: {
      // Unless the caller asks for it, a record counts as filled even when all its members are
      // zero.
      if (!omitZeroStruct) return false;
      const reflect::Type* t = v.type();
      if (t->NumField() == 0) {
        // A record the codecs do not see into: its own zero test decides.
        return ops.is_zero_value != nullptr && ops.is_zero_value(v.ptr());
      }
      for (size_t i = 0; i < t->NumField(); ++i) {
        const reflect::Field& f = t->FieldAt(i);
        // Members that are neither exported nor embedded are ignored, so a record may count as
        // empty although such a member is set.
        if (!f.exported && !f.embedded) continue;
        if (!isEmpty(v.Field(i), true)) return false;
      }
      return true;
    }
    // Null ones have returned above. A pointer to a zero value is therefore not empty unless its
    // type's IsZero says so.
    case Kind::kPointer:
    case Kind::kInterface:
      return false;
    default:
      break;
  }
  // When the type cannot answer the zero test, the value counts as filled and gets written.
  return v.IsZeroValue().value_or(false);
}

base::Result<reflect::Value> fieldByIndexErr(const reflect::Value& v,
                                             const std::vector<int>& path) {
  reflect::Value cur = v;
  for (size_t n = 0; n < path.size(); ++n) {
    // Pointers are followed only between steps: v must be the record itself, and a pointer at the
    // end of the path is returned as it is, null or not.
    if (n > 0 && cur.kind() == Kind::kPointer) {
      if (cur.IsNil()) {
        return base::Unexpected(
            base::Errorf("null pointer to %s on an inline path", cur.type()->name));
      }
      cur = cur.Elem();
    }
    cur = cur.Field(static_cast<size_t>(path[n]));
  }
  return cur;
}

base::Result<reflect::Value> getInlineField(const reflect::Value& v, const std::vector<int>& path) {
  if (auto found = fieldByIndexErr(v, path)) return found;
  if (path.size() < 2) return fieldByIndexErr(v, path);
  // Missing records are made from the outside in. For {2,0,3} with null pointers at 2 and below
  // it, the call for {2,0} fills position 2, then this one fills {2,0} and the last lookup
  // succeeds.
  const std::vector<int> parent_path(path.begin(), path.end() - 1);
  auto parent = fieldByIndexErr(v, parent_path);
  if (!parent) parent = getInlineField(v, parent_path);
  if (!parent) return parent;
  if (parent->kind() == Kind::kPointer && parent->IsNil()) {
    if (!parent->CanSet()) {
      return base::Unexpected(
          base::Errorf("cannot set the inline pointer %s reached through a "
                       "member that is not exported",
                       parent->type()->name));
    }
    parent->SetNew();
  }
  return fieldByIndexErr(v, path);
}

reflect::Value deepZero(const reflect::Type* t) {
  if (t == nullptr || t->kind != Kind::kStruct) return reflect::Value();
  reflect::Value out = reflect::Value::New(t);
  for (size_t i = 0; i < t->NumField(); ++i) {
    const reflect::Field& f = t->FieldAt(i);
    // Records held by value are rebuilt in depth, which must end because a record cannot contain
    // itself by value; pointers are not followed.
    if (!f.exported || f.type()->kind != Kind::kStruct) continue;
    out.Field(i).Set(deepZero(f.type()));
  }
  return out;
}

}  // namespace legacybson::bsoncodec
