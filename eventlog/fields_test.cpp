/*
 * Checks how untyped values become JSON, in flat key/value lists, in maps and as Array elements.
 * The Fields helper wraps a list in braces so that cases compare whole objects, and the tables
 * cover pairing rules and value kinds separately. The stack test changes the shared
 * ErrorStackMarshaler between calls under a Restore. The last test covers Array, whose elements
 * follow similar rules but have no keys.
 */
#include "eventlog/fields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>

#include "eventlog/array.h"
#include "eventlog/event.h"
#include "eventlog/restore_for_test.h"
#include "eventlog/settings.h"

namespace eventlog {
namespace fields_test {

class Point final : public LogObjectMarshaler {
 public:
  void MarshalEventObject(Event& e) const override { e.Int("x", 1); }
};

// Is both an error and an object marshaler, to show which form wins: its fields are expected, and
// the message must not appear.
class ObjectError final : public base::ErrorImpl, public LogObjectMarshaler {
 public:
  std::string Message() const override { return "object error"; }
  std::string_view TypeName() const override { return "eventlog::ObjectError"; }
  void MarshalEventObject(Event& e) const override { e.Str("kind", "object"); }
};

std::string Fields(std::span<const Value> list, bool stack = false) {
  // AppendFieldList needs a buffer that is already inside an object and does not close it, so the
  // helper supplies both braces.
  std::string buf = "{";
  AppendFieldList(buf, list, stack);
  return buf + "}";
}

TEST(FieldList, PairsOddLengthsAndNonTextKeys) {
  struct Case {
    const char* name;
    std::vector<Value> list;
    std::string want;
  };
  // Pairs are formed by position before keys are checked, so a skipped pair does not shift the
  // ones after it. Repeated keys are all kept, in the order given.
  const Case cases[] = {
      {"empty", {}, "{}"},
      {"dangling last key is dropped", {"a", 1, "b"}, R"({"a":1})"},
      {"pair with a numeric key is skipped", {1, "x", "k", "v"}, R"({"k":"v"})"},
      {"pair with an absent key is skipped", {nullptr, 1, "k", true}, R"({"k":true})"},
      {"order kept, duplicates kept", {"b", 1, "a", 2, "b", 3}, R"({"b":1,"a":2,"b":3})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, Fields(c.list));
  }
}

TEST(FieldList, ValuesByKind) {
  const int present = 7;
  // A null pointer and, below, an empty optional both turn into an absent Value, written as null;
  // the pointer to present is followed to its 7.
  const int* absent_ptr = nullptr;
  const std::optional<int64_t> none;
  const base::Error err = base::New("boom");
  struct Case {
    const char* name;
    // Built by conversion from the plain C++ value, so a case checks the kind chosen by Value as
    // well as the text written for it.
    Value value;
    std::string want;
  };
  const Case cases[] = {
      {"absent", nullptr, "null"},
      {"text", "a\"b", R"("a\"b")"},
      {"bytes are a string, not numbers", std::vector<uint8_t>{'h', 'i'}, R"("hi")"},
      {"16-bit unsigned list is numbers", std::vector<uint16_t>{1, 2}, "[1,2]"},
      {"bool", false, "false"},
      {"int8", int8_t{-3}, "-3"},
      {"uint64", uint64_t{18446744073709551615u}, "18446744073709551615"},
      {"float32 shortest", 0.1f, "0.1"},
      {"float64 NaN quoted", std::nan(""), R"("NaN")"},
      {"present reference", &present, "7"},
      {"absent reference", absent_ptr, "null"},
      {"absent optional", none, "null"},
      {"duration", std::chrono::milliseconds(1500), "1500"},
      {"time", base::Time::Unix(0, 0), R"("1970-01-01T00:00:00Z")"},
      {"strings", std::vector<std::string>{"a", "b"}, R"(["a","b"])"},
      {"float32 list", std::vector<float>{0.1f, 1e21f}, "[0.1,1e+21]"},
      {"durations", std::vector<base::Duration>{std::chrono::microseconds(1)}, "[0.001]"},
      {"errors", std::vector<base::Error>{err, base::New("two")}, R"(["boom","two"])"},
      {"no errors", std::vector<base::Error>{}, "[]"},
      {"error", err, R"("boom")"},
      {"null error is absent", base::Error(), "null"},
      {"object marshaler", Point(), R"({"x":1})"},
      {"error that is an object", base::MakeError<ObjectError>(), R"({"kind":"object"})"},
      {"raw json", RawMessage{R"({"a":1})"}, R"({"a":1})"},
      {"ip", IPAddress{{10, 0, 0, 1}}, R"("10.0.0.1")"},
      {"network", IPNetwork{{10, 0, 0, 0}, {255, 0, 0, 0}}, R"("10.0.0.0/8")"},
      {"mac", HardwareAddress{{1, 2}}, R"("01:02")"},
      {"other list goes to the general encoding",
       std::vector<std::map<std::string, std::string>>{{{"line", "3"}, {"func", "f"}}},
       R"([{"func":"f","line":"3"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes through a one-pair list instead of calling AppendFieldValue directly, so the key and
    // the value are checked together.
    EXPECT_EQ(R"({"v":)" + c.want + "}", Fields(std::vector<Value>{"v", c.value}));
  }
}

TEST(FieldMap, KeysSortedWhateverTheInsertionOrder) {
  std::unordered_map<std::string, Value> m;
  // The upper-case "B" tells byte order from alphabetical order: it is 0x42 and "a" is 0x61, so
  // "B" must come first.
  for (const char* k : {"b", "c", "a", "B"}) m.emplace(k, k);
  std::string buf = "{";
  // Copying into a std::map is what sorts the keys; the unordered map gives no order of its own.
  AppendFieldMap(buf, std::map<std::string, Value>(m.begin(), m.end()), false);
  // No closing brace is expected, since AppendFieldMap leaves the object open for more fields.
  EXPECT_EQ(R"({"B":"B","a":"a","b":"b","c":"c")", buf);

  // Needs no writer, because the event is never finished and its buffer is read directly. The
  // object in it is still open.
  Event e = Event::New(nullptr, InfoLevel);
  e.Fields(std::map<std::string, Value>{{"b", 1}, {"a", 2}});
  EXPECT_EQ(R"({"a":2,"b":1)", e.buffer());
}

TEST(FieldList, ErrorStackFollowsOnlyWhenGiven) {
  Restore<decltype(ErrorStackMarshaler)> restore(ErrorStackMarshaler);
  const base::Error err = base::New("boom");
  // The "n" pair after the error shows that a stack field lands directly behind its error and not
  // at the end of the object.
  const std::vector<Value> list = {"e", err, "n", 1};
  // A stack is requested here but no marshaler is set, which must be the same as asking for none.
  ErrorStackMarshaler = nullptr;
  EXPECT_EQ(R"({"e":"boom","n":1})", Fields(list, true));
  // A marshaler that returns an absent value must leave out the "stack" key too, not write null.
  ErrorStackMarshaler = [](const base::Error&) { return Value(); };
  EXPECT_EQ(R"({"e":"boom","n":1})", Fields(list, true));
  ErrorStackMarshaler = [](const base::Error&) { return Value("frames"); };
  EXPECT_EQ(R"({"e":"boom","stack":"frames","n":1})", Fields(list, true));
  // The marshaler is still set at this point, so the false flag alone has to suppress the field.
  EXPECT_EQ(R"({"e":"boom","n":1})", Fields(list, false));
  // A stack value that is an object goes through the general encoding here.
  ErrorStackMarshaler = [](const base::Error&) { return Value(std::make_shared<Point>()); };
  EXPECT_EQ(R"({"e":"boom","stack":{"x":1},"n":1})", Fields(list, true));
}

TEST(Array, ElementsSeparatorsAndRewrites) {
  Array a = Arr();
  std::string out;
  // An array without elements must still give both brackets.
  a.Write(out);
  EXPECT_EQ("[]", out);

  a.Str("s").Int(-1).Uint8(2).Bool(true).Float64(1e-7).Hex(std::vector<uint8_t>{0xff});
  // Objects, dicts and absent values sit side by side here, so a separator lost or doubled around
  // "{}" or null would show in the text.
  a.Dict(Dict()).Dict(Dict().Str("k", "v")).Object(Point()).Interface(Point()).Interface(nullptr);
  // A null error takes up a slot as null instead of vanishing, so the number of elements matches
  // the number of calls.
  a.Err(nullptr).Err(base::New("bad")).RawJSON("[1]");
  // Write appends to its target, so the "[]" from the first check has to go.
  out.clear();
  a.Write(out);
  // The second call must repeat the same text: writing neither empties the array nor closes it
  // twice, so one array can be written more than once.
  a.Write(out);
  const std::string once =
      R"(["s",-1,2,true,1e-7,"ff",{},{"k":"v"},{"x":1},{"x":1},null,null,"bad",[1]])";
  EXPECT_EQ(once + once, out);
}

}  // namespace fields_test
}  // namespace eventlog
