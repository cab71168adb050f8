// The request-body binders of the REST server: the start body from Extended JSON into a
// StartRequest with its required-field checks and its refusal of unknown top-level keys, and the
// empty body of the other operations. Each returns the message a 400 answer carries, or nothing
// when the body bound. Pure functions; any thread may call them.

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/webserver/api/api.h"

namespace tandry::webserver {

// Decodes body (relaxed or canonical Extended JSON) into *out. The message is, in this order of
// precedence: "Unrecognized key(s) in request: ..." for top-level keys that matched no field
// (sorted, as far as decoding got), the decoder's message, or the required-field failures
// ("Key: 'StartRequest.Source' Error:Field validation for 'Source' failed on the 'required' tag"),
// several joined by line breaks.
[[nodiscard]] std::optional<std::string> BindStartRequest(std::string_view body,
                                                          api::StartRequest* out);

// Accepts exactly one empty JSON object. An empty body gives "Received Empty request body,
// expected {}"; a key gives `json: unknown field "<key>"`; anything else the JSON reader's message.
[[nodiscard]] std::optional<std::string> BindEmptyRequest(std::string_view body);

}  // namespace tandry::webserver
