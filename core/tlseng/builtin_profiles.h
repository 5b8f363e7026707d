#pragma once
// The traffic-shape profile texts the client carries, and the hello template
// every TCP leg uses while no profile is installed.

#include <memory>
#include <optional>
#include <string_view>

#include "core/tlseng/hello_template.h"

namespace qv::tls {

extern const std::string_view kChrome148Profile;
extern const std::string_view kChrome148TcpProfile;
extern const std::string_view kBraveCaptureProfile;
extern const std::string_view kEdgeCaptureProfile;
extern const std::string_view kFirefox79CaptureProfile;

// The text for "chrome_148", "chrome_148_tcp", "brave_capture", "edge_capture"
// or "firefox79_capture" (exact names); nullopt for any other name.
std::optional<std::string_view> builtin_profile_text(std::string_view name);

// Shared read-only for the whole process.
std::shared_ptr<const HelloTemplate> default_hello_template();

}  // namespace qv::tls
