#include "quarro-go/dockeys/document_key_id.h"

#include "eventlog/event.h"
#include "quarro-go/bsonext/render.h"

namespace quarrogo::dockeys {

void DocumentKeyID::MarshalEventObject(eventlog::Event& e) const {
  auto text = bsonext::BSONToShortRawJSON(id_.Core());
  if (!text) {
    e.Str("bsonMarshalingError", text.error().Message());
    return;
  }
  // A value of no known type, or with unreadable bytes, has no text.
  if (text->empty()) {
    e.Str("bsonMarshalingError", "cannot render a value of BSON type " +
                                     std::string(quarro::bsoncore::String(id_.Type())) +
                                     " as JSON");
    return;
  }
  e.RawJSON("_id", *text);
}

}  // namespace quarrogo::dockeys
