// The process-wide length limit of document and command text in log lines and messages, and the
// functions that render a raw BSON document or a byte list as text cut to that limit. Everything
// that logs documents, commands or identifiers cuts them here, so every long text ends the same
// way: its first TruncateThreshold bytes followed by "...". Pure functions; call from any thread.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quarro-driver/bsoncore/document.h"

namespace quarrogo::truncate {

// The limit in bytes of logged document and command text. Never changed at run time.
inline constexpr std::size_t TruncateThreshold = 1024;

// The marker appended to a text that was cut.
inline constexpr std::string_view kTruncatedMarker = "...";

// text when it is at most TruncateThreshold bytes long, else its first TruncateThreshold bytes and
// "..." (1027 bytes). The cut counts bytes and may fall inside a multi-byte character.
std::string TruncateText(std::string text);

// The document's canonical Extended JSON text, cut like TruncateText. Only the part of the
// document that can appear in the result is rendered, so cutting a large document is cheap.
// A malformed document has the empty text.
std::string TruncateBSONRaw(quarro::bsoncore::Document doc);

// The bytes as decimal numbers between square brackets, separated by single spaces ("[1 2 255]"),
// cut like TruncateText.
std::string TruncateBytes(std::span<const uint8_t> bytes);

}  // namespace quarrogo::truncate
