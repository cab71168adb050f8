#include "internal/webserver/binders.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/format.h"
#include "quarro-driver/bson/extjson.h"
#include "quarro-driver/bson/extjson_parser.h"

namespace tandry::webserver {
namespace {

std::string RequiredFailure(std::string_view namespaced, std::string_view field) {
  return base::Sprintf("Key: '%s' Error:Field validation for '%s' failed on the '%s' tag",
                       namespaced, field, "required");
}

// The struct validator's pass over a decoded request: only the fields marked required.
std::optional<std::string> ValidateRequired(const api::StartRequest& req) {
  std::vector<std::string> failures;
  if (req.Source.empty()) failures.push_back(RequiredFailure("StartRequest.Source", "Source"));
  if (req.Destination.empty()) {
    failures.push_back(RequiredFailure("StartRequest.Destination", "Destination"));
  }
  if (req.Sharding && !req.Sharding->ShardingEntries) {
    failures.push_back(RequiredFailure("StartRequest.Sharding.ShardingEntries", "ShardingEntries"));
  }
  if (failures.empty()) return std::nullopt;
  std::string joined;
  for (const std::string& f : failures) {
    if (!joined.empty()) joined += '\n';
    joined += f;
  }
  return joined;
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads only as far as it must: the first value's kind and, for an object, its first key. No
// document is built, so deep or large input costs no memory beyond the parser's own.
class EmptyObjectProbe final : public nlohmann::json::json_sax_t {
 public:
  std::string not_object;  // the kind of a first value that is not an object
  std::optional<std::string> first_key;
  std::optional<std::string> error;

  bool null() override { return Scalar("null"); }
  bool boolean(bool) override { return Scalar("bool"); }
  bool number_integer(number_integer_t) override { return Scalar("number"); }
  bool number_unsigned(number_unsigned_t) override { return Scalar("number"); }
  bool number_float(number_float_t, const string_t&) override { return Scalar("number"); }
  bool string(string_t&) override { return Scalar("string"); }
  bool binary(binary_t&) override { return Scalar("binary"); }
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    first_key = k;
    return false;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return Scalar("array"); }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  bool Scalar(const char* kind) {
    if (depth_ == 0) {
      not_object = kind;
      return false;
    }
    return true;
  }
  int depth_ = 0;
};

}  // namespace

std::optional<std::string> BindStartRequest(std::string_view body, api::StartRequest* out) {
  // The decoder reports an empty input by the state it was left in; name it as what it is.
  if (std::all_of(body.begin(), body.end(), IsJSONSpace)) {
    return quarro::bson::ErrInvalidJSON.Message();
  }
  base::Error decode_err = quarro::bson::UnmarshalExtJSON(body, /*canonical_only=*/false, *out);
  if (!out->ExtraArgs.empty()) {
    // The map iterates in ascending byte order already.
    std::string keys;
    for (const auto& [k, v] : out->ExtraArgs) {
      if (!keys.empty()) keys += ", ";
      keys += k;
    }
    return base::Sprintf("Unrecognized %s in request: %s",
                         out->ExtraArgs.size() == 1 ? "key" : "keys", keys);
  }
  if (decode_err) return decode_err.Message();
  return ValidateRequired(*out);
}

std::optional<std::string> BindEmptyRequest(std::string_view body) {
  if (std::all_of(body.begin(), body.end(), IsJSONSpace)) {
    return "Received Empty request body, expected {}";
  }
  // The JSON reader takes a NUL byte for the end of its input, which would let "{}" followed by
  // anything through.
  if (size_t nul = body.find('\0'); nul != std::string_view::npos) {
    return base::Sprintf("json: invalid character NUL at offset %d", nul);
  }
  EmptyObjectProbe probe;
  nlohmann::json::sax_parse(body.begin(), body.end(), &probe, nlohmann::json::input_format_t::json,
                            /*strict=*/true);
  if (probe.first_key) return base::Sprintf("json: unknown field %q", *probe.first_key);
  if (!probe.not_object.empty()) {
    return base::Sprintf("json: cannot unmarshal %s into value of type api.EmptyRequest",
                         probe.not_object);
  }
  if (probe.error) return *probe.error;
  return std::nullopt;
}

}  // namespace tandry::webserver
