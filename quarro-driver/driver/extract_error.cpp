/*
 * Turns a server reply into an error value, or into null when the reply reports success. Raw bytes
 * are validated and split into elements, and one pass over those elements gathers status, codes,
 * labels and nested write errors into locals. Only after that pass is the result chosen, so the
 * order of fields in the reply does not decide which kind of error comes out. Callers that already
 * hold the elements can enter at the second step.
 */
#include <optional>
#include <string>
#include <vector>

#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/bytes_internal.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/internal/driverutil/server_description.h"

namespace quarro::driver {
namespace {

using bsoncore::Type;

// True only for the four spellings of a successful ok: 1.0, true, int32 1, int64 1.
bool IsOK(const bsoncore::Value& v) {
  // The accessor yields an optional, and an empty one never equals 1. The comparison is exact, so
  // 0.5 or 2 does not count as success.
  if (v.type == bsoncore::TypeDouble) return v.DoubleOK() == 1.0;
  if (v.type == bsoncore::TypeBoolean) return v.BooleanOK() == true;
  if (v.type == bsoncore::TypeInt32) return v.Int32OK() == 1;
  if (v.type == bsoncore::TypeInt64) return v.Int64OK() == 1;
  return false;
}

// Appends without clearing, so labels from several places in a reply add up and duplicates stay. A
// value that is not an array adds nothing, and entries that are not strings are skipped.
void AppendStringLabels(const bsoncore::Value& v, std::vector<std::string>& labels) {
  std::optional<bsoncore::Array> arr = v.ArrayOK();
  if (!arr) return;
  auto values = arr->Values();
  if (!values) return;
  for (const bsoncore::Value& label : *values) {
    if (auto text = label.StringValueOK()) labels.push_back(std::move(*text));
  }
}

// A field that is absent or of the wrong type keeps the default from WriteError, so a partly
// filled entry is still reported.
WriteError ReadWriteError(bsoncore::Document doc) {
  WriteError we;
  we.raw = internal_bytes::Copy(doc.bytes());
  if (auto index = doc.Lookup("index").AsInt64OK()) we.index = *index;
  if (auto code = doc.Lookup("code").AsInt64OK()) we.code = *code;
  if (auto msg = doc.Lookup("errmsg").StringValueOK()) we.message = std::move(*msg);
  if (auto info = doc.Lookup("errInfo").DocumentOK())
    we.details = internal_bytes::Copy(info->bytes());
  return we;
}

WriteConcernError ReadWriteConcernError(bsoncore::Document doc, std::vector<std::string>& labels) {
  WriteConcernError wce;
  wce.raw = internal_bytes::Copy(doc.bytes());
  if (auto code = doc.Lookup("code").AsInt64OK()) wce.code = *code;
  if (auto name = doc.Lookup("codeName").StringValueOK()) wce.name = std::move(*name);
  if (auto msg = doc.Lookup("errmsg").StringValueOK()) wce.message = std::move(*msg);
  if (auto info = doc.Lookup("errInfo").DocumentOK())
    wce.details = internal_bytes::Copy(info->bytes());
  // The labels of a write concern error belong to the whole reply.
  AppendStringLabels(doc.Lookup("errorLabels"), labels);
  return wce;
}

}  // namespace

base::Error ExtractErrorFromServerResponse(std::span<const uint8_t> reply) {
  const bsoncore::Document doc(reply);
  // A malformed reply returns the validation error itself, so a non-null result is not always an
  // error the server reported.
  if (base::Error err = doc.Validate()) return err;
  // Its elements go into one list per thread.
  thread_local std::vector<bsoncore::Element> elements;
  if (base::Error err = doc.Elements(elements)) return err;
  return ExtractErrorFromElements(reply, elements);
}

// Does no validation of its own. The elements supply every parsed field, while reply is used only
// for the raw copy, so both must describe the same document.
base::Error ExtractErrorFromElements(std::span<const uint8_t> reply,
                                     const std::vector<bsoncore::Element>& elements) {
  bool ok = false;
  int32_t code = 0;
  std::string errmsg;
  std::string code_name;
  std::vector<std::string> labels;
  std::vector<WriteError> write_errors;
  std::optional<WriteConcernError> write_concern_error;
  std::optional<description::TopologyVersion> topology_version;

  for (const bsoncore::Element& element : elements) {
    const std::span<const uint8_t> key_bytes = element.KeyBytes();
    const std::string_view key(reinterpret_cast<const char*>(key_bytes.data()), key_bytes.size());
    const bsoncore::Value value = element.Value();
    if (key == "ok") {
      // The flag is only ever raised, so a reply without ok is treated as a failed command.
      if (IsOK(value)) ok = true;
    } else if (key == "code") {
      if (auto c = value.Int32OK()) code = *c;
    } else if (key == "errmsg") {
      if (auto s = value.StringValueOK()) errmsg = std::move(*s);
    } else if (key == "codeName") {
      if (auto s = value.StringValueOK()) code_name = std::move(*s);
    } else if (key == "errorLabels") {
      AppendStringLabels(value, labels);
    } else if (key == "writeErrors") {
      std::optional<bsoncore::Array> arr = value.ArrayOK();
      if (!arr) continue;
      auto entries = arr->Values();
      if (!entries) continue;
      for (const bsoncore::Value& entry : *entries) {
        if (auto entry_doc = entry.DocumentOK()) write_errors.push_back(ReadWriteError(*entry_doc));
      }
    } else if (key == "writeConcernError") {
      if (auto wce_doc = value.DocumentOK()) {
        write_concern_error = ReadWriteConcernError(*wce_doc, labels);
      }
    } else if (key == "topologyVersion") {
      if (auto tv_doc = value.DocumentOK()) {
        auto tv = driverutil::NewTopologyVersion(tv_doc->bytes());
        if (tv) topology_version = *tv;
      }
    }
  }

  if (ok) {
    // With ok: 1 and one document in writeErrors, this test fails and a WriteCommandError is
    // returned.
    if (write_errors.empty() && !write_concern_error) return nullptr;
    WriteCommandError wce;
    if (write_concern_error) {
      // Attached after the loop because topologyVersion may follow writeConcernError in the reply.
      write_concern_error->topology_version = topology_version;
      wce.write_concern_error = std::move(write_concern_error);
    }
    wce.write_errors.errors = std::move(write_errors);
    wce.labels = std::move(labels);
    wce.raw = internal_bytes::Copy(reply);
    return base::MakeError<WriteCommandError>(std::move(wce));
  }

  // On this path collected write errors are dropped, but labels found inside writeConcernError
  // remain in the list.
  Error err;
  err.code = code;
  err.message = errmsg.empty() ? "command failed" : std::move(errmsg);
  err.name = std::move(code_name);
  err.labels = std::move(labels);
  err.topology_version = topology_version;
  err.raw = internal_bytes::Copy(reply);
  // Lets a reply such as ok: 0, code: 50 carry the deadline error as its wrapped cause.
  if (code == 50) err.wrapped = base::ErrDeadlineExceeded;
  return base::MakeError<Error>(std::move(err));
}

}  // namespace quarro::driver
