// The descriptions of the records the struct codec tests share (struct_codec_test_records.h).

#include "base/reflect/describe.h"
#include "quarro-driver/bson/struct_codec_test_records.h"

namespace structtest {

// Tests reach these fields by position, with FieldAt(5) meaning Bare and FieldAt(6) meaning Json,
// and expect documents in this order, so moving a line changes what they check. The tags differ in
// form: an empty one gives the lower-cased member name, a lone dash skips the field, a dash with a
// comma makes the dash the key, and "omitempty" without a leading comma is both key and option.
// Bare text is read like a bson value, and a json pair counts when JSON tags are asked for.
// Further down, Shadow has x at two depths so one wins; Clash has it twice at one depth.
TANDRY_DEFINE_RECORD(Tagged, "structtest.Tagged", TANDRY_FIELD(CamelCase, ""),
                     TANDRY_FIELD(Skipped, "bson:\"-\""), TANDRY_FIELD(Dash, "bson:\"-,\""),
                     TANDRY_FIELD(Omit, "bson:\"omitempty\""),
                     TANDRY_FIELD(Upper, "bson:\"UpperKey\""), TANDRY_FIELD(Bare, "bare,omitempty"),
                     TANDRY_FIELD(Json, "json:\"j,omitempty\""))
TANDRY_DEFINE_RECORD(Inner, "structtest.Inner", TANDRY_FIELD(X, ""), TANDRY_FIELD(Y, ""))
TANDRY_DEFINE_RECORD(Inner2, "structtest.Inner2", TANDRY_FIELD(X, ""))
TANDRY_DEFINE_RECORD(Outer, "structtest.Outer", TANDRY_FIELD(A, ""),
                     TANDRY_FIELD(B, "bson:\",inline\""), TANDRY_FIELD(C, ""))
TANDRY_DEFINE_RECORD(Shadow, "structtest.Shadow", TANDRY_EMBED(Inner, "Inner", "bson:\",inline\""),
                     TANDRY_FIELD(X, ""))
TANDRY_DEFINE_RECORD(Clash, "structtest.Clash", TANDRY_FIELD(In, "bson:\",inline\""),
                     TANDRY_FIELD(In2, "bson:\",inline\""))
TANDRY_DEFINE_RECORD(WithPtr, "structtest.WithPtr", TANDRY_FIELD(A, ""),
                     TANDRY_FIELD(P, "bson:\",inline\""))
TANDRY_DEFINE_RECORD(WithMap, "structtest.WithMap", TANDRY_FIELD(A, ""),
                     TANDRY_FIELD(Extra, "bson:\",inline\""))
TANDRY_DEFINE_RECORD(TwoMaps, "structtest.TwoMaps", TANDRY_FIELD(M1, "bson:\",inline\""),
                     TANDRY_FIELD(M2, "bson:\",inline\""))
TANDRY_DEFINE_RECORD(IntKeyMap, "structtest.IntKeyMap", TANDRY_FIELD(M, "bson:\",inline\""))
TANDRY_DEFINE_RECORD(InlineInt, "structtest.InlineInt", TANDRY_FIELD(N, "bson:\",inline\""))
TANDRY_DEFINE_RECORD(SelfInline, "structtest.SelfInline", TANDRY_FIELD(N, ""),
                     TANDRY_FIELD(Next, "bson:\",inline\""))
TANDRY_DEFINE_RECORD(Leaf, "structtest.Leaf", TANDRY_FIELD(N, ""), TANDRY_FIELD(S, ""))
TANDRY_DEFINE_RECORD(Omits, "structtest.Omits", TANDRY_FIELD(L, "bson:\",omitempty\""),
                     TANDRY_FIELD(Arr, "bson:\",omitempty\""),
                     TANDRY_FIELD(Map, "bson:\",omitempty\""),
                     TANDRY_FIELD(Vec, "bson:\",omitempty\""),
                     TANDRY_FIELD(Str, "bson:\",omitempty\""),
                     TANDRY_FIELD(T, "bson:\",omitempty\""),
                     TANDRY_FIELD(Ptr, "bson:\",omitempty\""),
                     TANDRY_FIELD(Dyn, "bson:\",omitempty\""))
TANDRY_DEFINE_RECORD(Nested, "structtest.Nested", TANDRY_FIELD(L, ""), TANDRY_FIELD(N, ""))
TANDRY_DEFINE_RECORD(Elem, "structtest.Elem", TANDRY_FIELD(B, ""))
TANDRY_DEFINE_RECORD(Path, "structtest.Path", TANDRY_FIELD(A, ""))
TANDRY_DEFINE_RECORD(DynHolder, "structtest.DynHolder", TANDRY_FIELD(V, ""))
TANDRY_DEFINE_RECORD(NoCodec, "structtest.NoCodec", TANDRY_FIELD(C, ""))
TANDRY_DEFINE_RECORD(Node, "structtest.Node", TANDRY_FIELD(V, ""), TANDRY_FIELD(Next, ""))
TANDRY_DEFINE_RECORD(Sized, "structtest.Sized", TANDRY_FIELD(Small, "bson:\"small,minsize\""),
                     TANDRY_FIELD(Plain, ""), TANDRY_FIELD(Cut, "bson:\"cut,truncate\""))

}  // namespace structtest
