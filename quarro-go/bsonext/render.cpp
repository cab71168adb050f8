/*
 * Renders BSON as text through the driver's String methods, passes the short forms through one
 * shared size cap, and converts Unix seconds to a time.
 */
#include "quarro-go/bsonext/render.h"

#include "base/json_string.h"
#include "quarro-go/truncate/truncate.h"

namespace quarrogo::bsonext {
namespace {

// The cap applies before escaping, so the result can exceed the threshold: a 1025-byte text is cut
// to 1024, gets the marker, and then grows by its escapes and the wrapper.
base::Result<std::string> Shorten(std::string text) {
  if (text.size() <= truncate::TruncateThreshold) return text;
  text.resize(truncate::TruncateThreshold);
  text += truncate::kTruncatedMarker;
  std::string out = "{\"truncated\":";
  base::AppendJSONString(out, text, base::JSONEscapes{.html = true, .line_separators = true});
  out += '}';
  return out;
}

}  // namespace

std::string BSONToJSONBytes(quarro::bsoncore::Document doc) { return doc.String(); }

std::string BSONToJSONBytes(const quarro::bsoncore::Value& value) { return value.String(); }

base::Result<std::string> BSONToShortRawJSON(quarro::bsoncore::Document doc) {
  return Shorten(doc.String());
}

base::Result<std::string> BSONToShortRawJSON(const quarro::bsoncore::Value& value) {
  return Shorten(value.String());
}

base::Time UnixToUTCTime(uint32_t seconds) { return base::Time::Unix(seconds, 0); }

}  // namespace quarrogo::bsonext
