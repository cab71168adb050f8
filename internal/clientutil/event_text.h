// The text of the client library's server and topology events as the server monitor logs them:
// every field with its name, "{Name:value Name:value}", nested records the same way, lists as
// "[a b]", absent values and errors as "<nil>". Pure; call from any thread.

#pragma once

#include <string>

#include "quarro-driver/event/server_events.h"

namespace tandry::clientutil {

std::string EventText(const quarro::event::ServerDescription& e);
std::string EventText(const quarro::event::TopologyDescription& e);
std::string EventText(const quarro::event::ServerDescriptionChangedEvent& e);
std::string EventText(const quarro::event::ServerOpeningEvent& e);
std::string EventText(const quarro::event::ServerClosedEvent& e);
std::string EventText(const quarro::event::TopologyDescriptionChangedEvent& e);
std::string EventText(const quarro::event::TopologyOpeningEvent& e);
std::string EventText(const quarro::event::TopologyClosedEvent& e);
std::string EventText(const quarro::event::ServerHeartbeatStartedEvent& e);
std::string EventText(const quarro::event::ServerHeartbeatSucceededEvent& e);
std::string EventText(const quarro::event::ServerHeartbeatFailedEvent& e);

}  // namespace tandry::clientutil
