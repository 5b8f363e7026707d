#pragma once
// Permission manifests, the window capability and the check of each plugin
// command the page calls.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::app {

struct Permission {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::vector<nlohmann::json> scope_allow;  // scope values of a permission that names no command
};

struct Manifest {
  std::map<std::string, Permission> permissions;           // by identifier
  std::map<std::string, std::vector<std::string>> sets;    // "default" and others
};

struct Capability {
  std::vector<std::string> windows;      // label patterns
  std::vector<std::string> permissions;  // "plugin:identifier" or "plugin:set"
};

struct ResolvedAcl {
  std::map<std::string, std::vector<std::string>> allowed;  // "plugin:P|cmd" → window patterns
  std::map<std::string, std::vector<std::string>> denied;
  std::map<std::string, std::vector<nlohmann::json>> scopes;  // plugin → allowed scope values
};

// Every manifest the program carries, keyed by name ("core", "core:app", "vpn"...).
std::map<std::string, Manifest> builtin_manifests();
Capability main_capability();

// Expands sets recursively; an identifier that names nothing is an error.
std::optional<ResolvedAcl> resolve_capabilities(const std::map<std::string, Manifest>& manifests,
                                                const std::vector<Capability>& caps, std::string* error);

// Glob match of a window label against a pattern ("*" and "?").
bool glob_match(std::string_view pattern, std::string_view text);

enum class AclDecision { Allowed, Denied };
AclDecision check_command(const ResolvedAcl& acl, const std::string& full_name, const std::string& window_label);

}  // namespace qv::app
