/*
 * Assembles a complete registry by running the registration of each codec group and then filling
 * the table that gives each listed BSON type its program type for dynamic values. The groups share
 * only the registry, apart from the map encoder, which is handed on to the record codecs.
 */
#include "quarro-driver/bson/default_registry.h"

#include "base/reflect/describe.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/value.h"

namespace quarro::bson {

// BSON null has no entry in this table.
void RegisterDefaultTypeMap(Registry& r) {
  r.RegisterTypeMapEntry(TypeDouble, reflect::TypeOf<double>());
  r.RegisterTypeMapEntry(TypeString, reflect::TypeOf<std::string>());
  r.RegisterTypeMapEntry(TypeEmbeddedDocument, reflect::TypeOf<D>());
  r.RegisterTypeMapEntry(TypeArray, reflect::TypeOf<A>());
  r.RegisterTypeMapEntry(TypeBinary, reflect::TypeOf<Binary>());
  r.RegisterTypeMapEntry(TypeUndefined, reflect::TypeOf<Undefined>());
  r.RegisterTypeMapEntry(TypeObjectID, reflect::TypeOf<ObjectID>());
  r.RegisterTypeMapEntry(TypeBoolean, reflect::TypeOf<bool>());
  r.RegisterTypeMapEntry(TypeDateTime, reflect::TypeOf<DateTime>());
  r.RegisterTypeMapEntry(TypeRegex, reflect::TypeOf<Regex>());
  r.RegisterTypeMapEntry(TypeDBPointer, reflect::TypeOf<DBPointer>());
  r.RegisterTypeMapEntry(TypeJavaScript, reflect::TypeOf<JavaScript>());
  r.RegisterTypeMapEntry(TypeSymbol, reflect::TypeOf<Symbol>());
  r.RegisterTypeMapEntry(TypeCodeWithScope, reflect::TypeOf<CodeWithScope>());
  r.RegisterTypeMapEntry(TypeInt32, reflect::TypeOf<int32_t>());
  r.RegisterTypeMapEntry(TypeInt64, reflect::TypeOf<int64_t>());
  r.RegisterTypeMapEntry(TypeTimestamp, reflect::TypeOf<Timestamp>());
  r.RegisterTypeMapEntry(TypeDecimal128, reflect::TypeOf<Decimal128>());
  r.RegisterTypeMapEntry(TypeMinKey, reflect::TypeOf<MinKey>());
  r.RegisterTypeMapEntry(TypeMaxKey, reflect::TypeOf<MaxKey>());
  // Type zero is treated like an embedded document and becomes a D.
  r.RegisterTypeMapEntry(Type{0}, reflect::TypeOf<D>());
}

// Each call builds a separate registry, so a caller can change its own without affecting another.
std::shared_ptr<Registry> NewRegistry() {
  auto r = std::make_shared<Registry>();
  RegisterScalarCodecs(*r);
  RegisterPointerAndInterfaceCodecs(*r);
  // Must run before RegisterStructCodecs, which needs the returned encoder to write a record's
  // inline maps.
  std::shared_ptr<const MapElementsEncoder> map_encoder = RegisterMapCodecs(*r);
  RegisterStructCodecs(*r, std::move(map_encoder));
  RegisterListCodecs(*r);
  RegisterDocumentCodecs(*r);
  RegisterDefaultTypeMap(*r);
  return r;
}

}  // namespace quarro::bson
