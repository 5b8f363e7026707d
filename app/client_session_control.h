#pragma once
// The VPN plugin's session control over the client engine's own.

#include <memory>

#include "app/session_control.h"

namespace qv::app {

// First use: the program's session set-up, which also undoes the routing a
// killed run left behind.
std::shared_ptr<SessionControl> client_session_control();

// The program's --reset: undoes what a killed run left behind (routes,
// kill-switch rules, the system resolver) and says what it did; the exit
// status is 0 when nothing is left.
int reset_network_leftovers();

}  // namespace qv::app
