#include "quarro-driver/bson/primitive.h"

#include <fmt/format.h>

#include "base/reflect/describe.h"

namespace quarro::bson {

base::Result<std::string> DateTime::MarshalJSON() const {
  const base::Time t = Time();
  const int year = t.Year();
  if (year < 0 || year > 9999) {
    return base::Unexpected(base::New("Time.MarshalJSON: year outside of range [0,9999]"));
  }
  // FormatRFC3339Nano already drops the fraction's trailing zeros; a DateTime has at most three.
  return "\"" + t.FormatRFC3339Nano() + "\"";
}

base::Error DateTime::UnmarshalJSON(std::string_view json) {
  if (json == "null") return nullptr;
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') {
    return base::New("Time.UnmarshalJSON: input is not a JSON string");
  }
  // The text between the quotes is parsed as it stands: an RFC 3339 time holds nothing that JSON
  // would escape, and an escape sequence makes it invalid anyway.
  base::Result<base::Time> t = base::Time::ParseRFC3339(json.substr(1, json.size() - 2));
  if (!t) return t.error();
  *this = NewDateTimeFromTime(*t);
  return nullptr;
}

DateTime NewDateTimeFromTime(base::Time t) {
  return DateTime(t.Unix() * 1000 + t.Nanosecond() / 1000000);
}

std::string Regex::String() const {
  return fmt::format(R"({{"pattern": "{}", "options": "{}"}})", Pattern, Options);
}

std::string DBPointer::String() const {
  return fmt::format(R"({{"db": "{}", "pointer": "{}"}})", DB, Pointer.String());
}

int Timestamp::Compare(const Timestamp& other) const {
  if (T != other.T) return T < other.T ? -1 : 1;
  if (I != other.I) return I < other.I ? -1 : 1;
  return 0;
}

// Descriptions of the types declared in the header.
TANDRY_DEFINE_RECORD(Binary, "bson.Binary", TANDRY_FIELD(Subtype, ""), TANDRY_FIELD(Data, ""))
TANDRY_DEFINE_OPAQUE(DateTime, "bson.DateTime", kInt64)
TANDRY_DEFINE_RECORD(Regex, "bson.Regex", TANDRY_FIELD(Pattern, ""), TANDRY_FIELD(Options, ""))
TANDRY_DEFINE_RECORD(DBPointer, "bson.DBPointer", TANDRY_FIELD(DB, ""), TANDRY_FIELD(Pointer, ""))
TANDRY_DEFINE_STRING_WRAPPER(JavaScript, "bson.JavaScript", code)
TANDRY_DEFINE_STRING_WRAPPER(Symbol, "bson.Symbol", symbol)
TANDRY_DEFINE_RECORD(Timestamp, "bson.Timestamp", TANDRY_FIELD(T, ""), TANDRY_FIELD(I, ""))
TANDRY_DEFINE_RECORD(Undefined, "bson.Undefined")
TANDRY_DEFINE_RECORD(Null, "bson.Null")
TANDRY_DEFINE_RECORD(MinKey, "bson.MinKey")
TANDRY_DEFINE_RECORD(MaxKey, "bson.MaxKey")

}  // namespace quarro::bson
