// Helpers the DDL applier's files share (ddl_event_applier.cpp, ddl_modify_handler.cpp,
// create_event_handler.cpp). Not part of this library's interface.

#pragma once

#include <string>
#include <string_view>

#include "internal/tandry/cea/types/parsed_event.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-go/clienttype/client_type.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::globalstate {
class GlobalUUIDMap;
class UUIDEntry;
}  // namespace tandry::globalstate

namespace tandry::cea::internal_ddl {

// The destination cluster's client type, as the retryer's log field names it.
inline const quarrogo::clienttype::ClientType& Destination() {
  return quarrogo::clienttype::Destination;
}

// The event's database, collection and "<db>.<coll>"; empty parts for an event without ns.
std::string EventDB(const types::ParsedEvent& event);
std::string EventColl(const types::ParsedEvent& event);
std::string EventNs(const types::ParsedEvent& event);
// The source collection UUID's text, or "<nil>".
std::string SrcUUIDText(const types::ParsedEvent& event);

// The cached entry of the event's source collection; null without UUID or entry.
const globalstate::UUIDEntry* EntryOf(const globalstate::GlobalUUIDMap& map,
                                      const types::ParsedEvent& event);

// Info "DDL applier found no UUID entry for collection <coll> with source UUID <uuid>, <what>".
void LogNoEntry(const tdcontext::C& ctx, const types::ParsedEvent& event, std::string_view what);

// A TTL in whole seconds as a duration text ("1h0m0s").
std::string TTLText(double expire_after_seconds);

// What would be a broken invariant if the server's data could not cause it: a non-transient error
// with that text, so that the sync stops without crashing.
shared::labelederror::LabeledError InvariantError(std::string message);

}  // namespace tandry::cea::internal_ddl
