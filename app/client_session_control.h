#pragma once
// The VPN plugin's session control over the client engine's own.

#include <memory>

#include "app/session_control.h"

namespace qv::app {

std::shared_ptr<SessionControl> client_session_control();

}  // namespace qv::app
