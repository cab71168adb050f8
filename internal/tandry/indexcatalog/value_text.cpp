/*
 * Turns BSON values, documents and index descriptions into text for messages. ValueText and
 * DocText call each other to descend into nested documents and arrays, handing the plus flag down
 * so that one style holds at each depth, and the list helpers and IndexInfoPlusText build on them.
 * Strings go in without quotes or escapes, so the result is for people to read and cannot be
 * parsed back.
 */
#include "internal/tandry/indexcatalog/value_text.h"

#include "base/format.h"
#include "quarro-driver/bson/extjson.h"

namespace tandry::indexcatalog::internal {

namespace bson = quarro::bson;

// An empty value and a BSON null both give <nil>, so the text does not tell them apart.
std::string ValueText(const bson::Value& v, bool plus) {
  if (v.IsEmpty() || v.As<bson::Null>() != nullptr) return "<nil>";
  if (const std::string* s = v.As<std::string>()) return *s;
  if (const int32_t* n = v.As<int32_t>()) return base::Sprintf("%d", *n);
  if (const int64_t* n = v.As<int64_t>()) return base::Sprintf("%d", *n);
  if (const double* f = v.As<double>()) return base::Sprintf("%v", *f);
  if (const bool* b = v.As<bool>()) return *b ? "true" : "false";
  if (const bson::D* d = v.As<bson::D>()) return DocText(*d, plus);
  if (const bson::A* a = v.As<bson::A>()) {
    std::string out = "[";
    for (size_t i = 0; i < a->size(); ++i) {
      if (i > 0) out += " ";
      out += ValueText((*a)[i], plus);
    }
    return out + "]";
  }
  // Types without a case above fall back to extended JSON; a failed conversion gives a fixed
  // placeholder, so callers need no second error path.
  base::Result<std::string> text = bson::MarshalExtJSON(v, false, false);
  return text ? *text : "<unable to format value>";
}

std::string DocText(const bson::D& d, bool plus) {
  std::string out = "[";
  for (size_t i = 0; i < d.size(); ++i) {
    if (i > 0) out += " ";
    // For {k: {a: 1}} this gives [{Key:k Value:[{Key:a Value:1}]}] with plus and [{k [{a 1}]}]
    // without.
    out += plus ? "{Key:" + d[i].Key + " Value:" + ValueText(d[i].Value, plus) + "}"
                : "{" + d[i].Key + " " + ValueText(d[i].Value, plus) + "}";
  }
  return out + "]";
}

std::string StringsText(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += " ";
    out += list[i];
  }
  return out + "]";
}

std::string DocsText(const std::vector<bson::D>& list, bool plus) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += " ";
    out += DocText(list[i], plus);
  }
  return out + "]";
}

std::string IndexInfoPlusText(const IndexInfo& info) {
  return base::Sprintf(
      "{Name:%s Spec:%s NumShards:%d Ready:%s MissingFromShards:%s InconsistentOptions:%s}",
      info.Name, DocText(info.Spec, true), info.NumShards, info.Ready ? "true" : "false",
      StringsText(info.MissingFromShards), DocsText(info.InconsistentOptions, true));
}

}  // namespace tandry::indexcatalog::internal
