// The stream half of the legacy_bson target: the older library's reader, binary writer, copier and
// Extended JSON writer held to the current library's, run in the same process.
//  - CopyDocumentFromBytes into a binary writer gives the same bytes or the same error text;
//  - for inputs whose prefix equals their size, reader to copier to binary writer (value by value)
//    agrees on success and bytes;
//  - CopyDocumentFromBytes into the Extended JSON writers, canonical and relaxed, agrees on
//    success and text;
//  - the older library's output, copied again the same way, gives the same bytes (a value-by-value
//    copy renumbers array keys, so its output is compared after a second walk).
// The value-by-value properties hold where the current copier walks, below its 200 levels.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "legacybson/bson/bsonrw/copier.h"
#include "legacybson/bson/bsonrw/extjson_writer.h"
#include "legacybson/bson/bsonrw/value_reader.h"
#include "legacybson/bson/bsonrw/value_writer.h"
#include "quarro-driver/bson/copier.h"
#include "quarro-driver/bson/extjson_writer.h"
#include "quarro-driver/bson/value_reader.h"
#include "quarro-driver/bson/value_writer.h"

namespace legacy_bson_fuzz {

namespace {

namespace old_rw = legacybson::bsonrw;
namespace cur = quarro::bson;

// Names the failing property's line before aborting.
void Check(bool condition, std::source_location where = std::source_location::current()) {
  if (condition) return;
  std::fprintf(stderr, "legacy_bson: check failed at line %u\n", where.line());
  std::abort();
}

std::string Text(const base::Error& err) { return err ? err.Message() : std::string(); }

std::vector<uint8_t> Copy(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// The older reader and copier, value by value, into a binary writer; nullopt-like empty result
// with ok = false on an error.
struct Output {
  bool ok = false;
  std::vector<uint8_t> bytes;
  std::string error;
};

Output LegacyWalk(std::span<const uint8_t> bytes) {
  old_rw::valueReader vr;
  vr.reset(bytes);
  old_rw::valueWriter vw;
  vw.reset({});
  base::Error err = old_rw::Copier{}.CopyDocument(vw, vr);
  return {err == nullptr, Copy(vw.Bytes()), Text(err)};
}

void CompareByteCopies(std::span<const uint8_t> bytes) {
  old_rw::valueWriter legacy;
  legacy.reset({});
  const base::Error legacy_err = old_rw::Copier{}.CopyDocumentFromBytes(legacy, bytes);
  cur::BinaryValueWriter current;
  const base::Error current_err = cur::CopyDocumentFromBytes(current, bytes);
  Check(Text(legacy_err) == Text(current_err));
  if (legacy_err == nullptr) {
    Check(Copy(legacy.Bytes()) == Copy(current.Bytes()));
    // Copied again from its own bytes: the same bytes.
    const std::vector<uint8_t> out = Copy(legacy.Bytes());
    old_rw::valueWriter again;
    again.reset({});
    Check(old_rw::Copier{}.CopyDocumentFromBytes(again, out) == nullptr);
    Check(Copy(again.Bytes()) == out);
  }
}

void CompareValueCopies(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4 || base::LoadLE32(bytes.data()) != bytes.size()) return;
  const Output legacy = LegacyWalk(bytes);
  auto vr = cur::NewBufferedDocumentReader(bytes);
  cur::BinaryValueWriter current;
  const base::Error current_err = cur::CopyDocument(current, *vr);
  if (base::Is(current_err, cur::ErrMaxCopyDepthExceeded)) return;
  Check(legacy.ok == (current_err == nullptr));
  if (!legacy.ok) return;
  Check(legacy.bytes == Copy(current.Bytes()));
  const Output again = LegacyWalk(legacy.bytes);
  Check(again.ok && again.bytes == legacy.bytes);
}

void CompareExtJSON(std::span<const uint8_t> bytes) {
  static old_rw::ExtJSONValueWriterPool pool;
  for (bool canonical : {true, false}) {
    old_rw::SliceWriter legacy_sink;
    std::unique_ptr<old_rw::ValueWriter> legacy = pool.Get(&legacy_sink, canonical, false);
    const base::Error legacy_err = old_rw::Copier{}.CopyDocumentFromBytes(*legacy, bytes);
    Check(pool.Put(legacy));
    cur::SliceWriter current_sink;
    cur::ExtJSONValueWriter current(&current_sink, canonical, false);
    const base::Error current_err = cur::CopyDocumentFromBytes(current, bytes);
    if (base::Is(current_err, cur::ErrMaxCopyDepthExceeded)) return;
    Check((legacy_err == nullptr) == (current_err == nullptr));
    if (legacy_err == nullptr) Check(legacy_sink.buf == current_sink.buf);
  }
}

}  // namespace

void CompareStreams(std::span<const uint8_t> bytes) {
  CompareByteCopies(bytes);
  CompareValueCopies(bytes);
  CompareExtJSON(bytes);
}

}  // namespace legacy_bson_fuzz
